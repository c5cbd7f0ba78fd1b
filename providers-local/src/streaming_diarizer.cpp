/*
 * Turns streamed audio samples into one speaker bit mask per frame. Pushed samples pass through
 * the front end into mel frames, and each step hands the model a chunk of them with two memories:
 * a FIFO of recent rows and a speaker cache of older ones. After a step, rows popped from the FIFO
 * move to the cache, which is compressed to its strongest rows per speaker when it would overflow.
 * The model's row order of cache, FIFO, chunk is what the index arithmetic relies on. Finishing
 * pads with silence until the audio pushed so far is covered.
 */
#include "tamsu/providers-local/streaming_diarizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include <tamsu/syncsafe/files.hpp>

namespace tamsu::providers_local {
namespace {

constexpr std::string_view kSilenceFile = "learnable_sil_emb.bin";
constexpr std::string_view kModelFile = "nemotron3_diar_fast32.onnx";
constexpr std::size_t kSilenceBytes = kEmbeddingDim * 4;
constexpr float kLn2 = 0.6931472F;
constexpr float kActive = 0.5F;
constexpr float kScoreFloor = 0.25F;
constexpr float kRecencyBonus = 0.05F;
// Marks a disabled pick in the speaker cache selection. It has to exceed each real flat index,
// speaker * (rows + 1) + row, so that it sorts behind them and cannot be mistaken for one.
constexpr std::size_t kSentinel = 99999;
// Samples covered by one entry of activity_.
constexpr std::uint64_t kSamplesPerFrame = 160;
constexpr std::size_t kFinishPushSamples = 16000;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

std::string DiarizerError::display() const {
  if (!cause) return message;
  return message + ": " + *cause;
}

// Exact sizes matter because diarize_chunk indexes the outputs without further bounds checks.
std::expected<void, DiarizerError> check_output_count(std::string_view name, std::size_t count,
                                                      std::size_t expected) {
  if (count == expected) return {};
  return std::unexpected(DiarizerError{
      fmt::format("graph output {} holds {} values, expected {}", name, count, expected), {}});
}

// Tests presence only; the size of the silence file is checked when read_silence_embedding loads
// it.
bool streaming_diarizer_files_present(const std::filesystem::path& folder) {
  return regular_file(folder / kModelFile) && regular_file(folder / kSilenceFile);
}

std::expected<std::vector<float>, DiarizerError> read_silence_embedding(
    const std::filesystem::path& folder) {
  auto read = syncsafe::read_retrying(folder / kSilenceFile);
  if (!read)
    return std::unexpected(DiarizerError{std::string(kSilenceFile), read.error().display()});
  const syncsafe::Bytes& bytes = *read;
  if (bytes.size() != kSilenceBytes) {
    return std::unexpected(DiarizerError{
        fmt::format("{} holds {} bytes, expected {}", kSilenceFile, bytes.size(), kSilenceBytes),
        {}});
  }
  std::vector<float> values(kEmbeddingDim);
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) {
    // The bytes are joined lowest first, whatever the host's byte order: 00 00 80 3F gives
    // 0x3F800000, which is 1.0F. The cast widens each byte before the shift.
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      word |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
    }
    values[i] = std::bit_cast<float>(word);
  }
  return values;
}

// Adds factor * ln 2 to the k best rows of each speaker column, in place. Rows at minus infinity
// are left out, so a speaker with fewer than k usable rows gets fewer boosts. The stable sort lets
// the earlier row win a tie.
void boost_top_scores(std::vector<float>& scores, std::size_t k, float factor) {
  if (k == 0) return;
  const std::size_t rows = scores.size() / kSpeakerSlots;
  const float bonus = factor * kLn2;
  std::vector<std::size_t> order;
  for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
    order.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      if (scores[r * kSpeakerSlots + j] > kNegativeInfinity) order.push_back(r);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return scores[a * kSpeakerSlots + j] > scores[b * kSpeakerSlots + j];
    });
    for (std::size_t i = 0; i < std::min(k, order.size()); ++i) {
      scores[order[i] * kSpeakerSlots + j] += bonus;
    }
  }
}

// Picks kSpeakerCacheRows rows out of the given ones by scoring each (speaker, row) pair and
// keeping the best. A row may be kept once for each of several speakers. The result is always full
// length: places without a usable row hold the silence embedding, zero predictions and a set
// silence flag.
CompressedCache compress_speaker_cache(std::span<const float> embeddings,
                                       std::span<const float> preds, std::size_t rows,
                                       std::span<const float> silence_embedding) {
  // One place per speaker is set aside for the silence row added further down.
  constexpr std::size_t kPerSpeaker = kSpeakerCacheRows / kSpeakerSlots - 1;
  const auto strong = static_cast<std::size_t>(0.75F * static_cast<float>(kPerSpeaker));
  const auto weak = static_cast<std::size_t>(1.5F * static_cast<float>(kPerSpeaker));
  const auto min_positive = static_cast<std::size_t>(0.5F * static_cast<float>(kPerSpeaker));

  // How much a row speaks for one speaker and for no other.
  std::vector<float> scores(rows * kSpeakerSlots);
  // With p = 0.9 for one speaker and 0 for the rest, the score is ln 0.9 - ln 0.25 + ln 0.25 + ln
  // 2, about 0.59. If a second speaker is at 0.9 too, others gains another ln 0.25 and the score
  // falls to about -0.80, so overlapped speech ranks low. The floor keeps the logarithms finite at
  // 0 and 1.
  for (std::size_t r = 0; r < rows; ++r) {
    const float* p = preds.data() + r * kSpeakerSlots;
    float others = 0.0F;
    for (std::size_t k = 0; k < kSpeakerSlots; ++k)
      others += std::log(std::max(1.0F - p[k], kScoreFloor));
    for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
      scores[r * kSpeakerSlots + j] = std::log(std::max(p[j], kScoreFloor)) -
                                      std::log(std::max(1.0F - p[j], kScoreFloor)) + others + kLn2;
    }
  }
  // Counted before any score is disabled. A speaker with min_positive clear rows can do without
  // its overlapped ones; a speaker with fewer keeps them as candidates.
  std::vector<std::size_t> positive(kSpeakerSlots, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
      if (preds[r * kSpeakerSlots + j] > kActive && scores[r * kSpeakerSlots + j] > 0.0F)
        ++positive[j];
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
      float& score = scores[r * kSpeakerSlots + j];
      // A prediction that is not a number is no speech either.
      if (!(preds[r * kSpeakerSlots + j] > kActive) ||
          (score <= 0.0F && positive[j] >= min_positive)) {
        score = kNegativeInfinity;
      }
    }
  }
  // Rows past the cache length are the newest candidates, and the small bonus favours them over
  // older rows of nearly equal score.
  for (std::size_t r = kSpeakerCacheRows; r < rows; ++r) {
    for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
      float& score = scores[r * kSpeakerSlots + j];
      if (score > kNegativeInfinity) score += kRecencyBonus;
    }
  }
  // The two boosts add up. The strong rows are still on top in the second pass, so they gain 3 ln
  // 2, about 2.08, while the next ones up to weak gain ln 2, about 0.69. This helps each speaker
  // hold some places against one with higher raw scores.
  boost_top_scores(scores, strong, 2.0F);
  boost_top_scores(scores, weak, 1.0F);

  // One more row, the silence, that every speaker keeps.
  const std::size_t n = rows + 1;
  struct Pair {
    // Speaker * n + row. With 10 rows n is 11, so 23 is row 1 of speaker 2, and 21 is the silence
    // row of speaker 1.
    std::size_t flat;
    float score;
  };
  std::vector<Pair> pairs;
  pairs.reserve(kSpeakerSlots * n);
  for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
    for (std::size_t r = 0; r < n; ++r) {
      const float score =
          r == rows ? std::numeric_limits<float>::infinity() : scores[r * kSpeakerSlots + j];
      pairs.push_back({j * n + r, score});
    }
  }
  // std::sort is not stable, so the flat index settles ties and keeps the selection repeatable.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.flat < b.flat;
  });
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < std::min(kSpeakerCacheRows, pairs.size()); ++i) {
    taken.push_back(pairs[i].score == kNegativeInfinity ? kSentinel : pairs[i].flat);
  }
  // Back from score order to flat order: grouped by speaker, by row within a speaker, that
  // speaker's silence row last, and sentinels at the end.
  std::sort(taken.begin(), taken.end());

  // Starts out as all silence with zero predictions, so silent places below need only their
  // embedding.
  CompressedCache cache{std::vector<float>(kSpeakerCacheRows * kEmbeddingDim, 0.0F),
                        std::vector<float>(kSpeakerCacheRows * kSpeakerSlots, 0.0F),
                        std::vector<bool>(kSpeakerCacheRows, true)};
  for (std::size_t slot = 0; slot < taken.size(); ++slot) {
    const std::size_t index = taken[slot];
    float* embedding = cache.embeddings.data() + slot * kEmbeddingDim;
    if (index == kSentinel || index % n == rows) {
      std::copy(silence_embedding.begin(), silence_embedding.end(), embedding);
      continue;
    }
    const std::size_t row = index % n;
    std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(row * kEmbeddingDim),
                kEmbeddingDim, embedding);
    std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(row * kSpeakerSlots), kSpeakerSlots,
                cache.preds.begin() + static_cast<std::ptrdiff_t>(slot * kSpeakerSlots));
    cache.silence[slot] = false;
  }
  // Reached only when there were fewer pairs than cache places.
  for (std::size_t slot = taken.size(); slot < kSpeakerCacheRows; ++slot) {
    std::copy(silence_embedding.begin(), silence_embedding.end(),
              cache.embeddings.begin() + static_cast<std::ptrdiff_t>(slot * kEmbeddingDim));
  }
  return cache;
}

StreamingDiarizer::StreamingDiarizer(std::unique_ptr<DiarizerModel> model,
                                     std::vector<float> silence_embedding)
    : model_(std::move(model)),
      silence_embedding_(std::move(silence_embedding)),
      spkcache_(kSpeakerCacheRows * kEmbeddingDim, 0.0F),
      spkcache_preds_(kSpeakerCacheRows * kSpeakerSlots, 0.0F),
      fifo_(kFifoRows * kEmbeddingDim, 0.0F) {
  // The compression copies this whole vector into places of kEmbeddingDim floats, so a longer one
  // would overrun its place.
  silence_embedding_.resize(kEmbeddingDim, 0.0F);
}

void StreamingDiarizer::take_windows() {
  while (std::optional<FeatureWindow> window = front_end_.next_window()) {
    // Only the frames by which the window advances; the context frames were
    // taken with the previous window.
    for (std::size_t j = kContextFrames; j < kWindowFrames; ++j) {
      // The window is stored bin by bin, while mel_frames_ holds all bins of one frame together.
      for (std::size_t bin = 0; bin < kMelBins; ++bin)
        mel_frames_.push_back((*window)[bin * kWindowFrames + j]);
      ++frames_pushed_;
    }
  }
}

// A failed step leaves frames_consumed_ as it was, so the next call tries the same chunk again.
std::expected<void, DiarizerError> StreamingDiarizer::run_due_steps() {
  while (frames_pushed_ >= frames_consumed_ + kChunkFrames) {
    if (auto done = diarize_chunk(); !done) return done;
  }
  return {};
}

std::expected<void, DiarizerError> StreamingDiarizer::push_diarizer_audio(
    std::span<const float> samples) {
  samples_pushed_ += samples.size();
  front_end_.push_samples(samples);
  take_windows();
  return run_due_steps();
}

// Returns how many activity entries were added, 0 if none. It belongs at the end of a stream,
// since the silence pushed here stays in the front end ahead of any later audio.
std::expected<std::uint64_t, DiarizerError> StreamingDiarizer::finish_diarizer() {
  const std::size_t before = activity_.size();
  // Rounded up so that a partial last frame counts: 16001 samples give 101 frames. The padding
  // below bypasses samples_pushed_ and so does not move the target.
  const std::uint64_t target = (samples_pushed_ + kSamplesPerFrame - 1) / kSamplesPerFrame;
  const std::vector<float> silence(kFinishPushSamples, 0.0F);
  while (activity_.size() < target) {
    front_end_.push_samples(silence);
    take_windows();
    if (auto done = run_due_steps(); !done) return std::unexpected(done.error());
  }
  // Cuts off entries that came from the padding alone.
  activity_.resize(static_cast<std::size_t>(target));
  return target > before ? target - before : 0;
}

// Runs the model on the next chunk, then updates FIFO, cache, activity and frame counters. Both
// error returns come before any member is changed, so a failure leaves the state of the previous
// step intact.
std::expected<void, DiarizerError> StreamingDiarizer::diarize_chunk() {
  const std::size_t s = spkcache_len_;
  const std::size_t f = fifo_len_;
  const auto offset = static_cast<std::size_t>(frames_consumed_ - frame_base_) * kMelBins;
  const std::span<const float> chunk =
      std::span<const float>(mel_frames_).subspan(offset, kChunkFrames * kMelBins);
  auto outputs = model_->run(chunk, spkcache_, static_cast<std::int32_t>(s), fifo_,
                             static_cast<std::int32_t>(f));
  if (!outputs) return std::unexpected(outputs.error());
  for (auto [name, count, expected] :
       {std::tuple{"speaker_preds", outputs->speaker_preds.size(), kPredictionRows * kSpeakerSlots},
        std::tuple{"speaker_preds_10ms", outputs->speaker_preds_10ms.size(),
                   kPredictionRows * kFramesPerRow * kSpeakerSlots},
        std::tuple{"chunk_pre_encode_embs", outputs->chunk_embeddings.size(),
                   (kStepRows + kLookaheadRows) * kEmbeddingDim}}) {
    if (auto checked = check_output_count(name, count, expected); !checked) return checked;
  }
  const std::vector<float>& preds = outputs->speaker_preds;

  // The FIFO with this step's chunk rows after it; the predictions of those
  // rows are this step's FIFO and chunk rows, which lie one after another.
  const std::size_t extended = f + kStepRows;
  std::vector<float> rows(fifo_.begin(),
                          fifo_.begin() + static_cast<std::ptrdiff_t>(f * kEmbeddingDim));
  rows.insert(
      rows.end(), outputs->chunk_embeddings.begin(),
      outputs->chunk_embeddings.begin() + static_cast<std::ptrdiff_t>(kStepRows * kEmbeddingDim));
  const auto row_preds =
      std::span<const float>(preds).subspan(s * kSpeakerSlots, extended * kSpeakerSlots);

  // Nothing leaves the FIFO while the new rows fit. Once they do not, at least kUpdatePeriod rows
  // go at once, if there are that many, so the cache is not rewritten at each step.
  std::size_t popped = 0;
  if (extended > kFifoRows)
    popped = std::min(std::max(extended - kFifoRows, kUpdatePeriod), extended);

  std::vector<float> fifo(kFifoRows * kEmbeddingDim, 0.0F);
  std::copy(rows.begin() + static_cast<std::ptrdiff_t>(popped * kEmbeddingDim), rows.end(),
            fifo.begin());

  // After the first compression the cache stays at kSpeakerCacheRows, so from then on each pop of
  // one or more rows takes the other branch.
  if (s + popped <= kSpeakerCacheRows) {
    std::copy_n(rows.begin(), popped * kEmbeddingDim,
                spkcache_.begin() + static_cast<std::ptrdiff_t>(s * kEmbeddingDim));
    std::copy_n(row_preds.begin(), popped * kSpeakerSlots,
                spkcache_preds_.begin() + static_cast<std::ptrdiff_t>(s * kSpeakerSlots));
    spkcache_len_ = s + popped;
  } else {
    std::vector<float> embeddings(
        spkcache_.begin(), spkcache_.begin() + static_cast<std::ptrdiff_t>(s * kEmbeddingDim));
    embeddings.insert(embeddings.end(), rows.begin(),
                      rows.begin() + static_cast<std::ptrdiff_t>(popped * kEmbeddingDim));
    // Until the first compression the cache rows take this step's predictions, which start with
    // those s rows. Afterwards the stored ones, kept in line with the reordered rows, are used.
    const std::vector<float>& cache_preds = spkcache_preds_valid_ ? spkcache_preds_ : preds;
    std::vector<float> candidates(
        cache_preds.begin(), cache_preds.begin() + static_cast<std::ptrdiff_t>(s * kSpeakerSlots));
    candidates.insert(candidates.end(), row_preds.begin(),
                      row_preds.begin() + static_cast<std::ptrdiff_t>(popped * kSpeakerSlots));
    CompressedCache compressed =
        compress_speaker_cache(embeddings, candidates, s + popped, silence_embedding_);
    spkcache_ = std::move(compressed.embeddings);
    spkcache_preds_ = std::move(compressed.preds);
    spkcache_len_ = kSpeakerCacheRows;
    spkcache_preds_valid_ = true;
  }
  fifo_ = std::move(fifo);
  fifo_len_ = extended - popped;

  // Skips the cache and FIFO rows, whose frames were reported in earlier steps. Lookahead rows
  // after the step's own are not reported yet.
  const std::size_t first = (s + f) * kFramesPerRow;
  for (std::size_t row = first; row < first + kStepRows * kFramesPerRow; ++row) {
    // Bit j stands for speaker j: speakers 0 and 2 active give 5.
    std::uint8_t mask = 0;
    for (std::size_t j = 0; j < kSpeakerSlots; ++j) {
      if (outputs->speaker_preds_10ms[row * kSpeakerSlots + j] > kActive)
        mask |= static_cast<std::uint8_t>(1U << j);
    }
    activity_.push_back(mask);
  }

  frames_consumed_ += kStepRows * kFramesPerRow;
  // Drops the frames just consumed. frame_base_ must still hold its old value here, as the
  // difference is the number of frames to erase.
  mel_frames_.erase(mel_frames_.begin(),
                    mel_frames_.begin() +
                        static_cast<std::ptrdiff_t>((frames_consumed_ - frame_base_) * kMelBins));
  frame_base_ = frames_consumed_;
  return {};
}

}  // namespace tamsu::providers_local
