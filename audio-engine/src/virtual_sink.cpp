#include "tamsu/audio/virtual_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "tamsu/audio/capturing_apps.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/logging/log.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kTarget = "audio_engine::virtual_sink";
constexpr std::string_view kNullSinkModule = "module-null-sink";
constexpr std::string_view kLoopbackModule = "module-loopback";
constexpr std::string_view kOwnerKey = "tamsu.owner=";
constexpr std::string_view kMonitorSuffix = ".monitor";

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

  for (const std::string_view line : common::split_lines(status)) {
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
  for (const std::string_view line : common::split_lines(status)) {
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

const ModuleEntry* listed_module(const std::vector<ModuleEntry>& modules,
                                 std::optional<std::uint32_t> id) {
  if (!id) return nullptr;
  const auto module = std::find_if(modules.begin(), modules.end(),
                                   [&](const ModuleEntry& entry) { return entry.id == *id; });
  return module == modules.end() ? nullptr : &*module;
}

// Whether the server lists the sink's null sink, of its name and owner,
// under the id it holds: the server that gave the sink its ids.
bool lists_own_sink(const std::vector<ModuleEntry>& modules, const VirtualSink& sink) {
  const ModuleEntry* module = listed_module(modules, sink.null_sink_module);
  return module != nullptr && module->name == kNullSinkModule &&
         module_arg(module->args, "sink_name") == sink.name &&
         sink_owner_from_args(module->args) == sink.owner;
}

// The same of the loopback of the sink's monitor, on that server.
bool lists_own_loopback(const std::vector<ModuleEntry>& modules, const VirtualSink& sink) {
  const ModuleEntry* module = listed_module(modules, sink.loopback_module);
  return module != nullptr && lists_own_sink(modules, sink) && module->name == kLoopbackModule &&
         module_arg(module->args, "source") == sink.name + std::string(kMonitorSuffix);
}

// Whether the loopback of `module` already plays into the default output:
// the session manager moves a loopback that names no sink along with the
// default, so that a change of the default mostly finds it there. Reloaded
// then, it would only unlink and relink the sink's monitor while players
// link to the sink, and a player linking at that moment (as many do in the
// seconds after a sound server restart, when the sink is made again and the
// defaults change) was seen to stop reading and play silence for good,
// though it stayed linked. When it cannot be told, the loopback is
// reloaded as before.
bool loopback_plays_into_default(std::uint32_t module) {
  auto inputs = list_sink_inputs();
  if (!inputs) return false;
  const auto input = std::find_if(inputs->begin(), inputs->end(),
                                  [&](const SinkInput& i) { return i.owner_module == module; });
  if (input == inputs->end()) return false;
  auto default_sink = run_pactl_query({"get-default-sink"});
  auto sinks = list_sink_names();
  if (!default_sink || !sinks) return false;
  const std::string_view name = detail::trim(*default_sink);
  const bool there = !name.empty() && std::any_of(sinks->begin(), sinks->end(), [&](const auto& s) {
    return s.first == input->sink && s.second == name;
  });
  if (there) {
    TAMSU_DEBUG(kTarget,
                "virtual sink: loopback left in place, it plays into the default output {}", name);
  }
  return there;
}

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
  for (const std::string_view line : common::split_lines(status)) {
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

// One stream a routing pass may move.
struct Playback {
  StreamEntry entry;
  std::uint32_t move_id = 0;  // what the mover takes: the node id (wpctl), the index (pactl)
  bool capture_loopback = false;
  bool feeds_mic = false;  // plays into the sink the microphone records
};

// The sink the microphone records, when it records one (a monitor, or a
// source remapped from one); none when it cannot be told, so that the
// streams are routed as before.
std::optional<std::string> mic_feed(std::string_view mic_source) {
  if (mic_source.empty()) return std::nullopt;
  std::vector<ModuleEntry> modules;
  if (!mic_source.ends_with(kMonitorSuffix)) {
    auto listed = list_pulse_modules();
    if (!listed) {
      TAMSU_WARN(kTarget, "could not tell which sink feeds the microphone: {}", listed.error());
      return std::nullopt;
    }
    modules = std::move(*listed);
  }
  return sink_feeding_source(mic_source, modules);
}

std::string_view listing_name(StreamMover mover) {
  return mover == StreamMover::Wpctl ? "wpctl status" : "pactl list sink-inputs";
}

// The node ids of the loopbacks that play the sink's monitor back out: moved
// into the sink, one would feed the sink into itself.
std::expected<std::vector<std::uint32_t>, AudioError> capture_loopback_nodes(
    const std::vector<SinkInput>& inputs, std::string_view sink_name) {
  std::vector<std::uint32_t> nodes;
  if (std::none_of(inputs.begin(), inputs.end(),
                   [](const SinkInput& input) { return input.owner_module.has_value(); })) {
    return nodes;
  }
  auto modules = list_pulse_modules();
  if (!modules) return std::unexpected(modules.error());
  const std::string source_arg = loopback_source(sink_name);
  for (const SinkInput& input : inputs) {
    const bool ours = std::any_of(modules->begin(), modules->end(), [&](const ModuleEntry& m) {
      return input.owner_module == m.id && m.name == kLoopbackModule &&
             m.args.find(source_arg) != std::string::npos;
    });
    if (ours) nodes.push_back(input.node_id);
  }
  return nodes;
}

bool listed(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::expected<std::vector<Playback>, AudioError> read_wpctl_streams(
    std::string_view sink_name, const std::optional<std::string>& feed) {
  auto status = wpctl_status_for_routing();
  if (!status) return std::unexpected(status.error());
  auto streams = parse_wpctl_streams(*status);
  if (streams.empty() && streams_outside_blocks(*status)) {
    TAMSU_WARN(kTarget,
               "wpctl status lists streams outside Output:/Input: blocks; application streams are "
               "not routed onto the capture sink");
  }
  std::vector<Playback> playbacks;
  if (streams.empty()) return playbacks;
  auto inputs = list_sink_inputs();
  if (!inputs) return std::unexpected(inputs.error());
  auto loopbacks = capture_loopback_nodes(*inputs, sink_name);
  if (!loopbacks) return std::unexpected(loopbacks.error());
  // `wpctl status` names a stream's sink by its description; the sink's
  // name comes from pipewire-pulse's listing of the stream.
  std::optional<std::uint32_t> feed_index;
  if (feed) {
    auto sinks = list_sink_names();
    if (!sinks) return std::unexpected(sinks.error());
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const auto& s) { return s.second == *feed; });
    if (sink != sinks->end()) feed_index = sink->first;
  }
  for (StreamEntry& entry : streams) {
    const std::uint32_t id = entry.id;
    const auto input = std::find_if(inputs->begin(), inputs->end(),
                                    [&](const SinkInput& i) { return i.node_id == id; });
    const bool feeds = feed_index && input != inputs->end() && input->sink == *feed_index;
    playbacks.push_back(Playback{std::move(entry), id, listed(*loopbacks, id), feeds});
  }
  return playbacks;
}

// pipewire-pulse names each stream's sink by its index; the target is the
// sink's name, which is also what moves the stream back.
std::expected<std::vector<Playback>, AudioError> read_pulse_streams(
    std::string_view sink_name, const std::optional<std::string>& feed) {
  auto inputs = list_sink_inputs();
  if (!inputs) return std::unexpected(inputs.error());
  std::vector<Playback> playbacks;
  if (inputs->empty()) return playbacks;
  auto sinks = list_sink_names();
  if (!sinks) return std::unexpected(sinks.error());
  auto loopbacks = capture_loopback_nodes(*inputs, sink_name);
  if (!loopbacks) return std::unexpected(loopbacks.error());
  for (SinkInput& input : *inputs) {
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const auto& s) { return s.first == input.sink; });
    std::string target = sink != sinks->end() ? sink->second : std::string();
    const bool feeds = feed && !target.empty() && target == *feed;
    playbacks.push_back(
        Playback{StreamEntry{std::move(input.application), std::move(target), input.node_id},
                 input.index, listed(*loopbacks, input.node_id), feeds});
  }
  return playbacks;
}

std::expected<std::vector<Playback>, AudioError> read_streams(StreamMover mover,
                                                              std::string_view sink_name,
                                                              std::string_view mic_source) {
  const std::optional<std::string> feed = mic_feed(mic_source);
  return mover == StreamMover::Wpctl ? read_wpctl_streams(sink_name, feed)
                                     : read_pulse_streams(sink_name, feed);
}

// Whether the stream is left where it is; says why in the log.
bool skipped(const Playback& playback, std::string_view sink_name) {
  const StreamEntry& entry = playback.entry;
  if (entry.target == sink_name || entry.target == kCaptureSinkName ||
      entry.target == "Tamsu_Capture") {
    TAMSU_DEBUG(kTarget, "stream {} ({}) not routed: skipped, already on the capture sink",
                entry.id, entry.name);
    return true;
  }
  if (playback.capture_loopback) {
    TAMSU_DEBUG(kTarget, "stream {} ({}) not routed: skipped, the capture sink's own loopback",
                entry.id, entry.name);
    return true;
  }
  if (entry.name.empty()) {
    TAMSU_INFO(kTarget, "stream {} ({}) not routed: skipped, no application name", entry.id,
               entry.name);
    return true;
  }
  // Moved, it would take the microphone's own sound away from it.
  if (playback.feeds_mic) {
    TAMSU_INFO(kTarget, "stream {} ({}) not routed: skipped, it feeds the microphone", entry.id,
               entry.name);
    return true;
  }
  return false;
}

// pipewire-pulse answers some moves with success and never carries them
// out: the stream stays where it plays, however long one waits, and the same
// move asked again goes through. It happens to about one move in ten on an
// idle machine (mostly in a stream's first moments, while the session manager
// links it), and three in a row have been seen. A move that goes through shows
// in the listing within a few tens of milliseconds (some 20 ms at most with
// the processors busy), and one ignored does not show later however long one
// waits, while the same move asked again 200 ms on goes through as often as
// a second on: each try is looked at for about 200 ms, so that what a new
// stream plays before it reaches the capture sink is lost for that long and
// not for a second, and 24 tries keep about six seconds' patience.
constexpr int kMoveAttempts = 24;
constexpr int kMoveChecks = 3;
constexpr std::chrono::milliseconds kMoveCheckInterval{100};

// Whether the stream (its pulse index) plays into the sink, looked at a few
// times while the server relinks it. When the listing cannot tell, the
// server's answer to the move stands.
bool arrived(std::uint32_t index, std::string_view sink_name, common::Sleeper& sleeper) {
  for (int check = 0; check < kMoveChecks; ++check) {
    if (check > 0) sleeper.sleep_for(kMoveCheckInterval);
    const auto sinks = list_sink_names();
    const auto inputs = list_sink_inputs();
    if (!sinks || !inputs) return true;
    const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                   [&](const auto& s) { return s.second == sink_name; });
    if (sink == sinks->end()) return true;
    const auto input = std::find_if(inputs->begin(), inputs->end(),
                                    [&](const SinkInput& i) { return i.index == index; });
    if (input == inputs->end()) return false;
    if (input->sink == sink->first) return true;
  }
  return false;
}

// Moves a stream (by `id`, the mover's) into the sink, asking again while
// pipewire-pulse leaves it where it was (wpctl's answer stands). Nothing
// when it is there; else why not: the server's refusal or that it did not
// relink it. A call that could not be made is the error.
std::expected<std::optional<std::string>, AudioError> move_until_relinked(
    StreamMover mover, std::uint32_t id, std::string_view sink_name, common::Sleeper& sleeper) {
  for (int attempt = 1;; ++attempt) {
    auto moved = mover == StreamMover::Wpctl ? move_stream_to_sink(id, sink_name)
                                             : move_sink_input(id, sink_name);
    if (!moved) return std::unexpected(moved.error());
    if (!moved->success) return std::move(moved->stderr_text);
    if (mover == StreamMover::Wpctl || arrived(id, sink_name, sleeper)) return std::nullopt;
    if (attempt == kMoveAttempts) return std::string("the server did not relink it");
  }
}

std::expected<bool, AudioError> move_playback(std::string_view sink_name, StreamMover mover,
                                              const Playback& playback, common::Sleeper& sleeper) {
  const StreamEntry& entry = playback.entry;
  const auto failed = move_until_relinked(mover, playback.move_id, sink_name, sleeper);
  if (!failed) return std::unexpected(failed.error());
  if (*failed) {
    TAMSU_WARN(kTarget, "could not move stream {} ({}): {}", entry.id, entry.name, **failed);
    return false;
  }
  TAMSU_INFO(kTarget, "moved stream {} ({}) from {} to {}", entry.id, entry.name, entry.target,
             sink_name);
  return true;
}

}  // namespace

std::optional<std::string> module_arg(std::string_view args, std::string_view key) {
  std::size_t at = 0;
  while (at < args.size()) {
    while (at < args.size() && (args[at] == ' ' || args[at] == '\t' || args[at] == '\n')) ++at;
    const std::size_t start = at;
    const std::size_t equals = args.find('=', start);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = args.substr(start, equals - start);
    at = equals + 1;
    std::string value;
    if (at < args.size() && (args[at] == '\'' || args[at] == '"')) {
      const char quote = args[at++];
      const std::size_t close = args.find(quote, at);
      const std::size_t end = close == std::string_view::npos ? args.size() : close;
      value = args.substr(at, end - at);
      at = end + 1;
    } else {
      const std::size_t end = std::min(args.find_first_of(" \t\n", at), args.size());
      value = args.substr(at, end - at);
      at = end;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<std::string> sink_feeding_source(std::string_view source_name,
                                               const std::vector<ModuleEntry>& modules) {
  std::string name(source_name);
  // A chain of remaps is short; the bound only stops one that loops.
  for (std::size_t step = 0; step <= modules.size(); ++step) {
    if (name.ends_with(kMonitorSuffix)) return name.substr(0, name.size() - kMonitorSuffix.size());
    std::optional<std::string> master;
    for (const ModuleEntry& module : modules) {
      if (module.name != "module-remap-source" && module.name != "module-virtual-source") continue;
      auto from = module_arg(module.args, "master");
      if (!from) continue;
      // module-remap-source names its source after the master unless told.
      const std::string made =
          module_arg(module.args, "source_name")
              .value_or(module.name == "module-remap-source" ? *from + ".remapped"
                                                             : std::string("vsource"));
      if (made == name) {
        master = std::move(from);
        break;
      }
    }
    if (!master) return std::nullopt;
    name = std::move(*master);
  }
  return std::nullopt;
}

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
      released(std::exchange(other.released, true)),
      owner(other.owner) {}

VirtualSink& VirtualSink::operator=(VirtualSink&& other) noexcept {
  if (this != &other) {
    release_virtual_sink(*this);
    name = std::move(other.name);
    null_sink_module = std::exchange(other.null_sink_module, std::nullopt);
    loopback_module = std::exchange(other.loopback_module, std::nullopt);
    released = std::exchange(other.released, true);
    owner = other.owner;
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
  return VirtualSink(std::string(name), *null_sink, *loopback, owner);
}

std::expected<void, AudioError> repoint_loopback(VirtualSink& sink) {
  if (sink.released) return {};
  auto modules = list_pulse_modules();
  if (!modules) return std::unexpected(modules.error());
  // A sink the server lost is made again whole (restore_virtual_sink): a
  // loopback loaded now would be a second one then.
  if (!lists_own_sink(*modules, sink)) {
    return std::unexpected(AudioError::subprocess(
        fmt::format("the sound server no longer has the sink {}", sink.name)));
  }
  if (lists_own_loopback(*modules, sink)) {
    if (loopback_plays_into_default(*sink.loopback_module)) return {};
    (void)unload_pulse_module(*sink.loopback_module);
  }
  sink.loopback_module.reset();
  auto loopback = load_loopback(sink.name);
  if (!loopback) return std::unexpected(loopback.error());
  sink.loopback_module = *loopback;
  TAMSU_INFO(kTarget, "virtual sink: loopback re-pointed at the current default output");
  return {};
}

std::expected<bool, AudioError> restore_virtual_sink(VirtualSink& sink) {
  if (sink.released) return false;
  auto modules = list_pulse_modules();
  if (!modules) return std::unexpected(modules.error());
  if (lists_own_sink(*modules, sink)) return false;
  // The ids held are the old server's: they are let go of, never unloaded.
  auto made = create_virtual_sink(sink.name, sink.owner);
  if (!made) return std::unexpected(made.error());
  sink.null_sink_module = std::exchange(made->null_sink_module, std::nullopt);
  sink.loopback_module = std::exchange(made->loopback_module, std::nullopt);
  made->released = true;
  TAMSU_WARN(kTarget, "virtual sink: '{}' made again, the sound server had lost it", sink.name);
  return true;
}

void release_virtual_sink(VirtualSink& sink) {
  if (sink.released) return;
  sink.released = true;
  if (!sink.loopback_module && !sink.null_sink_module) return;
  if (auto modules = list_pulse_modules()) {
    if (lists_own_loopback(*modules, sink)) (void)unload_pulse_module(*sink.loopback_module);
    if (lists_own_sink(*modules, sink)) (void)unload_pulse_module(*sink.null_sink_module);
  }
  sink.loopback_module.reset();
  sink.null_sink_module.reset();
}

std::expected<bool, AudioError> move_stream(std::string_view sink_name, std::uint32_t stream_id,
                                            std::string_view stream_name,
                                            std::string_view current_target,
                                            common::Sleeper& sleeper) {
  const StreamMover mover = stream_mover();
  Playback playback{StreamEntry{std::string(stream_name), std::string(current_target), stream_id},
                    stream_id};
  if (mover == StreamMover::Pactl) {
    auto inputs = list_sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    const auto input = std::find_if(inputs->begin(), inputs->end(),
                                    [&](const SinkInput& i) { return i.node_id == stream_id; });
    if (input == inputs->end()) {
      TAMSU_WARN(kTarget, "could not move stream {} ({}): {}", stream_id, stream_name,
                 "no such playback stream");
      return false;
    }
    playback.move_id = input->index;
  }
  return move_playback(sink_name, mover, playback, sleeper);
}

std::expected<std::vector<RoutedStream>, AudioError> route_app_streams(std::string_view sink_name,
                                                                       std::string_view mic_source,
                                                                       common::Sleeper& sleeper) {
  const StreamMover mover = stream_mover();
  auto streams = read_streams(mover, sink_name, mic_source);
  if (!streams) return std::unexpected(streams.error());
  std::vector<RoutedStream> routed;
  for (const Playback& playback : *streams) {
    if (skipped(playback, sink_name)) continue;
    auto moved = move_playback(sink_name, mover, playback, sleeper);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) routed.push_back(RoutedStream{playback.entry.id, playback.entry.target});
  }
  return routed;
}

std::expected<std::optional<std::string>, AudioError> route_stream(std::string_view sink_name,
                                                                   std::uint32_t stream_id,
                                                                   std::string_view mic_source,
                                                                   common::Sleeper& sleeper) {
  const StreamMover mover = stream_mover();
  auto streams = read_streams(mover, sink_name, mic_source);
  if (!streams) return std::unexpected(streams.error());
  const auto playback = std::find_if(streams->begin(), streams->end(),
                                     [&](const Playback& p) { return p.entry.id == stream_id; });
  if (playback == streams->end()) {
    TAMSU_INFO(kTarget, "stream {} not routed: not found in {}", stream_id, listing_name(mover));
    return std::nullopt;
  }
  if (skipped(*playback, sink_name)) return std::nullopt;
  auto moved = move_playback(sink_name, mover, *playback, sleeper);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::nullopt;
  return playback->entry.target;
}

void restore_routed_streams(const std::vector<RoutedStream>& streams, common::Sleeper& sleeper) {
  if (streams.empty()) return;
  // Every sink name begins with the empty text: a stream without a previous
  // target would go to whichever sink is listed first. Left alone, the
  // server moves it to the default output when the capture sink goes; so
  // does a stream whose sink has gone meanwhile.
  if (stream_mover() == StreamMover::Pactl) {
    const auto inputs = list_sink_inputs();
    if (!inputs) {
      TAMSU_WARN(kTarget, "could not restore routed streams: {}", inputs.error());
      return;
    }
    for (const RoutedStream& stream : streams) {
      if (stream.previous_target.empty()) continue;
      const auto input = std::find_if(inputs->begin(), inputs->end(), [&](const SinkInput& i) {
        return i.node_id == stream.stream_id;
      });
      if (input == inputs->end()) continue;
      const auto failed =
          move_until_relinked(StreamMover::Pactl, input->index, stream.previous_target, sleeper);
      if (!failed || *failed) {
        TAMSU_WARN(kTarget, "could not move stream {} back to {}: {}", stream.stream_id,
                   stream.previous_target, failed ? **failed : failed.error().to_string());
      }
    }
    return;
  }
  const auto status = wpctl_status_for_restore();
  if (!status) return;
  for (const RoutedStream& stream : streams) {
    if (stream.previous_target.empty()) continue;
    if (const auto sink = find_sink_id_by_prefix(*status, stream.previous_target)) {
      move_stream_to_sink_id(stream.stream_id, *sink);
    }
  }
}

}  // namespace tamsu::audio
