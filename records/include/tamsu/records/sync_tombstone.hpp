// A signed session deletion exchanged with a paired phone. Its signature
// covers "tombstone\n{session}\n{seq}" only: neither `v` nor `origin` is
// bound (docs/phone-sync-protocol.md tells the risk). `TombstoneRecord` is
// apart from `records::Tombstone`, the `deleted` entry of the library files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

struct TombstoneRecord {
  uint32_t v = 1;
  std::string session;
  uint64_t seq = 0;
  std::string origin;
  // Standard Base64 of the 64-byte Ed25519 signature of the signed text.
  std::string sig_b64;
  bool operator==(const TombstoneRecord&) const = default;
};

// Compact, keys v, session, seq, origin, sig_b64: the bytes the inbox keeps.
std::string serialize_tombstone_record(const TombstoneRecord& record);
void write_tombstone_record(json::Writer& w, const TombstoneRecord& record);
void read_tombstone_record(json::Reader& r, TombstoneRecord& record);
// A whole tombstone request body: the record, then only white space.
[[nodiscard]] json::Result<TombstoneRecord> decode_tombstone_body(std::string_view body);

// The bytes the signature covers.
std::string tombstone_signed_text(std::string_view session, uint64_t seq);
// The `sig_b64` of a record made here, signed with the identity's seed.
std::string sign_tombstone(std::span<const std::uint8_t, 32> seed, std::string_view session,
                           uint64_t seq);
// Whether `sig_b64` is a strict Ed25519 signature by `public_key` of the
// record's signed text. The version rule is the caller's.
bool tombstone_signature_verifies(std::span<const std::uint8_t> public_key,
                                  const TombstoneRecord& record);

}  // namespace tamsu::records
