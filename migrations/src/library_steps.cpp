/*
 * Brings a profile's key set, tags, contacts, push history, session links and model folder from
 * older layouts to the present one. The steps share only the profile folder and the vault, and
 * give an empty Outcome both when the work is done and when there is none to do. Those that change
 * the key set first look through read_keys, then write through update_vault_keys. Where entries
 * move between two stores, the destination is written before the source is cleared, so a run cut
 * short can be repeated. Vault, library and file errors are turned into MigrationError for the
 * caller to log.
 */
#include "tamsu/migrations/library_steps.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/history_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

using vault::VaultError;
using KeysOutcome = std::expected<void, VaultError>;

constexpr std::string_view kLegacyTagsMember = "tags";
constexpr std::uint32_t kTagsOutSchema = 3;
constexpr std::uint32_t kNewestKnownProviders = 4;

Outcome from_vault(std::expected<void, VaultError> done) {
  if (!done) return std::unexpected(MigrationError::from_vault(done.error()));
  return {};
}

Outcome from_library(library::Result<void> done) {
  if (!done) return std::unexpected(MigrationError::from_library(done.error()));
  return {};
}

// Whether the held set needs the change; Locked when none is held.
template <class Fn>
std::expected<bool, MigrationError> keys_need(vault::VaultState& vault, Fn&& test) {
  // The answer holds only for the moment of the read. The set can change before a later
  // update_vault_keys, so a caller whose condition matters must test it again inside that update.
  auto needed = vault.read_keys([&](const records::DecryptedKeys& keys) { return test(keys); });
  if (!needed) return std::unexpected(MigrationError::from_vault(needed.error()));
  return *needed;
}

// Names and addresses as the contact store compares them.
std::string contact_key(std::string_view text) {
  // An empty or all-white text gives an empty key, which the address match has to rule out itself.
  return transcript::lower_case(common::trim_white_space(text));
}

// The tag list an older set kept, read with the tags file's own reader.
std::expected<std::vector<records::Tag>, MigrationError> legacy_tags(
    const json::JsonValue& member) {
  // The member is the bare list, so it is wrapped into a whole file's document first: a member []
  // becomes {"schema_version":1,"tags":[]}. One that the tags reader refuses fails the step, and
  // the member stays in the key set.
  const std::string document =
      fmt::format("{{\"schema_version\":1,\"tags\":{}}}", json::write_json_compact(member));
  auto file = records::deserialize_tags_file(document);
  if (!file)
    return std::unexpected(
        MigrationError::config(fmt::format("vault tags: {}", file.error().message)));
  return std::move(file->tags);
}

}  // namespace

// Merges the key set's tag list into the tags file, then drops it from the set. The order matters:
// if the second write fails, the list is still in the set and the next run merges it again,
// finding the ids already there and adding nothing twice.
Outcome migrate_vault_v3_tags_out(const fs::path& profile, vault::VaultState& vault) {
  std::optional<json::JsonValue> member;
  std::uint32_t schema = 0;
  // The callback copies out the member and the schema number and changes nothing, so the tags file
  // is edited after the key set has been read.
  auto read = vault.read_keys([&](const records::DecryptedKeys& keys) {
    schema = keys.schema_version;
    if (auto found = keys.other_members.find(kLegacyTagsMember); found != keys.other_members.end())
      member = found->second;
    return true;
  });
  if (!read) return std::unexpected(MigrationError::from_vault(read.error()));

  if (member) {
    auto tags = legacy_tags(*member);
    if (!tags) return std::unexpected(tags.error());
    // The file's tags and tombstones win: a tag deleted since, or renamed,
    // stays as the user left it.
    auto merged =
        library::edit_tags_file(profile, [&](records::TagsFile& file) -> library::Result<void> {
          // Holds live and deleted ids alike, so that a tombstone blocks the older copy just as a
          // live tag does.
          std::set<std::string> known;
          for (const records::Tag& tag : file.tags) known.insert(tag.id);
          for (const records::Tombstone& gone : file.deleted) known.insert(gone.id);
          for (records::Tag& tag : *tags) {
            // The id is copied into the set before the tag is moved from. As the set grows with
            // each tag added, a second entry of the same id in the older list is dropped too.
            if (known.insert(tag.id).second) file.tags.push_back(std::move(tag));
          }
          return {};
        });
    if (!merged) return from_library(std::move(merged));
  }
  // A set at schema 2 without the member is still written once to reach 3; one at 3 or above
  // without it is not written at all.
  if (member || schema < kTagsOutSchema) {
    auto raised =
        vault::update_vault_keys(profile, vault, [](records::DecryptedKeys& keys) -> KeysOutcome {
          keys.other_members.erase(std::string(kLegacyTagsMember));
          // The number is never lowered: a set at schema 4 that still held the member loses it and
          // stays at 4.
          keys.schema_version = std::max(keys.schema_version, kTagsOutSchema);
          return {};
        });
    if (!raised) return from_vault(std::move(raised));
  }
  (void)syncsafe::remove_file_retrying(profile / ".migrated_v3");
  return {};
}

// Works in three stages: contacts for the voiceprints that have none, their ids into the key set,
// then links for the speakers in the session folders. The last stage goes over the sessions even
// when no voiceprint needed a contact, so a run repeated after a failure there still reaches them.
Outcome migrate_contacts_from_voiceprints(const fs::path& profile, vault::VaultState& vault,
                                          const common::Clock& clock) {
  library::LibraryContext ctx;
  ctx.profile_dir = profile;
  ctx.clock = &clock;
  struct Unlinked {
    std::string id;
    std::string display_name;
    std::optional<std::string> email;
  };
  // Copies taken during the read, so contacts.json is edited once read_keys has returned.
  std::vector<Unlinked> unlinked;
  auto read = vault.read_keys([&](const records::DecryptedKeys& keys) {
    for (const records::Voiceprint& print : keys.voiceprints) {
      if (!print.contact_id) unlinked.push_back({print.id, print.display_name, print.email});
    }
    return true;
  });
  if (!read) return std::unexpected(MigrationError::from_vault(read.error()));

  // contacts.json first, then the key set: a stop between the two leaves
  // contacts no voiceprint names yet, which the next run finds again by
  // name or address, never voiceprints naming contacts that do not exist.
  std::map<std::string, std::string> links;
  std::vector<records::Contact> contacts;
  auto edited = library::edit_contacts(ctx, [&](records::ContactsFile& file) {
    // A voiceprint that gets a contact leaves its id in links, which the key set's update looks up
    // by voiceprint id.
    for (const Unlinked& print : unlinked) {
      // A voiceprint without a name or an address stays unlinked.
      if (auto id = library::upsert_findable_contact_record(
              file, print.display_name, print.email,
              static_cast<std::int64_t>(common::unix_now_secs(clock))))
        links[print.id] = std::move(*id);
    }
    // Taken after the loop, so the speakers below can also match contacts that were added just
    // now.
    contacts = file.contacts;
  });
  if (!edited) return from_library(std::move(edited));

  if (!links.empty()) {
    auto linked =
        vault::update_vault_keys(profile, vault, [&](records::DecryptedKeys& keys) -> KeysOutcome {
          for (records::Voiceprint& print : keys.voiceprints) {
            // The set may have changed since the read above; a voiceprint linked meanwhile keeps
            // its contact.
            if (print.contact_id) continue;
            if (auto found = links.find(print.id); found != links.end())
              print.contact_id = found->second;
          }
          return {};
        });
    if (!linked) return from_vault(std::move(linked));
  }

  // The address decides before the name, and within each the first contact in file order wins. A
  // label whose address no contact has still falls through to its name: with an unknown address
  // and the name " Ann ", it matches a contact called "ann".
  auto match = [&](const records::SpeakerLabel& label) -> std::optional<std::string> {
    if (label.email) {
      const std::string email = contact_key(*label.email);
      if (!email.empty()) {
        for (const records::Contact& contact : contacts) {
          for (const std::string& known : contact.emails) {
            if (contact_key(known) == email) return contact.id;
          }
        }
      }
    }
    const std::string name = contact_key(label.display_name);
    for (const records::Contact& contact : contacts) {
      if (contact_key(contact.display_name) == name) return contact.id;
    }
    return std::nullopt;
  };

  auto folders = sessions::list_session_dirs(profile / "sessions");
  if (!folders) return std::unexpected(MigrationError::from_io(folders.error()));
  std::size_t missed = 0;
  // Each session's links, written in batches: one synced write after the
  // other was most of a first unlock's wait.
  struct Links {
    std::string run;
    std::map<std::uint32_t, std::string> contacts;
  };
  std::vector<fs::path> meta_folders;
  // Runs parallel to meta_folders: the two are filled together, and the batch edit finds a
  // folder's links by its position.
  std::vector<Links> meta_links;
  std::vector<recording::ManifestUpdate> manifest_links;
  for (const fs::path& folder : *folders) {
    auto handle = recording::load_session_manifest(folder);
    if (!handle) {
      // One session that does not load must not hold up the others; it is counted, and the step
      // fails at the end.
      ++missed;
      continue;
    }
    std::map<std::uint32_t, std::string> found;
    for (const records::SpeakerLabel& label : handle->manifest.speaker_map) {
      if (label.contact_id) continue;
      // When two labels share a cluster id, emplace keeps the first one's contact.
      if (auto id = match(label)) found.emplace(label.cluster_id, std::move(*id));
    }
    if (found.empty()) continue;
    // A link only in the manifest would be undone by the next meta write,
    // which mirrors meta.json's entry: a speaker meta.json names under the
    // session's run is linked there, and the mirror carries it over.
    const std::optional<std::string> run = recording::read_session_run_id(folder);
    // Starts with every link found and loses those that go through meta.json. With speakers 1 and
    // 2 matched and only "1" named under the run, 1 is linked in meta.json and 2 in the manifest.
    std::map<std::uint32_t, std::string> in_manifest = found;
    if (run && syncsafe::is_regular(folder / "meta.json")) {
      const records::SessionMeta meta = recording::read_session_meta(folder);
      std::map<std::uint32_t, std::string> in_meta;
      if (auto edits = meta.speaker_maps.find(*run); edits != meta.speaker_maps.end()) {
        for (const auto& [cluster, contact] : found) {
          // The per-run table is keyed by the cluster id in decimal text, so cluster 3 is looked
          // up as "3".
          if (edits->second.contains(std::to_string(cluster))) {
            in_meta.emplace(cluster, contact);
            in_manifest.erase(cluster);
          }
        }
      }
      if (!in_meta.empty()) {
        meta_folders.push_back(folder);
        meta_links.push_back({*run, std::move(in_meta)});
      }
    }
    if (in_manifest.empty()) continue;
    // The loaded manifest waits here with its change until the batch is written. The change looks
    // at contact_id again and fills in only what is still unset.
    manifest_links.push_back(
        {std::move(*handle),
         [in_manifest = std::move(in_manifest)](records::SessionManifest& manifest) {
           for (records::SpeakerLabel& label : manifest.speaker_map) {
             if (label.contact_id) continue;
             if (auto entry = in_manifest.find(label.cluster_id); entry != in_manifest.end())
               label.contact_id = entry->second;
           }
         }});
  }
  auto written = recording::edit_session_metas(
      meta_folders, [&](std::size_t at, records::SessionMeta& edited_meta) {
        auto& edits = edited_meta.speaker_maps[meta_links[at].run];
        for (const auto& [cluster, contact] : meta_links[at].contacts) {
          // Looked up with find, so a speaker who has left the table since the read is not put
          // back as an empty entry.
          auto entry = edits.find(std::to_string(cluster));
          if (entry != edits.end() && !entry->second.contact_id) entry->second.contact_id = contact;
        }
      });
  for (const auto& result : written)
    if (!result) ++missed;
  for (const auto& result : recording::update_session_manifests(manifest_links))
    if (!result) ++missed;
  // Links that were written stay. The failure keeps the step from being recorded, and the next run
  // passes over labels that have a contact and tries the rest.
  if (missed > 0)
    return std::unexpected(MigrationError::config(
        fmt::format("contacts: {} session(s) could not be read or written", missed)));
  return {};
}

// Clears the provider kinds this build does not know, but only in sets below schema 4: a set at 3
// with two such kinds loses both, one at 4 keeps them. The schema number is left alone; the
// emptied list is what makes a second run do nothing.
Outcome migrate_purge_removed_providers(const fs::path& profile, vault::VaultState& vault) {
  auto needed = keys_need(vault, [](const records::DecryptedKeys& keys) {
    return keys.schema_version < kNewestKnownProviders && !keys.other_providers.empty();
  });
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return {};
  return from_vault(
      vault::update_vault_keys(profile, vault, [](records::DecryptedKeys& keys) -> KeysOutcome {
        // Checked again under the writer: a newer build's kinds stay.
        if (keys.schema_version < kNewestKnownProviders) keys.other_providers.clear();
        return {};
      }));
}

namespace {

constexpr std::string_view kHistoryLog = "migrations";

// The old file's entries, or none when it is not a JSON array of them: each
// item read as one line of the store is.
std::optional<std::vector<records::IntegrationHistoryEntry>> old_history_entries(
    std::string_view text) {
  // All or nothing: one item that does not read gives none for the whole file, so the caller keeps
  // the file aside instead of moving part of it.
  auto value = json::parse_json(text);
  if (!value || !value->as_list()) return std::nullopt;
  std::vector<records::IntegrationHistoryEntry> entries;
  for (const json::JsonValue& item : *value->as_list()) {
    auto entry = records::history_entry_from_line(json::write_json_compact(item));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Old and stored entries both pass through this writer before they are compared, so spacing or
// member order in the old file cannot make equal entries look different.
std::string history_line_of(const records::IntegrationHistoryEntry& entry) {
  return json::write_json_compact(entry, records::write_history_entry).value_or(std::string());
}

}  // namespace

Outcome migrate_integration_history_jsonl(const fs::path& profile, const common::Clock& clock) {
  const fs::path old_file = profile / "integration_history.json";
  std::error_code ec;
  // symlink_status does not follow links, so a link under this name is left alone like a missing
  // file, and the step succeeds.
  if (!fs::is_regular_file(fs::symlink_status(old_file, ec))) return {};
  auto bytes = syncsafe::read_retrying(old_file);
  if (!bytes) return std::unexpected(MigrationError::from_io(bytes.error()));
  auto entries = old_history_entries(syncsafe::as_text(*bytes));
  if (!entries) {
    // A failure to keep the file aside fails the step. Once it is kept, the step succeeds, since
    // another run could not read the file any better.
    auto aside = syncsafe::keep_aside(
        old_file, static_cast<std::int64_t>(common::unix_now_secs(clock)), *bytes);
    if (!aside) return std::unexpected(MigrationError::from_io(aside.error()));
    TAMSU_WARN(kHistoryLog, "migrations: {} does not read as push history; kept aside as {}",
               old_file.filename().string(), aside->filename().string());
    return {};
  }
  // Entries are appended from the oldest on; those of the same second keep their order in the
  // file.
  std::ranges::stable_sort(*entries, {}, &records::IntegrationHistoryEntry::at_unix_seconds);
  // What the store holds already, every page of it.
  std::multiset<std::string> stored;
  // Reads until a page comes back empty, moving on by what each page held. With 1200 entries the
  // pages hold 500, 500 and 200, and a fourth read at 1200 ends the loop.
  for (std::size_t skip = 0;;) {
    auto page = integrations::read_integration_history(profile, 500, skip);
    if (page.empty()) break;
    skip += page.size();
    for (const auto& entry : page) stored.insert(history_line_of(entry));
  }
  for (const auto& entry : *entries) {
    // One stored copy answers for one old entry. If the file has the same line twice and an
    // interrupted run stored it once, the first is passed over and the second appended, so real
    // repeats survive.
    if (auto held = stored.find(history_line_of(entry)); held != stored.end()) {
      stored.erase(held);
      continue;
    }
    if (auto appended = integrations::append_integration_history(profile, entry); !appended) {
      return std::unexpected(appended.error().kind == integrations::IntegrationError::Kind::Io
                                 ? MigrationError::io(appended.error().text)
                                 : MigrationError::config(appended.error().text));
    }
  }
  // The old file goes, and the run is recorded, only once its entries are
  // on the disk: a power loss must not leave the record and no history.
  if (auto synced = library::jsonl_store_sync(profile / integrations::kIntegrationHistoryFolder);
      !synced)
    return from_library(std::move(synced));
  // remove gives false without an error when the file is already gone, which counts as done.
  if (!fs::remove(old_file, ec) && ec)
    return std::unexpected(
        MigrationError::io(fmt::format("remove {}: {}", old_file.string(), ec.message())));
  return {};
}

// Has no test for work already done: each run sets every count to zero, so the record that it ran
// is what protects counts made later.
Outcome migrate_tag_use_counts_zero(const fs::path& profile) {
  return from_library(
      library::edit_tags_file(profile, [](records::TagsFile& file) -> library::Result<void> {
        for (records::Tag& tag : file.tags) tag.use_count = 0;
        return {};
      }));
}

Outcome migrate_voice_samples(const fs::path& profile, vault::VaultState& vault) {
  auto has_legacy = [](const records::Voiceprint& print) {
    return !print.vector.empty() || !print.vectors.empty();
  };
  // Without this look the key set would be written even when no voiceprint holds a vector in
  // either older form.
  auto needed = keys_need(vault, [&](const records::DecryptedKeys& keys) {
    return std::ranges::any_of(keys.voiceprints, has_legacy);
  });
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return {};
  return from_vault(
      vault::update_vault_keys(profile, vault, [](records::DecryptedKeys& keys) -> KeysOutcome {
        for (records::Voiceprint& print : keys.voiceprints)
          records::samples_from_legacy_vectors(print);
        return {};
      }));
}

Outcome migrate_parakeet_models_out(const fs::path& profile) {
  const fs::path folder = profile / "models" / "parakeet";
  std::error_code ec;
  // status follows a link and symlink_status below does not. Both are needed: the first tells
  // whether anything is there, the second whether the name itself is a link.
  const fs::file_status target = fs::status(folder, ec);
  // Nothing there, or a link that leads nowhere: nothing to do.
  if (ec || !fs::exists(target)) return {};
  auto failed = [&](const std::string& why) {
    return std::unexpected(MigrationError::io(fmt::format("remove {}: {}", folder.string(), why)));
  };
  // Recorded once gone, never tried again: the removal must reach the disk
  // first, or a power loss could bring the folder back for good.
  auto flushed = [&]() -> Outcome {
    // The folder's name is an entry of its parent, so the parent is what has to be flushed for the
    // removal to last.
    if (auto synced = syncsafe::sync_folder_retrying(folder.parent_path()); !synced)
      return failed(synced.error().display());
    return {};
  };
  if (fs::is_symlink(fs::symlink_status(folder, ec))) {
    // The link goes; what it points to is the user's.
    if (auto removed = syncsafe::remove_file_retrying(folder); !removed)
      return failed(removed.error().display());
    return flushed();
  }
  // Something other than a folder under this name is not deleted; the step fails with ENOTDIR and
  // leaves it in place.
  if (!fs::is_directory(target))
    return failed(syncsafe::IoError::from_errno(ENOTDIR, folder).display());
  if (auto removed = syncsafe::remove_dir_all_retrying(folder); !removed)
    return failed(removed.error().display());
  return flushed();
}

}  // namespace tamsu::migrations
