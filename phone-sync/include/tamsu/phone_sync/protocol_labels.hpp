// The fixed ASCII labels mixed into the pairing derivations, the key tag and
// the Bluetooth hand-off. The phone app holds the same bytes; a changed
// label is a new protocol, so each width is pinned here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tamsu::phone_sync::labels {

// Salts two extractions, one over K alone for the commitment key and one over K || Z for the
// exchange PRK, so a change here alters both.
inline constexpr std::string_view kExchangeSalt = "tamsu-pair-salt1";
inline constexpr std::string_view kLinkSalt = "tamsu-link-salt1";
inline constexpr std::string_view kCommitmentKeyInfo = "tamsu-ck-v2";
inline constexpr std::string_view kCommitmentPrefix = "tamsu-commitment-v2";
inline constexpr std::string_view kTranscriptPrefix = "tamsu-trans-2";
// Expanded from the same PRK as kSecretInfo, each followed by SHA-256(T); the differing infos keep
// cD's key and S apart.
inline constexpr std::string_view kConfirmationInfo = "tamsu-confirm-2";
inline constexpr std::string_view kSecretInfo = "secret";
inline constexpr std::string_view kMacInfo = "pair-mac";
inline constexpr std::string_view kPayloadInfo = "payload-key";
inline constexpr std::string_view kServiceInfo = "service-uuid";
inline constexpr std::string_view kWakeInfo = "wake-uuid";
inline constexpr std::string_view kAddressInfo = "address-uuid";
inline constexpr std::string_view kTagLabel = "tamsu-pair-tag";
inline constexpr std::string_view kGattLabel = "tamsu-gatt-1";
inline constexpr std::string_view kChallengeLabel = "challenge-char";
// The 16 challenge bytes follow it directly, making 33 bytes of associated data.
inline constexpr std::string_view kAddressLabel = "tamsu-gatt-1-addr";

// Sizes leave out the literal's terminating NUL. Only widths are pinned: a respelling of equal
// length still compiles, yet changes the derived bytes.
static_assert(kExchangeSalt.size() == 16);
static_assert(kLinkSalt.size() == 16);
static_assert(kCommitmentKeyInfo.size() == 11);
static_assert(kCommitmentPrefix.size() == 19);
static_assert(kTranscriptPrefix.size() == 13);
static_assert(kConfirmationInfo.size() == 15);
static_assert(kSecretInfo.size() == 6);
static_assert(kMacInfo.size() == 8);
static_assert(kPayloadInfo.size() == 11);
static_assert(kServiceInfo.size() == 12);
static_assert(kWakeInfo.size() == 9);
static_assert(kAddressInfo.size() == 12);
static_assert(kTagLabel.size() == 14);
static_assert(kGattLabel.size() == 12);
static_assert(kChallengeLabel.size() == 14);
static_assert(kAddressLabel.size() == 17);
// Moving kGattLabel to "tamsu-gatt-2" alone stops the build here until kAddressLabel follows.
static_assert(kAddressLabel.starts_with(kGattLabel));

// A view without a copy or a NUL, so the label's characters must outlive the span; the constants
// above are literals and do.
inline std::span<const std::uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace tamsu::phone_sync::labels
