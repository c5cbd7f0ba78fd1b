// Finalizations on the real passes (promotion, gap patch, the full
// transcription pass, dedup, the archive) with a scripted engine: runs
// killed part way, as a crash or a power cut ends them, whose next run
// finishes the session with the same lines as a run never stopped, none of
// them twice and none lost; and a session with a chunk that cannot be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/sessions/live_promotion.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/transcribe/pipeline.hpp"

namespace tamsu::finalize {
namespace {

using namespace fixtures;

constexpr std::uint32_t kChunkSeconds = 20;

// One segment over what it was given, its text from its length alone, so
// that a stretch decoded again reads the same.
class StretchEngine final : public providers_local::BatchEngine {
 public:
  std::string_view provider() const override { return "stretch"; }
  std::string_view model() const override { return "stretch-1"; }
  std::size_t max_parallel_tracks() const override { return 1; }
  // Killed at this call (1-based) when set: a crash inside the patch.
  int kill_at_call = 0;

 private:
  std::expected<std::vector<records::Segment>, providers_local::EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>&,
      const runtime::CancellationToken&) const override {
    if (++calls_ == kill_at_call) ::raise(SIGKILL);
    const auto ms = static_cast<std::uint32_t>(samples.size() / 16);
    records::Segment heard;
    heard.end_ms = ms;
    heard.text = fmt::format("recovered {} seconds", ms / 1000);
    return std::vector<records::Segment>{heard};
  }
  mutable std::atomic<int> calls_ = 0;
};

// Final live lines on the mic over the stretches `said` (ms).
void write_live_lines(const fs::path& folder,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& said) {
  std::string lines;
  for (std::size_t n = 0; n < said.size(); ++n) {
    records::LiveTranscriptLine line;
    line.track = records::Track::Mic;
    line.start_ms = said[n].first;
    line.end_ms = said[n].second;
    line.text = fmt::format("live line {}", n + 1);
    line.final = true;
    lines += records::encode_live_transcript_line(line).value() + "\n";
  }
  EXPECT_TRUE(sealfile::write_session_bytes(folder / records::kLiveTranscriptFileName,
                                            std::vector<std::uint8_t>(lines.begin(), lines.end())));
}

// `chunks` chunks of 20 s; live lines on the mic cover 0-15 s and 27-40 s,
// so with two chunks the one gap crosses the chunk boundary at 20 s.
fs::path make_live_session(const fs::path& sessions, std::uint32_t chunks = 2) {
  const fs::path folder =
      make_session(sessions, {.id = "tamsu-100", .created_at = kNow - 600, .chunks = chunks});
  auto handle = recording::load_session_manifest(folder);
  EXPECT_TRUE(handle);
  auto changed = recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
    for (records::ChunkManifest& chunk : m.chunks) {
      chunk.started_at_unix_seconds = kNow - 600 + (chunk.index - 1) * kChunkSeconds;
      chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + kChunkSeconds;
    }
    m.recording_segments[0].stopped_at_unix_seconds =
        kNow - 600 + static_cast<std::int64_t>(m.chunks.size()) * kChunkSeconds;
  });
  EXPECT_TRUE(changed) << changed.error().to_string();
  for (const records::ChunkManifest& chunk : manifest_of(folder).chunks) {
    write_wav(folder / chunk.mic_wav_relative, kChunkSeconds * 16000);
    write_wav(folder / chunk.system_wav_relative, kChunkSeconds * 16000);
  }
  write_live_lines(folder,
                   {{0, 5000}, {5000, 10000}, {10000, 15000}, {27000, 33000}, {33000, 40000}});
  return folder;
}

FinalizeContext live_context(const fs::path& root, const fs::path& folder,
                             const common::Clock& clock, const StretchEngine& engine) {
  FinalizeContext context;
  context.session_dir = folder;
  context.clock = &clock;
  context.denoise_enabled = false;
  FinalizeServices& s = context.services;
  s.echo_cancel = [](const fs::path&) -> std::expected<bool, StepError> { return true; };
  s.has_speech_model = [] { return true; };
  s.promote_live = [&clock](const fs::path& dir, const records::SessionManifest& manifest,
                            const std::string& id) -> std::optional<PromotedLive> {
    auto promoted = sessions::try_promote_live_transcript(dir, manifest, id, {0, clock});
    if (!promoted) return std::nullopt;
    return PromotedLive{promoted->gaps.size()};
  };
  s.patch_gaps = [&engine](const fs::path& dir,
                           const PromotedLive&) -> std::expected<std::size_t, StepError> {
    auto loaded = recording::load_session_manifest(dir);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    auto left = sessions::live_transcript_gaps(dir, loaded->manifest);
    if (!left || left->gaps.empty()) return std::size_t{0};
    return sessions::gap_patch_transcript(dir, engine, left->gaps, left->chunks);
  };
  s.transcribe = [folder, &engine](const std::string& id, const TranscribeProgress& progress)
      -> std::expected<std::uint64_t, StepError> {
    transcribe::PipelineContext pass{folder};
    pass.select_engine = [&engine](const std::optional<std::string>&,
                                   const std::vector<std::string>&) {
      return std::expected<transcribe::EngineHandle, transcribe::TranscribeError>(
          transcribe::EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(), &engine));
    };
    auto count = transcribe::run_transcribe_pipeline({id, std::nullopt, true}, pass, progress);
    if (!count) return std::unexpected(count.error().text);
    return *count;
  };
  s.dedup = [root](const std::string& id, const fs::path& dir) -> std::expected<void, StepError> {
    auto done = sessions::dedup_session(dir, id, {root});
    if (!done) return std::unexpected(done.error().text);
    return {};
  };
  return context;
}

// Every segment of a transcript file, one line each, in file order.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  auto transcript = records::deserialize_session_transcript(read_session_text(path));
  if (!transcript) return {"unreadable " + path.filename().string()};
  if (transcript->provisional) lines.push_back("provisional");
  for (const records::ChunkTranscript& chunk : transcript->chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      for (const records::Segment& segment : track.segments) {
        lines.push_back(fmt::format("{} {} {}-{} {}", chunk.chunk_index,
                                    records::transcript_track_name(track.track), segment.start_ms,
                                    segment.end_ms, segment.text));
      }
    }
  }
  return lines;
}

struct Finished {
  std::vector<std::string> transcript;
  std::vector<std::string> dedup;
  bool finalized = false;
  std::string status;
};

// One session in a profile of its own: `killed_run` (none: no kill) runs in
// a child process that dies part way, `between` (if any) changes the folder,
// then a run of its own finishes.
Finished finish_after(const std::function<void(FinalizeContext&, StretchEngine&)>& killed_run,
                      const std::function<void(const fs::path&)>& between = nullptr) {
  sealfile::testing::SealedProfile profile;
  common::FakeClock clock;
  const fs::path folder = make_live_session(profile.root() / "sessions");
  StretchEngine engine;
  if (killed_run) {
    const pid_t child = ::fork();
    if (child == 0) {
      FinalizeContext context = live_context(profile.root(), folder, clock, engine);
      killed_run(context, engine);
      ::_exit(3);  // the kill never came
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  if (between) between(folder);
  FinalizeContext context = live_context(profile.root(), folder, clock, engine);
  auto done = finalize_session_for_recovery(context, {.session_id = "tamsu-100"});
  EXPECT_TRUE(done) << done.error().display();
  Finished finished;
  finished.transcript = lines_of(folder / "transcript.json");
  finished.dedup = lines_of(folder / "transcript.dedup.json");
  finished.finalized = manifest_of(folder).finalized_at_unix_seconds.has_value();
  finished.status = read_session_text(folder / "finalize.status.json");
  return finished;
}

TEST(InterruptedFinalization, AKillAtAnyStageResumesToTheSameLines) {
  const Finished whole = finish_after(nullptr);
  ASSERT_TRUE(whole.finalized);
  ASSERT_FALSE(whole.transcript.empty());
  EXPECT_EQ(std::count(whole.transcript.begin(), whole.transcript.end(), "provisional"), 0);
  // The five live lines and the gap, patched on both tracks on each side
  // of the chunk boundary.
  EXPECT_EQ(std::count_if(whole.transcript.begin(), whole.transcript.end(),
                          [](const std::string& l) { return l.find("live line") != l.npos; }),
            5);
  EXPECT_EQ(std::count_if(whole.transcript.begin(), whole.transcript.end(),
                          [](const std::string& l) { return l.find("recovered") != l.npos; }),
            4)
      << ::testing::PrintToString(whole.transcript);
  EXPECT_TRUE(whole.status.starts_with(R"({"stage":"done")")) << whole.status;

  std::vector<std::pair<std::string, std::function<void(FinalizeContext&, StretchEngine&)>>> kills;
  for (const char* stage : {"finalizing", "echo-cancelling", "transcribing", "deduping",
                            "diarizing", "summarizing", "chaptering", "compressing", "done"}) {
    kills.emplace_back(fmt::format("on entering {}", stage),
                       [stage](FinalizeContext& context, StretchEngine&) {
                         (void)finalize_session(context, {.session_id = "tamsu-100"},
                                                [stage](const FinalizeProgress& progress) {
                                                  if (progress.stage == stage) ::raise(SIGKILL);
                                                });
                       });
  }
  for (int call = 1; call <= 4; ++call) {
    kills.emplace_back(fmt::format("at the gap patch's decode {}", call),
                       [call](FinalizeContext& context, StretchEngine& engine) {
                         engine.kill_at_call = call;
                         (void)finalize_session_for_recovery(context, {.session_id = "tamsu-100"});
                       });
  }
  for (const auto& [name, kill] : kills) {
    SCOPED_TRACE(name);
    const Finished resumed = finish_after(kill);
    EXPECT_TRUE(resumed.finalized);
    EXPECT_EQ(resumed.transcript, whole.transcript);
    EXPECT_EQ(resumed.dedup, whole.dedup);
    EXPECT_TRUE(resumed.status.starts_with(R"({"stage":"done")")) << resumed.status;
  }
}

// A run killed in the gap patch leaves its transcript provisional. When
// the next run cannot measure the gaps again, or finds none, the session is
// transcribed in full: it never ends "done" with a provisional transcript,
// which a phone's copy would replace.
TEST(InterruptedFinalization, GapsThatCannotBeMeasuredAgainAreTranscribedInFull) {
  const auto killed_in_patch = [](FinalizeContext& context, StretchEngine& engine) {
    engine.kill_at_call = 1;
    (void)finalize_session_for_recovery(context, {.session_id = "tamsu-100"});
  };
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"the live transcript unreadable",
       [](const fs::path& folder) {
         write_text(folder / records::kLiveTranscriptFileName, "not a live transcript");
       }},
      {"the live transcript gone",
       [](const fs::path& folder) { fs::remove(folder / records::kLiveTranscriptFileName); }},
      {"the live lines now leave no gap",
       [](const fs::path& folder) {
         write_live_lines(folder, {{0, 20000}, {20000, 40000}});
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    const Finished resumed = finish_after(killed_in_patch, change);
    EXPECT_TRUE(resumed.finalized);
    EXPECT_EQ(resumed.transcript,
              (std::vector<std::string>{
                  "1 mic 0-20000 recovered 20 seconds", "1 system 0-20000 recovered 20 seconds",
                  "2 mic 0-20000 recovered 20 seconds", "2 system 0-20000 recovered 20 seconds"}));
    EXPECT_TRUE(resumed.status.starts_with(R"({"stage":"done")")) << resumed.status;
  }
}

// A chunk whose microphone file cannot be read: the other chunks, and its
// own other track, are transcribed, and the run ends "done" naming it.
TEST(FinalizeOnRealPasses, AnUnreadableChunkIsNamedAndTheRestTranscribed) {
  sealfile::testing::SealedProfile profile;
  common::FakeClock clock;
  const fs::path folder = make_live_session(profile.root() / "sessions", 3);
  fs::remove(folder / records::kLiveTranscriptFileName);
  write_text(folder / "chunks/0002/mic.wav", "not a wav");
  StretchEngine engine;
  FinalizeContext context = live_context(profile.root(), folder, clock, engine);
  std::vector<FinalizeProgress> reports;
  auto done = finalize_session(context, {.session_id = "tamsu-100"},
                               [&](const FinalizeProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(done) << done.error().display();

  EXPECT_EQ(lines_of(folder / "transcript.json"),
            (std::vector<std::string>{
                "1 mic 0-20000 recovered 20 seconds", "1 system 0-20000 recovered 20 seconds",
                "2 system 0-20000 recovered 20 seconds", "3 mic 0-20000 recovered 20 seconds",
                "3 system 0-20000 recovered 20 seconds"}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().stage, "done");
  const std::string notice = "the audio of chunk 2 could not be read; the rest is transcribed";
  EXPECT_EQ(reports.back().message, notice);
  EXPECT_NE(read_session_text(folder / "finalize.status.json").find(notice), std::string::npos);
  EXPECT_TRUE(manifest_of(folder).finalized_at_unix_seconds);
}

}  // namespace
}  // namespace tamsu::finalize
