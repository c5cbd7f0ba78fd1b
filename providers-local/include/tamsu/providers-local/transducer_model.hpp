// The streaming transducer on onnxruntime: an English model of three ONNX
// graphs (a cache-aware streaming encoder, the prediction network called
// the decoder, and the joiner) and a token table, checked when loaded and
// decoded greedily window by window.
//
//   auto model = load_transducer_model(folder, {2, false});
//   TransducerStream stream;
//   stream.front_end.push_samples(samples); stream.samples_in += samples.size();
//   auto pieces = transducer_step(stream, *model);
//   ... at the end: push kFlushSamples zeros (not counted), step once more.
//
// Only in builds with onnxruntime (TAMSU_WITH_SPEECH).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/onnx/onnx.hpp"
#include "tamsu/providers-local/feature_front_end.hpp"
#include "tamsu/providers-local/transducer.hpp"

namespace tamsu::providers_local {

// An owned single-precision array, row-major.
struct F32Array {
  std::vector<std::int64_t> shape;
  std::vector<float> values;

  bool operator==(const F32Array&) const = default;
};

// How a session uses threads: the encoder's intra-op thread count (the
// decoder and joiner get 1), and whether onnxruntime's workers are the
// application's own "ort-background" threads.
struct SessionThreads {
  std::uint32_t intra_op_threads = 1;
  bool app_threads = false;
};

// The encoder's streaming state between windows.
struct EncoderCache {
  F32Array last_channel;                       // [1, 24, 70, 1024]
  F32Array last_time;                          // [1, 24, 1024, 8]
  std::vector<std::int64_t> last_channel_len;  // [1]
};
EncoderCache new_encoder_cache();

// The prediction network after the last emitted token.
struct DecoderState {
  F32Array output;  // [1, 640, 1], what the joiner reads
  F32Array h;       // [2, 1, 640]
  F32Array c;       // [2, 1, 640]
};
DecoderState initial_decoder_state();

// One decoding run; owned by one thread.
struct TransducerStream {
  FeatureFrontEnd front_end;
  EncoderCache encoder_cache = new_encoder_cache();
  std::optional<DecoderState> decoder_state;
  std::uint64_t chunks_done = 0;
  // Real samples pushed; the callers add to it.
  std::uint64_t samples_in = 0;
};

struct TransducerModel {
  onnx::Session encoder;
  onnx::Session decoder;
  onnx::Session joiner;
  std::vector<std::string> tokens;
};

// Reads tokens.txt, encoder.int8.onnx (its weights in encoder.int8.onnx.data
// beside it), decoder.onnx and joiner.onnx from the folder, checking the
// token table and the encoder's six geometry entries. Blocking.
[[nodiscard]] std::expected<TransducerModel, TransducerError> load_transducer_model(
    const std::filesystem::path& folder, SessionThreads threads);

// For one live run: clamp(cores / 4, 2, 4) encoder threads, onnxruntime's
// own workers.
[[nodiscard]] std::expected<TransducerModel, TransducerError> load_live_transducer_model(
    const std::filesystem::path& folder);
std::uint32_t live_encoder_threads(unsigned cores);

// Session options: layout optimisations, the CPU provider without its
// memory arena, the intra-op threads (at least 1), one inter-op thread,
// sequential execution, no spinning, and the custom thread hooks when
// `app_threads`.
[[nodiscard]] std::expected<onnx::SessionOptions, TransducerError> build_ort_session(
    bool app_threads, std::uint32_t intra_op_threads);

// A session of the model file; the file must exist before onnxruntime is
// asked.
[[nodiscard]] std::expected<onnx::Session, TransducerError> commit_session(
    const onnx::SessionOptions& options, const std::filesystem::path& model);

// Runs the encoder over one window; replaces the caches and returns the
// kept frames [1, D, frames].
[[nodiscard]] std::expected<F32Array, TransducerError> encoder_step(const TransducerModel& model,
                                                                    const FeatureWindow& window,
                                                                    EncoderCache& cache);
[[nodiscard]] std::expected<DecoderState, TransducerError> decoder_step(
    const TransducerModel& model, std::int32_t token, const DecoderState& state);
// The most likely token for encoder frame `frame`; the blank when the
// joiner gives anything that is not a finite number.
[[nodiscard]] std::expected<std::int32_t, TransducerError> joiner_argmax(
    const TransducerModel& model, const F32Array& frames, std::size_t frame,
    const DecoderState& state);

// Greedy decoding of every window the front end can yield now; windows that
// start after the real audio are dropped undecoded.
[[nodiscard]] std::expected<std::vector<TokenPiece>, TransducerError> transducer_step(
    TransducerStream& stream, const TransducerModel& model);

// Outputs by name: missing is the mismatch "graph output {} not found".
[[nodiscard]] std::expected<const onnx::Tensor*, TransducerError> output_by_name(
    const std::vector<onnx::Tensor>& outputs, std::string_view name);
[[nodiscard]] std::expected<F32Array, TransducerError> extract_f32_3d(
    const std::vector<onnx::Tensor>& outputs, std::string_view name);
[[nodiscard]] std::expected<F32Array, TransducerError> extract_f32_4d(
    const std::vector<onnx::Tensor>& outputs, std::string_view name);

// The live client's model: one loaded model and its current run.
std::unique_ptr<LiveTransducer> make_live_transducer(TransducerModel model);
// Loads a private model from the folder for each run.
LiveTransducerLoader live_transducer_loader(std::filesystem::path folder);
// Loads a model for one slot of the batch engine with these threads.
LiveTransducerLoader transducer_batch_loader(std::filesystem::path folder, SessionThreads threads);

}  // namespace tamsu::providers_local
