#include <array>
#include <string>
#include <utility>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/artifacts.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/exchange_helpers.hpp"
#include "tamsu/phone_sync/sync_events.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/sync_status.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kDecisionLog = "phone_sync::exchange";

struct ContentFile {
  std::string_view name;
  std::string_view file;
};
// A phone session's contents and their staged files, in this order.
constexpr std::array<ContentFile, 5> kContentFiles{{{"manifest", "manifest.json"},
                                                    {"transcript", "transcript.json"},
                                                    {"speakers", "speakers.json"},
                                                    {"notes", "notes.json"},
                                                    {"live_transcript", "live_transcript.jsonl"}}};

bool content_held(const records::HelloSession& s, const ImportRecord* r, std::string_view name) {
  const std::string* announced = find_text_entry(s.content, name);
  const std::string* held = r ? find_text_entry(*r, "content." + std::string(name)) : nullptr;
  return announced && held && *announced == *held;
}

// A refusal holds while every input it names is announced unchanged.
bool refusal_holds(const records::Refusal& refusal, const records::HelloSession& s) {
  for (const auto& [name, digest] : refusal.inputs) {
    const std::string* announced = find_text_entry(s.inputs, name);
    if (!announced || *announced != digest) return false;
  }
  return true;
}

// What the desktop holds of the session is what the phone announces, but
// perhaps for the live transcript.
bool core_settled(const records::HelloSession& s, const ImportRecord* r, bool pending) {
  return record_holds_announced_input(s, r, "manifest") && !pending &&
         record_holds_announced_input(s, r, "transcript") &&
         ((rejected_input_of(s, r, "speakers") && !pending) ||
          record_holds_announced_input(s, r, "speakers")) &&
         (rejected_input_of(s, r, "notes") || record_holds_announced_input(s, r, "notes"));
}

// The record brought up to the phone's current digests.
ImportRecord refreshed_record(const records::HelloSession& s, const ImportRecord& r) {
  ImportRecord fresh = r;
  for (const ContentFile& row : kContentFiles) {
    const std::string name(row.name);
    const std::string* announced = find_text_entry(s.inputs, name);
    if (name == "transcript" && announced && rejected_input_of(s, &r, name))
      fresh["rejected.transcript"] = *announced;
    // Speakers set aside, and notes the desktop kept over the phone's: the
    // record keeps what the desktop holds.
    if ((name == "speakers" || name == "notes") && rejected_input_of(s, &r, name)) {
      if (announced) fresh["rejected." + name] = *announced;
      continue;
    }
    if (announced) {
      fresh[name] = *announced;
    } else {
      fresh.erase(name);
    }
  }
  return fresh;
}

bool kept_input(const records::HelloSession& s, const ImportRecord* r, std::string_view name,
                bool pending) {
  if (name == "transcript")
    return rejected_input_of(s, r, name) || content_held(s, r, "transcript");
  if (name == "speakers") {
    if (!pending) return rejected_input_of(s, r, name) || content_held(s, r, "speakers");
    if ((r && r->contains("rejected.transcript")) || rejected_input_of(s, r, name)) return false;
    return content_held(s, r, "speakers");
  }
  if (name == "live_transcript")
    return s.inputs.contains("transcript") || (r && r->contains("transcript"));
  if (name == "notes") return rejected_input_of(s, r, name) || content_held(s, r, name);
  return content_held(s, r, name);
}

void want(records::HelloReply& reply, const records::HelloSession& s, std::string_view file) {
  reply.wants.push_back({s.id, std::string(file)});
}

}  // namespace

void decide_announced_session(const ExchangeContext& context, const OriginIndex& index,
                              const records::HelloSession& s, records::HelloReply& reply) {
  const PhoneInbox& inbox = context.inbox;
  const std::string& device = context.device_id;
  if (!records::is_phone_session_id(s.id)) {
    TAMSU_WARN(kDecisionLog, "sync: {} named a session this desktop cannot hold: {}",
               quoted_peer_text(device), quoted_peer_text(s.id, 32));
    return;
  }
  if (is_session_tombstoned(inbox, s.id, device)) {
    if (auto bytes = read_tombstone_file(inbox, s.id, device)) {
      if (auto record = records::decode_tombstone_body(*bytes))
        reply.tombstones.push_back(std::move(*record));
    }
    return;
  }
  if (auto refusal = read_refusal(inbox, device, s.id); refusal && refusal_holds(*refusal, s))
    return;
  const std::string local = local_id_for(index, device, s.id);
  std::optional<ImportRecord> held = read_imported_marker(inbox, device, local);
  // The record of a session the library no longer holds (its folder
  // removed by hand, with no delete and so no tombstone) speaks for nothing
  // here: claiming its audio or calling it settled would leave the session
  // out for good, so it comes again whole.
  if (held && !recording::session_folder_is_live(context.sessions_dir / local)) held.reset();
  // Nor does it once another origin holds the folder's name (this phone's
  // folder removed by hand, then another phone's session of the same id
  // imported there): settling on it would leave this phone's recording out
  // for good. A renumbered folder the index gives names this phone already.
  if (held && local == s.id && context.origins.folder_origin) {
    const FolderOrigin origin = context.origins.folder_origin(context.sessions_dir / local);
    if (origin.kind == FolderOrigin::Kind::Origin && origin.device != device) held.reset();
  }
  const ImportRecord* r = held ? &*held : nullptr;
  const bool pending = wants_phone_transcript(s, r);
  if (r && core_settled(s, r, pending) &&
      (r->contains("transcript") || record_holds_announced_input(s, r, "live_transcript"))) {
    ImportRecord fresh = refreshed_record(s, *r);
    if (fresh != *r) (void)write_imported_marker(inbox, device, local, fresh);
    for (auto& offer : offer_session_artifacts(inbox, context.sessions_dir, index, device, s.id,
                                               s.artifacts, context.signing_key))
      reply.offers.push_back(std::move(offer));
    return;
  }
  records::Claim claim;
  claim.inputs = s.inputs;
  claim.content = s.content;
  for (const ContentFile& row : kContentFiles) {
    if (row.name == "manifest" || !s.inputs.contains(row.name)) continue;
    if (kept_input(s, r, row.name, pending)) claim.kept.emplace_back(row.name);
  }
  const std::string* held_audio = r ? find_text_entry(*r, "audio") : nullptr;
  if (s.audio && held_audio && *held_audio == *s.audio) claim.held_audio = *s.audio;
  const auto is_kept = [&claim](std::string_view name) {
    return std::find(claim.kept.begin(), claim.kept.end(), name) != claim.kept.end();
  };
  claim.live_only = r && claim.held_audio && s.inputs.contains("live_transcript") &&
                    !is_kept("live_transcript") && core_settled(s, r, pending);
  if (s.inputs.empty()) {
    (void)remove_claim_file(inbox, device, s.id);
  } else if (records::deserialize_claim(inbox.dir(), device, s.id) != claim) {
    // Written only when it changes: the claim's age is how long the phone
    // has announced these inputs, past which the import stops waiting for
    // files that never come. Rewritten at every hello it never grew old.
    (void)records::serialize_claim(inbox.dir(), device, s.id, claim);
  }
  for (const ContentFile& row : kContentFiles) {
    const std::string* digest = find_text_entry(s.inputs, row.name);
    if (!digest || is_kept(row.name)) continue;
    if (row.name == "live_transcript") {
      if (inbox.read_plaintext_marker(device, s.id, row.file) == *digest) continue;
    } else if (inbox.staged_file_matches(device, s.id, row.file, *digest)) {
      continue;
    }
    want(reply, s, row.file);
  }
  if (!context.origins.missing_audio) return;
  for (const std::string& file :
       context.origins.missing_audio(device, s.id, claim.held_audio.has_value())) {
    if (records::is_safe_relative_path(file)) {
      want(reply, s, file);
    } else {
      TAMSU_WARN(kDecisionLog, "sync: {} named a file this desktop does not take: {}",
                 quoted_peer_text(s.id, 32), quoted_peer_text(file, 32));
    }
  }
}

}  // namespace tamsu::phone_sync
