// The finalization of one stopped recording, from closing its audio
// bookkeeping to stamping it complete, on the caller's thread:
//
//   finalizing 0.05 → echo-cancelling 0.10 → transcribing 0.15 →
//   deduping 0.60 → [diarizing 0.65] → awaiting-labels 0.75 (stop) |
//   summarizing 0.80 → chaptering 0.88 → compressing 0.92 → done 1.0
//
// Without a speech model (and no transcript to keep or promote) the run is
// audio-only: transcribing 0.15 → compressing 0.92 → done 1.0, whose
// status message says so (kAudioOnlyMessage); the session is complete and
// its transcript is made later, once a model is installed.
//
//   FinalizeContext context{folder};
//   context.services.transcribe = ...;   // the batch pass of the program
//   auto outcome = finalize_session(context, request, sink);
//
// Every step after the start is best effort and logs its own failure; only
// a failed transcription or dedup pass ends a run with an error. A step
// whose output is already valid on disk is skipped, so a repeated run
// resumes where the last one ended. The stages whose code lives elsewhere
// (transcription, dedup, promotion, diarization, voiceprints, summary,
// chapters) are function objects in `FinalizeServices`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/finalize/recovery.hpp"
#include "tamsu/finalize/status.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::finalize {

// The "done" status message of a session finished without a transcript
// for want of a speech model.
inline constexpr std::string_view kAudioOnlyMessage = records::kAudioOnlyStatusMessage;

struct FinalizeRequest {
  std::string session_id{};
  std::optional<records::ProviderKind> summary_provider{};
  std::optional<std::string> model{};
  bool skip_label_gate = false;
  bool operator==(const FinalizeRequest&) const = default;
};

// The `req` argument: an object (unknown keys ignored; "missing field
// `session_id`", "duplicate field `{}`", type and provider errors) or the
// four values as a list, the last one optional.
[[nodiscard]] json::Result<FinalizeRequest> read_finalize_request(const json::JsonValue& value);

struct NeedsLabels {
  std::vector<std::uint32_t> clusters;
  bool operator==(const NeedsLabels&) const = default;
};
struct Completed {
  std::optional<records::SessionSummary> summary;
};
using FinalizeOutcome = std::variant<NeedsLabels, Completed>;

// {"status":"needs_labels","clusters":[…]} or
// {"status":"completed","summary":{…}|null}.
std::string finalize_outcome_json(const FinalizeOutcome& outcome);

// A run's failure. Config carries "transcribe: {}", "dedup: {}" or
// "complete: {}"; the command layer shows it as "config: {message}".
// SessionNotFound (the id): the session was deleted while the run went on;
// Cancelled: the run was asked to stop. Neither leaves "error" in the status
// file, and a cancelled run is taken up again from what it left on disk.
struct FinalizeError {
  enum class Kind { Config, Provider, SessionNotFound, Cancelled };
  Kind kind = Kind::Config;
  std::string message;
  // "config: {}" / "provider: {}" / "session not found: {}" /
  // "cancelled: {}", as the interface shows it.
  std::string display() const;
  bool operator==(const FinalizeError&) const = default;
};

using FinalizeResult = std::expected<FinalizeOutcome, FinalizeError>;

// A failing step's display text.
using StepError = std::string;

// What the promotion of the live transcript left to patch: the coverage
// gaps that the batch engine may fill. Promotion wrote `transcript.json`.
struct PromotedLive {
  std::size_t gaps = 0;
};

// What diarization found.
struct DiarizeSummary {
  std::size_t speakers = 0;
  std::size_t segments = 0;
};

// What the chapter generator did: the count, or why it skipped.
struct ChaptersResult {
  std::size_t chapters = 0;
  bool skipped = false;
  std::string skip_reason;
};

using TranscribeProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct FinalizeServices {
  // The recorder's chunk passes by default.
  std::function<std::expected<bool, StepError>(const std::filesystem::path&)> echo_cancel;
  std::function<std::expected<bool, StepError>(const std::filesystem::path&)> denoise;
  // The full transcription pass of the session (resume on). Empty: the
  // pass fails with "no transcription engine in this build".
  std::function<std::expected<std::uint64_t, StepError>(const std::string& session_id,
                                                        const TranscribeProgress& progress)>
      transcribe;
  // Whether a speech model is installed for the batch pass. False: a
  // session without a transcript is finished audio-only instead of failing
  // its transcription. Empty: the pass is tried.
  std::function<bool()> has_speech_model;
  // Promotes `live_transcript.jsonl` into `transcript.json` when it is good
  // enough; none when it is not. The default declines.
  std::function<std::optional<PromotedLive>(const std::filesystem::path& session_dir,
                                            const records::SessionManifest& manifest,
                                            const std::string& session_id)>
      promote_live;
  // Fills a promoted transcript's gaps with the batch engine (the cascade
  // holds the transcription engine lock around it) and clears its
  // `provisional`; the count of segments recovered. Also called for a
  // `provisional` transcript an earlier run left (then `promoted.gaps` is
  // 0): the gaps still open are those of the live lines. A failure, or no
  // service, ends the run in "error" with the transcript still provisional,
  // so a retry or the recovery patches it again. A success that leaves the
  // transcript provisional (no gaps measured) is followed by the full pass.
  std::function<std::expected<std::size_t, StepError>(const std::filesystem::path& session_dir,
                                                      const PromotedLive& promoted)>
      patch_gaps;
  // Writes `transcript.dedup.json` from `transcript.json`. The default
  // passes the transcript through unchanged (writes nothing).
  std::function<std::expected<void, StepError>(const std::string& session_id,
                                               const std::filesystem::path& session_dir)>
      dedup;
  // Whether no segment of the transcript carries a speaker; by default
  // read from `transcript.json`.
  std::function<bool(const std::filesystem::path& session_dir)> transcript_lacks_speakers;
  // Local diarization. Empty: logged as unavailable, the run goes on.
  std::function<std::expected<DiarizeSummary, StepError>(const std::string& session_id,
                                                         const std::filesystem::path& session_dir)>
      diarize;
  // Names clusters from the enrolled voiceprints; the count labelled.
  std::function<std::expected<std::uint32_t, StepError>(const std::string& session_id)> auto_match;
  // Re-renders `transcript.md` after voiceprints named clusters.
  std::function<void(const std::string& session_id)> rerender_transcript;
  // The speaker clusters that still need names. Empty: none.
  std::function<std::expected<std::vector<std::uint32_t>, StepError>(const std::string& session_id)>
      unlabeled_clusters;
  // The live speaker workers of the session.
  std::function<void(const std::string& session_id)> cancel_live_diarize;
  std::function<void(const std::string& session_id, std::chrono::seconds limit)> finish_live_names;
  // Empty: the run ends without a summary ("summary for {} skipped").
  std::function<std::expected<records::SessionSummary, StepError>(const FinalizeRequest& request)>
      summarize;
  std::function<std::expected<ChaptersResult, StepError>(const FinalizeRequest& request)> chapters;
  // `meeting.opus` at the bitrate (kbps); the bytes written. The
  // recorder's encoder by default.
  std::function<std::expected<std::uint64_t, StepError>(const std::filesystem::path& session_dir,
                                                        const records::SessionManifest& manifest,
                                                        std::uint32_t kbps)>
      build_opus;
};

// The real passes where they exist, pass-through or decline elsewhere.
FinalizeServices default_finalize_services();

struct FinalizeContext {
  std::filesystem::path session_dir;
  // This machine's `denoise_enabled`.
  bool denoise_enabled = true;
  FinalizeServices services = default_finalize_services();
  const common::Clock* clock = &common::real_clock();
  std::chrono::nanoseconds bleed_period = std::chrono::seconds(3);
  // Whether the session's recorder may still run: a session whose recorder
  // died is closed first (segments, `interrupted`, heartbeat), whichever
  // way its finalization was started. The defaults take a heartbeat of this
  // machine from another process for a dead recorder.
  ScanPorts recorder_ports{};
  // Looked at before every stage: a cancelled run ends there with
  // Cancelled. The services that run long passes take the same token from
  // whoever built them.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

// The run of a finalize job: every stage reported to `sink`. Before each
// stage the session must still be there (else SessionNotFound, with
// nothing written) and the token not cancelled (else Cancelled).
[[nodiscard]] FinalizeResult finalize_session(const FinalizeContext& context,
                                              const FinalizeRequest& request,
                                              const ProgressSink& sink);
// The run of orphan recovery: the same status file, no progress events.
[[nodiscard]] FinalizeResult finalize_session_for_recovery(const FinalizeContext& context,
                                                           const FinalizeRequest& request);

// Summary, chapters, `meeting.opus` (started in the background first),
// the completion stamp and "done". `stage_start` is when the stage that
// continues began. A stamp that fails ends the run in "error" rather than
// "done", since "done" tells the interface the session is finished.
// Audio-only: no summary or chapters (there is no transcript to read), and
// "done" carries kAudioOnlyMessage.
enum class PostStages { Full, AudioOnly };
[[nodiscard]] std::expected<std::optional<records::SessionSummary>, FinalizeError>
run_post_label_stages(const FinalizeContext& context, const FinalizeRequest& request,
                      StageReporter& stages, PostStages which = PostStages::Full);

// The run that continues after the user named the clusters: "finalizing"
// 0.70 "resuming", then the post-label stages.
[[nodiscard]] FinalizeResult resume_after_labels(const FinalizeContext& context,
                                                 const FinalizeRequest& request,
                                                 const ProgressSink& sink);

// Stamps the session finalized (`finalized_at_unix_seconds`, the live AEC
// files removed) and removes its `finalize.recovery.json`, while the session
// is held live. A folder without `manifest.json` (a session deleted, or
// never made) is an error: nothing is written into it.
[[nodiscard]] std::expected<void, StepError> stamp_session_complete(
    const std::filesystem::path& session_dir, const FinalizeServices& services,
    const common::Clock& clock = common::real_clock());

// The chunk folders in listing order: directories (links followed) of the
// session's "chunks" folder; none when it is missing or unreadable, and
// those read until then when its listing fails part way (they only count
// the steps the bleed progress reports).
std::vector<std::filesystem::path> list_chunk_folders(const std::filesystem::path& session_dir);

// Whether the file reads (sealed or plain) and decodes as a transcript.
bool transcript_file_is_valid(const std::filesystem::path& path);
// The same, giving the transcript; none when it is not valid. A file that
// reads but does not decode is logged as corrupt, whichever stage asks.
std::optional<records::SessionTranscript> read_valid_transcript(const std::filesystem::path& path);

// Whether `transcript.dedup.json` decodes and was made from the current
// `transcript.json`: its `source_transcribed_at_unix_seconds` equals the
// transcript's `transcribed_at_unix_seconds`.
bool dedup_file_is_current(const std::filesystem::path& session_dir);

}  // namespace tamsu::finalize
