// Device events: the one record in which the audio side reports a change.
// The topology watchers post the device variants (sources, defaults,
// profiles, volumes, new playback streams) through the topology hub; the
// capture streams and the recording side post the stream, level and wake
// variants straight to the recording's capture supervisor. Events are plain
// values: each consumer gets its own copy, and a failed send is ignored.
//
//   DeviceEvent event{StreamDied{CaptureTrack::System, StreamDeathReason::target_gone()}};
//   if (const auto* died = std::get_if<StreamDied>(&event.value)) { ... }
//   TAMSU_INFO(kTarget, "supervisor: {}", event);
//   // "supervisor: StreamDied { track: System, reason: TargetGone }"
//
// The `{}` form is the debugging form log lines print: the variant name,
// then "{ name: value, ... }", texts in double quotes with escapes, an
// absent key as None and a present one as Some(...).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace tamsu::audio {

// Which recorded track something concerns.
enum class CaptureTrack : std::uint8_t { Mic, System };
// The kind of a capture source: a microphone or the monitor of an output.
enum class DeviceKind : std::uint8_t { Mic, Monitor };
// How the default output plays: anything but Headphone is taken as
// loudspeaker playback.
enum class OutputClass : std::uint8_t { Speaker, Headphone, Unknown };

// "Mic"/"System", "Mic"/"Monitor", "Speaker"/"Headphone"/"Unknown".
std::string_view capture_track_name(CaptureTrack track);
std::string_view device_kind_name(DeviceKind kind);
std::string_view output_class_name(OutputClass output_class);

// A device's identity: its node name.
struct DeviceKey {
  std::string node_name;
  bool operator==(const DeviceKey&) const = default;
};

// Why a capture stream died.
struct StreamDeathReason {
  enum class Kind : std::uint8_t {
    TargetGone,  // the node the stream was linked to went away
    Error,       // the server reported an error; `message` is its text
    NoFrames,    // frames stopped arriving (decided by the supervision side)
  };
  Kind kind = Kind::TargetGone;
  std::string message;

  static StreamDeathReason target_gone() { return {Kind::TargetGone, {}}; }
  static StreamDeathReason error(std::string message) { return {Kind::Error, std::move(message)}; }
  static StreamDeathReason no_frames() { return {Kind::NoFrames, {}}; }
  bool operator==(const StreamDeathReason&) const = default;
};

// The variants, in tag order (0 … 14).
struct DeviceAdded {
  DeviceKey key;
  DeviceKind kind = DeviceKind::Mic;
  bool operator==(const DeviceAdded&) const = default;
};
struct DeviceRemoved {
  DeviceKey key;
  bool operator==(const DeviceRemoved&) const = default;
};
struct DefaultInputChanged {
  std::optional<DeviceKey> key;
  bool operator==(const DefaultInputChanged&) const = default;
};
struct DefaultOutputChanged {
  std::optional<DeviceKey> key;
  // Unknown whenever there is no key.
  OutputClass output_class = OutputClass::Unknown;
  bool operator==(const DefaultOutputChanged&) const = default;
};
struct ProfileChanged {
  std::string card;  // the sound card whose profile changed
  bool operator==(const ProfileChanged&) const = default;
};
struct VolumeChanged {
  DeviceKey key;
  float volume = 0;  // linear; above 1.0 when boosted past 100 %
  bool muted = false;
  bool operator==(const VolumeChanged&) const = default;
};
struct StreamDied {
  CaptureTrack track = CaptureTrack::Mic;
  StreamDeathReason reason;
  bool operator==(const StreamDied&) const = default;
};
struct SilenceStarted {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const SilenceStarted&) const = default;
};
struct SilenceEnded {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const SilenceEnded&) const = default;
};
struct QuietStarted {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const QuietStarted&) const = default;
};
struct QuietEnded {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const QuietEnded&) const = default;
};
struct DeadAirStarted {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const DeadAirStarted&) const = default;
};
struct DeadAirEnded {
  CaptureTrack track = CaptureTrack::Mic;
  bool operator==(const DeadAirEnded&) const = default;
};
struct SinkInputAdded {
  std::uint32_t stream_id = 0;  // the new playback stream's id
  bool operator==(const SinkInputAdded&) const = default;
};
struct SystemWoke {
  std::chrono::nanoseconds gap{0};  // how long the machine slept
  bool operator==(const SystemWoke&) const = default;
};

struct DeviceEvent {
  using Variant = std::variant<DeviceAdded, DeviceRemoved, DefaultInputChanged,
                               DefaultOutputChanged, ProfileChanged, VolumeChanged, StreamDied,
                               SilenceStarted, SilenceEnded, QuietStarted, QuietEnded,
                               DeadAirStarted, DeadAirEnded, SinkInputAdded, SystemWoke>;
  Variant value;

  // The variant's position, 0 … 14.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // "DeviceAdded", "StreamDied", ...
  std::string_view name() const;
  bool operator==(const DeviceEvent&) const = default;
};

// The debugging forms: `DeviceKey("alsa_input.usb")`, `Error("broken pipe")`,
// and the event form described at the top.
std::string debug_string(const DeviceKey& key);
std::string debug_string(const StreamDeathReason& reason);
std::string debug_string(const DeviceEvent& event);

// A duration in its shortest unit: "1.5s", "250ms", "3µs", "7ns".
std::string duration_debug_string(std::chrono::nanoseconds duration);

}  // namespace tamsu::audio

template <>
struct fmt::formatter<tamsu::audio::DeviceEvent> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamsu::audio::DeviceEvent& event, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tamsu::audio::debug_string(event), ctx);
  }
};

template <>
struct fmt::formatter<tamsu::audio::StreamDeathReason> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamsu::audio::StreamDeathReason& reason, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tamsu::audio::debug_string(reason), ctx);
  }
};
