/*
 * Decides by SHA-256 digest whether the desktop asks a phone for a JSON record, offers its own
 * copy, or does neither. decide_record_exchange holds the rule; profile_hello applies it to three
 * profile records, and session_meta_hello to one session's meta.json. Both gather the desktop's
 * current bytes first, and the rule then consults the inbox for staged copies and merge receipts.
 * Nothing here transfers or merges a record: the answers go back to the caller.
 */
#include "tamsu/phone_sync/record_exchange.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync::record_exchange";

// Without current bytes there is no offer, so callers pass on whatever they read without checking
// it first.
std::optional<RecordOffer> offer_of(std::string_view scope, ProfileRecordKind kind,
                                    const std::optional<std::string>& current,
                                    std::optional<std::string> merged_from, IdMap ids) {
  if (!current) return std::nullopt;
  RecordOffer offer;
  offer.artifact_id = common::sha256_tagged_hex(*current);
  offer.scope = std::string(scope);
  offer.name = std::string(record_file_name(kind));
  offer.size = current->size();
  offer.merged_from = std::move(merged_from);
  // Meta leaves ids unset. The other kinds set it even when the map is empty, so absent and empty
  // are different answers.
  if (kind != ProfileRecordKind::Meta) offer.ids = std::move(ids);
  return offer;
}

// A path that is missing, not a regular file or cannot be opened gives nullopt. An empty file
// gives an empty string, which still counts as a record and is offered with size 0.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Adds quotes but escapes nothing, so it suits the file names and digests built here. The phone's
// own keys go through quoted_peer_text instead.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view record_file_name(ProfileRecordKind kind) {
  switch (kind) {
    case ProfileRecordKind::Tags:
      return "tags.json";
    case ProfileRecordKind::Contacts:
      return "contacts.json";
    case ProfileRecordKind::Voices:
      return "voices.json";
    case ProfileRecordKind::Meta:
      break;
  }
  return "meta.json";
}

// Sets at most one of want and offer. The checks run from cheapest outcome to costliest: equal
// digests, bytes already staged, version already merged, and only then a request for the phone's
// bytes.
RecordDecision decide_record_exchange(const RecordExchangeInbox& inbox, std::string_view scope,
                                      ProfileRecordKind kind,
                                      const std::optional<std::string>& current,
                                      const std::optional<std::string>& phone_digest) {
  RecordDecision decision;
  // The phone announced no copy, so nothing was merged from it: the offer has no merged_from and
  // an empty id map.
  if (!phone_digest) {
    decision.offer = offer_of(scope, kind, current, std::nullopt, {});
    return decision;
  }
  if (current && common::sha256_tagged_hex(*current) == *phone_digest) return decision;
  const std::string_view name = record_file_name(kind);
  if (inbox.staged_has_digest(scope, name, *phone_digest)) return decision;
  std::optional<MergeReceipt> receipt = inbox.read_receipt(scope, name);
  // The phone still holds the version that was merged, so it gets the desktop's copy, with
  // merged_from naming the phone's digest. If the desktop has no bytes, the decision stays empty
  // rather than asking again.
  if (receipt && receipt->hash == *phone_digest) {
    IdMap ids;
    if (receipt->ids) ids.insert(receipt->ids->begin(), receipt->ids->end());
    decision.offer = offer_of(scope, kind, current, *phone_digest, std::move(ids));
  } else {
    // Either there is no receipt or it names another digest: a receipt for "sha256:phone" does not
    // cover "sha256:edited".
    decision.want = true;
  }
  return decision;
}

// Voices are not read from the profile folder; the caller supplies their bytes. Meta belongs to a
// session, so it has none here.
std::optional<std::string> profile_record_bytes(const std::filesystem::path& profile_dir,
                                                ProfileRecordKind kind,
                                                const std::optional<std::string>& voices_bytes) {
  switch (kind) {
    case ProfileRecordKind::Tags:
    case ProfileRecordKind::Contacts:
      return read_whole(profile_dir / record_file_name(kind));
    case ProfileRecordKind::Voices:
      return voices_bytes;
    case ProfileRecordKind::Meta:
      break;
  }
  return std::nullopt;
}

ProfileHello profile_hello(const RecordExchangeInbox& inbox,
                           const std::filesystem::path& profile_dir,
                           const std::map<std::string, std::string>& phone_profile,
                           const std::optional<std::string>& voices_bytes) {
  ProfileHello hello;
  const std::pair<ProfileRecordKind, std::string_view> kinds[] = {
      {ProfileRecordKind::Tags, "tags"},
      {ProfileRecordKind::Contacts, "contacts"},
      {ProfileRecordKind::Voices, "voices"}};
  for (const auto& [kind, key] : kinds) {
    std::optional<std::string> digest;
    // A kind the phone did not name keeps an empty digest and is treated as one it lacks. Keys
    // outside the table affect only the log line.
    if (auto found = phone_profile.find(std::string(key)); found != phone_profile.end())
      digest = found->second;
    RecordDecision decision = decide_record_exchange(
        inbox, "profile", kind, profile_record_bytes(profile_dir, kind, voices_bytes), digest);
    if (decision.want) hello.wants.emplace_back(record_file_name(kind));
    if (decision.offer) hello.offers.push_back(std::move(*decision.offer));
  }
  // The keys are the phone's own text: escaped, so none starts a line.
  std::string announced = "[";
  for (const auto& [key, digest] : phone_profile) {
    if (announced.size() > 1) announced += ", ";
    announced += quoted_peer_text(key);
  }
  announced += ']';
  std::vector<std::string> offered;
  for (const RecordOffer& offer : hello.offers)
    offered.push_back(offer.name + " " + offer.artifact_id);
  TAMSU_INFO(kTarget, "sync: profile hello — phone {}, wants {}, offers {}", announced,
             quoted_list(hello.wants), quoted_list(offered));
  return hello;
}

RecordDecision session_meta_hello(const RecordExchangeInbox& inbox,
                                  const std::filesystem::path& sessions_root,
                                  std::string_view phone_device_id,
                                  const LocalSessionOf& local_session_of,
                                  std::string_view phone_session,
                                  const std::optional<std::string>& phone_digest) {
  // Must come before the lookup, because the id goes to local_session_of and the result becomes
  // part of a path.
  if (!records::is_phone_session_id(phone_session)) return {};
  const std::string local = local_session_of(phone_session);
  const std::filesystem::path folder = sessions_root / local;
  std::optional<std::string> current;
  std::error_code ec;
  // Without a folder current stays empty, so a digest the phone announces can still lead to a
  // want.
  if (std::filesystem::is_directory(folder, ec)) {
    // Another origin's session (a desktop recording included) is none of
    // this phone's business.
    auto origin = sessions::read_session_origin(folder, local);
    if (!origin || origin->device != phone_device_id) return {};
    if (auto bytes = sealfile::read_session_file(folder / "meta.json"))
      current = std::string(bytes->begin(), bytes->end());
  }
  RecordDecision decision =
      decide_record_exchange(inbox, phone_session, ProfileRecordKind::Meta, current, phone_digest);
  return decision;
}

}  // namespace tamsu::phone_sync
