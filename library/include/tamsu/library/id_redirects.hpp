// Where the ids of deleted and merged tags and contacts lead, and the
// rewrite that makes every session follow them: a merged id becomes its
// survivor, a deleted one leaves the session. Each session's meta.json is
// edited under the session record lock and mirrored into its manifest, the
// sessions' writes sharing their waits for the disk
// (recording::edit_session_metas); nothing is written for a session that
// does not change.
//
//   IdRedirects gone_tag;
//   gone_tag.gone[id] = now;
//   auto done = rewrite_sessions_for_merged_ids(folders, RecordKind::Tags, gone_tag);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsu/library/library.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::library {

struct IdRedirects {
  // An old id to the live id its merges lead to.
  std::map<std::string, std::string> joined;
  // An old id that reaches no live id, to its deletion time.
  std::map<std::string, std::int64_t> gone;
  bool empty() const { return joined.empty() && gone.empty(); }
  bool operator==(const IdRedirects&) const = default;
};

// The live id the `into` links reach from `id` (itself when live); none at
// a plain deletion, an unknown id or a loop.
std::optional<std::string> follow_into_chain(const std::string& id,
                                             const std::set<std::string>& live,
                                             const std::vector<records::Tombstone>& deleted);
// The redirects of the entries (live ids skipped), following `deleted`.
IdRedirects id_redirects_from_entries(const std::vector<records::Tombstone>& entries,
                                      const std::set<std::string>& live,
                                      const std::vector<records::Tombstone>& deleted);

enum class RecordKind : std::uint8_t { Tags, Contacts };

// The record's tag memberships (both maps) or its speakers' contacts follow
// the redirects.
void follow_redirects(records::SessionMeta& meta, RecordKind kind, const IdRedirects& redirects);

// Rewrites each folder's meta.json; a folder that fails does not stop the
// others, and the first failure is the result. The number of sessions
// written.
[[nodiscard]] Result<std::size_t> rewrite_sessions_for_merged_ids(
    const std::vector<std::filesystem::path>& folders, RecordKind kind,
    const IdRedirects& redirects);
// The same over every session folder of the profile.
[[nodiscard]] Result<std::size_t> rewrite_sessions_for_merged_ids(const LibraryContext& ctx,
                                                                  RecordKind kind,
                                                                  const IdRedirects& redirects);

}  // namespace tamsu::library
