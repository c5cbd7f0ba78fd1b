/*
 * Turns device events and the values inside them into text of the form `Name { field: value }`.
 * `debug_string` for an event visits its variant with `EventDebug`, which builds the text from the
 * smaller helpers for keys, reasons, tracks and durations. `DeviceEvent::name` gives just the
 * event's name, taken from a table by variant index. The names thus stand in two places, which
 * have to be changed together.
 */
#include "tamsu/audio/device_event.hpp"

#include <fmt/format.h>

#include "tamsu/json/json.hpp"

namespace tamsu::audio {
namespace {

// Wraps a present key, as in `Some(DeviceKey("mic"))`, so that it can't be mistaken for the bare
// `None`.
std::string optional_key(const std::optional<DeviceKey>& key) {
  if (!key) return "None";
  return fmt::format("Some({})", debug_string(*key));
}

// "{integer}[.{fraction without trailing zeros}]{unit}", where the fraction
// has `fraction_digits` places.
std::string decimal_with_unit(std::uint64_t integer, std::uint64_t fraction, int fraction_digits,
                              std::string_view unit) {
  std::string out = fmt::format("{}", integer);
  if (fraction != 0) {
    // Leading zeros must be padded in before trailing ones are cut. For 1050 ns the fraction is 50
    // with 3 places: "050" becomes "05", giving "1.05µs", where unpadded digits would read as 1.5.
    std::string digits = fmt::format("{:0{}}", fraction, fraction_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

// `std::visit` needs an overload for every alternative of the variant, so a new event type won't
// compile until it is handled here. Doubled braces in the format strings print as single ones.
struct EventDebug {
  std::string operator()(const DeviceAdded& e) const {
    return fmt::format("DeviceAdded {{ key: {}, kind: {} }}", debug_string(e.key),
                       device_kind_name(e.kind));
  }
  std::string operator()(const DeviceRemoved& e) const {
    return fmt::format("DeviceRemoved {{ key: {} }}", debug_string(e.key));
  }
  std::string operator()(const DefaultInputChanged& e) const {
    return fmt::format("DefaultInputChanged {{ key: {} }}", optional_key(e.key));
  }
  std::string operator()(const DefaultOutputChanged& e) const {
    return fmt::format("DefaultOutputChanged {{ key: {}, class: {} }}", optional_key(e.key),
                       output_class_name(e.output_class));
  }
  std::string operator()(const ProfileChanged& e) const {
    return fmt::format("ProfileChanged {{ card: {} }}", json::quote_for_message(e.card));
  }
  std::string operator()(const VolumeChanged& e) const {
    return fmt::format("VolumeChanged {{ key: {}, volume: {}, muted: {} }}", debug_string(e.key),
                       json::format_f32(e.volume), e.muted);
  }
  std::string operator()(const StreamDied& e) const {
    return fmt::format("StreamDied {{ track: {}, reason: {} }}", capture_track_name(e.track),
                       debug_string(e.reason));
  }
  std::string operator()(const SilenceStarted& e) const {
    return track_only("SilenceStarted", e.track);
  }
  std::string operator()(const SilenceEnded& e) const {
    return track_only("SilenceEnded", e.track);
  }
  std::string operator()(const QuietStarted& e) const {
    return track_only("QuietStarted", e.track);
  }
  std::string operator()(const QuietEnded& e) const { return track_only("QuietEnded", e.track); }
  std::string operator()(const DeadAirStarted& e) const {
    return track_only("DeadAirStarted", e.track);
  }
  std::string operator()(const DeadAirEnded& e) const {
    return track_only("DeadAirEnded", e.track);
  }
  std::string operator()(const SinkInputAdded& e) const {
    return fmt::format("SinkInputAdded {{ stream_id: {} }}", e.stream_id);
  }
  std::string operator()(const SystemWoke& e) const {
    return fmt::format("SystemWoke {{ gap: {} }}", duration_debug_string(e.gap));
  }

  static std::string track_only(std::string_view name, CaptureTrack track) {
    return fmt::format("{} {{ track: {} }}", name, capture_track_name(track));
  }
};

}  // namespace

std::string_view capture_track_name(CaptureTrack track) {
  return track == CaptureTrack::Mic ? "Mic" : "System";
}

std::string_view device_kind_name(DeviceKind kind) {
  return kind == DeviceKind::Mic ? "Mic" : "Monitor";
}

// The enum value is used as an index without a range check, so the names must stay in the order of
// the enumerators, and a new enumerator needs its own entry.
std::string_view output_class_name(OutputClass output_class) {
  constexpr std::string_view names[] = {"Speaker", "Headphone", "Unknown"};
  return names[static_cast<std::size_t>(output_class)];
}

// Entries must follow the order of the variant's alternatives. Inserting or moving an alternative
// without changing this table still compiles but shifts the names.
std::string_view DeviceEvent::name() const {
  constexpr std::string_view names[] = {
      "DeviceAdded",    "DeviceRemoved",  "DefaultInputChanged", "DefaultOutputChanged",
      "ProfileChanged", "VolumeChanged",  "StreamDied",          "SilenceStarted",
      "SilenceEnded",   "QuietStarted",   "QuietEnded",          "DeadAirStarted",
      "DeadAirEnded",   "SinkInputAdded", "SystemWoke"};
  return names[value.index()];
}

std::string debug_string(const DeviceKey& key) {
  return fmt::format("DeviceKey({})", json::quote_for_message(key.node_name));
}

// The message appears only for `Error`; the other kinds print their bare name.
std::string debug_string(const StreamDeathReason& reason) {
  switch (reason.kind) {
    case StreamDeathReason::Kind::TargetGone:
      return "TargetGone";
    case StreamDeathReason::Kind::Error:
      return fmt::format("Error({})", json::quote_for_message(reason.message));
    case StreamDeathReason::Kind::NoFrames:
      return "NoFrames";
  }
  // Reached only if `kind` holds a value that none of the cases name.
  return {};
}

std::string debug_string(const DeviceEvent& event) { return std::visit(EventDebug{}, event.value); }

// Picks the largest unit that gives a whole part of at least 1: 1'500'000 ns is split into 1 and
// 500'000 and prints as "1.5ms", while exactly 2 seconds prints as "2s". Negative durations count
// as zero and print as "0ns".
std::string duration_debug_string(std::chrono::nanoseconds duration) {
  const std::uint64_t total =
      duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // The number of places must match the divisor: a remainder below 1'000'000'000 has at most 9
  // digits, and the smaller units go with 6 and 3.
  if (total >= kSecond) return decimal_with_unit(total / kSecond, total % kSecond, 9, "s");
  if (total >= 1'000'000) return decimal_with_unit(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return decimal_with_unit(total / 1'000, total % 1'000, 3, "µs");
  return decimal_with_unit(total, 0, 0, "ns");
}

}  // namespace tamsu::audio
