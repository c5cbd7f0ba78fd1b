// For tests: the desktop's records of the phone simulator's phone, built
// here from the values the simulator exports (the simulator itself links
// none of the desktop's code), and the tombstones that phone signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/common/base64.hpp"
#include "tamsu/phone_sim/identity.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/records/sync_tombstone.hpp"

namespace tamsu::phone_sync::testing {

inline std::string certificate_b64(const phone_sim::Identity& phone) {
  return common::base64_encode(std::span<const std::uint8_t>(phone.certificate_der));
}

inline std::string ed25519_b64(const phone_sim::Identity& phone) {
  return common::base64_encode(std::span<const std::uint8_t>(phone.ed25519_public));
}

// The phone as pairing would have stored it.
inline records::PairedPhone paired_record(const phone_sim::Identity& phone,
                                          std::string name = "Pixel",
                                          std::string platform = "android") {
  records::PairedPhone paired;
  paired.device_id = phone.device_id;
  paired.name = std::move(name);
  paired.platform = std::move(platform);
  paired.ed25519_pub_b64 = ed25519_b64(phone);
  paired.tls_cert_der_b64 = certificate_b64(phone);
  return paired;
}

// A tombstone of the phone's session, signed with the phone's key.
inline records::TombstoneRecord phone_tombstone(const phone_sim::Identity& phone,
                                                std::string_view session, std::uint64_t seq) {
  const auto signature = phone.sign(records::tombstone_signed_text(session, seq));
  return {1, std::string(session), seq, phone.device_id,
          common::base64_encode(std::span<const std::uint8_t>(signature))};
}

}  // namespace tamsu::phone_sync::testing
