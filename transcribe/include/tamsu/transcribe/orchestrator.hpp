// The batch transcription of one recorded session: every chunk's
// microphone and system track through a `BatchEngine`, the chunks in
// manifest order. Each completed chunk is checkpointed beside its audio, so
// a run started again with `resume` transcribes only what is left.
//
//   OrchestrateRequest request{engine, folder, manifest_text};
//   request.resume = true;
//   request.progress = [](std::uint64_t done, std::uint64_t total) { ... };
//   auto transcript = orchestrate_transcription(request);
//
// Per track: a missing, unreadable or silent file gives no segments without
// calling the engine; a track at another rate is resampled to 16 kHz; runs
// of 3 s or more without signal are cut out before decoding (one second
// kept beside the speech on each side) and the engine's times mapped back.
// Chunks rotate on time, so a chunk's file can start and end inside a word,
// which the engine then guesses at, or reads as one of its stock lines and
// loses the words after it. Each edge between two chunks recorded one after
// the other is moved to the quietest 20 ms within a second of it (the same
// split for the chunks on both sides, worked out from the same two files):
// the engine hears each chunk from split to split, so a word across an edge
// is heard whole, by one chunk only, and its times are held to that chunk's
// own audio. Nothing is moved across a pause (a new recording segment).
// With an engine that takes several tracks at once, the tracks run on that
// many "tamsu-transcribe" workers at background priority. A checkpoint is
// written only while the session is still there (recording's
// `lock_live_session`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/records/orchestrator_view.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::transcribe {

struct OrchestratorError {
  enum class Kind { JsonDecode, Message };
  Kind kind = Kind::Message;
  std::string message;

  // "response decode error: {}", or the message itself.
  std::string display() const;
  bool operator==(const OrchestratorError&) const = default;
};

// Chunks done and chunks total.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

struct OrchestrateRequest {
  const providers_local::BatchEngine& engine;
  std::filesystem::path session_folder{};
  // manifest.json's text (already opened when sealed).
  std::string_view manifest_text{};
  std::optional<std::string> language{};
  bool resume = false;
  Progress progress{};
  // Off only to measure what the cut saves.
  bool cut_silence = true;
  const common::Clock& clock = common::real_clock();
  // Looked at before each track, and by the engine during one: a cancelled
  // run ends with the chunks it finished checkpointed, for a later run with
  // `resume`.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

inline constexpr const char* kTranscriptionCancelled = "transcription cancelled";

// Errors: the manifest's decode error; the first track's failure; Message
// kTranscriptionCancelled once `cancel` fired; Message "session folder {}
// is gone" when a checkpoint finds the session deleted (nothing is
// written into a deleted session, and no folder of it is made again).
[[nodiscard]] std::expected<records::SessionTranscript, OrchestratorError>
orchestrate_transcription(const OrchestrateRequest& request);

// A stretch of the track the engine hears: `length_ms` from `track_ms` of
// the track, placed at `input_ms` of what the engine is given.
struct KeptSpan {
  std::uint64_t track_ms = 0;
  std::uint64_t input_ms = 0;
  std::uint64_t length_ms = 0;
  bool operator==(const KeptSpan&) const = default;
};

// From the per-second activity of a track of `duration_ms`: every run of 3
// or more inactive seconds is left out except the second next to speech on
// each side.
std::vector<KeptSpan> speech_spans(const std::vector<bool>& active_seconds,
                                   std::uint64_t duration_ms);

// Segment and word times from engine input time back to track time.
void map_to_track_time(std::vector<records::Segment>& segments, const std::vector<KeptSpan>& spans);

// Times of a track heard from `start_moved_ms` after its file's start
// (negative: that much of the chunk before it first) back to the file's own
// time, held to its `own_ms`.
void place_on_own_time(std::vector<records::Segment>& segments, std::int64_t start_moved_ms,
                       std::uint64_t own_ms);

// The same track of the chunks recorded right before and right after a
// chunk, none across a pause or where there is no such chunk.
struct TrackEdges {
  std::optional<std::filesystem::path> before;
  std::optional<std::filesystem::path> after;
};

struct TrackOutcome {
  std::vector<records::Segment> segments;
  // The file as it was when transcribed, for the chunk's checkpoint.
  records::TrackSource source;
};

struct EngineContext {
  const providers_local::BatchEngine& engine;
  std::optional<std::string> language{};
  bool cut_silence = true;
  // Handed to the engine, which may stop mid-track at it.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

// One track: file checks, loading at 16 kHz (its edges moved to the splits
// with `edges`), silence test, the engine.
// `relative` is the manifest's path of the file, `wav` none when that path
// was refused.
[[nodiscard]] std::expected<TrackOutcome, OrchestratorError> transcribe_chunk_track(
    const EngineContext& context, std::uint32_t chunk_index, std::string_view track_name,
    const std::optional<std::filesystem::path>& wav, const std::string& relative,
    const TrackEdges& edges = {});

// What is on disk now at the track's path: size and sample count, none
// when it is no regular file or no readable WAV.
records::TrackSource current_track_source(const std::optional<std::filesystem::path>& wav,
                                          const std::string& relative);

}  // namespace tamsu::transcribe
