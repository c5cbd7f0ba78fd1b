// The hello exchange with a paired phone: the phone's hello body (its head
// and its `HelloRequest`, read from the same object), the desktop's reply,
// the text and seen maps that several sync records share, and the head check
// that decides whether the phone speaks this desktop's protocol version.
// Readers of phone input skip unknown members at any depth without counting
// them against the nesting limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/sync_tombstone.hpp"

namespace tamsu::records {

// The sync protocol version this desktop speaks.
inline constexpr uint32_t kSyncProtocolVersion = 5;

// Text to text, in ascending byte order of the keys; of a key given twice
// the last value stays.
using TextMap = std::map<std::string, std::string, std::less<>>;
// Text to a set of texts.
using SeenMap = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Which side of a phone link is behind the other's protocol version.
enum class SyncSide : uint8_t { Desktop, Phone };

struct HeadVerdict {
  enum class Kind : uint8_t { InStep, Invalid, Behind };
  Kind kind = Kind::Invalid;
  // The side that is behind, for `Behind`.
  SyncSide side = SyncSide::Desktop;

  static HeadVerdict in_step() { return {Kind::InStep, SyncSide::Desktop}; }
  static HeadVerdict invalid() { return {Kind::Invalid, SyncSide::Desktop}; }
  static HeadVerdict behind(SyncSide side) { return {Kind::Behind, side}; }
  bool operator==(const HeadVerdict&) const = default;
};

// The head check of a hello body signed for `signer_device_id`: a malformed
// body, a foreign device id or version 0 are invalid. Never fails otherwise
// and logs nothing.
HeadVerdict deserialize_head(std::string_view body, std::string_view signer_device_id);

struct HelloSession {
  std::string id;
  TextMap inputs;
  std::vector<std::string> artifacts;
  TextMap content;
  std::optional<std::string> audio;
  std::optional<std::string> meta;
  bool operator==(const HelloSession&) const = default;
};

struct HelloRequest {
  std::vector<HelloSession> sessions;
  std::vector<TombstoneRecord> tombstones;
  std::optional<TextMap> profile;
  bool operator==(const HelloRequest&) const = default;
};

[[nodiscard]] json::Result<HelloRequest> deserialize_hello_request(std::string_view body);
void read_hello_session(json::Reader& r, HelloSession& session);
// The lists of a hello, read where the reader stands.
std::vector<HelloSession> deserialize_hello_session(json::Reader& r);
std::vector<TombstoneRecord> deserialize_tombstone_list(json::Reader& r);

struct FileWant {
  std::string session;
  std::string file;
  bool operator==(const FileWant&) const = default;
};

struct ArtifactHeader {
  std::string artifact_id;
  std::string session;
  std::string name;
  uint64_t size = 0;
  std::string header_b64;
  std::string header_sig_b64;
  bool operator==(const ArtifactHeader&) const = default;
};

struct HelloReply {
  std::vector<FileWant> wants;
  std::vector<ArtifactHeader> offers;
  std::vector<TombstoneRecord> tombstones;
  std::vector<std::string> profile_wants;
  std::vector<ArtifactHeader> profile_offers;
  std::vector<std::string> meta_wants;
  std::vector<ArtifactHeader> meta_offers;
};

// The reply body, compact, `v` first and every list written.
std::string serialize_sync_exchange(const HelloReply& reply);
// The key and the list of headers, into a reply being written.
void serialize_sync_artifact(json::Writer& w, std::string_view key,
                             const std::vector<ArtifactHeader>& headers);

// Reads a text map (`inputs`, `content`, a refusal's `inputs`).
TextMap deserialize_sync_inputs(json::Reader& r);
// Appends the map as one compact object.
void serialize_string_map(std::string& out, const TextMap& map);
void write_text_map(json::Writer& w, const TextMap& map);
json::JsonValue string_map_to_json_value(const TextMap& map);
// Each key's list of texts gathered into a set.
SeenMap deserialize_seen_map(json::Reader& r);

}  // namespace tamsu::records
