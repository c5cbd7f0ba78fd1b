// Start and stop of the live pipeline: the private runtime, the stage
// tasks and the channels between them, and a stop that waits for the track
// tasks and the auto-gain within a grace period and then cancels whatever
// still runs.
#include "tamsu/live/live_pipeline.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "live_aec.hpp"
#include "stages.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::live {
namespace {

using recording::CapturedFrame;

// Owns the runtime every stage runs on. A null runtime_ means the pipeline has already been
// stopped: stop() and shutdown() both end in finish(), which clears it, so a second call or the
// destructor after a stop does nothing.
class RunningPipeline final : public recording::LivePipeline {
 public:
  RunningPipeline(std::unique_ptr<runtime::Runtime> runtime,
                  runtime::Receiver<std::monostate> track_done, std::chrono::milliseconds grace,
                  std::shared_ptr<TrackActivity> mic, std::shared_ptr<TrackActivity> system,
                  std::shared_ptr<LiveTranscriptWriter> writer)
      : runtime_(std::move(runtime)),
        track_done_(std::move(track_done)),
        grace_(grace),
        writer_(std::move(writer)),
        mic_activity_(std::move(mic)),
        system_activity_(std::move(system)) {}

  // Destroying a pipeline that was never stopped gives its tasks no grace at all.
  ~RunningPipeline() override { shutdown(); }

  // Sends the tasks no signal of its own; it waits for them to finish by themselves, then shuts
  // the runtime down. Both waits share one grace: with 5 s of grace and tasks that end after 2 s,
  // the runtime shutdown gets the remaining 3 s.
  void stop() override {
    if (!runtime_) return;
    const auto started = std::chrono::steady_clock::now();
    // No value is expected on this channel; its closing is the signal. The auto-gain and the track
    // tasks hold the senders, so the health watch, the meter and the other stages are not waited
    // for here.
    if (track_done_ && !track_done_->wait_closed(grace_)) {
      TAMSU_WARN(kPipelineTarget, "live pipeline: track tasks still running after {}; cancelling",
                 stop_grace_text(grace_));
      // What the cancelled decode still held is never written.
      if (writer_) writer_->count_cut_off_track();
    }
    track_done_.reset();
    // Clamped at zero, because a wait that used up the grace would otherwise give a negative
    // limit.
    const auto spent = std::chrono::steady_clock::now() - started;
    const auto left = spent < grace_ ? std::chrono::steady_clock::duration(grace_) - spent
                                     : std::chrono::steady_clock::duration::zero();
    finish(left);
  }

  void shutdown() override { finish(std::chrono::steady_clock::duration::zero()); }

 private:
  // Safe to repeat: the receiver reset does nothing the second time, and a null runtime_ returns
  // before the shutdown.
  void finish(std::chrono::steady_clock::duration limit) {
    track_done_.reset();
    if (!runtime_) return;
    (void)runtime_->shutdown(limit);
    runtime_.reset();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<runtime::Receiver<std::monostate>> track_done_;
  std::chrono::milliseconds grace_;
  // Null when the pipeline runs without live transcription, hence the check in stop().
  std::shared_ptr<LiveTranscriptWriter> writer_;
  std::shared_ptr<TrackActivity> mic_activity_;
  std::shared_ptr<TrackActivity> system_activity_;
};

}  // namespace

// Prints whole seconds as seconds and anything else in milliseconds. 5000 ms gives "5s"; 1500 ms
// truncates to 1 s, which no longer equals the input, so it gives "1500ms".
std::string stop_grace_text(std::chrono::milliseconds grace) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(grace);
  return whole == grace ? fmt::format("{}", whole) : fmt::format("{}", grace);
}

// Fails only when the runtime cannot be created or the transcript cannot be opened. Engines
// without a usable client are no error: the pipeline then runs the auto-gain, the health watch and
// a system meter. The frame and switch receivers are moved out of config along the way, so later
// code must not read them again.
std::expected<std::unique_ptr<recording::LivePipeline>, syncsafe::IoError> start_live_pipeline(
    recording::LivePipelineConfig config, const ClientFactory& factory) {
  // Runs ahead of everything that can fail, so a start that returns an error has cleared the
  // counters too.
  providers_local::live_asr_counters().reset();
  // Logs the mode that was asked for; "Realtime" appears here even if no client can be built
  // further down.
  TAMSU_INFO(kPipelineTarget, "live pipeline: start called, mode={}",
             config.engines ? "Realtime" : "Off");
  auto built = runtime::Runtime::create(
      runtime::RuntimeOptions{.thread_name = "tamsu-live-pipeline",
                              .worker_threads = 3,
                              .blocking_thread_name = "tamsu-live-pipeline",
                              .max_blocking_threads = 2});
  if (!built) {
    return std::unexpected(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, built.error().text()));
  }
  // On the heap so that its address stays fixed: the volume callbacks and the track tasks get
  // rt.get(), which stays valid when the unique_ptr moves into RunningPipeline.
  auto rt = std::make_unique<runtime::Runtime>(std::move(*built));
  // Refers to the clock itself, not to config, which dies on return. The stages keep its address,
  // so config.clock must be non-null and outlive the pipeline.
  const common::Clock& clock = *config.clock;
  const StageClock stage_clock{&clock, config.start_instant};

  std::optional<LiveClients> clients;
  if (config.engines && factory) clients = factory(*rt, *config.engines);
  // A client set without a primary counts as none, so the track tasks can rely on having one.
  if (clients && !clients->primary) clients.reset();
  if (config.engines && !clients)
    TAMSU_WARN(
        kPipelineTarget,
        "live pipeline: no streaming client could be built; recording without live transcription");
  const bool realtime = clients.has_value();

  auto [mic_aec_tx, mic_aec_rx] = runtime::unbounded_channel<CapturedFrame>();
  auto mic_activity = std::make_shared<TrackActivity>();
  auto system_activity = std::make_shared<TrackActivity>();

  if (!config.gate_floor) {
    TAMSU_INFO(kPipelineTarget, "dead-air watchdog disabled: no residue history for this device");
  } else {
    // Seeds the last-loud time with the present, so that dead air is measured from the start of
    // the pipeline and not from the field's default.
    mic_activity->last_above_floor_ms.store(stage_clock.stamp());
    mic_activity->dead_air_floor.store(*config.gate_floor);
    TAMSU_INFO(kPipelineTarget, "dead-air watchdog armed: floor={}", *config.gate_floor);
  }

  // The live transcript is opened before any task runs, so a failure
  // leaves nothing behind.
  std::shared_ptr<LiveTranscriptWriter> writer;
  // Without transcription no file is opened and the writer stays null.
  if (realtime) {
    auto appender = sealfile::open_record_file_append(config.transcript_path);
    if (!appender) {
      (void)rt->shutdown(std::chrono::milliseconds(0));
      return std::unexpected(appender.error());
    }
    writer = std::make_shared<LiveTranscriptWriter>(
        std::move(*appender), config.transcript_path.parent_path(), config.flight_recorder, clock);
  }

  AutoGainContext gain;
  gain.activity = mic_activity;
  gain.shared = config.shared;
  gain.app_events = config.live_events;
  // Left unset without transcription, as nothing would read the frames. This is a copy: the local
  // sender goes when this function returns, and from then on the microphone stage's input ends
  // once the auto-gain lets go of its own.
  if (realtime) gain.next = mic_aec_tx;
  gain.volume = VolumeIo{config.get_node_volume, config.set_node_volume, rt.get(),
                         config.restore_node_volume};
  gain.clock = stage_clock;
  gain.node_name = config.mic_key;
  gain.node_id = config.mic_node;
  auto stage = std::make_shared<MicAutoGain>(std::move(gain));
  // Stop waits for the auto-gain as for the tracks: it puts the volume it
  // found back once the frames end, which a cancelled task never does.
  auto [done_tx, done_rx] = runtime::unbounded_channel<std::monostate>();
  rt->spawn("live-auto-gain",
            [frames = std::move(config.mic_frames), switches = std::move(config.mic_changes), stage,
             done = done_tx](runtime::CancellationToken token) mutable {
              return run_mic_auto_gain(std::move(frames), std::move(switches), std::move(stage),
                                       std::move(done), token);
            });
  // The recorder writes the switched-to microphone's floor here.
  auto mic_switch = std::make_shared<recording::MicSwitchMarker>();
  // The marker needs a plain number, so a device without residue history starts at 0.
  mic_switch->gate_floor = config.gate_floor.value_or(0);
  CaptureHealthWatch watch = new_health_watch(mic_activity, system_activity);
  // Must come before the watch is moved into its task below.
  follow_mic_switches(watch, mic_switch);
  // Runs in both modes, since it depends on the activity records and not on the transcription
  // stages.
  rt->spawn("live-health", [watch = std::move(watch), stage_clock, shared = config.shared,
                            device_events = config.device_events, app_events = config.live_events](
                               runtime::CancellationToken token) mutable {
    return watch_capture_health(std::move(watch), stage_clock, std::move(shared),
                                std::move(device_events), std::move(app_events), token);
  });

  if (!realtime) {
    mic_aec_tx.reset();
    // Takes the place of the fan-out, so system frames are still consumed and system_activity is
    // still kept up to date.
    rt->spawn("live-system-meter", [frames = std::move(config.system_frames), system_activity,
                                    stage_clock](runtime::CancellationToken token) mutable {
      return run_track_meter(std::move(frames), std::move(system_activity), stage_clock, token);
    });
  } else {
    // The system stream is needed twice: as the echo reference of the microphone stage and as the
    // audio of the system track. Each has its own unbounded queue, so a slow reader of one does
    // not hold up the other.
    auto [anchor_tx, anchor_rx] = runtime::unbounded_channel<CapturedFrame>();
    auto [reference_tx, reference_rx] = runtime::unbounded_channel<CapturedFrame>();
    rt->spawn("live-system-fan-out", [frames = std::move(config.system_frames), system_activity,
                                      stage_clock, first = std::move(reference_tx),
                                      second = std::move(anchor_tx)](
                                         runtime::CancellationToken token) mutable {
      return fan_out_system_frames(std::move(frames), std::move(system_activity), stage_clock,
                                   std::move(first), std::move(second), token);
    });

    // One anchor for both the microphone stage and the system stage, which places the two tracks
    // on a common clock.
    auto anchor = std::make_shared<SessionClockAnchor>();
    auto [mic_audio_tx, mic_audio_rx] = runtime::unbounded_channel<TrackAudio>();
    auto mic_history = std::make_shared<LevelHistory>();
    LiveAecContext mic_stage;
    // These pointers share ownership of the whole block while pointing at a single flag, so the
    // block lives as long as the stage does. Without a shared block both keep their defaults.
    if (config.shared) {
      // The routing flags live in the supervisor's shared block; the stage
      // holds them through it.
      mic_stage.aec_wanted =
          std::shared_ptr<std::atomic<bool>>(config.shared, &config.shared->live_aec_engaged);
      mic_stage.mic_voice_processed =
          std::shared_ptr<std::atomic<bool>>(config.shared, &config.shared->voice_processed);
    }
    mic_stage.speech_env_min = config.speech_env_min_seed;
    mic_stage.history = mic_history;
    mic_stage.flight_recorder = config.flight_recorder;
    mic_stage.anchor = anchor;
    mic_stage.live_aec_dir = config.live_aec_dir;
    mic_stage.notices = config.notices;
    mic_stage.clock = &clock;
    rt->spawn("live-mic-stage",
              [frames = std::move(mic_aec_rx), reference = std::move(reference_rx),
               out = std::move(mic_audio_tx), mic_stage](runtime::CancellationToken token) mutable {
                return run_live_aec(std::move(frames), std::move(reference), std::move(out),
                                    std::move(mic_stage), token);
              });

    auto echo_pool = std::make_shared<EchoPool>();
    // Shared three ways: the system stage and the system track hold it, and the microphone track
    // gets it as its far-end history.
    auto system_history = std::make_shared<LevelHistory>();
    // Captures locals by reference, so it may only be called inside this function; the task it
    // spawns owns its context. The label and the falling-behind window are made anew for each
    // track, while the writer and the echo pool are common to both.
    const auto spawn_track = [&](Track track, runtime::Receiver<TrackAudio> audio,
                                 std::shared_ptr<LevelHistory> history,
                                 std::shared_ptr<TrackOffset> offset) {
      TAMSU_INFO(kPipelineTarget, "live pipeline: spawning realtime task for track {}",
                 records::track_label(track));
      TrackTaskContext task;
      task.track = track;
      task.sample_rate = config.sample_rate;
      task.primary = clients->primary;
      task.fallbacks = clients->fallbacks;
      task.audio = std::move(audio);
      task.consumer.track = track;
      task.consumer.offset = std::move(offset);
      task.consumer.telemetry = config.telemetry;
      task.consumer.label = std::make_shared<EngineLabel>();
      task.consumer.behind = std::make_shared<FallingBehindWindow>();
      if (track == Track::Mic) task.consumer.far_end_history = system_history;
      task.consumer.history = std::move(history);
      task.consumer.writer = writer;
      task.consumer.echo_pool = echo_pool;
      task.consumer.app_events = config.live_events;
      task.consumer.hint_terms = config.live_terms;
      task.consumer.clock = &clock;
      // A copy of the sender for each track, which keeps stop() waiting until both tasks have let
      // go.
      task.done = done_tx;
      task.runtime = rt.get();
      rt->spawn(fmt::format("live-track-{}", records::track_label(track)),
                [task = std::move(task)](runtime::CancellationToken token) mutable {
                  return run_track_transcriber(std::move(task), token);
                });
    };
    spawn_track(Track::Mic, std::move(mic_audio_rx), mic_history, std::make_shared<TrackOffset>(0));

    // Unlike the microphone's offset, which only its track holds, this one is shared by the system
    // stage and the system track.
    auto system_offset = std::make_shared<TrackOffset>(0);
    auto [system_audio_tx, system_audio_rx] = runtime::unbounded_channel<TrackAudio>();
    SystemStageContext system_stage{anchor, system_offset, system_history, config.flight_recorder};
    rt->spawn("live-system-stage", [frames = std::move(anchor_rx), out = std::move(system_audio_tx),
                                    system_stage](runtime::CancellationToken token) mutable {
      return anchor_system_stream(std::move(frames), std::move(out), std::move(system_stage),
                                  token);
    });
    spawn_track(Track::System, std::move(system_audio_rx), system_history, system_offset);
  }
  // From here on only the tasks hold senders, so the channel closes when the last of them
  // finishes.
  done_tx.reset();
  // The runtime moves last, after every spawn that needs it.
  auto pipeline = std::make_unique<RunningPipeline>(std::move(rt), std::move(done_rx),
                                                    config.stop_grace, std::move(mic_activity),
                                                    std::move(system_activity), std::move(writer));
  // The same marker the health watch follows, so what is written through the pipeline reaches that
  // running task.
  pipeline->mic_switch_marker = std::move(mic_switch);
  return pipeline;
}

// The returned starter owns the factory and only lends it to each start, so it can start more than
// one pipeline.
recording::LivePipelineStarter live_pipeline_starter(ClientFactory clients) {
  return [clients = std::move(clients)](recording::LivePipelineConfig config) {
    return start_live_pipeline(std::move(config), clients);
  };
}

}  // namespace tamsu::live
