// The program's Whisper engines: whisper.cpp's, for every caller of
// linked_whisper_engines. Linked as an object file, so that this
// definition is the program's whichever library asks first.
#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/providers-local/whisper_engines.hpp"

namespace tamsu::providers_local {
namespace {

std::expected<std::shared_ptr<const BatchEngine>, std::string> load_batch(
    const WhisperLoadParams& params) {
  auto engine = load_whisper_engine(params);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::shared_ptr<const BatchEngine>(std::move(*engine));
}

constexpr WhisperEngines kEngines{&load_batch, &whisper_live_decoder_loader, &whisper_backend};

}  // namespace

const WhisperEngines* linked_whisper_engines() { return &kEngines; }

}  // namespace tamsu::providers_local
