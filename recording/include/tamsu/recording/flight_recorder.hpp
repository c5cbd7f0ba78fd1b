// The flight recorder: metrics.jsonl of a session folder, one line per
// signal-processing decision or periodic statistic of the recording and its
// finalization. It exists only on machines where live speaker names are on
// (the caller passes that machine setting as the metrics switch); otherwise
// the recorder is disabled and no file is made.
//
// Each line is an object built member by member, so its keys are in
// ascending byte order; 32-bit floats are written widened (0.1f as
// 0.10000000149011612); floats that are not finite, and absent values, are
// null. `t_ms` is the producer's stream position, -1 where there is none.
//
//   FlightRecorder metrics = open_flight_recorder(machine.live_speaker_names, folder);
//   record_mic_switch(metrics, 42, std::nullopt, true);
//   //
//   {"kind":"mic_switch","mic_voice_processed":true,"speech_env_min_seed":null,"t_ms":-1,"to_source_id":42}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/recording/jsonl_writer.hpp"

namespace tamsu::recording {

using FlightRecorder = JsonlWriter;

// A disabled recorder when the switch is off or the file cannot be opened
// (logged as a warning).
FlightRecorder open_flight_recorder(bool metrics_switch, const std::filesystem::path& folder);

// `t_ms` and `kind`, then the payload's members (replacing those two when it
// has them); a payload that is not an object adds nothing.
void emit_flight_event(const FlightRecorder& recorder, std::int64_t t_ms, std::string_view kind,
                       json::JsonValue payload);

struct AecStats {
  std::optional<double> erl_db;
  std::optional<double> erle_db;
  std::optional<double> residual_echo;
  std::optional<std::uint32_t> delay_ms;
};

struct ClockDrift {
  std::uint64_t mic_ns = 0;
  std::uint64_t system_ns = 0;
  std::uint64_t mic_sample = 0;
  std::uint64_t system_sample = 0;
  std::int64_t base_samples = 0;
  std::int64_t divergence_samples = 0;
};

struct EnergyGate {
  std::uint32_t gate_version = 0;
  std::optional<float> speech_dbfs;
  std::optional<float> residue_dbfs;
  std::optional<float> threshold_dbfs;
  std::uint64_t speech_windows = 0;
  std::uint64_t residue_windows = 0;
  bool applied = false;
  std::uint64_t dropped = 0;
};

// kind "session", t_ms 0.
void record_session_start(const FlightRecorder& recorder, std::string_view mic,
                          std::uint32_t mic_source_id, std::string_view system,
                          std::uint32_t sample_rate, std::optional<float> speech_env_min_seed,
                          bool mic_voice_processed);
// kind "mic_switch", t_ms -1.
void record_mic_switch(const FlightRecorder& recorder, std::uint32_t to_source_id,
                       std::optional<float> speech_env_min_seed, bool mic_voice_processed);
// kind "aec".
void record_aec_stats(const FlightRecorder& recorder, std::int64_t t_ms, bool active, bool engaged,
                      std::uint64_t underrun_frames, const AecStats& stats);
// kind "agc"; `track` is "mic" or "system".
void record_agc_step(const FlightRecorder& recorder, std::int64_t t_ms, std::string_view track,
                     float gain, float env, float peak, float env_min);
// kind "clock".
void record_clock_drift(const FlightRecorder& recorder, std::int64_t t_ms, const ClockDrift& drift);
// kind "aec_probe".
void record_aec_probe(const FlightRecorder& recorder, std::int64_t t_ms, std::int64_t offset,
                      float ratio, bool applied);
// kind "energy_gate", t_ms -1.
void record_energy_gate(const FlightRecorder& recorder, const EnergyGate& gate);
// kind "live_append_failure": a live transcript line of `track` ("mic" or
// "system") starting at `t_ms` that could not be written, and how many
// have failed in the recording so far.
void record_live_append_failure(const FlightRecorder& recorder, std::int64_t t_ms,
                                std::string_view track, std::uint64_t failures);
// kind "torn_stream", t_ms -1: an unfinished sealed stream (its path in
// the session folder) read as silence, and how many the session has had
// read so in this process.
void record_torn_stream(const FlightRecorder& recorder, std::string_view file,
                        std::uint64_t torn_streams);
// From now on every unfinished sealed stream read as silence is counted in
// its session's metrics.jsonl, where the session has one (the file is made
// only while the metrics switch is on). The program calls it once.
void count_torn_streams_in_metrics();

// kind "segment_gate".
void record_segment_gate(const FlightRecorder& recorder, std::int64_t t_ms, std::int64_t end_ms,
                         std::optional<float> peak_dbfs, bool kept);

}  // namespace tamsu::recording
