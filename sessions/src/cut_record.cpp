#include "cut_record.hpp"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "edit_workers.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

std::string relative_text(const fs::path& folder, const fs::path& path) {
  return path.lexically_relative(folder).generic_string();
}

}  // namespace

// None when there is no record; an error when it is there but does not
// read (a locked vault): the cut is then finished later.
Result<std::optional<PendingCut>> read_pending_cut(const fs::path& folder) {
  const fs::path path = folder / kPendingCutFile;
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(edit_error(SessionError::Kind::Io, bytes.error().display()));
  }
  auto bad = [&] {
    return std::unexpected(
        edit_error(SessionError::Kind::Config, fmt::format("unreadable {}", edit_path_text(path))));
  };
  auto value = json::parse_json(syncsafe::as_text(*bytes));
  if (!value || value->as_object() == nullptr) return bad();
  PendingCut out;
  const json::JsonValue* cut = value->find("cut_ms");
  const json::JsonValue* audio = value->find("meeting_audio_cut");
  const json::JsonValue* staged = value->find("staged");
  const json::JsonValue* removed = value->find("removed");
  const json::JsonValue* manifest = value->find("manifest");
  if (!cut || !cut->as_u64() || !audio || !audio->as_bool() || !staged || !staged->as_list() ||
      !removed || !removed->as_list() || !manifest || !manifest->as_string())
    return bad();
  out.cut_ms = *cut->as_u64();
  out.meeting_audio_cut = *audio->as_bool();
  for (const json::JsonValue& pair : *staged->as_list()) {
    const auto* items = pair.as_list();
    if (!items || items->size() != 2 || !(*items)[0].as_string() || !(*items)[1].as_string())
      return bad();
    out.staged.emplace_back(*(*items)[0].as_string(), *(*items)[1].as_string());
  }
  for (const json::JsonValue& chunk : *removed->as_list()) {
    if (!chunk.as_string()) return bad();
    out.removed.push_back(*chunk.as_string());
  }
  auto loaded = records::decode_session_manifest(*manifest->as_string());
  if (!loaded) return bad();
  out.loaded = std::move(*loaded);
  if (const json::JsonValue* split = value->find("split_into")) {
    if (!split->as_string()) return bad();
    out.split_into = *split->as_string();
  }
  return out;
}

namespace {

// The kept entries as the cut commits them, from the manifest before it.
Result<std::pair<std::vector<records::ChunkManifest>, std::uint64_t>> kept_after(
    const PendingCut& pending) {
  auto parts = partition_chunks_at(pending.loaded, pending.cut_ms);
  if (!parts) return std::unexpected(parts.error());
  std::vector<records::ChunkManifest> kept = std::move(parts->kept);
  if (parts->offset_ms != 0)
    shorten_kept_chunk(kept.back(), parts->offset_ms,
                       std::uint64_t{cut_rate(pending.loaded)} * parts->offset_ms / 1000);
  return std::pair{std::move(kept), parts->offset_ms};
}

// Whether the meeting audio runs on past `keep_ms` by more than one frame
// of its encoding: it was not cut yet. One that does not decode is left as
// it is, for the repair to judge.
bool meeting_audio_longer_than(const fs::path& path, std::uint64_t keep_ms) {
  constexpr std::uint64_t kFramesPerMs = 16;  // the meeting audio is 16 kHz
  constexpr std::uint64_t kOneFrameMs = 20;
  auto decoded = recording::decode_meeting_opus(path);
  if (!decoded || decoded->channels == 0) return false;
  const std::uint64_t frames = decoded->samples.size() / decoded->channels;
  return frames > (keep_ms + kOneFrameMs) * kFramesPerMs;
}

// Everything after the commit, each step one that can run again: a staged
// file already in place is not there any more (one taken as a dead
// writer's leftover leaves its target whole, which is then cut again from
// itself), a folder already removed is passed over, the transcripts and
// logs cut at the same point stay as they are. The record goes last.
Result<CutOutcome> complete_cut(const fs::path& folder, const PendingCut& pending,
                                std::size_t workers) {
  // The session the split made is whole: it stays whatever comes next.
  if (pending.split_into) {
    if (auto kept_new = syncsafe::remove_file_retrying(folder.parent_path() / *pending.split_into /
                                                       kSplitSourceFile);
        !kept_new && kept_new.error().kind() != syncsafe::IoErrorKind::NotFound)
      return std::unexpected(edit_error(SessionError::Kind::Io, kept_new.error().display()));
  }
  auto kept = kept_after(pending);
  if (!kept) return std::unexpected(kept.error());
  // First: a step below that fails leaves the cut to the next open, and the
  // session's texts are searched meanwhile.
  remove_stale_after_cut(folder, pending.meeting_audio_cut);
  std::vector<fs::path> removed;
  for (const std::string& chunk : pending.removed) {
    auto path = records::join_relative_path(folder, chunk);
    std::error_code ec;
    if (path && fs::exists(fs::symlink_status(*path, ec))) removed.push_back(std::move(*path));
  }
  // The removal touches only those chunk folders: the rest goes on beside
  // it, and it is over before the session lifecycle lock goes.
  FolderRemoval removing(std::move(removed), workers);
  std::set<fs::path> renamed_into;
  bool tracks_unseen = false;
  bool meeting_audio_unseen = false;
  for (const auto& [from, to] : pending.staged) {
    auto staged = records::join_relative_path(folder, from);
    auto target = records::join_relative_path(folder, to);
    if (!staged || !target) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*staged, ec))) {
      // In place already, or taken meanwhile as what a dead writer left
      // (it carries a temporary name): the target tells which, below.
      (*target == folder / kMeetingAudioFile ? meeting_audio_unseen : tracks_unseen) = true;
      continue;
    }
    auto lock = sealfile::lock_session_for_path(*target);
    if (auto renamed = syncsafe::rename_retrying(*staged, *target); !renamed)
      return std::unexpected(edit_error(
          SessionError::Kind::Io,
          fmt::format("write {}: {}", edit_path_text(*target), renamed.error().display())));
    renamed_into.insert(target->parent_path());
  }
  // A shortened track or meeting audio whose staged head is gone and that
  // still holds what the cut removed is cut again from itself: the manifest
  // already counts it cut, and the tail is in the split's new session.
  if (tracks_unseen && kept->second != 0) {
    auto again = split_chunk_tracks(folder, kept->first.back(), kept->second,
                                    cut_rate(pending.loaded), discard_track_tail, workers);
    if (!again) return std::unexpected(again.error());
    for (const auto& [staged, target] : again->heads.files())
      renamed_into.insert(target.parent_path());
    if (auto placed = again->heads.commit(); !placed) return std::unexpected(placed.error());
  }
  if (meeting_audio_unseen && pending.meeting_audio_cut) {
    const std::uint64_t keep_ms = cut_length_ms(pending.loaded, kept->first.back(), kept->second);
    if (meeting_audio_longer_than(folder / kMeetingAudioFile, keep_ms)) {
      auto again = cut_meeting_audio(folder, keep_ms, std::nullopt);
      if (!again) return std::unexpected(again.error());
      if (auto placed = again->commit(); !placed) return std::unexpected(placed.error());
      renamed_into.insert(folder);
    }
  }
  // The shortened tracks and meeting audio are on the disk before the
  // record goes: a power loss cannot bring back, behind a finished cut, the
  // audio it took away.
  for (const fs::path& changed : renamed_into) {
    if (auto flushed = syncsafe::sync_folder_retrying(changed); !flushed)
      return std::unexpected(edit_error(
          SessionError::Kind::Io,
          fmt::format("write {}: {}", edit_path_text(changed), flushed.error().display())));
  }
  auto outcome =
      finish_cut(folder, pending.loaded, kept->first, kept->second, pending.meeting_audio_cut);
  if (!outcome) return std::unexpected(outcome.error());
  removing.wait();
  // transcript.md was deleted as stale: one that could not be written now
  // is written when the cut is finished again.
  if (auto rendered = rerender_transcript_md(folder, pending.loaded.session_id);
      !rendered && rendered.error().kind == SessionError::Kind::Io)
    return std::unexpected(rendered.error());
  if (auto gone = syncsafe::remove_file_retrying(folder / kPendingCutFile);
      !gone && gone.error().kind() != syncsafe::IoErrorKind::NotFound)
    return std::unexpected(edit_error(SessionError::Kind::Io, gone.error().display()));
  return outcome;
}

// Where a cut left unfinished names the session its split made, so the
// user finds both: empty for a truncation.
std::string split_note(const PendingCut& pending) {
  return pending.split_into
             ? fmt::format("; what followed the cut is the new session {}", *pending.split_into)
             : std::string();
}

}  // namespace

PendingCut pending_cut_of(const fs::path& folder, std::uint64_t cut_ms,
                          const records::SessionManifest& loaded, const StagedFiles& staged,
                          const std::vector<fs::path>& removed, bool meeting_audio_cut) {
  PendingCut out{cut_ms, loaded, {}, {}, meeting_audio_cut, std::nullopt};
  for (const auto& [from, to] : staged.files())
    out.staged.emplace_back(relative_text(folder, from), relative_text(folder, to));
  for (const fs::path& chunk : removed) out.removed.push_back(relative_text(folder, chunk));
  return out;
}

std::string finish_cut_reply(json::Writer&& writer,
                             const std::vector<std::string>& untrimmed_logs) {
  writer.key("untrimmed_logs");
  writer.begin_list();
  for (const std::string& name : untrimmed_logs) writer.write_string(name);
  writer.end_list();
  writer.end_object();
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string("null");
}

Result<void> write_pending_cut(const fs::path& folder, const PendingCut& pending) {
  auto manifest = records::encode_session_manifest_pretty(pending.loaded);
  if (!manifest)
    return std::unexpected(edit_error(SessionError::Kind::Config, manifest.error().to_string()));
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  w.member("cut_ms", pending.cut_ms);
  w.member("meeting_audio_cut", pending.meeting_audio_cut);
  w.key("staged");
  w.begin_list();
  for (const auto& [from, to] : pending.staged) {
    w.begin_list();
    w.write_string(from);
    w.write_string(to);
    w.end_list();
  }
  w.end_list();
  w.key("removed");
  w.begin_list();
  for (const std::string& chunk : pending.removed) w.write_string(chunk);
  w.end_list();
  w.member("manifest", *manifest);
  if (pending.split_into) w.member("split_into", *pending.split_into);
  w.end_object();
  auto text = std::move(w).finish();
  if (!text)
    return std::unexpected(edit_error(SessionError::Kind::Config, text.error().to_string()));
  if (auto written = sealfile::write_session_bytes(
          folder / kPendingCutFile, std::vector<std::uint8_t>(text->begin(), text->end()));
      !written)
    return std::unexpected(edit_error(SessionError::Kind::Io, written.error().display()));
  return {};
}

Result<CutOutcome> finish_committed_cut(const fs::path& folder, const PendingCut& pending,
                                        std::size_t workers) {
  auto done = complete_cut(folder, pending, workers);
  if (!done) {
    TAMSU_WARN(kEditTarget, "finish cut of {}: {}; trying again", edit_path_text(folder),
               done.error().text);
    done = complete_cut(folder, pending, workers);
  }
  if (!done)
    return std::unexpected(
        edit_error(done.error().kind,
                   fmt::format("{} ({}); the rest is done the next time the session is opened{}",
                               kCutLeftUnfinished, done.error().text, split_note(pending))));
  return done;
}

bool cut_committed(const fs::path& folder, const PendingCut& pending) {
  auto kept = kept_after(pending);
  auto now = read_manifest_in_dir(folder);
  return kept && now && now->chunks == kept->first;
}

Result<bool> finish_interrupted_cut_locked(const fs::path& folder, std::size_t workers) {
  auto pending = read_pending_cut(folder);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return false;
  if (cut_committed(folder, **pending)) {
    auto done = complete_cut(folder, **pending, workers);
    if (!done) {
      SessionError error = std::move(done.error());
      error.text += split_note(**pending);
      return std::unexpected(std::move(error));
    }
    TAMSU_INFO(kEditTarget, "finished the interrupted cut of {}{}", edit_path_text(folder),
               split_note(**pending));
    return true;
  }
  // Stopped before its commit: what it staged goes.
  for (const auto& [from, to] : (*pending)->staged)
    if (auto staged = records::join_relative_path(folder, from)) ::unlink(staged->c_str());
  ::unlink((folder / kPendingCutFile).c_str());
  TAMSU_INFO(kEditTarget, "dropped the uncommitted cut of {}", edit_path_text(folder));
  return true;
}

Result<bool> finish_interrupted_cut(const fs::path& folder) {
  auto lifecycle = recording::lock_session_lifecycle();
  return finish_interrupted_cut_locked(folder, 0);
}

}  // namespace tamsu::sessions
