/*
 * Tests the session commands through a real Dispatcher over an in-memory shell, a fake recording
 * and session files in temporary folders. The fixture registers the picks and the deletion hooks
 * as shared states, so a test can change them through its own pointers and then see what a command
 * made of them. Dialog answers are queued before the call, and events and opened dialogs are read
 * back from the shell. Some tests also drive DialogPicks directly, to pin down when a remembered
 * path still counts.
 */
#include "tamsu/app/sessions/session_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/permissions.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// An open vault of its own profile and sealing state, so opening it leaves
// the recording profile's keys alone.
std::shared_ptr<vault::VaultState> open_vault() {
  // All three are built once and shared by the tests of this process. The vault keeps a pointer to
  // the sealing state and uses the profile folder, so it is declared last and its static pointer
  // is destroyed first.
  static sealfile::SealingState sealing;
  static tamsu::testing::TempDir profile("tamsu-session-vault");
  static std::shared_ptr<vault::VaultState> vault = [] {
    sealfile::testing::CheapKdf cheap;
    vault::VaultState::Options options;
    options.sealing = &sealing;
    auto opened = std::make_shared<vault::VaultState>(options);
    // create_vault takes the lifecycle lock as an argument, so the lock has to be acquired before
    // the call.
    auto lifecycle = opened->lock_lifecycle();
    // EXPECT rather than ASSERT: the lambda returns a value, and a fatal assertion can only be
    // used where the function returns void. A failure is recorded and the vault is handed out all
    // the same.
    EXPECT_TRUE(
        vault::create_vault(lifecycle, profile.path(), *opened, "Vq7-plinth-Marrow-9zebra-quill"));
    return opened;
  }();
  return vault;
}

// Writes through the sealing layer, as session files are written, and creates missing parent
// folders. A failed write ends only this helper; the calling test goes on with the failure
// recorded.
void put_session_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_.install(shell_);
    // Connects deletion to the fake recorder. The hook keeps this, so it is valid only as long as
    // the fixture.
    ports_->stop_recording = [this](std::string_view id) {
      return testing::FakeRecording::stop_session(shell_, id);
    };
    shell_.states().manage(picks_);
    // The shell shares the object with ports_. The delete handler copies the hooks on each call,
    // so hooks a test sets after SetUp are still seen by its next call.
    shell_.states().manage(ports_);
  }

  // The open vault is the shared one, while the closed one is new at each call and was never
  // unlocked.
  void use_vault(bool open) {
    shell_.states().manage(open ? open_vault() : std::make_shared<vault::VaultState>());
  }

  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    return call_command(dispatcher_, name, args);
  }

  fs::path sessions() const { return recording_.profile.root() / "sessions"; }

  // Payloads in the order they were emitted, with events of other names left out.
  std::vector<std::string> library_events() const {
    std::vector<std::string> found;
    for (const auto& event : shell_.events())
      if (event.name == "library:changed") found.push_back(event.payload);
    return found;
  }

  testing::FakeRecording recording_;
  InMemoryShell shell_;
  std::shared_ptr<DialogPicks> picks_ = std::make_shared<DialogPicks>();
  std::shared_ptr<SessionDeletionPorts> ports_ = std::make_shared<SessionDeletionPorts>();
  // Last, because it is given the address of shell_. Only the rows of session_command_rows are
  // registered, so notes, passes and speaker commands cannot be called through this fixture.
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, session_command_rows()}};
};

TEST_F(SessionCommands, ReadSessionAnswersTheView) {
  records::SessionManifest manifest;
  manifest.session_id = "s1";
  // The manifest is the session's only file, which is why the view ends in a null transcript and
  // three false flags.
  put_session_file(sessions() / "s1" / "manifest.json",
                   records::encode_session_manifest_pretty(manifest).value());
  CommandAnswer answer = call("read_session", R"({"sessionId":"s1"})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_TRUE(answer.text.starts_with(R"({"session_id":"s1","manifest_json":{)")) << answer.text;
  EXPECT_TRUE(answer.text.ends_with(
      R"("transcript_md":null,"has_dedup":false,"has_transcript":false,"has_summary":false})"))
      << answer.text;

  // The two refusals differ: "../x" fails as an id before any folder is read, while "gone" is a
  // valid id without a session.
  EXPECT_EQ(message_of(call("read_session", R"({"sessionId":"../x"})")),
            "config: invalid session id: ../x");
  CommandAnswer missing = call("read_session", R"({"sessionId":"gone"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("SessionNotFound"), std::string::npos) << missing.text;
}

TEST_F(SessionCommands, DeletingTheRecordedSessionStopsTheRecordingFirst) {
  StartRequest request;
  request.mic_source_id = 41;
  request.session_id = "rec-1";
  auto started = begin_recording(shell_, request);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  recording_.capture->write_frames(20);
  // Makes sure the recording has created its folder, or the later check that it is gone would
  // prove nothing.
  ASSERT_TRUE(fs::is_directory(sessions() / "rec-1"));

  CommandAnswer answer = call("delete_session", R"({"sessionId":"rec-1"})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  {
    // The slot is read under the handle's lock, which the inner block gives back at once.
    auto lock = recording_.handle->lock();
    EXPECT_EQ(recording_.handle->slot(), nullptr);
  }
  // Had the recorder still been writing, it would have put files back.
  EXPECT_FALSE(fs::exists(sessions() / "rec-1"));
  ASSERT_FALSE(library_events().empty());
  // Only the last event matters here, whatever the start of the recording announced before it.
  EXPECT_EQ(library_events().back(), R"({"kind":"deleted","session_id":"rec-1"})");
}

TEST_F(SessionCommands, DeleteAnnouncesEvenAMissingSessionAndRunsWorkflowsOnlyOnSuccess) {
  // Every hook appends a line here, so comparing the whole list checks the order of the steps as
  // well as which ones ran. The hooks capture it by reference and may only run during this test.
  std::vector<std::string> journal;
  ports_->snapshot_for_workflows =
      [&](std::string_view id) -> std::optional<workflows::SessionSnapshot> {
    journal.push_back(fmt::format("snapshot {}", id));
    workflows::SessionSnapshot facts;
    facts.session_id = std::string(id);
    return facts;
  };
  ports_->cancel_live_names = [&](std::string_view id) {
    journal.push_back(fmt::format("names {}", id));
  };
  ports_->cancel_live_diarize = [&](std::string_view id) {
    journal.push_back(fmt::format("diarize {}", id));
  };
  ports_->dispatch_deleted_workflows = [&](const workflows::SessionSnapshot& snapshot) {
    journal.push_back("workflows " + snapshot.session_id);
  };
  ports_->store_tombstone = [&](std::string_view device,
                                std::string_view origin) -> std::expected<void, AppError> {
    journal.push_back(fmt::format("tombstone {} {}", device, origin));
    return {};
  };
  ports_->clear_import_record = [&](std::string_view device, std::string_view local) {
    journal.push_back(fmt::format("import record {} {}", device, local));
  };

  CommandAnswer missing = call("delete_session", R"({"sessionId":"nope"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("SessionNotFound"), std::string::npos) << missing.text;
  EXPECT_EQ(library_events(),
            std::vector<std::string>{R"({"kind":"deleted","session_id":"nope"})"});
  // The snapshot and the two cancellations come before the folder is looked for, so they run for a
  // missing session. There is no tombstone, import record or workflow.
  EXPECT_EQ(journal, (std::vector<std::string>{"snapshot nope", "names nope", "diarize nope"}));

  journal.clear();
  // The manifest names an origin device but no origin session. The expected "tombstone phone-7
  // from-phone" shows that the session's own id is used in that case.
  put_session_file(sessions() / "from-phone" / "manifest.json",
                   R"({"session_id":"from-phone","origin_device":"phone-7"})");
  ASSERT_TRUE(call("delete_session", R"({"sessionId":"from-phone"})").resolved);
  EXPECT_FALSE(fs::exists(sessions() / "from-phone"));
  // The tombstone precedes the removal, and the import record and the workflows follow it.
  EXPECT_EQ(journal,
            (std::vector<std::string>{"snapshot from-phone", "names from-phone",
                                      "diarize from-phone", "tombstone phone-7 from-phone",
                                      "import record phone-7 from-phone", "workflows from-phone"}));

  EXPECT_EQ(message_of(call("delete_session", R"({"sessionId":".."})")),
            "config: invalid session id: ..");
}

TEST_F(SessionCommands, DeleteRefusesLinksAndRemovesNothing) {
  put_session_file(sessions() / "other" / "manifest.json", "{}");
  const fs::path outside = recording_.profile.outside();
  put_session_file(outside / "keep.txt", "keep");
  // Three kinds of link: to a sibling session, to the sessions root itself and to a folder
  // outside. Each leads to an existing directory, so it passes the directory check and must be
  // stopped by the canonical path check.
  fs::create_directory_symlink(sessions() / "other", sessions() / "to-other");
  fs::create_directory_symlink(sessions(), sessions() / "to-root");
  fs::create_directory_symlink(outside, sessions() / "to-outside");
  for (const char* id : {"to-other", "to-root", "to-outside"}) {
    CommandAnswer answer = call("delete_session", fmt::format(R"({{"sessionId":"{}"}})", id));
    EXPECT_EQ(message_of(answer), "config: session path escapes the sessions directory (symlink?)")
        << id;
    // The link itself has to stay as well, not just what it points to.
    EXPECT_TRUE(fs::is_symlink(sessions() / id)) << id;
  }
  EXPECT_TRUE(fs::exists(sessions() / "other" / "manifest.json"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// Asks the window rules directly, so it needs neither the fixture nor a dispatcher.
TEST(SessionCommandWindows, DeleteIsRefusedFromTheMiniWindow) {
  EXPECT_FALSE(check_window_command("mini", "delete_session"));
  EXPECT_FALSE(check_window_command("reminder", "delete_session"));
  EXPECT_TRUE(check_window_command("main", "delete_session"));
}

TEST_F(SessionCommands, PlaybackWhileLocked) {
  use_vault(false);
  // The audio file exists, so the false below comes from the locked vault and not from missing
  // audio.
  put_session_file(sessions() / "s1" / "meeting.opus", "OggS");
  EXPECT_EQ(call("session_has_playback_audio", R"({"sessionId":"s1"})").text, "false");
  EXPECT_NE(call("session_playback_url", R"({"sessionId":"s1"})").text.find("VaultLocked"),
            std::string::npos);
  // Release works with a locked vault; it answers false because this test never prepared a copy
  // for that url.
  CommandAnswer released = call("session_playback_release", R"({"url":"tamsu://localhost/x"})");
  EXPECT_TRUE(released.resolved);
  EXPECT_EQ(released.text, "false");
}

TEST_F(SessionCommands, AudioPickThroughALinkMatchesTheRealFileOnce) {
  use_vault(true);
  tamsu::testing::TempDir dir;
  const fs::path real = dir / "talk.m4a";
  put_session_file(real, "audio");
  // The user picks the link, and the later calls name the real file, so the two spellings have to
  // be recognized as one file.
  fs::create_symlink(real, dir / "link.m4a");

  shell_.queue_dialog_answer(dir / "link.m4a");
  CommandAnswer picked = call("pick_import_audio");
  ASSERT_TRUE(picked.resolved) << picked.text;
  // The reply holds the path as chosen, with the link not resolved.
  EXPECT_EQ(picked.text, fmt::format("\"{}\"", (dir / "link.m4a").string()));
  ASSERT_EQ(shell_.dialogs().size(), 1u);
  EXPECT_EQ(shell_.dialogs()[0].kind, FileDialog::Kind::OpenFile);
  ASSERT_EQ(shell_.dialogs()[0].filters.size(), 1u);
  EXPECT_EQ(shell_.dialogs()[0].filters[0].name, "Audio");
  EXPECT_EQ(shell_.dialogs()[0].filters[0].extensions,
            (std::vector<std::string>{"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"}));

  // Checking does not use up the pick, so the claim right after it still succeeds. The claim
  // returns the canonical path.
  EXPECT_TRUE(picks_->check_audio(real.string()));
  auto claimed = picks_->claim_audio(real.string());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->file, fs::canonical(real));
  // One pick, one import: a second one with the same pick is refused.
  auto again = picks_->claim_audio(real.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the audio file was not chosen in the file picker");
  // An import that failed gives its pick back.
  picks_->restore_audio(*claimed);
  // Succeeds only because the pick was restored, and shows that the link's own path is accepted
  // too.
  EXPECT_TRUE(picks_->claim_audio((dir / "link.m4a").string()));

  // A cancelled dialog answers null and keeps the earlier pick.
  picks_->remember_audio(real);
  // An empty answer stands for a cancelled dialog. The handler then remembers nothing, so the pick
  // made just before stays in place.
  shell_.queue_dialog_answer(std::nullopt);
  EXPECT_EQ(call("pick_import_audio").text, "null");
  EXPECT_TRUE(picks_->check_audio(real.string()));
}

// An import that fails gives its pick back only while it is still the
// latest: not once the vault closed while the import ran (the picks were
// forgotten then, and the next import needs a new one), nor once a newer
// file was picked and imported meanwhile.
TEST_F(SessionCommands, AFailedImportGivesBackOnlyTheLatestPick) {
  tamsu::testing::TempDir dir;
  const fs::path first = dir / "first.wav";
  const fs::path second = dir / "second.wav";
  put_session_file(first, "audio");
  put_session_file(second, "audio");
  // Each entry is something that may happen between claim and restore: the picks are cleared, or a
  // second file is remembered and claimed. The names are printed when a check fails.
  const std::pair<std::string_view, std::function<void()>> meanwhile[] = {
      {"the vault closed", [&] { picks_->clear(); }},
      {"another file was picked and imported",
       [&] {
         picks_->remember_audio(second);
         // A failed assertion here leaves only the lambda; the loop carries on with its own
         // checks.
         ASSERT_TRUE(picks_->claim_audio(second.string()));
       }},
  };
  for (const auto& [what, happen] : meanwhile) {
    picks_->remember_audio(first);
    auto claimed = picks_->claim_audio(first.string());
    ASSERT_TRUE(claimed) << what;
    happen();
    // Must have no effect in either case. After the second, no pick is left to compare with, since
    // second.wav was claimed too, yet first.wav may not return.
    picks_->restore_audio(*claimed);
    EXPECT_FALSE(picks_->check_audio(first.string())) << what;
  }
  // With nothing in between, the pick comes back for another try.
  picks_->remember_audio(first);
  auto claimed = picks_->claim_audio(first.string());
  ASSERT_TRUE(claimed);
  picks_->restore_audio(*claimed);
  EXPECT_TRUE(picks_->check_audio(first.string()));
}

TEST_F(SessionCommands, FolderPicks) {
  use_vault(false);
  EXPECT_EQ(message_of(call("pick_directory", R"({"purpose":"x"})")),
            "config: unknown folder purpose: x");
  // Purposes are compared with their case: Profile-New is unknown although profile-new exists.
  EXPECT_EQ(message_of(call("pick_directory", R"({"purpose":"Profile-New"})")),
            "config: unknown folder purpose: Profile-New");
  // A known purpose gets past the first check and is then refused because of the vault.
  EXPECT_NE(call("pick_directory", R"({"purpose":"profile-move"})").text.find("VaultLocked"),
            std::string::npos);
  EXPECT_NE(call("pick_directory", R"({"purpose":"workflow-output"})").text.find("VaultLocked"),
            std::string::npos);
  EXPECT_TRUE(shell_.dialogs().empty()) << "no dialog opens for a refused pick";

  tamsu::testing::TempDir dir;
  shell_.queue_dialog_answer(dir.path());
  // Allowed with the vault still locked, so a dialog opens and the folder is remembered.
  ASSERT_TRUE(call("pick_directory", R"({"purpose":"profile-switch"})").resolved);
  EXPECT_EQ(shell_.dialogs().back().kind, FileDialog::Kind::PickFolder);
  EXPECT_TRUE(picks_->check("profile-switch", dir.path().string()));
  // The pick counts only for the purpose it was made for, even with the same folder.
  EXPECT_FALSE(picks_->check("profile-new", dir.path().string()));

  // A folder that is gone by the check is compared as it was given.
  const std::string gone = (dir / "gone").string();
  // Doubled slashes, a "." part and a trailing slash do not count, so "gone//./sub/" matches
  // "gone/sub". A ".." is not folded away, so "gone/x/../sub" does not match, and neither does
  // "Sub" with a capital.
  picks_->remember("profile-new", gone + "//./sub/");
  EXPECT_TRUE(picks_->check("profile-new", gone + "/sub"));
  EXPECT_FALSE(picks_->check("profile-new", gone + "/x/../sub"));
  EXPECT_FALSE(picks_->check("profile-new", gone + "/Sub"));

  picks_->remember_audio(dir / "a.wav");
  // Forgets folders of every purpose tested here and the audio pick in one go.
  picks_->clear();
  EXPECT_FALSE(picks_->check("profile-switch", dir.path().string()));
  EXPECT_FALSE(picks_->check_audio((dir / "a.wav").string()));
}

}  // namespace
}  // namespace tamsu::app
