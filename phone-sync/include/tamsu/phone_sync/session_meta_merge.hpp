// A phone's copies of its sessions' meta.json, merged cell by cell into the
// desktop's (the later edit wins, the desktop's on a tie) and made to
// follow the ids profile merges retired. The phone's edit times are first
// brought down to `phone_time_limit` of the clock's now, as its
// transcripts' are.
//
//   merge_phone_session_metas(sessions_root, phone_id, inbox_metas, imported_as, clock);
//
// A phone merges only into sessions that came from it: a folder whose
// manifest names another origin (a desktop recording included) is not
// touched and the staged copy is dropped. Each session's read, merge and
// write happen under the session record lock; nothing is written for a
// session the merge leaves as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/records/session_meta.hpp"

namespace tamsu::phone_sync {

// One phone's staged meta.json records, by the phone's session id.
struct StagedSessionMetas {
  // The session ids the phone staged a meta.json under, in listed order.
  std::function<std::vector<std::string>()> scopes;
  // The staged bytes; none when missing or unreadable.
  std::function<std::optional<std::string>(std::string_view scope)> read;
  std::function<void(std::string_view scope)> remove;
  // The receipt (the staged bytes' tagged digest, no ids); the inbox
  // error's name when it fails.
  std::function<std::expected<void, std::string>(std::string_view scope, const std::string& digest)>
      write_receipt;
};

// The local session a phone session was imported as; its own id when none.
using LocalSessionOf = std::function<std::string(std::string_view phone_session)>;

// Errors are logged, never returned.
void merge_phone_session_metas(const std::filesystem::path& sessions_root,
                               std::string_view phone_device_id, const StagedSessionMetas& staged,
                               const LocalSessionOf& local_session_of,
                               const common::Clock& clock = common::real_clock());

// The record's tags and speakers' contacts follow the profile's redirects.
void apply_profile_redirects_to_meta(records::SessionMeta& meta,
                                     const library::ProfileRedirects& redirects);

}  // namespace tamsu::phone_sync
