/*
 * Keeps the editable facts of a session (title, tags, speaker names) as registers that each carry
 * the time of their last edit, so that two copies can be merged entry by entry. JSON is read
 * through field tables and written back with the members this code does not know, which also
 * survive a merge. A meta can be seeded from a manifest, edited, combined with another copy and
 * then applied back to the manifest. Turning a tag off leaves its entry in place with a time,
 * since a missing entry would simply be filled in again from the other copy.
 */
#include "tamsu/records/session_meta.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "tamsu/common/utf8.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;

// The reader passes a field's position in the table below, so these enumerators must keep the
// order of kMetaFields. The same holds for the other enum and table pairs.
enum MetaField : std::size_t {
  kSessionMetaSchema,
  kSessionMetaTitle,
  kTags,
  kDismissed,
  kSpeakerMaps
};
constexpr Field kMetaFields[] = {
    {"schema_version", Presence::Defaulted}, {"title", Presence::Defaulted},
    {"tag_ids", Presence::Defaulted},        {"dismissed_suggested_tag_ids", Presence::Defaulted},
    {"speaker_maps", Presence::Defaulted},
};
constexpr RecordSpec kMetaSpec{"SessionMeta", kMetaFields};

enum CellField : std::size_t { kCellValue, kCellTime };
constexpr Field kCellFields[] = {{"value"}, {"updated_at_unix_seconds"}};
constexpr RecordSpec kCellSpec{"Cell", kCellFields};

enum MembershipField : std::size_t { kMemOn, kMemTime };
constexpr Field kMembershipFields[] = {{"on"}, {"updated_at_unix_seconds"}};
constexpr RecordSpec kMembershipSpec{"Membership", kMembershipFields};

enum EditField : std::size_t { kEditContact, kEditName, kEditTime };
constexpr Field kEditFields[] = {
    {"contact_id", Presence::Optional},
    {"display_name"},
    {"updated_at_unix_seconds"},
};
constexpr RecordSpec kEditSpec{"Speaker", kEditFields};

// The declared members go into the same sorted object as the unknown ones,
// so the writer lists them all in byte order.
JsonValue::Object with_members(const OtherMembers& others) { return others; }

// The declared members are assigned over the copied ones, so an unknown member that happens to be
// called "value" cannot displace the real value.
JsonValue cell_value(const Cell& cell) {
  JsonValue::Object object = with_members(cell.other_members);
  object["value"] = cell.value;
  object["updated_at_unix_seconds"] = cell.updated_at_unix_seconds;
  return object;
}

JsonValue membership_value(const Membership& membership) {
  JsonValue::Object object = with_members(membership.other_members);
  object["on"] = membership.on;
  object["updated_at_unix_seconds"] = membership.updated_at_unix_seconds;
  return object;
}

JsonValue edit_value(const SpeakerEdit& edit) {
  JsonValue::Object object = with_members(edit.other_members);
  if (edit.contact_id) {
    object["contact_id"] = *edit.contact_id;
  } else {
    // The copied members could hold a "contact_id" of their own; without the erase it would be
    // written as if this edit had a contact.
    object.erase("contact_id");
  }
  object["display_name"] = edit.display_name;
  object["updated_at_unix_seconds"] = edit.updated_at_unix_seconds;
  return object;
}

JsonValue memberships_value(const MembershipMap& map) {
  JsonValue::Object object;
  for (const auto& [id, membership] : map) object[id] = membership_value(membership);
  return object;
}

// With two fields in the table, whatever is not the value is the time. A third field would need a
// case of its own.
void read_cell(Reader& r, Cell& cell) {
  r.read_record(
      kCellSpec,
      [&](std::size_t field) {
        if (field == kCellValue) {
          cell.value = r.read_string();
        } else {
          cell.updated_at_unix_seconds = r.read_i64();
        }
      },
      &cell.other_members);
}

void read_membership(Reader& r, Membership& membership) {
  r.read_record(
      kMembershipSpec,
      [&](std::size_t field) {
        if (field == kMemOn) {
          membership.on = r.read_bool();
        } else {
          membership.updated_at_unix_seconds = r.read_i64();
        }
      },
      &membership.other_members);
}

void read_edit(Reader& r, SpeakerEdit& edit) {
  r.read_record(
      kEditSpec,
      [&](std::size_t field) {
        switch (field) {
          case kEditContact:
            edit.contact_id = r.read_optional([&] { return r.read_string(); });
            break;
          case kEditName:
            edit.display_name = r.read_string();
            break;
          case kEditTime:
            edit.updated_at_unix_seconds = r.read_i64();
            break;
        }
      },
      &edit.other_members);
}

// A repeated key keeps its later entry.
void read_memberships(Reader& r, MembershipMap& map) {
  r.read_object([&](std::string_view id) {
    Membership membership;
    read_membership(r, membership);
    // Each membership is read into a fresh object, so a repeated id takes nothing over from its
    // earlier entry, not even unknown members.
    map[std::string(id)] = std::move(membership);
  });
}

void read_meta(Reader& r, SessionMeta& meta) {
  r.read_record(
      kMetaSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSessionMetaSchema:
            meta.schema_version = r.read_u32();
            break;
          case kSessionMetaTitle:
            // The title is a whole cell or nothing, so its text never comes without the time that
            // decides a merge.
            meta.title = r.read_optional([&] {
              Cell cell;
              read_cell(r, cell);
              return cell;
            });
            break;
          case kTags:
            read_memberships(r, meta.tag_ids);
            break;
          case kDismissed:
            read_memberships(r, meta.dismissed_suggested_tag_ids);
            break;
          case kSpeakerMaps:
            r.read_object([&](std::string_view run_id) {
              // The edits of a run are gathered first and then assigned whole. If a run id occurs
              // twice, the later object replaces the earlier one instead of being merged with it.
              SpeakerEditMap edits;
              r.read_object([&](std::string_view key) {
                SpeakerEdit edit;
                read_edit(r, edit);
                edits[std::string(key)] = std::move(edit);
              });
              meta.speaker_maps[std::string(run_id)] = std::move(edits);
            });
            break;
        }
      },
      &meta.other_members);
}

// The register that wins of two copies.
template <class Register>
Register combine_register(const Register& held, const Register& incoming) {
  // Only a strictly later time beats the held copy. Held at 100 against incoming at 101 gives
  // incoming; at 100 against 100 the held one stays.
  Register winner =
      incoming.updated_at_unix_seconds > held.updated_at_unix_seconds ? incoming : held;
  // Unknown members are joined from both sides, whichever register wins. emplace does not
  // overwrite, so where both have a key the held value stays: held {a:1} and incoming {a:2, b:3}
  // give {a:1, b:3}.
  OtherMembers members = held.other_members;
  for (const auto& [key, value] : incoming.other_members) members.emplace(key, value);
  winner.other_members = std::move(members);
  return winner;
}

// The result has every key of either map. Nothing is dropped for being absent on one side, so a
// deletion has to be expressed inside the register, as with a membership whose on is false.
template <class Register>
std::map<std::string, Register> combine_maps(const std::map<std::string, Register>& held,
                                             const std::map<std::string, Register>& incoming) {
  std::map<std::string, Register> out = held;
  for (const auto& [key, value] : incoming) {
    auto found = out.find(key);
    if (found == out.end()) {
      out.emplace(key, value);
    } else {
      found->second = combine_register(found->second, value);
    }
  }
  return out;
}

std::vector<std::string> active_ids(const MembershipMap& map) {
  std::vector<std::string> ids;
  for (const auto& [id, membership] : map) {
    if (membership.on) ids.push_back(id);
  }
  return ids;
}

bool blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// Carries memberships over from replaced tag ids. Removed ids go first, then entries with a
// successor are taken out into a list, and only then are they put back under their new ids.
// Inserting during the walk could make it meet a moved entry again: with a to b and b to c, the
// entry of a must end at b and not travel on to c.
void follow_in(MembershipMap& map, const std::map<std::string, std::string>& successors,
               const std::set<std::string>& removed) {
  for (auto it = map.begin(); it != map.end();) {
    it = removed.contains(it->first) ? map.erase(it) : std::next(it);
  }
  std::vector<std::pair<std::string, Membership>> moved;
  for (auto it = map.begin(); it != map.end();) {
    auto successor = successors.find(it->first);
    if (successor == successors.end()) {
      ++it;
      continue;
    }
    // The membership is moved out before the erase destroys its node.
    moved.emplace_back(successor->second, std::move(it->second));
    it = map.erase(it);
  }
  for (auto& [id, membership] : moved) {
    auto existing = map.find(id);
    // Several ids may lead to one successor, and the latest time wins. If c is held at 15 while a
    // at 10 and b at 20 both become c, a is skipped and b takes the place. On equal times the
    // entry already there stays.
    if (existing != map.end() &&
        existing->second.updated_at_unix_seconds >= membership.updated_at_unix_seconds) {
      continue;
    }
    map[id] = std::move(membership);
  }
}

}  // namespace

json::Result<std::string> serialize_session_meta(const SessionMeta& meta) {
  JsonValue::Object object = meta.other_members;
  object["schema_version"] = meta.schema_version;
  if (meta.title) {
    object["title"] = cell_value(*meta.title);
  } else {
    // An unset title must not leave behind a "title" from the unknown members.
    object.erase("title");
  }
  object["tag_ids"] = memberships_value(meta.tag_ids);
  object["dismissed_suggested_tag_ids"] = memberships_value(meta.dismissed_suggested_tag_ids);
  // Runs, clusters and tags are rebuilt from the typed maps, and an empty map is still written as
  // an empty object.
  JsonValue::Object runs;
  for (const auto& [run_id, edits] : meta.speaker_maps) {
    JsonValue::Object clusters;
    for (const auto& [key, edit] : edits) clusters[key] = edit_value(edit);
    runs[run_id] = std::move(clusters);
  }
  object["speaker_maps"] = std::move(runs);
  return json::write_json_compact(JsonValue(std::move(object)));
}

json::Result<SessionMeta> deserialize_session_meta(std::string_view bytes) {
  return json::read_json_record<SessionMeta>(bytes, read_meta);
}

// Gives an edit a time that a slow clock cannot push behind the one it replaces: held 100 with now
// 90 gives 101. At the largest value it stays there, since adding one would overflow.
std::int64_t edit_time_over(std::int64_t held, std::int64_t now) {
  if (held <= now) return now;
  return held == std::numeric_limits<std::int64_t>::max() ? held : held + 1;
}

// Starts from a copy of held and folds incoming into it. Entries found on one side are taken as
// they are, and entries found on both go through combine_register. The arguments are not
// interchangeable: on equal times, and for unknown members that differ, held prevails.
SessionMeta combine_session_meta(const SessionMeta& held, const SessionMeta& incoming) {
  SessionMeta out = held;
  // The higher version is kept, so a merge never labels the data as older than either copy did.
  out.schema_version = std::max(held.schema_version, incoming.schema_version);
  if (held.title && incoming.title) {
    out.title = combine_register(*held.title, *incoming.title);
  } else if (incoming.title) {
    out.title = incoming.title;
  }
  out.tag_ids = combine_maps(held.tag_ids, incoming.tag_ids);
  out.dismissed_suggested_tag_ids =
      combine_maps(held.dismissed_suggested_tag_ids, incoming.dismissed_suggested_tag_ids);
  // Merging goes down to the single cluster, so a rename of cluster 1 in one copy and of cluster 2
  // in the other both survive within the same run.
  for (const auto& [run_id, edits] : incoming.speaker_maps) {
    auto found = out.speaker_maps.find(run_id);
    if (found == out.speaker_maps.end()) {
      out.speaker_maps.emplace(run_id, edits);
    } else {
      found->second = combine_maps(found->second, edits);
    }
  }
  for (const auto& [key, value] : incoming.other_members) out.other_members.emplace(key, value);
  return out;
}

// Accepts decimal digits that fit 32 bits, with one optional leading plus, which from_chars would
// not take itself. "7", "+7" and "007" all give 7, while "", "-1", "7x" and "4294967296" give
// nothing.
std::optional<std::uint32_t> parse_cluster_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  // from_chars stops at the first character it cannot use without calling that an error, so the
  // end must be checked too or "7x" would pass as 7.
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

SessionMeta seed_session_meta_from_manifest(const SessionManifest& manifest,
                                            const std::optional<std::string>& run_id) {
  // Everything seeded gets one time, that of finalizing or else of creation, so any edit stamped
  // later than that outranks it in a merge.
  const std::int64_t stamp =
      manifest.finalized_at_unix_seconds.value_or(manifest.created_at_unix_seconds);
  SessionMeta meta;
  if (manifest.title) meta.title = Cell{*manifest.title, stamp, {}};
  for (const auto& id : manifest.tag_ids) meta.tag_ids[id] = Membership{true, stamp, {}};
  for (const auto& id : manifest.dismissed_suggested_tag_ids) {
    meta.dismissed_suggested_tag_ids[id] = Membership{true, stamp, {}};
  }
  // Speaker labels have meaning only within a run, because cluster numbers belong to it. Without a
  // run id they are left out, while the title and tags are still seeded.
  if (run_id) {
    // Later labels of one cluster replace earlier ones.
    SpeakerEditMap& edits = meta.speaker_maps[*run_id];
    for (const auto& label : manifest.speaker_map) {
      edits[std::to_string(label.cluster_id)] =
          SpeakerEdit{label.display_name, label.contact_id, stamp, {}};
    }
  }
  return meta;
}

void put_speaker_edit(SessionMeta& meta, const std::string& run_id, std::uint32_t cluster_id,
                      std::string display_name, std::optional<std::string> contact_id,
                      std::int64_t time) {
  SpeakerEditMap& edits = meta.speaker_maps[run_id];
  const std::string key = std::to_string(cluster_id);
  // The same name and contact again is no edit: a new time on it would
  // outrank a rename made on a phone since the name was given here.
  if (auto held = edits.find(key); held != edits.end()) {
    // This comparison has to come before the strings are moved into the new edit.
    if (held->second.display_name == display_name && held->second.contact_id == contact_id) return;
    // The clock may be behind the held edit, perhaps one made on another device. With held at 500
    // and time at 480 the edit is stored at 501, so it still wins over the one it replaces.
    time = edit_time_over(held->second.updated_at_unix_seconds, time);
  }
  edits[key] = SpeakerEdit{std::move(display_name), std::move(contact_id), time, {}};
}

void put_speaker_edit_if_absent(SessionMeta& meta, const std::string& run_id,
                                std::uint32_t cluster_id, std::string display_name,
                                std::int64_t time) {
  // try_emplace leaves an existing entry alone, even one with a blank name, so a name proposed
  // here never overrides an earlier edit or brings back a label that was cleared.
  meta.speaker_maps[run_id].try_emplace(
      std::to_string(cluster_id), SpeakerEdit{std::move(display_name), std::nullopt, time, {}});
}

// Takes the map by value so that the edits can be moved out of it. The result follows the order of
// the map's keys, not that of cluster_ids, and keeps each key as it was spelled. Keys that are not
// cluster numbers are dropped.
std::vector<std::pair<std::string, SpeakerEdit>> edits_for_clusters(
    SpeakerEditMap edits, const std::vector<std::uint32_t>& cluster_ids) {
  std::vector<std::pair<std::string, SpeakerEdit>> kept;
  for (auto& [key, edit] : edits) {
    const auto cluster = parse_cluster_key(key);
    if (!cluster ||
        std::find(cluster_ids.begin(), cluster_ids.end(), *cluster) == cluster_ids.end())
      continue;
    kept.emplace_back(key, std::move(edit));
  }
  return kept;
}

std::vector<std::string> active_tag_ids(const SessionMeta& meta) {
  return active_ids(meta.tag_ids);
}

std::vector<std::string> active_dismissed_tag_ids(const SessionMeta& meta) {
  return active_ids(meta.dismissed_suggested_tag_ids);
}

// Labels come in the byte order of their keys, so cluster 10 precedes cluster 2. An unknown run
// gives an empty list, and a key that is no number is skipped without a failure. Blank names are
// passed on, because apply_meta_to_manifest_record reads them as a removal.
std::vector<SpeakerLabel> speaker_labels_from_meta(const SessionMeta& meta,
                                                   std::string_view run_id) {
  std::vector<SpeakerLabel> labels;
  const auto run = meta.speaker_maps.find(std::string(run_id));
  if (run == meta.speaker_maps.end()) return labels;
  for (const auto& [key, edit] : run->second) {
    const auto cluster = parse_cluster_key(key);
    if (!cluster) continue;
    SpeakerLabel label;
    label.cluster_id = *cluster;
    label.display_name = edit.display_name;
    label.contact_id = edit.contact_id;
    labels.push_back(std::move(label));
  }
  return labels;
}

// Brings a manifest into line with the meta. Tags are replaced as a whole, but speakers are
// changed one at a time, so manifest labels of clusters without an edit stay as they are.
void apply_meta_to_manifest_record(const SessionMeta& meta,
                                   const std::optional<std::string>& run_id,
                                   SessionManifest& manifest) {
  // An absent title says nothing and leaves the manifest's own in place; a blank one is an edit
  // that clears it.
  if (meta.title) {
    if (blank(meta.title->value)) {
      manifest.title.reset();
    } else {
      manifest.title = meta.title->value;
    }
  }
  manifest.tag_ids = active_tag_ids(meta);
  manifest.dismissed_suggested_tag_ids = active_dismissed_tag_ids(meta);
  if (!run_id) return;
  for (auto& label : speaker_labels_from_meta(meta, *run_id)) {
    auto& map = manifest.speaker_map;
    // A blank name means the label was taken away. The edit itself stays in the meta, so its time
    // still counts in later merges.
    if (blank(label.display_name)) {
      std::erase_if(
          map, [&](const SpeakerLabel& entry) { return entry.cluster_id == label.cluster_id; });
      continue;
    }
    // Updating the entry in place keeps its position in the list and the members that an edit does
    // not carry, such as the e-mail.
    auto entry = std::find_if(map.begin(), map.end(), [&](const SpeakerLabel& e) {
      return e.cluster_id == label.cluster_id;
    });
    if (entry == map.end()) {
      map.push_back(std::move(label));
      continue;
    }
    // An e-mail belongs to the contact that is being unlinked.
    if (entry->contact_id && !label.contact_id) entry->email.reset();
    entry->display_name = label.display_name;
    entry->contact_id = label.contact_id;
  }
}

// Dismissed suggestions follow the same changes as tags, so a suggestion turned down under an old
// id stays turned down under its successor.
void follow_tag_id_changes(SessionMeta& meta, const std::map<std::string, std::string>& successors,
                           const std::set<std::string>& removed) {
  follow_in(meta.tag_ids, successors, removed);
  follow_in(meta.dismissed_suggested_tag_ids, successors, removed);
}

void follow_contact_id_changes(SessionMeta& meta,
                               const std::map<std::string, std::string>& successors,
                               const std::set<std::string>& removed) {
  for (auto& [run_id, edits] : meta.speaker_maps) {
    for (auto& [key, edit] : edits) {
      if (!edit.contact_id) continue;
      // Removal is looked up before succession, so an id in both sets loses its link. The name and
      // time of the edit stay: the speaker is still called the same, only without a contact.
      if (removed.contains(*edit.contact_id)) {
        edit.contact_id.reset();
        continue;
      }
      auto successor = successors.find(*edit.contact_id);
      // One step is taken per call: with a to b and b to c, an edit linked to a ends at b.
      if (successor != successors.end()) edit.contact_id = successor->second;
    }
  }
}

}  // namespace tamsu::records
