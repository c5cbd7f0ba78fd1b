// The WAV frame writer: one track of a chunk (mic.wav, system.wav) written
// from 20 ms capture frames as 16 kHz mono 16-bit audio, kept on the
// recording's time line. Silence goes in front of the first frame when
// capture started after the file was opened, and into the track when the
// capture clock jumps; a plain file's header is valid after every frame,
// so a track cut short by a crash still opens (and the live naming reads
// it while it grows). In a sealed session the file is a sealed stream of
// raw samples instead, written through the sealed-file layer.
//
//   auto writer = WavFrameWriter::open(chunk / "mic.wav", 16000);
//   for each frame: writer->write_frame(frame, stamp_ns);   // CLOCK_MONOTONIC ns, 0 = none
//   writer->close();
//
// One thread uses a writer at a time; only a memory target's buffer is
// shared, behind its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/sealfile/stream.hpp"

namespace tamsu::audio {

// Samples shared between a writer and whoever made it (a single-shot
// capture reads them afterwards).
struct SampleBuffer {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

class WavFrameWriter {
 public:
  static constexpr std::size_t kFrameSamples = 320;
  static constexpr std::uint32_t kSampleRate = 16000;
  // The longest stretch of silence a clock jump may insert (30 minutes).
  static constexpr std::uint64_t kMaxGapSeconds = 1800;

  using Target = std::variant<std::filesystem::path, std::shared_ptr<SampleBuffer>>;

  // A rate other than 16000: InvalidFrame "WavFrameWriter only supports 16
  // kHz; got {}", and no file is created. A path is created (0600) under
  // its session folder's lock, sealed when the session is; a creation
  // failure is Io.
  [[nodiscard]] static std::expected<WavFrameWriter, AudioError> open(
      const Target& target, std::uint32_t sample_rate,
      const common::Clock& clock = common::real_clock());

  WavFrameWriter(WavFrameWriter&& other) noexcept;
  WavFrameWriter& operator=(WavFrameWriter&& other) noexcept;
  WavFrameWriter(const WavFrameWriter&) = delete;
  WavFrameWriter& operator=(const WavFrameWriter&) = delete;
  // Finishes the sink as close does; an error is dropped.
  ~WavFrameWriter();

  // Pads as the stamps say, then appends the 320 samples. Errors:
  // InvalidFrame "frame must be 320 samples; got {}" and "writer closed"
  // (nothing changes); Io for a failed write (a full disk): nothing of the
  // frame is in the file, and its samples (and any padding that did not go
  // in) are owed as silence, written before the next frame that can be, so
  // the track keeps its time line.
  [[nodiscard]] std::expected<void, AudioError> write_frame(std::span<const std::int16_t> samples,
                                                            std::uint64_t stamp_ns);
  // The track's last samples, fewer than a frame (a chunk cut between two
  // frames' samples), after what is owed; a failure owes them too. Nothing
  // but close should follow.
  [[nodiscard]] std::expected<void, AudioError> write_tail(std::span<const std::int16_t> samples);
  // Samples in the track so far, silence included; after the close, what
  // the close left in the file.
  std::uint64_t samples_written() const;
  // Of those, what the file holds now: a sealed track's last partial
  // segment reaches it only when it fills or the track is closed.
  std::uint64_t samples_on_disk() const;
  // Samples of the time line that could not be written yet.
  std::uint64_t samples_owed() const { return owed_; }
  // Whether the file's first frame has been placed on the time line (a
  // frame that did not go in may have been).
  bool placed() const { return started_; }
  // Time of the track that the file before this one closed owing (the
  // disk refused it): silence at this file's head, before what the stamps
  // place, so that the files one after the other keep the track's time
  // line.
  void carry_in(std::uint64_t samples) {
    owed_ += samples;
    carried_ += samples;
  }
  // Writes what is owed if the disk takes it now, seals the last segment
  // or brings the header up to date, flushes the file and its folder to
  // stable storage and closes the file; a second call
  // does nothing. A failure (the disk is full) leaves
  // the file as readers take it: a sealed track up to its last whole
  // segment, which samples_written() then counts.
  [[nodiscard]] std::expected<void, AudioError> close();
  // The close in two steps, for a caller that must not wait for the disk's
  // flushes where it writes: finish writes what is owed and seals the last
  // segment or brings the header up to date (samples_written() is then
  // final), sync_finished flushes the file and its folders and closes it.
  // close() is the two one after the other; a writer dropped between them
  // flushes as it goes.
  [[nodiscard]] std::expected<void, AudioError> finish();
  [[nodiscard]] std::expected<void, AudioError> sync_finished();

 private:
  WavFrameWriter(const common::Clock& clock) : clock_(&clock) {}

  [[nodiscard]] std::expected<void, AudioError> write_silence(std::uint64_t samples);
  [[nodiscard]] std::expected<void, AudioError> write_samples(std::span<const std::int16_t> samples,
                                                              std::uint64_t stamp_ns);
  [[nodiscard]] std::expected<void, AudioError> align_by_stamp(std::uint64_t stamp_ns);
  [[nodiscard]] std::expected<void, AudioError> align_first_by_clock();

  const common::Clock* clock_;
  std::optional<sealfile::SessionFileWriter> file_;
  // The file's folder, flushed once the file is closed.
  std::filesystem::path folder_;
  std::shared_ptr<SampleBuffer> memory_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point opened_at_;
  std::uint64_t open_stamp_ = 0;
  bool started_ = false;
  std::uint64_t owed_ = 0;
  std::uint64_t carried_ = 0;
  std::uint64_t closed_on_disk_ = 0;
  // The finished file, until its flushes are done.
  std::optional<syncsafe::File> unsynced_;
};

}  // namespace tamsu::audio
