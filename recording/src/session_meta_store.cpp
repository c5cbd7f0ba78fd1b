#include "tamsu/recording/session_meta_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

using syncsafe::is_regular;

// A meta.json that is on disk but does not read must not be overwritten by
// a record that was derived without it. `read` is what reading it gave, and
// `parsed` whether its bytes decode.
[[nodiscard]] Result<void> replaceable_given(
    const fs::path& path, const std::expected<std::string, syncsafe::IoError>& read,
    const json::Result<records::SessionMeta>* parsed) {
  if (!read) {
    if (read.error().kind() == syncsafe::IoErrorKind::NotFound) return {};
    return std::unexpected(RecordingError::io(
        path, syncsafe::IoError::with_message(read.error().kind(),
                                              "cannot be read (" + read.error().display() +
                                                  "); kept as it is rather than replaced")));
  }
  if (!*parsed) {
    return std::unexpected(RecordingError::io(
        path, syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                              "does not read (" + parsed->error().to_string() +
                                                  "); kept as it is rather than replaced")));
  }
  return {};
}

[[nodiscard]] Result<void> check_replaceable(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto read = read_session_text(path);
  if (!read) return replaceable_given(path, read, nullptr);
  const auto parsed = records::deserialize_session_meta(*read);
  return replaceable_given(path, read, &parsed);
}

// The record derived from the manifest (or the empty record), for a folder
// without a usable meta.json.
records::SessionMeta meta_from_manifest(const fs::path& session_dir) {
  auto manifest = try_load_session_manifest(session_dir);
  if (!manifest) return records::SessionMeta{};
  return records::seed_session_meta_from_manifest(*manifest, read_session_run_id(session_dir));
}

// The record as read_session_meta gives it and whether an edit may replace
// meta.json (check_replaceable's answer), from one read of the file.
struct MetaForEdit {
  records::SessionMeta meta;
  Result<void> replaceable;
};
MetaForEdit read_meta_for_edit(const fs::path& session_dir) {
  const fs::path path = session_dir / "meta.json";
  auto read = read_session_text(path);
  if (!read) return {meta_from_manifest(session_dir), replaceable_given(path, read, nullptr)};
  auto parsed = records::deserialize_session_meta(*read);
  if (parsed) return {std::move(*parsed), {}};
  return {meta_from_manifest(session_dir), replaceable_given(path, read, &parsed)};
}

// The bytes that replace the folder's meta.json with the record, once it
// may be replaced.
[[nodiscard]] Result<std::string> meta_bytes_to_write(const fs::path& path,
                                                      const records::SessionMeta& meta) {
  auto bytes = records::serialize_session_meta(meta);
  if (!bytes) return std::unexpected(RecordingError::manifest(std::move(bytes.error())));
  if (auto replaceable = check_replaceable(path); !replaceable)
    return std::unexpected(std::move(replaceable.error()));
  return std::move(*bytes);
}

// The update that mirrors the record into the folder's manifest; none when
// the folder has no manifest. `meta` outlives the update.
std::optional<ManifestUpdate> meta_mirror(const fs::path& session_dir,
                                          const records::SessionMeta& meta) {
  if (!is_regular(session_dir / "manifest.json")) return std::nullopt;
  const records::SessionMeta* record = &meta;
  // Without speakers.json the run id is the manifest's own, taken from the
  // version the update changes rather than read once more. Only the folder
  // of the handle is used: every update starts from the file.
  return ManifestUpdate{ManifestHandle{session_dir, {}},
                        [record, from_speakers = speakers_file_run_id(session_dir)](
                            records::SessionManifest& manifest) {
                          const std::optional<std::string> run_id =
                              from_speakers ? from_speakers : manifest.diarization_id;
                          records::apply_meta_to_manifest_record(*record, run_id, manifest);
                        }};
}

// Reads, changes and writes the folders at `batch` (indexes into
// `folders`), each result into `results`; the caller holds their locks.
void edit_meta_batch_locked(std::span<const fs::path> folders, std::span<const std::size_t> batch,
                            const FolderMetaChange& change, const syncsafe::ForEachIndex& spread,
                            std::vector<Result<bool>>& results) {
  struct Pending {
    std::size_t at;
    records::SessionMeta meta;
    std::string bytes;
  };
  std::vector<std::optional<Pending>> prepared(batch.size());
  syncsafe::for_each_index(spread, batch.size(), [&](std::size_t k) {
    const std::size_t at = batch[k];
    MetaForEdit read = read_meta_for_edit(folders[at]);
    const records::SessionMeta before = records::clone_session_meta(read.meta);
    change(at, read.meta);
    if (records::session_meta_eq(read.meta, before)) return;
    if (!read.replaceable) {
      results[at] = std::unexpected(std::move(read.replaceable.error()));
      return;
    }
    auto bytes = records::serialize_session_meta(read.meta);
    if (!bytes) {
      results[at] = std::unexpected(RecordingError::manifest(std::move(bytes.error())));
      return;
    }
    prepared[k] = Pending{at, std::move(read.meta), std::move(*bytes)};
  });
  std::vector<Pending> pending;
  for (auto& p : prepared)
    if (p) pending.push_back(std::move(*p));
  std::vector<syncsafe::AtomicWrite> writes;
  for (const Pending& p : pending)
    writes.push_back({folders[p.at] / "meta.json", syncsafe::as_bytes(p.bytes)});
  auto written = write_session_texts_synced(writes, spread);
  // As in a single edit, each mirror is written only once its meta.json is
  // on the disk.
  std::vector<ManifestUpdate> mirrors;
  std::vector<std::size_t> mirrored;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const std::size_t at = pending[k].at;
    if (!written[k]) {
      results[at] =
          std::unexpected(RecordingError::io(writes[k].target, std::move(written[k].error())));
      continue;
    }
    results[at] = true;
    if (auto mirror = meta_mirror(folders[at], pending[k].meta)) {
      mirrors.push_back(std::move(*mirror));
      mirrored.push_back(at);
    }
  }
  auto updated = update_session_manifests_locked(mirrors, spread);
  for (std::size_t k = 0; k < mirrored.size(); ++k) {
    if (!updated[k]) results[mirrored[k]] = std::unexpected(std::move(updated[k].error()));
  }
}

// The same, taking the folders' locks first.
void edit_meta_batch(std::span<const fs::path> folders, std::span<const std::size_t> batch,
                     const FolderMetaChange& change, const syncsafe::ForEachIndex& spread,
                     std::vector<Result<bool>>& results) {
  std::vector<fs::path> dirs;
  for (std::size_t at : batch) dirs.push_back(folders[at]);
  auto locks = lock_session_records_of_all(dirs);
  edit_meta_batch_locked(folders, batch, change, spread, results);
}

}  // namespace

std::optional<std::string> title_too_long(std::string_view title) {
  const std::size_t length = common::utf8_length(title);
  if (length <= kMaxSessionTitleChars) return std::nullopt;
  return fmt::format("a title holds at most {} characters; this one has {}", kMaxSessionTitleChars,
                     length);
}

std::expected<void, std::string> set_session_title(records::SessionMeta& meta, std::string title,
                                                   std::int64_t now) {
  if (auto refused = title_too_long(title)) return std::unexpected(std::move(*refused));
  meta.title = records::Cell{std::move(title), now, {}};
  return {};
}

std::expected<void, std::string> set_session_title(records::SessionManifest& manifest,
                                                   const std::optional<std::string>& title) {
  if (!title || common::trim_white_space(*title).empty()) return {};
  if (auto refused = title_too_long(*title)) return std::unexpected(std::move(*refused));
  manifest.title = title;
  return {};
}

records::SessionMeta read_session_meta(const fs::path& session_dir) {
  if (auto bytes = read_session_text(session_dir / "meta.json")) {
    if (auto meta = records::deserialize_session_meta(*bytes)) return std::move(*meta);
  }
  return meta_from_manifest(session_dir);
}

Result<void> write_session_meta(const fs::path& session_dir, const records::SessionMeta& meta) {
  const fs::path path = session_dir / "meta.json";
  auto bytes = meta_bytes_to_write(path, meta);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write_session_text_synced(path, *bytes); !written) {
    return std::unexpected(RecordingError::io(path, std::move(written.error())));
  }
  return apply_meta_to_manifest(session_dir, meta);
}

Result<void> apply_meta_to_manifest(const fs::path& session_dir, const records::SessionMeta& meta) {
  auto mirror = meta_mirror(session_dir, meta);
  if (!mirror) return {};
  auto updated = update_session_manifest_locked(mirror->handle, mirror->change);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

Result<void> reload_session_meta(const fs::path& session_dir) {
  auto locks = lock_session_records_of(session_dir);
  if (!is_regular(session_dir / "meta.json")) return {};
  return apply_meta_to_manifest(session_dir, read_session_meta(session_dir));
}

Result<bool> edit_session_meta(const fs::path& session_dir,
                               const std::function<void(records::SessionMeta&)>& change) {
  auto locks = lock_session_records_of(session_dir);
  return edit_session_meta_locked(session_dir, change);
}

Result<bool> edit_session_meta_locked(const fs::path& session_dir,
                                      const std::function<void(records::SessionMeta&)>& change) {
  // A batch of one: the record is read once under the locks.
  std::vector<Result<bool>> results(1, false);
  const std::size_t only = 0;
  edit_meta_batch_locked(
      std::span(&session_dir, 1), std::span(&only, 1),
      [&](std::size_t, records::SessionMeta& meta) { change(meta); }, {}, results);
  return std::move(results.front());
}

std::vector<Result<bool>> edit_session_metas(
    std::span<const fs::path> session_dirs,
    const std::function<void(records::SessionMeta&)>& change,
    const syncsafe::ForEachIndex& spread) {
  return edit_session_metas(
      session_dirs, [&](std::size_t, records::SessionMeta& meta) { change(meta); }, spread);
}

std::vector<Result<bool>> edit_session_metas_locked(std::span<const fs::path> session_dirs,
                                                    const FolderMetaChange& change,
                                                    const syncsafe::ForEachIndex& spread) {
  std::vector<Result<bool>> results(session_dirs.size(), false);
  std::vector<std::size_t> all(session_dirs.size());
  for (std::size_t at = 0; at < all.size(); ++at) all[at] = at;
  edit_meta_batch_locked(session_dirs, all, change, spread, results);
  return results;
}

std::vector<Result<bool>> edit_session_metas(std::span<const fs::path> session_dirs,
                                             const FolderMetaChange& change,
                                             const syncsafe::ForEachIndex& spread) {
  std::vector<Result<bool>> results(session_dirs.size(), false);
  // A first look without the locks (meta.json is only ever replaced whole)
  // finds the folders the change touches, so a batch holds the locks of
  // those alone; each is read and changed again under them.
  std::vector<char> changes(session_dirs.size(), 0);
  auto look = [&](std::size_t at) {
    records::SessionMeta meta = read_session_meta(session_dirs[at]);
    const records::SessionMeta before = records::clone_session_meta(meta);
    change(at, meta);
    changes[at] = records::session_meta_eq(meta, before) ? 0 : 1;
  };
  syncsafe::for_each_index(spread, session_dirs.size(), look);
  std::vector<std::size_t> changing;
  for (std::size_t at = 0; at < session_dirs.size(); ++at)
    if (changes[at] != 0) changing.push_back(at);
  for_each_record_batch(std::span<const std::size_t>(changing),
                        [&](std::span<const std::size_t> batch, std::size_t) {
                          edit_meta_batch(session_dirs, batch, change, spread, results);
                        });
  return results;
}

std::optional<records::NoteDocument> read_session_notes(const fs::path& session_dir) {
  auto bytes = read_session_text_if_present(session_dir / "notes.json");
  if (!bytes) return std::nullopt;
  return records::parse_note_document(*bytes);
}

}  // namespace tamsu::recording
