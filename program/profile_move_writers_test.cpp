// The edits a user makes in the windows while the profile moves, through
// the program's own rows over a real profile folder and a real move.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "subsystems.hpp"
#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/calendar/calendar_commands.hpp"
#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/integrations/integrations_commands.hpp"
#include "tamsu/app/library/library_commands.hpp"
#include "tamsu/app/mcp/mcp_commands.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/providers/provider_commands.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/app/vault/vault_commands.hpp"
#include "tamsu/app/vault/vault_lifecycle.hpp"
#include "tamsu/app/window_ops.hpp"
#include "tamsu/app/workflows/workflows_commands.hpp"
#include "tamsu/calendar/services.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {
namespace {

namespace fs = std::filesystem;

class MoveRestarter : public app::Restarter {
 public:
  void restart() override { ++calls; }
  int calls = 0;
};

std::vector<app::CommandDef> moving_rows() {
  std::vector<app::CommandDef> rows = app::profile_command_rows();
  for (auto more :
       {app::settings_command_rows(), app::library_command_rows(), app::session_command_rows(),
        app::session_notes_command_rows(), app::session_speaker_command_rows(),
        app::vault_command_rows(), app::vault_lifecycle_command_rows(),
        app::provider_command_rows(), app::assistant_command_rows(), app::calendar_command_rows(),
        app::integration_command_rows(), app::mcp_command_rows(), app::workflow_command_rows(),
        app::speech_model_command_rows(), app::download_queue_command_rows(),
        app::pass_command_rows()}) {
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  }
  return rows;
}

// Every regular file under `root` with its bytes, the lock file left out.
std::map<std::string, std::string> profile_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "tamsu.lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::string answer_text(const app::CommandAnswer& answer) {
  auto value = json::parse_json(answer.text);
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

constexpr std::string_view kMovingPassphrase = "Vq7-plinth-Marrow-9zebra-quill";

struct MovingProfile {
  // The download queue's: nothing in it can be downloaded.
  models::Catalogue no_models;
  tamsu::testing::TempDir home{"tamsu-move-home"};
  sealfile::testing::SealedProfile sealed;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  std::shared_ptr<vault::VaultState> vault_state =
      std::make_shared<vault::VaultState>(vault::VaultState::Options{});
  std::shared_ptr<app::DialogPicks> picks = std::make_shared<app::DialogPicks>();
  std::shared_ptr<MoveRestarter> restarter = std::make_shared<MoveRestarter>();
  std::shared_ptr<app::ProfileServices> services = std::make_shared<app::ProfileServices>();
  std::shared_ptr<app::ClosePromptPending> close_prompt =
      std::make_shared<app::ClosePromptPending>();
  app::InMemoryShell shell;
  std::shared_ptr<vault::VaultLifecycle> lifecycle;
  app::Dispatcher dispatcher{app::DispatcherConfig{&shell, {}, moving_rows()}};

  MovingProfile() {
    services->env.home = home.path().string();
    services->restarter = restarter;
    services->onboarding = model_onboarding(shell);
    shell.states().manage(state);
    shell.states().manage(std::make_shared<recording::ActiveRecordingHandle>());
    shell.states().manage(vault_state);
    shell.states().manage(picks);
    shell.states().manage(services);
    shell.states().manage(close_prompt);
    shell.states().manage(std::make_shared<app::McpServices>());
    // With no calendar to fetch, a refresh still writes its (empty) cache.
    shell.states().manage(
        std::make_shared<calendar::CalendarServices>(calendar::CalendarServices::Options{}));
    shell.add_window("main");
    lifecycle = app::wire_vault_lifecycle(shell, *state, *vault_state, {});
    auto held = vault_state->lock_lifecycle();
    EXPECT_TRUE(vault::create_vault(held, sealed.root(), *vault_state, kMovingPassphrase));
    app::start_download_queue(shell, *state, no_models);
  }
  ~MovingProfile() {
    if (auto running = shell.states().get<app::DownloadQueueHandle>()) running->queue->stop();
  }

  app::CommandAnswer call(std::string_view name, std::string_view args) {
    return app::call_command(dispatcher, name, args);
  }
};

// From the start of the copy until the restart, the folder left behind is
// no longer the profile: an edit written there would be missing from the
// moved one, the user's change silently lost. Each is refused with the
// move's sentence and writes nothing; the move itself is not held up.
TEST(ProfileMoveWriters, AnEditDuringAMoveIsRefusedNotLost) {
  MovingProfile f;
  const app::CommandAnswer note =
      f.call("create_note_session", R"({"req":{"title":"Plan","notes_md":"first"}})");
  ASSERT_TRUE(note.resolved) << note.text;
  const std::string id = answer_text(note);
  ASSERT_TRUE(f.call("create_tag", R"({"req":{"name":"Budget","color_hex":"#0f0"}})").resolved);
  // The content key's recovery words are still to be shown: their note is
  // in the profile until the user acknowledges them.
  std::ofstream(vault::words_pending_marker_path(f.sealed.root(), f.state->machine_slug()))
      << "pending";
  // Nothing listens there: a push is refused by the system, and its history
  // line is written all the same.
  const app::CommandAnswer hook = f.call(
      "upsert_integration", R"({"req":{"id":null,"name":"Desk hook","enabled":true,)"
                            R"("webhook_url":"http://127.0.0.1:9/hook","auth":{"type":"none"},)"
                            R"("payloads":{"summary":true,"notes":false,"transcript":false}}})");
  ASSERT_TRUE(hook.resolved) << hook.text;
  const auto hook_value = json::parse_json(hook.text);
  ASSERT_TRUE(hook_value && hook_value->find("id") && hook_value->find("id")->as_string());
  const std::string hook_id = *hook_value->find("id")->as_string();

  const fs::path destination = f.home.path() / "moved";
  f.picks->remember("profile-move", destination);
  const app::CommandAnswer moved =
      f.call("move_profile", fmt::format(R"({{"newPath":"{}"}})", destination.string()));
  ASSERT_TRUE(moved.resolved) << moved.text;
  ASSERT_EQ(f.restarter->calls, 1);

  struct Edit {
    const char* command;
    std::string args;
  };
  const std::vector<Edit> edits = {
      {"update_settings", R"({"patch": {"user_display_name": "Ann"}})"},
      {"update_machine_settings", R"({"patch": {"mcp_port": 4100}})"},
      {"create_tag", R"({"req":{"name":"Hiring","color_hex":"#00f"}})"},
      {"session_assign_tags", fmt::format(R"({{"sessionId":"{}","tagIds":[]}})", id)},
      {"session_notes_save", fmt::format(R"({{"sessionId":"{}","markdown":"second"}})", id)},
      {"create_note_session", R"({"req":{"title":"Later","notes_md":"x"}})"},
      {"set_session_speaker_label",
       fmt::format(R"({{"sessionId":"{}","clusterId":1,"displayName":"Ada"}})", id)},
      {"change_vault_passphrase",
       fmt::format(R"({{"oldPassphrase":"{}","newPassphrase":"Lumen-Quarry-48-oxbow-trill"}})",
                   kMovingPassphrase)},
      {"content_key_start_new", "{}"},
      {"reset_vault", fmt::format(R"({{"passphrase":"{}"}})", kMovingPassphrase)},
      {"set_provider", R"({"provider":"openai","config":{"model":"gpt","api_key":"sk-1"}})"},
      {"set_ai_provider", R"({"provider":"openai"})"},
      {"save_prompt",
       R"({"req":{"id":null,"name":"Decisions","directive_md":"d","output":"classic"}})"},
      {"set_default_summary_prompt", R"({"id":"builtin:pm"})"},
      {"summary_save_edit", fmt::format(R"({{"sessionId":"{}","markdown":"# Mine\n"}})", id)},
      {"live_chat_send_stream",
       fmt::format(
           R"({{"onToken":"__CHANNEL__:1","req":{{"session_id":"{}","user_text":"Agreed?"}}}})",
           id)},
      {"live_chat_delete", fmt::format(R"({{"sessionId":"{}"}})", id)},
      {"dismiss_calendar_event", R"({"subscriptionId":"s-1","uid":"u-1"})"},
      // The feeds' events would replace the cache left behind.
      {"refresh_calendars", "{}"},
      {"upsert_integration",
       R"({"req":{"id":null,"name":"Team hook","enabled":true,)"
       R"("webhook_url":"https://hooks.example.com/a","auth":{"type":"none"},)"
       R"("payloads":{"summary":true,"notes":false,"transcript":false}}})"},
      // Delivered, but the meeting's mark and the history line would be lost.
      {"integration_push",
       fmt::format(R"({{"sessionId":"{}","integrationId":"{}"}})", id, hook_id)},
      // The moved profile would take the old token again, which the user
      // meant to revoke.
      {"mcp_regenerate_token", "{}"},
      {"set_active_asr_model", R"({"id":"ggml-base.en.bin"})"},
      {"download_queue_cancel", R"({"id":"ggml-base.en.bin"})"},
      {"onboarding_apply", "{}"},
      {"recovery_words_acknowledge", "{}"},
      {"qa_ask_stream", R"({"onToken":"__CHANNEL__:2","req":{"query":"When do we ship?"}})"},
      {"dedup", fmt::format(R"({{"req":{{"session_id":"{}"}}}})", id)},
      // A meeting deleted then would come back with the moved profile.
      {"delete_session", fmt::format(R"({{"sessionId":"{}"}})", id)},
      {"recordings_delete_all", "{}"},
  };
  const std::string refused = fmt::format("config: {}", common::WriterGate::kClosedText);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.command);
    const app::CommandAnswer answer = f.call(edit.command, edit.args);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(app::message_of(answer), refused);
  }
  // The close prompt's answer is not refused: the window minimises or the
  // program quits as the user chose, and only the choice is not kept.
  for (const char* choice : {"minimize", "quit"}) {
    SCOPED_TRACE(choice);
    f.close_prompt->pending = true;
    EXPECT_TRUE(
        f.call("resolve_close_prompt", fmt::format(R"({{"choice":"{}"}})", choice)).resolved);
  }
  EXPECT_EQ(f.shell.window_operations(), (std::vector<std::string>{"minimize:main", "exit:0"}));
  EXPECT_EQ(profile_tree(f.sealed.root()), profile_tree(destination));

  // The gate the move left closed opens with the process's services: the
  // same edits then go through.
  f.services->moved.reset();
  EXPECT_TRUE(f.call(edits[0].command, edits[0].args).resolved);
  EXPECT_TRUE(f.call(edits[4].command, edits[4].args).resolved);
  EXPECT_TRUE(f.call(edits[7].command, edits[7].args).resolved);
}

}  // namespace
}  // namespace tamsu::program
