/*
 * Turns an audio file or a set of Markdown texts into a new sealed session folder. Both imports
 * check the request first, then claim a name with an empty folder, write their files into a hidden
 * staging folder and rename that over the empty one. StagedImport owns the two folders in between,
 * so a return before its commit takes them away again. The manifest fields common to both imports
 * are filled in one place and each import adds its own. A process-wide count tells other code
 * whether an import is under way.
 */
#include "tamsu/sessions/import.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "tamsu/common/staging_name.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/summarize/markdown.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

// Goes into both the manifest and the WAV file, so the two agree. Nothing here resamples: samples
// given to write_wav_16k must already be at this rate.
constexpr std::uint32_t kImportRate = 16000;

SessionError import_error(SessionError::Kind kind, std::string text) {
  return SessionError::of(kind, std::move(text));
}

// An absent text and one of white space alone count the same, so " \n" is blank.
bool non_blank(const std::optional<std::string>& text) {
  return text && !common::trim_white_space(*text).empty();
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A count and not a flag, because imports may overlap: when one of two ends, the count drops from
// 2 to 1 and import_running() still answers true.
std::atomic<int> g_imports_running{0};

// An import's files go into the hidden staging folder ".{id}.importing",
// which shares the session's key, while the session's own folder, made
// empty at the start, keeps its name taken; neither is a session the
// library lists, so an import stopped part way (a failed write, a kill)
// never shows a session without what it was given. Only the move of the
// staging folder over the empty one is made under the lifecycle lock, so an
// hour's file keeps no other session's writer waiting. Unless that move
// happened, both go again (after a kill, at the next start's clean-up of
// imports cut short).
class StagedImport {
 public:
  // Builds paths only and touches no disk. The folder named by the id must already exist, made by
  // take_import_folder.
  StagedImport(fs::path root, const std::string& id)
      : root_(std::move(root)),
        folder_(root_ / id),
        staging_(root_ / common::import_staging_name(id)) {}
  // A copy's destructor would delete the staging folder while the other object was still filling
  // it.
  StagedImport(const StagedImport&) = delete;
  StagedImport& operator=(const StagedImport&) = delete;
  // The staged files, which may be large, are deleted before the lifecycle lock is taken, so that
  // other sessions wait only for the rmdir. The rmdir fails on a folder that holds anything, which
  // leaves such a folder alone.
  ~StagedImport() {
    if (committed_) return;
    remove_staging();
    auto lifecycle = recording::lock_session_lifecycle();
    // Only while it is still the empty folder this import made.
    (void)::rmdir(folder_.c_str());
  }

  const fs::path& staging() const { return staging_; }

  // Must run before anything is written to staging(). Starting from an empty folder matters
  // because commit() moves whatever is in there into the session.
  Result<void> make_staging() {
    // Left by an import that did not live to finish: nothing else writes
    // there.
    remove_staging();
    if (auto made = syncsafe::create_dir_all_retrying(staging_); !made)
      return std::unexpected(import_error(
          SessionError::Kind::Io, fmt::format("mkdir staging: {}", made.error().display())));
    return {};
  }

  // Call it last: after it succeeds the path from staging() names nothing. On failure the
  // destructor still clears both folders.
  Result<void> commit() {
    {
      // The inner block ends the lock before the sync of the root below, which can be slow and
      // needs no exclusion.
      auto lifecycle = recording::lock_session_lifecycle();
      // The rename replaces the folder only while it is empty.
      if (auto moved = syncsafe::rename_retrying(staging_, folder_); !moved)
        return std::unexpected(
            import_error(SessionError::Kind::Io,
                         fmt::format("move the import into place: {}", moved.error().display())));
      // Set as soon as the rename has succeeded, since from here the destructor must not touch the
      // session. What follows cannot fail the import.
      committed_ = true;
    }
    // The staging path is gone, so a key remembered under it would be stale if the same name were
    // staged again.
    sealfile::sealing_state().forget_session_key(staging_);
    (void)syncsafe::sync_folder_retrying(root_);
    return {};
  }

 private:
  void remove_staging() {
    // The link itself is looked at, not its target, so a dangling link still counts as present and
    // is removed. An error other than "not found" also goes on to the removal.
    std::error_code ec;
    if (fs::symlink_status(staging_, ec).type() == fs::file_type::not_found) return;
    (void)syncsafe::remove_dir_all_retrying(staging_);
    sealfile::sealing_state().forget_session_key(staging_);
  }

  // Must stay declared first: the constructor moves its argument in here and then builds the other
  // two paths from this member, in declaration order.
  fs::path root_;
  fs::path folder_;
  fs::path staging_;
  bool committed_ = false;
};

// The session's own folder of an import, made empty under the lifecycle
// lock so that its name is taken while the import's files are staged.
Result<std::string> take_import_folder(const fs::path& sessions_root, std::int64_t now) {
  auto lifecycle = recording::lock_session_lifecycle();
  return create_unique_session_dir(sessions_root, kImportPrefix, now);
}

// Holds what both imports share. The audio import adds its kind and chunk afterwards, the Markdown
// import its finalized time.
records::SessionManifest imported_manifest(std::string_view id, std::int64_t created,
                                           const std::optional<std::string>& title,
                                           const std::vector<std::string>& tag_ids,
                                           bool has_notes) {
  records::SessionManifest m;
  m.schema_version = records::kManifestSchemaVersion;
  m.session_id = std::string(id);
  m.created_at_unix_seconds = created;
  m.sample_rate = kImportRate;
  m.channels = 1;
  m.aec_mode = records::AecMode::Disabled;
  if (non_blank(title)) m.title = title;
  m.meeting_id = recording::new_uuid_string();
  m.tag_ids = tag_ids;
  // Only names the notes file. The caller has to write it before the commit, deciding by the same
  // blank test, or the manifest would point at nothing.
  if (has_notes) m.notes_md_relative = std::string(kNotesFile);
  m.single_local_speaker = true;
  return m;
}

// The path goes into the error text, and as a path may hold bytes that are not UTF-8 it is
// converted lossily first.
Result<void> write_session_text(const fs::path& path, std::string_view text) {
  if (auto written = sealfile::write_session_bytes(path, text_bytes(text)); !written)
    return std::unexpected(import_error(
        SessionError::Kind::Io,
        fmt::format("write {}: {}", common::utf8_lossy(path.native()), written.error().display())));
  return {};
}

}  // namespace

Result<void> write_wav_16k(const fs::path& path, std::span<const std::int16_t> samples) {
  if (auto written = sealfile::write_session_file_atomic({path, samples, kImportRate}); !written)
    return std::unexpected(import_error(SessionError::Kind::Io,
                                        fmt::format("write wav: {}", written.error().display())));
  return {};
}

bool is_import_staging(std::string_view name) { return common::is_import_staging_name(name); }

bool import_running() { return g_imports_running.load() > 0; }

ImportRunning::ImportRunning() { g_imports_running.fetch_add(1); }
ImportRunning::~ImportRunning() { g_imports_running.fetch_sub(1); }

Result<ImportAudioResult> import_audio_file(const AudioImport& import) {
  // Declared first and so destroyed last: import_running() stays true until StagedImport has
  // finished its own clean-up.
  const ImportRunning running;
  // Refused before an hour's audio is decoded for a session it cannot name.
  records::SessionManifest titled;
  // A scratch manifest takes the title so that the usual title rules apply. The accepted title is
  // read back from it when the real manifest is built.
  if (auto set = recording::set_session_title(titled, import.request.title); !set)
    return std::unexpected(import_error(SessionError::Kind::Config, std::move(set.error())));
  auto audio = recording::decode_audio_file(import.source);
  // A file that holds no samples is imported all the same, and said to be
  // empty.
  if (!audio && audio.error().kind() == recording::AudioImportError::Kind::NoAudio)
    audio = recording::condition_imported_audio(recording::DecodedAudio{});
  if (!audio)
    return std::unexpected(import_error(
        SessionError::Kind::Config, fmt::format("import audio: {}", audio.error().to_string())));
  const ImportAudioRequest& request = import.request;
  // A clock before 1970 is raised to 0, so neither the folder name nor the times are built from a
  // negative number.
  const std::int64_t now = std::max<std::int64_t>(import.now, 0);

  auto id = take_import_folder(import.sessions_root, now);
  if (!id) return std::unexpected(id.error());
  // Stands directly after the folder is taken, so that each failing return below removes both
  // folders.
  StagedImport staged(import.sessions_root, *id);
  if (auto made = staged.make_staging(); !made) return std::unexpected(made.error());
  const fs::path& folder = staged.staging();
  if (auto chunk = syncsafe::create_dir_all_retrying(folder / "chunks" / "0001"); !chunk)
    return std::unexpected(import_error(SessionError::Kind::Io,
                                        fmt::format("mkdir chunk: {}", chunk.error().display())));
  if (auto written = write_wav_16k(folder / "chunks/0001/system.wav", audio->samples); !written)
    return std::unexpected(written.error());

  // The trimmed text only decides whether there are notes. When there are, they are written as
  // given, whereas import_session stores them trimmed.
  const bool has_notes = !common::trim_white_space(request.notes_md).empty();
  records::SessionManifest manifest =
      imported_manifest(*id, now, titled.title, request.tag_ids, has_notes);
  // Zero speakers means no expectation, so the field stays unset just as when it was not sent.
  if (request.expected_speakers && *request.expected_speakers != 0)
    manifest.expected_speakers = request.expected_speakers;
  manifest.recording_kind = std::string(kImportedFileKind);
  // Whole seconds, rounded down but at least 1: 2.9 s gives 2, while 0.4 s or an empty file gives
  // 1. The chunk's end is then later than its start even without sound.
  const auto length = static_cast<std::uint64_t>(std::max(audio->duration_secs, 1.0F));
  records::ChunkManifest chunk;
  chunk.index = 1;
  chunk.started_at_unix_seconds = now;
  chunk.ended_at_unix_seconds = now + static_cast<std::int64_t>(length);
  chunk.duration_seconds = length;
  // Named although no microphone track is written: an import has just the system track.
  chunk.mic_wav_relative = "chunks/0001/mic.wav";
  chunk.system_wav_relative = "chunks/0001/system.wav";
  // The exact length, so the timeline does not round it to whole seconds.
  chunk.system_samples = audio->samples.size();
  chunk.audio_samples = audio->samples.size();
  manifest.chunks.push_back(std::move(chunk));
  if (auto stored = store_first_manifest(folder, manifest); !stored)
    return std::unexpected(stored.error());
  if (has_notes) {
    if (auto written =
            sealfile::write_session_bytes(notes_md_path(folder), text_bytes(request.notes_md));
        !written)
      return std::unexpected(import_error(
          SessionError::Kind::Io, fmt::format("write notes.md: {}", written.error().display())));
  }
  if (auto committed = staged.commit(); !committed) return std::unexpected(committed.error());
  return ImportAudioResult{*id, audio->quality_ok, audio->quality_note, audio->duration_secs};
}

// If the writer cannot finish, the result is the JSON literal null, so the caller still gets a
// valid document.
std::string import_audio_result_json(const ImportAudioResult& result) {
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  w.member("session_id", result.session_id);
  w.member("quality_ok", result.quality_ok);
  w.member("quality_note", result.quality_note);
  w.key("duration_secs");
  w.write_f32(result.duration_secs);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

// Stores the same Markdown twice, once inside the structured summary and once as plain text. A
// failure between the two leaves only the JSON, so the folder should be a staging one that is
// dropped on error.
Result<void> write_imported_summary(const fs::path& folder, std::string_view session_id,
                                    std::string_view markdown, std::int64_t now) {
  const records::SessionSummary summary =
      summarize::summary_from_user_edit(session_id, "import", markdown, now);
  if (auto written = write_session_text(folder / "summary.json", records::summary_to_json(summary));
      !written)
    return written;
  return write_session_text(folder / "summary.md", markdown);
}

// All refusals come before the folder is taken, so a refused request leaves nothing on disk.
Result<std::string> import_session(sealfile::SealingState& sealing, const MarkdownImport& import) {
  const ImportRunning running;
  const ImportSessionRequest& request = import.request;
  // Checked before the request itself, so a locked vault is reported whatever else is wrong with
  // it.
  if (!sealing.has_content_keys())
    return std::unexpected(import_error(SessionError::Kind::VaultLocked, {}));
  records::SessionManifest titled;
  if (auto set = recording::set_session_title(titled, request.title); !set)
    return std::unexpected(import_error(SessionError::Kind::Config, std::move(set.error())));
  // Pointers into the request, which outlives the loop, spare copying texts that may be megabytes
  // long.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"transcript_md", &request.transcript_md},
      {"summary_md", &request.summary_md},
      {"notes_md", &request.notes_md}};
  bool any = false;
  // Runs through all three even after a non-blank one is found, because a later text may still be
  // too large. The size is taken before trimming.
  for (const auto& [field, text] : texts) {
    if (*text && (*text)->size() > kMaxImportedTextBytes)
      return std::unexpected(
          import_error(SessionError::Kind::Config,
                       fmt::format("import_session: {} is larger than 4 MiB", field)));
    any = any || non_blank(*text);
  }
  if (!any)
    return std::unexpected(import_error(SessionError::Kind::Config, std::string(kNothingToImport)));
  const std::int64_t now = std::max<std::int64_t>(import.now, 0);
  // Both limits are themselves allowed, and the upper one moves with the clamped import time.
  if (request.occurred_at && (*request.occurred_at < kEarliestMeetingTime ||
                              *request.occurred_at > now + kMeetingTimeAhead))
    return std::unexpected(
        import_error(SessionError::Kind::Config, std::string(kMeetingTimeRefused)));
  // Without a lookup to vouch for them the requested tags are dropped, not stored unchecked.
  const std::vector<std::string> tags =
      import.known_tag_ids ? import.known_tag_ids(request.tag_ids) : std::vector<std::string>{};

  auto id = take_import_folder(import.sessions_root, now);
  if (!id) return std::unexpected(id.error());
  StagedImport staged(import.sessions_root, *id);
  if (auto made = staged.make_staging(); !made) return std::unexpected(made.error());
  const fs::path& folder = staged.staging();
  // The meeting's own time becomes the creation time if given, while the folder was named from the
  // import time. The two can lie years apart.
  records::SessionManifest manifest = imported_manifest(
      *id, request.occurred_at.value_or(now), titled.title, tags, non_blank(request.notes_md));
  // Marks the session as finished at once. An audio import leaves this unset.
  manifest.finalized_at_unix_seconds = now;
  if (auto stored = store_first_manifest(folder, manifest); !stored)
    return std::unexpected(stored.error());
  if (non_blank(request.transcript_md)) {
    if (auto written = write_session_text(folder / kTranscriptMarkdownFile,
                                          common::trim_white_space(*request.transcript_md));
        !written)
      return std::unexpected(written.error());
  }
  // The same test that told the manifest about notes, so the name there and the file here come
  // together or not at all.
  if (non_blank(request.notes_md)) {
    if (auto written =
            write_session_text(notes_md_path(folder), common::trim_white_space(*request.notes_md));
        !written)
      return std::unexpected(written.error());
  }
  if (non_blank(request.summary_md)) {
    if (auto written =
            write_imported_summary(folder, *id, common::trim_white_space(*request.summary_md), now);
        !written)
      return std::unexpected(written.error());
  }
  if (auto committed = staged.commit(); !committed) return std::unexpected(committed.error());
  return *id;
}

}  // namespace tamsu::sessions
