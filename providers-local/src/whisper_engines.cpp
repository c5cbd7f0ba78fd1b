#include "tamsu/providers-local/whisper_engines.hpp"

namespace tamsu::providers_local {

// A program without whisper.cpp's engines. tamsu_whisper_engines, linked
// into a program as an object file, defines the same function and wins
// over this one.
[[gnu::weak]] const WhisperEngines* linked_whisper_engines() { return nullptr; }

std::shared_ptr<WhisperStreamingClient> linked_whisper_streaming_client(
    runtime::Runtime& runtime, WhisperStreamingOptions options) {
  const WhisperEngines* whisper = linked_whisper_engines();
  if (whisper == nullptr) return nullptr;
  auto loader = whisper->live_decoder_loader(options);
  return std::make_shared<WhisperStreamingClient>(runtime, std::move(options), std::move(loader));
}

}  // namespace tamsu::providers_local
