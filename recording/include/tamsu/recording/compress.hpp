// The meeting's durable audio, "meeting.opus": an Ogg-Opus file (RFC 7845)
// at 16 kHz, stereo with the microphone first and the computer's output
// second, or mono for a phone recording made in a room ("phone_room").
//
//   auto bytes = build_meeting_opus(dir, manifest, 24);    // writes dir/meeting.opus
//   auto decoded = decode_meeting_opus(dir / "meeting.opus");
//   auto [mic, system] = split_meeting_tracks(decoded->channels, decoded->samples);
//
// The identification header's pre-skip is the encoder's lookahead (6.5 ms),
// and the last packet's granule position counts the input past it, so the
// decoded audio is the input, as long as it and in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::recording {

// The supported bitrate nearest to the requested kbps: 16, 20, 24, 32 or 48
// (a tie goes to the lower).
std::uint32_t nearest_opus_bitrate_kbps(std::uint32_t requested_kbps);

// The gain that brings a track to an RMS of 0.1 of full scale, capped so its
// peak stays at 0.95; 1.0 for an empty or near-silent track.
float loudness_gain(std::span<const std::int16_t> samples);

// Gathers every chunk in index order (the denoised microphone track where
// present, else the echo-cancelled one, else the raw one; the two tracks
// padded to the same length per chunk), brings each track to a common
// loudness, encodes it and puts it in place of "meeting.opus". A chunk whose
// files cannot be read keeps its place on the timeline as silence of its
// recorded length (`audio_samples`, else `duration_seconds`). Gives the size
// of the written file. Errors: "io error at {folder}: no audio to encode"
// when no chunk could be read; the encoder's errors; "io error at
// {meeting.opus}: {}" when the finished file cannot be renamed into place.
// An existing file is replaced only by a complete one. `still_fits`, when
// given, is asked under the session lifecycle lock just before the file is
// put in place (whether the session is still the one it was built from);
// false drops the file, with the error "io error at {meeting.opus}:
// session changed while it was encoded".
[[nodiscard]] Result<std::uint64_t> build_meeting_opus(
    const std::filesystem::path& session_dir, const records::SessionManifest& manifest,
    std::uint32_t requested_kbps, const common::Clock& clock = common::real_clock(),
    const std::function<bool()>& still_fits = {});

// Encodes interleaved 16 kHz samples of 1 or 2 channels into an Ogg-Opus
// file at `temp_path`, sealed for `final_path` when that lies in a sealed
// session. One 20 ms packet per frame and a page a second at the most
// (sooner when 255 lacing values fill it), the input followed by the encoder's
// lookahead of silence so that its end comes out (the last packet padded);
// the pre-skip is that lookahead, and the last packet's granule position
// marks the exact end of the input after it.
// Gives the file's size. Every error is "io error at {temp_path}: {}".
[[nodiscard]] Result<std::uint64_t> encode_ogg_opus(
    std::span<const std::int16_t> samples, std::uint8_t channels, std::uint32_t sample_rate,
    std::uint32_t requested_kbps, const std::filesystem::path& temp_path,
    const std::filesystem::path& final_path, const common::Clock& clock = common::real_clock());

struct DecodedMeeting {
  std::uint8_t channels = 1;
  // 16 kHz, interleaved when there are two channels.
  std::vector<std::int16_t> samples;
};

// Every packet decoded in order, the pre-skip dropped from the start and,
// when the last granule position counts an end within the last packet,
// the padding after it (a file written with a pre-skip of 0 keeps its
// lookahead). Files with other than 1 or 2 channels are refused. Every
// error is "io error at {path}: {}".
[[nodiscard]] Result<DecodedMeeting> decode_meeting_opus(const std::filesystem::path& path);

// The two channels as separate tracks (copies of the samples when mono; a
// lone last sample goes to both).
std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> split_meeting_tracks(
    std::uint8_t channels, std::span<const std::int16_t> samples);

}  // namespace tamsu::recording
