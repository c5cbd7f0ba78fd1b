/*
 * Reads a stretch of a 16 kHz WAV file, given in milliseconds, as 16-bit samples. The stream is
 * used strictly forwards: the header first, then a skip to the first wanted frame, then the frames
 * themselves. File and rate errors come before any look at the range.
 */
#include "tamsu/voiceprints/wav_range.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/wav_header.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint64_t kSamplesPerMs = kRate / 1000;

}  // namespace

std::expected<std::vector<std::int16_t>, VoiceprintError> read_wav_range(
    const std::filesystem::path& path, std::uint32_t start_ms, std::uint32_t end_ms,
    std::uint32_t max_ms) {
  auto stream = sealfile::WavStream::open(path);
  if (!stream) {
    return std::unexpected(VoiceprintError{VoiceprintErrorKind::Io, stream.error().display()});
  }
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header) return std::unexpected(VoiceprintError{VoiceprintErrorKind::Wav, header.error()});
  if (header->sample_rate != kRate) {
    return std::unexpected(
        VoiceprintError{VoiceprintErrorKind::Decode,
                        fmt::format("{}: sample rate {} != {}", common::utf8_lossy(path.native()),
                                    header->sample_rate, kRate)});
  }
  // The comparison subtracts instead of adding, so it can't wrap; a sum too large for 32 bits
  // becomes the largest value.
  const std::uint32_t limit = max_ms > std::numeric_limits<std::uint32_t>::max() - start_ms
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : start_ms + max_ms;
  const std::uint32_t end = std::min(end_ms, limit);
  // Covers equal and reversed bounds as well as a max_ms of 0, and keeps end - start_ms below from
  // wrapping.
  if (start_ms >= end) return std::vector<std::int16_t>{};

  const std::uint64_t first = std::uint64_t{start_ms} * kSamplesPerMs;
  // A start past the audio is an empty result, not an error. The check also keeps header->frames -
  // first from going below zero.
  if (first >= header->frames) return std::vector<std::int16_t>{};
  // For 16-bit stereo this is 4 bytes, so a start of 1000 ms skips 16000 frames, or 64000 bytes.
  const std::uint64_t frame_bytes = std::uint64_t{header->bytes_per_sample} * header->channels;
  stream->skip(first * frame_bytes);
  const std::uint64_t wanted = std::uint64_t{end - start_ms} * kSamplesPerMs;
  return audio::read_wav_frames(*stream, *header, std::min(wanted, header->frames - first));
}

}  // namespace tamsu::voiceprints
