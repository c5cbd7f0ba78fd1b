#include "tamsu/audio/virtual_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "tamsu/audio/capturing_apps.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/logging/log.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kTarget = "audio_engine::virtual_sink";
constexpr std::string_view kNullSinkModule = "module-null-sink";
constexpr std::string_view kLoopbackModule = "module-loopback";
constexpr std::string_view kOwnerKey = "tamsu.owner=";

// The tree that `wpctl status` draws in front of its entries: blanks, the
// default marker "*" and the box-drawing characters │ ├ └ ─.
std::string_view strip_tree(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kBoxChars = {"\u2502", "\u251C", "\u2514",
                                                                "\u2500"};
  while (!line.empty()) {
    const char c = line.front();
    if (c == ' ' || c == '\t' || c == '*') {
      line.remove_prefix(1);
      continue;
    }
    bool stripped = false;
    for (const std::string_view box : kBoxChars) {
      if (line.starts_with(box)) {
        line.remove_prefix(box.size());
        stripped = true;
        break;
      }
    }
    if (!stripped) break;
  }
  return detail::trim(line);
}

enum class Block { Idle, Output, Input };

}  // namespace

std::vector<StreamEntry> parse_wpctl_streams(std::string_view status) {
  std::vector<StreamEntry> entries;
  // One stream waiting for the port line that names its target.
  bool has_pending = false;
  StreamEntry pending;
  Block block = Block::Idle;
  auto flush = [&] {
    if (has_pending) entries.push_back(std::move(pending));
    has_pending = false;
    pending = StreamEntry{};
  };

  for (const std::string_view line : detail::split_lines(status)) {
    const std::string_view text = strip_tree(line);
    if (text.starts_with("Output:")) {
      flush();
      block = Block::Output;
      continue;
    }
    if (text.starts_with("Input:")) {
      flush();
      block = Block::Input;
      continue;
    }
    if (text.empty()) {
      flush();
      block = Block::Idle;
      continue;
    }
    if (block != Block::Output) continue;

    // A port line of the pending stream: "> Sink:playback_FL" names its target.
    if (has_pending && pending.target.empty()) {
      const std::size_t arrow = text.find('>');
      if (arrow != std::string_view::npos) {
        std::string_view target = detail::trim(text.substr(arrow + 1));
        target = detail::trim(target.substr(0, target.find(':')));
        if (!target.empty()) {
          pending.target = std::string(target);
          continue;
        }
      }
    }

    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    auto id = detail::parse_u32(detail::trim(text.substr(0, dot)));
    if (!id) continue;
    flush();
    const std::string_view rest = detail::trim(text.substr(dot + 1));
    const std::size_t open = rest.find('[');
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : rest.find(']', open + 1);
    if (close != std::string_view::npos) {
      entries.push_back(
          StreamEntry{std::string(detail::trim(rest.substr(0, open))),
                      std::string(detail::trim(rest.substr(open + 1, close - open - 1))), *id});
      continue;
    }
    pending = StreamEntry{std::string(rest), {}, *id};
    has_pending = true;
  }
  flush();
  return entries;
}

std::optional<std::uint32_t> find_sink_id_by_prefix(std::string_view status,
                                                    std::string_view prefix) {
  bool in_audio = false;
  bool in_sinks = false;
  for (const std::string_view line : detail::split_lines(status)) {
    if (line.empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      in_audio = detail::trim(line) == "Audio";
      in_sinks = false;
      continue;
    }
    const std::string_view text = strip_tree(line);
    if (text.empty()) continue;
    if (text.ends_with(':')) {
      in_sinks = in_audio && text == "Sinks:";
      if (!in_audio) in_sinks = false;
      continue;
    }
    if (!in_sinks) continue;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    auto id = detail::parse_u32(detail::trim(text.substr(0, dot)));
    if (!id) continue;
    if (detail::trim(text.substr(dot + 1)).starts_with(prefix)) return *id;
  }
  return std::nullopt;
}

namespace {

std::string null_sink_args(std::string_view name) { return fmt::format("sink_name={}", name); }

// Quoted, so that the server reads both properties into the sink's
// property list; the owner is how a later run tells an orphan from a sink
// in use.
std::string null_sink_properties(const SinkOwner& owner) {
  return fmt::format("sink_properties='device.description=Tamsu_Capture {}{}:{}'", kOwnerKey,
                     owner.pid, owner.start_time);
}

std::string loopback_source(std::string_view name) {
  return fmt::format("source={}.monitor", name);
}

std::expected<std::uint32_t, AudioError> load_loopback(std::string_view name) {
  return load_pulse_module(kLoopbackModule, loopback_source(name), "latency_msec=20");
}

bool owner_runs(const SinkOwner& owner) { return running_sink_owner(owner.pid) == owner; }

// Whether the line is an entry "N. name" of a `wpctl status` tree.
bool numbered_entry(std::string_view text) {
  const std::size_t dot = text.find('.');
  return dot != std::string_view::npos && detail::parse_u32(detail::trim(text.substr(0, dot)));
}

// WirePlumber 0.4 lists streams under "Streams:" without the "Output:" and
// "Input:" blocks the stream reader follows: streams are there, but none can
// be read.
bool streams_outside_blocks(std::string_view status) {
  bool in_streams = false;
  bool listed = false;
  for (const std::string_view line : detail::split_lines(status)) {
    const std::string_view text = strip_tree(line);
    if (text.starts_with("Output:") || text.starts_with("Input:")) return false;
    if (text == "Streams:") {
      in_streams = true;
      continue;
    }
    if (!in_streams) continue;
    if (text.empty() || line.front() != ' ' || text.ends_with(':')) {
      in_streams = false;
    } else if (numbered_entry(text)) {
      listed = true;
    }
  }
  return listed;
}

std::expected<std::vector<StreamEntry>, AudioError> read_streams() {
  auto status = wpctl_status_for_routing();
  if (!status) return std::unexpected(status.error());
  auto streams = parse_wpctl_streams(*status);
  if (streams.empty() && streams_outside_blocks(*status)) {
    TAMSU_WARN(kTarget,
               "wpctl status lists streams outside Output:/Input: blocks; application streams are "
               "not routed onto the capture sink");
  }
  return streams;
}

// Whether the stream is left where it is; says why in the log.
bool skipped(const StreamEntry& entry, std::string_view sink_name) {
  if (entry.target == sink_name || entry.target == kCaptureSinkName ||
      entry.target == "Tamsu_Capture") {
    TAMSU_DEBUG(kTarget, "stream {} ({}) not routed: skipped, already on the capture sink",
                entry.id, entry.name);
    return true;
  }
  if (entry.name.empty()) {
    TAMSU_INFO(kTarget, "stream {} ({}) not routed: skipped, no application name", entry.id,
               entry.name);
    return true;
  }
  return false;
}

}  // namespace

SinkOwner this_sink_owner() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return running_sink_owner(pid).value_or(SinkOwner{pid, 0});
}

std::optional<SinkOwner> running_sink_owner(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_proc_stat("/proc", pid);
  if (!stat) return std::nullopt;
  return SinkOwner{pid, stat->start_time};
}

std::optional<SinkOwner> sink_owner_from_args(std::string_view module_args) {
  const std::size_t at = module_args.find(kOwnerKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = module_args.substr(at + kOwnerKey.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits_end = [](std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n;
  };
  auto pid = detail::parse_u32(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  auto start = detail::parse_u64(rest.substr(0, digits_end(rest)));
  if (!pid || !start) return std::nullopt;
  return SinkOwner{*pid, *start};
}

VirtualSink::VirtualSink(VirtualSink&& other) noexcept
    : name(std::move(other.name)),
      null_sink_module(std::exchange(other.null_sink_module, std::nullopt)),
      loopback_module(std::exchange(other.loopback_module, std::nullopt)),
      released(std::exchange(other.released, true)) {}

VirtualSink& VirtualSink::operator=(VirtualSink&& other) noexcept {
  if (this != &other) {
    release_virtual_sink(*this);
    name = std::move(other.name);
    null_sink_module = std::exchange(other.null_sink_module, std::nullopt);
    loopback_module = std::exchange(other.loopback_module, std::nullopt);
    released = std::exchange(other.released, true);
  }
  return *this;
}

VirtualSink::~VirtualSink() { release_virtual_sink(*this); }

std::expected<VirtualSink, AudioError> create_virtual_sink(std::string_view name,
                                                           const SinkOwner& owner) {
  auto exists = sink_exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto modules = list_pulse_modules();
    if (!modules) return std::unexpected(modules.error());
    const std::string sink_arg = null_sink_args(name);
    const std::string source_arg = loopback_source(name);
    // Only a sink whose recorded owner no longer runs is an orphan; one
    // without an owner, or whose owner runs, belongs to someone.
    std::vector<std::uint32_t> dead_sinks;
    bool sink_in_use = false;
    for (const ModuleEntry& module : *modules) {
      if (module.name != kNullSinkModule || module.args.find(sink_arg) == std::string::npos) {
        continue;
      }
      const auto recorded = sink_owner_from_args(module.args);
      if (recorded && !owner_runs(*recorded)) {
        dead_sinks.push_back(module.id);
      } else {
        sink_in_use = true;
      }
    }
    // The loopbacks go first, and only with their sink.
    std::vector<std::uint32_t> orphans;
    if (!dead_sinks.empty() && !sink_in_use) {
      for (const ModuleEntry& module : *modules) {
        if (module.name == kLoopbackModule && module.args.find(source_arg) != std::string::npos) {
          orphans.push_back(module.id);
        }
      }
    }
    orphans.insert(orphans.end(), dead_sinks.begin(), dead_sinks.end());
    if (!orphans.empty()) {
      TAMSU_INFO(kTarget,
                 "sink '{}' exists from a previous run; unloading {} orphan module(s) before "
                 "recreate",
                 name, orphans.size());
      for (const std::uint32_t id : orphans) (void)unload_pulse_module(id);
    }
    auto still = sink_exists(name);
    if (!still) return std::unexpected(still.error());
    if (*still) {
      return std::unexpected(AudioError::subprocess(
          fmt::format("sink {} still exists after orphan cleanup; another process may own it. Run: "
                      "pactl list short modules | grep {}",
                      name, name)));
    }
  }

  auto null_sink =
      load_pulse_module(kNullSinkModule, null_sink_args(name), null_sink_properties(owner));
  if (!null_sink) return std::unexpected(null_sink.error());
  auto loopback = load_loopback(name);
  if (!loopback) {
    (void)unload_pulse_module(*null_sink);
    return std::unexpected(loopback.error());
  }
  return VirtualSink(std::string(name), *null_sink, *loopback);
}

std::expected<void, AudioError> repoint_loopback(VirtualSink& sink) {
  if (sink.released) return {};
  if (const auto old = std::exchange(sink.loopback_module, std::nullopt)) {
    (void)unload_pulse_module(*old);
  }
  auto loopback = load_loopback(sink.name);
  if (!loopback) return std::unexpected(loopback.error());
  sink.loopback_module = *loopback;
  TAMSU_INFO(kTarget, "virtual sink: loopback re-pointed at the current default output");
  return {};
}

void release_virtual_sink(VirtualSink& sink) {
  if (sink.released) return;
  if (const auto loopback = std::exchange(sink.loopback_module, std::nullopt)) {
    (void)unload_pulse_module(*loopback);
  }
  if (const auto null_sink = std::exchange(sink.null_sink_module, std::nullopt)) {
    (void)unload_pulse_module(*null_sink);
  }
  sink.released = true;
}

std::expected<bool, AudioError> move_stream(std::string_view sink_name, std::uint32_t stream_id,
                                            std::string_view stream_name,
                                            std::string_view current_target) {
  auto moved = move_stream_to_sink(stream_id, sink_name);
  if (!moved) return std::unexpected(moved.error());
  if (!moved->success) {
    TAMSU_WARN(kTarget, "could not move stream {} ({}): {}", stream_id, stream_name,
               moved->stderr_text);
    return false;
  }
  TAMSU_INFO(kTarget, "moved stream {} ({}) from {} to {}", stream_id, stream_name, current_target,
             sink_name);
  return true;
}

std::expected<std::vector<RoutedStream>, AudioError> route_app_streams(std::string_view sink_name) {
  auto streams = read_streams();
  if (!streams) return std::unexpected(streams.error());
  std::vector<RoutedStream> routed;
  for (const StreamEntry& entry : *streams) {
    if (skipped(entry, sink_name)) continue;
    auto moved = move_stream(sink_name, entry.id, entry.name, entry.target);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) routed.push_back(RoutedStream{entry.id, entry.target});
  }
  return routed;
}

std::expected<std::optional<std::string>, AudioError> route_stream(std::string_view sink_name,
                                                                   std::uint32_t stream_id) {
  auto streams = read_streams();
  if (!streams) return std::unexpected(streams.error());
  const auto entry = std::find_if(streams->begin(), streams->end(),
                                  [&](const StreamEntry& e) { return e.id == stream_id; });
  if (entry == streams->end()) {
    TAMSU_INFO(kTarget, "stream {} not routed: not found in wpctl status", stream_id);
    return std::nullopt;
  }
  if (skipped(*entry, sink_name)) return std::nullopt;
  auto moved = move_stream(sink_name, entry->id, entry->name, entry->target);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::nullopt;
  return entry->target;
}

void restore_routed_streams(const std::vector<RoutedStream>& streams) {
  if (streams.empty()) return;
  const auto status = wpctl_status_for_restore();
  if (!status) return;
  for (const RoutedStream& stream : streams) {
    // Every sink name begins with the empty text: such a stream would go to
    // whichever sink is listed first. Left alone, the server moves it to the
    // default output when the capture sink goes.
    if (stream.previous_target.empty()) continue;
    if (const auto sink = find_sink_id_by_prefix(*status, stream.previous_target)) {
      move_stream_to_sink_id(stream.stream_id, *sink);
    }
  }
}

}  // namespace tamsu::audio
