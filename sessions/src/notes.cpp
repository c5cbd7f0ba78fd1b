#include "tamsu/sessions/notes.hpp"

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

SessionError notes_io_error(std::string text) {
  return SessionError::of(SessionError::Kind::Io, std::move(text));
}

SessionError from_recording(const recording::RecordingError& error) {
  const bool file = error.kind() == recording::RecordingError::Kind::Io;
  return SessionError::of(file ? SessionError::Kind::Io : SessionError::Kind::Config,
                          error.to_string());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

Result<void> require_session_key(sealfile::SealingState& sealing, const fs::path& folder) {
  if (sealing.has_content_keys()) return {};
  if (auto key = sealing.session_key_for_folder(folder); !key)
    return std::unexpected(SessionError::of(SessionError::Kind::VaultLocked, {}));
  return {};
}

Result<std::string> load_session_notes(sealfile::SealingState& sealing, const fs::path& folder) {
  if (auto keyed = require_session_key(sealing, folder); !keyed)
    return std::unexpected(keyed.error());
  auto bytes = sealfile::read_session_file(notes_md_path(folder));
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::string();
    return std::unexpected(notes_io_error(bytes.error().display()));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text))
    return std::unexpected(notes_io_error("stream did not contain valid UTF-8"));
  return text;
}

Result<void> save_session_notes(const fs::path& folder, std::string_view session_id,
                                std::string_view markdown) {
  if (auto written = sealfile::write_session_bytes(notes_md_path(folder), bytes_of(markdown));
      !written)
    return std::unexpected(notes_io_error(written.error().display()));
  auto manifest = load_manifest_by_session_id(folder, session_id);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->notes_md_relative) return {};
  // Applied to the manifest's current version, so a field another writer
  // set since the read above is kept; a notes path set meanwhile stays.
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(from_recording(handle.error()));
  auto updated = recording::update_session_manifest(*handle, [](records::SessionManifest& current) {
    if (!current.notes_md_relative) current.notes_md_relative = std::string(kNotesFile);
  });
  if (!updated) return std::unexpected(from_recording(updated.error()));
  return {};
}

records::SessionManifest note_session_manifest(std::string_view session_id, std::int64_t now,
                                               const CreateNoteRequest& request) {
  records::SessionManifest manifest;
  manifest.schema_version = records::kManifestSchemaVersion;
  manifest.session_id = std::string(session_id);
  manifest.created_at_unix_seconds = now;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  manifest.aec_mode = records::AecMode::Disabled;
  manifest.finalized_at_unix_seconds = now;
  if (request.title && !common::trim_white_space(*request.title).empty())
    manifest.title = request.title;
  manifest.meeting_id = recording::new_uuid_string();
  manifest.tag_ids = request.tag_ids;
  manifest.notes_md_relative = std::string(kNotesFile);
  manifest.single_local_speaker = true;
  return manifest;
}

Result<std::string> create_note_session(sealfile::SealingState& sealing,
                                        const fs::path& sessions_root,
                                        const CreateNoteRequest& request, std::int64_t now) {
  if (!sealing.has_content_keys())
    return std::unexpected(SessionError::of(SessionError::Kind::VaultLocked, {}));
  if (request.title) {
    if (auto refused = recording::title_too_long(*request.title))
      return std::unexpected(SessionError::of(SessionError::Kind::Config, std::move(*refused)));
  }
  // A folder is made, filled and seen whole: never beside a deletion.
  auto lifecycle = recording::lock_session_lifecycle();
  auto id = create_unique_session_dir(sessions_root, kNoteSessionPrefix, now);
  if (!id) return std::unexpected(id.error());
  const fs::path folder = sessions_root / *id;
  // A note the disk refused goes again whole: its manifest alone would list
  // a note without its notes, and the folder alone would hold its key.
  const auto refused = [&](SessionError error) -> Result<std::string> {
    (void)remove_session_dir(sessions_root, folder);
    return std::unexpected(std::move(error));
  };
  // The notes go first and the manifest, which makes the folder a session
  // the library lists, last: a process killed between the two leaves a
  // folder no listing shows, never a note session without its notes. The
  // first sealed write makes the folder's key.json before any content
  // reaches it.
  if (auto written =
          sealfile::write_session_bytes(notes_md_path(folder), bytes_of(request.notes_md));
      !written)
    return refused(notes_io_error(fmt::format("write notes.md: {}", written.error().display())));
  if (auto stored = store_first_manifest(folder, note_session_manifest(*id, now, request)); !stored)
    return refused(stored.error());
  return *id;
}

}  // namespace tamsu::sessions
