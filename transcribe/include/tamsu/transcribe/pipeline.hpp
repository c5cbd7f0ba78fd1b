// The full local transcription pass of one session, around the
// orchestrator: a last echo-cancellation pass, chunk audio recovered from
// "meeting.opus" when the raw chunks are gone, the engine chosen under the
// process-wide engine lock, and `transcript.json` replaced atomically,
// unless a transcript with speech would give way to one without any.
//
//   PipelineContext context{session_dir};
//   context.select_engine = [&](auto& model, auto& hints) { return select_asr_engine(...); };
//   auto segments = run_transcribe_pipeline({id, std::nullopt, true}, context, progress);
//
// Locks, in the order of recording/session_locks.hpp: the engine lock from
// the engine's choice to its release; for each write the session lifecycle
// lock (the folder must still be a session), then for `transcript.json` the
// session mutation lock, then the folder's lock inside the sealed writers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/transcribe/engine_selection.hpp"
#include "tamsu/transcribe/orchestrator.hpp"

namespace tamsu::transcribe {

struct TranscribeRequest {
  std::string session_id{};
  // A Whisper catalogue id used instead of the installed models' choice.
  std::optional<std::string> model{};
  bool resume = false;
};

struct PipelineContext {
  // The session's folder, resolved by the caller from its id.
  std::filesystem::path session_dir{};
  // The machine's Whisper language, handed to every track.
  std::optional<std::string> language{};
  // The recognition hints of a session (its attendees, its tags' terms);
  // none when unset.
  std::function<std::vector<std::string>(const records::SessionManifest&)> hint_terms{};
  // Chooses and loads the engine for the request's model and the hints.
  std::function<std::expected<EngineHandle, TranscribeError>(
      const std::optional<std::string>& model, const std::vector<std::string>& hint_terms)>
      select_engine{};
  bool cut_silence = true;
  const common::Clock& clock = common::real_clock();
  // Looked at between the pass's steps and before each track; a cancelled
  // pass writes no transcript and leaves its chunk checkpoints.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

inline constexpr const char* kNoSpeechKept =
    "Transcription found no speech, so the transcript you have was kept. Check that the "
    "recording's audio is still on disk.";

// The number of segments written, over every chunk and track. Errors:
// SessionNotFound (the id; also when the session is deleted while the pass
// runs: nothing is written then), Io (manifest.json unreadable, the write),
// those of `select_engine`, Provider (the orchestrator's text,
// kTranscriptionCancelled once the token fired), Config kNoSpeechKept or
// the encoder's text. On every error the previous transcript.json and the
// chunk checkpoints stay.
[[nodiscard]] std::expected<std::uint64_t, TranscribeError> run_transcribe_pipeline(
    const TranscribeRequest& request, const PipelineContext& context, const Progress& progress);

// The pass run at background priority (on a new thread from an ordinary
// one, inline from a background thread).
[[nodiscard]] std::expected<std::uint64_t, TranscribeError> run_transcribe_in_background(
    const TranscribeRequest& request, const PipelineContext& context, const Progress& progress);

// Writes chunks/0001 from "meeting.opus" and makes it the manifest's only
// chunk, when no chunk's WAV files are left; the archive is decoded before,
// and written while the session is held live (never into a deleted one).
// True when it did. Failures are logged and give false, and leave none of
// the rebuilt tracks in place, so the next pass rebuilds the chunk whole.
bool rehydrate_from_archive(const std::filesystem::path& session_dir,
                            const std::string& session_id);

// Removes every chunk folder's "transcript.json"; failures are ignored.
void remove_chunk_transcripts(const std::filesystem::path& session_dir);

// At most one batch engine is loaded and used at a time.
common::RankedMutex& transcription_engine_lock();

}  // namespace tamsu::transcribe
