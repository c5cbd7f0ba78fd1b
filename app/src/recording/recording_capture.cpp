/*
 * Turns a start request into a running recorder. start_device_capture settles the microphone and
 * system nodes, chooses the live transcription engines, fills a RecorderConfig and starts it. The
 * device calls it makes come in as a CaptureDevices, which pipewire_capture_devices fills and
 * pipewire_recording_services binds to the program's state; wire_recording registers the result in
 * the shell. Order matters within a start: the virtual sink must exist before the snapshot that
 * has to list its monitor, and a Bluetooth headset must be on its microphone profile before the
 * microphone's details go into the config.
 */
#include "tamsu/app/recording/recording_capture.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/speech_levels.hpp"
#include "tamsu/app/recording/topology_feed.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/live/live_pipeline.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-local/whisper_engines.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "commands::recording";

// The result points into nodes, so it is good only until that vector is reassigned or destroyed.
// Null means that no node has the id.
const audio::AudioSource* node_with_id(const std::vector<audio::AudioSource>& nodes,
                                       std::uint32_t id) {
  auto found = std::ranges::find(nodes, id, &audio::AudioSource::id);
  return found == nodes.end() ? nullptr : &*found;
}

// Auto shares the final return with values outside the enum, so an unexpected stored value behaves
// as Auto.
recording::AecOverride recorder_aec(records::AecOverride value) {
  switch (value) {
    case records::AecOverride::Always:
      return recording::AecOverride::Always;
    case records::AecOverride::Never:
      return recording::AecOverride::Never;
    case records::AecOverride::Auto:
      break;
  }
  return recording::AecOverride::Auto;
}

std::string_view engine_kind_name(models::LiveEngineKind kind) {
  switch (kind) {
    case models::LiveEngineKind::Whisper:
      return "whisper";
    case models::LiveEngineKind::Transducer:
      return "transducer";
    case models::LiveEngineKind::OsManaged:
      return "os";
  }
  return "whisper";
}

// The plan travels to the live pipeline inside the engines record, which
// builds the clients from it.
std::optional<recording::LiveEngines> live_engines_of(
    const std::optional<models::LiveEngineChoice>& choice) {
  // Without a choice the recorder gets no engines record at all, rather than an empty one.
  if (!choice) return std::nullopt;
  recording::LiveEngines engines;
  engines.primary = {std::string(engine_kind_name(choice->primary.kind)), choice->primary.model};
  if (choice->fallback) {
    engines.fallbacks.push_back(
        {std::string(engine_kind_name(choice->fallback->kind)), choice->fallback->model});
  }
  // live_clients_of casts this pointer back to LiveEngineChoice without a check at run time, so
  // the type stored here and the type named there must change together.
  engines.clients = std::make_shared<models::LiveEngineChoice>(*choice);
  return engines;
}

// May return null: a transducer plan does so when no maker was given or when the maker itself
// returns null. Callers must test for it.
std::shared_ptr<providers_local::StreamingClient> client_for(
    runtime::Runtime& runtime, const models::LiveEnginePlan& plan,
    const TransducerClientMaker& transducer) {
  switch (plan.kind) {
    case models::LiveEngineKind::Whisper:
      return providers_local::linked_whisper_streaming_client(
          runtime, models::whisper_streaming_options(plan));
    case models::LiveEngineKind::Transducer:
      return transducer ? transducer(runtime, plan) : nullptr;
    case models::LiveEngineKind::OsManaged:
      return std::make_shared<providers_local::SpeechAnalyzerClient>();
  }
  return nullptr;
}

// The clients of the plan the start chose, built on the pipeline's runtime.
live::ClientFactory live_clients_of(TransducerClientMaker transducer) {
  // The returned function owns the maker, since the pipeline may call it after the start has
  // returned.
  return [transducer = std::move(transducer)](
             runtime::Runtime& runtime,
             const recording::LiveEngines& engines) -> std::optional<live::LiveClients> {
    auto choice = std::static_pointer_cast<const models::LiveEngineChoice>(engines.clients);
    if (!choice) return std::nullopt;
    live::LiveClients clients;
    clients.primary = client_for(runtime, choice->primary, transducer);
    // Without a primary client there is no live set, even if the plan names a fallback; a fallback
    // that cannot be built is merely left out.
    if (!clients.primary) return std::nullopt;
    if (choice->fallback) {
      if (auto fallback = client_for(runtime, *choice->fallback, transducer))
        clients.fallbacks.push_back(std::move(fallback));
    }
    return clients;
  };
}

// The lookup is made once for the profile directory and then asked for each device, with its
// description and whether the voice was processed.
recording::LevelStore level_store_for(const fs::path& profile_dir) {
  return [lookup = recording::mic_thresholds_for_device(profile_dir)](
             const std::string& description, bool voice_processed) {
    const recording::MicThresholds thresholds = lookup(description, voice_processed);
    recording::LevelProfile profile;
    // found tells a measured seed from the default one, because floor_seed is filled in either
    // case.
    profile.found = thresholds.speech_env_min_seed.has_value();
    profile.floor_seed = thresholds.speech_env_min_seed.value_or(recording::kDefaultSpeechEnvSeed);
    // A floor that is missing, 0 or negative leaves gate_floor at its default.
    if (thresholds.dead_air_floor && *thresholds.dead_air_floor > 0)
      profile.gate_floor = static_cast<std::uint16_t>(*thresholds.dead_air_floor);
    return profile;
  };
}

// A failed snapshot gives an empty list, which the caller cannot tell from a machine without
// sources.
std::vector<recording::InputSource> input_sources(
    const std::function<std::expected<std::vector<audio::AudioSource>, audio::AudioError>()>&
        snapshot) {
  std::vector<recording::InputSource> out;
  auto nodes = snapshot();
  if (!nodes) return out;
  for (const audio::AudioSource& node : *nodes) out.push_back(recording::input_source_of(node));
  return out;
}

}  // namespace

// Fills in the PipeWire calls. A hub function passed in is used as it is; without one, the devices
// make a hub of their own on first use.
CaptureDevices pipewire_capture_devices(std::function<audio::TopologyHub*()> topology_hub) {
  CaptureDevices devices;
  devices.snapshot = [] { return audio::snapshot_pipewire_graph(); };
  devices.create_sink = [] { return audio::create_virtual_sink(audio::kCaptureSinkName); };
  devices.capture_main = recording::pipewire_capture_main();
  devices.asr_model_rows = models::installed_asr_model_rows;
  if (topology_hub) {
    devices.topology_hub = std::move(topology_hub);
    return devices;
  }
  // The watchers start with the first recording and then serve every later
  // one until the program ends.
  struct SharedHub {
    std::mutex mutex;
    std::unique_ptr<audio::TopologyHub> hub;
  };
  // CaptureDevices and its functions get copied, and the shared pointer makes every copy use the
  // same hub. The lock keeps two simultaneous first calls from spawning two. The raw pointer
  // returned is good while some copy of this function lives.
  devices.topology_hub = [shared = std::make_shared<SharedHub>()]() -> audio::TopologyHub* {
    std::lock_guard lock(shared->mutex);
    if (!shared->hub) shared->hub = audio::spawn_topology_hub();
    return shared->hub.get();
  };
  return devices;
}

// start.request must not be null, and devices must have create_sink and snapshot set. sources,
// bt_port, route_app_streams, asr_model_rows and topology_hub may be empty; each then falls back
// or is skipped.
std::expected<StartedRecorder, AppError> start_device_capture(profile::AppState& state,
                                                              recording::AudioSources* sources,
                                                              const CaptureDevices& devices,
                                                              const CaptureStart& start) {
  const StartRequest& request = *start.request;
  // Until the recorder takes it over, leaving this function unloads the
  // sink again.
  std::optional<audio::VirtualSink> sink;
  // Without a chosen system source, the recording takes the monitor of a virtual sink made for it.
  if (!request.system_source_id) {
    auto made = devices.create_sink();
    if (!made)
      return std::unexpected(
          AppError::recording(fmt::format("virtual sink: {}", made.error().to_string())));
    sink = std::move(*made);
  }
  // Taken after the sink is made, so that the sink's monitor can be in the list.
  auto nodes = devices.snapshot();
  if (!nodes) {
    return std::unexpected(
        AppError::recording(fmt::format("list sources: {}", nodes.error().to_string())));
  }
  // Read once, so the whole start works from one set of settings even if they change meanwhile.
  const records::MachineSettings machine = profile::current_machine_settings(state);

  const audio::AudioSource* mic = node_with_id(*nodes, request.mic_source_id);
  if (mic == nullptr && sources != nullptr) {
    // The id may be stale (the sound server restarted since the interface
    // listed it); when it is the default microphone the stored key still
    // names the device.
    const std::optional<recording::DefaultMicPair> cached = sources->default_mic_cache_get();
    // Both tests are needed. If the request names id 57, the cache pairs 57 with key K, and the
    // settings still hold K, then the node now named K is used, perhaps with id 81. Any other
    // missing id fails below, rather than recording a device the user did not pick.
    if (cached && cached->id == request.mic_source_id &&
        machine.default_mic_key == cached->device_key) {
      auto found = std::ranges::find(*nodes, cached->device_key, &audio::AudioSource::node_name);
      if (found != nodes->end()) {
        mic = &*found;
        TAMSU_WARN(
            kTarget,
            "recording: requested mic id {} is stale — resolved stored key '{}' to id {} instead",
            request.mic_source_id, cached->device_key, mic->id);
      }
    }
  }
  if (mic == nullptr) {
    return std::unexpected(
        AppError::recording(fmt::format("mic source {} not found", request.mic_source_id)));
  }
  // A copy, because nodes may be replaced after a profile switch, which would leave mic pointing
  // at freed memory.
  audio::AudioSource mic_node = *mic;

  // Stays false unless the node name yields a Bluetooth device stem and a preference is stored for
  // that device on this machine.
  bool narrowband = false;
  if (auto stem = audio::bluez_device_stem(mic_node.node_name))
    narrowband = recording::bt_prefers_cvsd(state.profile_dir(), state.machine_slug(), *stem);
  // The restore function below keeps this raw pointer, so a port passed in must outlive the
  // recording.
  audio::BtProfilePort* bt_port =
      devices.bt_port != nullptr ? devices.bt_port : &audio::system_bt_profile_port();
  auto switched = audio::ensure_bt_mic_profile(mic_node.node_name, narrowband, *bt_port);
  if (!switched) return std::unexpected(AppError::recording(switched.error().to_string()));
  // A failed start leaves the headset on the profile it was switched to;
  // only a recording that ran switches it back.
  std::function<void()> bt_restore;
  // There are two levels here: the outer value says that the call succeeded, the inner one is
  // empty when no switch was made.
  if (*switched) {
    mic_node = (*switched)->mic;
    // A switch can change the nodes, so the list is read again; if that fails, the earlier list
    // still serves to find the system source.
    if (auto fresh = devices.snapshot()) nodes = std::move(fresh);
    bt_restore = [flip = (*switched)->flip, bt_port] { audio::restore_bt_profile(flip, *bt_port); };
  }

  std::uint32_t system_id = 0;
  if (request.system_source_id) {
    system_id = *request.system_source_id;
  } else {
    // sink is set here, because this branch runs under the same condition that created it. A sink
    // named S is looked up by the key S.monitor.
    const std::string monitor = fmt::format("{}.monitor", sink->name);
    auto found = std::ranges::find_if(*nodes, [&](const audio::AudioSource& node) {
      return node.kind == audio::DeviceKind::Monitor && node.key == monitor;
    });
    if (found == nodes->end())
      return std::unexpected(AppError::recording(fmt::format("{} not found", monitor)));
    system_id = found->id;
  }
  // Points into nodes, which must not be reassigned from here until the config has been filled.
  const audio::AudioSource* system = node_with_id(*nodes, system_id);
  if (system == nullptr) {
    return std::unexpected(
        AppError::recording(fmt::format("system source {} not found", system_id)));
  }

  std::unique_ptr<recording::RerouteRequest> reroute;
  // Comes after the source lookups, so a missing source ends the start before any program's output
  // is moved. Failing to move streams is only logged: the recording goes on with an empty moved
  // list.
  if (sink) {
    std::vector<audio::RoutedStream> moved;
    if (devices.route_app_streams) {
      if (auto routed = audio::route_app_streams(sink->name, mic_node.key)) {
        moved = std::move(*routed);
      } else {
        TAMSU_WARN(kTarget, "output reroute: {}", routed.error());
      }
    }
    // Hands over the sink together with the streams that were moved; sink must not be used after
    // this.
    reroute = recording::capture_sink_reroute(std::move(*sink), std::move(moved));
  }

  const std::size_t processors = runtime::available_processors();
  std::optional<std::uint32_t> cpus;
  // A count of 0 means unknown, so the engine choice gets no number rather than zero processors.
  if (processors > 0) cpus = static_cast<std::uint32_t>(processors);
  std::vector<models::SpeechModelRow> rows;
  if (devices.asr_model_rows)
    rows = devices.asr_model_rows(machine, state.profile_dir() / "models");
  const std::optional<models::LiveEngineChoice> choice =
      models::choose_live_engines(rows, machine.asr.whisper, start.hint_terms, cpus);

  recording::RecorderConfig config;
  config.host.app_version = common::program_version();
  config.host.build_sha = common::build_commit();
  config.host.logical_cores = processors;
  config.session_dir = start.session_dir;
  config.session_id = start.session_id;
  // Uses mic_node rather than the request, since the node may have been found by its stored key or
  // replaced by the profile switch.
  config.mic_source_node_name = mic_node.node_name;
  config.mic_source_key = mic_node.key;
  config.mic_source_description = mic_node.description;
  config.mic_source_id = mic_node.id;
  config.system_source_node_name = system->node_name;
  config.system_source_description = system->description;
  config.system_source_id = system->id;
  config.live_terms = start.hint_terms;
  config.output_reroute = std::move(reroute);
  config.live_engines = live_engines_of(choice);
  config.level_store = level_store_for(state.profile_dir());
  config.sample_rate = 16000;
  // The flight recorder serves live speaker naming's diagnostics, so it
  // follows that setting, not the debug level.
  config.flight_recorder_enabled = machine.live_speaker_names;
  // Live speaker naming reads the echo-cancelled microphone as it is written.
  config.live_aec_wavs = machine.live_speaker_names;
  config.aec_mode_override = recorder_aec(machine.aec_mode_override);
  config.capture_main = devices.capture_main;
  config.start_live_pipeline =
      live::live_pipeline_starter(live_clients_of(devices.transducer_client));
  if (devices.topology_hub) config.topology_hub = devices.topology_hub();
  // Captures a copy of the snapshot function, so the recorder does not depend on devices outliving
  // this call.
  config.list_sources = [snapshot = devices.snapshot] { return input_sources(snapshot); };

  auto recorder = recording::start_recorder(std::move(config));
  if (!recorder) return std::unexpected(recording_error_to_app_error(recorder.error()));
  // The restore function leaves here only on success, and it is empty when no profile was
  // switched.
  return StartedRecorder{std::move(*recorder), models::live_label_for(choice),
                         std::move(bt_restore)};
}

std::shared_ptr<RecordingServices> pipewire_recording_services(
    std::shared_ptr<profile::AppState> state, std::shared_ptr<recording::AudioSources> sources,
    std::shared_ptr<PreviewMeterRegistry> meters, TaskSpawner spawn,
    std::function<audio::TopologyHub*()> topology_hub, TransducerClientMaker transducer_client,
    models::SpeechModelRowsPort model_rows) {
  auto services = std::make_shared<RecordingServices>();
  CaptureDevices devices = pipewire_capture_devices(std::move(topology_hub));
  devices.transducer_client = std::move(transducer_client);
  // Replaces the default lookup of installed models only when the caller supplied one.
  if (model_rows) devices.asr_model_rows = std::move(model_rows);
  // Holds shared pointers to the state and the sources, so both live as long as the services do.
  services->start_capture = [state, sources,
                             devices = std::move(devices)](const CaptureStart& start) {
    return start_device_capture(*state, sources.get(), devices, start);
  };
  // Waits up to 5 s for preview meters to let go of the microphone. The result is dropped, so a
  // meter that takes longer is not reported to the caller.
  services->release_preview_meters = [meters] {
    (void)release_preview_meters(*meters, std::chrono::seconds(5));
  };
  services->spawn_task = std::move(spawn);
  return services;
}

// Registers the very objects the services use, so commands that look them up in the shell share
// the same sources and meters. The functions below keep a reference to shell, which must therefore
// outlive the services.
void wire_recording(ShellPort& shell, std::shared_ptr<profile::AppState> state, TaskSpawner spawn) {
  StateRegistry& states = shell.states();
  auto sources = std::make_shared<recording::AudioSources>(make_pipewire_source_graph());
  states.manage(state);
  states.manage(std::make_shared<recording::ActiveRecordingHandle>());
  states.manage(sources);
  states.manage(std::make_shared<ClockStyle>());
  auto meters = std::make_shared<PreviewMeterRegistry>();
  states.manage(meters);
  // Recordings watch devices through the hub the program's set-up made.
  auto hub = [&shell]() -> audio::TopologyHub* {
    auto handle = shell.states().get<TopologyHubHandle>();
    return handle ? handle->hub() : nullptr;
  };
  // Transducer plans get their client from whatever the program registered
  // (nothing: such a plan records without live transcription).
  auto transducer = [&shell](runtime::Runtime& runtime, const models::LiveEnginePlan& plan)
      -> std::shared_ptr<providers_local::StreamingClient> {
    // Also looked up at each call. A null result makes live_clients_of drop the live set if this
    // was the primary plan, or just the fallback if it was that.
    auto clients = shell.states().get<TransducerClients>();
    return clients && clients->make ? clients->make(runtime, plan) : nullptr;
  };
  states.manage(pipewire_recording_services(state, sources, meters, std::move(spawn), hub,
                                            std::move(transducer)));
}

void stop_recording_at_exit(ShellPort& shell) {
  // The quit's own stop: a restart (a profile switch or move) comes here
  // alone, and the new program image would cut off a start still under way
  // or a stop still closing its files.
  auto services = shell.states().get<RecordingServices>();
  // Uses the sleeper the services carry, if there is one, and otherwise the real clock, also when
  // no services were registered.
  on_run_event(shell, services && services->sleeper ? *services->sleeper : common::real_sleeper());
}

}  // namespace tamsu::app
