#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cut_record.hpp"
#include "edit_workers.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/cutting.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

void remove_tree_quietly(const fs::path& path) {
  if (auto removed = syncsafe::remove_dir_all_retrying(path); !removed)
    TAMSU_WARN(kEditTarget, "remove {}: {}", edit_path_text(path), removed.error().display());
}

// What a split made in the new folder, taken back unless it is kept: the
// chunk folders renamed over are renamed back, then the folder goes. A
// folder that cannot be renamed back still holds that chunk's only audio,
// so the new folder, whose manifest names it, stays as a session of its
// own and the problem is told.
class NewSession {
 public:
  explicit NewSession(fs::path folder) : folder_(std::move(folder)) {}
  NewSession(const NewSession&) = delete;
  NewSession& operator=(const NewSession&) = delete;
  ~NewSession() {
    if (auto problem = take_back())
      TAMSU_WARN(kEditTarget, "split taken back in part: {}", *problem);
  }

  const fs::path& folder() const { return folder_; }
  void renamed(fs::path from, fs::path to) {
    renamed_.emplace_back(std::move(from), std::move(to));
  }
  void copied(fs::path from) { copied_.push_back(std::move(from)); }
  // The chunk folders copied out of the source, which go with the cut.
  const std::vector<fs::path>& copied_sources() const { return copied_; }
  void keep() { settled_ = true; }
  // Undoes the split's work in the new folder unless it was kept; what
  // could not be undone, as the user's sentence.
  std::optional<std::string> take_back() {
    if (settled_) return std::nullopt;
    settled_ = true;
    std::vector<std::string> stuck;
    for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
      if (auto back = syncsafe::rename_retrying(it->second, it->first); !back) {
        TAMSU_WARN(kEditTarget, "move back {}: {}", edit_path_text(it->second),
                   back.error().display());
        stuck.push_back(fmt::format("{} ({})", edit_path_text(it->second), back.error().display()));
      }
    }
    if (!stuck.empty())
      return fmt::format(
          "the split was stopped, but some recorded audio could not be moved back and is kept in "
          "the new session {}: {}",
          edit_path_text(folder_.filename()), fmt::join(stuck, ", "));
    remove_tree_quietly(folder_);
    sealfile::sealing_state().forget_session_key(folder_);
    return std::nullopt;
  }

 private:
  fs::path folder_;
  std::vector<std::pair<fs::path, fs::path>> renamed_;
  std::vector<fs::path> copied_;
  bool settled_ = false;
};

bool is_sealed_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4> magic{};
  const ssize_t got = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  if (got != 4) return false;
  const std::string_view head(magic.data(), 4);
  return head == "TSS1" || head == "TSR1";
}

std::expected<void, syncsafe::IoError> list_files_recursively(const fs::path& base,
                                                              const fs::path& relative,
                                                              std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(base / relative, ec);
  if (ec) return std::unexpected(syncsafe::IoError::from_errno(ec.value(), base / relative));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path child = relative / it->path().filename();
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      if (auto listed = list_files_recursively(base, child, out); !listed) return listed;
    } else {
      out.push_back(child);
    }
  }
  if (ec) return std::unexpected(syncsafe::IoError::from_errno(ec.value(), base / relative));
  return {};
}

std::expected<void, syncsafe::IoError> make_parents(const fs::path& path) {
  return syncsafe::create_dir_all_retrying(path.parent_path());
}

// A plain file of a sealed chunk goes by a second link, so the source stays
// whole until the split is committed.
std::expected<void, syncsafe::IoError> link_or_copy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(syncsafe::IoError::from_errno(ec.value(), to));
  return {};
}

// A chunk folder that moves into the new session.
struct ChunkMove {
  fs::path from;
  fs::path to;
};

// A sealed file of a chunk folder that is re-sealed into the new session.
struct SealedCopy {
  fs::path from;
  fs::path to;
  std::size_t move = 0;  // its ChunkMove
};

// Moves chunk folders into the new session: one that holds nothing sealed
// is renamed whole; in the others the plain files are linked and every
// sealed file is re-sealed under the new session's key, on several threads
// under one hold of the new folder's lock, the sources left for `keep`. On
// a failure the copies made so far are removed (the renamed folders are
// the caller's NewSession to take back).
Result<void> move_chunk_folders(NewSession& target, const std::vector<ChunkMove>& moves,
                                std::size_t workers) {
  auto failed = [&](const ChunkMove& move, const syncsafe::IoError& error) -> Result<void> {
    return std::unexpected(edit_error(SessionError::Kind::Io,
                                      fmt::format("move {} -> {}: {}", edit_path_text(move.from),
                                                  edit_path_text(move.to), error.display())));
  };
  std::vector<std::size_t> copied;
  auto remove_copies = [&] {
    for (std::size_t index : copied) remove_tree_quietly(moves[index].to);
  };
  std::vector<SealedCopy> sealed;
  for (std::size_t index = 0; index < moves.size(); ++index) {
    const ChunkMove& move = moves[index];
    std::vector<fs::path> files;
    if (auto listed = list_files_recursively(move.from, {}, files); !listed) {
      remove_copies();
      return failed(move, listed.error());
    }
    std::vector<bool> is_sealed;
    for (const fs::path& file : files) is_sealed.push_back(is_sealed_file(move.from / file));
    if (std::find(is_sealed.begin(), is_sealed.end(), true) == is_sealed.end()) {
      std::expected<void, syncsafe::IoError> renamed = make_parents(move.to);
      if (renamed) renamed = syncsafe::rename_retrying(move.from, move.to);
      if (!renamed) {
        remove_copies();
        return failed(move, renamed.error());
      }
      target.renamed(move.from, move.to);
      continue;
    }
    copied.push_back(index);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::expected<void, syncsafe::IoError> placed = make_parents(move.to / files[i]);
      if (placed && !is_sealed[i]) placed = link_or_copy(move.from / files[i], move.to / files[i]);
      if (!placed) {
        remove_copies();
        return failed(move, placed.error());
      }
      if (is_sealed[i]) sealed.push_back({move.from / files[i], move.to / files[i], index});
    }
  }
  if (!sealed.empty()) {
    auto batch = sealfile::ResealBatch::open(target.folder());
    if (!batch) {
      remove_copies();
      return failed(moves[sealed.front().move], batch.error());
    }
    auto done = run_edit_steps(
        sealed.size(), edit_worker_count(sealed.size(), workers),
        [&](std::size_t i, const std::atomic<bool>& cancel) -> Result<void> {
          if (auto resealed = batch->reseal(sealed[i].from, sealed[i].to, &cancel); !resealed)
            return failed(moves[sealed[i].move], resealed.error());
          return {};
        });
    if (!done) {
      remove_copies();
      return done;
    }
  }
  for (std::size_t index : copied) target.copied(moves[index].from);
  return {};
}

records::SessionManifest split_manifest(const records::SessionManifest& source,
                                        std::string_view new_id, std::int64_t new_start,
                                        std::uint32_t first_index,
                                        std::vector<records::ChunkManifest> chunks) {
  records::SessionManifest out = source;
  const records::ChunkManifest& last = chunks.back();
  const std::int64_t new_end = last.ended_at_unix_seconds.value_or(last.started_at_unix_seconds);
  out.session_id = std::string(new_id);
  out.created_at_unix_seconds = new_start;
  out.finalized_at_unix_seconds = new_end;
  out.title = std::string(kSplitTitle);
  out.meeting_id = recording::new_uuid_string();
  out.tag_ids.clear();
  out.notes_md_relative.reset();
  out.attendees.clear();
  out.calendar.reset();
  // The part is not the phone's recording: its id, the time of the cut, may
  // be the id of another recording of that phone, which a deletion here
  // would tombstone and an import would write over, and a renumbered
  // recording's phone id would name two folders. It leaves the phone alone.
  out.origin_device.reset();
  out.extra.erase("origin_session");
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = new_start;
  segment.stopped_at_unix_seconds = new_end;
  segment.first_chunk_index = first_index;
  segment.last_chunk_index = last.index;
  out.recording_segments = {segment};
  out.sent_integration_ids.clear();
  out.cluster_sample_spans.clear();
  out.sample_spans_on_audio_timeline = false;
  out.chunks = std::move(chunks);
  return out;
}

// The source's transcripts limited to the new chunks; in the chunk the cut
// falls inside, what was said from the cut on, moved to its start.
Result<void> copy_split_transcripts(const fs::path& source, const fs::path& target,
                                    std::string_view new_id, const std::set<std::uint32_t>& indices,
                                    std::optional<std::uint32_t> straddling,
                                    std::uint64_t offset_ms) {
  const auto cut = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(offset_ms, std::numeric_limits<std::uint32_t>::max()));
  for (std::string_view name : {kTranscriptFile, kDedupTranscriptFile}) {
    auto bytes = sealfile::read_session_file(source / name);
    if (!bytes) continue;
    auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
    if (!transcript) continue;
    transcript->session_id = std::string(new_id);
    std::erase_if(transcript->chunks, [&](const records::ChunkTranscript& chunk) {
      return !indices.contains(chunk.chunk_index);
    });
    for (records::ChunkTranscript& chunk : transcript->chunks) {
      if (!straddling || chunk.chunk_index != *straddling) continue;
      for (records::TrackTranscript& track : chunk.tracks) {
        std::erase_if(track.segments, [&](records::Segment& segment) {
          return !transcript::tail_segment_at(segment, cut);
        });
        for (records::Segment& segment : track.segments)
          transcript::shift_segment_earlier(segment, cut);
      }
    }
    auto encoded = records::serialize_session_transcript(*transcript);
    if (!encoded)
      return std::unexpected(edit_error(SessionError::Kind::Config, encoded.error().to_string()));
    if (auto written = sealfile::write_session_bytes(
            target / name, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
        !written)
      return std::unexpected(edit_error(SessionError::Kind::Io, written.error().display()));
  }
  return {};
}

// The tail chunk entry: the straddling entry moved to the cut.
records::ChunkManifest tail_chunk_entry(records::ChunkManifest chunk, std::int64_t new_start,
                                        const ChunkSplit& split, std::uint32_t rate) {
  std::uint64_t seconds = 0;
  for (const auto& [relative, samples] : split.tails) seconds = std::max(seconds, samples / rate);
  // No track left to cut (the raw audio was cleared): the entry's own
  // counts tell how long the tail is.
  if (split.tails.empty()) {
    for (const std::optional<std::uint64_t>& count :
         {chunk.mic_samples, chunk.system_samples, chunk.audio_samples}) {
      if (count && *count > split.cut_sample)
        seconds = std::max(seconds, (*count - split.cut_sample) / rate);
    }
  }
  chunk.started_at_unix_seconds = new_start;
  chunk.duration_seconds = seconds;
  chunk.ended_at_unix_seconds = new_start + static_cast<std::int64_t>(seconds);
  const std::uint64_t shift_ns = split.cut_sample * 1'000'000'000ULL / rate;
  for (std::optional<std::uint64_t>* stamp : {&chunk.mic_host_ns, &chunk.system_host_ns})
    if (*stamp) **stamp += shift_ns;
  for (std::optional<std::uint64_t>* count :
       {&chunk.mic_samples, &chunk.system_samples, &chunk.audio_samples}) {
    if (*count) **count = **count > split.cut_sample ? **count - split.cut_sample : 0;
  }
  return chunk;
}

}  // namespace

Result<SplitResult> split_session(const SessionEdit& edit, std::uint64_t cut_ms) {
  auto lifecycle = recording::lock_session_lifecycle();
  if (auto free = refuse_busy(edit); !free) return std::unexpected(free.error());
  if (auto earlier = finish_interrupted_cut_locked(edit.folder, edit.workers); !earlier)
    return std::unexpected(earlier.error());
  auto manifest = load_manifest_for_edit(edit.folder, edit.session_id);
  if (!manifest) return std::unexpected(manifest.error());
  auto parts = partition_chunks_at(*manifest, cut_ms);
  if (!parts) return std::unexpected(parts.error());
  const std::uint32_t rate = cut_rate(*manifest);
  const std::uint64_t offset = parts->offset_ms;
  const records::ChunkManifest straddling = parts->kept.back();
  if (offset == 0 && parts->removed.empty())
    return std::unexpected(edit_error(SessionError::Kind::Config, std::string(kNothingAfterCut)));
  const records::ChunkManifest& first_moved = offset > 0 ? straddling : parts->removed.front();
  const std::int64_t new_start =
      offset > 0 ? straddling.started_at_unix_seconds + static_cast<std::int64_t>(offset / 1000)
                 : first_moved.started_at_unix_seconds;
  const std::uint32_t first_index = first_moved.index;

  const fs::path root = edit.folder.parent_path();
  auto new_id = create_next_free_session_dir(root, "tamsu-", new_start);
  if (!new_id) return std::unexpected(new_id.error());
  // The new folder reads as a session from its manifest on, before its
  // chunks are in: marked until the split is over, so the integrity sweep
  // does not build its meeting audio from the chunks that have arrived.
  const recording::SessionWorkMark building(root / *new_id);
  NewSession target(root / *new_id);
  // A failure from here on takes the new folder back; what could not be
  // taken back is told with it.
  auto fail = [&](SessionError error) -> Result<SplitResult> {
    if (auto problem = target.take_back()) error.text = fmt::format("{}; {}", error.text, *problem);
    return std::unexpected(std::move(error));
  };
  // Named first, so that the next start takes back what a kill leaves of
  // the split before its commit (take_back_cut_short_splits).
  const std::string source_id = common::utf8_lossy(edit.folder.filename().native());
  if (auto marked = syncsafe::write_atomic_synced(target.folder() / kSplitSourceFile,
                                                  syncsafe::as_bytes(source_id + "\n"));
      !marked)
    return fail(edit_error(SessionError::Kind::Io, marked.error().display()));
  if (auto made = syncsafe::create_dir_all_retrying(target.folder() / "chunks"); !made)
    return fail(edit_error(
        SessionError::Kind::Io,
        fmt::format("create {}: {}", edit_path_text(target.folder()), made.error().display())));

  std::vector<records::ChunkManifest> new_chunks;
  std::vector<records::ChunkManifest> kept = parts->kept;
  StagedFiles heads;
  std::set<fs::path> to_flush;
  if (offset > 0) {
    const TailSink write_tail = [&](std::string_view relative,
                                    std::span<const std::int16_t> tail) -> Result<void> {
      auto path = records::join_relative_path(target.folder(), relative);
      if (!path)
        return std::unexpected(edit_error(
            SessionError::Kind::Io, fmt::format("write {}: {}", relative, path.error().message)));
      if (auto made = make_parents(*path); !made)
        return std::unexpected(
            edit_error(SessionError::Kind::Io,
                       fmt::format("create {}: {}", edit_path_text(path->parent_path()),
                                   made.error().display())));
      if (auto written = sealfile::write_session_file_atomic({*path, tail, rate}); !written)
        return std::unexpected(edit_error(
            SessionError::Kind::Io,
            fmt::format("write {}: {}", edit_path_text(*path), written.error().display())));
      return {};
    };
    auto split =
        split_chunk_tracks(edit.folder, straddling, offset, rate, write_tail, edit.workers);
    if (!split) return fail(split.error());
    for (const auto& [relative, samples] : split->tails)
      if (auto path = records::join_relative_path(target.folder(), relative))
        to_flush.insert(path->parent_path());
    new_chunks.push_back(tail_chunk_entry(straddling, new_start, *split, rate));
    shorten_kept_chunk(kept.back(), offset, split->cut_sample);
    heads = std::move(split->heads);
  }
  for (const records::ChunkManifest& chunk : parts->removed) new_chunks.push_back(chunk);
  std::set<std::uint32_t> indices;
  for (const records::ChunkManifest& chunk : new_chunks) indices.insert(chunk.index);
  const std::uint64_t moved_count = new_chunks.size();

  // The new session's manifest comes before its chunks, so a folder left by
  // a crash from here on reads as a session.
  if (auto stored = store_first_manifest(
          target.folder(),
          split_manifest(*manifest, *new_id, new_start, first_index, std::move(new_chunks)));
      !stored)
    return fail(stored.error());
  // Raw audio cleared: the meeting audio is what is left; each side gets its
  // part, and the chunk folders that went with the raw audio are not moved.
  const bool on_meeting_audio = cut_works_on_meeting_audio(edit.folder, *manifest);
  if (on_meeting_audio) {
    auto audio = cut_meeting_audio(edit.folder, cut_length_ms(*manifest, kept.back(), offset),
                                   target.folder());
    if (!audio) return fail(audio.error());
    heads.add(std::move(*audio));
  }
  std::vector<ChunkMove> moves;
  for (const records::ChunkManifest& chunk : parts->removed) {
    auto from = chunk_folder_of(edit.folder, chunk);
    auto to = chunk_folder_of(target.folder(), chunk);
    std::error_code ec;
    if (on_meeting_audio && from && !fs::exists(fs::symlink_status(*from, ec))) continue;
    if (from && to) moves.push_back({*from, *to});
  }
  if (auto moved = move_chunk_folders(target, moves, edit.workers); !moved)
    return fail(moved.error());
  if (auto copied = copy_split_transcripts(
          edit.folder, target.folder(), *new_id, indices,
          offset > 0 ? std::optional<std::uint32_t>(straddling.index) : std::nullopt, offset);
      !copied)
    return fail(copied.error());

  // The tails and the renamed chunk folders were put in place without their
  // folders being flushed: a power loss after the source's commit must
  // still find them, as it finds the re-sealed copies.
  to_flush.insert(target.folder() / "chunks");
  to_flush.insert(target.folder());
  to_flush.insert(root);
  for (const fs::path& folder : to_flush) {
    if (auto synced = syncsafe::sync_folder_retrying(folder); !synced)
      return fail(edit_error(
          SessionError::Kind::Io,
          fmt::format("write {}: {}", edit_path_text(folder), synced.error().display())));
  }

  // The new session is whole, its Markdown too, before the source is cut.
  if (auto rendered = rerender_transcript_md(target.folder(), *new_id);
      !rendered && rendered.error().kind == SessionError::Kind::Io)
    return fail(rendered.error());
  // The chunk folders copied out of the source go once it is committed.
  PendingCut pending = pending_cut_of(edit.folder, cut_ms, *manifest, heads,
                                      target.copied_sources(), on_meeting_audio);
  pending.split_into = *new_id;
  if (auto recorded = write_pending_cut(edit.folder, pending); !recorded)
    return fail(recorded.error());
  PendingCutRecord record(edit.folder);
  if (auto committed = commit_cut_manifest(edit.folder, kept); !committed)
    return fail(committed.error());
  record.committed();
  target.keep();
  (void)heads.release();
  auto outcome = finish_committed_cut(edit.folder, pending, edit.workers);
  if (!outcome) return std::unexpected(outcome.error());
  TAMSU_INFO(kEditTarget, "split {} at {}ms -> {} ({} chunk(s) moved)", edit.session_id, cut_ms,
             *new_id, moved_count);
  return SplitResult{*new_id, moved_count, kept.size(), std::move(outcome->untrimmed_logs)};
}

namespace {

// What a writer killed before its rename left, never read as a file.
bool is_left_temp(const fs::path& file) {
  return syncsafe::is_temp_name(common::utf8_lossy(file.filename().native()));
}

// Whether a file below the folder is sealed.
bool holds_sealed_file(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!list_files_recursively(folder, {}, files)) return false;
  return std::ranges::any_of(files, [&](const fs::path& file) {
    return !is_left_temp(file) && is_sealed_file(folder / file);
  });
}

// A chunk folder of a split's new session given back to the source as a
// copy, file by file (a sealed file is bound to its path, so each is
// re-sealed in its place under the source's key, the rest linked), each
// file whole or not there; one already there is left, so a copy cut short
// is finished by the next one.
std::expected<void, syncsafe::IoError> copy_chunk_folder_back(const fs::path& from,
                                                              const fs::path& to) {
  std::vector<fs::path> files;
  if (auto listed = list_files_recursively(from, {}, files); !listed) return listed;
  for (const fs::path& file : files) {
    std::error_code ec;
    if (is_left_temp(file) || fs::exists(fs::symlink_status(to / file, ec))) continue;
    std::expected<void, syncsafe::IoError> done = make_parents(to / file);
    if (done)
      done = is_sealed_file(from / file) ? sealfile::reseal_session_file(from / file, to / file)
                                         : link_or_copy(from / file, to / file);
    if (!done) return done;
  }
  return {};
}

// A folder that holds nothing but the temporary siblings of a split's
// source marker: a split killed as it wrote it.
bool only_marker_being_written(const fs::path& folder) {
  const std::string prefix = std::string(kSplitSourceFile) + ".tmp.";
  bool any = false;
  std::error_code ec;
  for (fs::directory_iterator at(folder, ec), end; !ec && at != end; at.increment(ec)) {
    if (!at->path().filename().string().starts_with(prefix)) return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace

std::vector<std::string> take_back_cut_short_splits(const fs::path& sessions_root) {
  std::vector<std::string> taken_back;
  std::vector<fs::path> marked;
  std::error_code ec;
  for (fs::directory_iterator at(sessions_root, ec), end; !ec && at != end; at.increment(ec)) {
    const std::string name = at->path().filename().string();
    std::error_code type_ec;
    if (name.empty() || name.front() == '.' || !at->is_directory(type_ec) ||
        at->is_symlink(type_ec))
      continue;
    if (syncsafe::is_regular(at->path() / kSplitSourceFile) ||
        only_marker_being_written(at->path()))
      marked.push_back(at->path());
  }
  for (const fs::path& folder : marked) {
    const std::string id = common::utf8_lossy(folder.filename().native());
    // The lock a split holds from the new folder's making to its end.
    auto lifecycle = recording::lock_session_lifecycle();
    if (recording::session_has_work(folder)) continue;
    if (only_marker_being_written(folder)) {
      // Killed as it named its source: nothing else is in it yet.
      if (auto removed = remove_session_dir(sessions_root, folder); removed)
        taken_back.push_back(id);
      continue;
    }
    // Plain as the split writes it, or sealed by a seal pass of an earlier
    // start that came to the folder first.
    auto named = sealfile::read_session_file_retrying(folder / kSplitSourceFile);
    const std::string source_id =
        named ? std::string(common::trim_white_space(syncsafe::as_text(*named))) : std::string();
    if (source_id.empty() || source_id.find('/') != std::string::npos || source_id == "." ||
        source_id == "..")
      continue;
    const fs::path source = sessions_root / source_id;
    // Committed: the source's record finishes the cut, and the new session
    // is the split's whole.
    auto pending = read_pending_cut(source);
    if (!pending) {
      TAMSU_WARN(kEditTarget, "split into {}: {}; left for the next start", id,
                 pending.error().text);
      continue;
    }
    if (*pending && (*pending)->split_into == id && cut_committed(source, **pending)) {
      if (auto finished = finish_interrupted_cut_locked(source, 0); !finished)
        TAMSU_WARN(kEditTarget, "split into {}: {}", id, finished.error().text);
      continue;
    }
    std::error_code source_ec;
    if (!fs::is_directory(source / "chunks", source_ec)) {
      // No source to give the audio back to: the folder is a session of
      // its own once its manifest is in, and nothing before.
      if (syncsafe::is_regular(folder / kManifestFile)) {
        (void)syncsafe::remove_file_retrying(folder / kSplitSourceFile);
        continue;
      }
    } else {
      // The chunk folders renamed over from the source go back to it;
      // copies of what the source still holds go with the folder.
      bool stuck = false;
      std::error_code list_ec;
      for (fs::directory_iterator at(folder / "chunks", list_ec), end; !list_ec && at != end;
           at.increment(list_ec)) {
        const fs::path back = source / "chunks" / at->path().filename();
        // A folder holding sealed files is a copy of what the source still
        // holds, or a plain chunk folder renamed over and sealed here since,
        // under this folder's key, by the seal pass of an earlier build: its
        // files the source does not have go back re-sealed under the
        // source's key.
        if (holds_sealed_file(at->path())) {
          if (auto copied = copy_chunk_folder_back(at->path(), back); !copied) {
            TAMSU_WARN(kEditTarget, "split into {}: give back {}: {}", id,
                       edit_path_text(at->path()), copied.error().display());
            stuck = true;
          }
          continue;
        }
        std::error_code exists_ec;
        if (fs::exists(fs::symlink_status(back, exists_ec))) continue;
        if (auto moved = syncsafe::rename_retrying(at->path(), back); !moved) {
          TAMSU_WARN(kEditTarget, "split into {}: move back {}: {}", id, edit_path_text(at->path()),
                     moved.error().display());
          stuck = true;
        }
      }
      // A chunk the listing did not reach may be audio only this folder
      // holds: the folder stays for the next start. A split cut short
      // before it made its chunks folder moved nothing over.
      if (list_ec && list_ec != std::errc::no_such_file_or_directory) {
        TAMSU_WARN(kEditTarget, "split into {}: list {}: {}", id, edit_path_text(folder / "chunks"),
                   list_ec.message());
        stuck = true;
      }
      if (stuck) continue;
      (void)syncsafe::sync_folder_retrying(source / "chunks");
    }
    if (auto removed = remove_session_dir(sessions_root, folder); !removed) {
      TAMSU_WARN(kEditTarget, "split into {} cut short and not removed: {}", id,
                 removed.error().text);
      continue;
    }
    TAMSU_INFO(kEditTarget, "took back the split of {} into {}, cut short before its commit",
               source_id, id);
    taken_back.push_back(id);
  }
  return taken_back;
}

std::string split_result_json(const SplitResult& result) {
  json::Writer writer(json::WriterOptions{.layout = json::Layout::Compact});
  writer.begin_object();
  writer.member("new_session_id", result.new_session_id);
  writer.member("chunks_moved", result.chunks_moved);
  writer.member("chunks_kept", result.chunks_kept);
  return finish_cut_reply(std::move(writer), result.untrimmed_logs);
}

}  // namespace tamsu::sessions
