// A session's own notes ("notes.md", the Markdown the user writes) and the
// sessions that hold nothing else. The text is stored exactly as given
// (line ends, surrounding blanks and an empty text included), sealed when
// the session is sealed.
//
//   auto text = load_session_notes(sealing, folder);         // "" when none
//   auto saved = save_session_notes(folder, id, markdown);   // then "updated"
//   auto id = create_note_session(sealing, root, request, now);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sessions/store.hpp"

namespace tamsu::sealfile {
class SealingState;
}

namespace tamsu::sessions {

inline constexpr std::string_view kNoteSessionPrefix = "tamsu-note-";

// Nothing to do while a content key is held; else the folder's own key
// must be had (cached or unwrapped), or VaultLocked.
[[nodiscard]] Result<void> require_session_key(sealfile::SealingState& sealing,
                                               const std::filesystem::path& folder);

// "" when the folder or its notes are missing; Io with the error's text
// for a file that cannot be read or is not UTF-8.
[[nodiscard]] Result<std::string> load_session_notes(sealfile::SealingState& sealing,
                                                     const std::filesystem::path& folder);

// Replaces "notes.md" (Io on failure, the manifest untouched), then points
// the manifest at it when it does not yet name a notes file. A manifest
// failure comes after the notes are written and leaves them. A failure
// because the session's folder is gone (deleted meanwhile) is
// SessionNotFound with the id; a missing file of a session still there
// stays the error it is.
[[nodiscard]] Result<void> save_session_notes(const std::filesystem::path& folder,
                                              std::string_view session_id,
                                              std::string_view markdown);

struct CreateNoteRequest {
  // None, or only white space: no title. Otherwise stored as received.
  std::optional<std::string> title;
  std::string notes_md;
  // Stored as received.
  std::vector<std::string> tag_ids;
};

// The manifest of a new note-only session created at `now`.
records::SessionManifest note_session_manifest(std::string_view session_id, std::int64_t now,
                                               const CreateNoteRequest& request);

// Creates "tamsu-note-{now}" (or the next free "-{n}") with its manifest
// and notes and returns its id. Refused with VaultLocked before anything
// is created while no content key is held: the new session could not be
// read back until one is; a title longer than
// `recording::kMaxSessionTitleChars` is refused with Config and the reason.
[[nodiscard]] Result<std::string> create_note_session(sealfile::SealingState& sealing,
                                                      const std::filesystem::path& sessions_root,
                                                      const CreateNoteRequest& request,
                                                      std::int64_t now);

// A note whose creation was killed after its folder was made and before
// its manifest was in place: no listing shows it. Each "tamsu-note-…"
// folder without a manifest that holds nothing but its key, its notes and
// this program's temporary files of them is settled: one whose "notes.md"
// opens gets its manifest (made at the second its name carries, no title,
// no tags) and is listed again, nothing of the user's lost; one cut short
// before its notes were in place (empty, or only a temporary file beside
// the key) is removed. A key alone, which a file-sync tool may still be
// filling in, and notes that do not open (no key yet) are left for a later
// run. Under the session lifecycle lock, so never beside a creation. The
// ids listed again.
std::vector<std::string> settle_cut_short_notes(const std::filesystem::path& sessions_root);

}  // namespace tamsu::sessions
