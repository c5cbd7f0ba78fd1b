/*
 * Merges the desktop's and the phone's tags, contacts or voices into one file of records,
 * deletions and id redirects. One template, merge_records, does the work; a Kind type supplies
 * what differs: the record list, the edit time, the duplicate test and the folding of a group into
 * one record. Deletions are gathered first and filter the records, the remaining ones are grouped
 * by id or likeness, and each group yields one survivor. The other ids of a group become further
 * deletions and redirects, which the removed voice samples then follow. Ties go to the desktop, so
 * the two arguments are not interchangeable.
 */
#include "tamsu/phone_sync/group_merge.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tamsu/common/utf8.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::phone_sync {
namespace {

using records::OtherMembers;
using records::Tombstone;

// Desktop must stay first: the member sort in merge_records compares these values, and that puts
// desktop members ahead.
enum class Side : std::uint8_t { Desktop, Phone };

struct SidedTombstone {
  Tombstone entry;
  Side side = Side::Desktop;
};
using DeletionMap = std::map<std::string, SidedTombstone>;

// A later deletion replaces an earlier one, the desktop's on a tie; the
// unknown members of both are kept, the desktop's (or, within one side,
// the winner's) first.
void put_deletion(DeletionMap& map, const Tombstone& incoming, Side side) {
  auto found = map.find(incoming.id);
  if (found == map.end()) {
    map.emplace(incoming.id, SidedTombstone{incoming, side});
    return;
  }
  SidedTombstone& stored = found->second;
  const bool replace =
      incoming.at > stored.entry.at ||
      (incoming.at == stored.entry.at && stored.side == Side::Phone && side == Side::Desktop);
  const OtherMembers* first = nullptr;
  const OtherMembers* second = nullptr;
  if (stored.side != side) {
    first = side == Side::Desktop ? &incoming.other_members : &stored.entry.other_members;
    second = side == Side::Desktop ? &stored.entry.other_members : &incoming.other_members;
  } else {
    first = replace ? &incoming.other_members : &stored.entry.other_members;
    second = replace ? &stored.entry.other_members : &incoming.other_members;
  }
  // Merged before the assignment below, because `first` or `second` points into `stored`, which
  // that assignment overwrites.
  OtherMembers extra = merge_extra_maps(*first, *second);
  if (replace) stored = SidedTombstone{incoming, side};
  stored.entry.other_members = std::move(extra);
}

std::vector<Tombstone> deletion_map_to_list(const DeletionMap& map) {
  std::vector<Tombstone> out;
  out.reserve(map.size());
  for (const auto& [id, sided] : map) out.push_back(sided.entry);
  return out;
}

std::int64_t plain_edit_time(std::int64_t created, const std::optional<std::int64_t>& updated) {
  return updated.value_or(created);
}

// Tags and contacts call their catch-all `extra`, voices `other_members`.
template <class T>
auto& extra_of(T& record) {
  if constexpr (requires { record.extra; }) {
    return record.extra;
  } else {
    return record.other_members;
  }
}

// A record of either side with the keys its duplicate test compares,
// normalised once.
template <class Record>
struct Entry {
  Record record;
  Side side = Side::Desktop;
  std::vector<std::string> keys;  // tags: [name]; contacts: e-mails; voices: unused
  // Tags keep their normalised name here too, and voices their contact id as it stands. An empty
  // value never matches.
  std::string name_key;           // contacts: the display name
};

// --------------------------------------------------------------- per kind

struct TagKind {
  using File = records::TagsFile;
  using Record = records::Tag;
  static std::vector<Record>& records(File& f) { return f.tags; }
  static const std::vector<Record>& records(const File& f) { return f.tags; }
  static std::int64_t edit_time(const Record& r) {
    return plain_edit_time(r.created_at_unix_seconds, r.updated_at_unix_seconds);
  }
  static constexpr bool kInto = true;
  static void keys_of(Entry<Record>& e) { e.name_key = normalized_match_key(e.record.name); }
  static bool same(const Entry<Record>& a, const Entry<Record>& b) {
    return !a.name_key.empty() && a.name_key == b.name_key;
  }
  // `copy` starts as the survivor, so the name and other fields stay its own; only the times widen
  // over the group. Updates 10 and 20 with creations 5 and 3 give updated 20, created 3.
  static void fold(Record& copy, const std::vector<const Entry<Record>*>& members) {
    for (const Entry<Record>* m : members) {
      if (m->record.updated_at_unix_seconds &&
          (!copy.updated_at_unix_seconds ||
           *m->record.updated_at_unix_seconds > *copy.updated_at_unix_seconds))
        copy.updated_at_unix_seconds = m->record.updated_at_unix_seconds;
      copy.created_at_unix_seconds =
          std::min(copy.created_at_unix_seconds, m->record.created_at_unix_seconds);
    }
  }
};

struct ContactKind {
  using File = records::ContactsFile;
  using Record = records::Contact;
  static std::vector<Record>& records(File& f) { return f.contacts; }
  static const std::vector<Record>& records(const File& f) { return f.contacts; }
  static std::int64_t edit_time(const Record& r) {
    return plain_edit_time(r.created_at_unix_seconds, r.updated_at_unix_seconds);
  }
  static constexpr bool kInto = true;
  static void keys_of(Entry<Record>& e) {
    e.name_key = normalized_match_key(e.record.display_name);
    // Blank addresses give no key, so a contact whose addresses are all blank counts as having
    // none in the test below.
    for (const std::string& email : e.record.emails) {
      std::string key = normalized_match_key(email);
      if (!key.empty()) e.keys.push_back(std::move(key));
    }
  }
  // A shared address joins; a name joins only where one side has no
  // address to tell the two people apart.
  static bool same(const Entry<Record>& a, const Entry<Record>& b) {
    // The relation is not transitive: two namesakes with different addresses differ, yet a third
    // without one matches both. merge_records then puts all three in one group.
    for (const std::string& x : a.keys)
      for (const std::string& y : b.keys)
        if (x == y) return true;
    if (a.name_key.empty() || a.name_key != b.name_key) return false;
    return a.keys.empty() || b.keys.empty();
  }
  static void fold(Record& copy, const std::vector<const Entry<Record>*>& members) {
    std::vector<std::string> emails;
    std::set<std::string> seen;
    for (const Entry<Record>* m : members) {
      for (const std::string& email : m->record.emails) {
        // Addresses are compared normalised but kept as first spelled, and the members come
        // desktop first, so of two spellings the desktop's stays.
        if (seen.insert(normalized_match_key(email)).second) emails.push_back(email);
      }
      if (m->record.updated_at_unix_seconds &&
          (!copy.updated_at_unix_seconds ||
           *m->record.updated_at_unix_seconds > *copy.updated_at_unix_seconds))
        copy.updated_at_unix_seconds = m->record.updated_at_unix_seconds;
      copy.created_at_unix_seconds =
          std::min(copy.created_at_unix_seconds, m->record.created_at_unix_seconds);
    }
    copy.emails = std::move(emails);
  }
};

// The same tests with the texts normalised afresh at every comparison, as
// a reference the benchmark checks the merge against.
struct TagKindPerComparison : TagKind {
  // Hides the base's version, which merge_records would otherwise call through Kind; the keys stay
  // empty and `same` works from the record.
  static void keys_of(Entry<Record>&) {}
  static bool same(const Entry<Record>& a, const Entry<Record>& b) {
    const std::string x = normalized_match_key(a.record.name);
    return !x.empty() && x == normalized_match_key(b.record.name);
  }
};

struct ContactKindPerComparison : ContactKind {
  static void keys_of(Entry<Record>&) {}
  static bool same(const Entry<Record>& a, const Entry<Record>& b) {
    bool a_has = false;
    bool b_has = false;
    for (const std::string& x : a.record.emails) {
      const std::string nx = normalized_match_key(x);
      if (nx.empty()) continue;
      a_has = true;
      for (const std::string& y : b.record.emails) {
        if (nx == normalized_match_key(y)) return true;
      }
    }
    for (const std::string& y : b.record.emails) b_has = b_has || !normalized_match_key(y).empty();
    const std::string name = normalized_match_key(a.record.display_name);
    if (name.empty() || name != normalized_match_key(b.record.display_name)) return false;
    return !a_has || !b_has;
  }
};

struct VoiceKind {
  using File = records::VoicesFile;
  using Record = records::Voice;
  static std::vector<Record>& records(File& f) { return f.voices; }
  static const std::vector<Record>& records(const File& f) { return f.voices; }
  // A voice is as recent as its newest sample: created at 1 with samples at 90 and 120 it has edit
  // time 120, so a deletion at 100 does not drop it.
  static std::int64_t edit_time(const Record& r) {
    std::int64_t t = plain_edit_time(r.created_at_unix_seconds, r.updated_at_unix_seconds);
    for (const records::Sample& s : r.samples) t = std::max(t, s.at);
    return t;
  }
  // A retired voice's deletion names no successor; the link is found only in the `retired` and
  // follow maps of the result.
  static constexpr bool kInto = false;
  static void keys_of(Entry<Record>& e) {
    if (e.record.contact_id) e.name_key = *e.record.contact_id;
  }
  static bool same(const Entry<Record>& a, const Entry<Record>& b) {
    return !a.name_key.empty() && a.name_key == b.name_key;
  }
  // Samples joined by key: the later `at`, then the desktop's, then the
  // smaller `v`; the unknown members of every copy of a key are kept.
  static void fold(Record& copy, const std::vector<const Entry<Record>*>& members) {
    struct Held {
      records::Sample sample;
      Side side;
      OtherMembers extra;
    };
    std::map<records::SampleKey, Held> held;
    for (const Entry<Record>* m : members) {
      copy.created_at_unix_seconds =
          std::min(copy.created_at_unix_seconds, m->record.created_at_unix_seconds);
      for (const records::Sample& s : m->record.samples) {
        auto found = held.find(s.key);
        if (found == held.end()) {
          held.emplace(s.key, Held{s, m->side, s.other_members});
          continue;
        }
        Held& h = found->second;
        // Done whether or not this copy wins; emplace keeps a value already held, so the earlier
        // member's prevails on a conflict.
        for (const auto& [k, v] : s.other_members) h.extra.emplace(k, v);
        const bool replace =
            s.at > h.sample.at ||
            (s.at == h.sample.at && ((m->side == Side::Desktop && h.side == Side::Phone) ||
                                     (m->side == h.side && s.v < h.sample.v)));
        if (replace) {
          h.sample = s;
          h.side = m->side;
        }
      }
    }
    copy.samples.clear();
    for (auto& [key, h] : held) {
      h.sample.other_members = std::move(h.extra);
      copy.samples.push_back(std::move(h.sample));
    }
  }
};

// ---------------------------------------------------------------- the merge

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    // Each visited node is relinked to its grandparent, which shortens later walks without
    // changing any root.
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Choosing a survivor ignores the created time: a missing update counts as 0. Edit times, used
// against deletions, fall back to the created time instead.
std::int64_t survivor_time(const std::optional<std::int64_t>& updated) {
  return updated.value_or(0);
}

struct RemovedHeld {
  records::Removed entry;
  Side side;
};
using RemovedMap = std::map<std::pair<std::string, records::SampleKey>, RemovedHeld>;

// Rewrites the voice id before building the key, so removals recorded against a retired voice and
// against its survivor meet in one entry. The later removal wins, and the desktop's on a tie.
void put_removed(RemovedMap& map, records::Removed incoming, Side side, const IdMap& retired) {
  if (auto to = retired.find(incoming.voice); to != retired.end()) incoming.voice = to->second;
  auto key = std::make_pair(incoming.voice, incoming.key);
  auto found = map.find(key);
  if (found == map.end()) {
    map.emplace(std::move(key), RemovedHeld{std::move(incoming), side});
    return;
  }
  RemovedHeld& stored = found->second;
  const bool replace =
      incoming.at > stored.entry.at ||
      (incoming.at == stored.entry.at && side == Side::Desktop && stored.side == Side::Phone);
  const bool new_first = side == Side::Desktop;
  OtherMembers extra = new_first
                           ? merge_extra_maps(incoming.other_members, stored.entry.other_members)
                           : merge_extra_maps(stored.entry.other_members, incoming.other_members);
  if (replace) stored = RemovedHeld{std::move(incoming), side};
  stored.entry.other_members = std::move(extra);
}

// The steps depend on each other: deletions from both files must be complete before any record is
// taken, and `retired` must be complete before removed samples are looked up. Every pair of
// records is compared, so the cost grows with the square of their number.
template <class Kind>
RecordMergeResult<typename Kind::File> merge_records(const typename Kind::File& desktop,
                                                     const typename Kind::File& phone) {
  using Record = typename Kind::Record;
  RecordMergeResult<typename Kind::File> out;

  DeletionMap deletions;
  for (const Tombstone& t : desktop.deleted) put_deletion(deletions, t, Side::Desktop);
  for (const Tombstone& t : phone.deleted) put_deletion(deletions, t, Side::Phone);

  std::vector<Entry<Record>> entries;
  // Ids per side that outlived the deletions; the follow maps at the end are built from them.
  std::set<std::string> held_by[2];
  auto take = [&](const typename Kind::File& file, Side side) {
    for (const Record& record : Kind::records(file)) {
      Entry<Record> e{record, side, {}, {}};
      if (auto del = deletions.find(record.id); del != deletions.end()) {
        const std::int64_t at = del->second.entry.at;
        // A deletion as recent as the last edit wins: at 100 it drops a record edited at 100 and
        // keeps one edited at 101.
        if (at >= Kind::edit_time(record)) continue;
        if constexpr (std::is_same_v<Record, records::Voice>) {
          // A voice that outlives its deletion still loses the samples up to it. The edit time was
          // taken before this, from the untrimmed record.
          std::erase_if(e.record.samples, [&](const records::Sample& s) { return s.at <= at; });
        }
      }
      Kind::keys_of(e);
      held_by[side == Side::Desktop ? 0 : 1].insert(record.id);
      entries.push_back(std::move(e));
    }
  };
  take(desktop, Side::Desktop);
  take(phone, Side::Phone);

  std::vector<std::size_t> parent(entries.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t k = i + 1; k < entries.size(); ++k) {
      // The same id always joins, even when the names differ; any other pair needs the duplicate
      // test, also within one side.
      if (entries[i].record.id != entries[k].record.id && !Kind::same(entries[i], entries[k]))
        continue;
      const std::size_t a = find_root(parent, i);
      const std::size_t b = find_root(parent, k);
      // The smaller index stays the root, so parent links never point to a larger index, and
      // groups come in the order of their first member.
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) groups[find_root(parent, i)].push_back(i);

  std::vector<Record> merged;
  for (const auto& [root, members] : groups) {
    std::size_t surv = members.front();
    for (std::size_t n = 1; n < members.size(); ++n) {
      const Entry<Record>& m = entries[members[n]];
      const Entry<Record>& c = entries[surv];
      const std::int64_t tm = survivor_time(m.record.updated_at_unix_seconds);
      const std::int64_t tc = survivor_time(c.record.updated_at_unix_seconds);
      // Later update first, then the desktop's, then the smaller id. With `<=`, on equal times, a
      // later entry of the same id and side replaces the earlier one.
      bool replace = false;
      if (tm != tc) {
        replace = tm > tc;
      } else if (m.side != c.side) {
        replace = m.side == Side::Desktop;
      } else {
        replace = m.record.id <= c.record.id;
      }
      if (replace) surv = members[n];
    }

    // Desktop members first; within a side the survivor, then by id.
    std::vector<const Entry<Record>*> ordered;
    ordered.reserve(members.size());
    for (std::size_t i : members) ordered.push_back(&entries[i]);
    const Entry<Record>* lead = &entries[surv];
    // false sorts before true, so `a != lead` puts the survivor at the front of its side.
    // std::cref avoids copying the ids for each comparison.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [lead](const Entry<Record>* a, const Entry<Record>* b) {
                       return std::make_tuple(a->side, a != lead, std::cref(a->record.id)) <
                              std::make_tuple(b->side, b != lead, std::cref(b->record.id));
                     });

    const Record& survivor = entries[surv].record;
    Record copy = survivor;
    Kind::fold(copy, ordered);
    OtherMembers extra;
    // emplace keeps the first value of a key, so the order above decides which member's unknown
    // fields prevail: a desktop member's even when the survivor is the phone's.
    for (const Entry<Record>* m : ordered)
      for (const auto& [k, v] : extra_of(m->record)) extra.emplace(k, v);
    extra_of(copy) = std::move(extra);

    for (std::size_t i : members) {
      const Entry<Record>& m = entries[i];
      // Copies of the survivor's own id are not retired; a deletion for them would hit the
      // surviving record.
      if (m.record.id == survivor.id) continue;
      out.retired[m.record.id] = survivor.id;
      Tombstone t;
      t.id = m.record.id;
      // Never earlier than the retired record's own edit, so a later merge that sees this deletion
      // drops an unchanged copy. It is also later than an older deletion the record outlived, and
      // replaces it in put_deletion.
      t.at = std::max(Kind::edit_time(m.record), Kind::edit_time(survivor));
      if constexpr (Kind::kInto) t.into = survivor.id;
      put_deletion(deletions, t, m.side);
    }
    merged.push_back(std::move(copy));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Record& a, const Record& b) { return a.id < b.id; });

  typename Kind::File& file = out.file;
  if constexpr (std::is_same_v<Record, records::Voice>) {
    RemovedMap removed;
    for (const records::Removed& r : desktop.removed)
      put_removed(removed, r, Side::Desktop, out.retired);
    for (const records::Removed& r : phone.removed)
      put_removed(removed, r, Side::Phone, out.retired);
    for (records::Voice& voice : merged) {
      // Tested with the survivor's id, as put_removed stored it. A removal at 130 takes a sample
      // at 120, and an equal time also removes.
      std::erase_if(voice.samples, [&](const records::Sample& s) {
        auto found = removed.find(std::make_pair(voice.id, s.key));
        return found != removed.end() && found->second.entry.at >= s.at;
      });
    }
    // Removals are kept in the result even when they matched no sample; moving them out must wait
    // until the lookups are done.
    for (auto& [key, held] : removed) file.removed.push_back(std::move(held.entry));
  }
  Kind::records(file) = std::move(merged);
  file.deleted = deletion_map_to_list(deletions);
  extra_of(file) = merge_extra_maps(extra_of(desktop), extra_of(phone));
  file.schema_version = std::max(desktop.schema_version, phone.schema_version);
  if (file.schema_version == 0) file.schema_version = 1;
  if constexpr (std::is_same_v<Record, records::Voice>) records::normalize_and_sort_records(file);

  // An id is redirected only for the side that held it, or for both if both did.
  for (const auto& [from, to] : out.retired) {
    if (held_by[0].contains(from)) out.desktop_follow.emplace(from, to);
    if (held_by[1].contains(from)) out.phone_follow.emplace(from, to);
  }
  return out;
}

}  // namespace

OtherMembers merge_extra_maps(const OtherMembers& first, const OtherMembers& second) {
  OtherMembers out = first;
  for (const auto& [key, value] : second) out.emplace(key, value);
  return out;
}

// For comparison only: the stored names and addresses keep their spelling. Text of nothing but
// white space gives an empty key, which the duplicate tests treat as no match.
std::string normalized_match_key(std::string_view text) {
  return transcript::lower_case(common::trim_white_space(text));
}

RecordMergeResult<records::TagsFile> merge_tag_records(const records::TagsFile& desktop,
                                                       const records::TagsFile& phone) {
  return merge_records<TagKind>(desktop, phone);
}

RecordMergeResult<records::ContactsFile> merge_contact_records(const records::ContactsFile& desktop,
                                                               const records::ContactsFile& phone) {
  return merge_records<ContactKind>(desktop, phone);
}

RecordMergeResult<records::VoicesFile> merge_voice_records(const records::VoicesFile& desktop,
                                                           const records::VoicesFile& phone) {
  return merge_records<VoiceKind>(desktop, phone);
}

namespace detail {

RecordMergeResult<records::TagsFile> merge_tag_records_per_comparison(
    const records::TagsFile& desktop, const records::TagsFile& phone) {
  return merge_records<TagKindPerComparison>(desktop, phone);
}

RecordMergeResult<records::ContactsFile> merge_contact_records_per_comparison(
    const records::ContactsFile& desktop, const records::ContactsFile& phone) {
  return merge_records<ContactKindPerComparison>(desktop, phone);
}

}  // namespace detail

}  // namespace tamsu::phone_sync
