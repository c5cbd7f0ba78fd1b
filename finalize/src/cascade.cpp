/*
 * Runs a recorded session through its finishing stages in a fixed order, up to the stamp that
 * marks it complete. run_cascade covers the stages up to the label gate and then calls
 * run_post_label_stages, which resume_after_labels enters directly once the clusters have been
 * named. The stages hand over little in memory: their results are files in the session folder, so
 * a repeated run finds earlier outputs there and keeps, patches or remakes them. The engines are
 * callbacks in FinalizeServices, and each is tested for being set before it is called.
 * Cancellation and deletion are noticed by interruption between the steps, and those exits leave
 * no "error" status.
 */
#include "tamsu/finalize/cascade.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "session_outputs.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/chunk_passes.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcribe/pipeline.hpp"

namespace tamsu::finalize {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "commands/finalize";
// Shared by the background build and the "compressing" fallback, so meeting.opus has the same
// bitrate whichever of them makes it.
constexpr std::uint32_t kOpusKbps = 24;
// Passed to finish_live_names after diarizing and again in the completion stamp, so one run can
// hand it over twice.
constexpr std::chrono::seconds kLiveNamesLimit{60};

// A start later than the clock's present reading gives 0, so the log lines never show a negative
// duration.
float seconds_since(const common::Clock& clock, std::chrono::steady_clock::time_point start) {
  const auto now = clock.monotonic_now();
  if (start > now) return 0;
  return std::chrono::duration<float>(now - start).count();
}

// One segment with a speaker is enough to answer false. A transcript that is missing, invalid or
// without segments answers true: with `"chunks":[]` the loops run zero times, and diarize then
// enters its stage.
bool default_transcript_lacks_speakers(const fs::path& session_dir) {
  auto transcript = read_valid_transcript(session_dir / "transcript.json");
  if (!transcript) return true;
  for (const records::ChunkTranscript& chunk : transcript->chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      for (const records::Segment& segment : track.segments) {
        if (segment.speaker_id) return false;
      }
    }
  }
  return true;
}

// Gives a snapshot for reading only: the handle is dropped here, so code that writes the manifest
// loads its own. A load failure becomes an empty result without a log line, and the callers skip
// the work that needed the manifest.
std::optional<records::SessionManifest> read_manifest(const fs::path& session_dir) {
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) return std::nullopt;
  return std::move(handle->manifest);
}

// The message the status file and the command show for a failed pass.
FinalizeError pass_error(std::string_view pass, std::string_view text) {
  // For example, "dedup" and "bad input" give the message "dedup: bad input", which display()
  // turns into "config: dedup: bad input".
  return FinalizeError{FinalizeError::Kind::Config, fmt::format("{}: {}", pass, text)};
}

// Why the run must end before its next stage, if it must: asked to stop, or
// the session deleted meanwhile. Neither writes "error": a deleted session
// has nowhere to keep it, and a stopped run is taken up again later.
std::optional<FinalizeError> interruption(const FinalizeContext& context, const std::string& id) {
  // Asked first, so a run that was both stopped and had its session deleted reports Cancelled.
  if (context.cancel.is_cancelled())
    return FinalizeError{FinalizeError::Kind::Cancelled, "the finalization was stopped"};
  // The message is the bare id, because display() puts "session not found: " in front of it.
  if (!recording::session_folder_is_live(context.session_dir))
    return FinalizeError{FinalizeError::Kind::SessionNotFound, id};
  return std::nullopt;
}

// Stage 2: what a recorder that died left open, and the chunk sample counts
// the recorder may not have written.
void close_session(const FinalizeContext& context, const std::string& id) {
  // Has to come before the manifest is loaded below: closing gives an open segment its stop time
  // in the manifest, and a handle loaded earlier would still hold the old version.
  if (close_interrupted_session(context.session_dir, context.recorder_ports))
    TAMSU_INFO(kLogTarget, "finalize: closed what the recording of {} left open", id);
  auto handle = recording::load_session_manifest(context.session_dir);
  // Only a warning, so the run goes on. A manifest that still cannot be loaded at the end makes
  // stamp_session_complete fail, and that is where the run ends in an error.
  if (!handle) {
    TAMSU_WARN(kLogTarget, "finalize: session load for {} failed: {}", id, handle.error());
    return;
  }
  // Held until the function returns, so the refresh below runs under the lock. A failure needs no
  // report here, since a deleted session is caught by the interruption check that follows in
  // run_cascade.
  auto live = recording::lock_live_session(context.session_dir);
  if (!live) return;
  if (auto refreshed = recording::refresh_chunk_sample_counts(*handle); !refreshed) {
    TAMSU_WARN(kLogTarget, "finalize: chunk audio stamp for {} failed: {}", id, refreshed.error());
  }
}

// Stage 3: echo cancellation and denoising, with the bleed reporter.
void remove_bleed(const FinalizeContext& context, const std::string& id) {
  const FinalizeServices& services = context.services;
  BleedProgressParams params;
  // Used only to count the steps for the progress display. The passes below get the session folder
  // itself, so a short list changes the shown progress and not which audio is processed.
  params.chunk_folders = list_chunk_folders(context.session_dir);
  params.denoise = context.denoise_enabled;
  // One step per chunk for echo cancellation and one more when denoising is on: 3 chunks make 6
  // steps with it and 3 without. A session without chunks would make 0, which is raised to 1 so
  // the reporter is never given an empty total.
  params.expected = params.chunk_folders.size() * (context.denoise_enabled ? 2 : 1);
  if (params.expected == 0) params.expected = 1;
  params.session_dir = context.session_dir;
  params.period = context.bleed_period;
  params.clock = context.clock;
  BleedReporter reporter(std::move(params));
  // Echo cancellation runs before denoising, and neither can end the run: a failure is logged and
  // the transcription goes on with the audio as it then is.
  if (services.echo_cancel) {
    if (auto done = services.echo_cancel(context.session_dir); !done)
      TAMSU_WARN(kLogTarget, "AEC for {}: {}", id, done.error());
  }
  if (context.denoise_enabled) {
    if (services.denoise) {
      if (auto done = services.denoise(context.session_dir); !done)
        TAMSU_WARN(kLogTarget, "denoise for {} (continuing without): {}", id, done.error());
    }
  } else {
    TAMSU_DEBUG(kLogTarget, "denoise disabled in settings; skipping");
  }
  // Stopped before the caller enters "transcribing", so the bleed progress does not run on into
  // the next stage.
  reporter.stop();
}

// Shared by the three ways a provisional transcript can be left unfinished: no patch engine, a
// failed patch, and no model for the full pass. The reason goes last, as in "... on the next run):
// no batch engine".
FinalizeError unpatched_gaps(std::string_view reason) {
  return pass_error("transcribe", fmt::format("the live transcript's gaps are not transcribed "
                                              "(it is kept and patched again on the next run): {}",
                                              reason));
}

// Fills the gaps of a promoted (provisional) transcript; whether
// `transcript.json` is final now. A transcript left with its gaps is not
// the session's transcript yet: a failure ends the run in "error", and the
// next run (a retry, the recovery) patches it again. A patch that reports
// success yet leaves the transcript provisional (its gaps could not be
// measured again, or none were found) gives false: the caller then runs
// the full pass, which takes the engine lock itself.
std::expected<bool, FinalizeError> patch_promoted_gaps(const FinalizeContext& context,
                                                       const std::string& id,
                                                       const PromotedLive& promoted) {
  const FinalizeServices& services = context.services;
  // Fails the run rather than falling back to full_pass, so the provisional transcript stays on
  // disk for the next run.
  if (!services.patch_gaps) {
    TAMSU_WARN(kLogTarget, "finalize: no engine for gap patch on {} (no batch engine)", id);
    return std::unexpected(unpatched_gaps("no batch engine"));
  }
  // Declared outside the block so the result outlives the lock. The lock must be released before
  // this function returns false, because the caller then starts the full pass, which takes the
  // same lock and would wait for this thread.
  std::expected<std::size_t, StepError> patched;
  {
    // One batch engine at a time: the patch waits for any transcription pass.
    std::lock_guard engine(transcribe::transcription_engine_lock());
    patched = services.patch_gaps(context.session_dir, promoted);
  }
  if (!patched) {
    TAMSU_WARN(kLogTarget, "finalize: gap-patch failed for {}: {}", id, patched.error());
    return std::unexpected(unpatched_gaps(patched.error()));
  }
  // The file decides, not the returned count: a patch can report success and still leave
  // `provisional` set, while a patch that recovered 0 segments is fine once the flag is gone.
  auto after = read_valid_transcript(context.session_dir / "transcript.json");
  if (after && !after->provisional) {
    TAMSU_INFO(
        kLogTarget,
        "finalize: patched {} gap(s) for {}, recovered {} seg(s) \xE2\x80\x94 skipped full pass",
        promoted.gaps, id, *patched);
    return true;
  }
  TAMSU_WARN(kLogTarget,
             "finalize: the gap patch left no final transcript for {} (its gaps could not be "
             "measured again) \xE2\x80\x94 full-pass transcription",
             id);
  return false;
}

// Both values are successes. AudioOnly makes run_cascade skip dedup, diarization and the label
// gate and go straight to the post-label stages.
enum class Obtained { Transcript, AudioOnly };

// The full transcription pass. `replaces_provisional`: a provisional
// transcript is on disk, and without a model it stays and the run fails,
// so a later run finishes it.
std::expected<Obtained, FinalizeError> full_pass(const FinalizeContext& context,
                                                 const std::string& id, bool replaces_provisional) {
  const FinalizeServices& services = context.services;
  // An unset has_speech_model counts as "there may be a model": the transcription is tried and its
  // own error is reported. Only an explicit false leads to the audio-only ending.
  if (services.has_speech_model && !services.has_speech_model()) {
    if (replaces_provisional) return std::unexpected(unpatched_gaps("no transcription model"));
    TAMSU_INFO(kLogTarget,
               "finalize: no transcription model for {} \xE2\x80\x94 finishing it audio-only", id);
    return Obtained::AudioOnly;
  }
  // A missing engine is an error, unlike a missing model, which still lets the recording finish
  // without a transcript.
  if (!services.transcribe) {
    return std::unexpected(pass_error("transcribe", "no transcription engine in this build"));
  }
  // The progress callback captures a copy of the folder and the clock pointer, so it holds no
  // reference into this stack frame. The clock object itself has to outlive every call of the
  // callback.
  const fs::path folder = context.session_dir;
  const common::Clock* clock = context.clock;
  auto count = services.transcribe(id, [folder, clock](std::uint64_t done, std::uint64_t total) {
    report_transcribe_progress(folder, done, total, *clock);
  });
  // The count is only tested for failure, so a pass that transcribed nothing and reports 0 still
  // counts as Transcript.
  if (!count) return std::unexpected(pass_error("transcribe", count.error()));
  return Obtained::Transcript;
}

// Stage 4. An error when the full pass or the gap patch failed; audio-only
// when there is nothing to keep or promote and no model to transcribe with.
std::expected<Obtained, FinalizeError> obtain_transcript(const FinalizeContext& context,
                                                         const std::string& id) {
  const FinalizeServices& services = context.services;
  const fs::path transcript = context.session_dir / "transcript.json";
  // Joins the two routes to a provisional transcript. When the patch leaves it provisional,
  // full_pass is told so by `true`, which turns a missing model into an error instead of an
  // audio-only ending.
  const auto patch = [&](const PromotedLive& promoted) -> std::expected<Obtained, FinalizeError> {
    auto patched = patch_promoted_gaps(context, id, promoted);
    if (!patched) return std::unexpected(patched.error());
    if (*patched) return Obtained::Transcript;
    return full_pass(context, id, true);
  };
  // Looked at before any promotion, so a retry patches the transcript an earlier run promoted
  // instead of promoting again over it. A file that does not read as a valid transcript is treated
  // as absent, and the code below makes a new one.
  if (auto existing = read_valid_transcript(transcript)) {
    if (existing->provisional) {
      TAMSU_INFO(kLogTarget,
                 "finalize: transcript.json of {} still has untranscribed gaps \xE2\x80\x94 "
                 "patching them",
                 id);
      // No promotion took place in this run, so the patch gets a default value whose gap count of
      // 0 says nothing about this file.
      return patch(PromotedLive{});
    }
    TAMSU_INFO(kLogTarget,
               "finalize: transcript.json already on disk for {} \xE2\x80\x94 skipping transcribe",
               id);
    return Obtained::Transcript;
  }
  if (services.promote_live) {
    // An unreadable manifest rules out the promotion but not the transcript, which the full pass
    // below can still make.
    if (auto manifest = read_manifest(context.session_dir)) {
      if (auto promoted = services.promote_live(context.session_dir, *manifest, id)) {
        // Without gaps the promoted transcript is final as it stands. Any other count, such as 2,
        // sends it through the patch first.
        if (promoted->gaps == 0) return Obtained::Transcript;
        return patch(*promoted);
      }
    }
  }
  // `false`, since no valid transcript was found on disk and none was promoted. A missing model
  // therefore ends audio-only here.
  return full_pass(context, id, false);
}

// Gives up silently when the manifest cannot be loaded, the session is gone or the update fails,
// so the run goes on as if the flag had been written.
void write_manifest_flag_diarization_unavailable(const fs::path& session_dir) {
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) return;
  auto live = recording::lock_live_session(session_dir);
  if (!live) return;
  (void)recording::update_session_manifest(
      *handle, [](records::SessionManifest& manifest) { manifest.diarization_unavailable = true; });
}

// Stage 6: diarization when no segment carries a speaker.
void diarize(const FinalizeContext& context, const std::string& id, StageReporter& stages) {
  const FinalizeServices& services = context.services;
  const auto start = context.clock->monotonic_now();
  // Evaluated twice, before diarizing and after it. Each call asks afresh, because diarize may
  // have added speakers to the transcript in between.
  auto lacks = [&] {
    return services.transcript_lacks_speakers
               ? services.transcript_lacks_speakers(context.session_dir)
               : default_transcript_lacks_speakers(context.session_dir);
  };
  // With speakers already present the "diarizing" stage is never entered, so the reported progress
  // goes from 0.60 straight to the next stage.
  if (!lacks()) {
    if (services.cancel_live_diarize) services.cancel_live_diarize(id);
  } else {
    stages.enter("diarizing", 0.65f);
    // No outcome of this chain ends the run: without an engine, or after a failed pass, the
    // session goes on with a transcript that names no speakers.
    if (!services.diarize) {
      TAMSU_WARN(kLogTarget, "local diarization for {}: not available in this build", id);
    } else if (auto found = services.diarize(id, context.session_dir)) {
      TAMSU_INFO(kLogTarget, "local diarization for {}: {} speaker(s), {} segment(s)", id,
                 found->speakers, found->segments);
    } else if (found.error().starts_with("voiceprint model: voiceprint model missing") ||
               found.error().starts_with("voiceprint model: voiceprint model unreadable")) {
      // The branch is picked by how the error text begins, so those two prefixes have to match the
      // wording the diarize service returns. Any other wording takes the branch below, which warns
      // but leaves the manifest unflagged.
      TAMSU_WARN(kLogTarget, "local diarization for {}: {} \xE2\x80\x94 flagging manifest", id,
                 found.error());
      // One manifest encoder: the read-modify-write of the file's current
      // version, which keeps every other writer's fields.
      write_manifest_flag_diarization_unavailable(context.session_dir);
    } else {
      TAMSU_WARN(kLogTarget, "local diarization for {}: {}", id, found.error());
    }
  }
  // Called before the speakers are checked again and the overlays removed, so neither step runs
  // ahead of the live naming.
  if (services.finish_live_names) services.finish_live_names(id, kLiveNamesLimit);
  // Once the transcript names its speakers, the live guesses are stale.
  if (!lacks()) records::remove_live_name_overlays(context.session_dir);
  TAMSU_INFO(kLogTarget, "  deduping.diarize took {:.1f}s", seconds_since(*context.clock, start));
}

// Runs after diarize, whose clusters it labels, and before the label gate, which then asks only
// about those still unnamed. An error and a count of 0 are treated alike: the transcript is not
// rendered again and the run goes on.
void match_voiceprints(const FinalizeContext& context, const std::string& id) {
  const FinalizeServices& services = context.services;
  const auto start = context.clock->monotonic_now();
  if (services.auto_match) {
    auto labelled = services.auto_match(id);
    if (labelled && *labelled > 0) {
      TAMSU_INFO(kLogTarget, "voiceprint auto-match: {} cluster(s) labelled for {}", *labelled, id);
      const auto rerender = context.clock->monotonic_now();
      if (services.rerender_transcript) services.rerender_transcript(id);
      TAMSU_INFO(kLogTarget, "  deduping.rerender_transcript took {:.1f}s",
                 seconds_since(*context.clock, rerender));
    }
  }
  TAMSU_INFO(kLogTarget, "  deduping.voiceprint_match took {:.1f}s",
             seconds_since(*context.clock, start));
}

// Whether any chunk of `manifest` says it recorded samples. A chunk's
// sample count, when it has one, is its word: an imported file that held
// none has a length of a second to show, and nothing to compress.
bool announces_audio(const records::SessionManifest& manifest) {
  return std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                     [](const records::ChunkManifest& chunk) {
                       // A chunk with 0 samples and a duration of 1 second answers false here,
                       // while one with no sample count and the same duration answers true below.
                       // A chunk with neither value counts as silent, and so does a manifest
                       // without chunks.
                       if (chunk.audio_samples) return *chunk.audio_samples > 0;
                       return chunk.duration_seconds.value_or(0) > 0;
                     });
}

// Makes the message of the "awaiting-labels" status: clusters 0 and 4 become "[0,4]", and an empty
// list becomes "[]".
std::string clusters_text(const std::vector<std::uint32_t>& clusters) {
  std::string text = "[";
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(clusters[i]);
  }
  return text + "]";
}

// Ends in one of three ways: Completed, NeedsLabels at the gate, or an error. A failed transcript
// or dedup is written to the status with stages.fail at its stage's own progress, while an
// interruption returns without touching the status, which keeps the last stage entered.
FinalizeResult run_cascade(const FinalizeContext& context, const FinalizeRequest& request,
                           const ProgressSink& sink) {
  const common::Clock& clock = *context.clock;
  const auto run_start = clock.monotonic_now();
  const std::string& id = request.session_id;
  StageReporter stages(context.session_dir, sink, clock);

  // Asked before the first stage is entered, so a run that is already stopped, or whose session is
  // gone, reports no stage.
  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("finalizing", 0.05f, "closing session");
  close_session(context, id);

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("echo-cancelling", 0.10f, "removing speaker bleed");
  remove_bleed(context, id);

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("transcribing", 0.15f);
  auto obtained = obtain_transcript(context, id);
  if (!obtained) {
    // A pass that failed because the run was stopped or its session went
    // says so, and leaves no "error" behind.
    if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
    stages.fail(0.15f, obtained.error().display());
    return std::unexpected(obtained.error());
  }
  if (*obtained == Obtained::AudioOnly) {
    // Nothing to clean up, diarize or name: the audio is finished and the
    // session complete, so no later start takes it up again.
    auto finished = run_post_label_stages(context, request, stages, PostStages::AudioOnly);
    if (!finished) return std::unexpected(std::move(finished.error()));
    TAMSU_INFO(kLogTarget, "finalize cascade for {} took {:.1f}s total (audio-only)", id,
               seconds_since(clock, run_start));
    return Completed{};
  }

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("deduping", 0.60f);
  const auto dedup_start = clock.monotonic_now();
  // Judged against the transcript now on disk, so one that was patched or transcribed again has
  // its dedup output remade. With no current file and no dedup service the stage simply passes.
  if (dedup_file_is_current(context.session_dir)) {
    TAMSU_INFO(kLogTarget,
               "finalize: transcript.dedup.json already on disk for {} \xE2\x80\x94 skipping dedup",
               id);
  } else if (context.services.dedup) {
    if (auto deduped = context.services.dedup(id, context.session_dir); !deduped) {
      // Asked before the failure is recorded, so a dedup that broke off because of a stop or a
      // deletion is reported as that.
      if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
      FinalizeError error = pass_error("dedup", deduped.error());
      stages.fail(0.60f, error.display());
      return std::unexpected(std::move(error));
    }
  }
  TAMSU_INFO(kLogTarget, "  deduping.dedup_impl took {:.1f}s", seconds_since(clock, dedup_start));

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  diarize(context, id, stages);
  match_voiceprints(context, id);

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  // The request's flag is tested first, so skipping the gate does not even ask for the clusters.
  // An error from the service is treated like an empty list, and the run goes on unpaused.
  if (!request.skip_label_gate && context.services.unlabeled_clusters) {
    auto clusters = context.services.unlabeled_clusters(id);
    if (clusters && !clusters->empty()) {
      stages.enter("awaiting-labels", 0.75f, clusters_text(*clusters));
      TAMSU_INFO(kLogTarget, "finalize paused at label gate for {}: {} unlabeled cluster(s)", id,
                 clusters->size());
      // A pause and not a failure: the session is neither compressed nor stamped. The list is
      // moved out only here, after its text and size have been used above.
      return NeedsLabels{std::move(*clusters)};
    }
  }

  auto summary = run_post_label_stages(context, request, stages);
  if (!summary) return std::unexpected(std::move(summary.error()));
  TAMSU_INFO(kLogTarget, "finalize cascade for {} took {:.1f}s total", id,
             seconds_since(clock, run_start));
  return Completed{std::move(*summary)};
}

}  // namespace

std::string FinalizeError::display() const {
  switch (kind) {
    case Kind::Config:
      return fmt::format("config: {}", message);
    case Kind::Provider:
      return fmt::format("provider: {}", message);
    case Kind::SessionNotFound:
      return fmt::format("session not found: {}", message);
    case Kind::Cancelled:
      return fmt::format("cancelled: {}", message);
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets a compiler
  // warn when a new kind has no case.
  return message;
}

// Assigns four services and leaves the others as FinalizeServices initializes them, for the caller
// to fill in. The adapters turn the recording errors into plain text, since a StepError is what
// the stages log or show.
FinalizeServices default_finalize_services() {
  FinalizeServices services;
  services.echo_cancel = [](const fs::path& dir) -> std::expected<bool, StepError> {
    auto done = recording::echo_cancel_session_chunks(dir);
    if (!done) return std::unexpected(done.error().to_string());
    return *done;
  };
  services.denoise = [](const fs::path& dir) -> std::expected<bool, StepError> {
    auto done = recording::denoise_session_chunks(dir);
    if (!done) return std::unexpected(done.error().to_string());
    return *done;
  };
  // Reports success without writing anything, so with this service the "deduping" stage passes and
  // no transcript.dedup.json comes from it.
  services.dedup = [](const std::string&, const fs::path&) -> std::expected<void, StepError> {
    return {};
  };
  services.build_opus = [](const fs::path& dir, const records::SessionManifest& manifest,
                           std::uint32_t kbps) -> std::expected<std::uint64_t, StepError> {
    auto bytes = recording::build_meeting_opus(dir, manifest, kbps);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    return *bytes;
  };
  return services;
}

FinalizeResult finalize_session(const FinalizeContext& context, const FinalizeRequest& request,
                                const ProgressSink& sink) {
  return run_cascade(context, request, sink);
}

// Runs the same cascade with a sink that drops the progress events. The status file is still kept
// up to date, because StageReporter writes it whatever the sink does.
FinalizeResult finalize_session_for_recovery(const FinalizeContext& context,
                                             const FinalizeRequest& request) {
  return run_cascade(context, request, ignore_finalize_progress);
}

namespace {

// The summary and the chapters, each best effort.
std::expected<std::optional<records::SessionSummary>, FinalizeError> write_summary_and_chapters(
    const FinalizeContext& context, const FinalizeRequest& request, StageReporter& stages) {
  // An interruption is the only way to return an error from here. A missing or failing engine
  // leaves a log line, and a summary that was not made is returned as an empty optional.
  const FinalizeServices& services = context.services;
  const std::string& id = request.session_id;
  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("summarizing", 0.80f);
  std::optional<records::SessionSummary> summary;
  if (!services.summarize) {
    TAMSU_WARN(kLogTarget, "summary for {} skipped (transcript saved anyway): {}", id,
               "no summary engine in this build");
  } else if (auto made = services.summarize(request)) {
    summary = std::move(*made);
  } else {
    TAMSU_WARN(kLogTarget, "summary for {} skipped (transcript saved anyway): {}", id,
               made.error());
  }

  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  // Entered even when no chapters service is set, so runs with a transcript report the same
  // sequence of stages.
  stages.enter("chaptering", 0.88f, "identifying topics");
  if (services.chapters) {
    auto chapters = services.chapters(request);
    if (!chapters) {
      TAMSU_WARN(kLogTarget, "chapters for {}: {}", id, chapters.error());
    } else if (chapters->skipped) {
      TAMSU_INFO(kLogTarget, "chapters skipped for {}: {}", id, chapters->skip_reason);
    } else {
      TAMSU_INFO(kLogTarget, "chapters: {} extracted for {}", chapters->chapters, id);
    }
  }
  return summary;
}

}  // namespace

// Shared by the full cascade, its audio-only ending and the resume after labelling. The order
// matters: the archive is started first, joined before its file is looked for, and the stamp is
// written before "done" is reported.
std::expected<std::optional<records::SessionSummary>, FinalizeError> run_post_label_stages(
    const FinalizeContext& context, const FinalizeRequest& request, StageReporter& stages,
    PostStages which) {
  const bool audio_only = which == PostStages::AudioOnly;
  const FinalizeServices& services = context.services;
  const std::string& id = request.session_id;
  const fs::path& folder = context.session_dir;
  const fs::path opus = folder / "meeting.opus";

  // Compression overlaps the language-model calls; "compressing" only
  // waits for it.
  std::thread background;
  // An archive that already exists is kept, so a repeated run does not encode the audio again.
  if (!syncsafe::is_regular(opus) && services.build_opus) {
    if (auto manifest = read_manifest(folder)) {
      try {
        // The folder, id and manifest are captured by value, but `services` refers to the caller's
        // context. That is why the thread must be joined before this function returns.
        background = std::thread([folder, id, manifest = std::move(*manifest), &services] {
          runtime::set_current_thread_name("tamsu-finalize-opus");
          runtime::enter_background_priority();
          // An exception that left the thread's function would end the whole program through
          // std::terminate.
          try {
            auto bytes = services.build_opus(folder, manifest, kOpusKbps);
            if (bytes) {
              TAMSU_INFO(kLogTarget,
                         "built meeting.opus for {} ({} bytes) \xE2\x80\x94 background overlap", id,
                         *bytes);
            } else {
              TAMSU_WARN(kLogTarget, "meeting.opus for {}: {}", id, bytes.error());
            }
          } catch (const std::exception& e) {
            // The "compressing" stage finds no file and builds it itself.
            TAMSU_WARN(kLogTarget, "meeting.opus for {}: {}", id, e.what());
          }
        });
      } catch (const std::system_error&) {
        // The "compressing" stage builds it itself.
      }
    }
  }
  // Covers the early returns below: destroying a std::thread that is still joinable calls
  // std::terminate. An interrupted run therefore waits for the encoder before it returns. After
  // the explicit join further down, the destructor has nothing to do.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{background};

  // The cascade's last stage is not named here: no duration line for it.
  stages.clear_stage_name();
  std::optional<records::SessionSummary> summary;
  if (audio_only) {
    TAMSU_INFO(kLogTarget, "summary and chapters for {} skipped: no transcript (audio-only)", id);
  } else {
    auto written = write_summary_and_chapters(context, request, stages);
    if (!written) return std::unexpected(std::move(written.error()));
    summary = std::move(*written);
  }

  // Loaded again, because the first copy was moved into the thread. If this fails, the archive
  // step and the notice are skipped, and the stamp below reports the unreadable manifest.
  auto manifest = read_manifest(folder);
  if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
  stages.enter("compressing", 0.92f, "compressing audio");
  // Must come before the file is looked for: otherwise a half-written archive could pass for a
  // finished one, or a second build could start beside the first.
  if (background.joinable()) background.join();
  if (manifest) {
    if (syncsafe::is_regular(opus)) {
      std::error_code ec;
      // The error_code form does not throw. A file that disappears between the two calls is logged
      // as 0 bytes.
      const auto size = fs::file_size(opus, ec);
      TAMSU_INFO(
          kLogTarget,
          "meeting.opus for {} already on disk ({} bytes) \xE2\x80\x94 background mixdown beat the "
          "cascade",
          id, ec ? 0 : size);
    } else if (services.build_opus) {
      // Reached when the background build failed, threw or could not be started, so an archive
      // that fails there is tried a second time here.
      auto bytes = services.build_opus(folder, *manifest, kOpusKbps);
      if (bytes) {
        TAMSU_INFO(kLogTarget, "built meeting.opus for {} ({} bytes)", id, *bytes);
      } else {
        // With a transcript the warning is all that happens, and the session is still stamped
        // complete without its archive.
        TAMSU_WARN(kLogTarget, "meeting.opus for {}: {}", id, bytes.error());
        // Without a transcript the audio is all a recording keeps: one whose
        // chunks announce audio that could not be read is not finished,
        // and its run says so rather than "done".
        if (audio_only && announces_audio(*manifest)) {
          if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
          FinalizeError error = pass_error("complete", "the recording's audio could not be read");
          stages.fail(0.92f, error.display());
          return std::unexpected(std::move(error));
        }
      }
    }
  }

  // Written before "done" is reported, so a listener that hears "done" finds the manifest already
  // marked complete.
  if (auto stamped = stamp_session_complete(folder, services, *context.clock); !stamped) {
    if (auto stop = interruption(context, id)) return std::unexpected(std::move(*stop));
    FinalizeError error = pass_error("complete", stamped.error());
    stages.fail(0.92f, error.display());
    return std::unexpected(std::move(error));
  }
  std::optional<std::string> notice;
  if (!audio_only && manifest) {
    notice = unreadable_chunks_notice(folder, *manifest);
    if (notice) TAMSU_WARN(kLogTarget, "finalize: {}: {}", id, *notice);
  }
  // The audio-only message comes first, then the notice about unreadable chunks, then none. The
  // view points into the local `notice`, which stays alive until this call has returned.
  stages.enter("done", 1.0f,
               audio_only ? std::optional<std::string_view>(kAudioOnlyMessage)
               : notice   ? std::optional<std::string_view>(*notice)
                          : std::nullopt);
  return summary;
}

// Does not ask for unlabeled clusters again, so calling it is itself the decision to go on, even
// if some still have no name.
FinalizeResult resume_after_labels(const FinalizeContext& context, const FinalizeRequest& request,
                                   const ProgressSink& sink) {
  // Taken before the BLAS threads are acquired, so any wait for them counts towards the first
  // stage's duration.
  const auto start = context.clock->monotonic_now();
  // Kept in a named local so that it lives until the resume returns. As a temporary it would be
  // gone at the end of this line.
  auto blas = runtime::acquire_blas_threads();
  StageReporter stages(context.session_dir, sink, *context.clock);
  stages.set_stage_start(start);
  stages.enter("finalizing", 0.70f, "resuming");
  auto summary = run_post_label_stages(context, request, stages);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return Completed{std::move(*summary)};
}

std::expected<void, StepError> stamp_session_complete(const fs::path& session_dir,
                                                      const FinalizeServices& services,
                                                      const common::Clock& clock) {
  // The folder's name serves as the id. A path that ends in a slash has an empty filename, and the
  // live names are then left alone.
  const std::string id = session_dir.filename().string();
  // Done before the lock below is taken, so whatever time it needs is not spent holding the
  // session's lock.
  if (services.finish_live_names && !id.empty()) services.finish_live_names(id, kLiveNamesLimit);
  // A session deleted meanwhile is not finished: nothing may be stamped
  // into its folder, and no one may hear that it was finalized.
  auto live = recording::lock_live_session(session_dir);
  if (!live) {
    TAMSU_WARN(kLogTarget, "finalize stamp for {} failed: {}", session_dir.string(), live.error());
    return std::unexpected(live.error().to_string());
  }
  // Loaded under the lock, so the version marked complete below is the one found after the session
  // was confirmed to exist.
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) {
    TAMSU_WARN(kLogTarget, "finalize stamp for {} failed: {}", session_dir.string(),
               handle.error());
    return std::unexpected(handle.error().to_string());
  }
  // The recovery file is removed only once this has succeeded. After a failed stamp it stays in
  // place with what it records.
  if (auto marked = recording::mark_manifest_complete(*handle, false, clock); !marked) {
    TAMSU_WARN(kLogTarget, "finalize stamp for {} failed: {}", session_dir.string(),
               marked.error());
    return std::unexpected(marked.error().to_string());
  }
  // A finished session has nothing left to recover, whoever finished it.
  (void)syncsafe::remove_file_retrying(session_dir / records::kFinalizeRecoveryFileName);
  return {};
}

}  // namespace tamsu::finalize
