#include "tamsu/sessions/notes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotesTarget = "tamsu::sessions::notes";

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

namespace {

Result<void> write_notes_and_point_manifest(const fs::path& folder, std::string_view session_id,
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

}  // namespace

Result<void> save_session_notes(const fs::path& folder, std::string_view session_id,
                                std::string_view markdown) {
  auto saved = write_notes_and_point_manifest(folder, session_id, markdown);
  // Deleted meanwhile (from another window, by the phone's tombstone): the
  // user's own deletion, no disk fault. Asked with no lock held, once the
  // writes failed.
  if (!saved && recording::session_folder_deleted(folder))
    return std::unexpected(
        SessionError::of(SessionError::Kind::SessionNotFound, std::string(session_id)));
  return saved;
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

namespace {

// The second a note's name was made at: "tamsu-note-{seconds}", or
// "-{n}" after it for a later note of the same second.
std::optional<std::int64_t> note_name_seconds(std::string_view name) {
  std::string_view digits = name.substr(kNoteSessionPrefix.size());
  digits = digits.substr(0, digits.find('-'));
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return seconds;
}

enum class CutShort { Not, NoNotes, WithNotes };

// A temporary sibling of one of the files a creation writes, as this
// program names it ("notes.md.tmp.{pid}.{n}"), not a file-sync tool's.
bool own_temporary(std::string_view name) {
  for (std::string_view file : {kNotesFile, kManifestFile, sealfile::KEY_FILE_NAME}) {
    if (name.starts_with(file) && name.substr(file.size()).starts_with(".tmp.") &&
        syncsafe::is_temp_name(name))
      return true;
  }
  return false;
}

// What a creation cut short leaves: the key, the notes, temporary files of
// either or of the manifest. Anything else is not such a folder's; nor is
// one holding a key alone, which a file-sync tool may still be filling.
CutShort cut_short_note(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return CutShort::Not;
  if (::lstat((folder / kManifestFile).c_str(), &status) == 0 || errno != ENOENT)
    return CutShort::Not;
  bool notes = false;
  bool key = false;
  bool temporary = false;
  std::error_code ec;
  for (fs::directory_iterator at(folder, ec), end; !ec && at != end; at.increment(ec)) {
    const std::string name = at->path().filename().string();
    std::error_code type_ec;
    if (at->is_symlink(type_ec) || !at->is_regular_file(type_ec)) return CutShort::Not;
    if (name == kNotesFile) {
      notes = true;
    } else if (name == sealfile::KEY_FILE_NAME) {
      key = true;
    } else if (own_temporary(name)) {
      temporary = true;
    } else {
      return CutShort::Not;
    }
  }
  if (ec) return CutShort::Not;
  if (notes) return CutShort::WithNotes;
  return key && !temporary ? CutShort::Not : CutShort::NoNotes;
}

}  // namespace

std::vector<std::string> settle_cut_short_notes(const fs::path& sessions_root) {
  std::vector<std::string> listed;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator at(sessions_root, ec), end; !ec && at != end; at.increment(ec)) {
    const std::string name = at->path().filename().string();
    if (name.starts_with(kNoteSessionPrefix) && is_valid_session_id(name) &&
        note_name_seconds(name))
      names.push_back(name);
  }
  for (const std::string& id : names) {
    const fs::path folder = sessions_root / id;
    // The lock a creation holds from its folder's making to its manifest.
    auto lifecycle = recording::lock_session_lifecycle();
    const CutShort found = cut_short_note(folder);
    if (found == CutShort::Not) continue;
    if (found == CutShort::NoNotes) {
      if (auto removed = remove_session_dir(sessions_root, folder); !removed)
        TAMSU_WARN(kNotesTarget, "notes: {} cut short and not removed: {}", id,
                   removed.error().text);
      continue;
    }
    // Only notes that open are listed: the library would show one that
    // does not as a note that cannot be read.
    if (auto notes = sealfile::read_session_file(notes_md_path(folder)); !notes) {
      TAMSU_WARN(kNotesTarget, "notes: {} cut short; its notes do not open yet: {}", id,
                 notes.error().display());
      continue;
    }
    const records::SessionManifest manifest =
        note_session_manifest(id, *note_name_seconds(id), CreateNoteRequest{});
    if (auto stored = store_first_manifest(folder, manifest); !stored) {
      TAMSU_WARN(kNotesTarget, "notes: {} cut short; its manifest was not written: {}", id,
                 stored.error().text);
      continue;
    }
    // What the cut left of the writes.
    std::vector<fs::path> temporary;
    std::error_code listing;
    for (fs::directory_iterator at(folder, listing), end; !listing && at != end;
         at.increment(listing)) {
      if (own_temporary(at->path().filename().string())) temporary.push_back(at->path());
    }
    for (const fs::path& left : temporary) (void)syncsafe::remove_file_retrying(left);
    TAMSU_INFO(kNotesTarget, "notes: {} listed again after its creation was cut short", id);
    listed.push_back(id);
  }
  return listed;
}

}  // namespace tamsu::sessions
