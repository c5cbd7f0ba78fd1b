/*
 * Checks with literal inputs the rules that turn PipeWire properties, default metadata and pactl
 * text into values, then runs the volume watch against a scripted pactl. The watch owns the
 * sending half of an unbounded channel, and the tests read its events from the other half. A
 * change line of the subscription leads to a listing that turns the source index into a name, then
 * to a volume and a mute query, which together make one VolumeChanged event. Answers are scripted
 * before start(), as the subscription runs from then on.
 */
#include "tamsu/audio/topology_linux.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_sound_tools.hpp"
#include "tamsu/logging/capture.hpp"
#include "topology_rules.hpp"
#include "volume_watch.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

TEST(CaptureAppRule, WhoCounts) {
  struct Case {
    std::string name;
    NodeProperties properties;
    std::optional<CaptureApp> expected;
  };
  const std::vector<Case> cases = {
      {"named",
       {{"application.process.id", "4242"}, {"application.name", " Zoom "}},
       CaptureApp{"Zoom", 4242}},
      {"blank name",
       {{"application.process.id", " +4242 "}, {"application.name", "  "}},
       CaptureApp{"pid 4242", 4242}},
      {"no name", {{"application.process.id", "4242"}}, CaptureApp{"pid 4242", 4242}},
      {"monitor capture, 1",
       {{"application.process.id", "4242"}, {"stream.capture.sink", "1"}},
       std::nullopt},
      {"monitor capture, TRUE",
       {{"application.process.id", "4242"}, {"stream.capture.sink", "TRUE"}},
       std::nullopt},
      {"capture.sink false",
       {{"application.process.id", "4242"}, {"stream.capture.sink", "false"}},
       CaptureApp{"pid 4242", 4242}},
      {"our own stream", {{"application.process.id", "77"}}, std::nullopt},
      {"no pid", {{"application.name", "Zoom"}}, std::nullopt},
      {"a pulse module's stream",
       {{"application.process.id", "4242"}, {"pulse.module.id", "5"}},
       std::nullopt},
      {"bad pid", {{"application.process.id", "-5"}}, std::nullopt},
  };
  // 77 plays our own process id and no client id is given, so a case without a usable
  // "application.process.id" has nothing to fall back on and must give none.
  for (const Case& c : cases) {
    EXPECT_EQ(capture_app_from_properties(c.properties, 77, std::nullopt), c.expected) << c.name;
  }
  // Without its own process id a stream is its client's.
  const NodeProperties native = {{"application.name", "pw-record"}};
  // The client id fills in only the process id; the name still comes from the node.
  EXPECT_EQ(capture_app_from_properties(native, 77, 4242), (CaptureApp{"pw-record", 4242}));
  // The check for our own process also covers an id taken from the client.
  EXPECT_EQ(capture_app_from_properties(native, 77, 77), std::nullopt);
  // The node's own id wins over the client's: 5 is used, not 4242.
  EXPECT_EQ(capture_app_from_properties({{"application.process.id", "5"}}, 77, 4242),
            (CaptureApp{"pid 5", 5}));
  // An id that is there but unreadable gives none. The client id stands in for a missing one, not
  // for a bad one.
  EXPECT_EQ(capture_app_from_properties({{"application.process.id", "x"}}, 77, 4242), std::nullopt);
  EXPECT_EQ(capture_app_from_properties({{"stream.capture.sink", "true"}}, 77, 4242), std::nullopt);
}

TEST(DefaultMetadata, NameOfTheNode) {
  EXPECT_EQ(default_node_name("{\"name\":\"alsa_output.x\"}"), "alsa_output.x");
  EXPECT_EQ(default_node_name("{ \"name\": \"bluez_output.1\", \"other\": 1 }"), "bluez_output.1");
  EXPECT_EQ(default_node_name(nullptr), std::nullopt);
  EXPECT_EQ(default_node_name("not json"), std::nullopt);
  EXPECT_EQ(default_node_name("{\"nick\":\"x\"}"), std::nullopt);
  // The member must be a string; a number under the right key gives none.
  EXPECT_EQ(default_node_name("{\"name\":3}"), std::nullopt);
  EXPECT_EQ(default_node_name("[\"name\"]"), std::nullopt);
}

TEST(CardProfiles, OnlyAChangeCounts) {
  CardProfiles profiles;
  EXPECT_FALSE(profiles.update("bluez_card.AA", "a2dp-sink"));
  EXPECT_FALSE(profiles.update("bluez_card.AA", "a2dp-sink"));
  EXPECT_TRUE(profiles.update("bluez_card.AA", "headset-head-unit"));
  // Profiles are kept per card: card AA has just had this one, but for BB it is the first.
  EXPECT_FALSE(profiles.update("bluez_card.BB", "headset-head-unit"));
  // The comparison is with the last profile only, so going back to one seen earlier is a change
  // again.
  EXPECT_TRUE(profiles.update("bluez_card.AA", "a2dp-sink"));
}

TEST(VolumeWatchReaders, LinesAndAnswers) {
  EXPECT_EQ(parse_source_change_line("Event 'change' on source #57"), 57U);
  EXPECT_EQ(parse_source_change_line("Event 'change' on source # +57 "), 57U);
  // The event kind and the whole object word must match: "source-output" begins with "source" but
  // is something else, and its index would name the wrong thing.
  for (const char* other :
       {"Event 'change' on sink #57", "Event 'new' on source #57", "Event 'remove' on source #57",
        "Event 'change' on source-output #57", "Event 'change' on card #57",
        "Event 'change' on source #", "Event 'change' on source #-1"}) {
    EXPECT_EQ(parse_source_change_line(other), std::nullopt) << other;
  }

  const std::string sources =
      "5\talsa_output.x.monitor\tPipeWire\ts16le 2ch 48000Hz\tIDLE\n"
      "57\talsa_input.usb-x\tPipeWire\ts16le 1ch 16000Hz\tSUSPENDED\n"
      "42\tVirtual Mic\tPipeWire\tfloat32le 2ch 48000Hz\tSUSPENDED\n"
      "58\n";
  EXPECT_EQ(source_name_from_list(sources, 57), "alsa_input.usb-x");
  // A node name may hold spaces; the fields are tab-separated.
  EXPECT_EQ(source_name_from_list(sources, 42), "Virtual Mic");
  EXPECT_EQ(source_name_from_list(sources, 5), "alsa_output.x.monitor");
  // Index 58 is listed without a name field and 7 is not listed at all; both give none, so a
  // caller can't tell them apart.
  EXPECT_EQ(source_name_from_list(sources, 58), std::nullopt);
  EXPECT_EQ(source_name_from_list(sources, 7), std::nullopt);

  // The first channel decides: 150% / 100 = 1.5, and the right channel's 100% is not averaged in.
  // Values above 1 are not clamped.
  EXPECT_EQ(volume_from_source_volume(
                "Volume: front-left: 98304 / 150% / 10.57 dB,   front-right: 65536 / 100% / 0.00 "
                "dB\n        balance 0.00\n"),
            1.5F);
  // Zero is a real reading, distinct from the none of an answer that holds no percentage.
  EXPECT_EQ(volume_from_source_volume("Volume: mono: 0 / 0% / -inf dB\n"), 0.0F);
  EXPECT_EQ(volume_from_source_volume("Failure: No such entity\n"), std::nullopt);
  EXPECT_TRUE(muted_from_source_mute("Mute: yes\n"));
  EXPECT_FALSE(muted_from_source_mute("Mute: no\n"));
  // An empty answer counts as not muted, as the result has no third state.
  EXPECT_FALSE(muted_from_source_mute(""));
}

constexpr TopologyWatchOptions kFast{.first_retry = 50ms, .max_retry = 200ms, .ready_limit = 5s};

TEST(VolumeWatch, AChangeLineBecomesAnEvent) {
  testing::FakeSoundTools tools;
  tools.answer("pactl.subscribe",
               "Event 'change' on sink #3\n"
               "Event 'change' on source #57\n"
               "Event 'new' on source #58\n");
  // Keeps the scripted child running after its lines. If it ended, the watch would subscribe again
  // and the exact list of calls below would not hold.
  tools.sleep_after("pactl.subscribe", 30);
  tools.answer("pactl.list", "57\talsa_input.usb-x\tPipeWire\ts16le 1ch 16000Hz\tSUSPENDED\n");
  tools.answer("pactl.get-source-volume",
               "Volume: mono: 98304 / 150% / 10.57 dB\n        balance 0.00\n");
  tools.answer("pactl.get-source-mute", "Mute: yes\n");

  auto [events, inbox] = runtime::unbounded_channel<DeviceEvent>();
  detail::VolumeWatch watch(std::move(events), kFast);
  watch.start();
  auto event = inbox.recv_timeout(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (DeviceEvent{VolumeChanged{DeviceKey{"alsa_input.usb-x"}, 1.5F, true}}));
  // The "sink" and "new" lines of the script must not lead to events of their own.
  EXPECT_FALSE(inbox.recv_timeout(200ms));
  // One change costs one listing and two queries, made by index. LC_ALL=C keeps pactl's texts in
  // the untranslated form the readers match, such as "Mute: yes".
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"pactl [subscribe] LC_ALL=C",
                                                     "pactl [list] [sources] [short] LC_ALL=C",
                                                     "pactl [get-source-volume] [57] LC_ALL=C",
                                                     "pactl [get-source-mute] [57] LC_ALL=C"}));

  // Stopping kills the child and joins the thread at once.
  const pid_t child = watch.child_pid();
  ASSERT_GT(child, 0);
  const auto started = std::chrono::steady_clock::now();
  watch.stop();
  // The child would sleep far longer than 2 s, so a stop() that waited for it to finish by itself
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(watch.child_pid(), -1);
}

TEST(VolumeWatch, UnknownSourceOrUnreadableVolumeIsSkipped) {
  testing::FakeSoundTools tools;
  // Two ways to fail: 57 is missing from the listing, while 5 is listed but its volume query fails
  // with exit code 1.
  tools.answer("pactl.subscribe", "Event 'change' on source #57\nEvent 'change' on source #5\n");
  tools.sleep_after("pactl.subscribe", 30);
  tools.answer("pactl.list", "5\tmonitor\tPipeWire\n");
  tools.answer("pactl.get-source-volume", "Failure: No such entity\n", "", 1);
  tools.answer("pactl.get-source-mute", "Mute: no\n");
  auto [events, inbox] = runtime::unbounded_channel<DeviceEvent>();
  detail::VolumeWatch watch(std::move(events), kFast);
  watch.start();
  EXPECT_FALSE(inbox.recv_timeout(500ms));

  // Both new answers are set before the child is killed, since the restarted subscription may read
  // them right away.
  tools.answer("pactl.get-source-volume", "Volume: mono: 65536 / 100% / 0.00 dB\n");
  tools.answer("pactl.subscribe", "Event 'change' on source #5\n");
  // A subscription that ends is started again, after a short pause.
  ::kill(watch.child_pid(), SIGKILL);
  auto event = inbox.recv_timeout(5s);
  ASSERT_TRUE(event);
  // 100% / 100 gives 1.0, and the mute answer scripted earlier still applies.
  EXPECT_EQ(*event, (DeviceEvent{VolumeChanged{DeviceKey{"monitor"}, 1.0F, false}}));
}

TEST(VolumeWatch, MissingPactlWarnsOnceAndDoesNotHoldTheStart) {
  testing::FakeSoundTools tools;
  // With the fake removed and PATH cut down to its directory, a pactl installed on the machine
  // can't be found either.
  std::filesystem::remove(tools.dir() / "bin" / "pactl");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (tools.dir() / "bin").c_str(), 1);
  log::Capture logs;
  auto [events, inbox] = runtime::unbounded_channel<DeviceEvent>();
  detail::VolumeWatch watch(std::move(events), kFast);
  const auto started = std::chrono::steady_clock::now();
  watch.start();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Even with the longest pause of 200 ms after the first of 50 ms, retries fall at about 50, 250
  // and 450 ms, so a warning per try would be counted more than once.
  std::this_thread::sleep_for(500ms);  // several retries
  // Stopped before PATH is put back, so that no late retry runs with the restored path.
  watch.stop();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(logs.count("volume watch: pactl unavailable: No such file or directory (os error 2)"),
            1);
}

}  // namespace
}  // namespace tamsu::audio
