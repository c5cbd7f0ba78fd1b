// Writes a random-weight Whisper model, for running whisper.cpp's own tools
// against the same model as our engine:
//   tamsu-whisper-model minimal|tiny|base OUT.bin [SCRIPTED_TOKENS]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "whisper_model_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s minimal|tiny|base OUT.bin [SCRIPTED_TOKENS]\n", argv[0]);
    return 2;
  }
  const std::string_view size = argv[1];
  tamsu::testing::WhisperModelSpec spec;
  if (size == "minimal") {
    spec.dims = tamsu::testing::whisper_minimal_dims();
  } else if (size == "tiny") {
    spec.dims = tamsu::testing::whisper_tiny_dims();
  } else if (size == "base") {
    spec.dims = tamsu::testing::whisper_base_dims();
  } else {
    std::fprintf(stderr, "unknown model size: %s\n", argv[1]);
    return 2;
  }
  if (argc == 4) spec.scripted_tokens = std::atoi(argv[3]);
  auto written = tamsu::testing::write_whisper_model(argv[2], spec);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
