// The phone's staged library records: its profile records (tags, contacts,
// voices) under records/P/profile/ and the meta record of each of its
// sessions under records/P/<session>/meta.json, each stored with the checks
// and sealing of a staged file (inbox.hpp) under the label
// "records/P/<kind>/<name>". After a merge, a plain receipt
// "<stem>.merged.json" beside the record keeps the digest that was merged
// and the ids the merge gave, so the next hello tells a changed record.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/sync_hello.hpp"

namespace tamsu::phone_sync {

enum class InboxRecordKind : std::uint8_t { Tags, Contacts, Voices, SessionMeta };

// ("profile", "tags.json" | "contacts.json" | "voices.json") or (a phone
// session id, "meta.json"); every other pair is refused. Exact and
// case-sensitive.
std::optional<InboxRecordKind> inbox_record_kind(std::string_view kind, std::string_view name);

std::optional<std::filesystem::path> inbox_record_path(const PhoneInbox& inbox,
                                                       std::string_view phone,
                                                       std::string_view kind,
                                                       std::string_view name);
[[nodiscard]] std::expected<void, InboxError> store_inbox_record(
    const PhoneInbox& inbox, std::string_view phone, std::string_view kind, std::string_view name,
    std::string_view digest, std::span<const std::uint8_t> body);
// The record's bytes, a sealed one opened; none when missing or it does not
// open (logged "sync: record open {kind}/{name}: {why}").
std::optional<sealfile::SecretBytes> read_inbox_record(const PhoneInbox& inbox,
                                                       std::string_view phone,
                                                       std::string_view kind,
                                                       std::string_view name);
bool inbox_record_matches(const PhoneInbox& inbox, std::string_view phone, std::string_view kind,
                          std::string_view name, std::string_view digest);
// Ignores every failure: a record that stays is listed again.
void remove_inbox_record(const PhoneInbox& inbox, std::string_view phone, std::string_view kind,
                         std::string_view name);
// (kind, name) of the phone's staged records, sorted; receipts, temporary
// files and links are left out.
std::vector<std::pair<std::string, std::string>> list_inbox_records(const PhoneInbox& inbox,
                                                                    std::string_view phone);

struct MergeReceipt {
  std::string hash;
  // None when the member is missing, not an object, or holds a non-text.
  std::optional<records::TextMap> ids;
  bool operator==(const MergeReceipt&) const = default;
};

// records/P/<kind>/<stem>.merged.json: {"hash":…,"ids":{…}}, ids in byte
// order of their names. Never sealed.
[[nodiscard]] std::expected<void, InboxError> write_merge_receipt(
    const PhoneInbox& inbox, std::string_view phone, std::string_view kind, std::string_view name,
    std::string_view hash, const records::TextMap& ids);
std::optional<MergeReceipt> read_merge_receipt(const PhoneInbox& inbox, std::string_view phone,
                                               std::string_view kind, std::string_view name);

}  // namespace tamsu::phone_sync
