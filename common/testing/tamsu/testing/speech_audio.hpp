// Test speech: espeak-ng says a sentence, sox turns it into 16 kHz mono,
// and the samples come back as floats, as the engines take them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tamsu/common/child_process.hpp"

namespace tamsu::testing {

// How long a test's helper program may run before it is killed.
inline constexpr std::chrono::minutes kProgramLimit{10};

// Runs a program (no shell) and waits for it; true when it exits with 0.
inline bool run_program(std::vector<std::string> args) {
  if (args.empty()) return false;
  common::ChildCommand command{.program = args.front(),
                               .args = std::vector<std::string>(args.begin() + 1, args.end()),
                               .stdout_mode = common::ChildStream::Inherit,
                               .stderr_mode = common::ChildStream::Inherit};
  auto ran = common::run_child(command, kProgramLimit);
  return ran && ran->status.success();
}

struct ProgramRun {
  int exit_code = -1;  // -1 when it could not be run or did not exit
  std::string output;  // standard output, then standard error
};

// Runs a program (no shell) and collects what it prints.
inline ProgramRun run_program_capturing(std::vector<std::string> args) {
  ProgramRun run;
  if (args.empty()) return run;
  common::ChildCommand command{.program = args.front(),
                               .args = std::vector<std::string>(args.begin() + 1, args.end())};
  auto ran = common::run_child(command, kProgramLimit);
  if (!ran) return run;
  run.output = ran->stdout_bytes + ran->stderr_bytes;
  if (ran->status.exited) run.exit_code = ran->status.code;
  return run;
}

// The samples of a 16-bit PCM WAV file's data chunk, scaled to [-1, 1).
[[nodiscard]] inline std::expected<std::vector<float>, std::string> read_pcm16_wav(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) {
    return std::unexpected("not a WAV file: " + path.string());
  }
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<float> samples(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0F;
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return std::unexpected("no data chunk in " + path.string());
}

// `raw` as 16 kHz mono in `out`, with half a second of silence on each
// side, in sox's repeatable mode: without it the resampler's dither differs
// from run to run, and so does what a small model hears.
[[nodiscard]] inline std::expected<std::vector<float>, std::string> repeatable_speech_16k(
    const std::filesystem::path& raw, const std::filesystem::path& out,
    const std::vector<std::string>& effects = {"pad", "0.5", "0.5"}) {
  std::vector<std::string> sox = {"sox", "-R", raw.string(), "-r", "16000",
                                  "-c",  "1",  "-b",         "16", out.string()};
  sox.insert(sox.end(), effects.begin(), effects.end());
  if (!run_program(sox)) return std::unexpected("sox failed (is it installed?)");
  return read_pcm16_wav(out);
}

// Speech for `text` at 16 kHz mono, with `pad_seconds` of silence on each
// side so that bound tightening has something to cut; in espeak-ng's
// `voice` ("en-gb+f3") where one is named.
[[nodiscard]] inline std::expected<std::vector<float>, std::string> synthesize_speech(
    const std::filesystem::path& dir, const std::string& text, double pad_seconds = 0.5,
    const std::string& voice = {}) {
  const std::filesystem::path raw = dir / "espeak.wav";
  const std::filesystem::path out = dir / "speech16k.wav";
  std::vector<std::string> say = {"espeak-ng", "-w", raw.string(), "-s", "150"};
  if (!voice.empty()) say.insert(say.end(), {"-v", voice});
  say.push_back(text);
  if (!run_program(say)) {
    return std::unexpected("espeak-ng failed (is it installed?)");
  }
  const std::string pad = std::to_string(pad_seconds);
  if (!run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string(), "pad",
                    pad, pad})) {
    return std::unexpected("sox failed (is it installed?)");
  }
  return read_pcm16_wav(out);
}

}  // namespace tamsu::testing
