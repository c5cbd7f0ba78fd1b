/*
 * Keeps the profile's contacts file and works out which contacts a session refers to. Changes go
 * through edit_contacts, which reads the file from disk, applies a callback and writes under one
 * lock, while plain listing and lookup start from the cached contact list. The upsert functions
 * turn a name and an address into a contact id, and find_contact_id runs the same matching on a
 * copy to answer without writing. Listing joins contacts with the session manifests to put the
 * most referenced first. A deletion changes the contacts file first and the sessions after it, so
 * both steps share one deletion time.
 */
#include "tamsu/library/contact_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "profile_file.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of contacts.json in the process; not
// the tags lock, so tag and contact edits never wait for each other.
std::mutex& contacts_lock() {
  static std::mutex mutex;
  return mutex;
}

fs::path contacts_path(const fs::path& profile_dir) { return profile_dir / kContactsFile; }

// Names and addresses as they are compared.
std::string contact_key(std::string_view text) {
  // Trimming and lower-casing both sides makes " Ann " and "ANN" the same key, "ann". Both sides
  // of a comparison must be folded this way, or equal names would miss each other.
  return transcript::lower_case(common::trim_white_space(text));
}

// Null and blank addresses both become none, so callers test a single condition. The result is
// trimmed but keeps its letter case, since it is what gets stored; comparisons fold it separately
// through contact_key.
std::optional<std::string> usable_email(const std::optional<std::string>& email) {
  if (!email || common::trim_white_space(*email).empty()) return std::nullopt;
  return std::string(common::trim_white_space(*email));
}

// The caller holds the contacts lock.
Result<void> write_contacts_locked(const fs::path& profile_dir, const records::ContactsFile& file) {
  const fs::path path = contacts_path(profile_dir);
  if (auto written = write_profile_file(path, records::serialize_contacts_file(file)); !written)
    return written;
  // Comes after a successful write, so the next load_contacts does not return the list from before
  // it. A failed write returns earlier and leaves the cache entry alone.
  invalidate_cached_file(path);
  return {};
}

}  // namespace

Result<void> edit_contacts(const LibraryContext& ctx,
                           const std::function<void(records::ContactsFile&)>& edit) {
  // Held from the read to the write, so two edits cannot both start from the same file and lose
  // one change. The mutex is not recursive: a callback must not call edit_contacts or anything
  // that reaches it.
  std::lock_guard lock(contacts_lock());
  // Read from disk and not through load_contacts, whose cached value holds the contact list alone;
  // writing that back would lose the deletion records. A file that does not read ends the edit
  // before the callback runs.
  auto file = read_contacts_file(contacts_path(ctx.profile_dir));
  if (!file) return std::unexpected(file.error());
  const records::ContactsFile before = *file;
  edit(*file);
  // The whole file is compared with the copy taken before the edit, so a callback that changes
  // nothing, or undoes its own change, causes no write and still succeeds.
  if (*file == before) return {};
  return write_contacts_locked(ctx.profile_dir, *file);
}

namespace {

bool ascii_case_equal(std::string_view a, std::string_view b) {
  // Equal lengths are needed before the loop, which uses one index for both texts.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<records::ContactsFile> read_contacts_file(const fs::path& path) {
  return read_profile_file<records::ContactsFile>(path, records::deserialize_contacts_file);
}

Result<std::vector<records::Contact>> load_contacts(const fs::path& profile_dir) {
  return cached_load<std::vector<records::Contact>>(
      contacts_path(profile_dir),
      [](const fs::path& path) -> Result<std::vector<records::Contact>> {
        auto file = read_contacts_file(path);
        if (!file) return std::unexpected(std::move(file.error()));
        return std::move(file->contacts);
      });
}

// Each name is compared with the display name and every address of each contact, so an attendee
// entered by address is found too. Names that match nothing add nothing, and two names leading to
// one contact give its id once.
std::set<std::string> match_contacts_by_name(const std::vector<std::string>& names,
                                             const std::vector<records::Contact>& contacts) {
  std::set<std::string> ids;
  if (names.empty()) return ids;
  struct Keys {
    std::string name;
    std::vector<std::string> emails;
  };
  // The folded keys are built once per contact, at the same index as in contacts, so the loop over
  // names does not fold every contact again.
  std::vector<Keys> keys;
  keys.reserve(contacts.size());
  for (const records::Contact& contact : contacts) {
    Keys entry{contact_key(contact.display_name), {}};
    for (const std::string& email : contact.emails) entry.emails.push_back(contact_key(email));
    keys.push_back(std::move(entry));
  }
  for (const std::string& name : names) {
    const std::string wanted = contact_key(name);
    // A blank name is no name: it would be taken for whichever contact has
    // none either.
    if (wanted.empty()) continue;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      if (keys[i].name == wanted ||
          std::ranges::find(keys[i].emails, wanted) != keys[i].emails.end()) {
        ids.insert(contacts[i].id);
        // The first contact in file order wins, so one name adds at most one id even when several
        // contacts share it.
        break;
      }
    }
  }
  return ids;
}

// Unites two kinds of reference: attendees, matched by text, and speaker labels, which carry a
// contact id. The label ids are taken as they stand, so the result may hold an id that is in no
// contact.
std::set<std::string> lookup_contact(const records::SessionManifest& manifest,
                                     const std::vector<records::Contact>& contacts) {
  std::vector<std::string> names;
  names.reserve(manifest.attendees.size());
  for (const records::Attendee& attendee : manifest.attendees)
    names.push_back(attendee.display_name);
  std::set<std::string> ids = match_contacts_by_name(names, contacts);
  for (const records::SpeakerLabel& label : manifest.speaker_map) {
    if (label.contact_id) ids.insert(*label.contact_id);
  }
  return ids;
}

std::set<std::string> lookup_contact(const records::SessionManifest& manifest,
                                     const std::vector<records::Contact>& contacts,
                                     const std::map<std::string, std::string>& joined) {
  std::set<std::string> ids = lookup_contact(manifest, contacts);
  if (joined.empty()) return ids;
  // A new set collapses an old id and its survivor: ids {a, b} with a joined into b become {b}, so
  // the session counts once for b and not twice. Each id is looked up once in the map; the id
  // found is not looked up again.
  std::set<std::string> followed;
  for (const std::string& id : ids) {
    const auto survivor = joined.find(id);
    followed.insert(survivor == joined.end() ? id : survivor->second);
  }
  return followed;
}

Result<std::vector<records::Contact>> list_contacts(const LibraryContext& ctx) {
  auto contacts = load_contacts(ctx.profile_dir);
  if (!contacts) return contacts;
  // One count per contact, at the same index as in the list; an index that cannot be had leaves
  // them all at 0, and the order then falls to the names.
  std::vector<std::size_t> counts(contacts->size(), 0);
  // The sessions as the library lists them: a folder copied whole (a sync
  // tool's conflict copy) is its session's once. Without the index (a
  // locked vault) every count is 0, not a failure.
  if (auto rows = load_library_index(ctx)) {
    std::vector<fs::path> folders;
    for (const LibraryRow& row : **rows) {
      if (!row.locked) folders.push_back(row.folder);
    }
    const std::map<std::string, std::string> joined =
        load_profile_redirects(ctx.profile_dir).contacts.joined;
    // Each callback fills the slot of its own folder, so the counting below does not depend on the
    // order in which manifests arrive. A folder whose manifest is not delivered keeps an empty set
    // and counts for nobody.
    std::vector<std::set<std::string>> referred(folders.size());
    for_each_manifest(folders, [&](std::size_t i, const records::SessionManifest& manifest) {
      referred[i] = lookup_contact(manifest, *contacts, joined);
    });
    std::map<std::string, std::size_t, std::less<>> by_id;
    for (const auto& ids : referred) {
      // The ids of one session are a set, so a contact who is both attendee and labelled speaker
      // adds 1 for that session. Ids that belong to no contact are counted here but never looked
      // up below.
      for (const std::string& id : ids) by_id[id] += 1;
    }
    for (std::size_t i = 0; i < contacts->size(); ++i) {
      auto found = by_id.find((*contacts)[i].id);
      if (found != by_id.end()) counts[i] = found->second;
    }
  }
  // Positions are sorted instead of contacts, so counts and names stay aligned with the list while
  // comparing. With counts 1, 3, 3 and names "ann", "zoe", "bob" the order becomes 2, 1, 0; full
  // ties keep file order.
  std::vector<std::size_t> order(contacts->size());
  std::vector<std::string> names(contacts->size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    names[i] = transcript::lower_case((*contacts)[i].display_name);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return names[a] < names[b];
  });
  std::vector<records::Contact> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move((*contacts)[i]));
  return out;
}

// The address is tried against all contacts before any name, so a known address decides even when
// the name differs, and that contact is returned unchanged. Next comes the first contact of the
// same name, which gains the address if one was given. Otherwise a contact is appended at the end,
// and callers detect a new one by the list having grown.
std::string upsert_contact_record(records::ContactsFile& file, std::string_view display_name,
                                  const std::optional<std::string>& email, std::int64_t now,
                                  const std::optional<std::string>& new_id) {
  const std::string name(common::trim_white_space(display_name));
  const std::optional<std::string> address = usable_email(email);
  if (address) {
    const std::string wanted = contact_key(*address);
    for (const records::Contact& contact : file.contacts) {
      for (const std::string& known : contact.emails) {
        if (contact_key(known) == wanted) return contact.id;
      }
    }
  }
  const std::string wanted_name = transcript::lower_case(name);
  // Without a name only the address tells a person: two people met by
  // their addresses alone are not one contact because neither has a name.
  for (records::Contact& contact : file.contacts) {
    if (wanted_name.empty()) break;
    if (contact_key(contact.display_name) != wanted_name) continue;
    // The address matched no contact above, so this one lacks it too.
    if (address) {
      contact.emails.push_back(*address);
      // A contact without an edit time is measured from its creation time.
      contact.updated_at_unix_seconds = records::edit_time_over(
          contact.updated_at_unix_seconds.value_or(contact.created_at_unix_seconds), now);
    }
    return contact.id;
  }
  records::Contact contact;
  // An id asked for that a contact already has (one renamed since the
  // caller looked the person up) is never given out twice.
  const bool taken = new_id && std::ranges::find(file.contacts, *new_id, &records::Contact::id) !=
                                   file.contacts.end();
  // The caller must use the returned id and not assume the one it asked for, which is replaced by
  // a fresh one when already taken.
  contact.id = new_id && !taken ? *new_id : common::new_uuid_string();
  contact.display_name = name;
  if (address) contact.emails.push_back(*address);
  contact.created_at_unix_seconds = now;
  contact.updated_at_unix_seconds = now;
  file.contacts.push_back(contact);
  return contact.id;
}

std::optional<std::string> upsert_findable_contact_record(
    records::ContactsFile& file, std::string_view display_name,
    const std::optional<std::string>& email, std::int64_t now,
    const std::optional<std::string>& new_id) {
  const std::size_t before = file.contacts.size();
  std::string id = upsert_contact_record(file, display_name, email, now, new_id);
  // A blank name matches no contact, so a new contact is the one change a
  // nameless person can make, and it comes last.
  if (file.contacts.size() > before && common::trim_white_space(display_name).empty()) {
    file.contacts.pop_back();
    return std::nullopt;
  }
  return id;
}

// A refusal is carried out of the callback in a variable, because the callback returns nothing. In
// that case the file is as it was, so edit_contacts writes nothing and reports success; the
// refusal therefore has to be checked as well as the edit's result.
Result<std::string> upsert_contact(const LibraryContext& ctx, std::string_view display_name,
                                   const std::optional<std::string>& email,
                                   const std::optional<std::string>& new_id) {
  std::string id;
  std::optional<LibraryError> refused;
  auto edited = edit_contacts(ctx, [&](records::ContactsFile& file) {
    auto found = upsert_findable_contact_record(file, display_name, email, ctx.now(), new_id);
    if (!found) {
      refused = LibraryError::config("contact name is empty");
      return;
    }
    id = std::move(*found);
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!edited) return std::unexpected(edited.error());
  return id;
}

Result<std::optional<std::string>> find_contact_id(const LibraryContext& ctx,
                                                   std::string_view display_name,
                                                   const std::optional<std::string>& email) {
  auto contacts = load_contacts(ctx.profile_dir);
  if (!contacts) return std::unexpected(contacts.error());
  // The upsert runs on a throwaway file, so the answer follows the same matching rules as a real
  // upsert. Growth means nobody matched, and the id made for the new contact is dropped with the
  // copy.
  records::ContactsFile probe;
  probe.contacts = std::move(*contacts);
  const std::size_t before = probe.contacts.size();
  std::string id = upsert_contact_record(probe, display_name, email, ctx.now());
  if (probe.contacts.size() > before) return std::optional<std::string>{};
  return std::optional(std::move(id));
}

Result<void> contacts_after_voiceprint_rename(const LibraryContext& ctx,
                                              std::string_view contact_id,
                                              std::string_view display_name,
                                              const std::optional<std::string>& email) {
  return edit_contacts(ctx, [&](records::ContactsFile& file) {
    auto contact = std::ranges::find(file.contacts, contact_id, &records::Contact::id);
    // An unknown id leaves the file unchanged and is no failure.
    if (contact == file.contacts.end()) return;
    contact->display_name = std::string(display_name);
    if (email && std::ranges::none_of(contact->emails, [&](const std::string& known) {
          return ascii_case_equal(known, *email);
        })) {
      contact->emails.push_back(*email);
    }
    contact->updated_at_unix_seconds = records::edit_time_over(
        contact->updated_at_unix_seconds.value_or(contact->created_at_unix_seconds), ctx.now());
  });
}

Result<void> contacts_after_voiceprint_delete(const LibraryContext& ctx,
                                              std::string_view contact_id) {
  const std::int64_t now = ctx.now();
  // Set inside the callback and used again after it. The deletion is dated no earlier than the
  // contact's last edit: with now at 100 and an edit at 130, both the tombstone and the session
  // rewrite get 130.
  std::int64_t at = now;
  auto edited = edit_contacts(ctx, [&](records::ContactsFile& file) {
    if (auto first = std::ranges::find(file.contacts, contact_id, &records::Contact::id);
        first != file.contacts.end()) {
      at = std::max(now, first->updated_at_unix_seconds.value_or(first->created_at_unix_seconds));
    }
    std::erase_if(file.contacts,
                  [&](const records::Contact& contact) { return contact.id == contact_id; });
    // Runs even when no contact had the id, so the deletion is recorded in that case too.
    records::note_deletion(file.deleted,
                           records::Tombstone{std::string(contact_id), at, std::nullopt, {}});
  });
  if (!edited) return edited;
  IdRedirects gone;
  gone.gone[std::string(contact_id)] = at;
  // Runs after edit_contacts has returned and released the lock, and only once the contact is gone
  // from the file. If it fails, the error is returned while the deletion in the contacts file
  // stays.
  auto rewritten = rewrite_sessions_for_merged_ids(ctx, RecordKind::Contacts, gone);
  if (!rewritten) return std::unexpected(rewritten.error());
  return {};
}

Result<void> migrate_contact_records(const LibraryContext& ctx,
                                     const std::vector<records::Contact>& contacts) {
  // Replaces the contact list but leaves the file's deletion records in place; an equal list
  // writes nothing.
  return edit_contacts(ctx, [&](records::ContactsFile& file) { file.contacts = contacts; });
}

ProfileRedirects load_profile_redirects(const fs::path& profile_dir) {
  ProfileRedirects out;
  out.tags = load_tag_resolution(profile_dir).redirects;
  // A contacts file that does not read leaves the contact redirects empty instead of failing, so
  // list_contacts then counts ids as the manifests name them.
  if (auto file = read_contacts_file(contacts_path(profile_dir))) {
    std::set<std::string> live;
    for (const records::Contact& contact : file->contacts) live.insert(contact.id);
    out.contacts = id_redirects_from_entries(file->deleted, live, file->deleted);
  }
  return out;
}

}  // namespace tamsu::library
