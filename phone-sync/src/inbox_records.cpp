#include "tamsu/phone_sync/inbox_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

std::string record_label(std::string_view phone, std::string_view kind, std::string_view name) {
  return fmt::format("records/{}/{}/{}", phone_folder_name(phone), kind, name);
}

std::optional<fs::path> receipt_path(const PhoneInbox& inbox, std::string_view phone,
                                     std::string_view kind, std::string_view name) {
  auto path = inbox_record_path(inbox, phone, kind, name);
  if (!path) return std::nullopt;
  // Every record name ends in ".json": the stem is what comes before.
  const std::string_view stem = name.substr(0, name.rfind('.'));
  return path->parent_path() / fmt::format("{}.merged.json", stem);
}

}  // namespace

std::optional<InboxRecordKind> inbox_record_kind(std::string_view kind, std::string_view name) {
  if (kind == "profile") {
    if (name == "tags.json") return InboxRecordKind::Tags;
    if (name == "contacts.json") return InboxRecordKind::Contacts;
    if (name == "voices.json") return InboxRecordKind::Voices;
    return std::nullopt;
  }
  if (records::is_phone_session_id(kind) && name == "meta.json")
    return InboxRecordKind::SessionMeta;
  return std::nullopt;
}

std::optional<fs::path> inbox_record_path(const PhoneInbox& inbox, std::string_view phone,
                                          std::string_view kind, std::string_view name) {
  if (!inbox_record_kind(kind, name)) return std::nullopt;
  return inbox.dir() / "records" / phone_folder_name(phone) / std::string(kind) / std::string(name);
}

std::expected<void, InboxError> store_inbox_record(const PhoneInbox& inbox, std::string_view phone,
                                                   std::string_view kind, std::string_view name,
                                                   std::string_view digest,
                                                   std::span<const std::uint8_t> body) {
  auto path = inbox_record_path(inbox, phone, kind, name);
  if (!path) return std::unexpected(InboxError::BadName);
  if (auto checked = detail::check_upload(body, digest); !checked) return checked;
  const std::string who = fmt::format("{}/{}", kind, name);
  auto key = detail::upload_seal_key(inbox, body, "record", who);
  if (!key) return std::unexpected(key.error());
  if (auto made = detail::make_folders(path->parent_path()); !made) return made;
  return detail::write_upload(*path, record_label(phone, kind, name), *key, body, "record", who);
}

std::optional<sealfile::SecretBytes> read_inbox_record(const PhoneInbox& inbox,
                                                       std::string_view phone,
                                                       std::string_view kind,
                                                       std::string_view name) {
  auto path = inbox_record_path(inbox, phone, kind, name);
  if (!path) return std::nullopt;
  return detail::open_upload(inbox, *path, record_label(phone, kind, name), "record",
                             fmt::format("{}/{}", kind, name));
}

bool inbox_record_matches(const PhoneInbox& inbox, std::string_view phone, std::string_view kind,
                          std::string_view name, std::string_view digest) {
  auto bytes = read_inbox_record(inbox, phone, kind, name);
  return bytes && common::sha256_tagged_hex(bytes->span()) == digest;
}

void remove_inbox_record(const PhoneInbox& inbox, std::string_view phone, std::string_view kind,
                         std::string_view name) {
  if (auto path = inbox_record_path(inbox, phone, kind, name))
    (void)syncsafe::remove_file_retrying(*path);
}

std::vector<std::pair<std::string, std::string>> list_inbox_records(const PhoneInbox& inbox,
                                                                    std::string_view phone) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& kind : list_dir_names(inbox.dir() / "records" / phone_folder_name(phone))) {
    if (!detail::is_real_folder(kind.path)) continue;
    for (const auto& name : list_dir_names(kind.path)) {
      if (!inbox_record_kind(kind.name, name.name) || !detail::is_regular_no_follow(name.path))
        continue;
      found.emplace_back(kind.name, name.name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::expected<void, InboxError> write_merge_receipt(const PhoneInbox& inbox, std::string_view phone,
                                                    std::string_view kind, std::string_view name,
                                                    std::string_view hash,
                                                    const records::TextMap& ids) {
  auto path = receipt_path(inbox, phone, kind, name);
  if (!path) return std::unexpected(InboxError::BadName);
  if (auto made = detail::make_folders(path->parent_path()); !made) return made;
  std::string text = "{\"hash\":";
  json::append_json_string(text, hash);
  text += ",\"ids\":";
  records::serialize_string_map(text, ids);
  text += "}";
  if (!syncsafe::write_atomic_synced(*path, syncsafe::as_bytes(text)))
    return std::unexpected(InboxError::Io);
  return {};
}

std::optional<MergeReceipt> read_merge_receipt(const PhoneInbox& inbox, std::string_view phone,
                                               std::string_view kind, std::string_view name) {
  auto path = receipt_path(inbox, phone, kind, name);
  if (!path) return std::nullopt;
  auto text = syncsafe::read_to_string_retrying(*path);
  if (!text) return std::nullopt;
  auto value = json::parse_json(*text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  const json::JsonValue* hash = value->find("hash");
  if (hash == nullptr || hash->as_string() == nullptr) return std::nullopt;
  MergeReceipt receipt{*hash->as_string(), std::nullopt};
  const json::JsonValue* ids = value->find("ids");
  if (ids != nullptr && ids->as_object() != nullptr) {
    records::TextMap map;
    bool all_text = true;
    for (const auto& [key, member] : *ids->as_object()) {
      if (member.as_string() == nullptr) {
        all_text = false;
        break;
      }
      map.emplace(key, *member.as_string());
    }
    if (all_text) receipt.ids = std::move(map);
  }
  return receipt;
}

}  // namespace tamsu::phone_sync
