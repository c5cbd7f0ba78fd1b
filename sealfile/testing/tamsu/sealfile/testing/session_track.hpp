// For tests: every sample of a 16-bit session track, plain or sealed, read
// through the one WAV header reader.
#pragma once

#include <algorithm>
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

namespace detail {

inline std::expected<SessionTrack, std::string> read_track(const std::filesystem::path& path,
                                                           bool growing) {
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
  auto got = stream->read_up_to(bytes);
  if (!got) return std::unexpected(got.error().display());
  if (*got < bytes.size()) {
    if (!growing) return std::unexpected("the track ends before its data does");
    const std::size_t frame = 2U * std::max<std::size_t>(track.channels, 1);
    bytes.resize(*got - *got % frame);
  }
  track.samples.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    track.samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return track;
}

}  // namespace detail

// A closed track: its data must hold every frame the header declares.
[[nodiscard]] inline std::expected<SessionTrack, std::string> read_session_track(
    const std::filesystem::path& path) {
  return detail::read_track(path, false);
}

// A track the capture loop is still writing. Its header is patched after
// every frame, so a reader that found the file shorter a moment earlier can
// meet a header counting frames it does not see yet: this takes the whole
// frames that are there, up to what the header declares.
[[nodiscard]] inline std::expected<SessionTrack, std::string> read_growing_session_track(
    const std::filesystem::path& path) {
  return detail::read_track(path, true);
}

}  // namespace tamsu::sealfile::testing
