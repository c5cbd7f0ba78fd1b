// One recording in progress. start_recorder creates the session folder, its
// manifest and heartbeat, starts the threads that run beside the recording
// (heartbeat, capture, process sampler, live pipeline, supervisor), takes
// the sleep lock and opens chunk 1, in that order: a step that fails leaves
// nothing a later step would have made (no chunk audio above all) and
// stops what the earlier ones started. The recording control keeps the returned
// Recorder behind its lock and calls every other operation with it held.
// stop_recorder consumes it. A Recorder dropped without stop stops and joins
// what it holds and leaves the manifest and heartbeat as they are.
//
//   auto recorder = start_recorder(std::move(config));       // Recording
//   rotate_chunk(**recorder);                                // every tick
//   pause_recorder(**recorder); resume_recorder(**recorder);
//   auto folder = stop_recorder(std::move(*recorder), true); // finalised
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/recording/audio_notice.hpp"
#include "tamsu/recording/capture_port.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/proc_sampler.hpp"
#include "tamsu/recording/supervisor.hpp"
#include "tamsu/recording/telemetry.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/system_sleep/inhibit.hpp"

namespace tamsu::recording {

inline constexpr std::chrono::seconds kChunkInterval{300};
inline constexpr std::chrono::seconds kRotationRetry{60};
inline constexpr float kDefaultSpeechEnvSeed = 0.02f;

enum class AecOverride : std::uint8_t { Auto, Always, Never };
std::string_view aec_override_name(AecOverride value);

// ---- the live pipeline, as far as the recorder drives it -----------------

// Written by the recorder on every microphone switch, read by the pipeline.
struct MicSwitchMarker {
  std::atomic<std::uint64_t> switched_at_ms{0};
  std::atomic<std::uint16_t> gate_floor{0};
};

// A microphone change for the pipeline's microphone side.
struct MicChange {
  std::uint64_t node = 0;
  std::string id;
  bool operator==(const MicChange&) const = default;
};

// An event of the pipeline for the interface.
struct LiveEvent {
  std::string name;
  std::string payload_json;
};
inline constexpr std::size_t kLiveEventCapacity = 256;

// The streaming engines of a live transcription. They live in a layer above
// the recorder, which only describes them and hands them on.
struct LiveEngines {
  EngineInfo primary;
  std::vector<EngineInfo> fallbacks;
  std::shared_ptr<void> clients;
};

// A microphone's speech-level profile.
struct LevelProfile {
  bool found = false;
  float floor_seed = kDefaultSpeechEnvSeed;
  std::optional<std::uint16_t> gate_floor;
};
// Looks a microphone up by description and voice-processed flag.
using LevelStore =
    std::function<LevelProfile(const std::string& description, bool voice_processed)>;

struct LivePipelineConfig {
  runtime::Sender<audio::DeviceEvent> device_events{nullptr};
  runtime::Sender<AudioNotice> notices{nullptr};
  std::vector<std::string> live_terms;
  std::filesystem::path transcript_path;
  std::string mic_key;
  std::optional<LiveEngines> engines;  // none: mode Off
  std::optional<std::filesystem::path> live_aec_dir;
  std::chrono::steady_clock::time_point start_instant;
  runtime::Receiver<CapturedFrame> mic_frames{nullptr};
  runtime::Receiver<CapturedFrame> system_frames{nullptr};
  runtime::Sender<LiveEvent> live_events{nullptr};
  std::shared_ptr<std::atomic<float>> speech_env_min_seed;
  runtime::Receiver<MicChange> mic_changes{nullptr};
  // The paused, live echo-cancellation and voice-processed flags, the known
  // devices and the auto-gain's own volume writes.
  std::shared_ptr<SupervisorShared> shared;
  FlightRecorder flight_recorder;
  TelemetryWriter telemetry;
  std::optional<std::uint16_t> gate_floor;
  std::uint32_t sample_rate = 16000;
  std::uint32_t mic_node = 0;
  // The sound-server volume calls of the auto-gain (the recorder's own).
  std::function<std::optional<float>(std::uint32_t)> get_node_volume;
  std::function<bool(std::uint32_t, float)> set_node_volume;
  // Puts back the volume the auto-gain found, above 1.0 too.
  std::function<bool(std::uint32_t, float)> restore_node_volume;
  // How long stop waits for the track tasks before it cancels them.
  std::chrono::milliseconds stop_grace{10000};
  const common::Clock* clock = &common::real_clock();
};

class LivePipeline {
 public:
  virtual ~LivePipeline() = default;
  // Stops and waits for the track tasks (with their grace period).
  virtual void stop() = 0;
  // Ends at once without waiting.
  virtual void shutdown() = 0;
  std::shared_ptr<MicSwitchMarker> mic_switch_marker = std::make_shared<MicSwitchMarker>();
  std::shared_ptr<MicSwitchMarker> system_marker = std::make_shared<MicSwitchMarker>();
};

using LivePipelineStarter =
    std::function<std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError>(
        LivePipelineConfig)>;

// The pipeline of a recording without live transcription: it logs its start
// and lets the frames go.
[[nodiscard]] std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError>
start_record_only_pipeline(LivePipelineConfig config);

// ---- output reroute --------------------------------------------------------

// A stream moved into the capture sink, and where it played before.
struct RoutingEntry {
  std::uint32_t stream_id = 0;
  std::string previous_target;
  bool operator==(const RoutingEntry&) const = default;
};

// The capture sink of a reroute and the sound-server operations on it. Its
// destructor unloads the sink's modules.
class RerouteRequest {
 public:
  virtual ~RerouteRequest() = default;
  // Moves the playback streams into the sink; what it moved. Streams
  // playing into the sink the microphone `mic_source` (its pulse source
  // name) records stay where they are.
  [[nodiscard]] virtual std::expected<std::vector<RoutingEntry>, audio::AudioError> sweep(
      std::string_view mic_source) = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> repoint_loopback() = 0;
  // None when the stream is not found or is left where it is.
  [[nodiscard]] virtual std::expected<std::optional<RoutingEntry>, audio::AudioError> route_stream(
      std::uint32_t stream_id, std::string_view mic_source) = 0;
  virtual void restore(const std::vector<RoutingEntry>& entries) = 0;
  // Makes the sink again when the server lost it (a restart): whether it
  // was made again; false when it is there.
  [[nodiscard]] virtual std::expected<bool, audio::AudioError> restore_sink() = 0;
};

// The reroute through the capture sink (virtual_sink.hpp): the sweep and
// the routing of one stream move playback streams onto it, the repoint
// replaces its loopback, the restore moves the streams back. Dropping it
// moves `moved_at_start` (streams the caller routed before the recording
// took the sink) back, then unloads the loopback, then the null sink.
std::unique_ptr<RerouteRequest> capture_sink_reroute(
    audio::VirtualSink sink, std::vector<audio::RoutedStream> moved_at_start = {});

struct OutputReroute {
  std::mutex mutex;
  std::unique_ptr<RerouteRequest> request;
  std::vector<RoutingEntry> snapshot;
};

// Sweeps the streams onto the sink at once, leaving the feed of the
// microphone `mic_source` where it plays.
std::shared_ptr<OutputReroute> new_output_reroute(std::unique_ptr<RerouteRequest> request,
                                                  std::string_view mic_source);

// ---- the recorder ----------------------------------------------------------

struct RecorderConfig {
  HostInfo host;
  std::filesystem::path session_dir;
  std::string mic_source_node_name;
  std::string mic_source_key;
  std::string mic_source_description;
  std::string system_source_node_name;
  std::string system_source_description;
  std::string session_id;
  std::vector<std::string> live_terms;
  std::unique_ptr<RerouteRequest> output_reroute;
  std::optional<LiveEngines> live_engines;
  // Source of device events; none in a recording without watchers.
  audio::TopologyHub* topology_hub = nullptr;
  LevelStore level_store;
  std::uint32_t mic_source_id = 0;
  std::uint32_t system_source_id = 0;
  std::uint32_t sample_rate = 16000;
  bool flight_recorder_enabled = false;
  bool live_aec_wavs = false;
  AecOverride aec_mode_override = AecOverride::Auto;

  // The parts start-up runs; the capture loop must be given.
  CaptureThreadMain capture_main;
  LivePipelineStarter start_live_pipeline = start_record_only_pipeline;
  SinkQuery query_sink = [] { return audio::query_default_sink(); };
  // The sound-server calls behind mute and the supervisor's hooks.
  std::function<std::optional<float>(std::uint32_t)> get_node_volume = audio::get_node_volume;
  std::function<bool(std::uint32_t, float)> set_node_volume = audio::set_node_volume;
  // The auto-gain's put-back of the volume it found (set_node_volume holds
  // its settings to 0..1; a user's own volume may be above).
  std::function<bool(std::uint32_t, float)> restore_node_volume = audio::restore_node_volume;
  std::function<bool(std::uint32_t, bool)> set_node_mute = audio::set_node_mute;
  std::function<std::vector<InputSource>()> list_sources;
  std::function<std::optional<std::string>()> default_source = audio::query_default_source;
  // The card listing and profile switch behind the supervisor's Bluetooth
  // codec downshift; must outlive the recording.
  audio::BtProfilePort* bt_profile_port = &audio::system_bt_profile_port();
  std::chrono::seconds chunk_interval = kChunkInterval;
  // How long start-up waits for the capture loop's streams, and a stop for
  // the capture thread to end.
  std::chrono::milliseconds capture_ready_limit{10000};
  std::chrono::milliseconds capture_stop_limit{10000};
  const common::Clock* clock = &common::real_clock();
};

// What the capture thread leaves when it ends: its result (none when it
// threw), and that it ended, which its owner can wait for with a bound.
struct CaptureExit {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::optional<Result<void>> result;
};

// The capture loop as the recorder holds it; dropping it sends Stop and
// joins the thread, ignoring both outcomes. Neither this nor a stop waits
// longer than `stop_limit` for the thread: one still running then is
// joined by the late joiner once it ends.
struct CaptureHandle {
  audio::CaptureCommandSender commands{nullptr};
  std::shared_ptr<std::atomic<bool>> mic_voice_processed;
  std::thread thread;
  std::shared_ptr<CaptureExit> exit;
  std::chrono::milliseconds stop_limit{10000};

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept = default;
  ~CaptureHandle();
};

// The heartbeat thread with its stop flag; dropping it stops and joins.
struct HeartbeatThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  HeartbeatThread() = default;
  HeartbeatThread(HeartbeatThread&&) noexcept = default;
  HeartbeatThread& operator=(HeartbeatThread&&) noexcept = default;
  ~HeartbeatThread() { join(); }
  void join();
};

class Recorder;
struct RecorderSteps;

[[nodiscard]] Result<std::unique_ptr<Recorder>> start_recorder(RecorderConfig config);
[[nodiscard]] Result<void> pause_recorder(Recorder& recorder);
[[nodiscard]] Result<void> resume_recorder(Recorder& recorder);
// Each in two steps, for a caller that changes what others read of the
// recorder (its state) under the recording's lock and does the disk work
// without it: the begin step checks the transition and changes the state,
// nothing waits; the finish step closes or opens the chunk (waiting for
// capture and the manifest) and writes the heartbeat. The finish step needs
// the chunks to itself, as a rotation does.
[[nodiscard]] Result<void> begin_pause(Recorder& recorder);
[[nodiscard]] Result<void> finish_pause(Recorder& recorder);
[[nodiscard]] Result<void> begin_resume(Recorder& recorder);
[[nodiscard]] Result<void> finish_resume(Recorder& recorder);
// After a finish_resume that failed, under the lock of the begin step: a
// resume that opened no chunk records nothing, so the recorder goes back to
// Paused (true then) rather than read as recording with no file taking the
// audio; one whose chunk opened (its heartbeat failed) stays Recording.
bool undo_resume_without_chunk(Recorder& recorder);
// Consumes the recorder whatever the outcome; the session folder, or the
// first error met. A stop that fails still ends the recording: what it left
// open is closed from the chunk files and the heartbeat removed (kept when
// that closing fails, for the next launch's).
[[nodiscard]] Result<std::filesystem::path> stop_recorder(std::unique_ptr<Recorder> recorder,
                                                          bool finalize);

// The manifest update of the recorder: a pending chunk entry goes in first.
[[nodiscard]] Result<bool> update_recorder_manifest(Recorder& recorder,
                                                    const ManifestChange& change);

// Chunk lifecycle.
[[nodiscard]] Result<void> open_next_chunk(Recorder& recorder);
[[nodiscard]] Result<void> close_open_chunk(Recorder& recorder);
// Every `chunk_interval` asks capture for the next chunk without waiting
// for it; a later call (the watch task's next tick) finds the answer and
// closes the old chunk in the manifest. True when a rotation was completed
// by this call; an error when capture refused the chunk or did not take it
// up within kOpenChunkLimit (the old chunk stays open; retried after 60 s).
[[nodiscard]] Result<bool> rotate_chunk(Recorder& recorder);
[[nodiscard]] Result<void> clear_last_chunk_end(Recorder& recorder);
std::uint64_t recorded_duration_ms(const Recorder& recorder);
// The index of the chunk capture writes now; none while no chunk is open.
std::optional<std::uint32_t> open_chunk_index(const Recorder& recorder);

// Microphone switch and mute.
struct SwitchLevels {
  std::optional<float> floor_seed;
  std::optional<std::uint16_t> gate_floor;
};
[[nodiscard]] Result<void> switch_recorder_mic(Recorder& recorder, const audio::AudioSource& source,
                                               SwitchLevels levels);
// Mutes through the node's mute flag, remembering its volume and giving it
// back on unmute; whether the sound server did it. Capture zeroes the
// microphone while muted either way.
bool set_recorder_mic_muted(Recorder& recorder, bool muted);

// The same in three steps, so that the sound server's part (programs that
// may take seconds to answer) runs without the lock its caller holds over
// the recorder: `begin_mic_mute` and `end_mic_mute` under that lock,
// `run_mic_mute` without it and without the recorder.
struct MicMuteJob {
  bool muted = false;
  std::uint32_t node = 0;
  // Mute: the volume the node had. Unmute: the one to give it back.
  std::optional<float> volume;
  // Whether the sound server did it.
  bool ok = false;
  // Whether the microphone was muted before this job.
  bool was_muted = false;
  std::function<std::optional<float>(std::uint32_t)> get_volume;
  std::function<bool(std::uint32_t, float)> set_volume;
  std::function<bool(std::uint32_t, bool)> set_mute;
  // Tells the supervisor the change to come is Tamsu's own, before it is
  // made: its event is then no mute "outside Tamsu".
  std::function<void(std::uint32_t node, float volume, bool muted)> note_own_write;
  // The records of the recording it was begun for, which outlive it.
  std::shared_ptr<SupervisorShared> shared;
};
MicMuteJob begin_mic_mute(Recorder& recorder, bool muted);
void run_mic_mute(MicMuteJob& job);
// After an unmute that a failover overtook (the mute moved to the new
// microphone while the unmute's calls ran): the unmute of that microphone,
// for the caller to run as it ran the first, without the lock.
[[nodiscard]] std::optional<MicMuteJob> end_mic_mute(Recorder& recorder, const MicMuteJob& job);
// The job that takes back a mute's job that ran: its node's mute flag
// lifted, its volume left as it is now.
MicMuteJob undo_mic_mute(const MicMuteJob& mute);
// After an unmute whose recording ended while its calls ran: the write of
// the level the stop gave back, for the caller to run, when the stop came
// before the unmute's own volume write had landed (which then turned the
// microphone back down to what the mute read). None when the stop is still
// to come: it writes that level again itself.
[[nodiscard]] std::optional<MicMuteJob> end_mic_unmute_after_stop(const MicMuteJob& unmute);

// The notices pending now, oldest first; never blocks.
std::vector<AudioNotice> drain_recorder_notices(Recorder& recorder);

// Its state changes only through the operations above, which keep the
// threads, the capture loop and the manifest in step; callers read what
// they need through the members below.
class Recorder {
 public:
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Releases what it holds as a stop does: the supervisor before capture.
  ~Recorder();

  records::RecorderState state() const noexcept { return state_; }
  const std::filesystem::path& session_dir() const noexcept { return handle_.session_dir; }
  // The manifest as this process last wrote it; every update starts again
  // from the file.
  const records::SessionManifest& manifest() const noexcept { return handle_.manifest; }
  // Whether the system processes the microphone's voice (echo cancellation
  // in the capture path); false once capture has stopped.
  bool mic_voice_processed() const noexcept;
  // Whether the user muted the microphone (capture then writes silence).
  bool mic_muted() const noexcept;
  // Whether the system track heard anything since the last call.
  bool take_system_heard() noexcept;
  // The live pipeline's events for the interface, once; none after.
  std::optional<runtime::Receiver<LiveEvent>> take_live_events() noexcept;

 private:
  Recorder() = default;

  friend struct RecorderSteps;
  friend Result<std::unique_ptr<Recorder>> start_recorder(RecorderConfig config);
  friend Result<void> begin_pause(Recorder& recorder);
  friend Result<void> finish_pause(Recorder& recorder);
  friend Result<void> begin_resume(Recorder& recorder);
  friend Result<void> finish_resume(Recorder& recorder);
  friend bool undo_resume_without_chunk(Recorder& recorder);
  friend Result<std::filesystem::path> stop_recorder(std::unique_ptr<Recorder> recorder,
                                                     bool finalize);
  friend Result<bool> update_recorder_manifest(Recorder& recorder, const ManifestChange& change);
  friend Result<void> close_open_chunk(Recorder& recorder);
  friend Result<bool> rotate_chunk(Recorder& recorder);
  friend std::uint64_t recorded_duration_ms(const Recorder& recorder);
  friend std::optional<std::uint32_t> open_chunk_index(const Recorder& recorder);
  friend Result<void> switch_recorder_mic(Recorder& recorder, const audio::AudioSource& source,
                                          SwitchLevels levels);
  friend MicMuteJob begin_mic_mute(Recorder& recorder, bool muted);
  friend std::optional<MicMuteJob> end_mic_mute(Recorder& recorder, const MicMuteJob& job);
  friend std::vector<AudioNotice> drain_recorder_notices(Recorder& recorder);

  ManifestHandle handle_;
  std::optional<CaptureHandle> capture_;
  std::filesystem::path heartbeat_path_;
  std::optional<HeartbeatThread> heartbeat_thread_;
  std::optional<system_sleep::SleepInhibitor> sleep_inhibitor_;
  // Holds active_mic, paused and speaker_routing_seen among its cells.
  std::shared_ptr<SupervisorShared> shared_;
  std::shared_ptr<TrackChunkCounters> mic_counters_;
  std::shared_ptr<TrackChunkCounters> system_counters_;
  std::unique_ptr<LivePipeline> live_pipeline_;
  std::optional<runtime::Receiver<LiveEvent>> live_events_;
  std::optional<FrameSender> mic_tap_;
  std::optional<FrameSender> system_tap_;
  std::optional<runtime::Sender<MicChange>> mic_change_tx_;
  std::shared_ptr<std::atomic<float>> speech_env_min_seed_;
  std::shared_ptr<MicSwitchMarker> mic_switch_marker_;
  std::shared_ptr<MicSwitchMarker> system_marker_;
  FlightRecorder flight_recorder_;
  TelemetryWriter telemetry_;
  std::optional<ProcSamplerHandle> proc_sampler_;
  audio::TopologyHub* topology_hub_ = nullptr;
  std::optional<audio::TopologySubscription> topology_subscription_;
  std::optional<SupervisorHandle> supervisor_;
  std::shared_ptr<OutputReroute> output_reroute_;

  records::RecorderState state_ = records::RecorderState::Recording;
  std::optional<std::int64_t> open_chunk_started_at_;
  // The open chunk's age and the retry after a failed rotation go by the
  // monotonic clock: a wall clock set back or forward mid-recording moves
  // neither. The chunks' stored dates stay wall time.
  std::chrono::steady_clock::time_point open_chunk_since_{};
  std::chrono::steady_clock::time_point rotation_retry_at_{};
  std::chrono::steady_clock::time_point start_instant_;

  // Not part of the recording's state: the injected time and sound-server
  // calls. The node a mute holds and its volume are in shared_, for the
  // failover moves the mute.
  const common::Clock* clock_ = &common::real_clock();
  std::chrono::seconds chunk_interval_ = kChunkInterval;
  std::function<std::optional<float>(std::uint32_t)> get_node_volume_;
  std::function<bool(std::uint32_t, float)> set_node_volume_;
  std::function<bool(std::uint32_t, bool)> set_node_mute_;
  // A chunk capture opened whose entry the manifest did not take yet.
  std::optional<records::ChunkManifest> pending_chunk_;
  // A rotation asked of capture and not answered yet: the chunk's index,
  // its start, and when it was asked.
  struct Rotation {
    audio::OpenChunkRequest request;
    std::int64_t started = 0;
    std::chrono::steady_clock::time_point since;
    std::int64_t age = 0;  // of the old chunk when asked
    std::chrono::steady_clock::time_point asked;
  };
  std::optional<Rotation> rotation_;
};

void begin_recording_segment(records::SessionManifest& manifest, std::int64_t started_at);
// The next chunk index of a manifest: one past the largest, saturating.
std::uint32_t next_chunk_index(const records::SessionManifest& manifest);
// aec_mode at the end of a recording.
records::AecMode final_aec_mode(const records::SessionManifest& manifest,
                                bool speaker_routing_seen);

}  // namespace tamsu::recording
