// The desktop's artifacts of imported phone sessions ("summary.json" and
// "notes.md"), offered in a hello's reply as signed headers and served by
// id, with the desktop's profile records and the meta.json of imported
// sessions.
//
//   reply.offers += offer_session_artifacts(inbox, root, index, phone, session, held, key);
//   auto bytes = fetch_artifact(inbox, root, phone, voices, id);   // 200, else 404
//
// An artifact's id is the tagged SHA-256 of its plaintext. Digests are
// cached per path by the file's modification time and size, in one
// process-wide cache of at most 4096 entries whose lock is held only for a
// lookup, insert or removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/sync_hello.hpp"

namespace tamsu::phone_sync {

struct ArtifactInfo {
  std::string artifact_id;
  // "notes.md": at most 256 KiB of UTF-8; any other name: a summary of `v` 2.
  bool valid = false;
  std::uint64_t size = 0;
  bool operator==(const ArtifactInfo&) const = default;
};

inline constexpr std::size_t kArtifactCacheLimit = 4096;
inline constexpr std::uint64_t kNotesArtifactLimit = 262'144;

// The digest of the file's plaintext: from a trusted cache entry (the file
// unchanged and written at least 2 s before it was hashed) without reading
// it, else read through the sealed read helpers. None when the file's
// metadata cannot be had, or it cannot be read and no entry of its current
// state is cached.
std::optional<ArtifactInfo> artifact_digest_info(const std::filesystem::path& file);

// The signed header: a compact body of `v` 5, the id, session, name and size
// with the extra object's keys (they win over these), its Base64, and the
// Base64 of its Ed25519 signature. A header signed before under the same
// public key takes its signature from a cache of at most 4096 (the key's
// `public_key` must be its seed's).
records::ArtifactHeader sign_artifact_header(const IdentitySigningKey& key,
                                             std::string_view session, std::string_view name,
                                             std::string_view artifact_id, std::uint64_t size,
                                             const json::JsonValue& extra);

// The summary (built from the import record's manifest, speakers and
// transcript) and the notes of an imported session, valid and not already
// held by the phone; summary first.
std::vector<records::ArtifactHeader> offer_session_artifacts(
    const PhoneInbox& inbox, const std::filesystem::path& sessions_dir, const OriginIndex& index,
    std::string_view device_id, std::string_view phone_session,
    const std::vector<std::string>& held, const IdentitySigningKey& key);

// The bytes of the artifact with that id the requesting phone may have: the
// profile's tags and contacts and the voices bytes for any paired phone;
// the meta.json, summary.json and notes.md only of sessions imported from
// that phone (its import records) whose manifest names it. A summary or
// notes file whose cached id is stale loses its entry.
std::optional<std::string> fetch_artifact(const PhoneInbox& inbox,
                                          const std::filesystem::path& sessions_dir,
                                          std::string_view device_id,
                                          const std::optional<std::string>& voices_bytes,
                                          std::string_view artifact_id, const OriginPorts& origins);

}  // namespace tamsu::phone_sync
