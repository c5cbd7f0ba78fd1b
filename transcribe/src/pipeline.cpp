#include "tamsu/transcribe/pipeline.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/recording/chunk_passes.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::transcribe {
namespace {

namespace fs = std::filesystem;
using Kind = TranscribeError::Kind;

constexpr std::string_view kTarget = "tamsu::transcribe";
constexpr std::uint32_t kRate = 16000;

bool any_chunk_audio_left(const fs::path& session_dir, const records::SessionManifest& manifest) {
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    for (const std::string* relative : {&chunk.system_wav_relative, &chunk.mic_wav_relative}) {
      if (relative->empty()) continue;
      auto path = records::join_relative_path(session_dir, *relative);
      if (path && syncsafe::is_regular(*path)) return true;
    }
  }
  return false;
}

std::expected<void, std::string> write_archive_chunk(const fs::path& session_dir,
                                                     records::SessionManifest manifest) {
  auto decoded = recording::decode_meeting_opus(session_dir / "meeting.opus");
  if (!decoded) return std::unexpected("decode archive: " + decoded.error().to_string());
  // Each track is written straight from the decoded channels, as
  // `recording::split_meeting_tracks` would part them: an hour of the
  // archive is 230 MB of samples, held once.
  const bool two_tracks = decoded->channels >= 2;
  const std::size_t channels = two_tracks ? 2 : 1;
  const std::span<const std::int16_t> samples = decoded->samples;
  // Held from the chunk folder's creation to the manifest: a session deleted
  // meanwhile must not come back as a folder of one chunk.
  auto live = recording::lock_live_session(session_dir);
  if (!live) return std::unexpected(live.error().to_string());
  const fs::path folder = records::chunk_dir_path(session_dir, 1);
  if (auto made = syncsafe::create_dir_all_retrying(folder); !made) {
    return std::unexpected(made.error().display());
  }
  // The next pass rebuilds the chunk only while the manifest names no audio
  // on disk: a track put in place by a rebuild that then failed (a full
  // disk) would be taken for the chunk's audio and the rest never made. So
  // every track is written before any is put in place, and what was put in
  // place goes again unless the manifest comes to name it.
  struct Track {
    fs::path target;
    std::size_t lane = 0;
    fs::path staged{};
    bool placed = false;
  };
  std::vector<Track> tracks{{folder / "mic.wav", 0}};
  if (two_tracks) tracks.push_back({folder / "system.wav", 1});
  const auto undo = [&tracks](std::string text) -> std::expected<void, std::string> {
    for (const Track& track : tracks) {
      if (!track.staged.empty()) (void)syncsafe::remove_file_retrying(track.staged);
      if (track.placed) (void)syncsafe::remove_file_retrying(track.target);
    }
    return std::unexpected(std::move(text));
  };
  for (Track& track : tracks) {
    auto staged =
        sealfile::stage_session_file_atomic({track.target, samples, kRate, channels, track.lane});
    if (!staged) return undo("write wav: " + staged.error().display());
    track.staged = std::move(*staged);
  }
  for (Track& track : tracks) {
    auto committed = sealfile::commit_staged_file(track.staged, track.target);
    // Renamed or removed: the staged file is gone either way.
    track.staged.clear();
    if (!committed) return undo("write wav: " + committed.error().display());
    track.placed = true;
  }
  const std::size_t frames = (samples.size() + channels - 1) / channels;
  const auto duration = static_cast<std::uint64_t>(frames / kRate);
  records::ChunkManifest chunk;
  chunk.index = 1;
  chunk.started_at_unix_seconds = manifest.created_at_unix_seconds;
  chunk.ended_at_unix_seconds =
      manifest.created_at_unix_seconds + static_cast<std::int64_t>(duration);
  chunk.duration_seconds = duration;
  chunk.mic_wav_relative = "chunks/0001/mic.wav";
  chunk.system_wav_relative = two_tracks ? "chunks/0001/system.wav" : "";
  recording::ManifestHandle handle{session_dir, std::move(manifest)};
  auto updated = recording::update_session_manifest(
      handle, [&](records::SessionManifest& current) { current.chunks = {chunk}; });
  if (!updated) return undo(updated.error().to_string());
  return {};
}

std::uint64_t count_segments(const records::SessionTranscript& transcript) {
  std::uint64_t count = 0;
  for (const auto& chunk : transcript.chunks) {
    for (const auto& track : chunk.tracks) count += track.segments.size();
  }
  return count;
}

bool has_speech_on_disk(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return false;
  auto old = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  return old && count_segments(*old) > 0;
}

}  // namespace

common::RankedMutex& transcription_engine_lock() {
  static constinit common::RankedMutex lock{common::LockRank::Engine};
  return lock;
}

void remove_chunk_transcripts(const fs::path& session_dir) {
  std::error_code ec;
  fs::directory_iterator entries(session_dir / "chunks", ec);
  if (ec) return;
  // The transcript is written by now: a listing that fails part way leaves
  // the rest of the checkpoints to the next pass, and the pass stays done.
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::path checkpoint = entries->path() / "transcript.json";
    if (!syncsafe::is_regular(checkpoint)) continue;
    if (auto removed = syncsafe::remove_file_retrying(checkpoint); !removed) {
      TAMSU_DEBUG(kTarget, "checkpoint not removed: {}", removed.error().display());
    }
  }
  if (ec) TAMSU_DEBUG(kTarget, "checkpoints not all removed: {}", ec.message());
}

bool rehydrate_from_archive(const fs::path& session_dir, const std::string& session_id) {
  auto bytes = sealfile::read_session_file(session_dir / "manifest.json");
  if (!bytes) return false;
  auto manifest = records::decode_session_manifest(syncsafe::as_text(*bytes));
  if (!manifest) return false;
  if (any_chunk_audio_left(session_dir, *manifest)) return false;
  if (!syncsafe::is_regular(session_dir / "meeting.opus")) return false;
  if (auto written = write_archive_chunk(session_dir, std::move(*manifest)); !written) {
    TAMSU_WARN(kTarget, "rehydrate from opus for {}: {}", session_id, written.error());
    return false;
  }
  TAMSU_INFO(kTarget, "rehydrated {} from meeting.opus archive", session_dir.string());
  return true;
}

std::expected<std::uint64_t, TranscribeError> run_transcribe_pipeline(
    const TranscribeRequest& request, const PipelineContext& context, const Progress& progress) {
  runtime::BlasThreadsGuard blas = runtime::acquire_blas_threads();
  const fs::path& dir = context.session_dir;
  // Edits that cut or move this session's audio refuse while it is read.
  const recording::SessionWorkMark working(dir);
  // One that found the session free before the mark holds the lifecycle
  // lock until it is done: the pass reads the session only after it.
  { const auto settled = recording::lock_session_lifecycle(); }
  const auto gone = [&] {
    return std::unexpected(TranscribeError::of(Kind::SessionNotFound, request.session_id));
  };
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return gone();

  if (auto aec = recording::echo_cancel_session_chunks(dir); !aec) {
    TAMSU_WARN(kTarget, "AEC (pre-transcribe) for {}: {}", request.session_id,
               aec.error().to_string());
  }
  rehydrate_from_archive(dir, request.session_id);

  auto manifest_bytes = sealfile::read_session_file(dir / "manifest.json");
  if (!manifest_bytes) {
    // Deleted since the look above: the user's own deletion, no disk fault.
    if (recording::session_folder_deleted(dir)) return gone();
    return std::unexpected(TranscribeError::of(Kind::Io, manifest_bytes.error().display()));
  }
  const std::string manifest_text(syncsafe::as_text(*manifest_bytes));
  std::vector<std::string> hints;
  if (auto manifest = records::decode_session_manifest(manifest_text);
      manifest && context.hint_terms) {
    hints = context.hint_terms(*manifest);
  }

  const auto cancelled = [&] {
    return std::unexpected(TranscribeError::of(Kind::Provider, kTranscriptionCancelled));
  };
  if (context.cancel.is_cancelled()) return cancelled();
  std::lock_guard engine_lock(transcription_engine_lock());
  if (!context.select_engine) {
    return std::unexpected(TranscribeError::of(Kind::Config, kNoModelInstalled));
  }
  auto engine = context.select_engine(request.model, hints);
  // A load the token stopped did not fail.
  if (!engine && context.cancel.is_cancelled()) return cancelled();
  if (!engine) return std::unexpected(std::move(engine.error()));

  auto transcript = orchestrate_transcription({.engine = **engine,
                                               .session_folder = dir,
                                               .manifest_text = manifest_text,
                                               .language = context.language,
                                               .resume = request.resume,
                                               .progress = progress,
                                               .cut_silence = context.cut_silence,
                                               .clock = context.clock,
                                               .cancel = context.cancel});
  // The engine's memory is free again before the transcript is encoded.
  engine->reset();
  if (!transcript) {
    // A track whose file went with its session failed for that reason; a
    // deletion under way is waited for.
    if (!recording::lock_live_session(dir)) return gone();
    return std::unexpected(TranscribeError::of(Kind::Provider, transcript.error().display()));
  }
  if (context.cancel.is_cancelled()) return cancelled();
  const std::uint64_t count = count_segments(*transcript);

  {
    auto live = recording::lock_live_session(dir);
    if (!live) return gone();
    std::lock_guard mutation(recording::session_mutation_lock());
    const fs::path target = dir / "transcript.json";
    if (count == 0 && has_speech_on_disk(target)) {
      return std::unexpected(TranscribeError::of(Kind::Config, kNoSpeechKept));
    }
    auto encoded = records::serialize_session_transcript(*transcript);
    if (!encoded) {
      return std::unexpected(TranscribeError::of(Kind::Config, encoded.error().to_string()));
    }
    // Never in place: a crash mid-write must not cost the transcript.
    auto written = sealfile::write_session_bytes(
        target, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
    if (!written) return std::unexpected(TranscribeError::of(Kind::Io, written.error().display()));
  }
  remove_chunk_transcripts(dir);
  return count;
}

std::expected<std::uint64_t, TranscribeError> run_transcribe_in_background(
    const TranscribeRequest& request, const PipelineContext& context, const Progress& progress) {
  auto result = runtime::run_at_background_priority(
      [&] { return run_transcribe_pipeline(request, context, progress); });
  if (!result) {
    return std::unexpected(TranscribeError::of(Kind::Provider, result.error().text()));
  }
  return std::move(*result);
}

}  // namespace tamsu::transcribe
