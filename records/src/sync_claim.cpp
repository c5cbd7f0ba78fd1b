/*
 * Stores a claim as one JSON file per device and phone session below an inbox folder, and loads it
 * back. Saving and loading both get their path from claim_file_path, so they agree on the file and
 * on which session ids are refused. The key names are spelled twice, in the field table for
 * reading and in encode_claim for writing, and the two must match for a claim to survive the round
 * trip.
 */
#include "tamsu/records/sync_claim.hpp"

#include "tamsu/common/sha256.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

// Each value is the index of its entry in kClaimFields, so both must keep the same order;
// otherwise a value would be read into the wrong member.
enum ClaimWireField : size_t {
  kClaimInputs,
  kClaimContent,
  kClaimKept,
  kClaimHeldAudio,
  kClaimLiveOnly
};
constexpr json::Field kClaimFields[] = {{"inputs"},
                                        {"content"},
                                        {"kept"},
                                        {"held_audio", json::Presence::Optional},
                                        {"live_only", json::Presence::Defaulted}};
constexpr json::RecordSpec kClaimSpec{"Claim", kClaimFields};

void read_claim_record(json::Reader& r, Claim& claim) {
  r.read_record(kClaimSpec, [&](size_t field) {
    switch (field) {
      case kClaimInputs:
        claim.inputs = deserialize_sync_inputs(r);
        break;
      case kClaimContent:
        claim.content = deserialize_sync_inputs(r);
        break;
      case kClaimKept:
        // Names are appended to what kept already holds, so the record passed in must start out
        // empty.
        r.read_list([&] { claim.kept.push_back(r.read_string()); });
        break;
      case kClaimHeldAudio:
        claim.held_audio = r.read_optional([&] { return r.read_string(); });
        break;
      case kClaimLiveOnly:
        claim.live_only = r.read_bool();
        break;
    }
  });
}

}  // namespace

std::string encode_claim(const Claim& claim) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.key("inputs");
  write_text_map(w, claim.inputs);
  w.key("content");
  write_text_map(w, claim.content);
  w.key("kept");
  w.write_list(claim.kept, [](json::Writer& out, const std::string& name) { out.write(name); });
  w.member("held_audio", claim.held_audio);
  w.member("live_only", claim.live_only);
  w.end_object();
  // A writer failure comes out as an empty string, since the return type has no room for an error.
  return std::move(w).finish().value_or(std::string());
}

json::Result<Claim> decode_claim(std::string_view bytes) {
  return json::read_json_record<Claim>(bytes, json::ReaderOptions{true}, read_claim_record);
}

std::optional<std::filesystem::path> claim_file_path(const std::filesystem::path& inbox,
                                                     std::string_view device_id,
                                                     std::string_view session_id) {
  // The session id becomes a file name as it stands, so it has to pass this check first. The
  // device id needs none: its hash gives a folder name of 64 hex digits whatever characters it
  // contains.
  if (!is_phone_session_id(session_id)) return std::nullopt;
  return inbox / "claims" / common::sha256_hex(device_id) / (std::string(session_id) + ".json");
}

std::expected<ClaimWrite, syncsafe::IoError> serialize_claim(const std::filesystem::path& inbox,
                                                             std::string_view device_id,
                                                             std::string_view session_id,
                                                             const Claim& claim) {
  auto path = claim_file_path(inbox, device_id, session_id);
  // A refused session id is reported as Skipped, not as an error, and nothing on disk is touched.
  if (!path) return ClaimWrite::Skipped;
  // The device's folder may not exist before its first claim, so it is made ahead of the write.
  if (auto made = syncsafe::create_dir_all_retrying(path->parent_path()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::string bytes = encode_claim(claim);
  if (auto written = syncsafe::write_atomic(*path, syncsafe::as_bytes(bytes)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return ClaimWrite::Written;
}

// A refused id, a file that can't be read and bytes that don't decode all give nullopt, so a
// caller cannot tell a missing claim from a damaged one.
std::optional<Claim> deserialize_claim(const std::filesystem::path& inbox,
                                       std::string_view device_id, std::string_view session_id) {
  auto path = claim_file_path(inbox, device_id, session_id);
  if (!path) return std::nullopt;
  auto bytes = syncsafe::read_retrying(*path);
  if (!bytes) return std::nullopt;
  auto claim = decode_claim(syncsafe::as_text(*bytes));
  if (!claim) return std::nullopt;
  return std::move(*claim);
}

}  // namespace tamsu::records
