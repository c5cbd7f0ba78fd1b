#include "tamsu/phone_sync/exchange_helpers.hpp"

#include <algorithm>
#include <string>

#include "tamsu/phone_sync/artifacts.hpp"

namespace tamsu::phone_sync {
namespace {

const std::string* record_text(const ImportRecord* record, std::string_view key) {
  return record ? find_text_entry(*record, key) : nullptr;
}

bool equal_present(const std::string* held, const std::string* announced) {
  return held && announced && *held == *announced;
}

}  // namespace

const std::string* find_text_entry(const records::TextMap& map, std::string_view key) {
  auto at = map.find(key);
  return at == map.end() ? nullptr : &at->second;
}

bool rejected_input_announced(const records::HelloSession& announced, const ImportRecord* record,
                              std::string_view name, std::string_view rejected_stored,
                              std::string_view rejected_content) {
  if (equal_present(record_text(record, rejected_stored), find_text_entry(announced.inputs, name)))
    return true;
  return equal_present(record_text(record, rejected_content),
                       find_text_entry(announced.content, name));
}

bool rejected_input_of(const records::HelloSession& announced, const ImportRecord* record,
                       std::string_view name) {
  const std::string stored = "rejected." + std::string(name);
  const std::string content = "rejected.content." + std::string(name);
  return rejected_input_announced(announced, record, name, stored, content);
}

bool record_holds_announced_input(const records::HelloSession& announced,
                                  const ImportRecord* record, std::string_view name) {
  const std::string* held = record_text(record, name);
  const std::string* offered = find_text_entry(announced.inputs, name);
  if ((held && offered && *held == *offered) || (!held && !offered)) return true;
  const std::string* content = find_text_entry(announced.content, name);
  if (!content) return false;
  return equal_present(record_text(record, "content." + std::string(name)), content);
}

bool wants_phone_transcript(const records::HelloSession& announced, const ImportRecord* record) {
  if (!announced.inputs.contains("transcript")) return false;
  if (rejected_input_of(announced, record, "transcript")) return false;
  if (!record_holds_announced_input(announced, record, "transcript")) return true;
  const std::string* written = record_text(record, "written.transcript");
  return written && written->size() > 4 && written->ends_with("/true");
}

json::JsonValue offer_provenance(const RecordOffer& offer) {
  json::JsonValue::Object object;
  object.emplace("built_from", json::JsonValue::Object{});
  object.emplace("merged_from", offer.merged_from ? json::JsonValue(*offer.merged_from)
                                                  : json::JsonValue(nullptr));
  // The merge leaves a meta offer without ids.
  if (offer.ids) {
    json::JsonValue::Object ids;
    for (const auto& [from, to] : *offer.ids) ids.emplace(from, to);
    object.emplace("ids", std::move(ids));
  }
  return object;
}

records::ArtifactHeader build_record_offer(const IdentitySigningKey& key,
                                           const RecordOffer& offer) {
  return sign_artifact_header(key, offer.scope, offer.name, offer.artifact_id, offer.size,
                              offer_provenance(offer));
}

bool voice_merge_time_entry(const std::map<std::string, std::int64_t, std::less<>>& times,
                            const records::Voice& voice,
                            std::vector<std::pair<std::string, std::int64_t>>& out) {
  if (voice.id.empty()) return true;
  auto at = times.find(voice.id);
  if (at == times.end()) return true;
  std::int64_t latest = voice.updated_at_unix_seconds.value_or(voice.created_at_unix_seconds);
  for (const records::Sample& sample : voice.samples) latest = std::max(latest, sample.at);
  out.emplace_back(voice.display_name, std::max(at->second, latest));
  return true;
}

bool stored_record_is_older(const std::map<RemovedSampleKey, std::int64_t>& stored,
                            const records::Removed& record) {
  auto at = stored.find(RemovedSampleKey{record.voice, record.key});
  return at == stored.end() || at->second < record.at;
}

}  // namespace tamsu::phone_sync
