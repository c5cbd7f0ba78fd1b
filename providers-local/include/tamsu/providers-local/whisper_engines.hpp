// The Whisper engines as the rest of the program reaches them. A program
// has them when it links tamsu_whisper_engines (whisper.cpp's engines, in a
// build with the speech libraries); without it they are absent, and the
// code that would use them says so. The libraries above this one name no
// whisper.cpp, so a program of unit tests that does not link the engines is
// the same program in every build tree.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {

struct WhisperEngines {
  // A batch engine over the model file; errors as load_whisper_engine's.
  std::expected<std::shared_ptr<const BatchEngine>, std::string> (*load_batch)(
      const WhisperLoadParams& params);
  // The streaming client's decoder for these options.
  LiveDecoderLoader (*live_decoder_loader)(const WhisperStreamingOptions& options);
  // The back end whisper.cpp decodes on (whisper_backend).
  std::expected<std::string, std::string> (*backend)();
};

// This program's engines; nullptr when it was linked without them.
[[nodiscard]] const WhisperEngines* linked_whisper_engines();

// The streaming client on this program's live Whisper decoder for
// `options`; nullptr when the program has no engines.
[[nodiscard]] std::shared_ptr<WhisperStreamingClient> linked_whisper_streaming_client(
    runtime::Runtime& runtime, WhisperStreamingOptions options);

}  // namespace tamsu::providers_local
