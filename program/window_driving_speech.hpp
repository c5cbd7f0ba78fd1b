// A speech model for a window test's program, as a finished download
// leaves it: a generated Whisper model whose decoder is scripted, so that
// it writes a few words of any speech, with its `.verified` marker, and the
// test catalogue that names it "ggml-base.bin".
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "whisper_model_writer.hpp"
#include "window_driving_files.hpp"

namespace tamsu::shell::testing {

// Writes the model into the profile's `models` folder and the catalogue
// to `catalogue` (for TAMSU_TEST_MODEL_CATALOGUE); false when the model
// could not be written.
[[nodiscard]] inline bool install_generated_speech_model(const std::filesystem::path& models,
                                                         const std::filesystem::path& catalogue) {
  tamsu::testing::WhisperModelSpec spec{tamsu::testing::whisper_minimal_dims()};
  spec.scripted_tokens = 6;
  std::filesystem::create_directories(models);
  if (!tamsu::testing::write_whisper_model(models / "ggml-base.bin", spec)) return false;
  const std::string model = file_bytes(models / "ggml-base.bin");
  const std::string sha = common::hex_encode(common::sha256(model));
  std::ofstream(models / "ggml-base.bin.verified") << sha << "  ggml-base.bin\n";
  std::ofstream(catalogue) << fmt::format(
      R"({{"models":[{{"id":"ggml-base.bin","display_name":"Base","kind":"whisper",)"
      R"("files":[{{"name":"ggml-base.bin","sha256":"{}","size_bytes":{}}}]}}]}})",
      sha, model.size());
  return true;
}

}  // namespace tamsu::shell::testing
