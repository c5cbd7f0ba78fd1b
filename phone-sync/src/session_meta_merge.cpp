/*
 * Folds the session metadata a phone has staged into the matching local sessions, one scope at a
 * time. Each copy is parsed, tied to a local folder, checked against that folder's recorded origin
 * device, capped in time, combined and then receipted. A copy leaves staging once it is merged or
 * found unusable. It stays staged when its scope is no phone session id, its folder does not exist
 * yet or the write failed.
 */
#include "tamsu/phone_sync/session_meta_merge.hpp"

#include <algorithm>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/library/id_redirects.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync::session_meta";

// Times are only ever lowered: with a limit of 1000, an edit at 5000 becomes 1000 and one at 7
// stays 7. The later edit wins a merge, so an uncapped future time would outrank desktop edits
// until the desktop's clock passed it.
void cap_edit_times(records::SessionMeta& meta, std::int64_t limit) {
  const auto cap = [limit](std::int64_t& time) { time = std::min(time, limit); };
  if (meta.title) cap(meta.title->updated_at_unix_seconds);
  for (auto& [id, membership] : meta.tag_ids) cap(membership.updated_at_unix_seconds);
  for (auto& [id, membership] : meta.dismissed_suggested_tag_ids)
    cap(membership.updated_at_unix_seconds);
  for (auto& [run_id, edits] : meta.speaker_maps)
    for (auto& [key, edit] : edits) cap(edit.updated_at_unix_seconds);
}

}  // namespace

void apply_profile_redirects_to_meta(records::SessionMeta& meta,
                                     const library::ProfileRedirects& redirects) {
  library::follow_redirects(meta, library::RecordKind::Tags, redirects.tags);
  library::follow_redirects(meta, library::RecordKind::Contacts, redirects.contacts);
}

void merge_phone_session_metas(const std::filesystem::path& sessions_root,
                               std::string_view phone_device_id, const StagedSessionMetas& staged,
                               const LocalSessionOf& local_session_of, const common::Clock& clock) {
  library::ProfileRedirects redirects;
  // The profile folder is the parent of the sessions root; without a parent the redirects stay
  // empty and ids pass unchanged.
  if (sessions_root.has_parent_path())
    redirects = library::load_profile_redirects(sessions_root.parent_path());
  for (const std::string& scope : staged.scopes()) {
    if (!records::is_phone_session_id(scope)) continue;
    std::optional<std::string> bytes = staged.read(scope);
    if (!bytes) continue;
    auto phone = records::deserialize_session_meta(*bytes);
    if (!phone) {
      staged.remove(scope);
      continue;
    }
    const std::string local = local_session_of(scope);
    const std::filesystem::path folder = sessions_root / local;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;  // merged once it exists
    auto origin = sessions::read_session_origin(folder, local);
    if (!origin || origin->device != phone_device_id) {
      TAMSU_WARN(kTarget, "sync: {}/meta.json from {} is not that phone's session; dropped", scope,
                 phone_device_id);
      staged.remove(scope);
      continue;
    }
    cap_edit_times(*phone,
                   phone_time_limit(static_cast<std::int64_t>(common::unix_now_secs(clock))));
    // The stored copy is the first argument because the desktop wins ties. Redirects run after
    // combining, so retired ids the phone brings are mapped too.
    auto written = recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
      meta = records::combine_session_meta(meta, *phone);
      apply_profile_redirects_to_meta(meta, redirects);
    });
    if (!written) {
      TAMSU_WARN(kTarget, "sync: {}/meta.json from {} could not be written: {}", scope,
                 phone_device_id, written.error().to_string());
      continue;
    }
    // The digest is of the bytes as staged, not of the capped or merged result.
    if (auto receipt = staged.write_receipt(scope, common::sha256_tagged_hex(*bytes)); !receipt) {
      TAMSU_WARN(kTarget, "sync: {}/meta.json merge not recorded: {}", scope, receipt.error());
    }
    staged.remove(scope);
  }
}

}  // namespace tamsu::phone_sync
