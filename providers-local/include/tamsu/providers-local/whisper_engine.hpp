// The Whisper engine on whisper.cpp: a loaded model as a batch engine, its
// live decode and the back end it runs on. Only what links
// tamsu_providers_local_whisper (a build with the speech libraries) may
// include this; the rest of the program reaches the engines through
// whisper_engines.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"

namespace tamsu::providers_local {

// A loaded Whisper model. Immutable; decodes may share it across threads,
// each with its own whisper.cpp state.
class WhisperEngine final : public BatchEngine {
 public:
  struct Fields {
    std::string model;
    std::optional<std::string> initial_prompt;
    std::optional<std::string> language;
    std::shared_ptr<whisper_context> context;
    std::uint32_t threads = 1;
  };

  // `fields.initial_prompt` goes through the prompt rule: NULs become
  // spaces, at most 800 characters, absent when only whitespace is left.
  explicit WhisperEngine(Fields fields);

  std::string_view provider() const override { return kWhisperBatchProvider; }
  std::string_view model() const override { return fields_.model; }
  std::size_t max_parallel_tracks() const override { return 1; }

  const std::optional<std::string>& initial_prompt() const { return fields_.initial_prompt; }
  const std::optional<std::string>& language() const { return fields_.language; }
  std::uint32_t threads() const { return fields_.threads; }
  whisper_context* context() const { return fields_.context.get(); }

 private:
  // Stops after the encoder pass or decoder step under way when `cancel`
  // fires.
  [[nodiscard]] std::expected<std::vector<Segment>, EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>& language,
      const runtime::CancellationToken& cancel) const override;

  Fields fields_;
};

// Loads a model under the process-wide model-load lock. Blocking. The
// thread count is held to at least 1; a language that is only whitespace
// counts as absent. Errors: "model path is not valid UTF-8: {}",
// "whisper model file not found: {} (install a model in Settings → Providers)"
// (also for one deleted while the load waited for the lock),
// "load whisper model {}: Failed to create a new whisper context.",
// "load whisper model {}: load cancelled" once `cancel` fired.
[[nodiscard]] std::expected<std::shared_ptr<WhisperEngine>, std::string> load_whisper_engine(
    const WhisperLoadParams& params);

// The streaming client's loader: as load_whisper_engine, with the thread
// count held to 1..8.
[[nodiscard]] std::expected<std::shared_ptr<WhisperEngine>, std::string> load_live_whisper_engine(
    const WhisperLoadParams& params);

// The whole-track decode behind WhisperEngine::transcribe: segments with
// word timings, bounds tightened to the audible speech. Zero samples give
// no segments without touching the model. Once `cancel` fires, the decode
// ends after its current encoder pass or decoder step with kDecodeCancelled.
[[nodiscard]] std::expected<std::vector<Segment>, EngineError> whisper_transcribe(
    const WhisperEngine& engine, std::span<const float> samples,
    const std::optional<std::string>& language,
    const runtime::CancellationToken& cancel = runtime::CancellationToken::none());

// Decoded text of one live window as timed pieces (ms from the window's
// first sample, not tightened). Blocking; errors are texts.
[[nodiscard]] std::expected<std::vector<WhisperPiece>, std::string> collect_whisper_live_segments(
    const std::shared_ptr<const WhisperEngine>& engine, std::vector<float> samples);

// Routes whisper.cpp's and ggml's own log lines into the log facade. Once
// per process; loading a model does it too.
void install_whisper_log_hooks();

// The back end whisper.cpp decodes on. The first call loads ggml's back
// ends from the folder of ggml's own library (never from the working
// folder): beside the program in a build tree, the private library folder
// of an installed copy. There the build ships one CPU back end per family;
// ggml keeps the best one this processor supports. Later calls give the
// same answer. The name is the CPU back end's, "CPU (haswell)" for the
// AVX2 build, with an accelerator or GPU back end in front when one is
// loaded ("BLAS + CPU (haswell)"). When no CPU back end loads, the error
// "whisper back end missing: no libggml-cpu-*.so in {folder} runs on this
// processor"; the engines then refuse to load models with it.
[[nodiscard]] std::expected<std::string, std::string> whisper_backend();

// The real live decoder: whisper.cpp's live decode of a model loaded with
// the options' path, threads (held to 1..8), language and prompt.
LiveDecoderLoader whisper_live_decoder_loader(const WhisperStreamingOptions& options);

}  // namespace tamsu::providers_local
