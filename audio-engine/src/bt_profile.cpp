/*
 * Moves a Bluetooth headset's card onto a profile that has an input, and puts the earlier profile
 * back when that does not work out. The path runs from a microphone's node name to a device stem,
 * from the stem to a card in the parsed `pactl` listing, and from that card's profiles to the one
 * to set. Stems and card addresses go through the same normalization, which is what lets
 * differently spelled names meet. Calls to the sound server go through a BtProfilePort, so the
 * decisions can run without one. The functions keep no state between calls: the caller holds the
 * ProfileFlip and passes it to restore_bt_profile.
 */
#include "tamsu/audio/bt_profile.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kTarget = "audio_engine::bt_profile";
constexpr std::string_view kCardPrefix = "bluez_card.";
// One look after a switch: the server needs a moment to create the input.
constexpr std::chrono::milliseconds kInputWait{250};

class SystemBtProfilePort final : public BtProfilePort {
 public:
  std::expected<std::string, AudioError> list_cards_text() override { return list_pulse_cards(); }
  std::expected<void, AudioError> set_card_profile(std::string_view card,
                                                   std::string_view profile) override {
    // The qualification matters: an unqualified call would find this member first and call itself
    // until the stack runs out.
    return audio::set_card_profile(card, profile);
  }
  std::expected<std::vector<AudioSource>, AudioError> snapshot() override {
    return snapshot_pipewire_graph();
  }
  void wait(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The line must start with the prefix, as the callers have checked; substr throws when the prefix
// is longer than the line.
std::string_view rest_after(std::string_view line, std::string_view prefix) {
  return line.substr(prefix.size());
}

// The number after the first `key` in `text`: leading white space skipped,
// then the longest run of digits.
std::optional<std::uint32_t> profile_number(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim_start(text.substr(at + key.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // A key followed by something other than a digit gives no number, which the caller can tell
  // apart from a written 0.
  if (digits == 0) return std::nullopt;
  auto value = detail::parse_u32(rest.substr(0, digits));
  if (!value) return std::nullopt;
  return *value;
}

std::optional<BtProfile> parse_profile_line(std::string_view line) {
  // The separator is a colon with a space, so colons inside a name survive:
  // "output:analog-stereo+input:analog-stereo: Analog Stereo Duplex (...)" splits after the second
  // "analog-stereo".
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = detail::trim(line.substr(0, colon));
  if (name.empty()) return std::nullopt;
  const std::string_view details = line.substr(colon + 2);
  // A profile that does not say how many inputs it has is not one to
  // record from or to look at.
  if (details.find("sources:") == std::string_view::npos) return std::nullopt;
  BtProfile profile;
  profile.name = std::string(name);
  // A count that is missing digits or does not fit 32 bits becomes 0, so usable_input later
  // rejects the profile instead of the whole listing failing.
  profile.sources = profile_number(details, "sources:").value_or(0);
  profile.priority = profile_number(details, "priority:").value_or(0);
  const std::size_t available = details.find("available:");
  // A line without "available:" counts as available, and so does any value that does not begin
  // with "no", such as "yes" or "unknown".
  profile.available = available == std::string_view::npos ||
                      !trim_start(details.substr(available + std::string_view("available:").size()))
                           .starts_with("no");
  return profile;
}

// The search is case-sensitive, so the name must already be in lower case; "Headset" would not
// match.
bool names_headset(const std::string& lower) {
  return lower.find("headset") != std::string::npos ||
         lower.find("handsfree") != std::string::npos ||
         lower.find("head-unit") != std::string::npos;
}

bool names_cvsd(const std::string& lower) { return lower.find("cvsd") != std::string::npos; }

bool usable_input(const BtProfile& profile) { return profile.available && profile.sources > 0; }

// `["bluez_card.A", "bluez_card.B"]`
std::string bluetooth_card_names(const std::vector<BtCard>& cards) {
  std::string names = "[";
  for (const BtCard& card : cards) {
    if (!card.name.starts_with(kCardPrefix)) continue;
    // A size of 1 means only the opening bracket is there, so no comma goes before the first name,
    // even when cards of other kinds were skipped ahead of it.
    if (names.size() > 1) names += ", ";
    names += json::quote_for_message(card.name);
  }
  return names + "]";
}

}  // namespace

BtProfilePort& system_bt_profile_port() {
  // Process-wide: it holds no state, only the calls to the sound server.
  static SystemBtProfilePort port;
  return port;
}

// Reads the listing line by line with two pieces of state: the card being filled, and whether the
// current lines belong to its profiles. Indentation is trimmed away, so sections are told apart by
// their wording alone. Text without a card header gives an empty list.
std::vector<BtCard> parse_pactl_cards(std::string_view text) {
  std::vector<BtCard> cards;
  std::optional<BtCard> card;
  bool in_profiles = false;
  for (const std::string_view raw : common::split_lines(text)) {
    const std::string_view line = detail::trim(raw);
    if (line.starts_with("Card #")) {
      if (card) cards.push_back(std::move(*card));
      // The optional still holds a moved-from card after the push, so a fresh one replaces it;
      // otherwise fields of the previous card could leak into this one.
      card.emplace();
      in_profiles = false;
      continue;
    }
    if (!card) continue;
    if (line.starts_with("Name:")) {
      card->name = std::string(detail::trim(rest_after(line, "Name:")));
      in_profiles = false;
    } else if (line.starts_with("api.bluez5.address = ")) {
      std::string_view address = detail::trim(rest_after(line, "api.bluez5.address = "));
      while (address.starts_with('"')) address.remove_prefix(1);
      while (address.ends_with('"')) address.remove_suffix(1);
      // The quotes are gone by now, so "aa:bb:cc:dd:ee:ff" is stored as AA_BB_CC_DD_EE_FF, the
      // form in which bluez_device_stem returns a stem.
      card->bluez_address = normalize_bt_address(address);
    } else if (line.starts_with("Active Profile:")) {
      card->active_profile = std::string(detail::trim(rest_after(line, "Active Profile:")));
      in_profiles = false;
    } else if (line.starts_with("Profiles:")) {
      in_profiles = true;
    } else if (!in_profiles) {
      // Outside the profiles, a line such as "d: D (sources: 1)" must be dropped here, because
      // parse_profile_line would accept it.
      continue;
    } else if (line.ends_with(':') && line.find('(') == std::string_view::npos) {
      // The next section's heading ("Ports:").
      in_profiles = false;
    } else if (auto profile = parse_profile_line(line)) {
      card->profiles.push_back(std::move(*profile));
    }
  }
  // A card is stored when the next header arrives; the last card has no header after it and is
  // stored here.
  if (card) cards.push_back(std::move(*card));
  return cards;
}

// Changes ASCII letters and colons only, independent of the locale. Applying it twice gives the
// same text as applying it once.
std::string normalize_bt_address(std::string_view text) {
  std::string normalized(text);
  for (char& c : normalized) {
    if (c == ':') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return normalized;
}

// Reduces a node or card name to the device it belongs to: "bluez_input.AA:BB:CC:DD:EE:FF.0" loses
// its prefix and its ".0" and becomes "AA_BB_CC_DD_EE_FF". Names with another prefix, or with
// nothing left to name a device, give nullopt.
std::optional<std::string> bluez_device_stem(std::string_view node_name) {
  std::string_view rest;
  bool matched = false;
  for (const std::string_view prefix : {"bluez_input.", "bluez_output.", "bluez_card."}) {
    if (node_name.starts_with(prefix)) {
      rest = node_name.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // A trailing ".N" numbers the node of the device, not the device.
  const std::size_t dot = rest.rfind('.');
  // The check for a character after the dot is needed because all_of is true for an empty range;
  // without it "aa_bb." would lose its dot as if a number followed.
  if (dot != std::string_view::npos && dot + 1 < rest.size() &&
      std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(dot) + 1, rest.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    if (dot == 0) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  return normalize_bt_address(rest);
}

// The stem must be in normalized form, since it is compared with upper-case text. Cards are tried
// in listing order, each by address and then by name, so the first card that matches either way
// wins. The result is a copy, independent of the list.
std::optional<BtCard> find_bt_card(const std::vector<BtCard>& cards, std::string_view stem) {
  for (const BtCard& card : cards) {
    if (card.name.size() < kCardPrefix.size() || !card.name.starts_with(kCardPrefix)) continue;
    // A card without an address holds an empty optional, which equals no stem, so it falls through
    // to the name.
    if (card.bluez_address == stem) return card;
    std::string upper = card.name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.find(stem) != std::string::npos) return card;
  }
  return std::nullopt;
}

// Picks among the available profiles with an input: first a headset profile of the preferred codec
// kind, then a headset profile of the other kind, then the highest priority of whatever is left.
// Among headset profiles of one kind the first listed wins and priority plays no part.
std::optional<std::string> choose_mic_profile(const BtCard& card, bool prefer_narrowband) {
  std::vector<const BtProfile*> candidates;
  for (const BtProfile& profile : card.profiles) {
    if (usable_input(profile)) candidates.push_back(&profile);
  }
  if (candidates.empty()) return std::nullopt;
  const auto headset_with = [&](bool cvsd) -> const BtProfile* {
    for (const BtProfile* profile : candidates) {
      const std::string lower = detail::ascii_lower(profile->name);
      if (names_headset(lower) && names_cvsd(lower) == cvsd) return profile;
    }
    return nullptr;
  };
  const BtProfile* chosen = headset_with(prefer_narrowband);
  if (chosen == nullptr) chosen = headset_with(!prefer_narrowband);
  if (chosen == nullptr) {
    for (const BtProfile* profile : candidates) {
      // With >= the later profile wins a tie: two profiles of priority 5 give the second one.
      if (chosen == nullptr || profile->priority >= chosen->priority) chosen = profile;
    }
  }
  return chosen->name;
}

std::expected<std::vector<BtCard>, AudioError> list_cards(BtProfilePort& port) {
  auto text = port.list_cards_text();
  if (!text) return std::unexpected(text.error());
  return parse_pactl_cards(*text);
}

// An empty result means nothing was switched and the caller can go on with the microphone as it
// is. An error means that the card has no usable microphone profile or that the switch was
// refused. A ProfileFlip means the card was switched and names the profile to return to.
std::expected<std::optional<ProfileFlip>, AudioError> flip_to_mic_profile(
    std::string_view mic_node_name, bool prefer_narrowband, BtProfilePort& port) {
  const auto stem = bluez_device_stem(mic_node_name);
  // Checked before the listing, so a microphone that is not a Bluetooth one costs no call to the
  // sound server.
  if (!stem) return std::nullopt;
  auto cards = list_cards(port);
  if (!cards) {
    TAMSU_WARN(kTarget, "bt profile: cannot list cards ({}); proceeding without a profile flip",
               cards.error());
    return std::nullopt;
  }
  const auto card = find_bt_card(*cards, *stem);
  if (!card) {
    TAMSU_WARN(kTarget, "bt profile: no card matched mic '{}' (stem {}); BT cards seen: {}",
               mic_node_name, *stem, bluetooth_card_names(*cards));
    return std::nullopt;
  }
  const auto active =
      std::find_if(card->profiles.begin(), card->profiles.end(),
                   [&](const BtProfile& p) { return p.name == card->active_profile; });
  // A known active profile decides by its input count alone. If the active profile is not among
  // the parsed ones, a switch is made only when there is a profile to switch to, so the error
  // below arises only for a known active profile without inputs.
  const bool needs_switch = active != card->profiles.end()
                                ? active->sources == 0
                                : choose_mic_profile(*card, prefer_narrowband).has_value();
  if (!needs_switch) {
    TAMSU_INFO(kTarget, "bt profile: {} already on mic-capable profile '{}' — no flip", card->name,
               card->active_profile);
    return std::nullopt;
  }
  const auto target = choose_mic_profile(*card, prefer_narrowband);
  if (!target) {
    return std::unexpected(AudioError::subprocess(
        fmt::format("Bluetooth mic '{}' has no microphone profile available — reconnect the "
                    "headset or pick a different mic",
                    card->name)));
  }
  TAMSU_INFO(kTarget, "bt profile: {} on '{}' (no mic) → flipping to '{}'", card->name,
             card->active_profile, *target);
  if (auto switched = port.set_card_profile(card->name, *target); !switched) {
    return std::unexpected(switched.error());
  }
  // The previous profile comes from the listing read before the switch, so it still names what the
  // card was on.
  return ProfileFlip{card->name, card->active_profile};
}

std::expected<std::optional<BtMicSwitch>, AudioError> ensure_bt_mic_profile(
    std::string_view mic_node_name, bool prefer_narrowband, BtProfilePort& port) {
  auto flip = flip_to_mic_profile(mic_node_name, prefer_narrowband, port);
  if (!flip) return std::unexpected(flip.error());
  if (!*flip) return std::nullopt;
  // From here on a failure must not leave the headset on a profile the user
  // did not choose.
  const auto undo = [&](AudioError error) {
    // A failed restore is only logged, so the caller gets the error that caused the undo.
    restore_bt_profile(**flip, port);
    return std::unexpected(std::move(error));
  };
  port.wait(kInputWait);
  auto sources = port.snapshot();
  if (!sources) return undo(sources.error());
  const auto stem = bluez_device_stem(mic_node_name);
  for (const AudioSource& source : *sources) {
    // Comparing stems rather than names lets "bluez_input.AA_BB.0" answer for
    // "bluez_input.AA:BB.0". The kind check is needed because the headset's output node has the
    // same stem. The wanted stem cannot be empty here, as a flip requires one, so sources of other
    // kinds do not match.
    if (source.kind == DeviceKind::Mic && bluez_device_stem(source.node_name) == stem) {
      return BtMicSwitch{std::move(**flip), source};
    }
  }
  return undo(AudioError::subprocess(
      "Bluetooth mic did not expose an input after switching to its headset profile — reconnect "
      "the headset and try again"));
}

void restore_bt_profile(const ProfileFlip& flip, BtProfilePort& port) {
  if (auto restored = port.set_card_profile(flip.card, flip.previous_profile); !restored) {
    TAMSU_WARN(kTarget, "bt profile: could not restore {} to '{}': {}", flip.card,
               flip.previous_profile, restored.error());
    return;
  }
  TAMSU_INFO(kTarget, "bt profile: restored {} to '{}'", flip.card, flip.previous_profile);
}

// Returns true only when a switch was made. No stem, no listing, no card, no usable CVSD profile
// and a card already on it all give false; a refused switch is the one error. The result does not
// carry the previous profile.
std::expected<bool, AudioError> downshift_bt_codec(std::string_view mic_node_name,
                                                   BtProfilePort& port) {
  const auto stem = bluez_device_stem(mic_node_name);
  if (!stem) return false;
  auto cards = list_cards(port);
  if (!cards) {
    TAMSU_WARN(kTarget, "bt profile: cannot list cards for codec downshift: {}", cards.error());
    return false;
  }
  const auto card = find_bt_card(*cards, *stem);
  if (!card) return false;
  const auto cvsd =
      std::find_if(card->profiles.begin(), card->profiles.end(), [](const BtProfile& p) {
        return usable_input(p) && names_cvsd(detail::ascii_lower(p.name));
      });
  if (cvsd == card->profiles.end()) {
    TAMSU_INFO(kTarget, "bt profile: {} exposes no CVSD profile — no downshift", card->name);
    return false;
  }
  // Makes a repeated call harmless: once the listing shows the card on the CVSD profile, nothing
  // is set again.
  if (card->active_profile == cvsd->name) return false;
  TAMSU_WARN(kTarget, "bt profile: {} mic dead on '{}' — downshifting to '{}' (narrowband)",
             card->name, card->active_profile, cvsd->name);
  if (auto switched = port.set_card_profile(card->name, cvsd->name); !switched) {
    return std::unexpected(switched.error());
  }
  return true;
}

}  // namespace tamsu::audio
