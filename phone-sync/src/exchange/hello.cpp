#include <mutex>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/sync_events.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kHelloLog = "phone_sync::exchange";

OriginLookup read_index(const ExchangeContext& context) {
  if (context.origins.index) return context.origins.index();
  return [](std::string_view, std::string_view session) { return std::string(session); };
}

}  // namespace

HelloOutcome apply_hello_exchange(const ExchangeContext& context, std::string_view body) {
  HelloOutcome outcome;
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
  const OriginLookup before = read_index(context);
  for (const records::TombstoneRecord& record : request->tombstones) {
    const bool held = read_claim_file(context.inbox, context.device_id, record.session);
    auto applied = apply_tombstone(context, before, record);
    switch (applied.kind) {
      case TombstoneOutcome::Kind::Refused:
        break;
      case TombstoneOutcome::Kind::NotSettled:
        TAMSU_WARN(kHelloLog, "sync: tombstone {} from {} is not settled yet",
                   quoted_peer_text(record.session, 32), quoted_peer_text(context.device_id));
        break;
      case TombstoneOutcome::Kind::Applied:
        outcome.deleted.push_back({std::move(applied.library_session), record.session, held});
        break;
    }
  }
  OriginLookup index = read_index(context);
  bool rehomed = false;
  if (context.origins.adopt) {
    for (const records::HelloSession& session : request->sessions)
      if (session.audio &&
          context.origins.adopt(index, context.device_id, session.id, *session.audio))
        rehomed = true;
  }
  if (rehomed) index = read_index(context);
  for (const records::HelloSession& session : request->sessions) {
    std::lock_guard lock(inbox_lock());
    decide_announced_session(context, index, session, outcome.reply);
  }
  if (request->profile && context.sessions_dir.has_parent_path() && context.records.profile)
    context.records.profile(*request, outcome.reply);
  if (context.records.merge_staged_metas) context.records.merge_staged_metas();
  if (context.records.session_meta) {
    for (const records::HelloSession& session : request->sessions)
      context.records.session_meta(session, index, outcome.reply);
  }
  return outcome;
}

}  // namespace tamsu::phone_sync
