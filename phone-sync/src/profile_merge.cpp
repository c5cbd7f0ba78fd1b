#include "tamsu/phone_sync/profile_merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync::profile_merge";
constexpr std::string_view kTagsName = "tags.json";
constexpr std::string_view kContactsName = "contacts.json";
constexpr std::string_view kVoicesName = "voices.json";

using library::LibraryError;
using library::Result;

// What merging one file gave: the ids for the phone to rewrite.
using Merged = Result<IdMap>;

std::string_view text_of(const sealfile::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Why an envelope does not open, by the name the log shows.
std::string_view open_error_name(const sealfile::EnvelopeError& error) {
  switch (error.kind) {
    case sealfile::EnvelopeErrorKind::UnsupportedSchema:
    case sealfile::EnvelopeErrorKind::Base64:
    case sealfile::EnvelopeErrorKind::Json:
      return "Unsupported";
    default:
      return "Sealed";
  }
}

// The phone's times brought down to `phone_time_limit` of the library's
// clock, as its session meta and transcripts are: a phone whose clock runs
// ahead would otherwise outrank every edit made here until the desktop's
// clock caught up with it, and its deletions would remove records edited
// here after them.
struct PhoneTimes {
  std::int64_t limit;
  void cap(std::int64_t& time) const { time = std::min(time, limit); }
  void cap(std::optional<std::int64_t>& time) const {
    if (time) cap(*time);
  }
  template <class Record>
  void cap_record(Record& record) const {
    cap(record.created_at_unix_seconds);
    cap(record.updated_at_unix_seconds);
  }
  void cap_deleted(std::vector<records::Tombstone>& deleted) const {
    for (records::Tombstone& entry : deleted) cap(entry.at);
  }
};

PhoneTimes phone_times(const PhoneProfileMerge& merge) {
  return {phone_time_limit(static_cast<std::int64_t>(common::unix_now_secs(*merge.library.clock)))};
}

template <class File>
std::set<std::string> live_ids(const std::vector<File>& records) {
  std::set<std::string> live;
  for (const auto& record : records) live.insert(record.id);
  return live;
}

Result<void> follow_workflows(const PhoneProfileMerge& merge, const library::IdRedirects& tags,
                              const library::IdRedirects& contacts) {
  if (!merge.follow_workflows || (tags.joined.empty() && contacts.joined.empty())) return {};
  return merge.follow_workflows(tags, contacts);
}

// The workflows follow every joined id of the merged list, not only those
// this merge retired: no reader of workflows.json applies the redirects, so
// a follow that failed (the merge unrecorded) is made good only when the
// phone's next upload is merged, which finds those ids no longer new.
template <class File>
library::IdRedirects all_redirects(const File& merged, const std::set<std::string>& live) {
  return library::id_redirects_from_entries(merged.deleted, live, merged.deleted);
}

// The vault's side of a contacts merge: the voiceprints of contacts gone
// for good and of joined ones.
struct ContactsInVault {
  std::map<std::string, std::int64_t> gone;
  library::IdRedirects redirects;
};

// What the steps of one merge hand on. When a voices file follows the
// contacts in the same merge, the contacts' vault change waits for the
// voices' transaction: the key set is sealed once, not twice (each seal
// derives a key from the passphrase), and the contacts file's receipt
// waits for that transaction too.
struct MergeRun {
  const PhoneProfileMerge& merge;
  bool voices_follow = false;
  std::optional<ContactsInVault> carried;
  // The carried change's outcome, once its transaction ran.
  std::optional<Result<void>> carried_done;
};

// The contacts' change in a transaction of its own.
Result<void> follow_contacts_in_vault(const PhoneProfileMerge& merge,
                                      const ContactsInVault& change) {
  auto written = vault::change_vault_keys(
      merge.library.profile_dir, *merge.vault,
      [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        return follow_contacts_in_keys(keys, change.gone, change.redirects);
      });
  if (!written) return std::unexpected(from_vault_error(written.error()));
  return {};
}

Merged merge_tags(MergeRun& run, std::string_view phone_bytes) {
  const PhoneProfileMerge& merge = run.merge;
  auto phone = records::deserialize_tags_file(phone_bytes);
  if (!phone) {
    return std::unexpected(LibraryError::config("parse the phone's tags.json: " +
                                                LibraryError::from_json(phone.error()).text));
  }
  const PhoneTimes times = phone_times(merge);
  for (records::Tag& tag : phone->tags) times.cap_record(tag);
  times.cap_deleted(phone->deleted);
  std::vector<records::Tombstone> previous;
  RecordMergeResult<records::TagsFile> merged;
  auto stored = library::edit_tags_file(merge.library.profile_dir,
                                        [&](records::TagsFile& file) -> Result<void> {
                                          if (merge.inside_tags_change) merge.inside_tags_change();
                                          previous = file.deleted;
                                          merged = merge_tag_records(file, *phone);
                                          file = merged.file;
                                          return {};
                                        });
  if (!stored) return std::unexpected(stored.error());
  const std::set<std::string> live = live_ids(merged.file.tags);
  const library::IdRedirects redirects = redirects_after_merge(merged.file.deleted, previous, live);
  if (auto walked = redirects.empty() ? library::Result<std::size_t>(0)
                                      : library::rewrite_sessions_for_merged_ids(
                                            merge.library, library::RecordKind::Tags, redirects);
      !walked) {
    return std::unexpected(walked.error());
  }
  if (auto followed = follow_workflows(merge, all_redirects(merged.file, live), {}); !followed)
    return std::unexpected(followed.error());
  return std::move(merged.phone_follow);
}

Merged merge_contacts(MergeRun& run, std::string_view phone_bytes) {
  const PhoneProfileMerge& merge = run.merge;
  auto phone = records::deserialize_contacts_file(phone_bytes);
  if (!phone) {
    return std::unexpected(LibraryError::config("parse the phone's contacts.json: " +
                                                LibraryError::from_json(phone.error()).text));
  }
  const PhoneTimes times = phone_times(merge);
  for (records::Contact& contact : phone->contacts) times.cap_record(contact);
  times.cap_deleted(phone->deleted);
  std::vector<records::Tombstone> previous;
  RecordMergeResult<records::ContactsFile> merged;
  auto stored = library::edit_contacts(merge.library, [&](records::ContactsFile& file) {
    previous = file.deleted;
    merged = merge_contact_records(file, *phone);
    file = merged.file;
  });
  if (!stored) return std::unexpected(stored.error());
  const std::set<std::string> live = live_ids(merged.file.contacts);
  const library::IdRedirects redirects = redirects_after_merge(merged.file.deleted, previous, live);
  if (auto walked = redirects.empty()
                        ? library::Result<std::size_t>(0)
                        : library::rewrite_sessions_for_merged_ids(
                              merge.library, library::RecordKind::Contacts, redirects);
      !walked) {
    return std::unexpected(walked.error());
  }
  const library::IdRedirects all = all_redirects(merged.file, live);
  if (auto followed = follow_workflows(merge, {}, all); !followed)
    return std::unexpected(followed.error());
  // A contact deleted for good leaves the vault with its voiceprints, and
  // voiceprints of joined contacts move to the survivor, whether the contact
  // went now or earlier: a merge whose vault step failed (a locked vault, a
  // full disk) has already stored its contacts, so the next upload finds
  // those joins no longer new. A vault naming no retired contact is left
  // unsealed. One vault transaction, last: the voices' when their file
  // follows.
  if (merge.vault && !(all.gone.empty() && all.joined.empty())) {
    ContactsInVault change{all.gone, all};
    if (run.voices_follow) {
      run.carried = std::move(change);
    } else if (auto followed = follow_contacts_in_vault(merge, change); !followed) {
      return std::unexpected(followed.error());
    }
  }
  return std::move(merged.phone_follow);
}

Merged merge_voices(MergeRun& run, std::string_view phone_bytes) {
  const PhoneProfileMerge& merge = run.merge;
  auto phone = records::deserialize_voices_file(phone_bytes);
  if (!phone) {
    return std::unexpected(LibraryError::config("parse the phone's voices.json: " +
                                                LibraryError::from_json(phone.error()).text));
  }
  if (!merge.vault) return std::unexpected(LibraryError::vault_locked());
  const PhoneTimes times = phone_times(merge);
  for (records::Voice& voice : phone->voices) {
    times.cap_record(voice);
    for (records::Sample& sample : voice.samples) times.cap(sample.at);
  }
  for (records::Removed& removed : phone->removed) times.cap(removed.at);
  times.cap_deleted(phone->deleted);
  // The phone may still name contacts the desktop retired: its voices were
  // staged with the contacts that retired them, or before it rewrote its
  // ids. They merge as naming where those contacts went, as the desktop's
  // own voiceprints did (the contacts file is the one just merged).
  const std::map<std::string, std::int64_t> gone = follow_contacts_in_voices(
      *phone, library::load_profile_redirects(merge.library.profile_dir).contacts);
  RecordMergeResult<records::VoicesFile> merged;
  const std::optional<ContactsInVault> carried = std::exchange(run.carried, std::nullopt);
  auto written = vault::change_vault_keys(
      merge.library.profile_dir, *merge.vault,
      [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        records::DecryptedKeys before = keys.clone();
        if (carried) follow_contacts_in_keys(keys, carried->gone, carried->redirects);
        merged = merge_voice_records(records::voices_file_from_vault(keys), *phone);
        apply_voices_to_vault(keys, merged.file, merged.retired);
        if (!gone.empty()) follow_contacts_in_keys(keys, gone, {});
        return !(keys == before);
      });
  if (!written) {
    if (carried) run.carried_done = std::unexpected(from_vault_error(written.error()));
    return std::unexpected(from_vault_error(written.error()));
  }
  if (carried) run.carried_done = Result<void>();
  follow_merged_voices_in_manifests(merge.library, merged.desktop_follow);
  return std::move(merged.phone_follow);
}

// The order to put a merged list in: what the stored list had keeps its
// place, what is new follows in the merged order. A merge that changes
// nothing then leaves the key set as it was, though the voices file is
// sorted and the vault's lists are in the order they grew.
template <class T, class Place>
std::vector<const T*> in_stored_order(const std::vector<T>& merged, const Place& place) {
  std::vector<const T*> out;
  for (const T& entry : merged) out.push_back(&entry);
  std::stable_sort(out.begin(), out.end(),
                   [&](const T* a, const T* b) { return place(*a) < place(*b); });
  return out;
}

// The same for a list of plain entries, placed by an equal stored one.
template <class T>
std::vector<T> copy_in_stored_order(const std::vector<T>& merged, const std::vector<T>& stored) {
  std::vector<T> out;
  for (const T* entry : in_stored_order(merged, [&](const T& e) {
         return static_cast<std::size_t>(std::find(stored.begin(), stored.end(), e) -
                                         stored.begin());
       }))
    out.push_back(*entry);
  return out;
}

}  // namespace

void apply_voices_to_vault(records::DecryptedKeys& keys, const records::VoicesFile& merged,
                           const IdMap& retired) {
  struct CarryOver {
    std::optional<std::string> email;
    std::vector<std::string> session_ids;
  };
  std::map<std::string, CarryOver> carried;
  std::vector<records::Voiceprint> old = std::move(keys.voiceprints);
  keys.voiceprints.clear();
  for (const records::Voiceprint& voiceprint : old) {
    auto to = retired.find(voiceprint.id);
    CarryOver& record = carried[to != retired.end() ? to->second : voiceprint.id];
    if (!record.email) record.email = voiceprint.email;
    for (const std::string& session : voiceprint.session_ids) {
      if (std::find(record.session_ids.begin(), record.session_ids.end(), session) ==
          record.session_ids.end())
        record.session_ids.push_back(session);
    }
  }
  std::map<std::string, std::size_t> places;
  for (std::size_t n = 0; n < old.size(); ++n) places.emplace(old[n].id, n);
  for (const records::Voice* ordered :
       in_stored_order(merged.voices, [&](const records::Voice& voice) {
         auto place = places.find(voice.id);
         return place != places.end() ? place->second : old.size();
       })) {
    const records::Voice& voice = *ordered;
    records::Voiceprint voiceprint;
    voiceprint.id = voice.id;
    voiceprint.display_name = voice.display_name;
    voiceprint.contact_id = voice.contact_id;
    voiceprint.created_at_unix_seconds = voice.created_at_unix_seconds;
    voiceprint.updated_at_unix_seconds = voice.updated_at_unix_seconds;
    voiceprint.samples = voice.samples;
    voiceprint.other_members = voice.other_members;
    if (auto record = carried.find(voice.id); record != carried.end()) {
      voiceprint.email = std::move(record->second.email);
      voiceprint.session_ids = std::move(record->second.session_ids);
      carried.erase(record);
    }
    records::add_voiceprint(keys.voiceprints, std::move(voiceprint));
  }
  // The voiceprints taken out hold embeddings and addresses.
  records::wipe_list(old);
  keys.voice_removed = copy_in_stored_order(merged.removed, keys.voice_removed);
  keys.voice_deleted = copy_in_stored_order(merged.deleted, keys.voice_deleted);
  keys.voices_extra = merged.other_members;
}

bool merge_phone_profile(const PhoneProfileMerge& merge) {
  struct Opened {
    std::string_view name;
    Merged (*step)(MergeRun&, std::string_view);
    std::string staged;
    sealfile::SecretBytes plain;
  };
  // All staged files are opened first: whether a voices file follows
  // decides where the contacts' vault change goes.
  std::vector<Opened> files;
  const std::pair<std::string_view, Merged (*)(MergeRun&, std::string_view)> kinds[] = {
      {kTagsName, merge_tags}, {kContactsName, merge_contacts}, {kVoicesName, merge_voices}};
  for (const auto& [name, step] : kinds) {
    std::optional<std::string> staged = merge.staged.read(name);
    if (!staged) continue;
    sealfile::SecretBytes plain;
    // Any envelope layout counts as one, so a version this build does not
    // read is refused rather than taken for the phone's file.
    if (sealfile::deserialize_envelope_v2(*staged)) {
      // Without a secret nothing opens, though a newer layout is still
      // named as such.
      static const sealfile::SecretKey32 kNoSecret;
      auto opened = sealfile::open_envelope_v2(
          *staged, merge.agreement_secret ? *merge.agreement_secret : kNoSecret,
          merge.desktop_device_id);
      if (!opened) {
        TAMSU_WARN(kTarget, "sync: profile {} from the phone does not open here: {}", name,
                   open_error_name(opened.error()));
        merge.staged.remove(name);
        continue;
      }
      plain = std::move(*opened);
    } else {
      plain = sealfile::SecretBytes::copy_of(
          {reinterpret_cast<const std::uint8_t*>(staged->data()), staged->size()});
    }
    files.push_back({name, step, std::move(*staged), std::move(plain)});
  }

  MergeRun run{merge, merge.vault && !files.empty() && files.back().name == kVoicesName, {}, {}};
  bool any = false;
  auto finish = [&](const Opened& file, Merged merged) {
    if (merged) {
      const std::string digest = common::sha256_tagged_hex(file.staged);
      if (auto receipt = merge.staged.write_receipt(file.name, digest, *merged); !receipt) {
        TAMSU_WARN(kTarget, "sync: profile {} merge not recorded: {}", file.name, receipt.error());
      }
      TAMSU_INFO(kTarget, "sync: merged the phone's {} ({} id(s) for the phone to rewrite)",
                 file.name, merged->size());
      any = true;
    } else {
      TAMSU_WARN(kTarget, "sync: profile {} not merged: {}", file.name, merged.error().text);
    }
    merge.staged.remove(file.name);
  };
  std::optional<std::pair<const Opened*, Merged>> contacts;
  for (const Opened& file : files) {
    Merged merged = file.step(run, text_of(file.plain));
    if (file.name == kContactsName && run.voices_follow) {
      contacts.emplace(&file, std::move(merged));
      continue;
    }
    if (contacts) {
      // A voices file that did not reach its transaction leaves the
      // contacts' change to one of its own.
      if (run.carried)
        run.carried_done = follow_contacts_in_vault(merge, *std::exchange(run.carried, {}));
      if (contacts->second && run.carried_done && !*run.carried_done)
        contacts->second = std::unexpected(run.carried_done->error());
      finish(*contacts->first, std::move(contacts->second));
    }
    finish(file, std::move(merged));
  }
  return any;
}

}  // namespace tamsu::phone_sync
