// `meta.json` on disk and its mirror in `manifest.json`. Every edit is a
// read-modify-write under the folder's manifest lock and then the
// process-wide session record lock (`lock_session_records_of`), so the
// recorder's own manifest updates and the mirror never lose each other's
// fields.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/notes.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {

// The longest title a session keeps, in characters: about one line of the
// library's list on a wide screen, and far above any meeting's name. A
// longer title is refused with the reason, never cut unseen.
inline constexpr std::size_t kMaxSessionTitleChars = 200;
// "a title holds at most 200 characters; this one has {n}", or none when
// the title fits.
std::optional<std::string> title_too_long(std::string_view title);

// The one way a session's title is set, whichever command brings it (a
// rename, an import, a note, a recording): refuses a title over the limit
// with title_too_long's sentence and leaves the record as it was.
[[nodiscard]] std::expected<void, std::string> set_session_title(records::SessionMeta& meta,
                                                                 std::string title,
                                                                 std::int64_t now);
// The same for a new session's manifest; a blank title leaves it untitled.
[[nodiscard]] std::expected<void, std::string> set_session_title(
    records::SessionManifest& manifest, const std::optional<std::string>& title);

// The folder's meta.json; when it is missing or unusable, the record derived
// from the manifest (or the empty record). Never fails.
records::SessionMeta read_session_meta(const std::filesystem::path& session_dir);

// Writes meta.json (compact, synced, sealed when the session is) and mirrors
// it into the manifest. Refuses to replace a meta.json that exists but does
// not read: its titles, tags and names would be lost to one bad byte. The
// caller holds `lock_session_records_of` the folder.
[[nodiscard]] Result<void> write_session_meta(const std::filesystem::path& session_dir,
                                              const records::SessionMeta& meta);

// Mirrors the record's title, tags and current-run speaker names into the
// manifest; nothing when the folder has no manifest. Writes only changed
// bytes. The caller holds the folder's manifest lock.
[[nodiscard]] Result<void> apply_meta_to_manifest(const std::filesystem::path& session_dir,
                                                  const records::SessionMeta& meta);

// Re-applies an existing meta.json (replaced from outside) to the manifest.
[[nodiscard]] Result<void> reload_session_meta(const std::filesystem::path& session_dir);

// The edit protocol in one call: lock, read, change, and write only when the
// record changed. Returns whether it was written.
[[nodiscard]] Result<bool> edit_session_meta(
    const std::filesystem::path& session_dir,
    const std::function<void(records::SessionMeta&)>& change);
// The same for a caller that holds `lock_session_records_of` the folder,
// to change the manifest in the same step.
[[nodiscard]] Result<bool> edit_session_meta_locked(
    const std::filesystem::path& session_dir,
    const std::function<void(records::SessionMeta&)>& change);

// The same edit of many folders, for a walk that changes many sessions
// (the ids of merged tags and contacts followed): the writes of a batch of
// folders share their waits for the disk (syncsafe::write_atomic_synced_all),
// and every meta.json of a batch is on the disk before any of its
// manifests is rewritten, as in one edit. `change` runs once on each
// folder's record without the locks, to find the folders it changes, and
// again under them, so it must depend on the record alone. The reads,
// changes, sealing and writes are spread over `spread`'s threads when it is
// given (`change` then runs on several at once); the locks are this
// thread's. One result per folder, in order: whether it was written.
[[nodiscard]] std::vector<Result<bool>> edit_session_metas(
    std::span<const std::filesystem::path> session_dirs,
    const std::function<void(records::SessionMeta&)>& change,
    const syncsafe::ForEachIndex& spread = {});
// The same with a change of each folder's own, given the folder's index.
using FolderMetaChange = std::function<void(std::size_t, records::SessionMeta&)>;
[[nodiscard]] std::vector<Result<bool>> edit_session_metas(
    std::span<const std::filesystem::path> session_dirs, const FolderMetaChange& change,
    const syncsafe::ForEachIndex& spread = {});
// One batch of those, for a caller that holds `lock_session_records_of_all`
// the folders: each is read and changed once, under the locks.
[[nodiscard]] std::vector<Result<bool>> edit_session_metas_locked(
    std::span<const std::filesystem::path> session_dirs, const FolderMetaChange& change,
    const syncsafe::ForEachIndex& spread = {});

// The folder's notes.json; nothing when it is missing or does not read.
std::optional<records::NoteDocument> read_session_notes(const std::filesystem::path& session_dir);

}  // namespace tamsu::recording
