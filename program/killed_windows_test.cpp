// The real program killed (SIGKILL) in the middle of a recording or of a
// finalization, and started again on the same profile: what the user finds
// then (killed_program.hpp).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "killed_program.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::shell::killed_program {
namespace {

#if TAMSU_WINDOWS_TEST_WITH_WHISPER

// What a recording does before the kill: record, pause or resume, with the
// time it records for.
enum class Step { Record, Pause, Resume };
struct RecordingKill {
  const char* name;
  std::vector<std::pair<Step, int>> steps;  // with a wait in ms after each
};
void PrintTo(const RecordingKill& kill, std::ostream* out) { *out << kill.name; }

class KilledWhileRecording : public KilledProgram,
                             public ::testing::WithParamInterface<RecordingKill> {};

// The next start closes the recording with its audio up to the kill (less
// at most a second), marks it interrupted and finalizes it.
TEST_P(KilledWhileRecording, TheNextStartKeepsItsAudioAndFinalizesIt) {
  std::optional<std::uint64_t> mic;
  std::optional<std::uint64_t> speakers;
  auto sources = json::parse_json(invoke("list_audio_sources"));
  ASSERT_TRUE(sources && sources->as_list());
  for (const json::JsonValue& source : *sources->as_list()) {
    const std::string name = answer_text(*source.find("node_name"));
    if (name == "\"t_mic\"") mic = source.find("id")->as_u64();
    if (name == "\"t_out.monitor\"") speakers = source.find("id")->as_u64();
  }
  ASSERT_TRUE(mic && speakers);
  play("t_mic_sink");
  play("t_out");
  if (HasFatalFailure()) return;

  // The time it records: from the start's answer to a pause's answer, and
  // from a resume's to the kill.
  Clock::duration recorded{};
  std::optional<Clock::time_point> since;
  for (const auto& [step, wait_ms] : GetParam().steps) {
    if (step == Step::Record) {
      const std::string started =
          invoke("start_recording",
                 fmt::format(R"({{"req":{{"mic_source_id":{},"system_source_id":{}}}}})", *mic,
                             *speakers));
      ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
      since = Clock::now();
    } else if (step == Step::Pause) {
      ASSERT_EQ(invoke("pause_recording").find("rejected"), std::string::npos);
      recorded += Clock::now() - *since;
      since.reset();
    } else if (step == Step::Resume) {
      ASSERT_EQ(invoke("resume_recording").find("rejected"), std::string::npos);
      since = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  const pid_t program = testing::program_pid(TAMSU_AUTOMATION_PROGRAM, profile_.path());
  ASSERT_NE(program, 0);
  if (since) recorded += Clock::now() - *since;
  ASSERT_TRUE(testing::kill_and_wait(program)) << log_tail();
  players_.clear();
  std::vector<fs::path> sessions;
  for (const auto& entry : fs::directory_iterator(profile_.path() / "sessions"))
    if (entry.is_directory() && !entry.path().filename().string().starts_with("."))
      sessions.push_back(entry.path());
  ASSERT_EQ(sessions.size(), 1u);
  const fs::path folder = sessions[0];
  const std::string id = folder.filename().string();

  start_program();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until_done(folder, std::chrono::seconds(200)));
  const json::JsonValue view = session_view(id);
  const json::JsonValue* manifest = view.find("manifest_json");
  ASSERT_TRUE(manifest) << answer_text(view);
  EXPECT_EQ(answer_text(*manifest->find("interrupted")), "true");
  EXPECT_TRUE(manifest->find("finalized_at_unix_seconds")->as_i64());
  EXPECT_EQ(answer_text(*view.find("has_transcript")), "true");
  EXPECT_TRUE(fs::is_regular_file(folder / "meeting.opus"));

  auto audio = json::parse_json(
      invoke("automation_session_audio", R"({"sessionId":)" + js_string(id) + "}"));
  ASSERT_TRUE(audio && audio->as_list()) << answer_text(*audio);
  std::map<std::string, std::uint64_t> held;
  for (const json::JsonValue& chunk : *audio->as_list())
    for (const char* track : {"mic_samples", "system_samples"})
      held[track] += chunk.find(track)->as_u64().value_or(0);
  const double seconds = std::chrono::duration<double>(recorded).count();
  for (const auto& [track, samples] : held) {
    const double kept = static_cast<double>(samples) / kSampleRate;
    std::cout << fmt::format("{}: {} held {:.3f} s of {:.3f} s recorded\n", GetParam().name, track,
                             kept, seconds);
    EXPECT_GE(kept, seconds - 1.0) << track << " in " << answer_text(*audio);
    EXPECT_LE(kept, seconds + 0.5) << track << " in " << answer_text(*audio);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledWhileRecording,
    ::testing::Values(RecordingKill{"two seconds in", {{Step::Record, 2000}}},
                      RecordingKill{"seven seconds in", {{Step::Record, 7300}}},
                      RecordingKill{"while paused", {{Step::Record, 3000}, {Step::Pause, 1500}}},
                      // A resume opens the next chunk: the kill comes while it opens.
                      RecordingKill{"as a resume opens a chunk",
                                    {{Step::Record, 3000}, {Step::Pause, 1000}, {Step::Resume, 0}}},
                      RecordingKill{
                          "a second after a resume",
                          {{Step::Record, 3000}, {Step::Pause, 1000}, {Step::Resume, 1000}}}),
    [](const ::testing::TestParamInfo<RecordingKill>& kill) { return case_name(kill.param.name); });

// The files a finished session holds, by path under its folder, with their
// sizes: what its stages wrote. The ones that tell when and how the runs
// went are left out, and the chunks' sizes, which the seal of a plain
// recording changes whenever it comes.
std::map<std::string, std::uintmax_t> finished_files(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), folder).string();
    // A killed write's temporary sibling is never read as the file (the
    // seal pass removes it an hour on).
    if (relative == "manifest.json" || relative == "finalize.status.json" ||
        relative == "finalize.recovery.json" || relative.ends_with(".jsonl") ||
        syncsafe::is_temp_name(entry.path().filename().string()))
      continue;
    files[relative] = relative.starts_with("chunks/") ? 0 : entry.file_size();
  }
  return files;
}

// The transcript as the program shows it, its session named by "{id}".
std::string transcript_of(const json::JsonValue& view, const std::string& id) {
  const json::JsonValue* markdown = view.find("transcript_md");
  std::string text = markdown && markdown->as_string() ? *markdown->as_string() : "<none>";
  for (std::size_t at; (at = text.find(id)) != std::string::npos;)
    text.replace(at, id.size(), "{id}");
  return text;
}

class KilledWhileFinalizing : public KilledProgram,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    KilledProgram::SetUp();
    if (HasFatalFailure()) return;
    provider_.set_chat_content_when("start_hms",
                                    R"({"chapters":[{"title":"Numbers","start_hms":"00:00:00"}]})");
    provider_.set_chat_content(R"({"tldr":"The numbers look good.","decisions":["Ship Friday"]})");
    testing::use_local_provider(*driver_, provider_.base_url());
  }

  // Starts the session's finalization from the page, which keeps its answer.
  void finalize(const std::string& id) {
    ASSERT_EQ(answer_text(driver_->execute(
                  "window.__TAMSU__.invoke('recording_finalize_and_summarize', {req: "
                  "{session_id: " +
                  js_string(id) +
                  "}}).then((r) => { window.finalized = JSON.stringify(r); },"
                  " (e) => { window.finalized = JSON.stringify({rejected: e}); }); return true;")),
              "true");
  }

  providers_http::testing::FakeProviderServer provider_;
};

// A finalization killed once it reached a stage: the next start takes it
// up, and the session ends as the same recording finalized without a kill
// ends, file for file, with its chunks' audio still there.
TEST_P(KilledWhileFinalizing, TheNextStartFinishesItAsARunNeverStopped) {
  const std::string target = GetParam();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path sessions = profile_.path() / "sessions";
  const std::string whole_id = fmt::format("tamsu-{}", now - 300);
  write_stopped_recording(sessions, whole_id, now - 300, home_.path() / "speech16k.wav");
  if (HasFatalFailure()) return;

  finalize(whole_id);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until_done(sessions / whole_id, std::chrono::seconds(120)));
  ASSERT_TRUE(driver_->wait_until("return window.finalized !== undefined", kStep));
  const std::string whole_answer = answer_text(driver_->execute("return window.finalized"));
  EXPECT_NE(whole_answer.find(R"(\"status\":\"completed\")"), std::string::npos) << whole_answer;

  // Killed as soon as the status shows the stage (or, when the stage went
  // by between two looks, the one after it). Most stages take a few
  // milliseconds: on a busy machine the stage and every one after it can
  // go by between two looks, and the run ends; a copy of the recording
  // made a second later is then finalized instead, up to three times.
  const pid_t program = testing::program_pid(TAMSU_AUTOMATION_PROGRAM, profile_.path());
  ASSERT_NE(program, 0);
  std::string killed_id;
  std::string reached = "done";
  for (int copy = 1; copy <= 3 && reached == "done"; ++copy) {
    killed_id = fmt::format("tamsu-{}", now - 300 + copy);
    write_stopped_recording(sessions, killed_id, now - 300 + copy, home_.path() / "speech16k.wav");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver_->execute("window.finalized = undefined; return true"));
    finalize(killed_id);
    if (HasFatalFailure()) return;
    reached.clear();
    for (const auto deadline = Clock::now() + std::chrono::seconds(120);
         Clock::now() < deadline && stage_rank(reached) < stage_rank(target);) {
      reached = stage_of(sessions / killed_id);
      if (stage_rank(reached) < stage_rank(target))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reached == "done") {
      std::cout << fmt::format("copy {} ended between two looks\n", copy);
      ASSERT_TRUE(driver_->wait_until("return window.finalized !== undefined", kStep));
    }
  }
  const fs::path killed = sessions / killed_id;
  ASSERT_TRUE(testing::kill_and_wait(program)) << log_tail();
  std::cout << fmt::format("killed at {} (asked: {})\n", reached, target);
  ASSERT_GE(stage_rank(reached), stage_rank(target)) << "the stage never came";
  ASSERT_NE(reached, "done") << "the run ended before the kill";
  for (std::uint32_t index = 1; index <= 2; ++index)
    EXPECT_TRUE(fs::is_regular_file(killed / fmt::format("chunks/{:04}/mic.wav", index)));

  start_program();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until_done(killed, std::chrono::seconds(180)));
  const json::JsonValue whole = session_view(whole_id);
  const json::JsonValue resumed = session_view(killed_id);
  EXPECT_EQ(transcript_of(resumed, killed_id), transcript_of(whole, whole_id));
  EXPECT_NE(transcript_of(whole, whole_id).find("**Me**: "), std::string::npos);
  for (const char* member : {"has_dedup", "has_transcript", "has_summary"})
    EXPECT_EQ(answer_text(*resumed.find(member)), answer_text(*whole.find(member))) << member;
  EXPECT_TRUE(resumed.find("manifest_json")->find("finalized_at_unix_seconds")->as_i64());
  EXPECT_EQ(finished_files(killed), finished_files(sessions / whole_id));
}

INSTANTIATE_TEST_SUITE_P(Stages, KilledWhileFinalizing,
                         ::testing::Values("finalizing", "echo-cancelling", "transcribing",
                                           "deduping", "summarizing", "chaptering", "compressing"),
                         [](const ::testing::TestParamInfo<const char*>& stage) {
                           return case_name(stage.param);
                         });

#endif

}  // namespace
}  // namespace tamsu::shell::killed_program
