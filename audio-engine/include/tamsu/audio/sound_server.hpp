// The sound server's command-line clients, `pactl` and `wpctl`: every
// invocation the engine makes, how each one's output is read, and the error
// texts. Each operation starts one child process from an argument vector
// (no shell; the program found on PATH) and blocks until it ends. `LC_ALL`
// is set to "C" only for the invocations whose output is parsed in a
// locale-dependent way: the card listing, the profile switch, the
// `wpctl status` of the routed-stream restore, the `wpctl --help` probe and
// the JSON listing of playback streams.
//
//   auto id = load_pulse_module("module-null-sink", "sink_name=x", "sink_properties=...");
//   if (!id) TAMSU_WARN(kTarget, "{}", id.error());  // "subprocess: pactl load-module failed: ..."
//   ...
//   unload_pulse_module(*id);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/audio/audio_error.hpp"

namespace tamsu::audio {

// How long one run of `pactl` or `wpctl` may take before it is killed and
// reported as an `Io` error; a healthy server answers in milliseconds.
inline constexpr std::chrono::seconds kSoundCommandLimit{10};

struct SoundCommandOutput {
  bool success = false;     // exited normally with status 0
  std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
};

// One line of `pactl list short modules`.
struct ModuleEntry {
  std::uint32_t id = 0;
  std::string name;
  std::string args;  // exactly as listed; empty when the line has no third field
  bool operator==(const ModuleEntry&) const = default;
};

// Runs `program` with `args`, capturing both output streams. With
// `c_locale` the child gets LC_ALL=C on top of the inherited environment.
// Fails with `Io` when the program cannot be started or waited for.
[[nodiscard]] std::expected<SoundCommandOutput, AudioError> run_sound_command(
    std::string_view program, const std::vector<std::string>& args, bool c_locale);

// Whether `pactl list sinks short` lists a sink of this name. A failing
// `pactl` counts as "not listed"; only a start failure is an error.
[[nodiscard]] std::expected<bool, AudioError> sink_exists(std::string_view sink_name);

// `pactl load-module {module} {arg1} {arg2}`; the new module's id.
[[nodiscard]] std::expected<std::uint32_t, AudioError> load_pulse_module(std::string_view module,
                                                                         std::string_view arg1,
                                                                         std::string_view arg2);

// `pactl unload-module {id}`.
[[nodiscard]] std::expected<void, AudioError> unload_pulse_module(std::uint32_t id);

// `pactl list short modules`, in listing order.
[[nodiscard]] std::expected<std::vector<ModuleEntry>, AudioError> list_pulse_modules();

// `pactl list cards` (LC_ALL=C): the whole listing, for the Bluetooth
// profile switch to read.
[[nodiscard]] std::expected<std::string, AudioError> list_pulse_cards();

// `pactl set-card-profile {card} {profile}` (LC_ALL=C).
[[nodiscard]] std::expected<void, AudioError> set_card_profile(std::string_view card,
                                                               std::string_view profile);

// `wpctl status` for routing application streams: its standard output.
[[nodiscard]] std::expected<std::string, AudioError> wpctl_status_for_routing();

// `wpctl status` (LC_ALL=C) for restoring routed streams; none when it
// cannot be run or fails, in which case the restore does nothing.
std::optional<std::string> wpctl_status_for_restore();

struct StreamMoveResult {
  bool success = false;
  std::string stderr_text;  // for the caller's log line
};

// `wpctl move {stream id} {sink name}`.
[[nodiscard]] std::expected<StreamMoveResult, AudioError> move_stream_to_sink(
    std::uint32_t stream_id, std::string_view sink_name);

// `wpctl move {stream id} {sink id}`; the outcome is not looked at.
void move_stream_to_sink_id(std::uint32_t stream_id, std::uint32_t sink_id);

// Which client moves application streams between sinks: `wpctl` where it
// has a "move" command, else pipewire-pulse through `pactl` (WirePlumber
// 0.4's `wpctl`, as on Debian 12, cannot move streams at all).
enum class StreamMover { Wpctl, Pactl };

// Asked once (`wpctl --help`, LC_ALL=C) and remembered for the process.
StreamMover stream_mover();

// Whether the command list of `wpctl --help` has a "move" command.
bool wpctl_help_lists_move(std::string_view help);

// One playback stream as pipewire-pulse lists it.
struct SinkInput {
  std::uint32_t index = 0;                    // what `pactl move-sink-input` takes
  std::uint32_t node_id = 0;                  // the PipeWire object id ("object.id")
  std::uint32_t sink = 0;                     // index of the sink it plays into
  std::string application;                    // "application.name"; empty when it has none
  std::optional<std::uint32_t> owner_module;  // the module that made it
  bool operator==(const SinkInput&) const = default;
};

// `pactl -f json list sink-inputs` (LC_ALL=C: the numbers then keep their
// decimal point and the text stays JSON). Fails with "pactl list
// sink-inputs: {}" (standard error, or why the output is unreadable).
[[nodiscard]] std::expected<std::vector<SinkInput>, AudioError> list_sink_inputs();

// `pactl list sinks short`: each sink's index and name. Fails with "pactl
// list sinks: {}".
[[nodiscard]] std::expected<std::vector<std::pair<std::uint32_t, std::string>>, AudioError>
list_sink_names();

// `pactl move-sink-input {index} {sink name}`.
[[nodiscard]] std::expected<StreamMoveResult, AudioError> move_sink_input(
    std::uint32_t index, std::string_view sink_name);

// `wpctl get-volume {id}`: the volume, or none when it cannot be read.
std::optional<float> get_node_volume(std::uint32_t node_id);

// `wpctl set-volume {id} {volume}` with the volume clamped to 0…1 and written
// with three decimals; true when wpctl ran and exited with 0.
bool set_node_volume(std::uint32_t node_id, float volume);

// `wpctl set-volume {id} {volume}` with the volume as given, above 1.0 too
// (a user may keep a microphone at 150 %), three decimals: puts back a
// volume `get_node_volume` read. False, and nothing run, for a volume that
// is negative or not finite; otherwise true when wpctl exited with 0.
bool restore_node_volume(std::uint32_t node_id, float volume);

// `wpctl set-mute {id} 1` or `0`: the node's own mute flag, which leaves its
// volume as it is; true when wpctl ran and exited with 0.
bool set_node_mute(std::uint32_t node_id, bool muted);

// --- Readers of the programs' output, as the operations above use them ---

// The trimmed answer of `pactl load-module` as a module id; fails with
// "pactl load-module returned non-numeric id: {quoted output} ({reason})".
[[nodiscard]] std::expected<std::uint32_t, AudioError> parse_module_id(std::string_view output);

// The tab-separated lines of `pactl list short modules`; lines without a tab
// or without a numeric first field are skipped.
std::vector<ModuleEntry> parse_module_list(std::string_view output);

// Whether some line of `pactl list sinks short` has `sink_name` as its second
// field (the fields are tab-separated: a name may hold spaces).
bool sink_listed(std::string_view output, std::string_view sink_name);

// The entries of `pactl -f json list sink-inputs`; an entry without a
// numeric "index" or "object.id" is left out. Fails on text that is not a
// JSON list.
[[nodiscard]] std::expected<std::vector<SinkInput>, AudioError> parse_sink_inputs(
    std::string_view json_text);

// The index and name (first and second field, tab-separated: a name may
// hold spaces) of each line of `pactl list sinks short`; lines without a
// numeric first field are skipped.
std::vector<std::pair<std::uint32_t, std::string>> parse_sink_names(std::string_view output);

// The second word of `wpctl get-volume` ("Volume: 0.40 [MUTED]") as a number.
std::optional<float> parse_node_volume(std::string_view output);

// The volume as `wpctl set-volume` gets it: clamped to 0…1, three decimals.
std::string format_node_volume(float volume);
// A volume as `restore_node_volume` gives it: three decimals, not clamped.
std::string format_restored_node_volume(float volume);

}  // namespace tamsu::audio
