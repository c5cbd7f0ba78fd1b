/*
 * Turns a session's telemetry events into JSON lines, appends them to the session's file and trims
 * that file when the session is cut. Each event becomes one compact object: write_telemetry_event
 * writes the members shared by all kinds, then a visitor adds those of the event's own type. Lines
 * are handed to the writer that open_telemetry starts. Trimming reads the lines back under the
 * session lock, filters the word records by start time and rewrites the file, so it depends on the
 * member names and array order used when writing. The host facts carried by the header event come
 * from /etc/os-release, /proc/cpuinfo and the caller.
 */
#include "tamsu/recording/telemetry.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "tamsu/common/time.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "recording::telemetry";
constexpr std::string_view kFileName = "telemetry.jsonl";

void write_engine(json::Writer& w, const EngineInfo& engine) {
  w.begin_object();
  w.member("engine", engine.engine);
  w.member("model", engine.model);
  w.end_object();
}

// Adds one event's members to an object the caller has already opened and will close. There is one
// overload per event type, so std::visit does not compile if an alternative of the variant is left
// without one.
struct WriteMembers {
  json::Writer& w;

  void operator()(const TelemetryHeader& e) const {
    const HostInfo& host = e.host;
    const RecordingInfo& rec = e.recording;
    w.member("app_version", host.app_version);
    w.member("build_sha", host.build_sha);
    w.member("os", host.os);
    w.member("os_version", host.os_version);
    w.member("arch", host.arch);
    w.member("cpu_model", host.cpu_model);
    w.member("logical_cores", host.logical_cores);
    w.member("physical_cores", host.physical_cores);
    w.member("session_id", rec.session_id);
    w.member("session_start_wall_ms", rec.session_start_wall_ms);
    w.member("live_mode", rec.live_mode);
    // The key is written with or without an engine, with null as its value when there is none, so
    // a reader finds the same members in each header.
    w.key("engine");
    if (rec.engine) {
      write_engine(w, *rec.engine);
    } else {
      w.write_null();
    }
    w.key("fallbacks");
    w.write_list(rec.fallbacks, write_engine);
    w.member("mic_device", rec.mic_device);
    w.member("system_device", rec.system_device);
    w.member("sample_rate", rec.sample_rate);
  }
  void operator()(const TelemetryAnchor& e) const {
    w.member("track", records::track_label(e.track));
    w.member("audio_ms", e.audio_ms);
  }
  void operator()(const TelemetryWords& e) const {
    w.member("track", records::track_label(e.track));
    w.member("engine", e.engine);
    w.key("words");
    // A word is a positional array: text, start, end, first seen. word_starts_before reads the
    // start at index 1, so changing this order breaks trimming.
    w.write_list(e.words, [](json::Writer& out, const records::WordTiming& word) {
      out.begin_list();
      out.write(word.text);
      out.write(word.start_ms);
      out.write(word.end_ms);
      out.write(word.first_seen_ms);
      out.end_list();
    });
  }
  void operator()(const TelemetryDecode& e) const {
    w.member("track", records::track_label(e.track));
    w.member("engine", e.engine);
    w.member("decoded_ms", e.decoded_ms);
    w.member("step_ms", e.step_ms);
    w.key("cost_ms");
    w.write_list(e.cost_ms, [](json::Writer& out, std::uint32_t cost) { out.write(cost); });
    w.member("backlog_ms", e.backlog_ms);
  }
  void operator()(const TelemetryResult& e) const {
    w.member("track", records::track_label(e.track));
    w.member("engine", e.engine);
    w.member("audio_end_ms", e.audio_end_ms);
    w.member("fed_ms", e.fed_ms);
    w.member("final", e.is_final);
    w.member("words", e.words);
  }
  void operator()(const TelemetryProc& e) const {
    w.member("cpu_pct", e.cpu_pct);
    w.member("rss_mb", e.rss_mb);
    w.member("threads", e.threads);
    w.key("thread_cpu");
    w.write_list(e.thread_cpu, [](json::Writer& out, const std::pair<std::string, float>& group) {
      out.begin_list();
      out.write(group.first);
      out.write(group.second);
      out.end_list();
    });
  }
  void operator()(const TelemetryStage& e) const { w.member("stage", e.stage); }
  void operator()(const TelemetryEnd& e) const { w.member("dropped", e.dropped); }
};

// The names are looked up by variant index, so they must stay in the order of TelemetryEvent's
// alternatives; a new alternative without a name would read past the array. trimmed_line matches
// the name "words" literally.
std::string_view event_kind(const TelemetryEvent& event) {
  constexpr std::string_view kinds[] = {"header", "anchor", "words", "decode",
                                        "result", "proc",   "stage", "end"};
  return kinds[event.index()];
}

// "KEY=value" or KEY="value" of an os-release style file.
std::string os_release_value(const fs::path& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The length test keeps line[key.size()] inside the line, and the '=' test stops a key from
    // matching a longer one that begins with it. VERSION_ID="24.04" yields 24.04; the first match
    // wins, and a missing file or key yields an empty string.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string value = line.substr(key.size() + 1);
    // Two characters are required so that a lone quote is not taken for both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// The text after "name<blanks>: " on a /proc/cpuinfo line, if the line is
// about `name`.
std::optional<std::string> cpuinfo_field(const std::string& line, std::string_view name) {
  if (line.compare(0, name.size(), name) != 0) return std::nullopt;
  const std::size_t colon = line.find(':', name.size());
  if (colon == std::string::npos) return std::nullopt;
  // Only blanks may stand between the name and the colon: asking for "model" on a "model name : X"
  // line stops at the 'n' and finds nothing.
  for (std::size_t i = name.size(); i < colon; ++i) {
    if (line[i] != ' ' && line[i] != '\t') return std::nullopt;
  }
  std::size_t begin = colon + 1;
  while (begin < line.size() && line[begin] == ' ') ++begin;
  return line.substr(begin);
}

// Whether a word entry of a "words" record starts before the cut: an array
// of two or more whose second element is a non-negative integer.
bool word_starts_before(const json::JsonValue& entry, std::uint64_t cut_ms) {
  const json::JsonValue::List* fields = entry.as_list();
  if (fields == nullptr || fields->size() < 2) return false;
  const json::JsonValue& start = (*fields)[1];
  // The kind is tested before as_u64 is dereferenced. The comparison is strict: with a cut at
  // 5000, a word starting at 4999 stays, even if it ends later, and one starting at 5000 goes.
  return start.kind() == json::JsonValue::Kind::U64 && *start.as_u64() < cut_ms;
}

// The line to keep in place of `line`, or none to drop it.
std::optional<std::string> trimmed_line(const std::string& line, std::uint64_t cut_ms) {
  auto parsed = json::parse_json(line);
  // A line that does not parse, such as one only half written, is dropped here, while valid JSON
  // that is not an object is kept as it stands.
  if (!parsed) return std::nullopt;
  json::JsonValue::Object* record = parsed->as_object();
  if (record == nullptr) return line;
  const json::JsonValue* kind = parsed->find("kind");
  if (kind == nullptr || kind->as_string() == nullptr || *kind->as_string() != "words") {
    // Records of other kinds pass through unchanged, whatever times they carry.
    return line;
  }
  auto words = record->find("words");
  if (words == record->end()) return std::nullopt;
  json::JsonValue::List* entries = words->second.as_list();
  if (entries == nullptr || entries->empty()) return std::nullopt;
  // The list is edited inside the parsed record, so writing that record out gives the shortened
  // line. With a cut at 5000, starts of 4200, 4900 and 5300 leave the first two; a record left
  // with no words is dropped whole.
  std::erase_if(*entries,
                [&](const json::JsonValue& entry) { return !word_starts_before(entry, cut_ms); });
  if (entries->empty()) return std::nullopt;
  return json::write_json_compact(*parsed);
}

// The record lines of the file; none when it does not exist.
std::expected<std::optional<std::vector<std::string>>, syncsafe::IoError> read_telemetry_lines(
    const fs::path& path) {
  auto lines = sealfile::read_record_lines(path);
  if (!lines) {
    // A missing file is an ordinary outcome here, kept apart from a real read error so that
    // trimming can succeed with nothing to do.
    if (lines.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(lines.error());
  }
  return std::move(lines->lines);
}

}  // namespace

HostInfo gather_host_info(std::string app_version, std::string build_sha) {
  HostInfo host;
  host.app_version = std::move(app_version);
  host.build_sha = std::move(build_sha);
  host.os_version = os_release_value("/etc/os-release", "VERSION_ID");
  host.logical_cores = runtime::available_processors();

  std::ifstream cpuinfo("/proc/cpuinfo");
  // Pairs of socket and core id, since core ids repeat across sockets and hyperthreads share both.
  // Two sockets of four cores with two threads each list 16 processors but leave 8 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (auto model = cpuinfo_field(line, "model name"); model && host.cpu_model.empty()) {
      host.cpu_model = *model;
    } else if (auto id = cpuinfo_field(line, "physical id")) {
      physical_id = *id;
    } else if (auto core = cpuinfo_field(line, "core id")) {
      cores.emplace(physical_id, *core);
    } else if (line.empty()) {
      // A blank line ends one processor's block; clearing the id keeps it from being carried over
      // to a processor that lists none.
      physical_id.clear();
    }
  }
  // Some architectures list no core ids; the field then keeps its default instead of claiming zero
  // cores.
  if (!cores.empty()) host.physical_cores = cores.size();
  return host;
}

// A wall clock set before 1970 is reported as 0, not as a negative time.
std::int64_t telemetry_wall_ms(const common::Clock& clock) {
  return std::max<std::int64_t>(0, common::unix_millis(clock.wall_now()));
}

// Failure to open is logged and not returned: the caller gets a default-constructed writer and the
// recording goes on.
TelemetryWriter open_telemetry(const fs::path& folder) {
  auto writer = spawn_jsonl_writer(folder / kFileName, "tamsu-telemetry");
  if (!writer) {
    TAMSU_WARN(kLogTarget, "telemetry open failed ({}); this session records none",
               writer.error().display());
    return TelemetryWriter();
  }
  return std::move(*writer);
}

std::string write_telemetry_event(std::int64_t wall_ms, const TelemetryEvent& event) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("v", std::uint32_t{1});
  w.member("wall_ms", wall_ms);
  w.member("kind", event_kind(event));
  // The event's members land in the same object as v, wall_ms and kind, so none of them may reuse
  // those names.
  std::visit(WriteMembers{w}, event);
  w.end_object();
  // Texts, integers and floats only: nothing here can fail.
  auto line = std::move(w).finish();
  return line ? std::move(*line) : std::string();
}

void append_telemetry_stage(const TelemetryWriter& writer, std::string_view stage,
                            const common::Clock& clock) {
  send_jsonl_record(
      writer, write_telemetry_event(telemetry_wall_ms(clock), TelemetryStage{std::string(stage)}));
}

std::expected<void, syncsafe::IoError> trim_telemetry_at_cut(const fs::path& folder,
                                                             std::uint64_t cut_ms) {
  const fs::path path = folder / kFileName;
  // Held over the read as well as the rewrite, so a stage appended meanwhile
  // is not lost by the rewrite.
  std::optional<sealfile::SessionFolderLock> lock = sealfile::lock_session_for_path(path);
  auto lines = read_telemetry_lines(path);
  if (!lines) return std::unexpected(lines.error());
  // With no telemetry file there is nothing to trim, and none is created.
  if (!*lines) return {};
  std::vector<std::string> kept;
  kept.reserve((*lines)->size());
  for (const std::string& line : **lines) {
    if (auto out = trimmed_line(line, cut_ms)) kept.push_back(std::move(*out));
  }
  // The lock is still held here and is released only on return, after the rewrite has finished.
  return sealfile::rewrite_record_file(path, kept);
}

}  // namespace tamsu::recording
