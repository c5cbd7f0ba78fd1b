// The device side of a recording's start on PipeWire: the microphone and
// the system source found in a graph snapshot (the virtual capture sink
// made when no system source was chosen), a Bluetooth headset switched to
// a profile with a microphone, the live engines chosen, and the recorder
// started on the capture engine. Also the start-up wiring that registers
// the recording's shared objects for the program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/recording/capture_port.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::app {

// Builds the transducer's streaming client of a plan on the live pipeline's
// runtime. The transducer runs on onnxruntime, which only the programs
// that ship it link, so the program hands this in.
using TransducerClientMaker = std::function<std::shared_ptr<providers_local::StreamingClient>(
    runtime::Runtime&, const models::LiveEnginePlan&)>;

// The program's maker of transducer clients, registered as a state by the
// part of the program that links onnxruntime; recordings look it up at
// their start, so the order of start-up does not matter.
struct TransducerClients {
  static constexpr std::string_view state_name = "TransducerClients";
  TransducerClientMaker make;
};

// The sound-server operations of the start; tests replace some.
struct CaptureDevices {
  std::function<std::expected<std::vector<audio::AudioSource>, audio::AudioError>()> snapshot;
  // Makes the "tamsu-capture" sink with its loopback.
  std::function<std::expected<audio::VirtualSink, audio::AudioError>()> create_sink;
  // Null: `pactl` on this system.
  audio::BtProfilePort* bt_port = nullptr;
  recording::CaptureThreadMain capture_main;
  // The installed speech models, the active one first; on PipeWire
  // `installed_asr_model_rows` (complete and checked against the compiled
  // catalogue) unless the program names its own. Unset: none, and
  // recordings run record-only.
  models::SpeechModelRowsPort asr_model_rows;
  // Empty: a transducer plan gives no live client (the recording then runs
  // without live transcription).
  TransducerClientMaker transducer_client;
  // The device watchers a recording subscribes to; null: none.
  std::function<audio::TopologyHub*()> topology_hub;
  // Whether playing applications are moved onto the virtual sink at start.
  bool route_app_streams = true;
};

// `topology_hub` answers the hub recordings subscribe to; unset, the first
// recording starts one of its own.
CaptureDevices pipewire_capture_devices(std::function<audio::TopologyHub*()> topology_hub = {});

// Resolves the devices of `start`, chooses the live engines and starts the
// recorder. Errors are the start's: Recording "virtual sink: {}", "list
// sources: {}", "mic source {} not found", the Bluetooth error's text,
// "{} not found" (the sink's monitor), "system source {} not found", or the
// recorder's. `sources` (may be null) answers the stale-id recovery of the
// microphone.
[[nodiscard]] std::expected<StartedRecorder, AppError> start_device_capture(
    profile::AppState& state, recording::AudioSources* sources, const CaptureDevices& devices,
    const CaptureStart& start);

class PreviewMeterRegistry;

// The services of the program: the start above on PipeWire, the preview
// meters of `meters` released first, tasks spawned with `spawn`. The live
// engines come from `model_rows` (unset: the compiled catalogue's models),
// so a program with a catalogue of its own records live with the models
// it downloads and finalizes with.
std::shared_ptr<RecordingServices> pipewire_recording_services(
    std::shared_ptr<profile::AppState> state, std::shared_ptr<recording::AudioSources> sources,
    std::shared_ptr<PreviewMeterRegistry> meters, TaskSpawner spawn,
    std::function<audio::TopologyHub*()> topology_hub = {},
    TransducerClientMaker transducer_client = {}, models::SpeechModelRowsPort model_rows = {});

// Registers, in this order, AppState, ActiveRecordingHandle, AudioSources
// (on PipeWire), ClockStyle, PreviewMeterRegistry and RecordingServices
// (whose recordings use the TopologyHubHandle registered later, at set-up).
void wire_recording(ShellPort& shell, std::shared_ptr<profile::AppState> state, TaskSpawner spawn);

// Stops and flushes a recording still running when the program ends, as
// the quit's `on_run_event` does: after a start in progress, and not before
// a stop under way has closed its files.
void stop_recording_at_exit(ShellPort& shell);

}  // namespace tamsu::app
