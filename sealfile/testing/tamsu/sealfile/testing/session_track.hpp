// For tests: every sample of a 16-bit session track, plain or sealed, read
// through the one WAV header reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/sealfile/wav_header.hpp"

namespace tamsu::sealfile::testing {

struct SessionTrack {
  std::vector<std::int16_t> samples;  // in file order, channels interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

[[nodiscard]] inline std::expected<SessionTrack, std::string> read_session_track(
    const std::filesystem::path& path) {
  auto stream = WavStream::open(path);
  if (!stream) return std::unexpected(stream.error().display());
  auto header = read_wav_stream_header(*stream);
  if (!header) return std::unexpected(header.error());
  if (header->is_float || header->bits_per_sample != 16)
    return std::unexpected("not a 16-bit track");
  SessionTrack track;
  track.sample_rate = header->sample_rate;
  track.channels = header->channels;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(header->data_len));
  auto got = stream->read_exact(bytes);
  if (!got) return std::unexpected(got.error().display());
  if (!*got) return std::unexpected("the track ends before its data does");
  track.samples.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    track.samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return track;
}

}  // namespace tamsu::sealfile::testing
