// The streaming client's decoder on whisper.cpp.
#include "tamsu/providers-local/whisper_engine.hpp"

namespace tamsu::providers_local {
namespace {

// Shares ownership of the engine, so the model stays loaded as long as a decoder built on it
// lives; the class adds no state of its own between decodes.
class WhisperLiveDecoder final : public LiveWindowDecoder {
 public:
  explicit WhisperLiveDecoder(std::shared_ptr<const WhisperEngine> engine)
      : engine_(std::move(engine)) {}

  [[nodiscard]] std::expected<std::vector<WhisperPiece>, std::string> decode(
      std::vector<float> samples) const override {
    return collect_whisper_live_segments(engine_, std::move(samples));
  }

 private:
  std::shared_ptr<const WhisperEngine> engine_;
};

}  // namespace

LiveDecoderLoader whisper_live_decoder_loader(const WhisperStreamingOptions& options) {
  // Taken from `options` now, since the loader returned below can run after the caller's options
  // are gone.
  WhisperLoadParams params{options.model_path, options.threads, options.language, options.prompt};
  return [params = std::move(
              params)]() -> std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string> {
    // The model loads when the loader is called, not when it is made; `params` is only read, so
    // calling again after a failed load tries afresh.
    auto engine = load_live_whisper_engine(params);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return std::make_shared<WhisperLiveDecoder>(std::move(*engine));
  };
}

}  // namespace tamsu::providers_local
