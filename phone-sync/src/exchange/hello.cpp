/*
 * Answers a phone's hello by turning the request body into a HelloOutcome. The body is checked
 * first, then tombstones are applied, sessions are adopted and decided, and last the profile and
 * session metadata are settled through the RecordPorts callbacks. The order matters because each
 * stage works from what the one before left in the library and the inbox, and the origin index is
 * read again after the stages that can change it. The ports built here wrap the inbox in small
 * lambdas, so the merge and decision code needs no knowledge of inbox files.
 */
#include <mutex>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/exchange_helpers.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/record_exchange.hpp"
#include "tamsu/phone_sync/session_meta_merge.hpp"
#include "tamsu/phone_sync/sync_events.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kHelloLog = "phone_sync::exchange";

// The index reader is optional; without one, callers get an empty index instead of calling an
// empty std::function, which would throw.
OriginIndex read_index(const ExchangeContext& context) {
  return context.origins.index ? context.origins.index() : OriginIndex{};
}

RecordExchangeInbox exchange_inbox(const PhoneInbox& inbox, const std::string& device) {
  RecordExchangeInbox view;
  // The device id is captured by value because the view is copied into ports that outlive this
  // call's arguments. The inbox is held by reference and must outlive every copy of the view.
  view.staged_has_digest = [&inbox, device](std::string_view scope, std::string_view name,
                                            std::string_view digest) {
    return inbox_record_matches(inbox, device, scope, name, digest);
  };
  view.read_receipt = [&inbox, device](std::string_view scope, std::string_view name) {
    return read_merge_receipt(inbox, device, scope, name);
  };
  return view;
}

StagedSessionMetas staged_metas(const PhoneInbox& inbox, const std::string& device) {
  // Static storage lets the lambdas below use the name without capturing it, and keeps it valid
  // after this function returns.
  static constexpr std::string_view kMeta = "meta.json";
  StagedSessionMetas staged;
  staged.scopes = [&inbox, device] {
    std::vector<std::string> scopes;
    // Records are listed as pairs, and the first half serves as the scope: ("a1", "meta.json")
    // yields "a1", while a record of any other name is skipped.
    for (auto& [kind, name] : list_inbox_records(inbox, device))
      if (name == kMeta) scopes.push_back(kind);
    return scopes;
  };
  staged.read = [&inbox, device](std::string_view scope) -> std::optional<std::string> {
    auto bytes = read_inbox_record(inbox, device, scope, kMeta);
    if (!bytes) return std::nullopt;
    return std::string(bytes->span().begin(), bytes->span().end());
  };
  staged.remove = [&inbox, device](std::string_view scope) {
    remove_inbox_record(inbox, device, scope, kMeta);
  };
  staged.write_receipt = [&inbox, device](
                             std::string_view scope,
                             const std::string& digest) -> std::expected<void, std::string> {
    auto written = write_merge_receipt(inbox, device, scope, kMeta, digest, {});
    // The inbox error becomes plain text here, since the callback's signature carries a string
    // rather than an InboxError.
    if (!written) return std::unexpected(std::string(inbox_error_name(written.error())));
    return {};
  };
  return staged;
}

}  // namespace

// The returned ports keep references to inbox and key, so both must outlive them. The paths, the
// device id and the voices bytes are copied into the lambdas that use them.
RecordPorts profile_and_meta_ports(const PhoneInbox& inbox,
                                   const std::filesystem::path& sessions_dir, std::string device_id,
                                   std::optional<std::string> voices_bytes,
                                   const IdentitySigningKey& key) {
  RecordPorts ports;
  const RecordExchangeInbox view = exchange_inbox(inbox, device_id);
  ports.profile = [view, sessions_dir, voices_bytes, &key](const records::HelloRequest& request,
                                                           records::HelloReply& reply) {
    // Dereferences request.profile unchecked, so the port may be called only for a request that
    // carries a profile; apply_hello_exchange tests this first.
    const std::map<std::string, std::string> phone(request.profile->begin(),
                                                   request.profile->end());
    // The profile lives one level above the sessions: with sessions_dir at data/sessions,
    // profile_hello is given data.
    auto hello = profile_hello(view, sessions_dir.parent_path(), phone, voices_bytes);
    reply.profile_wants = std::move(hello.wants);
    for (const RecordOffer& offer : hello.offers)
      reply.profile_offers.push_back(build_record_offer(key, offer));
  };
  ports.merge_staged_metas = [&inbox, sessions_dir, device_id](const OriginIndex& index) {
    merge_phone_session_metas(
        sessions_dir, device_id, staged_metas(inbox, device_id),
        [&](std::string_view session) { return local_id_for(index, device_id, session); });
  };
  ports.session_meta = [view, sessions_dir, device_id, &key](const records::HelloSession& session,
                                                             const OriginIndex& index,
                                                             records::HelloReply& reply) {
    auto decision = session_meta_hello(
        view, sessions_dir, device_id,
        [&](std::string_view phone_session) {
          return local_id_for(index, device_id, phone_session);
        },
        session.id, session.meta);
    // Want and offer are tested separately, so a session can add to either list, to both or to
    // neither.
    if (decision.want) reply.meta_wants.push_back(session.id);
    if (decision.offer) reply.meta_offers.push_back(build_record_offer(key, *decision.offer));
  };
  return ports;
}

HelloOutcome apply_hello_exchange(const ExchangeContext& context, std::string_view body) {
  HelloOutcome outcome;
  // The head is judged before the full parse, so a body whose head reads as Behind is answered
  // OutOfDate even if the rest of it would not parse.
  const auto verdict = records::deserialize_head(body, context.device_id);
  if (verdict.kind == records::HeadVerdict::Kind::Invalid) {
    outcome.kind = HelloOutcome::Kind::Malformed;
    return outcome;
  }
  if (verdict.kind == records::HeadVerdict::Kind::Behind) {
    outcome.kind = HelloOutcome::Kind::OutOfDate;
    return outcome;
  }
  auto request = records::deserialize_hello_request(body);
  if (!request) {
    outcome.kind = HelloOutcome::Kind::Malformed;
    return outcome;
  }
  // Read before any tombstone is applied, so every tombstone in the request is resolved against
  // the same view of the library, whatever the earlier ones removed.
  const OriginIndex before = read_index(context);
  for (const records::TombstoneRecord& record : request->tombstones) {
    // Read before apply_tombstone, because storing the tombstone withdraws the claim and the
    // answer would be lost afterwards.
    const bool held = read_claim_file(context.inbox, context.device_id, record.session);
    auto applied = apply_tombstone(context, before, record);
    switch (applied.kind) {
      // A refused tombstone adds nothing to the outcome, and the rest of the hello still goes
      // ahead.
      case TombstoneOutcome::Kind::Refused:
        break;
      case TombstoneOutcome::Kind::NotSettled:
        TAMSU_WARN(kHelloLog, "sync: tombstone {} from {} is not settled yet",
                   quoted_peer_text(record.session, 32), quoted_peer_text(context.device_id));
        // Gone from the library all the same; the claim is withdrawn once
        // the tombstone is stored.
        if (applied.removed)
          outcome.deleted.push_back({std::move(applied.library_session), record.session, false});
        break;
      case TombstoneOutcome::Kind::Applied:
        outcome.deleted.push_back({std::move(applied.library_session), record.session, held});
        break;
    }
  }
  // The tombstones may have removed folders, so the sessions below need a fresh index, not the one
  // read before.
  OriginIndex index = read_index(context);
  bool rehomed = false;
  if (context.origins.adopt) {
    for (const records::HelloSession& session : request->sessions)
      if (session.audio &&
          context.origins.adopt(index, context.device_id, session.id, *session.audio))
        rehomed = true;
  }
  // One new read after the loop covers all adoptions; without any, the index above still holds.
  if (rehomed) index = read_index(context);
  for (const records::HelloSession& session : request->sessions) {
    // The lock is taken anew for each session, so other users of the inbox can get in between two
    // decisions.
    std::lock_guard lock(inbox_lock());
    decide_announced_session(context, index, session, outcome.reply);
  }
  // The parent check matters because the profile port works in the directory above sessions_dir.
  if (request->profile && context.sessions_dir.has_parent_path() && context.records.profile)
    context.records.profile(*request, outcome.reply);
  // Runs before the session_meta calls, which look up receipts and staged records in the inbox and
  // so see them as the merge leaves them.
  if (context.records.merge_staged_metas) context.records.merge_staged_metas(index);
  if (context.records.session_meta) {
    for (const records::HelloSession& session : request->sessions)
      context.records.session_meta(session, index, outcome.reply);
  }
  return outcome;
}

}  // namespace tamsu::phone_sync
