// A stretch of one session WAV file, plain or sealed, as 16 kHz mono 16-bit
// samples: what embedding a speaker or cutting a voice sample needs, without
// reading the whole chunk.
//
//   auto first_minute = read_wav_range(chunk / "system.wav", 0, 60000, 60000);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "tamsu/voiceprints/error.hpp"

namespace tamsu::voiceprints {

// Samples [start_ms × 16, min(end_ms, start_ms + max_ms) × 16) (the sum
// saturating), converted and mixed down as the audio engine's reader does.
// Errors: Io (opening, a sealed file's key, a record file "not a stream"),
// Wav (the header), Decode "{path}: sample rate {rate} != 16000". A range past
// the end of the data only gives fewer samples.
[[nodiscard]] std::expected<std::vector<std::int16_t>, VoiceprintError> read_wav_range(
    const std::filesystem::path& path, std::uint32_t start_ms, std::uint32_t end_ms,
    std::uint32_t max_ms);

}  // namespace tamsu::voiceprints
