/*
 * Reads, creates and changes the manifest.json of a session folder. An update rereads the file,
 * applies the caller's function to that fresh record and writes only when the encoded bytes
 * differ, so the file, not the record held in a handle, decides what a change starts from. The
 * _locked functions count on the caller to hold the lock across reading and writing; their
 * counterparts take it and call them. Decoding needs the folder as well as the bytes, since the
 * decoder is told which chunks have their audio on disk.
 */
#include "tamsu/recording/manifest_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "session_files.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

bool relative_file_exists(const fs::path& session_dir, std::string_view relative) {
  return existing_session_file(session_dir, std::string(relative)).has_value();
}

[[nodiscard]] Result<records::SessionManifest> decode_for(const fs::path& session_dir,
                                                          std::string_view bytes) {
  // The schema check needs a decoded record, so a newer layout is reported as unsupported only if
  // it still decodes; otherwise the caller gets the decoder's error.
  auto manifest = records::decode_session_manifest(bytes, chunk_files_exist_in(session_dir));
  if (!manifest) return std::unexpected(RecordingError::manifest(std::move(manifest.error())));
  if (auto supported = check_manifest_schema(*manifest); !supported) {
    return std::unexpected(std::move(supported.error()));
  }
  return std::move(*manifest);
}

// The manifest's new bytes after the change to the file's current version,
// none when they are the stored ones; the handle takes the changed record.
[[nodiscard]] Result<std::optional<std::string>> changed_manifest_bytes(
    ManifestHandle& handle, const ManifestChange& change) {
  const fs::path path = handle.session_dir / "manifest.json";
  auto stored = read_session_text(path);
  if (!stored) return std::unexpected(RecordingError::io(path, std::move(stored.error())));
  auto manifest = decode_for(handle.session_dir, *stored);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The change sees the record just read, so edits a caller made directly in handle.manifest are
  // lost here.
  change(*manifest);
  auto bytes = encode_session_manifest(*manifest);
  if (!bytes) return std::unexpected(RecordingError::manifest(std::move(bytes.error())));
  // The handle is replaced before anything is written: after a failed write it holds the change
  // while the file may not. Failures above this point leave it as it was.
  handle.manifest = std::move(*manifest);
  // The comparison is on text, not on fields: a file laid out differently from the encoder's
  // output counts as changed even when the change does nothing.
  if (*bytes == *stored) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string new_uuid_string() { return common::new_uuid_string(); }

json::Result<std::string> encode_session_manifest(const records::SessionManifest& manifest) {
  return records::encode_session_manifest_pretty(manifest);
}

// The folder is captured by value, so the returned function may outlive the argument. A chunk with
// no system path needs just its mic file; one that names a system file needs both.
records::ChunkFilesExist chunk_files_exist_in(const fs::path& session_dir) {
  return [session_dir](const records::ChunkManifest& chunk) {
    if (!relative_file_exists(session_dir, chunk.mic_wav_relative)) return false;
    return chunk.system_wav_relative.empty() ||
           relative_file_exists(session_dir, chunk.system_wav_relative);
  };
}

// Just newer layouts are refused: with 4 as the supported version, 5 fails and 3 passes.
Result<void> check_manifest_schema(const records::SessionManifest& manifest) {
  if (manifest.schema_version > records::kManifestSchemaVersion) {
    return std::unexpected(RecordingError::unsupported_schema(
        manifest.session_id, manifest.schema_version, records::kManifestSchemaVersion));
  }
  return {};
}

// Writes the bytes as given, without a lock and without looking at handle.manifest; callers in
// this file take the lock first.
Result<void> store_session_manifest(const ManifestHandle& handle, std::string_view bytes) {
  const fs::path target = handle.session_dir / "manifest.json";
  if (auto written = write_session_text_synced(target, bytes); !written) {
    return std::unexpected(RecordingError::io(target, std::move(written.error())));
  }
  return {};
}

Result<ManifestHandle> load_session_manifest(const fs::path& session_dir) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; a missing path, a plain file and
  // a failed lookup all end as session_dir_not_found.
  if (!fs::is_directory(session_dir, ec))
    return std::unexpected(RecordingError::session_dir_not_found(session_dir));
  const fs::path path = session_dir / "manifest.json";
  auto bytes = read_session_text(path);
  if (!bytes) return std::unexpected(RecordingError::io(path, std::move(bytes.error())));
  auto manifest = decode_for(session_dir, *bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ManifestHandle{session_dir, std::move(*manifest)};
}

// The manifest is written last, once the folder, its chunks folder and its entry in the parent are
// in place. A failure after the mkdir leaves the folder behind, so another call with the same path
// reports session_dir_exists.
Result<ManifestHandle> write_initial_manifest(const fs::path& session_dir,
                                              records::SessionManifest manifest) {
  // The folder is made by one mkdir that fails when its name is taken, by
  // anything, a dangling symbolic link too (following it would create the
  // folder wherever it points): a folder another writer puts there in the
  // meantime (a phone session's first import renamed into place) is
  // refused, never taken for this recording's.
  const fs::path sessions = session_dir.parent_path();
  // A bare name such as "s1" has an empty parent path: there is nothing to create, and the flush
  // below uses "." instead.
  if (!sessions.empty()) {
    if (auto made = syncsafe::create_dir_all_retrying(sessions); !made) {
      return std::unexpected(RecordingError::io(session_dir, std::move(made.error())));
    }
  }
  if (::mkdir(session_dir.c_str(), 0700) != 0) {
    // errno is copied at once, before another call can overwrite it.
    const int error = errno;
    if (error == EEXIST) return std::unexpected(RecordingError::session_dir_exists(session_dir));
    return std::unexpected(
        RecordingError::io(session_dir, syncsafe::IoError::from_errno(error, session_dir)));
  }
  if (auto made = syncsafe::create_dir_all_retrying(session_dir / "chunks"); !made) {
    return std::unexpected(RecordingError::io(session_dir, std::move(made.error())));
  }
  // The manifest's write flushes the session's folder; the folder's own
  // entry among the sessions must last too, or a power loss takes the
  // whole recording with it.
  if (auto flushed = syncsafe::sync_folder_retrying(sessions.empty() ? "." : sessions); !flushed) {
    return std::unexpected(RecordingError::io(session_dir, std::move(flushed.error())));
  }
  ManifestHandle handle{session_dir, std::move(manifest)};
  auto bytes = encode_session_manifest(handle.manifest);
  if (!bytes) return std::unexpected(RecordingError::manifest(std::move(bytes.error())));
  auto lock = lock_manifest(session_dir);
  if (auto stored = store_session_manifest(handle, *bytes); !stored)
    return std::unexpected(std::move(stored.error()));
  return handle;
}

// Gives true when the file was written and false when its bytes were already right. The lock spans
// reading, changing and writing; without it two updaters could start from the same bytes and the
// later write would drop the earlier change.
Result<bool> update_session_manifest(ManifestHandle& handle, const ManifestChange& change) {
  auto lock = lock_manifest(handle.session_dir);
  return update_session_manifest_locked(handle, change);
}

Result<bool> update_session_manifest_locked(ManifestHandle& handle, const ManifestChange& change) {
  auto bytes = changed_manifest_bytes(handle, change);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The Result was checked above; this tests the optional inside it, which is empty when nothing
  // changed.
  if (!*bytes) return false;
  if (auto written = store_session_manifest(handle, **bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

// Prepares all manifests, writes the changed ones together, then maps the outcomes back, so
// results[i] belongs to updates[i] and a failed preparation does not stop the others. No two
// updates may name the same session, as both would start from the same stored bytes.
std::vector<Result<bool>> update_session_manifests_locked(std::span<ManifestUpdate> updates,
                                                          const syncsafe::ForEachIndex& spread) {
  // False stands for "unchanged"; failures and finished writes replace it below.
  std::vector<Result<bool>> results(updates.size(), false);
  std::vector<std::optional<std::string>> contents(updates.size());
  // Each call touches only its own index in vectors sized beforehand, so the calls need no order
  // among themselves.
  syncsafe::for_each_index(spread, updates.size(), [&](std::size_t i) {
    auto bytes = changed_manifest_bytes(updates[i].handle, updates[i].change);
    if (!bytes) {
      results[i] = std::unexpected(std::move(bytes.error()));
      return;
    }
    contents[i] = std::move(*bytes);
  });
  std::vector<syncsafe::AtomicWrite> writes;
  // Maps a write back to its update: if update 1 of 0, 1 and 2 is unchanged, changed is {0, 2} and
  // written[1] belongs to results[2].
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (!contents[i]) continue;
    writes.push_back(
        {updates[i].handle.session_dir / "manifest.json", syncsafe::as_bytes(*contents[i])});
    changed.push_back(i);
  }
  auto written = write_session_texts_synced(writes, spread);
  for (std::size_t k = 0; k < changed.size(); ++k) {
    if (written[k]) {
      results[changed[k]] = true;
    } else {
      results[changed[k]] =
          std::unexpected(RecordingError::io(writes[k].target, std::move(written[k].error())));
    }
  }
  return results;
}

std::vector<Result<bool>> update_session_manifests(std::span<ManifestUpdate> updates) {
  std::vector<Result<bool>> results;
  for_each_record_batch(updates, [&](std::span<ManifestUpdate> batch, std::size_t) {
    std::vector<fs::path> dirs;
    for (const ManifestUpdate& update : batch) dirs.push_back(update.handle.session_dir);
    // The whole batch is locked before its first manifest is read, and the locks go when the
    // callback returns, so they are not held across all batches.
    auto locks = lock_session_records_of_all(dirs);
    for (auto& result : update_session_manifests_locked(batch))
      results.push_back(std::move(result));
  });
  return results;
}

}  // namespace tamsu::recording
