/*
 * Checks the card parsing, the name matching and the profile switching without a sound server. One
 * canned `pactl` listing feeds the parsing tests directly and the switching tests through
 * CannedPort, which records each requested switch and wait. The switching tests compare that
 * record with the returned value, and where the outcome is only logged they read the captured log.
 * The listing does not change after a switch, so a test that needs another active profile edits
 * the text first.
 */
#include "tamsu/audio/bt_profile.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

// `pactl list cards` of a laptop with a Bluetooth headset on its
// high-quality playback profile (PipeWire's pipewire-pulse, LC_ALL=C).
constexpr std::string_view kCards = R"(Card #42
	Name: alsa_card.pci-0000_00_1f.3
	Driver: alsa
	Owner Module: n/a
	Properties:
		api.alsa.card = "0"
		device.description = "Built-in Audio"
	Profiles:
		off: Off (sinks: 0, sources: 0, priority: 0, available: yes)
		output:analog-stereo+input:analog-stereo: Analog Stereo Duplex (sinks: 1, sources: 1, priority: 6565, available: yes)
	Active Profile: output:analog-stereo+input:analog-stereo
	Ports:
		analog-input-mic: Microphone (type: Mic, priority: 8700, latency offset: 0 usec, availability unknown)
			Part of profile(s): output:analog-stereo+input:analog-stereo
Card #57
	Name: bluez_card.AA_BB_CC_DD_EE_FF
	Driver: module-bluez5-device.c
	Owner Module: n/a
	Properties:
		api.bluez5.address = "aa:bb:cc:dd:ee:ff"
		device.description = "Headphones"
	Profiles:
		off: Off (sinks: 0, sources: 0, priority: 0, available: yes)
		a2dp-sink: High Fidelity Playback (A2DP Sink, codec SBC) (sinks: 1, sources: 0, priority: 16, available: yes)
		a2dp-sink-aac: High Fidelity Playback (A2DP Sink, codec AAC) (sinks: 1, sources: 0, priority: 18, available: no)
		a line without the separator
		headset-head-unit-cvsd: Headset Head Unit (HSP/HFP, codec CVSD) (sinks: 1, sources: 1, priority: 1, available: yes)
		headset-head-unit: Headset Head Unit (HSP/HFP) (sinks: 1, sources: 1, priority: 1, available: yes)
		some-mode: a profile that does not count its inputs
	Active Profile: a2dp-sink
	Ports:
		headset-output: Headset (type: Headset, priority: 0, latency offset: 0 usec, available)
)";

// The node name spells the address with colons and a node number, the card with underscores, so
// the two meet only through normalization.
constexpr std::string_view kHeadsetMic = "bluez_input.AA:BB:CC:DD:EE:FF.0";
constexpr std::string_view kCard = "bluez_card.AA_BB_CC_DD_EE_FF";

// The headset lists seven lines under its profiles and five are kept: one has no separator and one
// does not say "sources:". An unavailable profile is still kept, with its flag false, because
// availability is judged when choosing.
TEST(PactlCards, KeepsTheProfilesThatCountTheirInputs) {
  const auto cards = parse_pactl_cards(kCards);
  ASSERT_EQ(cards.size(), 2U);
  EXPECT_EQ(cards[0].name, "alsa_card.pci-0000_00_1f.3");
  // The built-in card has no api.bluez5.address property, so the field stays empty rather than
  // becoming an empty string.
  EXPECT_EQ(cards[0].bluez_address, std::nullopt);
  EXPECT_EQ(cards[0].profiles,
            (std::vector<BtProfile>{{"off", 0, 0, true},
                                    {"output:analog-stereo+input:analog-stereo", 1, 6565, true}}));
  const BtCard& headset = cards[1];
  EXPECT_EQ(headset.name, kCard);
  EXPECT_EQ(headset.active_profile, "a2dp-sink");
  EXPECT_EQ(headset.bluez_address, "AA_BB_CC_DD_EE_FF");
  EXPECT_EQ(headset.profiles, (std::vector<BtProfile>{{"off", 0, 0, true},
                                                      {"a2dp-sink", 0, 16, true},
                                                      {"a2dp-sink-aac", 0, 18, false},
                                                      {"headset-head-unit-cvsd", 1, 1, true},
                                                      {"headset-head-unit", 1, 1, true}}));

  // "Active Profile:" and a heading end the profiles; lines before any card
  // and numbers that do not fit are nothing.
  const auto short_cards = parse_pactl_cards(
      "stray: x (sources: 1)\n"
      "Card #1\n Name: bluez_card.X\n Profiles:\n  a: A (sources: 99999999999, priority: 2)\n"
      " Active Profile: a\n  b: B (sources: 1)\n"
      " Profiles:\n  c: C (sources: 1)\n Ports:\n  d: D (sources: 1)\n");
  // The stray line comes before any header and must not create a card of its own.
  ASSERT_EQ(short_cards.size(), 1U);
  // Profile a keeps its name but gets 0 inputs, as 99999999999 exceeds 32 bits. b follows "Active
  // Profile:" and d follows "Ports:", so both are dropped. c is in a reopened section and shows
  // the defaults: priority 0 and available.
  EXPECT_EQ(short_cards[0].profiles,
            (std::vector<BtProfile>{{"a", 0, 2, true}, {"c", 1, 0, true}}));
}

TEST(BluezDeviceStem, NamesTheDeviceBehindANode) {
  // The pairs cover the edges of the trailing number: ".1" is cut, ".a2dp-sink" stays because it
  // is not all digits, a bare final dot stays, and "..0" leaves no device at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"bluez_input.AA:BB:CC:DD:EE:FF.0", "AA_BB_CC_DD_EE_FF"},
      {"bluez_output.aa_bb_cc_dd_ee_ff.1", "AA_BB_CC_DD_EE_FF"},
      {"bluez_card.AA_BB", "AA_BB"},
      {"bluez_output.aa_bb.a2dp-sink", "AA_BB.A2DP-SINK"},
      {"bluez_input.aa_bb.", "AA_BB."},
      {"bluez_input..0", std::nullopt},
      {"bluez_input.", std::nullopt},
      {"alsa_input.usb", std::nullopt},
  };
  for (const auto& [node, stem] : cases) EXPECT_EQ(bluez_device_stem(node), stem) << node;
}

TEST(BtCards, FindsTheCardAndChoosesItsMicProfile) {
  const auto cards = parse_pactl_cards(kCards);
  const auto card = find_bt_card(cards, "AA_BB_CC_DD_EE_FF");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->name, kCard);
  EXPECT_FALSE(find_bt_card(cards, "11_22"));
  // Without an address, the name tells.
  BtCard unnamed{"bluez_card.11_22_33", "", {}, std::nullopt};
  // The first card has the wanted address but its name lacks the dot of the "bluez_card." prefix,
  // so it must be passed over; the second has no address and is found by its name.
  EXPECT_EQ(find_bt_card({BtCard{"bluez_card", "", {}, "11_22_33"}, unnamed}, "11_22_33")->name,
            "bluez_card.11_22_33");

  // Both headset profiles have priority 1 and the CVSD one is listed first, so neither order nor
  // priority explains this result; the codec preference does.
  EXPECT_EQ(choose_mic_profile(*card, false), "headset-head-unit");
  EXPECT_EQ(choose_mic_profile(*card, true), "headset-head-unit-cvsd");
  const BtCard plain{"bluez_card.X", "", {{"mic-in", 1, 5, true}, {"line-in", 1, 5, true}}, {}};
  // Neither name marks a headset, so priority decides, and at 5 against 5 the later profile wins.
  EXPECT_EQ(choose_mic_profile(plain, false), "line-in");
  const BtCard none{"bluez_card.X", "", {{"a2dp-sink", 0, 16, true}, {"hsp", 1, 1, false}}, {}};
  // Each profile fails one half of the test: a2dp-sink is available without an input, hsp has an
  // input but is not available. The higher priority of 16 does not help.
  EXPECT_EQ(choose_mic_profile(none, false), std::nullopt);
}

// Canned card listings in place of a Bluetooth adapter.
class CannedPort : public BtProfilePort {
 public:
  std::expected<std::string, AudioError> list_cards_text() override {
    // Counted so that a test can prove the listing was not even asked for.
    ++listings;
    return cards;
  }
  std::expected<void, AudioError> set_card_profile(std::string_view card,
                                                   std::string_view profile) override {
    // Recorded before the error is returned, so refused requests show up in the list as well.
    switches.emplace_back(card, profile);
    if (switch_error) return std::unexpected(*switch_error);
    return {};
  }
  std::expected<std::vector<AudioSource>, AudioError> snapshot() override { return sources; }
  // Returns at once and notes the duration, so the tests check the wait without spending it.
  void wait(std::chrono::milliseconds duration) override { waits.push_back(duration); }

  // Holds an expected value, so a test can assign either another listing or a failure.
  std::expected<std::string, AudioError> cards = std::string(kCards);
  // Empty by default, so unless a test supplies sources, an ensure that switches the card finds no
  // input and has to undo the switch.
  std::expected<std::vector<AudioSource>, AudioError> sources = std::vector<AudioSource>{};
  std::optional<AudioError> switch_error;
  int listings = 0;
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::chrono::milliseconds> waits;
};

AudioSource mic_source(std::string node_name) {
  AudioSource source;
  source.id = 77;
  // Must come before the next assignment, which moves the string away.
  source.key = node_name;
  source.node_name = std::move(node_name);
  source.kind = DeviceKind::Mic;
  return source;
}

// Runs once for each codec preference; only the expected target profile differs between the two.
TEST(EnsureBtMicProfile, SwitchesTheHeadsetAndFindsItsInput) {
  for (const bool narrowband : {false, true}) {
    CannedPort port;
    // The unrelated microphone comes first, so taking the first source would fail. The headset's
    // input is spelled with underscores while the requested name has colons, so a plain comparison
    // of names would fail too.
    port.sources = std::vector<AudioSource>{mic_source("alsa_input.pci"),
                                            mic_source("bluez_input.AA_BB_CC_DD_EE_FF.0")};
    log::Capture logs;
    auto switched = ensure_bt_mic_profile(kHeadsetMic, narrowband, port);
    ASSERT_TRUE(switched) << switched.error().to_string();
    ASSERT_TRUE(*switched);
    const std::string target = narrowband ? "headset-head-unit-cvsd" : "headset-head-unit";
    // The flip holds the profile from before the switch, which is what a later restore needs.
    EXPECT_EQ((*switched)->flip, (ProfileFlip{std::string(kCard), "a2dp-sink"}));
    EXPECT_EQ((*switched)->mic.node_name, "bluez_input.AA_BB_CC_DD_EE_FF.0");
    // Exactly one request: a successful ensure leaves the card on the microphone profile and does
    // not restore it.
    EXPECT_EQ(port.switches,
              (std::vector<std::pair<std::string, std::string>>{{std::string(kCard), target}}));
    EXPECT_EQ(port.waits, std::vector<std::chrono::milliseconds>{250ms});
    EXPECT_EQ(logs.count("bt profile: " + std::string(kCard) +
                         " on 'a2dp-sink' (no mic) → flipping to '" + target + "'"),
              1);
  }
}

TEST(EnsureBtMicProfile, AFailedEnsureSwitchesTheHeadsetBack) {
  // The order matters: first the switch to the headset profile, then the return to the one the
  // listing showed as active.
  const std::vector<std::pair<std::string, std::string>> flipped_and_back = {
      {std::string(kCard), "headset-head-unit"}, {std::string(kCard), "a2dp-sink"}};
  {
    CannedPort port;  // the input never shows up
    log::Capture logs;
    auto switched = ensure_bt_mic_profile(kHeadsetMic, false, port);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().to_string(),
              "subprocess: Bluetooth mic did not expose an input after switching to its headset "
              "profile — reconnect the headset and try again");
    EXPECT_EQ(port.switches, flipped_and_back);
    // The undo goes through restore_bt_profile, which logs its success, so the message appears
    // although the ensure itself fails.
    EXPECT_EQ(logs.count("bt profile: restored " + std::string(kCard) + " to 'a2dp-sink'"), 1);
  }
  {
    CannedPort port;
    // Here the snapshot itself fails, after the switch was made. Its own error must reach the
    // caller unchanged, and the card must still be switched back.
    port.sources = std::unexpected(AudioError::pipewire("Context::connect: refused"));
    auto switched = ensure_bt_mic_profile(kHeadsetMic, false, port);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().to_string(), "PipeWire: Context::connect: refused");
    EXPECT_EQ(port.switches, flipped_and_back);
  }
}

// The active profile has 0 inputs, so a switch is needed, but the only profile with an input is
// marked unavailable. The error must come before any request to the port, which the empty list of
// switches shows.
TEST(EnsureBtMicProfile, AHeadsetWithoutAMicProfileIsAnErrorAndIsLeftAlone) {
  CannedPort port;
  port.cards =
      "Card #3\n Name: bluez_card.AA_BB_CC_DD_EE_FF\n Profiles:\n"
      "  a2dp-sink: A2DP (sinks: 1, sources: 0, priority: 16, available: yes)\n"
      "  headset-head-unit: HSP/HFP (sinks: 1, sources: 1, priority: 1, available: no)\n"
      " Active Profile: a2dp-sink\n";
  auto switched = ensure_bt_mic_profile(kHeadsetMic, false, port);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().to_string(),
            "subprocess: Bluetooth mic 'bluez_card.AA_BB_CC_DD_EE_FF' has no microphone profile "
            "available — reconnect the headset or pick a different mic");
  EXPECT_TRUE(port.switches.empty());
}

// Four ways to end with an empty result instead of an error: not a Bluetooth node, already on a
// microphone profile, no listing, and no matching card.
TEST(EnsureBtMicProfile, NothingIsSwitchedWhereNothingNeedsOrCanBe) {
  {
    CannedPort port;  // not a Bluetooth microphone
    EXPECT_EQ(ensure_bt_mic_profile("alsa_input.usb", false, port).value(), std::nullopt);
    EXPECT_EQ(port.listings, 0);
  }
  {
    CannedPort port;
    // The 25 is the length of "Active Profile: a2dp-sink", 16 for the label with its space and 9
    // for the name. The search skips the first card, whose active profile is a different one.
    port.cards = std::string(kCards).replace(std::string(kCards).find("Active Profile: a2dp-sink"),
                                             25, "Active Profile: headset-head-unit");
    log::Capture logs;
    EXPECT_EQ(ensure_bt_mic_profile(kHeadsetMic, false, port).value(), std::nullopt);
    EXPECT_EQ(logs.count("bt profile: bluez_card.AA_BB_CC_DD_EE_FF already on mic-capable "
                         "profile 'headset-head-unit' — no flip"),
              1);
  }
  {
    CannedPort port;
    port.cards = std::unexpected(AudioError::subprocess("pactl list cards: refused\n"));
    log::Capture logs;
    // A failed listing is not fatal: value() would throw if an error had been returned.
    EXPECT_EQ(ensure_bt_mic_profile(kHeadsetMic, false, port).value(), std::nullopt);
    EXPECT_EQ(logs.count("bt profile: cannot list cards (subprocess: pactl list cards: refused\n); "
                         "proceeding without a profile flip"),
              1);
  }
  {
    CannedPort port;
    log::Capture logs;
    // The address is well formed but belongs to no listed card. The log names only the Bluetooth
    // card; the built-in one is left out by its prefix.
    EXPECT_EQ(ensure_bt_mic_profile("bluez_input.11:22:33:44:55:66.0", false, port).value(),
              std::nullopt);
    EXPECT_EQ(logs.count("bt profile: no card matched mic 'bluez_input.11:22:33:44:55:66.0' (stem "
                         "11_22_33_44_55_66); BT cards seen: [\"bluez_card.AA_BB_CC_DD_EE_FF\"]"),
              1);
    EXPECT_TRUE(port.switches.empty());
  }
}

TEST(RestoreBtProfile, AFailedRestoreIsLogged) {
  CannedPort port;
  port.switch_error = AudioError::subprocess("pactl set-card-profile X off: gone\n");
  log::Capture logs;
  // The function returns nothing, so the log is the only place where the refused switch can be
  // seen.
  restore_bt_profile(ProfileFlip{"X", "off"}, port);
  EXPECT_EQ(logs.count("bt profile: could not restore X to 'off': subprocess: pactl "
                       "set-card-profile X off: gone\n"),
            1);
}

// Covers the switch itself, then a card already on CVSD, then a card without such a profile and a
// node that is not a Bluetooth one.
TEST(DownshiftBtCodec, SwitchesADeadHeadsetToCvsdOnce) {
  CannedPort port;
  log::Capture logs;
  // The listing's active profile has no input, yet the downshift goes ahead: it looks at the name
  // of the active profile, not at its input count.
  EXPECT_TRUE(downshift_bt_codec(kHeadsetMic, port).value());
  EXPECT_EQ(port.switches, (std::vector<std::pair<std::string, std::string>>{
                               {std::string(kCard), "headset-head-unit-cvsd"}}));
  EXPECT_EQ(logs.count("bt profile: bluez_card.AA_BB_CC_DD_EE_FF mic dead on 'a2dp-sink' — "
                       "downshifting to 'headset-head-unit-cvsd' (narrowband)"),
            1);

  CannedPort on_cvsd;
  on_cvsd.cards = std::string(kCards).replace(std::string(kCards).find("Active Profile: a2dp-sink"),
                                              25, "Active Profile: headset-head-unit-cvsd");
  log::Capture quiet;
  EXPECT_FALSE(downshift_bt_codec(kHeadsetMic, on_cvsd).value());
  // A card already on CVSD is left without a log line as well as without a switch, so repeated
  // calls stay quiet.
  EXPECT_TRUE(quiet.records().empty());
  EXPECT_TRUE(on_cvsd.switches.empty());

  CannedPort no_cvsd;
  no_cvsd.cards =
      "Card #3\n Name: bluez_card.AA_BB_CC_DD_EE_FF\n Profiles:\n"
      "  headset-head-unit: HSP (sinks: 1, sources: 1, priority: 1)\n";
  // The only profile does not state its availability and so counts as usable; it is the missing
  // "cvsd" in its name that gives false.
  EXPECT_FALSE(downshift_bt_codec(kHeadsetMic, no_cvsd).value());
  EXPECT_FALSE(downshift_bt_codec("alsa_input.usb", no_cvsd).value());
}

}  // namespace
}  // namespace tamsu::audio
