// The window thread never waits on the disk or on another program: every
// row of the program's command table that runs inline (Sync) is called
// here with arguments of its declared types, on a profile that has
// settings and a session with a live transcript, while the thread's file
// opens and process starts are counted. Rows that touch either belong on
// the runtime (Async).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_table.hpp"
#include "syscall_watch.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/settings/settings_events.hpp"
#include "tamsu/app/windows/windows.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// An argument of the row's declared type that its reader accepts; a few
// records need their own shape.
json::JsonValue sample_argument(const ArgSpec& spec, const fs::path& scratch) {
  static const std::map<std::string_view, std::string_view> kSessionKeys = {
      {"sessionId", "tamsu-100"}, {"session_id", "tamsu-100"}};
  switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptionalText:
      if (auto found = kSessionKeys.find(spec.key); found != kSessionKeys.end())
        return json::JsonValue(std::string(found->second));
      if (spec.key == "url") return json::JsonValue(std::string("https://example.org/"));
      return json::JsonValue(std::string("x"));
    case ArgType::Path:
      return json::JsonValue((scratch / "file").string());
    case ArgType::Bool:
      return json::JsonValue(false);
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::Integer:
    case ArgType::OptionalInteger:
      return json::JsonValue(std::int64_t{1});
    case ArgType::Number:
    case ArgType::OptionalNumber:
      return json::JsonValue(1.0);
    case ArgType::TextList:
      return json::JsonValue(json::JsonValue::List{});
    case ArgType::Channel:
      return json::JsonValue(std::string("__CHANNEL__:1"));
    case ArgType::Json:
    case ArgType::Record:
    case ArgType::OptionalRecord:
      return json::JsonValue(json::JsonValue::Object{});
  }
  return json::JsonValue(nullptr);
}

TEST(CommandModes, SyncRowsNeitherOpenFilesNorStartProcesses) {
  tamsu::testing::TempDir profile{"tamsu-modes"};
  const fs::path session = profile.path() / "sessions" / "tamsu-100";
  fs::create_directories(session);
  std::ofstream(session / "live_transcript.jsonl")
      << R"({"track":"mic","start_ms":0,"end_ms":10,"text":"hi","final":true})"
      << "\n";
  std::ofstream(profile.path() / "settings.json") << "{}\n";
  // A browser opener that does nothing, found first on PATH.
  fs::create_directories(profile.path() / "bin");
  std::ofstream(profile.path() / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(profile.path() / "bin" / "xdg-open", fs::perms::owner_all);
  const char* old_path = ::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", ((profile.path() / "bin").string() + ":" + saved_path).c_str(), 1);

  InMemoryShell shell;
  auto state = profile::app_state_new(profile.path());
  wire_recording(shell, state, [](std::function<void()>) {});
  auto notifier = std::make_shared<SettingsNotifier>(shell);
  (void)install_settings_notifier(*state, notifier);
  shell.states().manage(std::make_shared<ProfileServices>());
  shell.states().manage(std::make_shared<ReminderState>());

  // The program's table.
  std::vector<CommandDef> table = program::program_command_table();
  // A row that does both, so a watch that saw nothing cannot pass.
  table.push_back(CommandDef{
      .name = "probe_waits",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        std::ifstream settings(ctx.state<profile::AppState>()->settings_path());
        (void)common::run_child(common::ChildCommand{.program = "true"}, std::chrono::seconds(5));
        return JsonText{"null"};
      },
  });

  std::map<std::string, std::vector<std::string>> offenders;
  std::vector<std::string> not_run;
  std::vector<std::string> sync_rows;
  for (CommandDef& row : table) {
    if (row.mode != CommandMode::Sync) continue;
    sync_rows.emplace_back(row.name);
    row.handler = [name = std::string(row.name), inner = std::move(row.handler), &offenders,
                   &not_run](CommandContext& ctx) -> CommandResult {
      std::erase(not_run, name);
      testing::SyscallWatch watch;
      CommandResult result = inner(ctx);
      if (!watch.seen().empty()) offenders[name] = watch.seen();
      return result;
    };
  }
  not_run = sync_rows;
  std::vector<std::pair<std::string, json::JsonValue>> calls;
  for (const CommandDef& row : table) {
    if (row.mode != CommandMode::Sync) continue;
    json::JsonValue::Object args;
    for (const ArgSpec& spec : row.args)
      args[std::string(spec.key)] = sample_argument(spec, profile.path());
    calls.emplace_back(std::string(row.name), json::JsonValue(std::move(args)));
  }
  Dispatcher dispatcher(DispatcherConfig{&shell, [](std::function<void()>) {}, std::move(table)});

  std::map<std::string, std::string> refusals;
  for (auto& [name, args] : calls) {
    InvokeCall call{name, Payload(std::move(args)), "main",
                    Responder([](JsonText) {},
                              [&refusals, name](JsonText text) { refusals[name] = text.text; })};
    ASSERT_TRUE(dispatcher.invoke_handler(call)) << name;
  }

  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(sync_rows.empty());
  for (const std::string& name : not_run) {
    ADD_FAILURE() << name << " never reached its handler: " << refusals[name];
  }
  ASSERT_TRUE(offenders.contains("probe_waits"));
  const std::vector<std::string>& probe = offenders["probe_waits"];
  EXPECT_TRUE(std::ranges::any_of(
      probe, [](const std::string& what) { return what.starts_with("open "); }));
  EXPECT_TRUE(std::ranges::any_of(probe, [](const std::string& what) { return what == "fork"; }));
  offenders.erase("probe_waits");
  for (const auto& [name, seen] : offenders) {
    std::string list;
    for (const std::string& what : seen) list += "\n  " + what;
    ADD_FAILURE() << name << " runs on the window thread yet did:" << list;
  }
}

}  // namespace
}  // namespace tamsu::app
