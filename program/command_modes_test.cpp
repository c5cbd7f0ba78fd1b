// The window thread never waits on the disk, on another program or on a
// lock that another thread holds across either: every row of the program's
// command table that runs inline (Sync), and the window thread's own
// entries (the main window's close decision, the tray's tooltip), run here
// on a profile with settings, a session with a live transcript and a live
// playback copy, with arguments that reach their work, while another
// thread holds the recording's and the settings' locks; the thread's file
// work, process starts and waits are counted. Rows that do any of it
// belong on the runtime (Async).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_table.hpp"
#include "syscall_watch.hpp"
#include "tamsu/app/app_context.hpp"
#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/settings/settings_events.hpp"
#include "tamsu/app/windows/windows.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"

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

// Holds, on a thread of its own, the locks that other threads hold across
// file work and child processes: the recording's (a manifest update, a
// mute) and the two settings locks (a load and save), for at most 30 ms at
// a time. A window thread that takes one of them waits.
void with_locks_held(recording::ActiveRecordingHandle& recording, profile::AppState& state,
                     const std::function<void()>& fn) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    auto recording_lock = recording.lock();
    auto machine = state.lock_machine_settings();
    auto profile = state.lock_profile_settings();
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(30), [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  fn();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  holder.join();
}

// Arguments that reach a row's work where the sample of each argument's
// type would be refused before it; a row here runs once with each set.
std::map<std::string_view, std::vector<json::JsonValue::Object>> reaching_arguments(
    const std::string& playback_url) {
  std::vector<json::JsonValue::Object> choices;
  for (const char* choice :
       {"open", "dismiss", "start", "stop", "snooze_30m", "snooze_1h", "snooze_today", "never"})
    choices.push_back({{"choice", json::JsonValue(std::string(choice))}});
  return {
      {"reminder_action", std::move(choices)},
      {"session_playback_release", {{{"url", json::JsonValue(playback_url)}}}},
  };
}

TEST(CommandModes, SyncRowsNeitherOpenFilesNorStartProcesses) {
  tamsu::testing::TempDir profile{"tamsu-modes"};
  const fs::path session = profile.path() / "sessions" / "tamsu-100";
  fs::create_directories(session);
  std::ofstream(session / "live_transcript.jsonl")
      << R"({"track":"mic","start_ms":0,"end_ms":10,"text":"hi","final":true})"
      << "\n";
  std::ofstream(profile.path() / "settings.json") << "{}\n";
  // A live playback copy of the session's audio.
  std::ofstream(session / "meeting.opus") << "OggS";
  fs::create_directories(profile.path() / "media");
  sessions::init_playback_dir(profile.path() / "media");
  auto playback = sessions::prepare_playback_copy(profile.path() / "sessions", "tamsu-100",
                                                  [] { return true; });
  ASSERT_TRUE(playback) << playback.error().text;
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
  shell.states().manage(std::make_shared<vault::VaultState>());
  shell.states().manage(make_ai_jobs(shell));
  shell.states().manage(std::make_shared<ClosePromptPending>());
  ASSERT_TRUE(shell.build_window(main_window_config()));
  wire_main_close_handler(shell);
  wire_tray(shell);
  auto recording = shell.states().get<recording::ActiveRecordingHandle>();
  ASSERT_TRUE(recording);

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
  const auto reaching = reaching_arguments(*playback);
  for (const CommandDef& row : table) {
    if (row.mode != CommandMode::Sync) continue;
    if (auto found = reaching.find(row.name); found != reaching.end()) {
      for (const json::JsonValue::Object& args : found->second)
        calls.emplace_back(std::string(row.name), json::JsonValue(args));
      continue;
    }
    json::JsonValue::Object args;
    for (const ArgSpec& spec : row.args)
      args[std::string(spec.key)] = sample_argument(spec, profile.path());
    calls.emplace_back(std::string(row.name), json::JsonValue(std::move(args)));
  }
  Dispatcher dispatcher(DispatcherConfig{&shell, [](std::function<void()>) {}, std::move(table)});

  std::map<std::string, std::string> refusals;
  for (auto& [name, args] : calls) {
    const std::string shown = name + " " + json::write_json_compact(args);
    InvokeCall call{name, Payload(std::move(args)), "main",
                    Responder([](JsonText) {},
                              [&refusals, name](JsonText text) { refusals[name] = text.text; })};
    with_locks_held(*recording, *state,
                    [&] { ASSERT_TRUE(dispatcher.invoke_handler(call)) << shown; });
  }
  // The window thread's own entries: the main window's close decision and
  // the tooltip of a tray built afresh.
  const std::pair<std::string, std::function<void()>> entries[] = {
      {"the main window's close request", [&] { (void)shell.request_close("main"); }},
      {"the tray's tooltip",
       [&] {
         (void)shell.build_tray(false);
         (void)shell.build_tray(true);
       }},
  };
  for (const auto& [name, entry] : entries) {
    with_locks_held(*recording, *state, [&] {
      testing::SyscallWatch watch;
      entry();
      if (!watch.seen().empty()) offenders[name] = watch.seen();
    });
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
