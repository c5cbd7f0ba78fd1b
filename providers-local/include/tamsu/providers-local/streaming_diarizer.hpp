// The streaming diarizer: which of eight speaker slots talks in every 10 ms
// of one live track.
//
// The track's log-mel features (the transducer's front end) go through a
// diarization model 2.56 s at a time. Between steps the diarizer keeps a
// bounded memory of the meeting: a FIFO of the 40 most recent embedding
// rows and a speaker cache of 264 rows chosen to represent every speaker
// (recompressed once full), so a step costs the same at any point of a
// meeting:
//
//   auto diarizer = load_streaming_diarizer(folder, 2);
//   diarizer->push_diarizer_audio(samples);   // as audio arrives
//   diarizer->activity();                     // one byte per 10 ms, bit j = slot j
//   diarizer->finish_diarizer();              // at the end of the track
//
// The model is behind `DiarizerModel`; `load_streaming_diarizer` (builds with
// onnxruntime only) gives the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/providers-local/feature_front_end.hpp"

namespace tamsu::providers_local {

inline constexpr std::size_t kSpeakerSlots = 8;
inline constexpr std::size_t kEmbeddingDim = 512;
inline constexpr std::size_t kSpeakerCacheRows = 264;
inline constexpr std::size_t kFifoRows = 40;
// 80 ms rows whose results one step delivers (2.56 s), and the look-ahead
// rows after them (320 ms).
inline constexpr std::size_t kStepRows = 32;
inline constexpr std::size_t kLookaheadRows = 4;
inline constexpr std::size_t kUpdatePeriod = 40;
inline constexpr std::size_t kFramesPerRow = 8;
inline constexpr std::size_t kChunkFrames = (kStepRows + kLookaheadRows) * kFramesPerRow;
inline constexpr std::size_t kPredictionRows =
    kSpeakerCacheRows + kFifoRows + kStepRows + kLookaheadRows;

struct DiarizerError {
  std::string message;
  // The failure this one wraps, when there is one.
  std::optional<std::string> cause;

  // "message", or "message: cause".
  std::string display() const;
};

// What one model run gives, row-major.
struct DiarizerOutputs {
  // 340 rows × 8: the cache rows, the FIFO rows, then the 36 chunk rows.
  std::vector<float> speaker_preds;
  // The same at 10 ms: 8 rows per row above.
  std::vector<float> speaker_preds_10ms;
  // 36 rows × 512: the chunk's embeddings.
  std::vector<float> chunk_embeddings;
};

class DiarizerModel {
 public:
  virtual ~DiarizerModel() = default;
  // `chunk`: 288 mel frames of 128 bins, frame-major. `spkcache` (264 rows)
  // and `fifo` (40 rows) are passed whole, with their valid row counts.
  [[nodiscard]] virtual std::expected<DiarizerOutputs, DiarizerError> run(
      std::span<const float> chunk, std::span<const float> spkcache, std::int32_t spkcache_len,
      std::span<const float> fifo, std::int32_t fifo_len) = 0;
};

// "graph output {} holds {} values, expected {}" unless `count` is right.
[[nodiscard]] std::expected<void, DiarizerError> check_output_count(std::string_view name,
                                                                    std::size_t count,
                                                                    std::size_t expected);

// Used by one thread at a time.
class StreamingDiarizer {
 public:
  // `silence_embedding`: 512 values.
  StreamingDiarizer(std::unique_ptr<DiarizerModel> model, std::vector<float> silence_embedding);

  // Runs every step the audio makes possible. A failed step consumes
  // nothing: the next push or the finish tries the same chunk again.
  [[nodiscard]] std::expected<void, DiarizerError> push_diarizer_audio(
      std::span<const float> samples);
  // Pushes silence until the activity covers all real audio, then cuts it
  // to exactly one entry per 10 ms of real audio; returns the entries added.
  [[nodiscard]] std::expected<std::uint64_t, DiarizerError> finish_diarizer();

  const std::vector<std::uint8_t>& activity() const { return activity_; }
  std::size_t spkcache_len() const { return spkcache_len_; }
  std::size_t fifo_len() const { return fifo_len_; }
  bool spkcache_preds_valid() const { return spkcache_preds_valid_; }
  const std::vector<float>& spkcache() const { return spkcache_; }
  const std::vector<float>& spkcache_preds() const { return spkcache_preds_; }
  const std::vector<float>& silence_embedding() const { return silence_embedding_; }

 private:
  void take_windows();
  [[nodiscard]] std::expected<void, DiarizerError> run_due_steps();
  [[nodiscard]] std::expected<void, DiarizerError> diarize_chunk();

  std::unique_ptr<DiarizerModel> model_;
  std::vector<float> silence_embedding_;
  std::vector<float> spkcache_;
  std::vector<float> spkcache_preds_;
  std::vector<float> fifo_;
  std::size_t spkcache_len_ = 0;
  std::size_t fifo_len_ = 0;
  bool spkcache_preds_valid_ = false;
  FeatureFrontEnd front_end_;
  std::vector<float> mel_frames_;
  std::vector<std::uint8_t> activity_;
  std::uint64_t frame_base_ = 0;
  std::uint64_t frames_pushed_ = 0;
  std::uint64_t frames_consumed_ = 0;
  std::uint64_t samples_pushed_ = 0;
};

// Adds factor × ln 2 to the k best scores above −∞ of each speaker
// column (rows × 8, row-major); ties keep row order.
void boost_top_scores(std::vector<float>& scores, std::size_t k, float factor);

// The new speaker cache from `rows` candidates (embeddings rows × 512,
// predictions rows × 8): per speaker the rows that speak for it best, each
// speaker's choice followed by one silence slot, unused slots silence too.
struct CompressedCache {
  std::vector<float> embeddings;  // 264 × 512
  std::vector<float> preds;       // 264 × 8
  std::vector<bool> silence;      // 264
};
CompressedCache compress_speaker_cache(std::span<const float> embeddings,
                                       std::span<const float> preds, std::size_t rows,
                                       std::span<const float> silence_embedding);

// Both model files are in the folder as regular files (links followed).
bool streaming_diarizer_files_present(const std::filesystem::path& folder);

// learnable_sil_emb.bin: exactly 2048 bytes, 512 little-endian floats.
[[nodiscard]] std::expected<std::vector<float>, DiarizerError> read_silence_embedding(
    const std::filesystem::path& folder);

// Loads nemotron3_diar_fast32.onnx with `threads` intra-op threads (live
// speaker naming uses 2) and the silence embedding. Builds with
// onnxruntime only.
[[nodiscard]] std::expected<StreamingDiarizer, DiarizerError> load_streaming_diarizer(
    const std::filesystem::path& folder, std::uint32_t threads);

}  // namespace tamsu::providers_local
