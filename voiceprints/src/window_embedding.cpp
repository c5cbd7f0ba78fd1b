/*
 * Turns stretches of WAV files into voice vectors. embed_wav_file reads one stretch, refuses it if
 * it is too short or too quiet, and encodes the rest; embed_turn_windows applies it to a set of
 * windows, taking vectors from a cache where it can. Failures of any kind come out as an absent
 * vector, without a reason.
 */
#include "tamsu/voiceprints/window_embedding.hpp"

#include <algorithm>
#include <cmath>

#include "tamsu/voiceprints/wav_range.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::uint32_t kShortestWindowMs = 500;
constexpr std::uint32_t kLongestStretchMs = 8000;

}  // namespace

std::optional<VoiceVector> embed_wav_file(const std::filesystem::path& path, std::uint32_t start_ms,
                                          std::uint32_t length_ms, const VoiceEncoder& encoder) {
  const std::uint32_t end_ms =
      length_ms > UINT32_MAX - start_ms ? UINT32_MAX : start_ms + length_ms;
  auto samples = read_wav_range(path, start_ms, end_ms, length_ms);
  // The samples are counted rather than the length asked for, since the file may end inside the
  // range.
  if (!samples || samples->size() < kShortestEmbedded) return std::nullopt;
  double squares = 0.0;
  for (std::int16_t x : *samples) squares += static_cast<double>(x) * static_cast<double>(x);
  // Root mean square as a share of full scale: samples of ±131 give 131 / 32768 ≈ 0.004.
  const double level = std::sqrt(squares / static_cast<double>(samples->size())) / 32768.0;
  if (static_cast<float>(level) < kQuietestEmbedded) return std::nullopt;
  auto vector = encode_pcm(encoder, *samples);
  if (!vector) return std::nullopt;
  return std::move(*vector);
}

std::uint64_t embed_turn_windows(TurnWindowSet& set, const VoiceEncoder& encoder,
                                 const EmbeddingCache* cache) {
  std::uint64_t reused = 0;
  for (TurnWindow& window : set.windows) {
    // The first test must come first: the times are unsigned, and a reversed window would wrap to
    // a huge length. Skipped windows keep the embedding they had.
    if (window.end_ms < window.start_ms || window.end_ms - window.start_ms < kShortestWindowMs) {
      continue;
    }
    // A window naming a file the set does not hold has no audio to read.
    if (window.file_index >= set.files.size()) continue;
    const TurnWindowFile& file = set.files[window.file_index];
    // The capped length is also part of the cache key, so a 20 s window is looked up as 8000 ms.
    const std::uint32_t length = std::min(window.end_ms - window.start_ms, kLongestStretchMs);
    if (cache != nullptr && !cache->empty()) {
      if (auto hit = cache->find({file.chunk_index, window.start_ms, length});
          hit != cache->end()) {
        window.embedding = hit->second;
        ++reused;
        continue;
      }
    }
    // A failed read or encoding clears any earlier embedding.
    window.embedding = embed_wav_file(file.path, window.start_ms, length, encoder);
  }
  return reused;
}

}  // namespace tamsu::voiceprints
