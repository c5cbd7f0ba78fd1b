// The echo-cancelled microphone of a running recording, kept next to each
// chunk's mic.wav as mic_live_aec.wav and sample-aligned with it: sample k
// of one is what the echo stage made of sample k of the other. Live speaker
// naming reads these files while the recording goes on, so a plain file's
// header is kept true after every pass and a sealed stream's segments go
// out as they fill. Working files: nothing refers to them and they are
// removed when the session is marked complete.
//
//   LiveAecFile file(session_dir);
//   spans.push_back({frame_position, 320, chunk, offset_in_chunk});
//   if (auto routed = route_live_aec_output(spans, position, samples, file); !routed) warn(...);
//   (void)file.flush();   // after every processing pass
//   file.close();         // chunk change, a second without frames, the end
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::live {

inline constexpr std::string_view kLiveAecFileName = "mic_live_aec.wav";

// Where a run of microphone samples on the session timeline went in its
// chunk's mic.wav.
struct ChunkSpan {
  std::uint64_t position = 0;  // on the session timeline, in samples
  std::uint64_t length = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t offset = 0;  // of the first sample in the chunk's file
};

// The writer of one open chunk file at a time.
class LiveAecFile {
 public:
  explicit LiveAecFile(std::filesystem::path session_dir);
  ~LiveAecFile();
  LiveAecFile(const LiveAecFile&) = delete;
  LiveAecFile& operator=(const LiveAecFile&) = delete;

  // Writes the samples at `offset` of the chunk's file, opening (or
  // reopening) it first. Samples the file already holds are skipped (a file
  // is never overwritten); a gap up to the offset is filled with silence,
  // at most 30 minutes of it (InvalidInput "offset {} is {} samples past
  // the end" beyond).
  [[nodiscard]] std::expected<void, syncsafe::IoError> write_frames(
      std::uint32_t chunk_index, std::uint64_t offset, std::span<const std::int16_t> samples);
  // Makes what was written visible to readers: a plain file's sizes. Sealed
  // segments go out as they fill, so there is nothing more to do for them.
  // A failure leaves the file dirty for the next pass.
  [[nodiscard]] std::expected<void, syncsafe::IoError> flush();
  // Finishes the open file (sizes, or the final segment); a failure is
  // logged and the file let go of all the same.
  void close();

  bool is_open() const { return writer_.has_value(); }
  bool dirty() const { return dirty_; }
  std::filesystem::path chunk_path(std::uint32_t chunk_index) const;

 private:
  [[nodiscard]] std::expected<void, syncsafe::IoError> open_chunk(std::uint32_t chunk_index);

  std::filesystem::path session_dir_;
  std::optional<sealfile::SessionFileWriter> writer_;
  std::uint32_t chunk_index_ = 0;
  bool dirty_ = false;
};

// Writes a run of processed samples at `position` into the chunks the spans
// say the raw samples went to, then forgets the spans the run has passed.
// Samples no span covers were not stored and are written nowhere. Every
// span is tried; the last failure is returned.
[[nodiscard]] std::expected<void, syncsafe::IoError> route_live_aec_output(
    std::deque<ChunkSpan>& spans, std::uint64_t position, std::span<const std::int16_t> samples,
    LiveAecFile& file);

}  // namespace tamsu::live
