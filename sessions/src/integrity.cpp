/*
 * Finds the derived files a finalized session lacks and builds them again, the Markdown and the
 * Opus audio here and the rest through callbacks the caller supplies. find_missing_artifacts gives
 * an ordered list and repair_artifact carries out one entry. Three loops join the two: after an
 * edit, on a request for one session, and in a sweep over a sessions folder. The list's order
 * matters, as the Markdown comes after the deduplicated transcript. One failed entry is logged and
 * the next still runs. Rendering the Markdown and setting damaged files aside take the
 * live-session lock first and the mutation lock second.
 */
#include "tamsu/sessions/integrity.hpp"

#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "cut_record.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/notes.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIntegrityTarget = "tamsu::sessions::integrity";
constexpr std::uint32_t kRepairOpusKbps = 24;

// A status error counts as no file, as does a directory; a symbolic link is judged by what it
// points to.
bool is_regular_here(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Compares whole path components, so "chunks/a..b.wav" passes while "chunks/../b.wav" does not. An
// empty path has no components and passes.
bool path_is_safe(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  for (const auto& piece : fs::path(std::string(relative))) {
    if (piece == "..") return false;
  }
  return true;
}

// The first two entries hold a value even when the manifest's string is empty, so callers must
// test for an empty string as well as for no value.
std::array<std::optional<std::string>, 3> opus_sources(const records::ChunkManifest& chunk) {
  return {chunk.mic_wav_relative, chunk.system_wav_relative, chunk.mic_aec_wav_relative};
}

// Needs at least one microphone or system file on disk, and no present file that fails to open.
// The echo-cancelled file alone is not enough to build from, yet an unreadable one still forbids
// the build. A manifest without chunks gives false.
bool opus_can_be_built(const fs::path& folder, const records::SessionManifest& manifest) {
  if (!chunk_paths_are_safe(manifest.chunks)) return false;
  bool any = false;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    for (const std::string* relative : {&chunk.mic_wav_relative, &chunk.system_wav_relative}) {
      auto path = records::join_relative_path(folder, *relative);
      // The search goes on after the first hit, because a later chunk with an unreadable file must
      // still turn the answer to false.
      if (!relative->empty() && path && is_regular_here(*path)) any = true;
    }
    if (chunk_has_unreadable_file(folder, chunk)) return false;
  }
  return any;
}

SessionError integrity_config(std::string text) {
  return SessionError::of(SessionError::Kind::Config, std::move(text));
}

}  // namespace

// Tells whether work begun from an earlier read of the manifest may still be stored. A folder that
// is no longer live, a manifest that cannot be read and a changed chunk list all give false.
bool still_built_from(const fs::path& folder, const std::vector<records::ChunkManifest>& chunks) {
  if (!recording::session_folder_is_live(folder)) return false;
  auto now = read_manifest_in_dir(folder);
  return now && now->chunks == chunks;
}

namespace {

Result<void> rerender_if_unchanged(const fs::path& folder, std::string_view session_id) {
  // Read before the lock is asked for: a cut or a split that goes through while this call waits
  // then shows up as a different chunk list below.
  auto manifest = read_manifest_in_dir(folder);
  if (!manifest) return rerender_transcript_md(folder, session_id);
  auto live = recording::lock_live_session(folder);
  if (!live || !still_built_from(folder, manifest->chunks))
    return std::unexpected(integrity_config("session changed while transcript.md was rendered"));
  // Rendered under the lock too: a speaker renamed or a transcript edited
  // between the read and the write would otherwise be followed by this
  // older rendering.
  std::lock_guard mutation(recording::session_mutation_lock());
  auto markdown = render_session_transcript_markdown(folder, load_manifest_chunk_map(folder));
  if (!markdown) return std::unexpected(markdown.error());
  // Both locks are still held here, so no holder of either can change the records between the
  // rendering and this write.
  if (auto written = write_transcript_md(folder, *markdown); !written)
    return std::unexpected(SessionError::of(SessionError::Kind::Io, written.error().display()));
  return {};
}

// A derived file that is there yet cannot be what it is meant to be. A
// sealed file that fails its check reads as InvalidData; a locked vault
// answers PermissionDenied and is no damage.
struct DerivedFile {
  std::string_view name;
  // Rendered again from the transcript records, which must be there.
  bool from_records;
  // Given the text of a file that could be read; false means the file is damaged.
  bool (*holds)(std::string_view text);
};

bool holds_text(std::string_view text) { return common::is_valid_utf8(text); }

// Any JSON document: one of another version is no damage, its reader
// tells it apart.
bool holds_json(std::string_view text) {
  // A torn document such as {"v":2,"session_id":"tam fails the parse, while {"v":3} passes.
  return common::is_valid_utf8(text) && json::parse_json(text).has_value();
}

constexpr DerivedFile kCheckedFiles[] = {
    {kTranscriptMarkdownFile, true, holds_text},
    {"summary.json", false, holds_json},
};

// The bytes of a damaged file; none when it is missing, reads well or
// cannot be told.
std::optional<syncsafe::Bytes> damaged_bytes(const fs::path& path, const DerivedFile& file) {
  // Only two findings count as damage: a read that fails with InvalidData, and text that the
  // file's own check turns down. Other read errors leave the file where it is.
  if (!is_regular_here(path)) return std::nullopt;
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    if (bytes.error().kind() != syncsafe::IoErrorKind::InvalidData) return std::nullopt;
  } else if (file.holds(syncsafe::as_text(*bytes))) {
    return std::nullopt;
  }
  // Read once more as stored on disk, since the first read gives either opened text or an error,
  // and the copy kept aside must match the file byte for byte.
  auto raw = syncsafe::read_retrying(path);
  return raw ? std::optional(std::move(*raw)) : std::nullopt;
}

// A damaged derived file goes aside as "{name}.corrupt-{unix seconds}"
// (then "-2", "-3", ...), never overwritten, as it may hold the user's
// words (an imported transcript, an edited summary); the repair then
// builds it again where it can. A file put in its place meanwhile by a
// writer is moved back.
void set_aside_damaged_files(const fs::path& folder, std::string_view session_id) {
  const bool records =
      is_regular_here(folder / kDedupTranscriptFile) || is_regular_here(folder / kTranscriptFile);
  for (const DerivedFile& file : kCheckedFiles) {
    // Without either transcript file the Markdown could not be rendered again, so even a damaged
    // one stays in place. The summary has no such condition.
    if (file.from_records && !records) continue;
    const fs::path path = folder / file.name;
    // Both locks are taken anew for each file and released at the end of its round, so another
    // writer waits for one file at most. The file is judged only once they are held.
    auto live = recording::lock_live_session(folder);
    // Leaves the whole loop, since a folder that is not live is no better for the next file.
    if (!live) return;
    std::lock_guard mutation(recording::session_mutation_lock());
    const std::optional<syncsafe::Bytes> damaged = damaged_bytes(path, file);
    if (!damaged) continue;
    auto aside =
        syncsafe::keep_aside(path, static_cast<std::int64_t>(common::unix_now_secs()), *damaged);
    if (!aside) {
      TAMSU_WARN(kIntegrityTarget, "repair_session {}: damaged {} not set aside: {}", session_id,
                 file.name, aside.error().display());
      // The file keeps its name, so find_missing_artifacts will count it as present and no rebuild
      // is tried.
      continue;
    }
    TAMSU_WARN(kIntegrityTarget, "repair_session {}: damaged {} kept aside as {}", session_id,
               file.name, aside->filename().string());
  }
}

// Reads and decodes the manifest in two steps, so that a read failure is reported as Io and a bad
// document as Config, each with its own text.
Result<void> build_opus_for(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / kManifestFile);
  if (!bytes)
    return std::unexpected(SessionError::of(SessionError::Kind::Io, bytes.error().display()));
  auto manifest = records::decode_session_manifest(syncsafe::as_text(*bytes));
  if (!manifest) return std::unexpected(integrity_config(manifest.error().to_string()));
  // Checked here too, because repair_artifact can be called without the list that
  // opus_can_be_built guards.
  if (!chunk_paths_are_safe(manifest->chunks))
    return std::unexpected(integrity_config(std::string(kUnsafeChunkPath)));
  // The callback compares the manifest on disk with this copy, taken from the same read as the one
  // being built from. Chunks changed during the build make it answer false.
  const std::vector<records::ChunkManifest> chunks = manifest->chunks;
  auto built =
      recording::build_meeting_opus(folder, *manifest, kRepairOpusKbps, common::real_clock(),
                                    [&] { return still_built_from(folder, chunks); });
  if (!built)
    return std::unexpected(
        integrity_config(fmt::format("build meeting.opus: {}", built.error().to_string())));
  return {};
}

// A callback that was not supplied becomes a Config error such as "no dedup pass for tamsu-1", so
// the loops log it like any other failure.
Result<void> run_service(const IntegrityServices::Rebuild& rebuild, std::string_view what,
                         std::string_view session_id) {
  if (!rebuild)
    return std::unexpected(integrity_config(fmt::format("no {} for {}", what, session_id)));
  return rebuild(session_id);
}

std::string_view repair_error_text(const SessionError& error) { return error.text; }

// A cut stopped after its commit is finished before anything is looked for:
// what it has left to do decides what is missing.
void finish_cut_left_over(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / kPendingCutFile, ec)) return;
  // A failure is only logged, and the callers go on to look for what is missing.
  if (auto finished = finish_interrupted_cut(folder); !finished)
    TAMSU_WARN(kIntegrityTarget, "integrity: interrupted cut of {}: {}",
               common::utf8_lossy(folder.filename().native()), finished.error().text);
}

// The wording for the failures shown to the user; logs use integrity_artifact_name instead.
std::string_view artifact_shown_name(IntegrityArtifact artifact) {
  switch (artifact) {
    case IntegrityArtifact::Dedup:
      return "the cleaned-up transcript";
    case IntegrityArtifact::RerenderMd:
      return "the readable transcript";
    case IntegrityArtifact::BuildOpus:
      return "the meeting audio";
    case IntegrityArtifact::Summary:
      return "the summary";
    case IntegrityArtifact::Chapters:
      return "the chapters";
  }
  return "a file";
}

}  // namespace

std::string_view integrity_artifact_name(IntegrityArtifact artifact) {
  switch (artifact) {
    case IntegrityArtifact::Dedup:
      return "Dedup";
    case IntegrityArtifact::RerenderMd:
      return "RerenderMd";
    case IntegrityArtifact::BuildOpus:
      return "BuildOpus";
    case IntegrityArtifact::Summary:
      return "Summary";
    case IntegrityArtifact::Chapters:
      return "Chapters";
  }
  return "Dedup";
}

// One bad path in any chunk refuses the whole manifest. Empty paths count as safe.
bool chunk_paths_are_safe(const std::vector<records::ChunkManifest>& chunks) {
  for (const records::ChunkManifest& chunk : chunks) {
    for (const std::optional<std::string>& relative : opus_sources(chunk)) {
      if (relative && !path_is_safe(*relative)) return false;
    }
  }
  return true;
}

// True when a file is there but cannot be opened. Paths that are empty, cannot be joined, or lead
// to nothing or to a directory are passed over, so a chunk with no files at all gives false.
bool chunk_has_unreadable_file(const fs::path& folder, const records::ChunkManifest& chunk) {
  for (const std::optional<std::string>& relative : opus_sources(chunk)) {
    if (!relative || relative->empty()) continue;
    auto path = records::join_relative_path(folder, *relative);
    if (!path) continue;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(*path, ec)) || ec) continue;
    if (!sealfile::open_media_reader(*path)) return true;
  }
  return false;
}

// Looks at presence, not at contents, so a damaged file counts as present until it is set aside. A
// session that is not finalized, or whose manifest cannot be read, gives an empty list.
std::vector<IntegrityArtifact> find_missing_artifacts(const fs::path& folder, bool include_ai) {
  std::vector<IntegrityArtifact> out;
  auto manifest = read_manifest_in_dir(folder);
  if (!manifest || !manifest->finalized_at_unix_seconds) return out;
  const bool transcript = is_regular_here(folder / kTranscriptFile);
  const bool dedup = is_regular_here(folder / kDedupTranscriptFile);
  // Pushed ahead of the Markdown: a session with only transcript.json gives Dedup and then
  // RerenderMd.
  if (transcript && !dedup) out.push_back(IntegrityArtifact::Dedup);
  const bool markdown = is_regular_here(folder / kTranscriptMarkdownFile);
  if (!markdown && (dedup || transcript || !out.empty()))
    out.push_back(IntegrityArtifact::RerenderMd);
  if (!is_regular_here(folder / "meeting.opus") && opus_can_be_built(folder, *manifest))
    out.push_back(IntegrityArtifact::BuildOpus);
  // Markdown that is merely due counts as well, because the callers run the list in order and
  // reach the AI artifacts after it.
  const bool has_markdown =
      markdown || std::find(out.begin(), out.end(), IntegrityArtifact::RerenderMd) != out.end();
  if (include_ai && has_markdown) {
    if (!is_regular_here(folder / "summary.json")) out.push_back(IntegrityArtifact::Summary);
    if (!is_regular_here(folder / "chapters.json")) out.push_back(IntegrityArtifact::Chapters);
  }
  return out;
}

// Does the work without asking whether the artifact is missing. Only the Dedup, Summary and
// Chapters cases use the services, so the other two work with none set.
Result<void> repair_artifact(const IntegrityServices& services, const fs::path& folder,
                             std::string_view session_id, IntegrityArtifact artifact) {
  switch (artifact) {
    case IntegrityArtifact::Dedup:
      return run_service(services.dedup, "dedup pass", session_id);
    case IntegrityArtifact::RerenderMd:
      return rerender_if_unchanged(folder, session_id);
    case IntegrityArtifact::BuildOpus:
      return build_opus_for(folder);
    case IntegrityArtifact::Summary:
      return run_service(services.summary, "summary generator", session_id);
    case IntegrityArtifact::Chapters:
      return run_service(services.chapters, "chapters generator", session_id);
  }
  return {};
}

std::uint64_t rebuild_derived_after_edit(const IntegrityServices& services, const fs::path& folder,
                                         std::string_view session_id) {
  std::uint64_t rebuilt = 0;
  // The list is made once, before the first repair, and without AI artifacts.
  for (IntegrityArtifact artifact : find_missing_artifacts(folder, false)) {
    if (auto done = repair_artifact(services, folder, session_id, artifact); !done) {
      TAMSU_WARN(kIntegrityTarget, "integrity: {} for {} after edit: {}",
                 integrity_artifact_name(artifact), session_id, repair_error_text(done.error()));
      continue;
    }
    TAMSU_INFO(kIntegrityTarget, "integrity: rebuilt {} for {} after edit",
               integrity_artifact_name(artifact), session_id);
    ++rebuilt;
  }
  return rebuilt;
}

RepairOutcome repair_session_artifacts(const IntegrityServices& services, const fs::path& folder,
                                       std::string_view session_id, bool ai_allowed) {
  // Both generators are needed: with only one set, neither the summary nor the chapters are asked
  // for.
  const bool include_ai = ai_allowed && services.summary && services.chapters;
  RepairOutcome out;
  finish_cut_left_over(folder);
  // Only on request: the sweep and the rebuild after an edit look at
  // metadata alone.
  if (auto manifest = read_manifest_in_dir(folder); manifest && manifest->finalized_at_unix_seconds)
    set_aside_damaged_files(folder, session_id);
  for (IntegrityArtifact artifact : find_missing_artifacts(folder, include_ai)) {
    if (auto done = repair_artifact(services, folder, session_id, artifact); !done) {
      TAMSU_WARN(kIntegrityTarget, "repair_session {} {}: {}", session_id,
                 integrity_artifact_name(artifact), repair_error_text(done.error()));
      out.failures.push_back(fmt::format("Could not rebuild {}: {}", artifact_shown_name(artifact),
                                         repair_error_text(done.error())));
      continue;
    }
    ++out.rebuilt;
  }
  return out;
}

// The ids settled or taken back at the start are passed to the callback but not counted in the
// report. The callback may be empty.
SweepReport repair_session_integrity(const IntegrityServices& services,
                                     const fs::path& sessions_root,
                                     const std::function<void(std::string_view)>& repaired,
                                     const std::atomic<bool>& stop) {
  SweepReport report;
  if (const std::uint64_t cleared = remove_left_over_removals(sessions_root); cleared != 0)
    TAMSU_INFO(kIntegrityTarget, "integrity: removed {} folder(s) a deletion or a clearing left",
               cleared);
  // A note cut short before its manifest is listed again (or, without its
  // notes, removed), and what a split cut short before its commit made goes
  // back, before the sessions are listed.
  for (const std::string& id : settle_cut_short_notes(sessions_root)) {
    if (repaired) repaired(id);
  }
  for (const std::string& id : take_back_cut_short_splits(sessions_root)) {
    if (repaired) repaired(id);
  }
  auto folders = list_session_dirs(sessions_root);
  if (!folders) return report;
  for (const fs::path& folder : *folders) {
    // Looked at between sessions only, so a session already begun gets its whole list tried.
    if (stop.load()) break;
    // A pass or an edit at work on it (a split still filling the new
    // session) makes what it needs itself.
    if (recording::session_has_work(folder)) continue;
    finish_cut_left_over(folder);
    const std::vector<IntegrityArtifact> missing = find_missing_artifacts(folder, false);
    if (missing.empty()) continue;
    const std::optional<std::string> id = recording::folder_session_id(folder);
    if (!id || id->empty()) continue;
    std::uint64_t rebuilt = 0;
    for (IntegrityArtifact artifact : missing) {
      if (auto done = repair_artifact(services, folder, *id, artifact); !done) {
        TAMSU_WARN(kIntegrityTarget, "integrity: {} for {}: {}", integrity_artifact_name(artifact),
                   *id, repair_error_text(done.error()));
        continue;
      }
      TAMSU_INFO(kIntegrityTarget, "integrity: repaired {} for {}",
                 integrity_artifact_name(artifact), *id);
      ++rebuilt;
    }
    // A session whose every repair failed is neither counted nor passed to the callback. Two
    // sessions with two artifacts rebuilt and one with a single one give 5 artifacts across 3
    // sessions.
    if (rebuilt == 0) continue;
    report.artifacts += rebuilt;
    ++report.sessions;
    if (repaired) repaired(*id);
  }
  if (report.artifacts != 0)
    TAMSU_INFO(kIntegrityTarget, "integrity: repaired {} artifact(s) across {} session(s)",
               report.artifacts, report.sessions);
  return report;
}

}  // namespace tamsu::sessions
