// The small shared operations through which commands and other subsystems
// find the profile's session folders and read or write their standard
// files. Every read goes through read_session_file and every write through
// write_session_bytes, so sealed and plain sessions read alike; nothing is
// cached. Folder-based: the caller resolves a session id to its folder
// (the command layer's one resolver checks the id and refuses links).
//
//   auto manifest = load_manifest_by_session_id(folder, id);   // v0/v1 refused
//   auto md = read_session_markdown(folder, MarkdownMode::NonBlank);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sessions {

struct SessionError {
  // VaultLocked: no content key is held and the session's own key cannot
  // be had. Busy: the session is being recorded, finalized or transcribed,
  // so an edit of its audio is refused (the text is the session id).
  enum class Kind { SessionNotFound, Io, Config, Transcript, VaultLocked, Recording, Busy };
  Kind kind = Kind::Config;
  // The session id for SessionNotFound, else the message.
  std::string text;

  static SessionError of(Kind kind, std::string text) { return {kind, std::move(text)}; }
  bool operator==(const SessionError&) const = default;
};

template <class T>
using Result = std::expected<T, SessionError>;

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kTranscriptFile = "transcript.json";
inline constexpr std::string_view kDedupTranscriptFile = "transcript.dedup.json";
inline constexpr std::string_view kTranscriptMarkdownFile = "transcript.md";
inline constexpr std::string_view kNotesFile = "notes.md";

// What a step that works on the transcript answers for a meeting that has
// none yet (imported, recorded audio-only, or still being transcribed).
inline constexpr std::string_view kNoTranscriptYetText =
    "This meeting has no transcript yet. Transcribe it first.";

// The folders directly under the root that are real folders (not links),
// not hidden, and hold a regular "manifest.json", in directory order. A
// missing root lists as empty; a read of the root that fails, also part
// way, is the error. `without_manifest`, when given, receives the real,
// visible folders left out for want of that manifest.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, syncsafe::IoError>
list_session_dirs(const std::filesystem::path& sessions_root,
                  std::vector<std::filesystem::path>* without_manifest = nullptr);

// The manifest, or nothing when it is missing, unreadable or undecodable.
std::optional<records::SessionManifest> read_manifest_in_dir(const std::filesystem::path& folder);

// The manifest of a layout this build can place times and tracks in:
// Config "read manifest: {}", "parse manifest: {}", or "session {id}:
// manifest schema v{n} unsupported" for versions 0 and 1.
[[nodiscard]] Result<records::SessionManifest> read_manifest_checked(
    const std::filesystem::path& folder, std::string_view session_id);
// The same with "read {path}: {}" and "... unsupported (expected v4)".
[[nodiscard]] Result<records::SessionManifest> load_manifest_by_session_id(
    const std::filesystem::path& folder, std::string_view session_id);

// Replaces the manifest through the manifest store's read-modify-write
// (under its lock), so a writer racing with this one is not lost.
[[nodiscard]] Result<void> write_manifest_by_session_id(const std::filesystem::path& folder,
                                                        const records::SessionManifest& manifest);

// Adds the integration id to `sent_integration_ids` once; applied to the
// manifest's current version under the manifest lock.
[[nodiscard]] Result<void> mark_integration_sent(const std::filesystem::path& folder,
                                                 std::string_view session_id,
                                                 std::string_view integration_id);

// "transcript.dedup.json" when it is a regular file, else "transcript.json"
// when that is, else nothing.
std::optional<std::filesystem::path> session_transcript_path(const std::filesystem::path& folder);

// A session transcript file (sealed or plain) read and decoded; none when
// it is missing, unreadable or not a transcript.
std::optional<records::SessionTranscript> read_session_transcript(
    const std::filesystem::path& path);

// Whether the session has a transcript: "transcript.dedup.json" is a
// regular file, else "transcript.json" reads and decodes.
bool session_has_transcript(const std::filesystem::path& folder);

// A non-empty speaker map, or a segment with a speaker id in either
// transcript file.
bool session_has_speaker_attribution(const std::filesystem::path& folder);

// Whether the best transcript has segments and none of them carries a
// speaker: what tells finalization to diarize and live naming to go on
// showing its own names. No transcript, one that cannot be read, or one
// without segments: false.
bool transcript_lacks_speakers(const std::filesystem::path& folder);

// The text of one part a payload may carry (summary, notes, transcript)
// when it is selected and the file reads as non-blank UTF-8; the label is
// then added to `included`. The text is answered as stored.
std::optional<std::string> read_included_part_text(const std::filesystem::path& folder,
                                                   std::vector<std::string>& included,
                                                   bool selected, std::string_view label,
                                                   std::string_view file_name);

enum class MarkdownMode {
  // "transcript.md" as it is.
  Raw,
  // "transcript.md" when it is a regular file, else "notes.md"; blank is
  // none, and so is a file that does not read.
  TranscriptOrNotes,
  // "transcript.md"; blank is none.
  NonBlank,
};
std::optional<std::string> read_session_markdown(const std::filesystem::path& folder,
                                                 MarkdownMode mode);
// The transcript-or-notes text, telling what is not there from what does
// not read: none when the file is missing or blank; the I/O error when it is
// there but cannot be read (a key not held, a file cut short). Bytes that
// are not UTF-8 read as U+FFFD, the rest of the text as it is.
[[nodiscard]] std::expected<std::optional<std::string>, syncsafe::IoError> read_transcript_or_notes(
    const std::filesystem::path& folder);

[[nodiscard]] std::expected<void, syncsafe::IoError> write_transcript_md(
    const std::filesystem::path& folder, std::string_view markdown);

// Chunk index to its start on the session timeline; empty without a
// readable manifest.
std::map<std::uint32_t, std::uint32_t> load_manifest_chunk_map(const std::filesystem::path& folder);
// Cluster id to display name from the speaker map; empty without a
// readable manifest.
std::map<std::uint32_t, std::string> load_manifest_speaker_map(const std::filesystem::path& folder);

// The Markdown of the best transcript, with the errors below.
[[nodiscard]] Result<std::string> render_session_transcript_markdown(
    const std::filesystem::path& folder, const std::map<std::uint32_t, std::uint32_t>& chunk_map);
// Renders the best transcript to "transcript.md". Config "{folder}: no
// transcript to render" or "parse transcript: {}"; Io for the file.
[[nodiscard]] Result<void> session_transcript_markdown(
    const std::filesystem::path& folder, const std::map<std::uint32_t, std::uint32_t>& chunk_map);
// The same with the manifest's chunk map, under the session mutation lock
// (a caller that holds it calls `session_transcript_markdown`);
// SessionNotFound when the folder is not a directory.
[[nodiscard]] Result<void> rerender_transcript_md(const std::filesystem::path& folder,
                                                  std::string_view session_id);
// The same after a change that stays saved whatever the rendering does;
// `kept` says what was saved, in the user's words ("the name is saved"). A
// Markdown that was not written still shows what was there before to the
// search and the questions: Io "{kept}, but transcript.md was not written
// again: {}", and asking again renders it. Nothing to render is no failure.
[[nodiscard]] Result<void> rerender_after_saved_change(const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       std::string_view kept);

std::filesystem::path notes_md_path(const std::filesystem::path& folder);

// The first manifest of a folder that has none yet (a new session): the
// manifest store's writer (sealed when the session is, synced) under the
// manifest lock, since the read-modify-write path needs a manifest to start
// from. Config "encode manifest: {}"; Io.
[[nodiscard]] Result<void> store_first_manifest(const std::filesystem::path& folder,
                                                const records::SessionManifest& manifest);

// Creates "{prefix}{number}", else "{prefix}{number}-2" … "-1000", under
// the root, each with one mkdir that fails when the folder exists, so two
// callers at once never share a name. The prefix is the caller's own fixed
// text. Io "mkdir sessions: {}", "mkdir session: {}" or "mkdir session: {}
// and 999 names after it are taken".
[[nodiscard]] Result<std::string> create_unique_session_dir(
    const std::filesystem::path& sessions_root, std::string_view prefix, std::int64_t number);
// The same for ids that stay "{prefix}{seconds}": "{prefix}{number}", else
// the next free number ("{prefix}{number + 1}", …).
[[nodiscard]] Result<std::string> create_next_free_session_dir(
    const std::filesystem::path& sessions_root, std::string_view prefix, std::int64_t number);

}  // namespace tamsu::sessions
