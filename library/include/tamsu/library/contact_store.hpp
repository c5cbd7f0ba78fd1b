// The profile's contacts (`contacts.json`): the one reader and writer of the
// file. Reads go through the file cache (which holds the contact list);
// every write takes the one contacts lock, reads the file from disk,
// replaces it atomically and drops the cache entry. Names and addresses
// are compared trimmed and lower-cased (full Unicode rules).
//
//   auto id = upsert_contact(ctx, "Dana Reyes", "dana@example.org");
//   auto people = list_contacts(ctx);                 // most met first
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::library {

inline constexpr std::string_view kContactsFile = "contacts.json";

// As read_tags_file, with "parse contacts.json: {}".
[[nodiscard]] Result<records::ContactsFile> read_contacts_file(const std::filesystem::path& path);
// One read-modify-write under the contacts lock: the file as it is on disk,
// the edit, and a write only when the record changed.
[[nodiscard]] Result<void> edit_contacts(const LibraryContext& ctx,
                                         const std::function<void(records::ContactsFile&)>& edit);
// The contact list through the file cache.
[[nodiscard]] Result<std::vector<records::Contact>> load_contacts(
    const std::filesystem::path& profile_dir);

// Ordered by how many sessions refer to each (attendees by name, speakers
// by contact id; once per session, the sessions as the library index lists
// them, so a folder copied whole counts once; none while the vault is
// locked), then by lower-cased name, then file order.
[[nodiscard]] Result<std::vector<records::Contact>> list_contacts(const LibraryContext& ctx);

// The contacts a session refers to.
std::set<std::string> lookup_contact(const records::SessionManifest& manifest,
                                     const std::vector<records::Contact>& contacts);
// The same with a speaker's contact id that a merge joined into another
// (`IdRedirects::joined`) taken as its survivor: a session that did not
// read at the merge keeps the old id.
std::set<std::string> lookup_contact(const records::SessionManifest& manifest,
                                     const std::vector<records::Contact>& contacts,
                                     const std::map<std::string, std::string>& joined);
// For each name the first contact whose name or an address matches it.
std::set<std::string> match_contacts_by_name(const std::vector<std::string>& names,
                                             const std::vector<records::Contact>& contacts);

// Finds or adds a person in the record (memory only): an address match wins,
// then a name match (which gains a new address), else a new contact, under
// `new_id` when given and no contact has it yet (a fresh id otherwise). Its
// id.
std::string upsert_contact_record(records::ContactsFile& file, std::string_view display_name,
                                  const std::optional<std::string>& email, std::int64_t now,
                                  const std::optional<std::string>& new_id = {});
// The same, but a nameless person met without an address, who would be a
// contact nothing can find or show, is not added: none, the record as it was.
std::optional<std::string> upsert_findable_contact_record(
    records::ContactsFile& file, std::string_view display_name,
    const std::optional<std::string>& email, std::int64_t now,
    const std::optional<std::string>& new_id = {});
// The same on disk; the file is written only when the record changed.
// Config "contact name is empty" for a new person without a name. A blank
// name matches no contact: without one, only the address finds a person.
[[nodiscard]] Result<std::string> upsert_contact(const LibraryContext& ctx,
                                                 std::string_view display_name,
                                                 const std::optional<std::string>& email = {},
                                                 const std::optional<std::string>& new_id = {});
// The id upsert_contact would answer for a person it already knows; none
// for a new person. Writes nothing.
[[nodiscard]] Result<std::optional<std::string>> find_contact_id(
    const LibraryContext& ctx, std::string_view display_name,
    const std::optional<std::string>& email);

// A voiceprint's new name (and address, unless the contact has it in any
// ASCII case) for its contact, and the update time. Nothing when no contact
// has the id.
[[nodiscard]] Result<void> contacts_after_voiceprint_rename(
    const LibraryContext& ctx, std::string_view contact_id, std::string_view display_name,
    const std::optional<std::string>& email);
// The contact goes (a tombstone is written even for an unknown id), then the
// sessions stop naming it.
[[nodiscard]] Result<void> contacts_after_voiceprint_delete(const LibraryContext& ctx,
                                                            std::string_view contact_id);
// Replaces the list, keeping the file's version, tombstones and kept members.
[[nodiscard]] Result<void> migrate_contact_records(const LibraryContext& ctx,
                                                   const std::vector<records::Contact>& contacts);

// Where the profile's retired tag and contact ids lead, for readers that
// want current ids: the tags part as load_tag_resolution finds it, the
// contacts part alike from contacts.json. A file that does not read leads
// nowhere.
struct ProfileRedirects {
  IdRedirects tags;
  IdRedirects contacts;
  bool operator==(const ProfileRedirects&) const = default;
};
ProfileRedirects load_profile_redirects(const std::filesystem::path& profile_dir);

}  // namespace tamsu::library
