#include "tamsu/records/key_set.hpp"

#include <algorithm>
#include <utility>

#include "tamsu/records/secret_wipe.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

enum KeySetField : std::size_t {
  kSchema,
  kProviders,
  kIntegrations,
  kVoiceprints,
  kVoiceRemoved,
  kVoiceDeleted,
  kVoicesExtra,
  kCalendars,
  kMcpToken,
  kWorkflowOutputDirs,
};
constexpr Field kKeySetFields[] = {
    {"schema_version"},
    {"providers"},
    {"integrations", Presence::Defaulted},
    {"voiceprints", Presence::Defaulted},
    {"voice_removed", Presence::Defaulted},
    {"voice_deleted", Presence::Defaulted},
    {"voices_extra", Presence::Defaulted},
    {"calendar_subscriptions", Presence::Defaulted},
    {"mcp_token", Presence::Optional},
    {"workflow_output_dirs", Presence::Defaulted},
};
constexpr RecordSpec kKeySetSpec{"DecryptedKeys", kKeySetFields};

// The first size of the writer's buffer: most sets fit; a larger one (a
// few voices) grows it, and every block given up is wiped first.
constexpr std::size_t kKeySetCapacityHint = 16 * 1024;

std::vector<JsonValue> read_values(Reader& r) {
  std::vector<JsonValue> out;
  r.read_list([&] { append_wiping(out, r.read_value()); });
  return out;
}

void read_integrations(Reader& r, DecryptedKeys& keys) {
  wipe_list(keys.integrations);
  wipe_list(keys.other_integrations);
  std::vector<JsonValue> entries = read_values(r);
  for (JsonValue& entry : entries) {
    if (auto integration = integration_from_value(entry); integration) {
      append_wiping(keys.integrations, std::move(*integration));
      wipe_record(*integration);
    } else {
      append_wiping(keys.other_integrations, std::move(entry));
    }
  }
  wipe_list(entries);
}

void read_key_set(Reader& r, DecryptedKeys& keys) {
  r.read_record(
      kKeySetSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSchema:
            keys.schema_version = r.read_u32();
            break;
          case kProviders:
            read_key_set_provider_map(r, keys.providers, keys.other_providers);
            break;
          case kIntegrations:
            read_integrations(r, keys);
            break;
          case kVoiceprints:
            keys.voiceprints = deserialize_voiceprint(r);
            break;
          case kVoiceRemoved:
            keys.voice_removed = deserialize_removed_sample(r);
            break;
          case kVoiceDeleted:
            keys.voice_deleted = deserialize_removed_entry(r);
            break;
          case kVoicesExtra:
            keys.voices_extra.clear();
            r.read_object([&](std::string_view key) {
              keys.voices_extra[std::string(key)] = r.read_value();
            });
            break;
          case kCalendars:
            keys.calendar_subscriptions = read_values(r);
            break;
          case kMcpToken:
            keys.mcp_token = r.read_optional([&] { return r.read_string(); });
            break;
          case kWorkflowOutputDirs:
            keys.workflow_output_dirs.clear();
            r.read_list([&] { keys.workflow_output_dirs.push_back(r.read_string()); });
            break;
        }
      },
      &keys.other_members);
}

void write_key_set(Writer& w, const DecryptedKeys& keys) {
  w.begin_object();
  w.member("schema_version", keys.schema_version);
  w.key("providers");
  write_key_set_provider_map(w, keys.providers, keys.other_providers);
  w.key("integrations");
  w.begin_list();
  for (const Integration& integration : keys.integrations) write_integration(w, integration);
  for (const JsonValue& other : keys.other_integrations) w.write_value(other);
  w.end_list();
  w.key("voiceprints");
  w.write_list(keys.voiceprints, write_voiceprint);
  if (!keys.voice_removed.empty()) {
    w.key("voice_removed");
    w.write_list(keys.voice_removed, write_removed);
  }
  if (!keys.voice_deleted.empty()) {
    w.key("voice_deleted");
    w.write_list(keys.voice_deleted, write_tombstone);
  }
  if (!keys.voices_extra.empty()) {
    w.key("voices_extra");
    w.begin_object();
    w.write_other_members(keys.voices_extra);
    w.end_object();
  }
  w.key("calendar_subscriptions");
  w.write_list(keys.calendar_subscriptions,
               [](Writer& inner, const JsonValue& v) { inner.write_value(v); });
  w.member("mcp_token", keys.mcp_token);
  // Only when there are any, so a set from before approvals keeps its bytes.
  if (!keys.workflow_output_dirs.empty()) {
    w.key("workflow_output_dirs");
    w.write_list(keys.workflow_output_dirs,
                 [](Writer& inner, const std::string& dir) { inner.write_string(dir); });
  }
  w.write_other_members(keys.other_members);
  w.end_object();
}

}  // namespace

DecryptedKeys::~DecryptedKeys() { wipe(); }

DecryptedKeys::DecryptedKeys(DecryptedKeys&& other) noexcept
    : schema_version(other.schema_version),
      providers(std::move(other.providers)),
      other_providers(std::move(other.other_providers)),
      integrations(std::move(other.integrations)),
      other_integrations(std::move(other.other_integrations)),
      voiceprints(std::move(other.voiceprints)),
      voice_removed(std::move(other.voice_removed)),
      voice_deleted(std::move(other.voice_deleted)),
      voices_extra(std::move(other.voices_extra)),
      calendar_subscriptions(std::move(other.calendar_subscriptions)),
      mcp_token(std::move(other.mcp_token)),
      workflow_output_dirs(std::move(other.workflow_output_dirs)),
      other_members(std::move(other.other_members)) {
  // A short text moves by copy and leaves its bytes in the source's own
  // buffer.
  other.wipe();
}

DecryptedKeys& DecryptedKeys::operator=(DecryptedKeys&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  schema_version = other.schema_version;
  providers = std::move(other.providers);
  other_providers = std::move(other.other_providers);
  integrations = std::move(other.integrations);
  other_integrations = std::move(other.other_integrations);
  voiceprints = std::move(other.voiceprints);
  voice_removed = std::move(other.voice_removed);
  voice_deleted = std::move(other.voice_deleted);
  voices_extra = std::move(other.voices_extra);
  calendar_subscriptions = std::move(other.calendar_subscriptions);
  mcp_token = std::move(other.mcp_token);
  workflow_output_dirs = std::move(other.workflow_output_dirs);
  other_members = std::move(other.other_members);
  other.wipe();
  return *this;
}

DecryptedKeys DecryptedKeys::clone() const {
  DecryptedKeys copy;
  copy.schema_version = schema_version;
  copy.providers = providers;
  copy.other_providers = other_providers;
  copy.integrations = integrations;
  copy.other_integrations = other_integrations;
  copy.voiceprints = voiceprints;
  copy.voice_removed = voice_removed;
  copy.voice_deleted = voice_deleted;
  copy.voices_extra = voices_extra;
  copy.calendar_subscriptions = calendar_subscriptions;
  copy.mcp_token = mcp_token;
  copy.workflow_output_dirs = workflow_output_dirs;
  copy.other_members = other_members;
  return copy;
}

void DecryptedKeys::wipe() {
  for (auto& [kind, config] : providers) {
    wipe_record(config.api_key);
    wipe_record(config.base_url);
    wipe_record(config.model);
    wipe_record(config.other_members);
  }
  providers.clear();
  wipe_record(other_providers);
  wipe_record(mcp_token);
  wipe_list(integrations);
  wipe_list(other_integrations);
  wipe_list(voiceprints);
  wipe_list(voice_removed);
  wipe_list(voice_deleted);
  wipe_record(voices_extra);
  wipe_list(calendar_subscriptions);
  wipe_list(workflow_output_dirs);
  wipe_record(other_members);
}

bool DecryptedKeys::operator==(const DecryptedKeys& other) const {
  return schema_version == other.schema_version && providers == other.providers &&
         other_providers == other.other_providers && integrations == other.integrations &&
         other_integrations == other.other_integrations && voiceprints == other.voiceprints &&
         voice_removed == other.voice_removed && voice_deleted == other.voice_deleted &&
         voices_extra == other.voices_extra &&
         calendar_subscriptions == other.calendar_subscriptions && mcp_token == other.mcp_token &&
         workflow_output_dirs == other.workflow_output_dirs && other_members == other.other_members;
}

DecryptedKeys clone_decrypted_keys(const DecryptedKeys& keys) { return keys.clone(); }

json::Result<std::string> serialize_decrypted_keys(const DecryptedKeys& keys) {
  return json::write_json(
      keys, write_key_set,
      json::WriterOptions{json::Layout::Compact, false, kKeySetCapacityHint, true});
}

json::Result<DecryptedKeys> deserialize_decrypted_keys(std::span<const std::uint8_t> bytes) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // No string of the set is longer than the set.
  reader.reserve_strings(bytes.size());
  DecryptedKeys keys;
  read_key_set(reader, keys);
  auto done = reader.finish();
  reader.wipe_copies();
  if (!done) return std::unexpected(std::move(done.error()));
  return keys;
}

VoicesFile voices_file_from_vault(const DecryptedKeys& keys) {
  VoicesFile file;
  file.schema_version = 1;
  file.voices.reserve(keys.voiceprints.size());
  for (const Voiceprint& held : keys.voiceprints) {
    // Older layouts' bare embeddings become samples here, so a merge of
    // this view keeps them.
    Voiceprint vp = held;
    samples_from_legacy_vectors(vp);
    Voice voice;
    voice.id = vp.id;
    voice.display_name = vp.display_name;
    voice.contact_id = vp.contact_id;
    voice.created_at_unix_seconds = vp.created_at_unix_seconds;
    voice.updated_at_unix_seconds = vp.updated_at_unix_seconds;
    voice.samples = std::move(vp.samples);
    voice.other_members = std::move(vp.other_members);
    file.voices.push_back(std::move(voice));
  }
  file.removed = keys.voice_removed;
  file.deleted = keys.voice_deleted;
  file.other_members = keys.voices_extra;
  return file;
}

std::optional<json::JsonValue> voices_file_for_sync(const DecryptedKeys& keys) {
  VoicesFile file = voices_file_from_vault(keys);
  if (file == VoicesFile{}) return std::nullopt;
  for (Voice& voice : file.voices) normalize_voice_samples(voice.samples);
  return voices_file_to_value(file);
}

std::int64_t voiceprint_edit_time(const Voiceprint& voiceprint) {
  std::int64_t edited =
      voiceprint.updated_at_unix_seconds.value_or(voiceprint.created_at_unix_seconds);
  for (const Sample& sample : voiceprint.samples) edited = std::max(edited, sample.at);
  return edited;
}

void note_voice_removed(DecryptedKeys& keys, std::string_view voice_id, std::int64_t at) {
  Tombstone tombstone;
  tombstone.id = std::string(voice_id);
  tombstone.at = at;
  note_tombstone(keys.voice_deleted, std::move(tombstone));
}

void drop_voiceprints_of_deleted_contacts(DecryptedKeys& keys,
                                          const std::map<std::string, std::int64_t>& deleted) {
  const auto of_deleted_contact = [&](const Voiceprint& vp) {
    return vp.contact_id && deleted.contains(*vp.contact_id);
  };
  // Reserved whole: a list that grew would let go of ids.
  std::vector<std::pair<std::string, std::int64_t>> removed;
  removed.reserve(keys.voiceprints.size());
  for (const Voiceprint& vp : keys.voiceprints) {
    if (!of_deleted_contact(vp)) continue;
    removed.emplace_back(vp.id,
                         std::max(voiceprint_edit_time(vp), deleted.find(*vp.contact_id)->second));
  }
  erase_wiping(keys.voiceprints, of_deleted_contact);
  for (auto& [id, at] : removed) {
    note_voice_removed(keys, id, at);
    wipe_record(id);
  }
}

}  // namespace tamsu::records
