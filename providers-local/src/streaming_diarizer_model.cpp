// The streaming diarizer's model on onnxruntime.
#include <algorithm>

#include <fmt/format.h>

#include "tamsu/onnx/onnx.hpp"
#include "tamsu/providers-local/streaming_diarizer.hpp"
#include "tamsu/providers-local/transducer_model.hpp"

namespace tamsu::providers_local {
namespace {

// Held as int32 because it fills the i32 chunk_lengths tensor; as a dimension of chunk it widens
// to int64 without a cast.
constexpr std::int32_t kChunkLength = static_cast<std::int32_t>(kChunkFrames);

// Falls back to the wrapper's own message when the runtime supplied no text, so an empty
// ort_message does not by itself leave the reported error blank.
std::string diarizer_ort_text(const onnx::Error& error) {
  return error.ort_message.empty() ? error.message : error.ort_message;
}

// The text goes into the message and the cause stays empty; a failed session load below does the
// reverse and puts the runtime's text in the cause.
DiarizerError diarizer_runtime_error(const std::string& text) {
  return DiarizerError{"onnxruntime: " + text, {}};
}

// The values of a named f32 output, row-major, when it holds exactly
// `expected` of them.
[[nodiscard]] std::expected<std::vector<float>, DiarizerError> read_output_values(
    const std::vector<onnx::Tensor>& outputs, std::string_view name, std::size_t expected) {
  const onnx::Tensor* output = onnx::find_output(outputs, name);
  if (output == nullptr) {
    return std::unexpected(DiarizerError{fmt::format("graph output {} not found", name), {}});
  }
  auto values = output->f32();
  if (!values) return std::unexpected(diarizer_runtime_error(diarizer_ort_text(values.error())));
  // The count is checked before copying, so code that indexes by row and speaker gets the size it
  // relies on. With 8 speaker slots, 339 rows give 2712 values where 340 rows need 2720, and that
  // is an error.
  if (auto checked = check_output_count(name, values->size(), expected); !checked) {
    return std::unexpected(checked.error());
  }
  // The result gets its own vector because run destroys the output tensors when it returns.
  return std::vector<float>(values->begin(), values->end());
}

class OnnxDiarizerModel final : public DiarizerModel {
 public:
  explicit OnnxDiarizerModel(onnx::Session session) : session_(std::move(session)) {}

  // The tensors have the same shape on every call, and the two lengths tell the graph how many
  // leading rows of spkcache and fifo are filled. The spans must therefore cover the full shapes
  // even when a length is 0. Cache and FIFO are handed in each time; this class stores only the
  // session.
  [[nodiscard]] std::expected<DiarizerOutputs, DiarizerError> run(std::span<const float> chunk,
                                                                  std::span<const float> spkcache,
                                                                  std::int32_t spkcache_len,
                                                                  std::span<const float> fifo,
                                                                  std::int32_t fifo_len) override {
    // The lengths are named locals declared before inputs, so they outlive both it and the session
    // call that reads them.
    const std::vector<std::int32_t> chunk_lengths = {kChunkLength};
    const std::vector<std::int32_t> cache_lengths = {spkcache_len};
    const std::vector<std::int32_t> fifo_lengths = {fifo_len};
    const std::vector<onnx::Input> inputs = {
        onnx::Input::f32("chunk", chunk, {1, kChunkLength, static_cast<std::int64_t>(kMelBins)}),
        onnx::Input::i32("chunk_lengths", chunk_lengths, {1}),
        onnx::Input::f32("spkcache", spkcache,
                         {1, static_cast<std::int64_t>(kSpeakerCacheRows),
                          static_cast<std::int64_t>(kEmbeddingDim)}),
        onnx::Input::i32("spkcache_lengths", cache_lengths, {1}),
        onnx::Input::f32(
            "fifo", fifo,
            {1, static_cast<std::int64_t>(kFifoRows), static_cast<std::int64_t>(kEmbeddingDim)}),
        onnx::Input::i32("fifo_lengths", fifo_lengths, {1}),
    };
    auto outputs = session_.run(inputs);
    if (!outputs)
      return std::unexpected(diarizer_runtime_error(diarizer_ort_text(outputs.error())));
    DiarizerOutputs result;
    // One value per prediction row and speaker: 340 × 8 = 2720.
    auto preds = read_output_values(*outputs, "speaker_preds", kPredictionRows * kSpeakerSlots);
    if (!preds) return std::unexpected(preds.error());
    auto fine = read_output_values(*outputs, "speaker_preds_10ms",
                                   kPredictionRows * kFramesPerRow * kSpeakerSlots);
    if (!fine) return std::unexpected(fine.error());
    // These embeddings cover just the chunk's own rows, step rows plus lookahead, not the cache
    // and FIFO rows that the predictions also span.
    auto embeddings = read_output_values(*outputs, "chunk_pre_encode_embs",
                                         (kStepRows + kLookaheadRows) * kEmbeddingDim);
    if (!embeddings) return std::unexpected(embeddings.error());
    // The result is filled after all three outputs have passed their checks, so a caller gets
    // either a complete set or an error.
    result.speaker_preds = std::move(*preds);
    result.speaker_preds_10ms = std::move(*fine);
    result.chunk_embeddings = std::move(*embeddings);
    return result;
  }

 private:
  onnx::Session session_;
};

}  // namespace

// The small silence file is read before the session is built, so a wrong size there is reported
// without loading the model. The first failure ends the load.
std::expected<StreamingDiarizer, DiarizerError> load_streaming_diarizer(
    const std::filesystem::path& folder, std::uint32_t threads) {
  auto silence = read_silence_embedding(folder);
  if (!silence) return std::unexpected(silence.error());
  // A thread count of 0 is raised to 1.
  auto options = build_ort_session(false, std::max<std::uint32_t>(threads, 1));
  if (!options) return std::unexpected(diarizer_runtime_error(options.error().message));
  const std::filesystem::path model = folder / "nemotron3_diar_fast32.onnx";
  auto session = onnx::Session::from_file(model, *options);
  if (!session) {
    // The message names the model file and the cause carries the runtime's text, so callers can
    // show or test them separately.
    return std::unexpected(DiarizerError{fmt::format("loading {}", model.string()),
                                         "onnxruntime: " + diarizer_ort_text(session.error())});
  }
  // The diarizer owns the model through the DiarizerModel interface, which lets tests put a
  // scripted model in its place.
  return StreamingDiarizer(std::make_unique<OnnxDiarizerModel>(std::move(*session)),
                           std::move(*silence));
}

}  // namespace tamsu::providers_local
