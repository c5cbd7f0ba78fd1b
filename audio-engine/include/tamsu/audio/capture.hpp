// Capture of a recording's two tracks from PipeWire: the microphone (`Mic`)
// and the monitor of an output (`System`). One capture thread per recording
// owns both streams. PipeWire delivers 16 kHz mono samples on its real-time
// thread, where they are only copied into a preallocated ring per track; the
// recording's writer thread ("capture-writer") drains the rings, fills what
// the stream skipped with silence of its exact length, cuts 20 ms frames of
// 320 samples, writes them into the open chunk's WAV files, counts them for
// the chunk's health fields and hands them to the live pipeline. Everything
// else happens by command, carried out on the capture thread one batch per
// wake-up; a chunk switch first drains the rings, so it falls between two
// samples and no frame is lost or written twice.
//
//   auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();
//   CaptureParams params{.ready = std::move(ready_tx), .events = events,
//                        .mic_counters = mic_counters, .system_counters = system_counters,
//                        .mic_source_id = mic.id, .system_source_id = system.id};
//   std::thread capture([&] { result = capture_thread_main(std::move(params)); });
//   auto ready = ready_rx.recv_blocking();           // closed: the thread failed to start
//   send_capture_command(ready->commands, {CaptureCommand::SetMicFrames{mic_frames}});
//   request_open_chunk(ready->commands, 1, chunk / "mic.wav", chunk / "system.wav");
//   ...
//   request_close_chunk(ready->commands);   // the chunk's totals are in the counters
//   send_capture_command(ready->commands, {CaptureCommand::Stop{}});
//   capture.join();
//
// A stream that loses its node or fails reports `StreamDied` on the event
// sender; the capture goes on with the other track until a `SwitchMic` or
// `ReopenSystem` rebuilds the dead one.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::audio {

inline constexpr std::size_t kCaptureFrameSamples = WavFrameWriter::kFrameSamples;

// One track's figures for a chunk that capture has let go of.
struct ClosedTrackChunk {
  std::uint32_t chunk_index = 0;  // 0: no chunk closed yet
  std::uint64_t first_stamp_ns = 0;
  std::uint64_t samples = 0;
  std::uint64_t zero_samples = 0;
  std::uint64_t longest_zero_run = 0;
  // Samples in the track's file, silence included: what it reads back
  // (never more than the file holds, also when its close failed).
  std::uint64_t file_samples = 0;
};

// Why a track's file could not take its samples, as the last failed write
// said.
struct TrackWriteTrouble {
  std::uint64_t failed_frames = 0;  // over the whole capture
  bool failing = false;             // the last write failed
  syncsafe::IoErrorKind kind = syncsafe::IoErrorKind::Other;
  std::string reason;          // the error's own text: "No space left on device (os error 28)"
  std::filesystem::path path;  // the track file
};

// The health of one track in the open chunk; zeroed when a chunk opens. The
// recorder reads them into the chunk's manifest entry when it closes the
// chunk. `samples` counts the samples framed into the file (the silence
// that fills a gap the stream skipped included), not the silence the writer
// puts in front of the first frame, nor frames a failing disk refused.
struct TrackCounters {
  std::atomic<std::uint64_t> first_stamp_ns{0};  // stamp of the chunk's first written frame
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint64_t> zero_samples{0};
  std::atomic<std::uint64_t> longest_zero_run{0};
  std::atomic<std::uint64_t> zero_run{0};  // zeros at the end of the last frame
  // Samples the open chunk's file holds now (silence included): what the
  // manifest can claim when the chunk cannot be closed in time.
  std::atomic<std::uint64_t> file_samples{0};

  // Over the whole capture, never zeroed: the gaps the stream skipped and
  // the samples of silence written for them, and the samples lost because
  // the writer fell more than the ring holds behind (counted in the gaps
  // too, as their silence keeps the time line).
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<std::uint64_t> gap_samples{0};
  std::atomic<std::uint64_t> overflow_samples{0};

  // Set by a written frame that peaks above kHeardPeak, never by the
  // chunk switch; read and cleared by whoever watches the track (the check
  // whether the far end of a call went quiet).
  static constexpr std::int16_t kHeardPeak = 183;
  std::atomic<bool> heard{false};

  void zero();
  // Keeps the open chunk's figures as the closed chunk's.
  void close_chunk(std::uint32_t chunk_index, std::uint64_t in_file);
  // What the file holds once its close is done (a failed close may take
  // its last part away).
  void set_closed_file_samples(std::uint32_t chunk_index, std::uint64_t in_file);
  ClosedTrackChunk closed() const;

  // A write into the track's file went in, or failed (the disk is full).
  void note_write(const std::filesystem::path& path, const AudioError* failure);
  TrackWriteTrouble write_trouble() const;

 private:
  mutable std::mutex closed_mutex_;
  ClosedTrackChunk closed_;
  TrackWriteTrouble trouble_;
};
// The recorder's name for them.
using TrackChunkCounters = TrackCounters;

// One frame for the live pipeline.
struct CapturedFrame {
  bool written = false;             // it went into the open chunk's file
  std::uint32_t chunk_index = 0;    // the chunk open when the frame was cut
  std::uint64_t file_position = 0;  // its first sample's index in the file (when written)
  // The frame's own samples: all of them but in a chunk's last frame, which
  // its file's end cuts short (zeros after them).
  std::uint32_t length = kCaptureFrameSamples;
  std::array<std::int16_t, kCaptureFrameSamples> samples{};
  std::uint64_t track_offset = 0;  // samples delivered on this track's channel before it
  std::uint64_t stamp_ns = 0;      // CLOCK_MONOTONIC time of its first sample; 0 = none

  // The frame's own samples, without the zeros after a short frame's end.
  std::span<const std::int16_t> content() const {
    return std::span<const std::int16_t>(samples).first(
        std::min<std::size_t>(length, kCaptureFrameSamples));
  }
};
using FrameSender = runtime::Sender<CapturedFrame>;

// A chunk open. When it took over from an open chunk, that chunk's files
// were closed first: `previous_unfinished` says when they could not be
// finished (their last samples, header or seal did not reach the disk),
// which leaves them shorter than the time they span or unsealed. The new
// files take the frames all the same.
struct OpenedChunk {
  std::optional<AudioError> previous_unfinished;
};
using OpenChunkResult = std::expected<OpenedChunk, AudioError>;
// A chunk closed: its files let go of, or the error that finishing them met.
using CloseChunkResult = std::expected<void, AudioError>;

// The answer side of an OpenChunk request. The claim decides, without a
// race, who gives up the new files when the requester stops waiting: 0
// pending, 1 claimed by the capture thread (it installs them and answers),
// 2 abandoned by the requester (the capture thread closes them). Each side
// changes it only from 0.
struct OpenChunkReply {
  runtime::Sender<OpenChunkResult> answer;
  std::shared_ptr<std::atomic<std::uint64_t>> claim;
};

struct CaptureCommand {
  // Opens both track files and switches the tracks to them; the previous
  // chunk's files are closed.
  struct OpenChunk {
    OpenChunkReply reply;
    std::uint32_t chunk_index = 0;
    std::filesystem::path mic_path;
    std::filesystem::path system_path;
  };
  // Closes both track files; frames are no longer written. The answer, when
  // asked for, comes once the files are closed and their totals kept.
  struct CloseChunk {
    std::optional<runtime::Sender<CloseChunkResult>> answer;
  };
  // Closes both track files and ends the capture thread's loop once the
  // current batch is done.
  struct Stop {};
  // Installs (or, with none, clears) the live pipeline's frame channel.
  struct SetMicFrames {
    std::optional<FrameSender> sender;
  };
  struct SetSystemFrames {
    std::optional<FrameSender> sender;
  };
  // Rebuilds the microphone stream on another source; files, counters and
  // the frame channel carry on. `rebuilt`, when given, hears whether the
  // new stream was built (false: the track has no stream now, as when the
  // sound server does not answer).
  struct SwitchMic {
    AudioSource source;
    std::optional<runtime::Sender<bool>> rebuilt;
  };
  // Rebuilds the system stream on the source capture started with;
  // `rebuilt` as for SwitchMic.
  struct ReopenSystem {
    std::optional<runtime::Sender<bool>> rebuilt;
  };
  // While set, the microphone's frames are written and forwarded as zeros:
  // the second guard of mute, behind the source volume.
  struct SetMicMuted {
    bool muted = false;
  };
  // The recorder's names for the frame channel commands.
  using SetMicTap = SetMicFrames;
  using SetSystemTap = SetSystemFrames;

  using Variant = std::variant<OpenChunk, CloseChunk, Stop, SetMicFrames, SetSystemFrames,
                               SwitchMic, ReopenSystem, SetMicMuted>;
  Variant value;
};

namespace detail {
struct CommandQueue;
}  // namespace detail

// The sending end of a capture thread's command channel; copies share it.
class CaptureCommandSender {
 public:
  explicit CaptureCommandSender(std::shared_ptr<detail::CommandQueue> queue)
      : queue_(std::move(queue)) {}
  const std::shared_ptr<detail::CommandQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<detail::CommandQueue> queue_;
};

// The receiving end of a capture command channel, for a capture loop of its
// own (the recorder's tests drive a generator loop with it); the PipeWire
// loop watches the channel's wake-up pipe instead. Dropping it closes the
// channel: later sends fail "control channel closed", queued requests are
// dropped and their requesters hear so.
class CaptureCommandReceiver {
 public:
  explicit CaptureCommandReceiver(std::shared_ptr<detail::CommandQueue> queue)
      : queue_(std::move(queue)) {}
  CaptureCommandReceiver(CaptureCommandReceiver&&) noexcept = default;
  CaptureCommandReceiver& operator=(CaptureCommandReceiver&&) noexcept = default;
  ~CaptureCommandReceiver() { close(); }

  // The oldest command, waiting at most `limit` for one; none when none
  // came or the channel is closed.
  std::optional<CaptureCommand> recv_timeout(std::chrono::milliseconds limit);
  void close();

 private:
  std::shared_ptr<detail::CommandQueue> queue_;
};

[[nodiscard]] std::expected<std::pair<CaptureCommandSender, CaptureCommandReceiver>, AudioError>
capture_command_channel();

// The capture loop's side of an OpenChunk, once it has opened the new files:
// true when the request is its to answer (the requester still waits), false
// when the requester gave up, and the loop closes the files again.
bool claim_open_chunk(const OpenChunkReply& reply);

// Sent once by the capture thread when both streams exist.
struct CaptureReady {
  CaptureCommandSender commands;
  // True while the microphone is captured through the system's voice
  // processing; Linux captures it raw, so it stays false here.
  std::shared_ptr<std::atomic<bool>> mic_voice_processed;
};

// Queues the command and wakes the capture thread; never waits for it to be
// carried out. A capture thread that has ended: PipeWire "control channel
// closed".
[[nodiscard]] std::expected<void, AudioError> send_capture_command(
    const CaptureCommandSender& sender, CaptureCommand command);

inline constexpr std::chrono::milliseconds kOpenChunkAnswerLimit{10000};

// An OpenChunk on its way to the capture thread, for a requester that must
// not wait for it (the chunk rotation, which runs while the recording's
// lock is held): it looks for the answer on each of its ticks.
class OpenChunkRequest {
 public:
  std::uint32_t chunk_index() const { return chunk_index_; }
  // The answer once it came (success once every later frame goes into the
  // new files, or the capture side's error); none while it is on its way.
  // A capture thread that dropped the request: Io "capture loop dropped the
  // request to open chunk {}".
  std::optional<OpenChunkResult> poll();
  // The same, waiting at most `limit`.
  std::optional<OpenChunkResult> wait(std::chrono::milliseconds limit);
  // Stops waiting. True when capture had not taken the request up and now
  // never will (it closes the new files again); false when it has, and its
  // answer is still to come.
  bool give_up();

 private:
  friend std::expected<OpenChunkRequest, AudioError> send_open_chunk(const CaptureCommandSender&,
                                                                     std::uint32_t,
                                                                     const std::filesystem::path&,
                                                                     const std::filesystem::path&);
  OpenChunkRequest(std::uint32_t chunk_index, runtime::Receiver<OpenChunkResult> answer,
                   std::shared_ptr<std::atomic<std::uint64_t>> claim)
      : chunk_index_(chunk_index), answer_(std::move(answer)), claim_(std::move(claim)) {}
  std::optional<OpenChunkResult> take(std::expected<OpenChunkResult, runtime::RuntimeError> got);

  std::uint32_t chunk_index_;
  runtime::Receiver<OpenChunkResult> answer_;
  std::shared_ptr<std::atomic<std::uint64_t>> claim_;
};

[[nodiscard]] std::expected<OpenChunkRequest, AudioError> send_open_chunk(
    const CaptureCommandSender& sender, std::uint32_t chunk_index,
    const std::filesystem::path& mic_path, const std::filesystem::path& system_path);

// Opens chunk `chunk_index` and waits for the answer: success once every
// later frame goes into the new files (with the previous chunk's close
// failure, when it had one). After `limit` without the capture
// thread having taken the request up, fails with Io (TimedOut) "capture loop
// did not open chunk {} within {}s", and the capture thread closes the new
// files when it gets there; a request taken up just in time is waited for,
// `limit` more at most (then Io (TimedOut) "capture loop took up chunk {}
// but did not answer within {}s"). A capture thread that dropped the
// request: Io "capture loop dropped the request to open chunk {}".
[[nodiscard]] OpenChunkResult request_open_chunk(
    const CaptureCommandSender& sender, std::uint32_t chunk_index,
    const std::filesystem::path& mic_path, const std::filesystem::path& system_path,
    std::chrono::milliseconds limit = kOpenChunkAnswerLimit);

// Closes the open chunk and waits (up to `limit`) until capture has let go
// of its files: then every track's `closed()` holds the chunk's totals.
// Closing when no chunk is open succeeds. A file that could not be finished
// (its last samples or its seal did not reach the disk) is the close's Io
// error; the totals then count what the file holds. Io (TimedOut) "capture
// loop did not close the chunk within {}s"; a loop that dropped the
// request: Io "capture loop dropped the request to close the chunk".
[[nodiscard]] std::expected<void, AudioError> request_close_chunk(
    const CaptureCommandSender& sender, std::chrono::milliseconds limit = kOpenChunkAnswerLimit);

struct CaptureParams {
  runtime::Sender<CaptureReady> ready;
  std::optional<runtime::Sender<DeviceEvent>> events;
  std::shared_ptr<TrackCounters> mic_counters;
  std::shared_ptr<TrackCounters> system_counters;
  std::uint32_t mic_source_id = 0;
  std::uint32_t system_source_id = 0;
  std::uint32_t sample_rate = WavFrameWriter::kSampleRate;
  // Whether echo cancellation is left to the automatic choice; it would
  // allow the system's voice processing, which Linux capture does not use.
  bool aec_override_auto = true;
};

// The capture thread's body. Resolves both source ids against a fresh
// snapshot, builds "tamsu-stream-mic" and "tamsu-stream-system" on a
// context that asks for real-time scheduling of PipeWire's data thread
// (and goes on quietly without it), starts the writer thread, sends
// `CaptureReady` and runs the commands until `Stop`. A start-up failure
// sends nothing and is the result (SourceNotFound "id={}", or PipeWire).
[[nodiscard]] std::expected<void, AudioError> capture_thread_main(CaptureParams params);

// The first source with this id; SourceNotFound "id={}" otherwise.
[[nodiscard]] std::expected<AudioSource, AudioError> find_source(
    const std::vector<AudioSource>& sources, std::uint32_t id);

// The snapshot's sources, or none when the snapshot fails.
std::vector<AudioSource> list_sources_or_empty();

// The properties of a capture stream on `source`, in insertion order.
std::vector<std::pair<std::string, std::string>> capture_stream_properties(
    const AudioSource& source, std::string_view stream_name);

// The EnumFormat parameter every capture stream connects with: raw S16LE,
// mono, unpositioned, at `rate`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AudioError> capture_format_pod(
    std::uint32_t rate);

// Whether serialized pod bytes hold their 8-byte header and the body it
// declares (rounded up to 8 bytes).
bool format_pod_bytes_valid(std::span<const std::uint8_t> bytes);

// Records `source` for the given time into a writer on `target` (the level
// calibration uses 8 s) and closes it; the result is that of the close. A
// stream that dies first ends it there and fails it: SourceNotFound (the
// node's name) when the source went away, PipeWire "the capture stream
// died: {reason}" on the server's error; what the target holds then is
// only the part heard before.
[[nodiscard]] std::expected<void, AudioError> capture_one(const AudioSource& source,
                                                          std::uint64_t seconds,
                                                          std::uint32_t nanoseconds,
                                                          const WavFrameWriter::Target& target);

}  // namespace tamsu::audio
