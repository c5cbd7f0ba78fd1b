// The edits a meeting page sends on its session, through the program's own
// rows, after the session was deleted as `delete_session` does it (from
// another window, say).
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/library/library_commands.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {
namespace {

namespace fs = std::filesystem;

// The test's dispatcher gets its commands from this list alone, so `delete_session` and every
// command in the case table must come from one of these five groups; a new case from another group
// needs its rows added here.
std::vector<app::CommandDef> edit_rows() {
  std::vector<app::CommandDef> rows = app::session_command_rows();
  // The elements of a braced list are const, so `more` is a copy by value; that lets its rows be
  // moved out.
  for (auto more : {app::session_notes_command_rows(), app::session_speaker_command_rows(),
                    app::library_command_rows(), app::assistant_command_rows()})
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  return rows;
}

// Each answers the session gone, never a disk error the user would read as
// a fault of theirs, and none brings the folder back.
TEST(DeletedSessionEdits, EachAnswersTheSessionGone) {
  sealfile::testing::SealedProfile profile;
  app::InMemoryShell shell;
  shell.states().manage(profile::app_state_new(profile.root()));
  shell.states().manage(std::make_shared<recording::ActiveRecordingHandle>());
  shell.states().manage(std::make_shared<vault::VaultState>(vault::VaultState::Options{}));
  // The dispatcher keeps a pointer to `shell`, which is declared first and so outlives it.
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell, {}, edit_rows()}};
  // The last part, "s1", has to match the session id in the manifest, the delete call and each
  // case's arguments.
  const fs::path folder = profile.root() / "sessions" / "s1";

  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"session_notes_save", R"({"sessionId":"s1","markdown":"late notes"})"},
      {"session_meta_update", R"({"req":{"session_id":"s1","title":"Late title"}})"},
      {"session_assign_tags", R"({"sessionId":"s1","tagIds":[]})"},
      {"set_session_speaker_label",
       R"({"sessionId":"s1","clusterId":0,"displayName":"Ana","email":null})"},
      {"add_session_speaker",
       R"({"sessionId":"s1","displayName":"Ana","email":null,"voiceprintId":null})"},
      {"remove_speaker_cluster", R"({"sessionId":"s1","clusterId":0})"},
      {"summary_save_edit", R"({"sessionId":"s1","markdown":"late summary"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string manifest = R"({"session_id":"s1"})";
    // The delete in the previous round took the folder away, so each command gets a session newly
    // made and newly deleted.
    fs::create_directories(folder);
    ASSERT_TRUE(sealfile::write_session_bytes(
        folder / "manifest.json", std::vector<std::uint8_t>(manifest.begin(), manifest.end())));
    ASSERT_TRUE(app::call_command(dispatcher, "delete_session", R"({"sessionId":"s1"})").resolved);
    const app::CommandAnswer answer = app::call_command(dispatcher, c.command, c.args);
    EXPECT_FALSE(answer.resolved);
    // An unresolved answer alone would also fit a disk error; the kind tells the two apart.
    EXPECT_NE(answer.text.find(R"("kind":"SessionNotFound")"), std::string::npos) << answer.text;
    // `symlink_status` doesn't follow links, so even a dangling link left at this path would fail
    // the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  }
}

}  // namespace
}  // namespace tamsu::program
