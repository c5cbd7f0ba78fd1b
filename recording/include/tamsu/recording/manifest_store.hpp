// How `manifest.json` reaches the disk and comes back: pretty JSON, sealed
// when the session is sealed, replaced whole through a synced temporary file.
// Every change is a read-modify-write of the file's current version under
// the folder's manifest lock (`lock_manifest`, session_locks.hpp), so
// concurrent writers in this process never lose each other's fields.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/recording/errors.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {

template <class T>
using Result = std::expected<T, RecordingError>;

// A session folder and the manifest this process last decoded or wrote for
// it; a cache, since every update starts again from the file.
struct ManifestHandle {
  std::filesystem::path session_dir;
  records::SessionManifest manifest;
};

// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid_string();

// The manifest's bytes; a record whose chunks need repair is encoded from a
// repaired copy.
[[nodiscard]] json::Result<std::string> encode_session_manifest(
    const records::SessionManifest& manifest);

// Of two chunk entries for one index the decoder keeps the one whose WAV
// files are in this folder.
records::ChunkFilesExist chunk_files_exist_in(const std::filesystem::path& session_dir);

// Refuses a manifest whose layout is newer than this build reads, rather than
// guessing at it (and then rewriting it in the older layout).
[[nodiscard]] Result<void> check_manifest_schema(const records::SessionManifest& manifest);

// Writes the bytes as the folder's manifest.json (synced, sealed when the
// session is sealed). Only `session_dir` of the handle is used.
[[nodiscard]] Result<void> store_session_manifest(const ManifestHandle& handle,
                                                  std::string_view bytes);

[[nodiscard]] Result<ManifestHandle> load_session_manifest(
    const std::filesystem::path& session_dir);

// Creates the folder (which must not exist), its "chunks" folder and the
// first manifest.
[[nodiscard]] Result<ManifestHandle> write_initial_manifest(
    const std::filesystem::path& session_dir, records::SessionManifest manifest);

using ManifestChange = std::function<void(records::SessionManifest&)>;

// Applies the change to the file's current version and stores the result
// when its bytes differ from the stored ones; the handle takes the changed
// manifest. Returns whether the file was rewritten.
[[nodiscard]] Result<bool> update_session_manifest(ManifestHandle& handle,
                                                   const ManifestChange& change);
// The same for a caller that holds `lock_manifest` of the handle's folder.
[[nodiscard]] Result<bool> update_session_manifest_locked(ManifestHandle& handle,
                                                          const ManifestChange& change);

struct ManifestUpdate {
  ManifestHandle handle;
  ManifestChange change;
};
// update_session_manifest_locked for several folders at once, their
// writes sharing the waits for the disk (syncsafe::write_atomic_synced_all),
// for a caller that holds every folder's manifest lock. The reads, changes
// and writes are spread over `spread`'s threads when it is given. One
// result per update, in order.
[[nodiscard]] std::vector<Result<bool>> update_session_manifests_locked(
    std::span<ManifestUpdate> updates, const syncsafe::ForEachIndex& spread = {});
// The same taking the locks: kRecordEditBatch folders at a time under
// `lock_session_records_of_all` them.
[[nodiscard]] std::vector<Result<bool>> update_session_manifests(std::span<ManifestUpdate> updates);

}  // namespace tamsu::recording
