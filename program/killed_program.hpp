// The fixture of the tests that kill the real program (SIGKILL, as a power
// cut or the out-of-memory killer ends it) and start it again on the same
// profile: WebKitWebDriver starts `tamsu-automation` in a private X server
// with a private sound server, and a generated speech model
// (window_driving_speech.hpp) transcribes.
#pragma once
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#include "window_driving_process.hpp"
#include "window_driving_speech.hpp"

namespace tamsu::shell::killed_program {

using namespace testing::window_test_names;
using testing::DesktopSession;
using testing::Environment;
using testing::file_bytes;
using testing::Rendering;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kSampleRate = 16000;

// The finalization's stages in the order a run enters them.
inline const std::vector<std::string> kStages = {"finalizing", "echo-cancelling", "transcribing",
                                                 "deduping",   "diarizing",       "summarizing",
                                                 "chaptering", "compressing",     "done"};

inline std::ptrdiff_t stage_rank(const std::string& stage) {
  const auto at = std::find(kStages.begin(), kStages.end(), stage);
  return at == kStages.end() ? -1 : at - kStages.begin();
}

// A case's words as a test name: its letters and digits.
inline std::string case_name(const char* words) {
  std::string name;
  for (const char* c = words; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

// The stage a session's status file names; empty when there is none.
inline std::string stage_of(const fs::path& folder) {
  auto status = json::parse_json(file_bytes(folder / "finalize.status.json"));
  const json::JsonValue* stage = status ? status->find("stage") : nullptr;
  return stage != nullptr && stage->as_string() ? *stage->as_string() : std::string();
}

class KilledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop =
        DesktopSession::start(home_.path(), Rendering::Software, testing::Motion::Reduced);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    env_ = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    sound_ = testing::start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(sound_);
    std::string text;
    for (int i = 0; i < 4; ++i)
      text += "The quarterly numbers look good and we should ship the release on Friday. ";
    auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
    ASSERT_TRUE(speech) << speech.error();
    const fs::path catalogue = home_.path() / "catalogue.json";
    ASSERT_TRUE(testing::install_generated_speech_model(profile_.path() / "models", catalogue));
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = catalogue.string();
    start_program();
    if (HasFatalFailure()) return;
    ASSERT_EQ(invoke("init_vault_machine_mode"), "null");
    ASSERT_EQ(invoke("set_active_asr_model", R"({"id":"ggml-base.bin"})"), "null");
    const std::string tuned =
        invoke("update_machine_settings", R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
    ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
  }

  // The program goes before its sound server.
  void TearDown() override {
    players_.clear();
    driver_.reset();
    sound_.reset();
    desktop_.reset();
  }

  void start_program() {
    driver_.reset();
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(testing::kReady, kStep)) << "the main page did not load";
  }

  // SIGKILL, then the same profile started again.
  void kill_and_restart() {
    const pid_t program = testing::program_pid(TAMSU_AUTOMATION_PROGRAM, profile_.path());
    ASSERT_NE(program, 0) << "the program's process was not found";
    ASSERT_TRUE(testing::kill_and_wait(program)) << log_tail();
    players_.clear();
    start_program();
  }

  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return page_invoke(*driver_, command, args);
  }

  // Waits until the session's finalization says "done"; after `within`, a
  // failure with the stage it shows and the end of the program's log.
  ::testing::AssertionResult until_done(const fs::path& folder, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    while (stage_of(folder) != "done") {
      if (Clock::now() > deadline)
        return ::testing::AssertionFailure() << "stage " << stage_of(folder) << "\n" << log_tail();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionSuccess();
  }

  // The session as the program reads it back (its files are sealed).
  json::JsonValue session_view(const std::string& id) {
    auto view = json::parse_json(invoke("read_session", R"({"sessionId":)" + js_string(id) + "}"));
    return view ? std::move(*view) : json::JsonValue();
  }

  std::string log_tail() {
    const std::string logs = testing::program_log_text({profile_.path()});
    return logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
  }

  void play(const std::string& sink) {
    auto player = sound_->play(sink, home_.path() / "speech16k.wav");
    ASSERT_TRUE(player) << player.error();
    players_.push_back(std::make_unique<common::ChildProcess>(std::move(*player)));
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  Environment env_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> sound_;
  std::vector<std::unique_ptr<common::ChildProcess>> players_;
  std::unique_ptr<WebDriver> driver_;
};

// A stopped recording of two chunks of 8 s (speech on the microphone, the
// same speech half a second later on the speakers), not yet finalized, as
// the recorder leaves it: written plain, as a profile from before its vault
// keeps it. Made five minutes ago, so that a start after a kill takes up
// its finalization.
inline void write_stopped_recording(const fs::path& sessions, const std::string& id,
                                    std::int64_t created, const fs::path& speech) {
  constexpr std::uint32_t kSecondsPerChunk = 8;
  const fs::path folder = sessions / id;
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.created_at_unix_seconds = created;
  manifest.sample_rate = kSampleRate;
  manifest.channels = 1;
  manifest.title = "Quarterly numbers";
  for (std::uint32_t index = 1; index <= 2; ++index) {
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.started_at_unix_seconds = created + (index - 1) * kSecondsPerChunk;
    chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + kSecondsPerChunk;
    chunk.duration_seconds = kSecondsPerChunk;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
    chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
    chunk.mic_samples = std::uint64_t{kSecondsPerChunk} * kSampleRate;
    chunk.system_samples = chunk.mic_samples;
    chunk.audio_samples = chunk.mic_samples;
    fs::create_directories((folder / chunk.mic_wav_relative).parent_path());
    const std::string from = std::to_string((index - 1) * kSecondsPerChunk);
    const std::string length = std::to_string(kSecondsPerChunk);
    ASSERT_TRUE(tamsu::testing::run_program(
        {"sox", speech.string(), (folder / chunk.mic_wav_relative).string(), "trim", from, length,
         "pad", "0", length, "trim", "0", length}));
    ASSERT_TRUE(tamsu::testing::run_program(
        {"sox", speech.string(), (folder / chunk.system_wav_relative).string(), "pad", "0.5", "0",
         "trim", from, length, "pad", "0", length, "trim", "0", length}));
    manifest.chunks.push_back(chunk);
  }
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = created;
  segment.stopped_at_unix_seconds = created + 2 * kSecondsPerChunk;
  segment.first_chunk_index = 1;
  segment.last_chunk_index = 2;
  manifest.recording_segments.push_back(segment);
  std::ofstream(folder / "manifest.json")
      << records::encode_session_manifest_pretty(manifest).value();
}

}  // namespace tamsu::shell::killed_program
#endif
