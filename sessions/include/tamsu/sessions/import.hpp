// Sessions that the recorder never made: an audio file of a meeting (its one
// chunk's far-end track, not finalized, for the finalization to take up)
// and a finished meeting handed over as Markdown by an assistant (no audio,
// finalized at once).
//
//   auto imported = import_audio_file({root, picked_path, request, now});
//   auto id = import_session({root, request, now, known_tags}, sealing);
//
// Neither lets a deletion meet a half-made folder, nor the library list a
// session before all of it is written; a failure on the way removes what it
// made again. Each takes the session lifecycle lock only to make its folder
// (empty: the library lists none without a manifest) and at the end to move
// the hidden staging folder ".{id}.importing", where it wrote everything,
// over it, so an audio file that takes minutes to write keeps no other
// session's writer waiting. What a kill leaves of either is hidden, and
// goes at the next start's clean-up of imports cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sessions/store.hpp"

namespace tamsu::sealfile {
class SealingState;
}

namespace tamsu::sessions {

inline constexpr std::string_view kImportPrefix = "tamsu-import-";
inline constexpr std::string_view kImportedFileKind = "imported_file";

// A meeting time is taken from 2000-01-01 to two days from now.
inline constexpr std::int64_t kEarliestMeetingTime = 946684800;
inline constexpr std::int64_t kMeetingTimeAhead = 172800;
inline constexpr std::string_view kMeetingTimeRefused =
    "That date doesn't look right — pick a date between 2000 and now.";

struct ImportAudioRequest {
  std::string audio_path;
  std::optional<std::string> title;
  std::vector<std::string> tag_ids;
  std::string notes_md;
  std::optional<std::uint32_t> expected_speakers;
};

struct ImportAudioResult {
  std::string session_id;
  bool quality_ok = false;
  std::string quality_note;
  float duration_secs = 0;
};

struct AudioImport {
  std::filesystem::path sessions_root;
  // The file to read: the pick the command layer checked and claimed.
  std::filesystem::path source;
  ImportAudioRequest request;
  std::int64_t now = 0;
};

// Config "import audio: {}" when the file does not decode; Io "mkdir chunk:
// {}", "write wav: {}", "write notes.md: {}"; the folder creation's and
// manifest's errors.
[[nodiscard]] Result<ImportAudioResult> import_audio_file(const AudioImport& import);

// Whether an entry of the sessions folder is an import's staging folder,
// ".{id}.importing" (a phone session's first import fills one too): no
// session while it lives, and gone or moved into place when it ends.
bool is_import_staging(std::string_view name);

// Whether an import (of either kind) runs in this process, from its first
// step to its last write: a profile move, which copies the files, waits for
// none to run.
bool import_running();
// Counts an import (this file's or a phone session's) for `import_running`
// while it lives.
class ImportRunning {
 public:
  ImportRunning();
  ~ImportRunning();
  ImportRunning(const ImportRunning&) = delete;
  ImportRunning& operator=(const ImportRunning&) = delete;
};

std::string import_audio_result_json(const ImportAudioResult& result);

// Io "write wav: {}".
[[nodiscard]] Result<void> write_wav_16k(const std::filesystem::path& path,
                                         std::span<const std::int16_t> samples);

struct ImportSessionRequest {
  std::optional<std::string> title = {};
  std::vector<std::string> tag_ids = {};
  std::optional<std::int64_t> occurred_at = {};
  std::optional<std::string> transcript_md = {};
  std::optional<std::string> summary_md = {};
  std::optional<std::string> notes_md = {};
};

// Each text is refused above this many bytes.
inline constexpr std::size_t kMaxImportedTextBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kNothingToImport =
    "import_session: need at least one of transcript_md / summary_md / notes_md";

struct MarkdownImport {
  std::filesystem::path sessions_root;
  ImportSessionRequest request;
  std::int64_t now = 0;
  // The given tag ids as the tag store knows them (unknown ones dropped).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> known_tag_ids;
};

// The new id. VaultLocked without a content key; Config kNothingToImport,
// "import_session: {field} is larger than 4 MiB", kMeetingTimeRefused; Io
// "write {}: {}".
[[nodiscard]] Result<std::string> import_session(sealfile::SealingState& sealing,
                                                 const MarkdownImport& import);

// "summary.json" (a record by the producer "import") and "summary.md".
[[nodiscard]] Result<void> write_imported_summary(const std::filesystem::path& folder,
                                                  std::string_view session_id,
                                                  std::string_view markdown, std::int64_t now);

}  // namespace tamsu::sessions
