// The records of pairing a phone. The phone checks the desktop's signature
// over the exact bytes of `encode_pairing_record`, so their key order, the
// compact form and the number forms are part of the protocol
// (docs/phone-sync-protocol.md). Names are written escaped, not cleaned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// The phone's pairing confirmation. Only JSON types are checked here; the
// version (only 1) and the keys are the pairing protocol's to check.
struct PairRequest {
  uint32_t v = 0;
  std::string device_id;
  std::string name;
  std::string platform;
  std::string ed25519_pub_b64;
  std::string tls_cert_der_b64;
  bool operator==(const PairRequest&) const = default;
};

[[nodiscard]] json::Result<PairRequest> deserialize_pair_request(std::string_view body);

// The desktop's answer to a pairing start; `v` is always 2.
struct PairStartReply {
  uint32_t v = 2;
  std::string session_id;
  std::string device_id;
  std::string name;
  std::string ed25519_pub_b64;
  std::string x25519_pub_b64;
  std::string tls_spki_sha256_b64;
  std::string host;
  uint16_t port = 0;
  std::string eph_pub_b64;
  std::string nonce_b64;
  std::string cD_b64;
};

std::string encode_pair_start_reply(const PairStartReply& reply);

// The confirmed pairing, the body of the answer to a confirmation, whose
// bytes the desktop signs; `v` is always 1.
struct PairingRecord {
  uint32_t v = 1;
  std::string device_id;
  std::string name;
  std::string x25519_pub_b64;
  std::string phone_ed25519_pub_b64;
  uint16_t port = 0;
};

std::string encode_pairing_record(const PairingRecord& record);

// An open pairing window as the interface shows it.
struct PairingOffer {
  std::string qr_text;
  std::string key_text;
  int64_t expires_unix = 0;
  bool operator==(const PairingOffer&) const = default;
};

void serialize_pairing_offer(json::Writer& w, const PairingOffer& offer);

}  // namespace tamsu::records
