#include "tamsu/recording/session_meta_store.hpp"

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
// a record that was derived without it.
[[nodiscard]] Result<void> check_replaceable(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto bytes = read_session_text(path);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return {};
    return std::unexpected(RecordingError::io(
        path, syncsafe::IoError::with_message(bytes.error().kind(),
                                              "cannot be read (" + bytes.error().display() +
                                                  "); kept as it is rather than replaced")));
  }
  if (auto meta = records::deserialize_session_meta(*bytes); !meta) {
    return std::unexpected(RecordingError::io(
        path, syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                              "does not read (" + meta.error().to_string() +
                                                  "); kept as it is rather than replaced")));
  }
  return {};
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
  auto manifest = try_load_session_manifest(session_dir);
  if (!manifest) return records::SessionMeta{};
  return records::seed_session_meta_from_manifest(*manifest, read_session_run_id(session_dir));
}

Result<void> write_session_meta(const fs::path& session_dir, const records::SessionMeta& meta) {
  auto bytes = records::serialize_session_meta(meta);
  if (!bytes) return std::unexpected(RecordingError::manifest(std::move(bytes.error())));
  const fs::path path = session_dir / "meta.json";
  if (auto replaceable = check_replaceable(path); !replaceable) return replaceable;
  if (auto written = write_session_text_synced(path, *bytes); !written) {
    return std::unexpected(RecordingError::io(path, std::move(written.error())));
  }
  return apply_meta_to_manifest(session_dir, meta);
}

Result<void> apply_meta_to_manifest(const fs::path& session_dir, const records::SessionMeta& meta) {
  if (!is_regular(session_dir / "manifest.json")) return {};
  const std::optional<std::string> run_id = read_session_run_id(session_dir);
  auto handle = load_session_manifest(session_dir);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto updated = update_session_manifest_locked(*handle, [&](records::SessionManifest& manifest) {
    records::apply_meta_to_manifest_record(meta, run_id, manifest);
  });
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
  records::SessionMeta meta = read_session_meta(session_dir);
  const records::SessionMeta before = records::clone_session_meta(meta);
  change(meta);
  if (records::session_meta_eq(meta, before)) return false;
  if (auto written = write_session_meta(session_dir, meta); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

std::optional<records::NoteDocument> read_session_notes(const fs::path& session_dir) {
  auto bytes = read_session_text_if_present(session_dir / "notes.json");
  if (!bytes) return std::nullopt;
  return records::parse_note_document(*bytes);
}

}  // namespace tamsu::recording
