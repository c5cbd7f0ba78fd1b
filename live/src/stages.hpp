// The live pipeline's stages and the records they share. Private to the
// library; the tests drive each stage on its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <boost/asio/awaitable.hpp>

#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/mic_gain.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/live/live_pipeline.hpp"
#include "tamsu/logging/rate_limit.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/telemetry.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/transcript/casing.hpp"
#include "tamsu/transcript/first_seen.hpp"

namespace tamsu::live {

using records::Track;
using LiveEventSender = runtime::Sender<recording::LiveEvent>;

inline constexpr std::string_view kPipelineTarget = "recording::live_pipeline";

// Milliseconds from `start` on the monotonic clock; 0 when the clock reads
// earlier.
std::uint64_t ms_since(const common::Clock& clock, std::chrono::steady_clock::time_point start);
// As ms_since, with 0 stored as 1 (0 means "never" in the stamps).
std::uint64_t stamp_ms(const common::Clock& clock, std::chrono::steady_clock::time_point start);
// Wall-clock Unix milliseconds, 0 before 1970.
std::int64_t unix_ms(const common::Clock& clock);

// ---- levels and transcription gain ------------------------------------------

// Largest magnitude of a block, −32768 counting as 32767; 0 when empty.
std::uint16_t block_peak(std::span<const std::int16_t> samples);

// One track's level state.
struct LevelState {
  float envelope = 0.15f;
  float floor = 0.02f;
  std::uint64_t position_ms = 0;
  std::uint64_t next_report_ms = 0;
};

// The transcription gain of a block of level `level` (peak / 32768), in
// [1, 8]; moves the envelope.
float level_gain(LevelState& state, float level);
// Whether an "agc" record is due at the state's position; schedules the next.
bool agc_report_due(LevelState& state);

struct LevelBucket {
  std::uint64_t start_ms = 0;
  float peak = 0;
};
inline constexpr std::size_t kLevelHistoryBuckets = 1800;

// Three minutes of 100 ms peak buckets of one track.
class LevelHistory {
 public:
  void push(std::uint64_t position_ms, float peak);
  std::deque<LevelBucket> snapshot() const;
  // Fewer than 3 buckets of the span at or above 0.0125; false when the
  // history is empty or starts after `start_ms`.
  bool lacks_speech_energy(std::uint32_t start_ms, std::uint32_t end_ms) const;

 private:
  mutable std::mutex mutex_;
  std::deque<LevelBucket> buckets_;
};

// What a track stage hands its transcriber.
struct TrackAudio {
  providers_local::AudioFrame samples;
  float gain = 1.0f;
};

// ---- capture health -----------------------------------------------------------

struct TrackActivity {
  std::atomic<std::uint64_t> last_frame_ms{0};
  std::atomic<std::uint64_t> last_audible_ms{0};
  std::atomic<std::uint64_t> last_nonzero_ms{0};
  std::atomic<std::uint64_t> last_above_floor_ms{0};
  std::atomic<std::uint16_t> dead_air_floor{0};
  std::atomic<bool> heard{false};
};

// Stamps one frame at `t_ms` (already at least 1).
void stamp_frame(TrackActivity& activity, std::span<const std::int16_t> samples,
                 std::uint64_t t_ms);

struct HealthEntry {
  Track track = Track::Mic;
  std::shared_ptr<TrackActivity> activity;
  bool stalled = false;
  bool silent = false;
  bool quiet = false;
  bool dead_air = false;
};

struct CaptureHealthWatch {
  std::array<HealthEntry, 2> entries;  // Mic, then System
  bool paused = false;
  // What the recorder writes on a microphone switch, and what of it the
  // microphone's record already follows.
  std::shared_ptr<recording::MicSwitchMarker> mic_switch;
  std::uint64_t seen_switch_ms = 0;
  std::uint16_t seen_floor = 0;
};

CaptureHealthWatch new_health_watch(std::shared_ptr<TrackActivity> mic,
                                    std::shared_ptr<TrackActivity> system);
// From now on each evaluation gives the microphone the dead-air floor of
// the one switched to, counting its dead air from the switch.
void follow_mic_switches(CaptureHealthWatch& watch,
                         std::shared_ptr<recording::MicSwitchMarker> marker);
std::vector<audio::DeviceEvent> evaluate_capture_health(CaptureHealthWatch& watch,
                                                        std::uint64_t now_ms, bool paused);

struct StageClock {
  const common::Clock* clock = &common::real_clock();
  std::chrono::steady_clock::time_point start;
  std::uint64_t since_start() const { return ms_since(*clock, start); }
  std::uint64_t stamp() const { return stamp_ms(*clock, start); }
};

// Evaluates the watch once: events to the supervisor, and a silent or dead
// microphone to the interface. A microphone silent while muted is the
// supervisor's to judge, never the interface's.
boost::asio::awaitable<void> report_capture_health(
    CaptureHealthWatch& watch, std::uint64_t now_ms, bool paused, bool mic_muted,
    const runtime::Sender<audio::DeviceEvent>& device_events, const LiveEventSender& app_events,
    runtime::CancellationToken token);

boost::asio::awaitable<void> watch_capture_health(
    CaptureHealthWatch watch, StageClock clock, std::shared_ptr<recording::SupervisorShared> shared,
    runtime::Sender<audio::DeviceEvent> device_events, LiveEventSender app_events,
    runtime::CancellationToken token);

boost::asio::awaitable<void> run_track_meter(runtime::Receiver<recording::CapturedFrame> frames,
                                             std::shared_ptr<TrackActivity> activity,
                                             StageClock clock, runtime::CancellationToken token);

// Stamps every system frame and hands a copy to `first` and the frame to
// `second`, for as long as either of them takes frames.
boost::asio::awaitable<void> fan_out_system_frames(
    runtime::Receiver<recording::CapturedFrame> frames, std::shared_ptr<TrackActivity> activity,
    StageClock clock, runtime::Sender<recording::CapturedFrame> first,
    runtime::Sender<recording::CapturedFrame> second, runtime::CancellationToken token);

// ---- microphone auto-gain -----------------------------------------------------

// The sound-server volume calls, run on the runtime's blocking pool when one
// is given (never on the pipeline's workers), else on the caller.
struct VolumeIo {
  std::function<std::optional<float>(std::uint32_t)> get;
  // The stage's own settings, kept within 0..1.
  std::function<bool(std::uint32_t, float)> set;
  runtime::Runtime* blocking = nullptr;
  // Puts back a volume `get` read, as it was (a user's 1.5 too); `set`
  // when not given.
  std::function<bool(std::uint32_t, float)> restore;

  boost::asio::awaitable<std::optional<float>> read(std::uint32_t node) const;
  boost::asio::awaitable<bool> write(std::uint32_t node, float volume) const;
  boost::asio::awaitable<bool> put_back(std::uint32_t node, float volume) const;
};

inline constexpr float kStartGainCap = 0.8f;
inline constexpr std::uint64_t kMicLevelIntervalMs = 80;

struct AutoGainContext {
  std::shared_ptr<TrackActivity> activity;
  std::shared_ptr<recording::SupervisorShared> shared;
  LiveEventSender app_events{nullptr};
  // Realtime only: the microphone frames for the next stage.
  std::optional<runtime::Sender<recording::CapturedFrame>> next;
  VolumeIo volume;
  StageClock clock;
  std::string node_name;
  std::uint32_t node_id = 0;
};

class MicAutoGain {
 public:
  explicit MicAutoGain(AutoGainContext context);

  boost::asio::awaitable<void> on_frame(recording::CapturedFrame frame);
  // Several queued notices: the newest one wins.
  boost::asio::awaitable<void> on_switch(recording::MicChange change);
  boost::asio::awaitable<void> on_end();

  const std::optional<audio::MicGainController>& controller() const { return controller_; }

 private:
  boost::asio::awaitable<void> restore_found(bool on_stop);
  boost::asio::awaitable<void> baseline();
  std::uint32_t resolve_node() const;
  void record_change(std::uint32_t node, float gain);
  // After the found volume was put back on `node`.
  void gave_back(std::uint32_t node);

  AutoGainContext c_;
  std::optional<audio::MicGainController> controller_;
  bool read_ok_ = false;
  float found_gain_ = 1.0f;
  bool adjusted_ = false;
  float last_applied_gain_ = 1.0f;
  std::uint64_t last_report_ms_ = 0;
  // When the controller last judged a frame.
  std::uint64_t last_judged_ms_ = 0;
};

// Ends when the frames close, after putting the found volume back; `done`
// goes with it, which is what stop waits for.
boost::asio::awaitable<void> run_mic_auto_gain(runtime::Receiver<recording::CapturedFrame> frames,
                                               runtime::Receiver<recording::MicChange> switches,
                                               std::shared_ptr<MicAutoGain> stage,
                                               runtime::Sender<std::monostate> done,
                                               runtime::CancellationToken token);

// ---- track stages ---------------------------------------------------------------

// The unsigned millisecond offset of a track's stream on the session
// timeline.
using TrackOffset = std::atomic<std::uint32_t>;
// Where the microphone's stamped frames lie on the session timeline, which
// leaves pauses out: the feed's positions go on across a pause while its
// host stamps jump by the pause's length. The echo-cancellation stage
// tells it every stamped microphone frame; the system stage places the far
// end's stream by it.
class SessionClockAnchor {
 public:
  // A stamped microphone frame: its host stamp (ns) and its position on the
  // feed (samples at 16 kHz).
  void on_mic_stamp(std::uint64_t stamp_ns, std::uint64_t position);
  // The host stamp of the first stamped microphone frame; 0 while none.
  std::uint64_t first_stamp() const;
  // The host stamp of the latest one; 0 while none.
  std::uint64_t latest_stamp() const;
  // The session time (ms) of host time `stamp_ns`, counted from the start
  // of the stretch without a break it falls in; 0 before the first stamp.
  std::uint64_t session_ms_at(std::uint64_t stamp_ns) const;

 private:
  struct Point {
    std::uint64_t stamp_ns = 0;
    std::uint64_t position = 0;
  };
  mutable std::mutex mutex_;
  // The first frame of each stretch, in order (the oldest let go past a
  // bound no recording's pauses reach).
  std::deque<Point> stretches_;
  Point latest_;
};

struct SystemStageContext {
  std::shared_ptr<SessionClockAnchor> anchor;
  std::shared_ptr<TrackOffset> offset;
  std::shared_ptr<LevelHistory> history;
  recording::FlightRecorder flight_recorder;
};

boost::asio::awaitable<void> anchor_system_stream(
    runtime::Receiver<recording::CapturedFrame> frames, runtime::Sender<TrackAudio> out,
    SystemStageContext context, runtime::CancellationToken token);

// ---- transcriber, supervisor and consumer ------------------------------------

struct EngineLabel {
  mutable std::mutex mutex;
  std::string engine;
  std::string model;
};

struct FallingBehindWindow {
  mutable std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first_behind;
  std::chrono::steady_clock::time_point last_behind;
  std::atomic<bool> got_output{false};
};

bool is_sustained_falling_behind(FallingBehindWindow& window,
                                 std::chrono::steady_clock::time_point now);
void clear_falling_behind(FallingBehindWindow& window);

struct ClockStampState {
  struct Point {
    std::uint32_t audio_ms = 0;
    std::uint64_t wall_ms = 0;
  };
  std::optional<Point> anchor;
  std::uint64_t total_samples = 0;
  std::uint32_t window_start_ms = 0;
  bool anchor_recorded = false;
};
std::vector<ClockStampState::Point> track_clock_stamps(ClockStampState& state, std::size_t samples,
                                                       std::uint32_t sample_rate,
                                                       std::uint32_t offset_ms,
                                                       std::uint64_t wall_ms);

// Scales in place, rounding halves away from zero and clamping.
void apply_gain(providers_local::AudioFrame& samples, float gain);

// The open live transcript, shared by both consumers. A line that cannot be
// written is counted in the session's manifest ("live_append_failures") and
// in metrics.jsonl, and warned about at most once a minute, without its
// words.
class LiveTranscriptWriter {
 public:
  LiveTranscriptWriter(sealfile::RecordAppender appender, std::filesystem::path session_dir,
                       recording::FlightRecorder metrics, const common::Clock& clock);
  // Whether the line was written.
  bool append(const records::LiveTranscriptLine& line);
  // A track's transcriber was cancelled before it had written its last
  // lines (the stop's grace ran out), its live transcription stopped
  // while the recording went on (record-only), or audio a failed run was
  // given is heard by no run again, or a run let speech it heard go
  // without a final: counted as a line lost, so the live transcript is
  // never promoted with that track's words missing.
  void count_cut_off_track();
  std::uint64_t failures() const;

  // For tests: replaces the writing of a line.
  std::function<std::expected<void, syncsafe::IoError>(const records::LiveTranscriptLine&)>
      write_line;

 private:
  mutable std::mutex mutex_;
  sealfile::RecordAppender appender_;
  std::filesystem::path session_dir_;
  recording::FlightRecorder metrics_;
  std::uint64_t failures_ = 0;
  log::TimeRateLimiter limiter_;
};

struct EchoEntry {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
};
struct EchoPool {
  std::mutex mutex;
  std::deque<EchoEntry> entries;
};

struct ConsumerContext {
  Track track = Track::Mic;
  std::shared_ptr<TrackOffset> offset;
  recording::TelemetryWriter telemetry;
  std::shared_ptr<EngineLabel> label;
  std::shared_ptr<FallingBehindWindow> behind;
  std::shared_ptr<LevelHistory> history;
  // The microphone's consumer: the system track's levels, to tell whether
  // the far end was speaking when a line that repeats it was said.
  std::shared_ptr<LevelHistory> far_end_history;
  std::shared_ptr<LiveTranscriptWriter> writer;
  std::shared_ptr<EchoPool> echo_pool;
  LiveEventSender app_events{nullptr};
  std::vector<std::string> hint_terms;
  const common::Clock* clock = &common::real_clock();
  // Dropped when the consumer ends: stop waits for the last lines too.
  std::optional<runtime::Sender<std::monostate>> done;
};

// Moves the segment and its words `offset` later, stopping at the largest
// time.
void shift_segment(records::Segment& segment, std::uint32_t offset);

boost::asio::awaitable<void> consume_transcript_events(
    runtime::Receiver<providers_local::StreamEvent> events, ConsumerContext context,
    runtime::CancellationToken token);

struct TrackTaskContext {
  Track track = Track::Mic;
  std::uint32_t sample_rate = 16000;
  std::shared_ptr<providers_local::StreamingClient> primary;
  std::vector<std::shared_ptr<providers_local::StreamingClient>> fallbacks;
  runtime::Receiver<TrackAudio> audio{nullptr};
  ConsumerContext consumer;  // its label and window are the task's too
  // Dropped when the task ends: its only completion signal.
  std::optional<runtime::Sender<std::monostate>> done;
  runtime::Runtime* runtime = nullptr;
};

boost::asio::awaitable<void> run_track_transcriber(TrackTaskContext context,
                                                   runtime::CancellationToken token);

// "Live transcription stopped — …" and the other texts the user reads.
inline constexpr std::string_view kLiveStoppedText =
    "Live transcription stopped — recording continues. The transcript is produced when the "
    "recording ends.";
inline constexpr std::string_view kLivePausedText =
    "Live transcription paused — this machine can't keep up. Recording continues; the transcript "
    "completes when the recording ends.";

// The grace period as the stop's warning writes it ("10s").
std::string stop_grace_text(std::chrono::milliseconds grace);

boost::asio::awaitable<void> send_live_error(const LiveEventSender& events, Track track,
                                             std::string message);
boost::asio::awaitable<void> send_engine_switched(const LiveEventSender& events, Track track,
                                                  std::string model);

}  // namespace tamsu::live
