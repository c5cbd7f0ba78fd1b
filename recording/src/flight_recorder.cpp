/*
 * Writes a session's diagnostics as one JSON object per line to metrics.jsonl in its folder.
 * Opening yields a recorder that is either live or disabled, and the recording functions accept
 * both, so callers need not check. They shape their arguments into a payload and pass it to one
 * emitter, which adds the time and kind and sends the line to the writer. A separate hook appends
 * a line when a media read reports a torn stream, but only in folders that already have a metrics
 * file.
 */
#include "tamsu/recording/flight_recorder.hpp"

#include <system_error>
#include <utility>

#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/media_reader.hpp"

namespace tamsu::recording {
namespace {

constexpr std::string_view kLogTarget = "recording::flight_recorder";

using Object = json::JsonValue::Object;

// JsonValue holds a float widened and turns a float that is not finite into
// null, which is this file's number form.
template <class T>
json::JsonValue optional_value(const std::optional<T>& value) {
  // An absent value becomes an explicit null, so a line of a given kind has the same keys whether
  // or not the value was measured.
  if (!value) return nullptr;
  return json::JsonValue(*value);
}

}  // namespace

// Never fails towards the caller: with the switch off, or when the file cannot be opened, it
// returns a disabled recorder. Only the second case logs a warning, so metrics trouble does not
// stop a recording.
FlightRecorder open_flight_recorder(bool metrics_switch, const std::filesystem::path& folder) {
  if (!metrics_switch) return FlightRecorder();
  auto writer = spawn_jsonl_writer(folder / "metrics.jsonl", "tamsu-metrics");
  if (!writer) {
    TAMSU_WARN(kLogTarget, "flight recorder open failed ({}) — metrics disabled",
               writer.error().display());
    return FlightRecorder();
  }
  return std::move(*writer);
}

// Joins the time, the kind and the payload's members into one flat object and sends it as a
// compact line.
void emit_flight_event(const FlightRecorder& recorder, std::int64_t t_ms, std::string_view kind,
                       json::JsonValue payload) {
  if (!recorder.enabled()) return;
  Object event;
  event.insert_or_assign("t_ms", json::JsonValue(t_ms));
  event.insert_or_assign("kind", json::JsonValue(kind));
  // Payload members go in last and overwrite equal keys: a payload with t_ms 9 sent at time 5 is
  // written with 9. A payload that is not an object, such as a list, adds nothing, and the line
  // still goes out with its time and kind.
  if (Object* members = payload.as_object()) {
    for (auto& [key, value] : *members) event.insert_or_assign(key, std::move(value));
  }
  send_jsonl_record(recorder, json::write_json_compact(json::JsonValue(std::move(event))));
}

void record_session_start(const FlightRecorder& recorder, std::string_view mic,
                          std::uint32_t mic_source_id, std::string_view system,
                          std::uint32_t sample_rate, std::optional<float> speech_env_min_seed,
                          bool mic_voice_processed) {
  // The emitter makes the same check, but by then the payload would have been built; returning
  // here spares a disabled recorder that work. The functions below do likewise.
  if (!recorder.enabled()) return;
  // The session line is stamped 0, as the start that later times count from.
  emit_flight_event(recorder, 0, "session",
                    Object{{"mic", mic},
                           {"mic_source_id", mic_source_id},
                           {"system", system},
                           {"sample_rate", sample_rate},
                           {"speech_env_min_seed", optional_value(speech_env_min_seed)},
                           {"mic_voice_processed", mic_voice_processed}});
}

void record_mic_switch(const FlightRecorder& recorder, std::uint32_t to_source_id,
                       std::optional<float> speech_env_min_seed, bool mic_voice_processed) {
  if (!recorder.enabled()) return;
  // The function is given no time, so the line carries -1, which cannot be mistaken for a moment
  // in the session. The energy gate and torn stream lines do the same.
  emit_flight_event(recorder, -1, "mic_switch",
                    Object{{"to_source_id", to_source_id},
                           {"speech_env_min_seed", optional_value(speech_env_min_seed)},
                           {"mic_voice_processed", mic_voice_processed}});
}

void record_aec_stats(const FlightRecorder& recorder, std::int64_t t_ms, bool active, bool engaged,
                      std::uint64_t underrun_frames, const AecStats& stats) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, t_ms, "aec",
                    Object{{"active", active},
                           {"engaged", engaged},
                           {"underrun_frames", underrun_frames},
                           {"erl_db", optional_value(stats.erl_db)},
                           {"erle_db", optional_value(stats.erle_db)},
                           {"residual_echo", optional_value(stats.residual_echo)},
                           {"delay_ms", optional_value(stats.delay_ms)}});
}

void record_agc_step(const FlightRecorder& recorder, std::int64_t t_ms, std::string_view track,
                     float gain, float env, float peak, float env_min) {
  if (!recorder.enabled()) return;
  // Floats are widened to double, so a gain of 0.1f is written as 0.10000000149011612. A NaN or
  // infinite level is written as null, as JSON has no number for it.
  emit_flight_event(
      recorder, t_ms, "agc",
      Object{{"track", track}, {"gain", gain}, {"env", env}, {"peak", peak}, {"env_min", env_min}});
}

void record_clock_drift(const FlightRecorder& recorder, std::int64_t t_ms,
                        const ClockDrift& drift) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, t_ms, "clock",
                    Object{{"mic_ns", drift.mic_ns},
                           {"system_ns", drift.system_ns},
                           {"mic_sample", drift.mic_sample},
                           {"system_sample", drift.system_sample},
                           {"base_samples", drift.base_samples},
                           {"divergence_samples", drift.divergence_samples}});
}

void record_aec_probe(const FlightRecorder& recorder, std::int64_t t_ms, std::int64_t offset,
                      float ratio, bool applied) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, t_ms, "aec_probe",
                    Object{{"offset", offset}, {"ratio", ratio}, {"applied", applied}});
}

void record_energy_gate(const FlightRecorder& recorder, const EnergyGate& gate) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, -1, "energy_gate",
                    Object{{"gate_version", gate.gate_version},
                           {"speech_dbfs", optional_value(gate.speech_dbfs)},
                           {"residue_dbfs", optional_value(gate.residue_dbfs)},
                           {"threshold_dbfs", optional_value(gate.threshold_dbfs)},
                           {"speech_windows", gate.speech_windows},
                           {"residue_windows", gate.residue_windows},
                           {"applied", gate.applied},
                           {"dropped", gate.dropped}});
}

void record_segment_gate(const FlightRecorder& recorder, std::int64_t t_ms, std::int64_t end_ms,
                         std::optional<float> peak_dbfs, bool kept) {
  if (!recorder.enabled()) return;
  // The segment's start serves as the line's own time, so only its end needs a member in the
  // payload.
  emit_flight_event(
      recorder, t_ms, "segment_gate",
      Object{{"end_ms", end_ms}, {"peak_dbfs", optional_value(peak_dbfs)}, {"kept", kept}});
}

void record_live_append_failure(const FlightRecorder& recorder, std::int64_t t_ms,
                                std::string_view track, std::uint64_t failures) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, t_ms, "live_append_failure",
                    Object{{"failures", failures}, {"track", std::string(track)}});
}

void record_torn_stream(const FlightRecorder& recorder, std::string_view file,
                        std::uint64_t torn_streams) {
  if (!recorder.enabled()) return;
  emit_flight_event(recorder, -1, "torn_stream",
                    Object{{"file", std::string(file)}, {"torn_streams", torn_streams}});
}

// Installs the observer that sealfile calls on a torn stream. The lambda captures nothing and
// works only from its arguments, so it stays valid however long it is installed; passing an empty
// observer removes it.
void count_torn_streams_in_metrics() {
  sealfile::set_torn_stream_observer(
      [](const std::filesystem::path& folder, std::string_view relative, std::uint64_t count) {
        std::error_code error;
        // Opening a recorder creates the file, so without this check a session recorded with
        // metrics off would gain one just by being read. The status is taken without following
        // links, so a symbolic link under this name does not count as a metrics file.
        const auto status = std::filesystem::symlink_status(folder / "metrics.jsonl", error);
        if (error || !std::filesystem::is_regular_file(status)) return;
        // The recorder is a temporary that lives for this one line and is released at the end of
        // the statement. The new line lands after those already there.
        record_torn_stream(open_flight_recorder(true, folder), relative, count);
      });
}

}  // namespace tamsu::recording
