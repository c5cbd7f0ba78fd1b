// Loads a Whisper model and transcribes a 16-bit WAV file with the engine,
// for tests that run the engine from a copy of the build folder and for the
// benchmark's memory and transcript checks:
//   tamsu-whisper-transcribe MODEL.bin AUDIO.wav [THREADS]   (default 2)
// Prints "whisper_backend={}", "segments={}", then one "text={}" line per
// segment; on failure prints the engine's error on standard error and exits
// with 1.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tamsu/testing/speech_audio.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>

int main(int argc, char** argv) {
  int threads = 2;
  if (argc == 4) {
    const char* end = argv[3] + std::strlen(argv[3]);
    const auto parsed = std::from_chars(argv[3], end, threads);
    if (parsed.ec != std::errc{} || parsed.ptr != end || threads < 1) argc = 0;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL.bin AUDIO.wav [THREADS]\n", argv[0]);
    return 2;
  }
  auto audio = tamsu::testing::read_pcm16_wav(argv[2]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().c_str());
    return 2;
  }
  auto engine = tamsu::providers_local::load_whisper_engine({argv[1], threads, "en", std::nullopt});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  auto segments = (*engine)->transcribe(*audio, std::nullopt);
  if (!segments) {
    std::fprintf(stderr, "%s\n", segments.error().display().c_str());
    return 1;
  }
  std::printf("whisper_backend=%s\nsegments=%zu\n",
              tamsu::providers_local::whisper_backend().value_or("?").c_str(), segments->size());
  for (const auto& segment : *segments) std::printf("text=%s\n", segment.text.c_str());
  return 0;
}
