/*
 * Runs the finalize cascade against real session folders with fake engines, and checks what it
 * leaves behind: stages reported, status file, manifest stamp and output files. The CascadeRun
 * fixture sets up one session and a set of fakes that succeed, except for the summary, and each
 * test replaces the services it is about. Many tests finalize the same folder twice, since the
 * second run's behavior depends on the files the first one left. The last two tests cover the
 * reading of requests and the listing of chunk folders on their own.
 */
#include "tamsu/finalize/cascade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/finalize/recovery.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::finalize {
namespace {

using namespace fixtures;

// What a run did, seen from outside: the sink appends to the two lists in step, so the same index
// in both belongs to one report.
struct Recorded {
  std::mutex mutex;
  std::vector<FinalizeProgress> reports;
  // The status file as each report found it.
  std::vector<std::string> status_files;
  // Counted without the mutex, because the cascade calls both services on the thread that runs it.
  int summaries = 0;
  int transcribes = 0;
};

// Tests change `context_` before or between runs. The services capture `this`, so they act on
// `folder_` even when a test points `context_.session_dir` at another session.
class CascadeRun : public ::testing::Test {
 protected:
  CascadeRun() {
    // Ten minutes old, and its chunks announce audio. The unreadable-audio test relies on that.
    folder_ =
        make_session(profile_.root() / "sessions", {.id = "tamsu-100", .created_at = kNow - 600});
    context_.session_dir = folder_;
    context_.clock = &clock_;
    context_.denoise_enabled = false;
    FinalizeServices& s = context_.services;
    // The chunk passes and the archive are the real ones' business; here
    // each run is about the stages around them.
    s.echo_cancel = [](const fs::path&) -> std::expected<bool, StepError> { return true; };
    // The file has to be written for real, because the cascade looks for meeting.opus after
    // joining the background thread and would otherwise build it again. The 4 is the size of
    // "OggS".
    s.build_opus = [](const fs::path& dir, const records::SessionManifest&,
                      std::uint32_t) -> std::expected<std::uint64_t, StepError> {
      write_text(dir / "meeting.opus", "OggS");
      return 4;
    };
    s.transcribe =
        [this](const std::string&,
               const TranscribeProgress& progress) -> std::expected<std::uint64_t, StepError> {
      ++recorded_.transcribes;
      // This progress goes to report_transcribe_progress and not to the sink, which is why the
      // expected lists hold "transcribing" only once.
      progress(1, 2);
      std::string text = kTranscript;
      // Written to disk because the later stages read the file and not the returned count: dedup
      // and the speaker check both look at transcript.json.
      auto written = sealfile::write_session_bytes(
          folder_ / "transcript.json", std::vector<std::uint8_t>(text.begin(), text.end()));
      if (!written) return std::unexpected(written.error().display());
      return 1;
    };
    // Fails by default, so the ordinary runs here also show that a session completes without a
    // summary.
    s.summarize =
        [this](const FinalizeRequest&) -> std::expected<records::SessionSummary, StepError> {
      ++recorded_.summaries;
      return std::unexpected(StepError("no provider"));
    };
  }

  // Reads the status file at the moment of each report. The tests can then show that the file
  // already holds a stage when its event arrives.
  ProgressSink sink() {
    return [this](const FinalizeProgress& progress) {
      std::lock_guard lock(recorded_.mutex);
      recorded_.reports.push_back(progress);
      recorded_.status_files.push_back(read_text(folder_ / "finalize.status.json"));
    };
  }

  // Drops the messages, so a test can compare the order of stages and their progress in one step.
  std::vector<std::pair<std::string, float>> stages() {
    std::vector<std::pair<std::string, float>> out;
    for (const FinalizeProgress& p : recorded_.reports) out.emplace_back(p.stage, p.progress);
    return out;
  }

  // A final transcript without segments: nothing in it carries a speaker, so the cascade enters
  // "diarizing". Its transcription time of 5 is what the dedup tests match against. The text ends
  // in the closing brace, which lets tests insert a further member at size() - 1.
  static constexpr const char* kTranscript =
      R"({"schema_version":1,"session_id":"tamsu-100","provider":"fake","model":"m","transcribed_at_unix_seconds":5,"chunks":[]})";

  sealfile::testing::SealedProfile profile_;
  // Stands still unless a test advances it, so every status written in a run carries the same
  // time.
  common::FakeClock clock_;
  fs::path folder_;
  FinalizeContext context_;
  Recorded recorded_;
};

// No diarize or chapters service is set, yet both stages are reported, because a stage is entered
// before its service is looked for. The label gate is absent, as no service lists unlabeled
// clusters.
TEST_F(CascadeRun, WritesEveryStageToTheStatusFileTelemetryAndSink) {
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<Completed>(*outcome));
  EXPECT_FALSE(std::get<Completed>(*outcome).summary.has_value());

  const std::vector<std::pair<std::string, float>> expected = {
      {"finalizing", 0.05f}, {"echo-cancelling", 0.1f}, {"transcribing", 0.15f},
      {"deduping", 0.6f},    {"diarizing", 0.65f},      {"summarizing", 0.8f},
      {"chaptering", 0.88f}, {"compressing", 0.92f},    {"done", 1.0f}};
  EXPECT_EQ(stages(), expected);
  // Index 6 is the seventh stage in `expected`, "chaptering". Its message is the fixed text of the
  // stage, even though no chapters service ran.
  EXPECT_EQ(
      recorded_.status_files[6],
      R"({"stage":"chaptering","progress":0.88,"message":"identifying topics","updated_at_unix":1773479523})");
  EXPECT_EQ(
      recorded_.status_files[0],
      R"({"stage":"finalizing","progress":0.05,"message":"closing session","updated_at_unix":1773479523})");
  // A stage entered without a message leaves the key out instead of writing null.
  EXPECT_EQ(recorded_.status_files[3],
            R"({"stage":"deduping","progress":0.6,"updated_at_unix":1773479523})");
  EXPECT_EQ(read_text(folder_ / "finalize.status.json"),
            R"({"stage":"done","progress":1.0,"updated_at_unix":1773479523})");

  std::vector<std::string> names;
  for (const auto& [name, progress] : expected) names.push_back(name);
  // The telemetry must name the same stages in the same order as the sink, including the final
  // "done".
  EXPECT_EQ(telemetry_stages(folder_), names);

  // Stamped complete: the sign `read_finalize_status` trusts.
  records::SessionManifest manifest = manifest_of(folder_);
  EXPECT_TRUE(manifest.finalized_at_unix_seconds.has_value());
  EXPECT_FALSE(manifest.interrupted);
}

// The chunks' listing, which only counts the steps the bleed progress
// reports, fails part way: the run goes on to the end as any other, rather
// than throwing out of its echo stage.
TEST_F(CascadeRun, AChunkListingThatFailsPartWayOnlyCountsLessProgress) {
  // Armed as the echo stage begins, so the listing the stage makes is the
  // one that fails.
  std::optional<tamsu::testing::DirReadFault> fault;
  const ProgressSink recorded = sink();
  const ProgressSink arming = [&](const FinalizeProgress& progress) {
    // The sink is called from inside stages.enter, before remove_bleed lists the folders, so the
    // fault is in place just in time. The test for an empty `fault` arms it only once.
    if (progress.stage == "echo-cancelling" && !fault) fault.emplace(folder_ / "chunks", 1);
    recorded(progress);
  };
  // Declared ahead of the macro, because a variable declared inside the statement given to
  // EXPECT_NO_THROW would not outlive it.
  std::expected<FinalizeOutcome, FinalizeError> outcome;
  EXPECT_NO_THROW(outcome = finalize_session(context_, {.session_id = "tamsu-100"}, arming));
  ASSERT_TRUE(fault);
  // Proves that the listing really ran into the fault. Without this check the test would also pass
  // if the folder were never read.
  EXPECT_TRUE(fault->fired());
  // Lifted before the remaining checks, so they read the session folder under normal conditions.
  fault.reset();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(std::holds_alternative<Completed>(*outcome));
  EXPECT_EQ(read_text(folder_ / "finalize.status.json"),
            R"({"stage":"done","progress":1.0,"updated_at_unix":1773479523})");
}

// The transcript is valid and not provisional, so obtain_transcript returns before it looks at a
// promotion or the engine.
TEST_F(CascadeRun, AValidTranscriptIsNotMadeAgain) {
  write_text(folder_ / "transcript.json", kTranscript);
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_EQ(recorded_.transcribes, 0);
}

// The error has three forms to check: the returned message with its "transcribe: " prefix, the
// status text with "config: " in front of that, and the telemetry entry. The session stays
// unstamped, so it can be taken up again.
TEST_F(CascadeRun, AFailingFullPassEndsInErrorWithoutLaterStages) {
  context_.services.transcribe =
      [](const std::string&, const TranscribeProgress&) -> std::expected<std::uint64_t, StepError> {
    return std::unexpected(StepError("No transcription model is installed."));
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (FinalizeError{FinalizeError::Kind::Config,
                                            "transcribe: No transcription model is installed."}));
  EXPECT_EQ(
      read_text(folder_ / "finalize.status.json"),
      R"({"stage":"error","progress":0.15,"message":"config: transcribe: No transcription model is installed.","updated_at_unix":1773479523})");
  // The error is the command's answer, not a progress event.
  EXPECT_EQ(recorded_.reports.back().stage, "transcribing");
  EXPECT_EQ(telemetry_stages(folder_),
            (std::vector<std::string>{"finalizing", "echo-cancelling", "transcribing", "error"}));
  EXPECT_FALSE(manifest_of(folder_).finalized_at_unix_seconds.has_value());
}

// Without a speech model the recording is still finished: its audio is
// cleaned and compressed, the session stamped complete (so no later start
// takes it up), and the status says why there is no transcript.
TEST_F(CascadeRun, WithoutASpeechModelTheAudioIsFinishedAndTheSessionComplete) {
  // The fixture's transcribe would succeed if it were called, so the counts of 0 further down show
  // that the model check comes first.
  context_.services.has_speech_model = [] { return false; };
  // Counts the calls, since the stage list alone would not show a chapters service that was called
  // without its stage being entered.
  int chapters = 0;
  context_.services.chapters =
      [&](const FinalizeRequest&) -> std::expected<ChaptersResult, StepError> {
    ++chapters;
    return ChaptersResult{};
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<Completed>(*outcome));
  const std::vector<std::pair<std::string, float>> expected = {{"finalizing", 0.05f},
                                                               {"echo-cancelling", 0.1f},
                                                               {"transcribing", 0.15f},
                                                               {"compressing", 0.92f},
                                                               {"done", 1.0f}};
  EXPECT_EQ(stages(), expected);
  EXPECT_EQ(recorded_.reports.back().message, std::string(kAudioOnlyMessage));
  EXPECT_EQ(
      read_text(folder_ / "finalize.status.json"),
      R"({"stage":"done","progress":1.0,"message":"audio-only: no transcription model","updated_at_unix":1773479523})");
  EXPECT_EQ(recorded_.transcribes, 0);
  EXPECT_EQ(recorded_.summaries, 0);
  EXPECT_EQ(chapters, 0);
  EXPECT_TRUE(fs::exists(folder_ / "meeting.opus"));
  EXPECT_FALSE(fs::exists(folder_ / "transcript.json"));
  EXPECT_TRUE(manifest_of(folder_).finalized_at_unix_seconds.has_value());

  // An hour later the scan still finds nothing to take up: the completion stamp counts, although
  // the session has no transcript.
  clock_.advance(std::chrono::hours(1));
  ScanPorts ports;
  ports.clock = &clock_;
  // 8ull << 30 is 8 x 2^30 bytes, or 8 GiB. The fixed answer keeps the scan's result independent
  // of the machine the test runs on.
  ports.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
  EXPECT_TRUE(scan_orphan_sessions(profile_.root() / "sessions", ports).empty());
}

// Without a transcript the audio is all a recording keeps: audio its chunks
// announce that cannot be read ends the run in an error with the user's
// sentence, not in "done", and the session is left unfinished for a retry.
// A recording that announces no audio is finished all the same.
TEST_F(CascadeRun, WithoutASpeechModelUnreadableAudioFailsTheRun) {
  context_.services.has_speech_model = [] { return false; };
  // Fails in the background thread and again in the "compressing" stage. Only the second failure
  // is weighed against the audio the chunks announce, so the error stands at 0.92.
  context_.services.build_opus = [](const fs::path&, const records::SessionManifest&,
                                    std::uint32_t) -> std::expected<std::uint64_t, StepError> {
    return std::unexpected(StepError("io: no audio to encode"));
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (FinalizeError{FinalizeError::Kind::Config,
                                            "complete: the recording's audio could not be read"}));
  EXPECT_EQ(
      read_text(folder_ / "finalize.status.json"),
      R"({"stage":"error","progress":0.92,"message":"config: complete: the recording's audio could not be read","updated_at_unix":1773479523})");
  EXPECT_FALSE(manifest_of(folder_).finalized_at_unix_seconds.has_value());

  // With no chunks nothing announces audio, so the same failing encoder only causes a warning and
  // the session is stamped.
  const fs::path silent = make_session(profile_.root() / "sessions",
                                       {.id = "tamsu-200", .created_at = kNow - 600, .chunks = 0});
  context_.session_dir = silent;
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-200"}, sink()).has_value());
  EXPECT_TRUE(manifest_of(silent).finalized_at_unix_seconds.has_value());

  // An imported file that held no samples was read: its chunk counts none,
  // and the session is finished, not failed as unreadable.
  const fs::path empty_wav = profile_.root() / "empty.wav";
  // A WAV file with zero samples. Importing it gives a chunk whose sample count is present and 0,
  // and that count outweighs any duration the chunk has.
  write_wav(empty_wav, 0);
  sessions::AudioImport import;
  import.sessions_root = profile_.root() / "sessions";
  import.source = empty_wav;
  import.request.audio_path = empty_wav.string();
  import.now = kNow;
  auto imported = sessions::import_audio_file(import);
  ASSERT_TRUE(imported) << imported.error().text;
  // Back to the real encoder. The run completes whatever it answers, because announces_audio is
  // false for this manifest.
  context_.services.build_opus = default_finalize_services().build_opus;
  context_.session_dir = profile_.root() / "sessions" / imported->session_id;
  auto finished = finalize_session(context_, {.session_id = imported->session_id}, sink());
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_TRUE(manifest_of(context_.session_dir).finalized_at_unix_seconds.has_value());
}

// A transcript there already, or a live one to promote, is the session's
// own: the missing model does not make the run audio-only.
TEST_F(CascadeRun, WithoutASpeechModelAKeptOrPromotedTranscriptStillCounts) {
  context_.services.has_speech_model = [] { return false; };
  write_text(folder_ / "transcript.json", kTranscript);
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_EQ(read_text(folder_ / "finalize.status.json"),
            R"({"stage":"done","progress":1.0,"updated_at_unix":1773479523})");
  // One summary attempt proves that this was not the audio-only ending, which skips the summary.
  EXPECT_EQ(recorded_.summaries, 1);

  // Removed so that obtain_transcript gets past the check for an existing file and asks for a
  // promotion. The archive of the first run is still there and is not built again.
  fs::remove(folder_ / "transcript.json");
  recorded_.reports.clear();
  context_.services.promote_live = [this](const fs::path&, const records::SessionManifest&,
                                          const std::string&) -> std::optional<PromotedLive> {
    write_text(folder_ / "transcript.json", kTranscript);
    // A default PromotedLive has no gaps, so the promoted file is taken as final. With gaps the
    // run would fail, as no patch service is set.
    return PromotedLive{};
  };
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_EQ(recorded_.reports.back(), (FinalizeProgress{"done", 1.0f, std::nullopt}));
  EXPECT_EQ(recorded_.transcribes, 0);
}

// The status keeps the progress of the stage that failed, 0.6, and the returned message names the
// pass without the "config: " that display() adds.
TEST_F(CascadeRun, AFailingDedupEndsInErrorAtItsProgress) {
  context_.services.dedup = [](const std::string&,
                               const fs::path&) -> std::expected<void, StepError> {
    return std::unexpected(StepError("bad input"));
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "dedup: bad input");
  EXPECT_EQ(
      read_text(folder_ / "finalize.status.json"),
      R"({"stage":"error","progress":0.6,"message":"config: dedup: bad input","updated_at_unix":1773479523})");
}

// The dedup file records the transcription time it was made from. A 5 matches kTranscript and the
// pass is skipped, while a 4 does not and the pass runs once. The transcript itself is valid in
// both runs, so it keeps its time of 5.
TEST_F(CascadeRun, DedupOfTheCurrentTranscriptIsNotMadeAgainButAStaleOneIs) {
  int dedups = 0;
  context_.services.dedup = [&](const std::string&,
                                const fs::path&) -> std::expected<void, StepError> {
    ++dedups;
    return {};
  };
  write_text(folder_ / "transcript.json", kTranscript);
  write_text(folder_ / "transcript.dedup.json",
             R"({"session_id":"tamsu-100","source_transcribed_at_unix_seconds":5,"chunks":[]})");
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_EQ(dedups, 0);

  // A re-transcription since: the dedup output no longer matches.
  write_text(folder_ / "transcript.dedup.json",
             R"({"session_id":"tamsu-100","source_transcribed_at_unix_seconds":4,"chunks":[]})");
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_EQ(dedups, 1);
}

TEST_F(CascadeRun, TheLabelGateStopsThenTheResumeFinishes) {
  context_.services.unlabeled_clusters =
      [](const std::string&) -> std::expected<std::vector<std::uint32_t>, StepError> {
    // Answers the same on every call, so the resume below can only finish because it does not ask
    // again.
    return std::vector<std::uint32_t>{0, 4};
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<NeedsLabels>(*outcome).clusters, (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(finalize_outcome_json(*outcome), R"({"status":"needs_labels","clusters":[0,4]})");
  EXPECT_EQ(
      read_text(folder_ / "finalize.status.json"),
      R"({"stage":"awaiting-labels","progress":0.75,"message":"[0,4]","updated_at_unix":1773479523})");
  EXPECT_EQ(recorded_.summaries, 0);
  // The archive is started after the gate, so a paused session has none yet.
  EXPECT_FALSE(fs::exists(folder_ / "meeting.opus"));

  // A restart in between: the scan leaves a session at the gate alone.
  clock_.advance(std::chrono::hours(1));
  ScanPorts ports;
  ports.clock = &clock_;
  ports.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
  EXPECT_TRUE(scan_orphan_sessions(profile_.root() / "sessions", ports).empty());
  EXPECT_FALSE(fs::exists(folder_ / "finalize.recovery.json"));

  // Emptied so that front() below is the first report of the resume and not of the paused run.
  recorded_.reports.clear();
  auto resumed = resume_after_labels(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(recorded_.reports.front(), (FinalizeProgress{"finalizing", 0.70f, "resuming"}));
  const std::vector<std::pair<std::string, float>> after = {{"finalizing", 0.7f},
                                                            {"summarizing", 0.8f},
                                                            {"chaptering", 0.88f},
                                                            {"compressing", 0.92f},
                                                            {"done", 1.0f}};
  EXPECT_EQ(stages(), after);
  EXPECT_EQ(recorded_.summaries, 1);
  EXPECT_TRUE(fs::exists(folder_ / "meeting.opus"));
}

// The service would stop the run if it were asked. That `asked` stays false shows the flag is
// tested before the call and not merely applied to its answer.
TEST_F(CascadeRun, SkippingTheGateGoesStraightOn) {
  bool asked = false;
  context_.services.unlabeled_clusters =
      [&](const std::string&) -> std::expected<std::vector<std::uint32_t>, StepError> {
    asked = true;
    return std::vector<std::uint32_t>{1};
  };
  auto outcome =
      finalize_session(context_, {.session_id = "tamsu-100", .skip_label_gate = true}, sink());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(asked);
  EXPECT_TRUE(std::holds_alternative<Completed>(*outcome));
}

// Replaces the check of the transcript's content with a fixed answer. The cascade then goes past
// "diarizing" and instead cancels the live diarization, once and with this session's id.
TEST_F(CascadeRun, ATranscriptWithSpeakersSkipsDiarizing) {
  context_.services.transcript_lacks_speakers = [](const fs::path&) { return false; };
  std::vector<std::string> cancelled;
  context_.services.cancel_live_diarize = [&](const std::string& id) { cancelled.push_back(id); };
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  for (const FinalizeProgress& p : recorded_.reports) EXPECT_NE(p.stage, "diarizing");
  EXPECT_EQ(cancelled, std::vector<std::string>{"tamsu-100"});
}

// The same session is finalized twice. In the first run diarizing fails, the transcript still
// lacks speakers and the overlay is kept. In the second, diarize sets `labelled`, the repeated
// check answers false and the overlay is removed.
TEST_F(CascadeRun, TheLiveOverlaysGoOnlyOnceTheTranscriptHasSpeakers) {
  records::Overlay overlay;
  overlay.diarizer = "nemotron";
  ASSERT_TRUE(records::write_live_speakers_overlay(folder_, records::Track::System, overlay));
  bool labelled = false;
  context_.services.transcript_lacks_speakers = [&](const fs::path&) { return !labelled; };
  context_.services.diarize = [](const std::string&,
                                 const fs::path&) -> std::expected<DiarizeSummary, StepError> {
    return std::unexpected(StepError("no speech to group"));
  };
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_TRUE(fs::exists(folder_ / "live_speakers.system.json"));  // still the only names

  context_.services.diarize = [&](const std::string&,
                                  const fs::path&) -> std::expected<DiarizeSummary, StepError> {
    labelled = true;
    return DiarizeSummary{2, 4};
  };
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_FALSE(fs::exists(folder_ / "live_speakers.system.json"));
}

// The cascade recognizes this case by how the error text begins, so the "at x" at the end does not
// matter, while the two leading parts must be worded just like this.
TEST_F(CascadeRun, AMissingVoiceprintModelFlagsTheManifestAndGoesOn) {
  context_.services.diarize = [](const std::string&,
                                 const fs::path&) -> std::expected<DiarizeSummary, StepError> {
    return std::unexpected(StepError("voiceprint model: voiceprint model missing at x"));
  };
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_TRUE(manifest_of(folder_).diarization_unavailable);
}

// The broken manifest does not stop the run at once: closing the session only warns, and the
// archive is skipped. The stamp is the first step that cannot do without it, hence the error at
// 0.92.
TEST_F(CascadeRun, AFailedCompletionStampEndsInErrorNotDone) {
  // A manifest the stamp cannot load.
  write_text(folder_ / "manifest.json", "{not json");
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().message.starts_with("complete: ")) << outcome.error().message;
  const std::string status = read_text(folder_ / "finalize.status.json");
  EXPECT_TRUE(
      status.starts_with(R"({"stage":"error","progress":0.92,"message":"config: complete: )"))
      << status;
  EXPECT_NE(recorded_.reports.back().stage, "done");
}

// A promoted transcript whose gaps could not be patched is not the
// session's transcript: the run ends in "error", and the next run patches
// it again instead of taking it as done.
TEST_F(CascadeRun, AFailedGapPatchIsRetriedNeverDone) {
  int promotions = 0;
  int patches = 0;
  context_.services.promote_live = [&](const fs::path& dir, const records::SessionManifest&,
                                       const std::string&) -> std::optional<PromotedLive> {
    ++promotions;
    std::string text = kTranscript;
    // Goes in just before the closing brace, so the JSON ends in
    // `"chunks":[],"provisional":true}`.
    text.insert(text.size() - 1, R"(,"provisional":true)");
    EXPECT_TRUE(sealfile::write_session_bytes(dir / "transcript.json",
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
    // A count above 0 is what sends the promoted transcript to the patch.
    return PromotedLive{2};
  };
  context_.services.patch_gaps = [&](const fs::path& dir,
                                     const PromotedLive&) -> std::expected<std::size_t, StepError> {
    // The first call fails and leaves the provisional file as it is. The second writes the
    // transcript without the flag, which is what makes the cascade take it as final, whatever the
    // returned 3 says.
    if (++patches == 1) return std::unexpected(StepError("gap-patch decode: engine broke"));
    std::string text = kTranscript;
    EXPECT_TRUE(sealfile::write_session_bytes(dir / "transcript.json",
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
    return 3;
  };

  auto failed = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "transcribe: the live transcript's gaps are not transcribed (it is kept and patched "
            "again on the next run): gap-patch decode: engine broke");
  EXPECT_TRUE(
      read_text(folder_ / "finalize.status.json")
          .starts_with(R"({"stage":"error","progress":0.15,"message":"config: transcribe: )"));
  EXPECT_EQ(recorded_.reports.back().stage, "transcribing");
  EXPECT_FALSE(manifest_of(folder_).finalized_at_unix_seconds.has_value());

  // Traced through obtain_transcript: the file is on disk and provisional, so the run goes
  // straight to the patch, and neither promote_live nor the full pass is called.
  auto retried = finalize_session_for_recovery(context_, {.session_id = "tamsu-100"});
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  EXPECT_EQ(promotions, 1) << "the provisional transcript is patched, not promoted again";
  EXPECT_EQ(patches, 2);
  EXPECT_EQ(recorded_.transcribes, 0);
  EXPECT_TRUE(manifest_of(folder_).finalized_at_unix_seconds.has_value());
}

// A provisional transcript the patch leaves as it was, and no model for the
// full pass: the run fails and keeps it for a later run, never "done".
TEST_F(CascadeRun, AProvisionalTranscriptLeftByThePatchWithoutAModelIsNeverDone) {
  std::string text = kTranscript;
  text.insert(text.size() - 1, R"(,"provisional":true)");
  ASSERT_TRUE(sealfile::write_session_bytes(folder_ / "transcript.json",
                                            std::vector<std::uint8_t>(text.begin(), text.end())));
  context_.services.patch_gaps = [](const fs::path&,
                                    const PromotedLive&) -> std::expected<std::size_t, StepError> {
    // Reports success but leaves the file alone. The cascade reads it again, finds it still
    // provisional and turns to the full pass, where the missing model ends the run in an error and
    // not in an audio-only finish.
    return 0;
  };
  context_.services.has_speech_model = [] { return false; };
  auto failed = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().message.ends_with("patched again on the next run): no transcription "
                                       "model"))
      << failed.error().message;
  EXPECT_EQ(recorded_.transcribes, 0);
  EXPECT_FALSE(manifest_of(folder_).finalized_at_unix_seconds.has_value());
}

// Deleted, as `delete_session` does it, while its transcription ran: the
// run ends without a later stage, and nothing brings the folder back.
TEST_F(CascadeRun, ASessionDeletedDuringItsRunStaysDeletedAndIsNeverDone) {
  context_.services.transcribe =
      [this](const std::string&,
             const TranscribeProgress&) -> std::expected<std::uint64_t, StepError> {
    // Held while the folder is removed, so the deletion happens under the lifecycle lock.
    auto lifecycle = recording::lock_session_lifecycle();
    EXPECT_TRUE(sessions::remove_session_dir(profile_.root() / "sessions", folder_));
    // Returns success, so nothing but the check before "deduping" can notice that the session is
    // gone.
    return 1;
  };
  auto outcome = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (FinalizeError{FinalizeError::Kind::SessionNotFound, "tamsu-100"}));
  EXPECT_EQ(recorded_.reports.back().stage, "transcribing");
  // Late calls of the kind a slower thread might still make. Neither the status update nor the
  // stamp may create the folder anew.
  update_finalize_status(folder_, "transcribing", std::nullopt, 0.2f, clock_);
  EXPECT_FALSE(stamp_session_complete(folder_, context_.services, clock_).has_value());
  EXPECT_FALSE(fs::exists(folder_));
}

// Stopped while it transcribes, as the program's exit stops it: the run
// ends there without "error", and the next run finishes the session.
TEST_F(CascadeRun, AStoppedRunEndsWithoutErrorAndTheNextFinishes) {
  runtime::CancellationToken exit;
  // The copy shares its state with `exit`, so cancelling `exit` inside the fake below is seen by
  // the cascade.
  context_.cancel = exit;
  // Keeps the fixture's working engine so it can be put back for the second run.
  const auto finishing = context_.services.transcribe;
  context_.services.transcribe =
      [&](const std::string&,
          const TranscribeProgress&) -> std::expected<std::uint64_t, StepError> {
    exit.cancel();
    // The pass fails with an ordinary error, yet the run must answer Cancelled: the cascade asks
    // about an interruption before it records a failure, so the status stays at "transcribing".
    return std::unexpected(StepError("transcription cancelled"));
  };
  auto stopped = finalize_session(context_, {.session_id = "tamsu-100"}, sink());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FinalizeError::Kind::Cancelled);
  EXPECT_TRUE(
      read_text(folder_ / "finalize.status.json").starts_with(R"({"stage":"transcribing")"));
  EXPECT_EQ(recorded_.reports.back().stage, "transcribing");

  // A new token is needed, because the cancelled one would stop the next run at its first check.
  context_.cancel = runtime::CancellationToken();
  context_.services.transcribe = finishing;
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_TRUE(manifest_of(folder_).finalized_at_unix_seconds.has_value());
}

// A crashed recording finished another way than through the orphan scan
// (a retry, a finalization asked for by hand) is closed as the scan would.
TEST_F(CascadeRun, AnInterruptedRecordingIsClosedWhicheverWayItIsFinished) {
  const fs::path crashed =
      make_session(profile_.root() / "sessions",
                   {.id = "tamsu-200", .created_at = kNow - 30, .open_segment = true});
  // The heartbeat names a process that is no longer running, on the same machine id the ports are
  // given below. Together with the open segment it makes this a recording that died.
  write_heartbeat(crashed, dead_pid(), kNow - 10, "0123456789abcdef0123456789abcdef");
  context_.recorder_ports.machine_id = "0123456789abcdef0123456789abcdef";
  context_.session_dir = crashed;
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-200"}, sink()).has_value());
  const records::SessionManifest manifest = manifest_of(crashed);
  EXPECT_TRUE(manifest.recording_segments.at(0).stopped_at_unix_seconds.has_value());
  // Completion does not clear the mark: the session is finished and still known to have been cut
  // short, unlike the ordinary run, where it is false.
  EXPECT_TRUE(manifest.interrupted);
  EXPECT_FALSE(fs::exists(crashed / "heartbeat"));
}

// The status file is the only place to follow such a run, so it must read exactly as after
// finalize_session, while the fixture's sink hears nothing.
TEST_F(CascadeRun, ARecoveryRunWritesTheSameStatusWithoutEvents) {
  auto outcome = finalize_session_for_recovery(context_, {.session_id = "tamsu-100"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(read_text(folder_ / "finalize.status.json"),
            R"({"stage":"done","progress":1.0,"updated_at_unix":1773479523})");
  EXPECT_TRUE(recorded_.reports.empty());
}

// The file is left from earlier attempts. An ordinary run clears it too, since the removal belongs
// to the completion stamp and not to the recovery path.
TEST_F(CascadeRun, CompletionRemovesTheRecoveryFile) {
  write_text(folder_ / "finalize.recovery.json",
             R"({"attempts":2,"failed":false,"updated_at_unix":1})");
  ASSERT_TRUE(finalize_session(context_, {.session_id = "tamsu-100"}, sink()).has_value());
  EXPECT_FALSE(fs::exists(folder_ / "finalize.recovery.json"));
}

// The disk fills at each step of the clean-up pass in turn (every write and
// rename from that one on fails): once there is room again, the next
// finalization leaves the session its transcript's text, however far the
// pass that failed got.
TEST_F(CascadeRun, ACleanUpTheDiskCutShortStillGivesTheNextRunItsTranscriptText) {
  // Uses the real clean-up pass in place of the fixture's default, with its error reduced to text
  // as the service signature asks. It takes the folder as an argument, so it works for each
  // session the loop makes.
  context_.services.dedup = [this](const std::string& id,
                                   const fs::path& dir) -> std::expected<void, StepError> {
    auto done = sessions::dedup_session(dir, id, {profile_.root()});
    if (!done) return std::unexpected(done.error().text);
    return {};
  };
  records::SessionTranscript transcript;
  transcript.provider = "fake";
  transcript.transcribed_at_unix_seconds = 5;
  // One sentence of 900 ms is enough: its words are searched for in the rendered transcript at the
  // end.
  records::Segment said;
  said.end_ms = 900;
  said.text = "the budget is approved";
  records::ChunkTranscript chunk;
  chunk.chunk_index = 1;
  chunk.tracks.push_back({records::TranscriptTrack::Mic, "chunks/0001/mic.wav", {said}});
  transcript.chunks.push_back(chunk);
  // Open-ended on purpose, as the number of writes in the pass is not fixed here. Round n makes
  // the n-th write and those after it fail, and the first round in which no fault fires is the
  // last.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A new session for each round, so no files of an earlier one can help: round 1 is "tamsu-201"
    // and round 12 is "tamsu-212".
    const std::string id = fmt::format("tamsu-2{:02}", n);
    const fs::path folder =
        make_session(profile_.root() / "sessions", {.id = id, .created_at = kNow - 600});
    transcript.session_id = id;
    auto text = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(text);
    write_text(folder / "transcript.json", *text);
    context_.session_dir = folder;
    bool fired = false;
    {
      // Limited to this block, so the faults are gone before the session is finalized below. That
      // is the moment when the disk has room again.
      syncsafe::testing::WriteFaults full(folder, n);
      auto cleaned = context_.services.dedup(id, folder);
      fired = full.fired();
      // Only a round without a fault has to succeed. When one fired, the pass may answer either
      // way, and the check that counts is the one on the finished session.
      if (!fired) {
        ASSERT_TRUE(cleaned) << cleaned.error();
      }
    }
    // The transcript is already on disk, so this run does not transcribe. It either accepts the
    // dedup file the broken pass left as current or makes it again, and the text must be there in
    // both cases.
    ASSERT_TRUE(finalize_session(context_, {.session_id = id}, sink()).has_value());
    auto markdown = sealfile::read_session_file(folder / "transcript.md");
    ASSERT_TRUE(markdown) << markdown.error().display();
    EXPECT_NE(std::string(syncsafe::as_text(*markdown)).find("budget is approved"),
              std::string::npos)
        << syncsafe::as_text(*markdown);
    // Comes after the checks, so the round without a fault is verified like the others before the
    // loop ends.
    if (!fired) break;
  }
}

TEST(FinalizeRequests, ReadsTheObjectAndTheListForm) {
  struct Case {
    const char* json;
    std::optional<FinalizeRequest> request;  // none: refused
    const char* error = "";
  };
  // The cases fix how lenient the reader is. An unknown key such as "x" is ignored, a null
  // provider counts as absent, and the list form goes by position and may stop early. A null
  // skip_label_gate, a session id that is a number and an unknown provider are refused.
  const Case cases[] = {
      {R"({"session_id":"a"})", FinalizeRequest{"a", std::nullopt, std::nullopt, false}},
      {R"({"session_id":"a","summary_provider":"ollama","model":"m","skip_label_gate":true,"x":1})",
       FinalizeRequest{"a", records::ProviderKind::Ollama, "m", true}},
      {R"({"session_id":"a","summary_provider":null})",
       FinalizeRequest{"a", std::nullopt, std::nullopt, false}},
      {R"(["a",null,"m"])", FinalizeRequest{"a", std::nullopt, "m", false}},
      {R"({"model":"m"})", std::nullopt, "missing field `session_id`"},
      {R"({"session_id":5})", std::nullopt},
      {R"({"session_id":"a","skip_label_gate":null})", std::nullopt},
      {R"({"session_id":"a","summary_provider":"acme"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = json::parse_json(c.json);
    // Every input is well-formed JSON, so a refusal further down comes from reading the request
    // and not from parsing the text.
    ASSERT_TRUE(value.has_value()) << c.json;
    auto request = read_finalize_request(*value);
    if (c.request) {
      ASSERT_TRUE(request.has_value()) << c.json << ": " << request.error().to_string();
      EXPECT_EQ(*request, *c.request) << c.json;
    } else {
      ASSERT_FALSE(request.has_value()) << c.json;
      EXPECT_NE(request.error().to_string().find(c.error), std::string::npos)
          << request.error().to_string();
    }
  }
}

TEST(ChunkFolders, ListsOnlyDirectories) {
  testing::TempDir dir;
  // A session without a chunks folder gives an empty list and no error.
  EXPECT_TRUE(list_chunk_folders(dir.path()).empty());
  fs::create_directories(dir.path() / "chunks" / "0001");
  // A plain file next to the chunk folders must not be listed, since each entry counts as a chunk
  // in the bleed progress.
  write_text(dir.path() / "chunks" / "note", "x");
  EXPECT_EQ(list_chunk_folders(dir.path()), std::vector<fs::path>{dir.path() / "chunks" / "0001"});
}

}  // namespace
}  // namespace tamsu::finalize
