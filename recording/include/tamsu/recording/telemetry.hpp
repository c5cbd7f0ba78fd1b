// Session telemetry: telemetry.jsonl of every session folder, the
// performance record of a recording and its finalization. A header about the
// machine and the set-up, live recognition timing per track, the words of
// each final with the time they were first shown, process resource samples,
// finalization stages and a closing record with the number of records lost.
//
// Each record is one compact line whose members come in a fixed order: `v`
// (1), `wall_ms`, `kind`, then the kind's own members. 32-bit floats are
// written in their own shortest form (0.1f as 0.1); floats that are not
// finite, and absent values, are null.
//
//   TelemetryWriter telemetry = open_telemetry(folder);
//   if (telemetry.enabled()) send_jsonl_record(telemetry, write_telemetry_event(wall_ms, event));
//
// The "words" records hold what was said. They never go into a log, and a
// cut of the session trims them with the transcript (trim_telemetry_at_cut).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/jsonl_writer.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/records/word_timing.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

using TelemetryWriter = JsonlWriter;

struct EngineInfo {
  std::string engine;
  std::string model;
  bool operator==(const EngineInfo&) const = default;
};

// The machine, gathered once at the recording's start.
struct HostInfo {
  std::string app_version;
  std::string build_sha;
  std::string os = "linux";
  std::string os_version;  // empty when the system does not say
  std::string arch = "x86_64";
  std::string cpu_model;  // empty when none is reported
  std::uint64_t logical_cores = 0;
  std::optional<std::uint64_t> physical_cores;
  bool operator==(const HostInfo&) const = default;
};

// The recording's set-up.
struct RecordingInfo {
  std::string session_id;
  std::int64_t session_start_wall_ms = 0;
  std::string live_mode;             // "off" or "realtime"
  std::optional<EngineInfo> engine;  // none when live transcription is off
  std::vector<EngineInfo> fallbacks;
  std::string mic_device;
  std::string system_device;
  std::uint32_t sample_rate = 16000;
  bool operator==(const RecordingInfo&) const = default;
};

// The variants, by `kind`.
struct TelemetryHeader {
  HostInfo host;
  RecordingInfo recording;
};
struct TelemetryAnchor {
  records::Track track = records::Track::Mic;
  std::uint32_t audio_ms = 0;
};
struct TelemetryWords {
  records::Track track = records::Track::Mic;
  std::string engine;
  std::vector<records::WordTiming> words;
};
struct TelemetryDecode {
  records::Track track = records::Track::Mic;
  std::string engine;
  std::uint32_t decoded_ms = 0;
  std::uint32_t step_ms = 0;
  std::vector<std::uint32_t> cost_ms;
  std::uint32_t backlog_ms = 0;
};
struct TelemetryResult {
  records::Track track = records::Track::Mic;
  std::string engine;
  std::uint32_t audio_end_ms = 0;
  std::uint32_t fed_ms = 0;
  bool is_final = false;  // written as "final"
  std::uint32_t words = 0;
};
// One process sample (the sampler's ProcSample).
struct TelemetryProc {
  float cpu_pct = 0;
  float rss_mb = 0;
  std::optional<std::uint32_t> threads;
  std::vector<std::pair<std::string, float>> thread_cpu;  // group name, percent
};
struct TelemetryStage {
  std::string stage;
};
struct TelemetryEnd {
  std::uint64_t dropped = 0;
};

using TelemetryEvent =
    std::variant<TelemetryHeader, TelemetryAnchor, TelemetryWords, TelemetryDecode, TelemetryResult,
                 TelemetryProc, TelemetryStage, TelemetryEnd>;

// The machine's facts: os-release's VERSION_ID, the first processor's model
// name, the processors this process may run on, and the distinct physical
// cores (none when /proc/cpuinfo does not tell them).
HostInfo gather_host_info(std::string app_version, std::string build_sha);

// Wall-clock Unix milliseconds, 0 before the epoch.
std::int64_t telemetry_wall_ms(const common::Clock& clock);

// Starts the "tamsu-telemetry" writer on the folder's telemetry.jsonl; a
// disabled writer (and a warning) when the file cannot be opened.
TelemetryWriter open_telemetry(const std::filesystem::path& folder);

// The record's line, without its line feed.
std::string write_telemetry_event(std::int64_t wall_ms, const TelemetryEvent& event);

// Sends one "stage" record through the session's one writer: the
// recorder's while it records, else (finalization) one opened with
// `open_telemetry` for the stages and dropped when they are done.
void append_telemetry_stage(const TelemetryWriter& writer, std::string_view stage,
                            const common::Clock& clock = common::real_clock());

// Removes the words starting at or after `cut_ms` from the "words" records
// (a record left without words goes); other records stay byte for byte, and
// lines that are not whole JSON values go. A session without the file is
// left as it is.
[[nodiscard]] std::expected<void, syncsafe::IoError> trim_telemetry_at_cut(
    const std::filesystem::path& folder, std::uint64_t cut_ms);

}  // namespace tamsu::recording
