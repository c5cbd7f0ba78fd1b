/*
 * Pins the text, tags and value semantics of DeviceEvent, a wrapper whose `value` member is a
 * variant of event structs. Table-driven cases build an event, render it and compare the result
 * with an exact string, so a change in spacing, field order or quoting fails here. The remaining
 * tests check the numeric tags, the enumeration names, the duration text that SystemWoke also
 * shows, and that copies are independent.
 */
#include "tamsu/audio/device_event.hpp"

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

TEST(DeviceEvent, DebugFormOfEveryVariant) {
  const DeviceKey mic{"alsa_input.usb-Mic"};
  // An empty optional key prints as None and a present one as Some(...). In the raw strings `\n`
  // is a backslash and an n, so the ProfileChanged case, whose input holds a real newline, proves
  // that strings are escaped. Whole floats keep a decimal: 1.0f gives 1.0, not 1.
  const std::pair<DeviceEvent, std::string> cases[] = {
      {{DeviceAdded{mic, DeviceKind::Mic}},
       R"(DeviceAdded { key: DeviceKey("alsa_input.usb-Mic"), kind: Mic })"},
      {{DeviceRemoved{{"alsa_output.pci.monitor"}}},
       R"(DeviceRemoved { key: DeviceKey("alsa_output.pci.monitor") })"},
      {{DefaultInputChanged{}}, "DefaultInputChanged { key: None }"},
      {{DefaultInputChanged{mic}},
       R"(DefaultInputChanged { key: Some(DeviceKey("alsa_input.usb-Mic")) })"},
      {{DefaultOutputChanged{}}, "DefaultOutputChanged { key: None, class: Unknown }"},
      {{DefaultOutputChanged{DeviceKey{"bluez_output.AA"}, OutputClass::Headphone}},
       R"(DefaultOutputChanged { key: Some(DeviceKey("bluez_output.AA")), class: Headphone })"},
      {{ProfileChanged{"bluez_card.\"AA\"\n"}},
       R"(ProfileChanged { card: "bluez_card.\"AA\"\n" })"},
      {{VolumeChanged{mic, 1.5f, false}},
       R"(VolumeChanged { key: DeviceKey("alsa_input.usb-Mic"), volume: 1.5, muted: false })"},
      {{VolumeChanged{mic, 1.0f, true}},
       R"(VolumeChanged { key: DeviceKey("alsa_input.usb-Mic"), volume: 1.0, muted: true })"},
      {{StreamDied{CaptureTrack::System, StreamDeathReason::target_gone()}},
       "StreamDied { track: System, reason: TargetGone }"},
      {{StreamDied{CaptureTrack::Mic, StreamDeathReason::error("Broken \"pipe\"")}},
       R"(StreamDied { track: Mic, reason: Error("Broken \"pipe\"") })"},
      {{StreamDied{CaptureTrack::Mic, StreamDeathReason::no_frames()}},
       "StreamDied { track: Mic, reason: NoFrames }"},
      {{SilenceStarted{CaptureTrack::Mic}}, "SilenceStarted { track: Mic }"},
      {{SilenceEnded{CaptureTrack::System}}, "SilenceEnded { track: System }"},
      {{QuietStarted{CaptureTrack::Mic}}, "QuietStarted { track: Mic }"},
      {{QuietEnded{CaptureTrack::Mic}}, "QuietEnded { track: Mic }"},
      {{DeadAirStarted{CaptureTrack::Mic}}, "DeadAirStarted { track: Mic }"},
      {{DeadAirEnded{CaptureTrack::System}}, "DeadAirEnded { track: System }"},
      {{SinkInputAdded{4294967295u}}, "SinkInputAdded { stream_id: 4294967295 }"},
      {{SystemWoke{95s}}, "SystemWoke { gap: 95s }"},
      {{SystemWoke{1500ms}}, "SystemWoke { gap: 1.5s }"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(debug_string(event), text);
    // The fmt formatter and debug_string must agree, so both are held to the same text.
    EXPECT_EQ(fmt::format("{}", event), text);
    EXPECT_TRUE(text.starts_with(event.name())) << text;
  }
}

// Tags count from 0 in the order of the variant's alternatives. Inserting one ahead of SystemWoke
// moves its tag from 14 to 15 and the size to 16, which fails here.
TEST(DeviceEvent, TagsFollowTheVariantOrder) {
  EXPECT_EQ(DeviceEvent{DeviceAdded{}}.tag(), 0);
  EXPECT_EQ(DeviceEvent{VolumeChanged{}}.tag(), 5);
  EXPECT_EQ(DeviceEvent{StreamDied{}}.tag(), 6);
  EXPECT_EQ(DeviceEvent{SinkInputAdded{}}.tag(), 13);
  EXPECT_EQ(DeviceEvent{SystemWoke{}}.tag(), 14);
  EXPECT_EQ(std::variant_size_v<DeviceEvent::Variant>, 15u);
}

TEST(DeviceEvent, NamesOfTheEnumerations) {
  EXPECT_EQ(capture_track_name(CaptureTrack::Mic), "Mic");
  EXPECT_EQ(capture_track_name(CaptureTrack::System), "System");
  EXPECT_EQ(device_kind_name(DeviceKind::Monitor), "Monitor");
  EXPECT_EQ(output_class_name(OutputClass::Speaker), "Speaker");
  EXPECT_EQ(output_class_name(OutputClass::Unknown), "Unknown");
  // Formatted on its own, a reason reads the same as inside StreamDied, quotes included.
  EXPECT_EQ(fmt::format("{}", StreamDeathReason::error("gone")), R"(Error("gone"))");
}

TEST(DeviceEvent, DurationsInTheirShortestUnit) {
  // The unit is the largest that leaves a whole part of at least one, with trailing zeros dropped:
  // 1001us becomes 1.001ms. Seconds are the top unit, so an hour stays 3600s, and one extra
  // nanosecond needs all nine decimals. Negative durations clamp to 0ns.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},
      {7ns, "7ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {3600s + 1ns, "3600.000000001s"},
      {-5s, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_debug_string(duration), text);
}

TEST(DeviceEvent, EventsAreValuesThatCopy) {
  DeviceEvent original{ProfileChanged{"card-a"}};
  DeviceEvent copy = original;
  // std::get throws if another alternative is held, so this also relies on the copy keeping its
  // type.
  std::get<ProfileChanged>(copy.value).card = "card-b";
  EXPECT_EQ(std::get<ProfileChanged>(original.value).card, "card-a");
  // Both sides hold ProfileChanged, so the inequality must come from comparing `card`, not just
  // the alternative.
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace tamsu::audio
