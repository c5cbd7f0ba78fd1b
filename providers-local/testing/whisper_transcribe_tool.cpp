// Loads a Whisper model and transcribes a 16-bit WAV file with the engine,
// for tests that run the engine from a copy of the build folder:
//   tamsu-whisper-transcribe MODEL.bin AUDIO.wav
// Prints "whisper_backend={}" and "segments={}"; on failure prints the
// engine's error on standard error and exits with 1.
#include <cstdio>

#include "tamsu/testing/speech_audio.hpp"
#include <tamsu/providers-local/speech.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.bin AUDIO.wav\n", argv[0]);
    return 2;
  }
  auto audio = tamsu::testing::read_pcm16_wav(argv[2]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().c_str());
    return 2;
  }
  auto engine = tamsu::providers_local::load_whisper_engine({argv[1], 2, "en", std::nullopt});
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
  return 0;
}
