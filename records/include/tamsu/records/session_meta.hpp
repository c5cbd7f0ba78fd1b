// `meta.json`: the user's edits of a session (title, tags, dismissed tag
// suggestions, speaker names per diarization run) as last-writer-wins
// registers, so the desktop's and a phone's copies combine without losing
// the later edit. Every object keeps the members it does not know, so a copy
// written by a newer build passes through this one unharmed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::records {

inline constexpr std::uint32_t kSessionMetaSchemaVersion = 1;

struct Cell {
  std::string value;
  std::int64_t updated_at_unix_seconds = 0;
  OtherMembers other_members;
  bool operator==(const Cell&) const = default;
};

// An id's presence in a set; `on` false is a removal, kept with its time.
struct Membership {
  bool on = false;
  std::int64_t updated_at_unix_seconds = 0;
  OtherMembers other_members;
  bool operator==(const Membership&) const = default;
};

// The name given to one cluster of one diarization run. An empty name with
// no contact is a cleared entry.
struct SpeakerEdit {
  std::string display_name;
  std::optional<std::string> contact_id;
  std::int64_t updated_at_unix_seconds = 0;
  OtherMembers other_members;
  bool operator==(const SpeakerEdit&) const = default;
};

using MembershipMap = std::map<std::string, Membership>;
// Cluster key (decimal text) to edit.
using SpeakerEditMap = std::map<std::string, SpeakerEdit>;

struct SessionMeta {
  std::uint32_t schema_version = kSessionMetaSchemaVersion;
  std::optional<Cell> title;
  MembershipMap tag_ids;
  MembershipMap dismissed_suggested_tag_ids;
  // Diarization run id to that run's edits.
  std::map<std::string, SpeakerEditMap> speaker_maps;
  OtherMembers other_members;
  bool operator==(const SessionMeta&) const = default;
};

// `session_meta_update`'s `req`: an absent or null member leaves that part
// of the session as it is; an empty title and an empty attendee list are
// values.
struct SessionMetaUpdate {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::vector<Attendee>> attendees;
  std::optional<std::int64_t> created_at_unix_seconds;
  bool operator==(const SessionMetaUpdate&) const = default;
};
// An object (unknown keys ignored) or the list of the five values.
[[nodiscard]] json::Result<SessionMetaUpdate> session_meta_update_from_value(
    const json::JsonValue& value);

inline SessionMeta clone_session_meta(const SessionMeta& meta) { return meta; }
inline bool session_meta_eq(const SessionMeta& a, const SessionMeta& b) { return a == b; }

// Compact, every object's keys in ascending byte order.
[[nodiscard]] json::Result<std::string> serialize_session_meta(const SessionMeta& meta);
[[nodiscard]] json::Result<SessionMeta> deserialize_session_meta(std::string_view bytes);

// Combines a copy from another device into the held one: per register the
// strictly later time wins whole (the held copy on a tie), the winner's
// unknown members become the union of both (the held copy's value on a
// clash), and the greater schema version is kept.
SessionMeta combine_session_meta(const SessionMeta& held, const SessionMeta& incoming);
// The time of an edit made now over a record or register last edited at
// `held`: now, or just past `held` when that lies ahead of now (a phone's
// clock may run a little ahead of this one), so the edit wins over the
// copy it replaced when the two are merged (a tie goes to this side).
std::int64_t edit_time_over(std::int64_t held, std::int64_t now);

// The cluster number of a key: optional "+", then decimal digits that fit
// u32.
std::optional<std::uint32_t> parse_cluster_key(std::string_view key);

// The record a session without a usable meta.json starts from: the
// manifest's title, tags and dismissed tags, and its speaker labels under
// the run id when one is given, all stamped with the finalization time (else
// the creation time).
SessionMeta seed_session_meta_from_manifest(const SessionManifest& manifest,
                                            const std::optional<std::string>& run_id);

// Replaces the entry of the cluster's plain decimal key, creating the run's
// map when absent; an entry that already holds that name and contact keeps
// its time, one it replaces is outranked (`edit_time_over`).
void put_speaker_edit(SessionMeta& meta, const std::string& run_id, std::uint32_t cluster_id,
                      std::string display_name, std::optional<std::string> contact_id,
                      std::int64_t time);
// Inserts an edit without a contact unless the key already has one (a
// cleared entry counts as present).
void put_speaker_edit_if_absent(SessionMeta& meta, const std::string& run_id,
                                std::uint32_t cluster_id, std::string display_name,
                                std::int64_t time);

// The entries of `edits` whose key names one of the clusters, in key order.
std::vector<std::pair<std::string, SpeakerEdit>> edits_for_clusters(
    SpeakerEditMap edits, const std::vector<std::uint32_t>& cluster_ids);

// The ids whose membership is on, in ascending order.
std::vector<std::string> active_tag_ids(const SessionMeta& meta);
std::vector<std::string> active_dismissed_tag_ids(const SessionMeta& meta);

// The run's edits as manifest labels (cluster, name, contact), in key order;
// keys that are no cluster number are skipped.
std::vector<SpeakerLabel> speaker_labels_from_meta(const SessionMeta& meta,
                                                   std::string_view run_id);

// Mirrors the record into a manifest: title (a blank title removes it),
// both tag lists, and, when a run id is given, that run's speaker names.
void apply_meta_to_manifest_record(const SessionMeta& meta,
                                   const std::optional<std::string>& run_id,
                                   SessionManifest& manifest);

// Follows merged (successor) and deleted (removed) tag ids in both tag maps;
// a merged membership survives only when it is strictly newer than the one
// already under the successor.
void follow_tag_id_changes(SessionMeta& meta, const std::map<std::string, std::string>& successors,
                           const std::set<std::string>& removed);
// Follows merged and deleted contact ids in every speaker edit.
void follow_contact_id_changes(SessionMeta& meta,
                               const std::map<std::string, std::string>& successors,
                               const std::set<std::string>& removed);

}  // namespace tamsu::records
