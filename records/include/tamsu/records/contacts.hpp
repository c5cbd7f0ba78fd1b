// `contacts.json`: the people the library knows, with the tombstones of
// removed and merged ones, and the form the interface receives.
//
// Read and written as `tags.json` is (tags.hpp): catch-alls at every level,
// objects only, compact, keys sorted, contacts and tombstones by id,
// `deleted` only when it holds something, no line break.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

struct Contact {
  std::string id;
  std::string display_name;
  // In the order added.
  std::vector<std::string> emails;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::int64_t> updated_at_unix_seconds;
  OtherMembers extra;
  bool operator==(const Contact&) const = default;
};

struct ContactsFile {
  std::uint32_t schema_version = 1;
  std::vector<Contact> contacts;
  std::vector<Tombstone> deleted;
  OtherMembers extra;
  bool operator==(const ContactsFile&) const = default;
};

[[nodiscard]] json::Result<ContactsFile> deserialize_contacts_file(std::string_view bytes);
std::string serialize_contacts_file(const ContactsFile& file);

// The form the interface receives: `id`, `display_name`, `emails`,
// `created_at_unix_seconds`, `updated_at_unix_seconds` only when set, then
// `extra` in key order.
void serialize_contact(json::Writer& w, const Contact& contact);

}  // namespace tamsu::records
