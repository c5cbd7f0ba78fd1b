// The virtual capture sink: when a recording has no system-audio source of
// its own choosing, the computer's output is recorded through a null sink
// "tamsu-capture" (its monitor is the system track) with a loopback from
// that monitor to the real default output, so the user still hears
// everything. Application streams are moved onto the sink while recording
// and back afterwards. All of it goes through `pactl` and `wpctl`
// (sound_server.hpp); the streams are listed and moved by `wpctl` where it
// can move them, else by pipewire-pulse's `pactl` (`stream_mover()`).
//
//   auto sink = create_virtual_sink(kCaptureSinkName);     // system track: "tamsu-capture.monitor"
//   auto routed = route_app_streams(sink->name);
//   ...  on a new default output: repoint_loopback(*sink);
//   restore_routed_streams(*routed);
//   // `sink` going away unloads the loopback, then the null sink
//
// The null sink carries its owner (process id and start time) among its
// properties. A sink left behind by a run that crashed is unloaded when the
// next one is made; a sink whose owner still runs is never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/clock.hpp"

namespace tamsu::audio {

inline constexpr std::string_view kCaptureSinkName = "tamsu-capture";

// The process that made a capture sink: its id and its start time (clock
// ticks since boot, from /proc), so that a reused process id is not taken
// for the owner.
struct SinkOwner {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const SinkOwner&) const = default;
};

// This process.
SinkOwner this_sink_owner();
// The process `pid` as it runs now; none when it does not.
std::optional<SinkOwner> running_sink_owner(std::uint32_t pid);
// The owner written into a null sink's module arguments, if any.
std::optional<SinkOwner> sink_owner_from_args(std::string_view module_args);

// The live capture sink. Going away releases it (loopback first), once.
// A module id means a module of the server that gave it out: after the
// sound server restarted, the new one hands the same ids to other
// programs' modules, so a module is unloaded only while the server lists
// it as the one this sink made (its name and arguments, the null sink's
// owner among them).
struct VirtualSink {
  std::string name;
  std::optional<std::uint32_t> null_sink_module;
  std::optional<std::uint32_t> loopback_module;
  bool released = false;  // unloaded: later requests do nothing
  SinkOwner owner;        // written into the null sink's properties

  VirtualSink() = default;
  VirtualSink(std::string sink_name, std::uint32_t null_sink, std::uint32_t loopback,
              SinkOwner sink_owner = {})
      : name(std::move(sink_name)),
        null_sink_module(null_sink),
        loopback_module(loopback),
        owner(sink_owner) {}
  VirtualSink(VirtualSink&& other) noexcept;
  VirtualSink& operator=(VirtualSink&& other) noexcept;
  VirtualSink(const VirtualSink&) = delete;
  VirtualSink& operator=(const VirtualSink&) = delete;
  ~VirtualSink();
};

// One stream moved onto the capture sink.
struct RoutedStream {
  std::uint32_t stream_id = 0;
  // The node it fed: as `wpctl status` named it, or the sink's name where
  // `pactl` moves the streams. May be empty.
  std::string previous_target;
  bool operator==(const RoutedStream&) const = default;
};

// Makes the null sink and its loopback, first unloading what a crashed run
// of any owner that no longer runs left behind. Fails when a sink of that
// name remains (its owner runs), or a module cannot be loaded (a failed
// loopback unloads the null sink again).
[[nodiscard]] std::expected<VirtualSink, AudioError> create_virtual_sink(
    std::string_view name, const SinkOwner& owner = this_sink_owner());

// Replaces the loopback, which the server connects to whatever is the
// default output when it is loaded, unless it already plays into the
// default output. Does nothing on a released sink; fails on one the server
// lost (restore_virtual_sink makes it again).
[[nodiscard]] std::expected<void, AudioError> repoint_loopback(VirtualSink& sink);

// Makes the sink and its loopback again when the server no longer lists
// its null sink (the sound server restarted): true when it made them, under
// the new ids; false when the sink is there, or released.
[[nodiscard]] std::expected<bool, AudioError> restore_virtual_sink(VirtualSink& sink);

// Unloads the loopback, then the null sink, each while the server lists it
// as this sink's; failures are ignored. A server that cannot be asked has
// nothing of it unloaded (a later run's clean-up finds the orphan by its
// owner).
void release_virtual_sink(VirtualSink& sink);

// Moves every application stream onto the sink; the streams moved. Left
// where they are: streams already there, the sink's own loopback (it would
// feed the sink into itself), streams without an application name, and
// streams playing into the sink the microphone `mic_source` (a pulse source
// name; may be empty) records: a virtual microphone remapped from a sink's
// monitor hears only what plays into that sink. A stream that cannot be
// moved is logged and skipped; only a failure to run or read the listing
// fails the pass.
//
// Where `pactl` moves them, pipewire-pulse answers before the session
// manager has relinked the stream, and now and then the relink never comes:
// each move is checked for up to two seconds (`sleeper` waits between the
// checks) and made again, three times at most.
[[nodiscard]] std::expected<std::vector<RoutedStream>, AudioError> route_app_streams(
    std::string_view sink_name, std::string_view mic_source,
    common::Sleeper& sleeper = common::real_sleeper());

// Moves one stream onto the sink, left alone as `route_app_streams` leaves
// streams; its previous target when it was moved.
[[nodiscard]] std::expected<std::optional<std::string>, AudioError> route_stream(
    std::string_view sink_name, std::uint32_t stream_id, std::string_view mic_source,
    common::Sleeper& sleeper = common::real_sleeper());

// The value of `key` among a module's arguments as `pactl list short
// modules` lists them ("master=x source_name='a b'"); none when absent.
std::optional<std::string> module_arg(std::string_view args, std::string_view key);

// The sink whose monitor the source records: the monitor's own sink, or,
// for a source remapped from another (module-remap-source,
// module-virtual-source: `master=`), the sink at the end of that chain.
// None when the chain ends at a device.
std::optional<std::string> sink_feeding_source(std::string_view source_name,
                                               const std::vector<ModuleEntry>& modules);

// Moves the stream (its PipeWire id) onto the sink; whether it moved (a
// refusal, or a stream that is gone, is logged).
[[nodiscard]] std::expected<bool, AudioError> move_stream(
    std::string_view sink_name, std::uint32_t stream_id, std::string_view stream_name,
    std::string_view current_target, common::Sleeper& sleeper = common::real_sleeper());

// Moves each stream back to the sink its previous target names. A stream
// without a previous target, or whose sink has gone, stays where it is:
// when the capture sink goes, the server moves it to the default output.
// Moves made by `pactl` are checked and made again as when routing.
void restore_routed_streams(const std::vector<RoutedStream>& streams,
                            common::Sleeper& sleeper = common::real_sleeper());

// One application stream of `wpctl status`.
struct StreamEntry {
  std::string name;    // what follows the stream's id on its line (may be empty)
  std::string target;  // the node it feeds, as `wpctl status` names it (may be empty)
  std::uint32_t id = 0;
  bool operator==(const StreamEntry&) const = default;
};

// The streams listed in the "Output:" blocks of `wpctl status`, each with the
// node its ports feed, in the order their entries complete.
std::vector<StreamEntry> parse_wpctl_streams(std::string_view status);

// The id of the first sink under "Audio" / "Sinks:" whose listed name begins
// with `prefix`.
std::optional<std::uint32_t> find_sink_id_by_prefix(std::string_view status,
                                                    std::string_view prefix);

}  // namespace tamsu::audio
