// The capture side that needs no PipeWire: the rings the stream callbacks
// fill, the writer thread that drains them (gap filling, frames, stamps,
// chunk gate, counters, frame channel), the commands' effect on the shared
// per-track state, and the command queue with its wake-up pipe. The
// PipeWire streams (capture_pipewire.cpp) only push samples into the rings
// and rebuild streams on demand.
//
// Lock order: the writer's drain lock, then a track's writer slot, then the
// chunk gate, then the track's frame-sender slot. A chunk switch takes the
// drain lock, the mic's writer slot, then the system's, then the gate. None
// of them is ever taken on PipeWire's real-time thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_ring.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/logging/rate_limit.hpp"

namespace tamsu::audio::detail {

inline constexpr std::string_view kCaptureTarget = "audio_engine::capture::pipewire_impl";
// Room for four frames: PipeWire's usual buffers hold one or two.
inline constexpr std::size_t kPendingCapacity = 1280;

// A track's warnings of events that a flapping device or a failing disk
// can repeat many times a minute: the stream's death, a failed rebuild, a
// chunk file that fails to open or close. Each kind says itself at most once
// a minute, with the count it held back, as the frame-write and overflow
// warnings do by audio position.
class CaptureWarnings {
 public:
  enum class Kind : std::size_t { StreamDied, RebuildFailed, ChunkOpen, WriterClose, Count };

  explicit CaptureWarnings(const common::Clock& clock,
                           std::chrono::nanoseconds interval = std::chrono::seconds(60));
  // The suffix that ends the message (empty, or the count held back), or
  // none: stay silent.
  std::optional<std::string> admit(Kind kind);

 private:
  std::mutex mutex_;
  std::vector<log::TimeRateLimiter> limiters_;
};

// One track's state, shared by the writer thread and the command loop (the
// capture thread).
struct TrackSlots {
  TrackSlots(CaptureTrack which, std::shared_ptr<TrackCounters> track_counters,
             const common::Clock& clock = common::real_clock())
      : track(which), counters(std::move(track_counters)), warnings(clock) {}

  // "mic" or "system": the writer's and the logs' name for the track.
  std::string_view label() const { return track == CaptureTrack::Mic ? "mic" : "system"; }

  const CaptureTrack track;
  std::mutex writer_mutex;
  std::optional<WavFrameWriter> writer;  // the open chunk's file
  std::mutex sender_mutex;
  std::optional<FrameSender> frame_sender;      // the live pipeline's channel
  std::atomic<std::uint64_t> frame_counter{0};  // samples delivered on the channel
  // Set while the capture thread itself takes the track's stream down, so
  // the disconnection is not reported as a death.
  std::atomic<bool> stop{false};
  std::atomic<bool> muted{false};
  const std::shared_ptr<TrackCounters> counters;
  // Filled by the stream callbacks, drained by the writer.
  CaptureRing ring;
  CaptureWarnings warnings;
};

// Whether a chunk is open, and which chunk was opened last.
struct ChunkGate {
  std::mutex mutex;
  std::uint32_t open = 0;
  std::uint32_t chunk_index = 0;
};

struct CaptureTracks {
  std::shared_ptr<TrackSlots> mic;
  std::shared_ptr<TrackSlots> system;
  std::shared_ptr<ChunkGate> gate;
  std::uint32_t rate = WavFrameWriter::kSampleRate;
};

// The samples of a buffer's first data plane: `size` bytes from `offset`
// (taken modulo the plane's size), cut at the plane's end. None for an empty
// chunk, a plane without memory, an odd byte count or memory not aligned for
// 16-bit samples: such a buffer is skipped rather than misread.
std::optional<std::span<const std::int16_t>> plane_samples(const void* data, std::uint32_t maxsize,
                                                           std::uint32_t offset,
                                                           std::uint32_t size);

// Samples waiting to make up a whole frame. Never shrinks its storage, so a
// stream's buffers stop allocating once it has seen its largest one.
class PendingSamples {
 public:
  PendingSamples() { buffer_.reserve(kPendingCapacity); }
  void append(std::span<const std::int16_t> samples) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  }
  std::size_t size() const { return buffer_.size() - head_; }
  bool has_frame() const { return size() >= kCaptureFrameSamples; }
  // The next frame's samples; valid until the next append or compact.
  std::span<const std::int16_t> take_frame();
  // Moves what is left (less than a frame) to the front.
  void compact();
  void clear() {
    buffer_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::int16_t> buffer_;
  std::size_t head_ = 0;
};

// How long a buffer whose stamp jumps waits for later stamps to settle the
// jump: the next arrives a quantum later (21 ms at 1024 samples of 48 kHz,
// 43 ms at 2048), so a lateness of two turns is settled at either quantum
// and one of three at the smaller; with a writer pass and a stall the
// buffer still reaches the file within 100 ms of its capture.
inline constexpr std::chrono::milliseconds kHoldLimit{60};

// The process state of one capture stream: cuts delivered samples into
// frames, writes them into the open chunk's file, counts them and forwards
// them to the live pipeline.
class TrackFramer {
 public:
  TrackFramer(std::shared_ptr<TrackSlots> slots, std::shared_ptr<ChunkGate> gate,
              std::uint32_t rate)
      : slots_(std::move(slots)), gate_(std::move(gate)), rate_(rate < 1 ? 1 : rate) {}

  // One delivered buffer. `now_ns` is the stream's CLOCK_MONOTONIC time at
  // delivery (0 when unknown): the last pending sample is taken to have been
  // captured then, and the frames' stamps are counted back from it.
  void process(std::span<const std::int16_t> samples, std::uint64_t now_ns);
  // One buffer taken from the track's ring, after the silence its stamps
  // (or the ring's loss count) call for; counts the gap. A buffer whose
  // stamp jumps is kept back, with those after it, until later stamps show
  // whether the jump was a hole or a lateness (see GapTracker).
  void process_buffer(const RingBuffer& buffer, std::span<const std::int16_t> samples);
  // Writes the buffers kept back with the jump their stamps show so far,
  // when the first has been kept since before `now_ns - limit_ns` (0:
  // whatever its age).
  void release_held(std::uint64_t now_ns = 0, std::uint64_t limit_ns = 0);
  std::size_t pending() const { return pending_.size(); }
  // At a chunk's end, the samples short of a whole frame: half a frame or
  // more is written out with zeros after it, less is kept for the next
  // chunk (`carry`) or dropped. Either way the file ends within half a
  // frame of the cut.
  void finish_chunk(bool carry);

 private:
  void count_written(std::span<const std::int16_t> frame, std::uint64_t stamp_ns);
  void process_after_silence(std::span<const std::int16_t> samples, std::uint64_t stamp_ns,
                             std::uint64_t silence);
  // Writes the first buffers kept back, one for each silence settled, and
  // forgets them.
  void write_held(std::span<const std::uint64_t> silences);

  std::shared_ptr<TrackSlots> slots_;
  std::shared_ptr<ChunkGate> gate_;
  std::uint32_t rate_;
  PendingSamples pending_;
  GapTracker gaps_{rate_,
                   static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(kHoldLimit).count())};
  std::vector<std::int16_t> with_gap_;
  // The buffers kept back, oldest first, their samples one after another.
  std::array<RingBuffer, GapTracker::kMaxHeld> held_{};
  std::size_t held_count_ = 0;
  std::vector<std::int16_t> held_samples_;
  // A failing disk fails every frame: one warning per 30 s of audio.
  log::PositionRateLimiter write_failures_;
  std::uint64_t framed_samples_ = 0;
  std::uint64_t last_now_ns_ = 0;  // the stamp of the last sample taken in
};

// Test seams of the capture thread. `before_commands` runs on the capture
// thread each time it wakes for commands, before it takes them;
// `before_drain` on the writer thread before each drain (a test stalls
// either with it). `withhold` and `in_callback` run on PipeWire's real-time
// thread: the first drops a buffer when it answers true (a skipped cycle),
// the second is told when a process callback starts and ends.
struct CaptureHooks {
  std::function<void()> before_commands;
  std::function<void()> before_drain;
  std::function<bool(CaptureTrack, std::size_t samples)> withhold;
  void (*in_callback)(bool entering) = nullptr;
};

// The capture thread's body with its test seams.
[[nodiscard]] std::expected<void, AudioError> run_capture(CaptureParams params, CaptureHooks hooks);

inline constexpr std::chrono::milliseconds kWriterPeriod{10};
// How long a chunk switch waits for the graph to deliver the samples
// captured before it: more than one quantum of the largest (8192 at 48 kHz
// is 171 ms) would hold the command loop too long, so a track whose stream
// is slower or gone is cut at what it has.
inline constexpr std::chrono::milliseconds kCutWait{120};

// The recording's writer thread, "capture-writer": every `kWriterPeriod` it
// drains both tracks' rings into their framers. `drain` may also be called
// from another thread (a chunk switch does, so that the switch falls after
// every sample delivered before it); one drain runs at a time.
class CaptureWriter {
 public:
  CaptureWriter(CaptureTracks& tracks, std::function<void()> before_drain = {});
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  // Stops and joins the thread after a last drain.
  ~CaptureWriter();

  [[nodiscard]] std::expected<void, AudioError> start();
  void drain();
  void stop();
  // Holds every sample captured after `cut_ns` (CLOCK_MONOTONIC) back from
  // the open files, waits (at most `wait`) until each track has delivered
  // its samples up to that instant, and finishes the chunk's last frame
  // (`ending`: nothing follows). The samples held back go to whatever chunk
  // is open at `end_cut`. The graph delivers a quantum late, so without it
  // a chunk would lose the last quantum before its end and the next chunk
  // the one before its start.
  void cut_at(std::uint64_t cut_ns, bool ending, std::chrono::milliseconds wait = kCutWait);
  void end_cut();

  // Set once by the stream callbacks: the thread that runs them, whose
  // scheduling the writer reports once.
  std::atomic<unsigned long> data_thread{0};

 private:
  // A track's buffer split at the cut: the part after it, kept back.
  struct Held {
    RingBuffer buffer;
    std::vector<std::int16_t> samples;
    bool present = false;
  };

  void run();
  void report_data_thread();
  void report_overflow(TrackSlots& slots, std::uint64_t& seen);
  // Drains one track with the drain lock held; true once a sample past the
  // cut has been seen (always true without a cut).
  bool drain_track(TrackSlots& slots, TrackFramer& framer, Held& held);

  CaptureTracks& tracks_;
  std::function<void()> before_drain_;
  std::mutex drain_mutex_;
  TrackFramer mic_;
  TrackFramer system_;
  std::vector<std::int16_t> scratch_;
  // 0: no cut pending; set and cleared under the drain lock.
  std::uint64_t cut_ns_ = 0;
  Held mic_held_;
  Held system_held_;
  std::uint64_t mic_lost_seen_ = 0;
  std::uint64_t system_lost_seen_ = 0;
  // Positions are samples lost: a track warns again only after another
  // minute of audio has gone.
  log::PositionRateLimiter mic_overflow_warnings_{16000 * 60};
  log::PositionRateLimiter system_overflow_warnings_{16000 * 60};
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  bool data_thread_reported_ = false;
  std::thread thread_;
};

// A writer that a single-shot capture shares with its stream callback.
struct SharedWriter {
  std::mutex mutex;
  std::optional<WavFrameWriter> writer;
};

// The process state of a single-shot capture: whole frames, no stamps.
class SingleShotFramer {
 public:
  explicit SingleShotFramer(std::shared_ptr<SharedWriter> writer) : writer_(std::move(writer)) {}
  void process(std::span<const std::int16_t> samples);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::shared_ptr<SharedWriter> writer_;
  PendingSamples pending_;
  log::PositionRateLimiter write_failures_;
  std::uint64_t framed_samples_ = 0;
};

// A stream's states as PipeWire reports them.
enum class StreamState { Error, Unconnected, Connecting, Paused, Streaming };
std::string_view stream_state_name(StreamState state);

// Whether a state change is a death: an error, or a fall back to
// Unconnected from Paused or Streaming that the capture thread did not
// cause itself (`stopping`).
std::optional<StreamDeathReason> stream_death(StreamState old_state, StreamState new_state,
                                              std::string_view error, bool stopping);

// What the commands need of the streams; the capture thread's streams
// implement it, tests replace it.
class CaptureStreamControl {
 public:
  virtual ~CaptureStreamControl() = default;
  virtual void switch_mic(const AudioSource& source) = 0;
  virtual void reopen_system() = 0;
  virtual void quit() = 0;
  // Takes what the rings hold into the files up to `cut_ns`, holding later
  // samples back until `end_cut`: a chunk changes between the two.
  virtual void cut_at(std::uint64_t /*cut_ns*/, bool /*ending*/) {}
  virtual void end_cut() {}
};

// The command channel: commands behind a mutex, and a pipe whose read end
// the capture thread's loop watches. A byte is written when the queue goes
// from empty to not empty; the loop reads one per wake-up.
struct CommandQueue {
  std::mutex mutex;
  std::deque<CaptureCommand> commands;
  common::UniqueFd read_end;
  common::UniqueFd write_end;
  bool closed = false;  // the capture thread is gone: sends fail
};

[[nodiscard]] std::expected<std::shared_ptr<CommandQueue>, AudioError> make_command_queue();
// Refuses later sends and drops what is queued (an OpenChunk's requester
// then hears that its request was dropped).
void close_command_queue(CommandQueue& queue);

// The loop's callback: takes every queued command and carries each out in
// order, with the queue locked.
void run_capture_commands(CommandQueue& queue, CaptureTracks& tracks,
                          CaptureStreamControl& streams);
void carry_out_capture_command(CaptureCommand command, CaptureTracks& tracks,
                               CaptureStreamControl& streams);

// Takes the slot's writer out and closes it; a failed close is logged as
// "{label} writer close on {reason}: {error}".
void close_track_writer(TrackSlots& slots, std::string_view reason);

// The stream of `slots` died (its device went, or PipeWire failed it).
void warn_stream_died(TrackSlots& slots, const StreamDeathReason& reason);
// A stream could not be rebuilt on `node`: the track stays silent.
void warn_rebuild_failed(TrackSlots& slots, std::string_view label, std::string_view node,
                         const AudioError& error);

}  // namespace tamsu::audio::detail
