// What the desktop records, per paired phone and phone session, about the
// session the phone is sending: the artifacts it announced and their
// content digests, the inputs the desktop does not need (`kept`), the digest
// of the audio the desktop already holds and whether the session has live
// captions only. Plain JSON, never sealed, in
// "claims/<sha256_hex of the device id>/<session>.json" under the inbox.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

struct Claim {
  TextMap inputs;
  TextMap content;
  std::vector<std::string> kept;
  std::optional<std::string> held_audio;
  bool live_only = false;
  bool operator==(const Claim&) const = default;
};

std::string encode_claim(const Claim& claim);
[[nodiscard]] json::Result<Claim> decode_claim(std::string_view bytes);

// The claim file's place; none for an id that fails the phone rule.
std::optional<std::filesystem::path> claim_file_path(const std::filesystem::path& inbox,
                                                     std::string_view device_id,
                                                     std::string_view session_id);

enum class ClaimWrite : uint8_t {
  Written,
  // The session id fails the phone rule: nothing was created or written.
  Skipped,
};

// Replaces the claim file atomically (folders 0700, the file 0600); a failed
// write leaves the old claim.
[[nodiscard]] std::expected<ClaimWrite, syncsafe::IoError> serialize_claim(
    const std::filesystem::path& inbox, std::string_view device_id, std::string_view session_id,
    const Claim& claim);
// The claim, or nothing when the id fails the phone rule (without touching
// the disk), or the file is missing, unreadable or malformed. Logs nothing.
std::optional<Claim> deserialize_claim(const std::filesystem::path& inbox,
                                       std::string_view device_id, std::string_view session_id);

}  // namespace tamsu::records
