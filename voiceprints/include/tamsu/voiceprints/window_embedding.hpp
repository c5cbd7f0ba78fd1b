// Voice vectors of stretches of session audio: one range of a WAV file, or
// every speech window of one side (reusing vectors already computed for the
// same stretch of the same chunk). The speaker ids a transcript already
// uses are in speaker_ids.hpp.
//
//   auto vector = embed_wav_file(chunk / "system.wav", start_ms, 3000, encoder);  // none: too
//   short or quiet std::uint64_t reused = embed_turn_windows(windows, encoder, &live.embeddings);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"

namespace tamsu::voiceprints {

inline constexpr std::size_t kShortestEmbedded = 8000;  // 0.5 s
inline constexpr float kQuietestEmbedded = 0.005F;      // RMS of full scale

// None when the range cannot be read, holds fewer than 8000 samples, is
// quieter than RMS 0.005, or the encoder refuses it.
std::optional<VoiceVector> embed_wav_file(const std::filesystem::path& path, std::uint32_t start_ms,
                                          std::uint32_t length_ms, const VoiceEncoder& encoder);

// Embeds every window of at least 500 ms over its first 8 s; a window found
// in the cache under (chunk index, start_ms, length) takes the cached vector.
// Windows shorter, reversed or naming a file the set lacks are left alone.
// The number of windows served from the cache.
std::uint64_t embed_turn_windows(TurnWindowSet& set, const VoiceEncoder& encoder,
                                 const EmbeddingCache* cache);

}  // namespace tamsu::voiceprints
