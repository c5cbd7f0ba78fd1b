// Lines said by real neural voices for the speech tests: the piper voices
// the test-data tool (models/testing/fetch_test_models.py) put under
// $TAMSU_TEST_MODELS_DIR/voices/piper, read by piper-tts through
// common/testing/piper_say.py (its side folder and cache under the same
// folder). A voice that is not there, or a piper-tts that does not load,
// leaves its line unsaid, and the output says so: the caller says it with
// espeak-ng instead.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/test_models.hpp"

namespace tamsu::testing {

struct VoiceLine {
  std::string piper;  // the voice's name, e.g. "en_US-john-medium"
  std::filesystem::path out;
  std::string text;
};

// Says the lines whose voice is there into their `out` files (16-bit mono
// at the voice's own rate) in one run of `piper_say` (the script's path);
// which lines it said.
inline std::vector<bool> say_with_piper(const std::filesystem::path& piper_say,
                                        const std::vector<VoiceLine>& lines) {
  std::vector<bool> said(lines.size(), false);
  const std::filesystem::path models = test_models_dir();
  std::vector<std::string> args = {"python3",    piper_say.string(),
                                   "--packages", (models / "python").string(),
                                   "--cache",    (models / "voices" / "piper" / "said").string()};
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const VoiceLine& line = lines[i];
    const std::filesystem::path voice = models / "voices" / "piper" / (line.piper + ".onnx");
    std::error_code ec;
    if (models.empty() || !std::filesystem::is_regular_file(voice, ec) ||
        !std::filesystem::is_regular_file(voice.string() + ".json", ec)) {
      std::cout << fmt::format("line {}: no piper voice {} (fetch_test_models.py)\n", i,
                               line.piper);
      continue;
    }
    args.insert(args.end(), {"--say", voice.string(), line.out.string(), line.text});
    asked.push_back(i);
  }
  if (asked.empty()) return said;
  const ProgramRun run = run_program_capturing(args);
  std::cout << run.output;
  if (run.exit_code != 0) {
    std::cout << "piper-tts did not say the lines\n";
    return said;
  }
  for (const std::size_t i : asked) said[i] = true;
  return said;
}

}  // namespace tamsu::testing
