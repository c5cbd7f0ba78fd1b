// Bluetooth headset profiles. A headset on a profile without a microphone
// input (high-quality playback) must be switched to a headset profile to
// record its microphone, and switched back when the recording, the level
// meter or the calibration no longer needs it. A dead Bluetooth microphone
// can be downshifted to the narrowband CVSD profile. Cards are read from
// `pactl list cards`, switched with `pactl set-card-profile`, and the
// microphone found again in a graph snapshot after the switch.
//
//   auto switched = ensure_bt_mic_profile(mic.node_name, prefer_narrowband);
//   if (!switched) return std::unexpected(switched.error());
//   if (*switched) { keep(switched->flip); mic = switched->mic; }
//   ...
//   restore_bt_profile(flip);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/source.hpp"

namespace tamsu::audio {

struct BtProfile {
  std::string name;
  std::uint32_t sources = 0;  // inputs the profile offers
  std::uint32_t priority = 0;
  bool available = true;
  bool operator==(const BtProfile&) const = default;
};

struct BtCard {
  std::string name;  // "bluez_card.…" for a Bluetooth card
  std::string active_profile;
  std::vector<BtProfile> profiles;           // those whose line states "sources:"
  std::optional<std::string> bluez_address;  // normalised, as `normalize_bt_address`
  bool operator==(const BtCard&) const = default;
};

// A switch made for recording, to be undone.
struct ProfileFlip {
  std::string card;
  std::string previous_profile;
  bool operator==(const ProfileFlip&) const = default;
};

// A switch made, and the microphone it exposed.
struct BtMicSwitch {
  ProfileFlip flip;
  AudioSource mic;
};

// What the profile switching needs of the system; tests give canned card
// listings instead of a Bluetooth adapter.
class BtProfilePort {
 public:
  virtual ~BtProfilePort() = default;
  // `pactl list cards` (LC_ALL=C): its output.
  [[nodiscard]] virtual std::expected<std::string, AudioError> list_cards_text() = 0;
  // `pactl set-card-profile {card} {profile}` (LC_ALL=C).
  [[nodiscard]] virtual std::expected<void, AudioError> set_card_profile(
      std::string_view card, std::string_view profile) = 0;
  [[nodiscard]] virtual std::expected<std::vector<AudioSource>, AudioError> snapshot() = 0;
  // The one wait for the input to appear after a switch.
  virtual void wait(std::chrono::milliseconds duration) = 0;
};

// `pactl`, the PipeWire snapshot and a real sleep.
BtProfilePort& system_bt_profile_port();

// The cards of a `pactl list cards` listing.
std::vector<BtCard> parse_pactl_cards(std::string_view text);
// Every ":" becomes "_", ASCII letters upper case.
std::string normalize_bt_address(std::string_view text);
// The device address behind a "bluez_input.", "bluez_output." or
// "bluez_card." node name, normalised; a trailing ".N" is dropped.
std::optional<std::string> bluez_device_stem(std::string_view node_name);
// The first Bluetooth card whose address is the stem, or whose upper-cased
// name contains it.
std::optional<BtCard> find_bt_card(const std::vector<BtCard>& cards, std::string_view stem);
// The profile to record from: a headset profile, CVSD or not as preferred
// (then the other way), else the highest priority (the last of equals).
std::optional<std::string> choose_mic_profile(const BtCard& card, bool prefer_narrowband);

// "pactl list cards: {}" on a failed listing.
[[nodiscard]] std::expected<std::vector<BtCard>, AudioError> list_cards(
    BtProfilePort& port = system_bt_profile_port());

// Switches the microphone's card to a profile with an input when it is on
// one without. None when nothing was switched (not Bluetooth, no card, or
// already able to record); a card without a usable profile fails with
// "Bluetooth mic '{card}' has no microphone profile available — reconnect
// the headset or pick a different mic".
[[nodiscard]] std::expected<std::optional<ProfileFlip>, AudioError> flip_to_mic_profile(
    std::string_view mic_node_name, bool prefer_narrowband,
    BtProfilePort& port = system_bt_profile_port());

// The flip, then one look (after 250 ms) for the headset's input. When the
// input does not appear, or the look fails, the card is switched back
// before the error is returned.
[[nodiscard]] std::expected<std::optional<BtMicSwitch>, AudioError> ensure_bt_mic_profile(
    std::string_view mic_node_name, bool prefer_narrowband,
    BtProfilePort& port = system_bt_profile_port());

// Switches the card back; a failure is logged.
void restore_bt_profile(const ProfileFlip& flip, BtProfilePort& port = system_bt_profile_port());

// Switches a dead Bluetooth microphone's card to its CVSD profile; whether
// it was switched.
[[nodiscard]] std::expected<bool, AudioError> downshift_bt_codec(
    std::string_view mic_node_name, BtProfilePort& port = system_bt_profile_port());

}  // namespace tamsu::audio
