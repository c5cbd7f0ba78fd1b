#include "tamsu/app/sessions/session_edits.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/assistant/ai_jobs.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using sessions::testing::write_recorded_session;

// The nice value of the thread of that name, from /proc; none when absent.
std::optional<int> nice_of_thread(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    // Fields from the state (3rd) on; nice is the 19th.
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    return std::stoi(field);
  }
  return std::nullopt;
}

// The scheduler state letter ('R', 'S', 'D', ...) of the thread of that
// name, from /proc; none when absent.
std::optional<char> state_of_thread(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
  }
  return std::nullopt;
}

// An open vault of its own profile and sealing state, so opening it leaves
// the recording profile's keys alone.
std::shared_ptr<vault::VaultState> open_edit_vault() {
  static sealfile::SealingState sealing;
  static tamsu::testing::TempDir profile("tamsu-edit-vault");
  static std::shared_ptr<vault::VaultState> vault = [] {
    sealfile::testing::CheapKdf cheap;
    vault::VaultState::Options options;
    options.sealing = &sealing;
    auto opened = std::make_shared<vault::VaultState>(options);
    auto lifecycle = opened->lock_lifecycle();
    EXPECT_TRUE(
        vault::create_vault(lifecycle, profile.path(), *opened, "Vq7-plinth-Marrow-9zebra-quill"));
    return opened;
  }();
  return vault;
}

class SessionEditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_.install(shell_);
    shell_.states().manage(picks_);
    shell_.states().manage(services_);
    shell_.states().manage(open_edit_vault());
  }

  CommandAnswer call(std::string_view name, std::string_view args) {
    return call_command(dispatcher_, name, args);
  }
  fs::path sessions() const { return recording_.profile.root() / "sessions"; }
  std::vector<std::string> library_events() const {
    std::vector<std::string> found;
    for (const auto& event : shell_.events())
      if (event.name == "library:changed") found.push_back(event.payload);
    return found;
  }

  testing::FakeRecording recording_;
  InMemoryShell shell_;
  std::shared_ptr<DialogPicks> picks_ = std::make_shared<DialogPicks>();
  std::shared_ptr<SessionEditServices> services_ = std::make_shared<SessionEditServices>();
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, [] {
                                            auto rows = session_edit_command_rows();
                                            for (auto& row : session_speaker_command_rows())
                                              rows.push_back(std::move(row));
                                            return rows;
                                          }()}};
};

// Each session a cut or a split announces finalized runs its "finalized"
// workflows: the cut one, and both halves of a split.
TEST_F(SessionEditCommands, ATruncationRebuildsTheMeetingAudioAndSaysFinalized) {
  write_recorded_session(recording_.profile.session("tamsu-1"), "tamsu-1",
                         {.chunks = 2, .seconds = 2});
  std::vector<std::string> dispatched;
  services_->dispatch_finalized = [&](std::string_view id) { dispatched.emplace_back(id); };
  CommandAnswer answer = call("truncate_session_after", R"({"sessionId":"tamsu-1","cutMs":3000})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"chunks_removed":0,"chunks_kept":2,"duration_seconds":3,"untrimmed_logs":[]})");
  EXPECT_TRUE(fs::exists(sessions() / "tamsu-1/meeting.opus"));
  EXPECT_FALSE(fs::exists(sessions() / "tamsu-1/summary.json"));
  EXPECT_EQ(library_events(),
            std::vector<std::string>{R"({"kind":"finalized","session_id":"tamsu-1"})"});

  answer = call("split_session_at", R"({"sessionId":"tamsu-1","cutMs":1000})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(library_events().size(), 3u) << "the source, then the new session";
  EXPECT_EQ(library_events()[2], R"({"kind":"finalized","session_id":"tamsu-1700000001"})");
  EXPECT_EQ(dispatched, (std::vector<std::string>{"tamsu-1", "tamsu-1", "tamsu-1700000001"}));
}

// The recording, a registered finalization, a summary being made: cuts and
// repairs refused, nothing changed.
TEST_F(SessionEditCommands, ABusySessionIsRefused) {
  StartRequest request;
  request.mic_source_id = 41;
  request.session_id = "rec-1";
  ASSERT_TRUE(begin_recording(shell_, request));
  recording_.capture->write_frames(20);
  for (const char* id : {"tamsu-1", "tamsu-2"}) {
    write_recorded_session(recording_.profile.session(id), id, {.chunks = 2, .seconds = 2});
    // Missing, so a repair would have something to do.
    fs::remove(sessions() / id / "transcript.md");
  }
  services_->finalizing = [](std::string_view id) { return id == "tamsu-1"; };
  auto jobs = std::make_shared<assistant::AiJobs>();
  shell_.states().manage(jobs);
  auto summarizing = assistant::begin_ai_job(jobs, "tamsu-2", records::AiJobKind::Summary);
  ASSERT_TRUE(summarizing);
  const std::size_t events = library_events().size();
  for (const char* id : {"rec-1", "tamsu-1", "tamsu-2"}) {
    for (const char* command : {"truncate_session_after", "split_session_at", "repair_session"}) {
      const bool cut = std::string_view(command) != "repair_session";
      CommandAnswer answer = call(
          command, fmt::format(R"({{"sessionId":"{}"{}}})", id, cut ? R"(,"cutMs":1000)" : ""));
      EXPECT_FALSE(answer.resolved);
      EXPECT_NE(answer.text.find(R"("code":"TAMSU-E023")"), std::string::npos) << answer.text;
    }
  }
  for (const char* id : {"tamsu-1", "tamsu-2"}) {
    EXPECT_EQ(sessions::read_manifest_in_dir(sessions() / id)->chunks.size(), 2u) << id;
    EXPECT_FALSE(fs::exists(sessions() / id / "transcript.md")) << id;
  }
  EXPECT_EQ(library_events().size(), events);
}

// A cut or split asked for while a repair makes the summary is refused: the
// summary, written once the model answers, would describe what it removed.
TEST_F(SessionEditCommands, ACutDuringARepairsSummaryIsRefused) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  fs::remove(folder / "summary.json");
  ASSERT_TRUE(profile::set_machine_ai_provider(*shell_.states().get<profile::AppState>(),
                                               records::ProviderKind::Ollama));
  std::vector<CommandAnswer> cuts;
  services_->summary = [&](std::string_view id) -> sessions::Result<void> {
    for (const char* command : {"truncate_session_after", "split_session_at"})
      cuts.push_back(call(command, fmt::format(R"({{"sessionId":"{}","cutMs":1000}})", id)));
    return {};
  };
  services_->chapters = [](std::string_view) -> sessions::Result<void> { return {}; };
  CommandAnswer repaired = call("repair_session", R"({"sessionId":"tamsu-1"})");
  EXPECT_TRUE(repaired.resolved) << repaired.text;
  ASSERT_EQ(cuts.size(), 2u) << "the repair made no summary";
  for (const CommandAnswer& cut : cuts) {
    EXPECT_FALSE(cut.resolved) << cut.text;
    EXPECT_NE(cut.text.find(R"("code":"TAMSU-E023")"), std::string::npos) << cut.text;
  }
  EXPECT_EQ(sessions::read_manifest_in_dir(folder)->chunks.size(), 2u);
}

// Two repairs of one session asked for at the same moment, both past the
// busy test before either has marked the session: one runs, the other is
// refused as busy, and the summary is made once.
TEST_F(SessionEditCommands, OfTwoRepairsAtOnceOneIsRefused) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  fs::remove(folder / "summary.json");
  ASSERT_TRUE(profile::set_machine_ai_provider(*shell_.states().get<profile::AppState>(),
                                               records::ProviderKind::Ollama));
  std::mutex mutex;
  std::condition_variable changed;
  int tested = 0;
  int summaries = 0;
  int answered = 0;
  // Waits, a bounded time, until `done` holds.
  const auto wait_until = [&](std::unique_lock<std::mutex>& lock, const auto& done) {
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), done);
  };
  // The busy test lets neither repair on until both have asked it.
  services_->finalizing = [&](std::string_view) {
    std::unique_lock lock(mutex);
    ++tested;
    wait_until(lock, [&] { return tested >= 2; });
    return false;
  };
  // A summary waits for the other repair's answer, or its summary.
  services_->summary = [&](std::string_view) -> sessions::Result<void> {
    std::unique_lock lock(mutex);
    ++summaries;
    wait_until(lock, [&] { return summaries >= 2 || answered >= 1; });
    return {};
  };
  services_->chapters = [](std::string_view) -> sessions::Result<void> { return {}; };
  std::vector<CommandAnswer> answers(2);
  std::vector<std::thread> repairs;
  for (CommandAnswer& answer : answers) {
    repairs.emplace_back([&] {
      answer = call("repair_session", R"({"sessionId":"tamsu-1"})");
      std::unique_lock lock(mutex);
      ++answered;
      changed.notify_all();
    });
  }
  for (std::thread& repair : repairs) repair.join();
  EXPECT_EQ(tested, 2);
  EXPECT_EQ(summaries, 1);
  const auto refused = std::count_if(answers.begin(), answers.end(), [](const CommandAnswer& a) {
    return !a.resolved && a.text.find(R"("code":"TAMSU-E023")") != std::string::npos;
  });
  EXPECT_EQ(refused, 1) << answers[0].text << "\n" << answers[1].text;
  EXPECT_FALSE(recording::session_has_work(folder)) << "a mark outlived its repair";
}

// A truncation stopped after its commit has changed the session: the page
// hears of it with the error, and the next open finishes it.
TEST_F(SessionEditCommands, ACutLeftUnfinishedIsToldAndAnnounced) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  bool left = false;
  for (std::size_t n = 1; n < 100 && !left; ++n) {
    fs::remove_all(folder);
    write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
    const std::size_t heard = library_events().size();
    syncsafe::testing::WriteFaults faults(sessions(), n);
    CommandAnswer answer =
        call("truncate_session_after", R"({"sessionId":"tamsu-1","cutMs":3000})");
    if (!faults.fired()) break;
    left = fs::exists(folder / sessions::kPendingCutFile);
    if (!left) continue;
    EXPECT_FALSE(answer.resolved);
    EXPECT_NE(answer.text.find(std::string(sessions::kCutLeftUnfinished)), std::string::npos)
        << answer.text;
    ASSERT_EQ(library_events().size(), heard + 1);
    EXPECT_EQ(library_events().back(), R"({"kind":"finalized","session_id":"tamsu-1"})");
  }
  ASSERT_TRUE(left) << "no step after the commit was stopped";
  ASSERT_TRUE(sessions::finish_interrupted_cut(folder));
  EXPECT_FALSE(fs::exists(folder / sessions::kPendingCutFile));
}

// A rebuild that fails is answered with its reason, never as a repair with
// nothing to do.
TEST_F(SessionEditCommands, AFailedRepairAnswersWhy) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
  for (const char* track : {"mic.wav", "system.wav", "mic_aec.wav", "mic_dn.wav"})
    sessions::testing::write_bytes(folder / "chunks/0001" / track, "not audio at all");
  ASSERT_FALSE(fs::exists(folder / "meeting.opus"));
  CommandAnswer answer = call("repair_session", R"({"sessionId":"tamsu-1"})");
  EXPECT_FALSE(answer.resolved) << answer.text;
  EXPECT_NE(
      answer.text.find(R"("friendly":"Could not rebuild the meeting audio: build meeting.opus)"),
      std::string::npos)
      << answer.text;
  EXPECT_FALSE(fs::exists(folder / "meeting.opus"));
}

// The session is deleted, as `delete_session` does it, while its summary
// is made again: the repair answers that the session is gone, not that its
// summary could not be rebuilt, and nothing of it comes back.
TEST_F(SessionEditCommands, ASessionDeletedWhileItIsRepairedIsNotFound) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 2, .seconds = 2});
  fs::remove(folder / "summary.json");
  ASSERT_TRUE(profile::set_machine_ai_provider(*shell_.states().get<profile::AppState>(),
                                               records::ProviderKind::Ollama));
  services_->summary = [&](std::string_view id) -> sessions::Result<void> {
    auto lifecycle = recording::lock_session_lifecycle();
    EXPECT_TRUE(sessions::remove_session_dir(sessions(), folder));
    return std::unexpected(
        sessions::SessionError::of(sessions::SessionError::Kind::SessionNotFound, std::string(id)));
  };
  services_->chapters = [](std::string_view) -> sessions::Result<void> { return {}; };
  CommandAnswer answer = call("repair_session", R"({"sessionId":"tamsu-1"})");
  EXPECT_FALSE(answer.resolved) << answer.text;
  EXPECT_NE(answer.text.find(R"("kind":"SessionNotFound")"), std::string::npos) << answer.text;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(library_events().empty());
}

TEST_F(SessionEditCommands, AnImportTakesThePickAndRunsTheImportedWorkflows) {
  const fs::path wav = recording_.profile.outside() / "call.wav";
  ASSERT_TRUE(tamsu::testing::run_program({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16",
                                           wav.string(), "synth", "1", "sine", "300"}));
  const std::string args = fmt::format(R"({{"req":{{"audio_path":"{}"}}}})", wav.string());
  std::vector<std::string> dispatched;
  services_->dispatch_imported = [&](std::string_view id) { dispatched.emplace_back(id); };
  EXPECT_EQ(message_of(call("import_audio_meeting", args)),
            "config: the audio file was not chosen in the file picker");
  picks_->remember_audio(wav);
  CommandAnswer answer = call("import_audio_meeting", args);
  ASSERT_TRUE(answer.resolved) << answer.text;
  const std::string id =
      fmt::format("tamsu-import-{}", common::unix_seconds(recording_.clock.wall_now()));
  EXPECT_EQ(answer.text, fmt::format(R"j({{"session_id":"{}","quality_ok":false,)j"
                                     R"j("quality_note":"source audio looks rough (low source )j"
                                     R"j(sample rate)","duration_secs":1.0}})j",
                                     id));
  EXPECT_EQ(dispatched, std::vector<std::string>{id});
  EXPECT_EQ(library_events(),
            std::vector<std::string>{fmt::format(R"({{"kind":"added","session_id":"{}"}})", id)});
  EXPECT_TRUE(fs::exists(sessions() / id / "chunks/0001/system.wav"));
  EXPECT_EQ(message_of(call("import_audio_meeting", args)),
            "config: the audio file was not chosen in the file picker")
      << "the pick was taken";
}

// A file name that is not UTF-8 (an old recorder's, a Latin-1 archive's)
// reaches the page with its stray byte replaced; that text brings back the
// picked file, and only that one, though a sibling's name reads the same.
TEST_F(SessionEditCommands, AnImportOfAFileWhoseNameIsNotUtf8TakesThePickedFile) {
  const fs::path picked = recording_.profile.outside() / "Besprechung \xe4.wav";
  const fs::path sibling = recording_.profile.outside() / "Besprechung \xf6.wav";
  ASSERT_TRUE(tamsu::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                           picked.string(), "synth", "3", "sine", "300"}));
  ASSERT_TRUE(tamsu::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                           sibling.string(), "synth", "1", "sine", "300"}));
  const std::string shown = common::utf8_lossy(picked.native());
  ASSERT_EQ(shown, common::utf8_lossy(sibling.native()));
  picks_->remember_audio(picked);
  CommandAnswer answer =
      call("import_audio_meeting", fmt::format(R"({{"req":{{"audio_path":"{}"}}}})", shown));
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_NE(answer.text.find(R"("quality_ok":true,"quality_note":"","duration_secs":3.0)"),
            std::string::npos)
      << answer.text;
  EXPECT_EQ(message_of(call("import_audio_meeting",
                            fmt::format(R"({{"req":{{"audio_path":"{}"}}}})", shown))),
            "config: the audio file was not chosen in the file picker")
      << "the pick was taken";
}

// An import keeps to the one title rule: a longer title is refused before
// a folder is made, and the pick is given back for another try.
TEST_F(SessionEditCommands, AnImportKeepsToTheTitleLimit) {
  const fs::path wav = recording_.profile.outside() / "call.wav";
  ASSERT_TRUE(tamsu::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                           wav.string(), "synth", "1", "sine", "300"}));
  auto import = [&](std::size_t chars) {
    return call("import_audio_meeting",
                fmt::format(R"({{"req":{{"audio_path":"{}","title":"{}"}}}})", wav.string(),
                            std::string(chars, 't')));
  };
  picks_->remember_audio(wav);
  EXPECT_EQ(message_of(import(201)),
            "config: a title holds at most 200 characters; this one has 201");
  EXPECT_FALSE(fs::exists(sessions()) && !fs::is_empty(sessions()));
  EXPECT_TRUE(library_events().empty());

  CommandAnswer answer = import(200);
  ASSERT_TRUE(answer.resolved) << answer.text;
  const std::string id =
      fmt::format("tamsu-import-{}", common::unix_seconds(recording_.clock.wall_now()));
  EXPECT_EQ(sessions::read_manifest_in_dir(sessions() / id)->title, std::string(200, 't'));
}

TEST_F(SessionEditCommands, RenamingACLusterRendersTheTranscriptAgain) {
  const fs::path folder = recording_.profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
  CommandAnswer answer = call("set_session_speaker_label",
                              R"({"sessionId":"tamsu-1","clusterId":1,"displayName":"Ada"})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  auto markdown = sessions::read_session_markdown(folder, sessions::MarkdownMode::Raw);
  ASSERT_TRUE(markdown);
  EXPECT_NE(markdown->find("**Ada**"), std::string::npos) << *markdown;
  answer = call("add_session_speaker", R"({"sessionId":"tamsu-1","displayName":"Bo"})");
  EXPECT_EQ(answer.text, "10000");
  EXPECT_EQ(library_events().size(), 2u);
}

// The readable transcript is what the search and the questions read: a
// rename or a removal of a speaker whose transcript.md could not be written
// is no success, though the edit is kept, and asked again (a safe repeat of
// either) it renders the transcript.
TEST_F(SessionEditCommands, ASpeakerEditWhoseTranscriptIsNotWrittenSaysSo) {
  struct Case {
    const char* command;
    const char* args;
    bool named_after;
  };
  const Case cases[] = {
      {"set_session_speaker_label", R"({"sessionId":"tamsu-1","clusterId":1,"displayName":"Ada"})",
       true},
      {"remove_speaker_cluster", R"({"sessionId":"tamsu-1","clusterId":1})", false},
  };
  const fs::path folder = recording_.profile.session("tamsu-1");
  const auto markdown = [&] {
    return sessions::read_session_markdown(folder, sessions::MarkdownMode::Raw).value_or("");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(folder);
    write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
    if (!c.named_after) {
      ASSERT_TRUE(sessions::set_session_speaker_label(folder, "tamsu-1", {1, "Ada", {}}, 1));
    }
    ASSERT_TRUE(sessions::rerender_transcript_md(folder, "tamsu-1"));
    const std::string before = markdown();
    const std::size_t heard = library_events().size();
    {
      syncsafe::testing::AppendFaults disk(folder, {"transcript.md"});
      disk.hold_whole_files(true);
      disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
      CommandAnswer refused = call(c.command, c.args);
      ASSERT_FALSE(refused.resolved);
      EXPECT_NE(message_of(refused).find("transcript.md was not written again"), std::string::npos)
          << message_of(refused);
    }
    EXPECT_EQ(markdown(), before);
    EXPECT_EQ(sessions::load_manifest_speaker_map(folder).contains(1), c.named_after)
        << "the edit is kept";
    EXPECT_EQ(library_events().size(), heard + 1);
    CommandAnswer answer = call(c.command, c.args);
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(markdown().find("**Ada**") != std::string::npos, c.named_after) << markdown();
  }
}

// Started at most once a run, on a thread of its own at nice 10.
TEST_F(SessionEditCommands, TheSweepRunsOnceInTheBackground) {
  write_recorded_session(recording_.profile.session("tamsu-1"), "tamsu-1",
                         {.chunks = 1, .seconds = 1});
  fs::remove(sessions() / "tamsu-1/transcript.md");
  // What a writer killed before its rename left, in a chunk's folder and
  // at the profile's top: a process id no process has (a reaped child),
  // written two minutes before the clock's now.
  const pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  int ended = 0;
  ASSERT_EQ(::waitpid(gone, &ended, 0), gone);
  const fs::path chunk_left =
      sessions() / "tamsu-1/chunks/0001" / fmt::format("mic.wav.tmp.{}.3", gone);
  const fs::path top_left = sessions().parent_path() / fmt::format("settings.json.tmp.{}.0", gone);
  const std::int64_t written = common::unix_seconds(recording_.state->clock().wall_now()) - 120;
  // A note's creation killed as it wrote its manifest: the repair knows it
  // by that temporary file and removes the folder, which a clean-up first
  // would have left holding a key alone.
  const fs::path cut_note = sessions() / "tamsu-note-1700000000";
  fs::create_directories(cut_note);
  std::ofstream(cut_note / "key.json") << "{}";
  const fs::path note_left = cut_note / fmt::format("manifest.json.tmp.{}.1", gone);
  for (const fs::path& left : {chunk_left, top_left, note_left}) {
    std::ofstream(left) << "partial";
    const timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0) << left;
  }
  IntegritySweep sweep;
  std::optional<int> nice;
  {
    // The sweep waits for this lock to put its Markdown in place.
    auto lifecycle = recording::lock_session_lifecycle();
    ASSERT_TRUE(sweep.start(shell_, recording_.state));
    EXPECT_FALSE(sweep.start(shell_, recording_.state));
    // The sweep cannot end while the lock is held, so its thread is there
    // to be read however late a loaded machine starts it; it names itself
    // before it lowers its priority, so a read between the two sees 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nice != 10 && std::chrono::steady_clock::now() < deadline) {
      nice = nice_of_thread("tamsu-integrity");
      if (nice != 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sweep.join();
  EXPECT_EQ(nice, 10);
  EXPECT_TRUE(fs::exists(sessions() / "tamsu-1/transcript.md"));
  EXPECT_TRUE(fs::exists(sessions() / "tamsu-1/meeting.opus"));
  EXPECT_FALSE(fs::exists(chunk_left));
  EXPECT_FALSE(fs::exists(top_left));
  EXPECT_FALSE(fs::exists(cut_note));
  EXPECT_EQ(library_events(),
            std::vector<std::string>{R"({"kind":"updated","session_id":"tamsu-1"})"});
  EXPECT_FALSE(sweep.start(shell_, recording_.state));
}

// Quitting while the sweep is held up in a rebuild (here by a deletion
// holding the lifecycle lock) waits for it only up to its limit; the
// thread is joined once it ends.
TEST_F(SessionEditCommands, StoppingAHeldUpSweepReturnsWithinItsLimit) {
  write_recorded_session(recording_.profile.session("tamsu-1"), "tamsu-1",
                         {.chunks = 1, .seconds = 1});
  fs::remove(sessions() / "tamsu-1/transcript.md");
  IntegritySweep sweep;
  recording::SessionLock lifecycle = recording::lock_session_lifecycle();
  ASSERT_TRUE(sweep.start(shell_, recording_.state));
  // Asleep on the lock three looks in a row.
  int asleep = 0;
  for (int i = 0; i < 5000 && asleep < 3; ++i) {
    asleep = state_of_thread("tamsu-integrity") == 'S' ? asleep + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(asleep, 3);
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::thread stopper([&] {
    sweep.stop();
    std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = changed.wait_for(lock, std::chrono::seconds(15), [&] { return stopped; });
  }
  lifecycle.unlock();
  stopper.join();
  EXPECT_TRUE(in_time) << "stop() waited for the whole rebuild";
  EXPECT_EQ(runtime::join_late_threads(std::chrono::seconds(10)), 0u);
}

}  // namespace
}  // namespace tamsu::app

namespace tamsu::app {
namespace {

// The assistant's import arguments: an object, or the fields in their
// declared order with `tag_ids` last.
TEST(ImportSessionRequestReader, ReadsObjectsAndTheDeclaredOrder) {
  auto read = [](std::string_view text) {
    auto value = json::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return import_session_request_from_value(value ? *value : json::JsonValue());
  };
  auto positional = read(R"(["T",1700000000,"t",null,null,["a"]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(positional->title, "T");
  EXPECT_EQ(positional->occurred_at, 1700000000);
  EXPECT_EQ(positional->transcript_md, "t");
  EXPECT_EQ(positional->tag_ids, std::vector<std::string>{"a"});
  auto object = read(R"({"transcript_md":"t","occurred_at":-5})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->occurred_at, -5);
  EXPECT_TRUE(object->tag_ids.empty());

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct ImportSessionRequest with 6 elements"},
      {R"(["T",1,"t",null,null,[],7])", "invalid length 7, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ImportSessionRequest"},
      {"null", "invalid type: null, expected struct ImportSessionRequest"},
      {R"({"transcript_md":"t","tag_ids":null})", "invalid type: null, expected a sequence"},
      {R"({"transcript_md":"t","occurred_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto refused = read(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tamsu::app
