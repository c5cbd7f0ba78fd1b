// The capture side that needs no PipeWire: the rings the stream callbacks
// fill, the writer thread that drains them (gap filling, frames, stamps,
// chunk gate, counters, frame channel) and owns the chunk files, the
// commands' effect on the shared per-track state, and the command queue
// with its wake-up pipe. The PipeWire streams (capture_pipewire.cpp) only
// push samples into the rings and rebuild streams on demand.
//
// Every file operation (opening a chunk's files, writing, finishing and
// sealing them) happens on the writer thread, which alone touches the
// files, the framers and the chunk gate, but for a closed chunk's flushes
// to the disk, which its closer thread does before the chunk's request is
// answered: the capture thread hands the writer chunk jobs and never waits
// for it, so a disk that stalls or fills holds up neither the commands
// (mute, a microphone switch, stop) nor the streams, and a disk whose
// flushes are slow does not hold up the draining of the rings.
// The only locks the two share are held for a copy or a swap: the job
// queue, a track's frame-sender slot, the command queue. None of them is
// ever taken on PipeWire's real-time thread.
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

// One track's state, shared by the writer thread, the command loop (the
// capture thread) and the stream callbacks.
struct TrackSlots {
  TrackSlots(CaptureTrack which, std::shared_ptr<TrackCounters> track_counters,
             const common::Clock& warning_clock = common::real_clock())
      : track(which),
        counters(std::move(track_counters)),
        warnings(warning_clock),
        clock(warning_clock) {}

  // "mic" or "system": the writer's and the logs' name for the track.
  std::string_view label() const { return track == CaptureTrack::Mic ? "mic" : "system"; }

  const CaptureTrack track;
  // The open chunk's file and its path: the writer thread's alone.
  std::optional<WavFrameWriter> writer;
  std::filesystem::path writer_path;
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
  // The clock of the warnings, and of the overflow notices the writer
  // holds back.
  const common::Clock& clock;
};

// Whether a chunk is open, and which chunk was opened last: the writer
// thread's alone.
struct ChunkGate {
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
  // What is left (less than a frame), taken out.
  std::span<const std::int16_t> take_rest();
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

// How much later a stamp must come than a buffer whose stamp jumped before
// it proves the jump a hole (or shows it a lateness): turns late for several
// cycles in a row under a loaded machine fall back within it, a lost cycle
// stays risen in every stamp after it.
inline constexpr std::chrono::milliseconds kProofSpan{200};
// How long the writer keeps a jumping buffer back when no buffer comes after
// it at all (the stream stopped): then it is written without a hole.
inline constexpr std::chrono::milliseconds kHoldLimit{300};

// The process state of one track: cuts the samples its ring delivered into
// frames, writes them into the open chunk's file, counts them and forwards
// them to the live pipeline. Runs on the writer thread.
class TrackFramer {
 public:
  TrackFramer(std::shared_ptr<TrackSlots> slots, std::shared_ptr<ChunkGate> gate,
              std::uint32_t rate)
      : slots_(std::move(slots)), gate_(std::move(gate)), rate_(rate < 1 ? 1 : rate) {}

  // Samples in their place on the track's time line. `stamp_ns` is the
  // CLOCK_MONOTONIC time of the last one (0 when unknown): the frames'
  // stamps are counted back from it.
  void process(std::span<const std::int16_t> samples, std::uint64_t stamp_ns);
  // One buffer taken from the track's ring, after the silence its stamps
  // (or the ring's loss count) call for; counts the gap. A buffer whose
  // stamp jumps is kept back, with those after it, until later stamps show
  // whether the jump was a hole or a lateness (see GapTracker).
  void process_buffer(const RingBuffer& buffer, std::span<const std::int16_t> samples);
  // Writes the buffers kept back without a hole, those stamped before
  // `now_ns - limit_ns`, once no buffer has come for `limit_ns` (the writer
  // saw the last one come at the first call after it): the stream stopped.
  // While buffers come, however long after their stamps (a server that
  // stalled hands its backlog on late), their stamps settle the hold.
  // `now_ns` 0: every one, whatever its age.
  void release_held(std::uint64_t now_ns = 0, std::uint64_t limit_ns = 0);
  std::size_t pending() const { return pending_.size(); }

  // From now on the samples whose time on the track's time line is at
  // `cut_ns` or after are kept aside, until end_cut: a chunk ends between
  // two samples, by the time line, so a late or early stamp moves no sample
  // into the wrong chunk.
  void cut_at(std::uint64_t cut_ns);
  // Whether a sample past the cut has come (everything before it is in).
  bool past_cut() const { return cut_ns_ == 0 || past_cut_; }
  // The chunk's end: what the hold still keeps is written without a hole
  // (nothing after it is in this chunk to prove one), then the samples short
  // of a whole frame go into the file as its last, shorter frame. With no
  // chunk open the hold stays for the stamps after it to settle.
  void finish_chunk();
  // The samples kept aside go on into whatever chunk is open now.
  void end_cut();
  // A chunk opened while none was: samples from before `start_ns` on the
  // time line, however late they come, are from before the recording (or
  // its resume) and go nowhere.
  void start_at(std::uint64_t start_ns) { not_before_ns_ = start_ns; }

 private:
  void count_written(std::span<const std::int16_t> frame, std::uint64_t stamp_ns);
  void process_after_silence(std::span<const std::int16_t> samples, std::uint64_t stamp_ns,
                             std::uint64_t silence);
  // Writes the first buffers kept back, one for each silence settled, and
  // forgets them.
  void write_held(std::span<const std::uint64_t> silences, std::span<const std::uint64_t> stamps);
  // One frame (or the chunk's last, shorter one) into the file and to the
  // live pipeline.
  void put_frame(std::span<const std::int16_t> samples, std::uint64_t stamp_ns, std::uint32_t open,
                 std::uint32_t chunk_index, bool muted);

  std::shared_ptr<TrackSlots> slots_;
  std::shared_ptr<ChunkGate> gate_;
  std::uint32_t rate_;
  PendingSamples pending_;
  GapTracker gaps_{rate_,
                   static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(kProofSpan).count())};
  std::vector<std::int16_t> with_gap_;
  // The buffers kept back, oldest first, their samples one after another.
  std::array<RingBuffer, GapTracker::kMaxHeld> held_{};
  std::size_t held_count_ = 0;
  std::vector<std::int16_t> held_samples_;
  // The cut, and the samples kept aside after it with the stamp of the last.
  std::uint64_t cut_ns_ = 0;
  bool past_cut_ = false;
  std::vector<std::int16_t> after_cut_;
  std::uint64_t after_cut_stamp_ = 0;
  std::uint64_t not_before_ns_ = 0;
  // The cut of the chunk that ended before this track reached it (its
  // stream was gone or late), until the next buffer comes.
  std::uint64_t gap_cut_ns_ = 0;
  // A failing disk fails every frame: one warning per 30 s of audio.
  log::PositionRateLimiter write_failures_;
  std::uint64_t framed_samples_ = 0;
  // Whether a buffer came since the last release_held, and when the
  // writer saw the last one come.
  bool came_ = false;
  std::uint64_t last_came_ns_ = 0;
  std::uint64_t last_stamp_ns_ = 0;  // the stamp of the last sample taken in
};

// Test seams of the capture thread. `before_commands` runs on the capture
// thread each time it wakes for commands, before it takes them;
// `before_drain` on the writer thread before each drain (a test stalls
// either with it). `withhold` and `in_callback` run on PipeWire's real-time
// thread: the first sees each buffer with the stamp it goes into the ring
// with and drops it when it answers true (a skipped cycle), the second is
// told when a process callback starts and ends.
struct CaptureHooks {
  std::function<void()> before_commands;
  std::function<void()> before_drain;
  std::function<bool(CaptureTrack, std::span<const std::int16_t> samples, std::uint64_t stamp_ns)>
      withhold;
  void (*in_callback)(bool entering) = nullptr;
};

// The capture thread's body with its test seams.
[[nodiscard]] std::expected<void, AudioError> run_capture(CaptureParams params, CaptureHooks hooks);
// capture_one with its test seams: the source's one stream through the
// same callback, ring and writer thread as a recording's tracks.
[[nodiscard]] std::expected<void, AudioError> run_capture_one(const AudioSource& source,
                                                              std::chrono::nanoseconds duration,
                                                              const WavFrameWriter::Target& target,
                                                              CaptureHooks hooks);

inline constexpr std::chrono::milliseconds kWriterPeriod{10};
// How long a chunk switch waits for the graph to deliver the samples
// captured before it: more than one quantum of the largest (8192 at 48 kHz
// is 171 ms) would hold the switch too long, so a track whose stream is
// slower or gone is cut at what it has.
inline constexpr std::chrono::milliseconds kCutWait{120};
// How long the capture thread, at its end, waits for the writer to finish
// its files, counted from the start of the writer's pass at work then: a
// writer held by a disk that does not answer is left to finish on its own
// and joined once it has, and one the disk has held that long already is
// not waited for at all (a stop has waited for the disk once, for the
// chunk's close, and must not wait for it again).
inline constexpr std::chrono::milliseconds kWriterStopLimit{500};
// A track's ring overflows are told at most once a minute: those held back
// are told together when it has passed, or at the writer's end.
inline constexpr std::chrono::seconds kOverflowNoticeInterval{60};

// A chunk operation the capture thread hands the writer thread: open a
// chunk's files and switch to them at `cut_ns`, close the open one there,
// or close it and end. Open carries the request to answer (whose claim
// decides whether it still stands) and the files' targets; a track without
// a target gets no file.
struct ChunkJob {
  enum class Kind { Open, Close, Stop };
  Kind kind = Kind::Close;
  std::uint64_t cut_ns = 0;
  std::uint32_t chunk_index = 0;
  std::optional<WavFrameWriter::Target> mic_target;
  std::optional<WavFrameWriter::Target> system_target;
  std::optional<OpenChunkReply> reply;                      // Open
  std::optional<runtime::Sender<CloseChunkResult>> answer;  // Close and Stop, when asked
};

// The recording's writer thread, "capture-writer": every `kWriterPeriod`,
// and at once when a job comes, it carries out the chunk jobs handed to it,
// then drains both tracks' rings into their framers. It owns the chunk
// files; a closed chunk's finished files go to its closer thread
// ("capture-closer"), which flushes and closes them and answers, and which
// the writer waits for at its end. Its state lives as long as its thread,
// so a writer held up by the disk can outlive its owner (see stop).
class CaptureWriter {
 public:
  struct Options {
    std::function<void()> before_drain;
    std::chrono::milliseconds cut_wait = kCutWait;
  };
  CaptureWriter(CaptureTracks tracks, Options options);
  explicit CaptureWriter(CaptureTracks tracks) : CaptureWriter(std::move(tracks), Options{}) {}
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;
  // Stops the thread as stop(kWriterStopLimit) does.
  ~CaptureWriter();

  [[nodiscard]] std::expected<void, AudioError> start();
  // Queues a job and wakes the thread; never waits.
  void submit(ChunkJob job);
  // Without a thread (tests): carries out what is queued and drains once,
  // on the caller's thread.
  void run_once();
  // Waits until every job handed over has made its cut: the streams
  // deliver a quantum late, and must stay until it is in. At most `limit`,
  // less the time the thread's current pass has taken so far.
  bool wait_for_cuts(std::chrono::milliseconds limit);
  // Lets the thread end once it has carried out what is queued, drained
  // the rings a last time and closed the files, and waits for it at most
  // `limit`, less the time its current pass has taken so far. A thread
  // still at work then (the disk does not answer) finishes by itself and
  // is joined by the late joiner; false in that case.
  bool stop(std::chrono::milliseconds limit);

  // Set once by the stream callbacks: the thread that runs them, whose
  // scheduling the writer reports once.
  std::atomic<unsigned long>& data_thread();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  bool started_ = false;
};

// How the writer names a data thread's scheduling: SCHED_FIFO and SCHED_RR
// are real-time, whatever flags (SCHED_RESET_ON_FORK) come with them.
std::string describe_data_thread_scheduling(int policy, int priority);

// A stream's states as PipeWire reports them.
enum class StreamState { Error, Unconnected, Connecting, Paused, Streaming };
std::string_view stream_state_name(StreamState state);

// Whether a state change is a death: an error, or a fall back to
// Unconnected from Paused or Streaming that the capture thread did not
// cause itself (`stopping`).
std::optional<StreamDeathReason> stream_death(StreamState old_state, StreamState new_state,
                                              std::string_view error, bool stopping);

// What the commands need of the streams and the writer; the capture
// thread's streams implement it, tests replace it.
class CaptureStreamControl {
 public:
  virtual ~CaptureStreamControl() = default;
  // Whether the track's stream was built again.
  virtual bool switch_mic(const AudioSource& source) = 0;
  virtual bool reopen_system() = 0;
  virtual void quit() = 0;
  // Hands a chunk job to the writer.
  virtual void chunk_job(ChunkJob job) = 0;
};

// A writer without a thread behind the commands, for tests and benchmarks:
// each chunk job is carried out at once, on the caller's thread.
class InlineChunks : public CaptureStreamControl {
 public:
  explicit InlineChunks(CaptureTracks tracks,
                        std::chrono::milliseconds cut_wait = std::chrono::milliseconds(0))
      : writer_(std::move(tracks),
                CaptureWriter::Options{.before_drain = {}, .cut_wait = cut_wait}) {}
  bool switch_mic(const AudioSource&) override { return true; }
  bool reopen_system() override { return true; }
  void quit() override {}
  void chunk_job(ChunkJob job) override {
    writer_.submit(std::move(job));
    writer_.run_once();
  }
  CaptureWriter& writer() { return writer_; }

 private:
  CaptureWriter writer_;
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
// order. The queue is locked only to take them, so a sender never waits
// for a batch.
void run_capture_commands(CommandQueue& queue, CaptureTracks& tracks,
                          CaptureStreamControl& streams);
void carry_out_capture_command(CaptureCommand command, CaptureTracks& tracks,
                               CaptureStreamControl& streams);

// The stream of `slots` died (its device went, or PipeWire failed it).
void warn_stream_died(TrackSlots& slots, const StreamDeathReason& reason);
// A stream could not be rebuilt on `node`: the track stays silent.
void warn_rebuild_failed(TrackSlots& slots, std::string_view label, std::string_view node,
                         const AudioError& error);

// CLOCK_MONOTONIC, the clock of the buffers' stamps.
std::uint64_t monotonic_now_ns();

}  // namespace tamsu::audio::detail
