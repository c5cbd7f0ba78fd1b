/*
 * Exercises the settings commands mostly through a dispatcher, as JSON in and JSON out, then
 * checks the reply, the file on disk and the operations recorded by a test shell. A few tests call
 * the update functions directly, where a typed patch or several threads are needed. The fixture
 * gives each test its own profile and records whether each change notice was for the profile or
 * the machine. The two threaded tests cover the locking: one holds a hot-key change halfway, the
 * other runs many patches at once.
 */
#include "tamsu/app/settings/settings_commands.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/desktop/update_address.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/settings_testing.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using records::MachinePatch;
using records::MachineSettings;

using Answer = CommandAnswer;

// A profile with its state, audio sources and close-prompt flag registered
// in a test shell, and the command table in front of them.
struct SettingsCommandsFixture : testing::SettingsProfile {
  // Shared with the shell's states, so a test can raise the flag here and the command handler sees
  // the same object.
  std::shared_ptr<ClosePromptPending> close_prompt = std::make_shared<ClosePromptPending>();
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, settings_command_rows()}};
  // Guards the list below, because the concurrent test triggers notices from several threads at
  // once.
  std::mutex notified_mutex;
  std::vector<bool> notified;

  // The listener captures this, so the fixture has to stay where it was built. The host name
  // decides the machine name and with it the name of the machine settings file.
  explicit SettingsCommandsFixture(std::optional<std::string> host = "studio")
      : SettingsProfile(std::move(host)) {
    state->set_change_listener([this](bool machine) {
      std::lock_guard lock(notified_mutex);
      notified.push_back(machine);
    });
    shell.states().manage(close_prompt);
    shell.add_window("main");
  }

  Answer call(std::string_view name, std::string_view args_json) {
    return call_command(dispatcher, name, args_json);
  }

  // Reads the file itself, so expectations cover what was written and not what a reply claimed. A
  // missing or undecodable file gives default settings, so a default value here does not show that
  // a save took place.
  MachineSettings stored_machine() {
    auto text = syncsafe::read_to_string_retrying(state->machine_settings_path());
    if (!text) return {};
    auto settings = records::decode_machine_settings(*text);
    return settings ? *settings : MachineSettings{};
  }
};

// An error may arrive as a JSON string or as an object with a message member. In other shapes the
// raw text is returned, so a failing comparison shows the whole answer.
std::string error_message(const Answer& answer) {
  auto value = json::parse_json(answer.text);
  if (!value) return answer.text;
  if (const std::string* text = value->as_string()) return *text;
  const json::JsonValue* message = value->find("message");
  return message && message->as_string() ? *message->as_string() : answer.text;
}

TEST(SettingsCommands, UpdateSettingsPatchesAndAnnounces) {
  SettingsCommandsFixture f;
  Answer empty = f.call("update_settings", R"({"patch": {}})");
  ASSERT_TRUE(empty.resolved) << empty.text;
  EXPECT_EQ(empty.text, *records::serialize_settings(records::Settings{}));
  // An empty patch is still a save: the file is created and one profile notice goes out.
  EXPECT_EQ(f.notified, std::vector<bool>{false});
  EXPECT_TRUE(fs::exists(f.state->settings_path()));

  ASSERT_TRUE(f.call("update_settings",
                     R"({"patch": {"user_display_name": "Ann", "nav_order": ["b", "a"]}})")
                  .resolved);
  // Null means different things by field. For nav_order it counts as not sent, so the earlier list
  // stays, while for user_display_name further down it clears the value. 255 is the largest
  // tolerance an unsigned byte holds.
  ASSERT_TRUE(
      f.call("update_settings", R"({"patch": {"nav_order": null, "voice_match_tolerance": 255}})")
          .resolved);
  records::Settings settings = profile::read_settings(*f.state);
  EXPECT_EQ(settings.user_display_name, "Ann");
  EXPECT_EQ(settings.nav_order, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(settings.voice_match_tolerance, 255);
  ASSERT_TRUE(f.call("update_settings", R"({"patch": {"user_display_name": null}})").resolved);
  EXPECT_EQ(profile::read_settings(*f.state).user_display_name, std::nullopt);

  // 256 is one past that range and is refused while the argument is being read, before the update
  // runs.
  Answer refused = f.call("update_settings", R"({"patch": {"voice_match_tolerance": 256}})");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(error_message(refused),
            "invalid args `patch` for command `update_settings`: invalid value: integer `256`, "
            "expected u8");
  // Member names are matched as written in snake case; the camel case spelling is an error and is
  // not silently ignored.
  refused = f.call("update_settings", R"({"patch": {"userDisplayName": "B"}})");
  EXPECT_FALSE(refused.resolved);
  // Four patches were accepted: the empty one, the name with the order, the tolerance, and the
  // null name. The two refused ones announced nothing.
  EXPECT_EQ(f.notified.size(), 4u);

  Answer read = f.call("read_settings", "{}");
  ASSERT_TRUE(read.resolved);
  EXPECT_EQ(read.text, *records::serialize_settings(profile::read_settings(*f.state)));
}

TEST(SettingsCommands, TheAssistantPortIsRefusedBelow1024) {
  SettingsCommandsFixture f;
  // All three numbers are valid 16-bit values, so the refusal comes from the range check in
  // update_machine_settings. 1023 and 1024 sit on either side of its limit.
  for (const char* port : {"0", "80", "1023"}) {
    Answer refused =
        f.call("update_machine_settings", std::string(R"({"patch": {"mcp_port": )") + port + "}}");
    EXPECT_FALSE(refused.resolved) << port;
    EXPECT_NE(refused.text.find("Port must be a whole number from 1024 to 65535."),
              std::string::npos)
        << refused.text;
  }
  // No port has been accepted so far, so this is the starting value.
  EXPECT_EQ(f.stored_machine().mcp_port, 32479);
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"mcp_port": 1024}})").resolved);
  EXPECT_EQ(f.stored_machine().mcp_port, 1024);
}

TEST(SettingsCommands, MachinePatchSemantics) {
  SettingsCommandsFixture f;
  f.graph->set_entries({testing::mic(30, "usb-mic"), testing::monitor(31, "speakers")});
  // Starts from a file with values the patch must keep, replace or clear: an active model, a
  // whisper tuning, a snooze time and a close choice.
  ASSERT_TRUE(syncsafe::write_atomic(
      f.state->machine_settings_path(),
      syncsafe::as_bytes(R"({"asr": {"active": "parakeet", "whisper": {"threads": 4}},
                                       "meeting_prompt": {"snooze_until": 99}, "minimize_on_close": true})")));

  Answer answer =
      f.call("update_machine_settings", R"({"patch": {"default_mic_source_id": 30, "ui_zoom": 3,
      "asr": {"active": "whisper"}, "meeting_prompt": {"enabled": false}, "minimize_on_close": null}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  MachineSettings stored = f.stored_machine();
  EXPECT_EQ(stored.default_mic_key, "usb-mic");
  // The node id sent in the patch was turned into the device key, and the id itself is not kept in
  // the file.
  EXPECT_EQ(stored.default_mic_source_id, std::nullopt);
  EXPECT_EQ(stored.ui_zoom, 3.0f);
  // The patch asked for whisper as the active model, but that member is ignored. The rest of asr
  // was replaced whole, so the stored thread count of 4 falls back to the default tuning.
  EXPECT_EQ(stored.asr.active, "parakeet");
  EXPECT_EQ(stored.asr.whisper, records::WhisperTune{});
  // This record is replaced as a unit too, so the snooze time of 99 is gone although the patch
  // never named it.
  EXPECT_EQ(stored.meeting_prompt, (records::MeetingPrompt{false, std::nullopt, true}));
  EXPECT_EQ(stored.minimize_on_close, std::nullopt);
  // The reply carries the id resolved from the stored key.
  EXPECT_NE(answer.text.find(R"("default_mic_key":"usb-mic","default_mic_source_id":30,)"),
            std::string::npos)
      << answer.text;
  EXPECT_TRUE(answer.text.starts_with(R"({"machine":"studio","settings":{)"));

  // A monitor, or an id no node has, keeps the stored microphone.
  f.sources->default_mic_cache_clear();
  ASSERT_TRUE(
      f.call("update_machine_settings", R"({"patch": {"default_mic_source_id": 31}})").resolved);
  ASSERT_TRUE(
      f.call("update_machine_settings", R"({"patch": {"default_mic_source_id": 99}})").resolved);
  EXPECT_EQ(f.stored_machine().default_mic_key, "usb-mic");
  // Only an explicit null removes the stored microphone.
  ASSERT_TRUE(
      f.call("update_machine_settings", R"({"patch": {"default_mic_source_id": null}})").resolved);
  EXPECT_EQ(f.stored_machine().default_mic_key, std::nullopt);
  EXPECT_EQ(f.stored_machine().default_mic_source_id, std::nullopt);

  ASSERT_TRUE(
      f.call("update_machine_settings", R"({"patch": {"css_theme": "my theme"}})").resolved);
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"appearance": null}})").resolved);
  EXPECT_EQ(f.stored_machine().css_theme, "my theme");
  EXPECT_EQ(f.stored_machine().appearance, "system");
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"css_theme": null}})").resolved);
  EXPECT_EQ(f.stored_machine().css_theme, std::nullopt);
  // Names with path separators, an empty name and one with a letter outside ASCII are refused. The
  // empty string is a value and not a null, so it does not count as clearing the theme. The calls
  // go straight to the function so that the typed error can be compared.
  for (const char* theme : {"../secret", "a/b", "", "thème"}) {
    MachinePatch patch;
    patch.css_theme = std::optional<std::string>(theme);
    auto refused = update_machine_settings(f.shell, *f.state, f.sources.get(), patch);
    ASSERT_FALSE(refused) << theme;
    EXPECT_EQ(refused.error(), AppError::config(std::string("invalid theme name ") + theme));
  }
}

TEST(SettingsCommands, TrayFollowsThePatchAndItsFailureOnlyWarns) {
  SettingsCommandsFixture f;
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"show_tray_icon": true}})").resolved);
  EXPECT_TRUE(f.shell.tray_shown());
  // From here on tray operations fail, while the earlier call that showed the icon has already
  // succeeded.
  f.shell.fail_tray("no status notifier host");
  log::Capture capture;
  Answer answer = f.call("update_machine_settings", R"({"patch": {"show_tray_icon": false}})");
  EXPECT_TRUE(answer.resolved);
  // The setting is saved before the tray is touched, so the stored choice holds even though hiding
  // the icon failed.
  EXPECT_FALSE(f.stored_machine().show_tray_icon);
  EXPECT_EQ(capture.count("system tray: no status notifier host"), 1);
  // The shell records the attempt to hide as well, including the one that failed.
  EXPECT_EQ(f.shell.window_operations(), (std::vector<std::string>{"tray:show", "tray:hide"}));
}

TEST(SettingsCommands, HotkeyRegistration) {
  SettingsCommandsFixture f;
  // The stored combination again, or null while none is stored: nothing to
  // register.
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": "Control+Alt+R"}})")
                  .resolved);
  EXPECT_TRUE(f.shell.window_operations().empty());
  ASSERT_TRUE(
      f.call("update_machine_settings", R"({"patch": {"record_hotkey": "Super+R"}})").resolved);
  // The first null removes Super+R and unregisters it. The second matches the stored null and is
  // dropped, which is why four calls leave just two operations.
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": null}})").resolved);
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": null}})").resolved);
  EXPECT_EQ(f.shell.window_operations(),
            (std::vector<std::string>{"hotkey:Super+R", "hotkey:none"}));
  EXPECT_EQ(f.stored_machine().record_hotkey, std::nullopt);
}

TEST(SettingsCommands, AFailedHotkeyRegistrationRestoresTheStoredOne) {
  SettingsCommandsFixture f;
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": "Control+Alt+M"}})")
                  .resolved);
  // The shortcut service's own text stays in the log; the user reads what
  // to do about it.
  f.shell.refuse_hotkey("Control+Alt+X", "BadAccess (attempt to access private resource denied)");
  // An unrelated field travels in the same patch to show how far the undo reaches: the hot-key
  // goes back, nerd_mode stays saved.
  Answer answer = f.call("update_machine_settings",
                         R"({"patch": {"record_hotkey": "Control+Alt+X", "nerd_mode": true}})");
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(error_message(answer),
            "config: Another app already uses Control+Alt+X. Pick a different combination.");
  MachineSettings stored = f.stored_machine();
  EXPECT_EQ(stored.record_hotkey, "Control+Alt+M");
  EXPECT_TRUE(stored.nerd_mode);
  EXPECT_EQ(f.shell.registered_hotkey(), "Control+Alt+M");
  // The three entries are the first success, the refused attempt, and the renewed registration of
  // the combination that worked before.
  EXPECT_EQ(f.shell.window_operations(),
            (std::vector<std::string>{"hotkey:Control+Alt+M", "hotkey:Control+Alt+X",
                                      "hotkey:Control+Alt+M"}));
}

// A refused combination puts back the one that worked before it, also while
// another change of the hot-key goes on: that one is neither undone nor
// taken for the one to put back.
TEST(SettingsCommands, AHotkeyChangeBesideARefusedOneStands) {
  SettingsCommandsFixture f;
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": "Control+Alt+M"}})")
                  .resolved);
  f.shell.refuse_hotkey("Control+Alt+X", "BadAccess (attempt to access private resource denied)");
  std::mutex mutex;
  std::condition_variable changed;
  bool refused_one_waits = false;
  bool let_it_go = false;
  // Stops the refused change inside its registration, after Control+Alt+X has been saved and
  // before the old combination is put back. Other combinations pass through at once, so the
  // restore and the second change are not held.
  f.shell.on_hotkey_registration([&](const std::optional<std::string>& combination) {
    if (combination != "Control+Alt+X") return;
    std::unique_lock lock(mutex);
    refused_one_waits = true;
    changed.notify_all();
    // The wait is bounded because a future from std::async blocks in its destructor until its
    // thread ends. Without a limit, a failed assertion in the test would hang instead of
    // reporting.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return let_it_go; });
  });
  auto patch = [](std::string combination) {
    MachinePatch p;
    p.record_hotkey = std::optional<std::string>(std::move(combination));
    return p;
  };
  auto refused = std::async(std::launch::async, [&] {
    return update_machine_settings(f.shell, *f.state, f.sources.get(), patch("Control+Alt+X"));
  });
  {
    // The second change starts only once the first is known to be inside its registration. Started
    // earlier, it could take the hot-key mutex first and the overlap would not be tested.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return refused_one_waits; }));
  }
  auto taken = std::async(std::launch::async, [&] {
    return update_machine_settings(f.shell, *f.state, f.sources.get(), patch("Control+Alt+A"));
  });
  // Time for the second change to run while the first is still held.
  (void)taken.wait_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    let_it_go = true;
    changed.notify_all();
  }
  // Expected order: X is refused, M is put back, and only then does the change to A read M as its
  // kept value and register. Without the shared mutex, the late restore of M could overwrite A.
  EXPECT_FALSE(refused.get().has_value());
  EXPECT_TRUE(taken.get().has_value());
  EXPECT_EQ(f.stored_machine().record_hotkey, "Control+Alt+A");
  // The stored and the registered combination must agree; checking one alone would miss a
  // half-finished restore.
  EXPECT_EQ(f.shell.registered_hotkey(), "Control+Alt+A");
}

TEST(SettingsCommands, AHotkeyWithoutAModifierIsRefusedAndTheStoredOneKept) {
  SettingsCommandsFixture f;
  ASSERT_TRUE(f.call("update_machine_settings", R"({"patch": {"record_hotkey": "Control+Alt+M"}})")
                  .resolved);
  // A lone R is rejected by the hot-key rules at registration, after the save, so this takes the
  // same restoring path as a combination another app holds.
  Answer answer = f.call("update_machine_settings", R"({"patch": {"record_hotkey": "R"}})");
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(error_message(answer), "config: R needs a modifier (Control, Alt, Shift or Super)");
  EXPECT_EQ(f.stored_machine().record_hotkey, "Control+Alt+M");
  EXPECT_EQ(f.shell.registered_hotkey(), "Control+Alt+M");
}

TEST(SettingsCommands, ClosePrompt) {
  SettingsCommandsFixture f;
  // Choices are compared exactly, so the capital letter makes this unknown. No prompt is pending
  // yet the call still fails, since the word is checked before the flag.
  Answer wrong = f.call("resolve_close_prompt", R"({"choice": "Quit"})");
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(error_message(wrong), "config: unknown close choice: Quit");

  f.close_prompt->pending = true;
  ASSERT_TRUE(f.call("resolve_close_prompt", R"({"choice": "minimize"})").resolved);
  // The first answer lowered the flag, so this one succeeds without minimising again; the single
  // recorded operation below shows it.
  ASSERT_TRUE(f.call("resolve_close_prompt", R"({"choice": "minimize"})").resolved);
  EXPECT_EQ(f.shell.window_operations(), std::vector<std::string>{"minimize:main"});
  EXPECT_EQ(f.stored_machine().minimize_on_close, true);

  f.close_prompt->pending = true;
  // Cancelling closes the prompt without a window operation, as the final list of two entries
  // confirms.
  ASSERT_TRUE(f.call("resolve_close_prompt", R"({"choice": "cancel"})").resolved);
  EXPECT_FALSE(f.close_prompt->pending);
  f.close_prompt->pending = true;
  Answer quit = f.call("resolve_close_prompt", R"({"choice": "quit"})");
  ASSERT_TRUE(quit.resolved);
  EXPECT_EQ(quit.text, "null");
  // Quitting replaces the true left by the earlier minimise, so the next close can follow the
  // latest choice.
  EXPECT_EQ(f.stored_machine().minimize_on_close, false);
  EXPECT_EQ(f.shell.window_operations(), (std::vector<std::string>{"minimize:main", "exit:0"}));

  Answer transparency = f.call("reduce_transparency", "{}");
  EXPECT_EQ(transparency.text, "true");
}

TEST(SettingsCommands, MachineSettingsNamesTheMachine) {
  // The byte 0xFF cannot occur in valid UTF-8. Such a host name is replaced by a fixed one, both
  // in the reply and in the settings file's name.
  SettingsCommandsFixture f(std::string("bad\xFF"));
  Answer answer = f.call("machine_settings", "{}");
  ASSERT_TRUE(answer.resolved);
  EXPECT_TRUE(answer.text.starts_with(
      R"({"machine":"unknown-machine","settings":{"default_mic_key":null,)"))
      << answer.text;
  EXPECT_EQ(f.state->machine_settings_path().filename(), "settings.unknown-machine.json");
}

// Profile patches and machine patches from many threads, with the machine's
// older entry still in settings.json so that the first machine save rewrites
// it: each thread owns some fields and checks before every change that its
// last value is still there, so a save of a stale copy shows at once.
TEST(SettingsCommands, ConcurrentPatchesLoseNoField) {
  // Each round builds a new profile, so the rewrite of the older entry is raced twice.
  for (int round = 0; round < 2; ++round) {
    SettingsCommandsFixture f;
    ASSERT_TRUE(syncsafe::write_atomic(
        f.state->settings_path(),
        syncsafe::as_bytes(R"({"machines": {"studio": {"nerd_mode": true}, "other": {}},
                               "live_captions_by_machine": {"studio": {"choice": "off"}}})")));
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    // Counts stale reads as well as refused updates, and is atomic because all the threads add to
    // it.
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, as the loop goes on changing its own variable
      // while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Values name their thread and step: thread 4 at step 3 writes "4-3" and first expects
          // to find "4-2". Step 0 has no predecessor, so the checks below skip it.
          const std::string value = std::to_string(t) + "-" + std::to_string(i);
          const std::string before = std::to_string(t) + "-" + std::to_string(i - 1);
          // Even threads patch the profile's file and odd ones the machine's. The four threads on
          // each side share one record but own different fields, so a lost update appears as
          // another thread's field going back.
          if (t % 2 == 0) {
            records::Settings now = profile::read_settings(*f.state);
            records::SettingsPatch patch;
            if (t == 0) {
              if (i > 0 && now.user_display_name != before) ++lost;
              patch.user_display_name = std::optional<std::string>(value);
            } else if (t == 2) {
              if (i > 0 && now.default_summary_prompt_id != before) ++lost;
              patch.default_summary_prompt_id = std::optional<std::string>(value);
            } else if (t == 4) {
              if (i > 0 && now.nav_order != std::vector<std::string>{before}) ++lost;
              patch.nav_order = std::vector<std::string>{value};
            } else {
              // Steps run from 0 to 24 and fit the unsigned byte, so the number itself serves as
              // the value.
              if (i > 0 && now.voice_match_tolerance != i - 1) ++lost;
              patch.voice_match_tolerance = static_cast<std::uint8_t>(i);
            }
            if (!update_settings(*f.state, patch)) ++lost;
          } else {
            MachineSettings now = profile::current_machine_settings(*f.state);
            MachinePatch patch;
            if (t == 1) {
              if (i > 0 && now.css_theme != before) ++lost;
              patch.css_theme = std::optional<std::string>(value);
            } else if (t == 3) {
              if (i > 0 && now.appearance != before) ++lost;
              patch.appearance = value;
            } else if (t == 5) {
              // Ports run from 2000 to 2024, above the limit of 1024, so no patch is refused for
              // its range.
              if (i > 0 && now.mcp_port != 2000 + i - 1) ++lost;
              patch.mcp_port = static_cast<std::uint16_t>(2000 + i);
            } else {
              // A combination the record-hotkey rules accept: Alt+A … Alt+Y.
              auto hotkey = [](int n) {
                return "Alt+" + std::string(1, static_cast<char>('A' + n));
              };
              // Only this thread changes the hot-key, so the combination from its previous step
              // must still be there, including while the other machine fields are being saved.
              if (i > 0 && now.record_hotkey != hotkey(i - 1)) ++lost;
              patch.record_hotkey = std::optional<std::string>(hotkey(i));
            }
            if (!update_machine_settings(f.shell, *f.state, f.sources.get(), patch)) ++lost;
          }
        }
      });
    }
    // Joining first makes the counter and the files final before they are checked.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lost.load(), 0) << "round " << round;

    records::Settings profile = profile::read_settings(*f.state);
    // The last step is 24, so each field must end with its own thread's value for that step.
    EXPECT_EQ(profile.user_display_name, "0-24");
    EXPECT_EQ(profile.default_summary_prompt_id, "2-24");
    EXPECT_EQ(profile.nav_order, std::vector<std::string>{"4-24"});
    EXPECT_EQ(profile.voice_match_tolerance, 24);
    // This machine's older entry has left the profile's file, while the entry of the other machine
    // is still there.
    EXPECT_EQ(profile.machines.count("studio"), 0u);
    EXPECT_EQ(profile.machines.count("other"), 1u);
    MachineSettings machine = f.stored_machine();
    EXPECT_EQ(machine.css_theme, "1-24");
    EXPECT_EQ(machine.appearance, "3-24");
    EXPECT_EQ(machine.mcp_port, 2024);
    EXPECT_EQ(machine.record_hotkey, "Alt+Y");
    // No thread set this field. It comes from the older entry, so it shows that the move kept the
    // old values while patches were landing.
    EXPECT_TRUE(machine.nerd_mode);
  }
}

TEST(SettingsCommands, TheUpdateAddressIsHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The refused hosts include look-alikes: a name that merely begins with the loopback number, and
  // the number placed before an @ sign, where it is user information and the real host follows.
  // The name localhost is refused as well; only the numeric loopback forms pass over plain http.
  // The scheme is matched without regard to case, and an address needs a scheme and a host.
  const Case cases[] = {
      {"https://updates.example.org/linux/latest.json", true},
      {"HTTPS://updates.example.org/latest.json", true},
      {"http://127.0.0.1:8123/latest.json", true},
      {"http://[::1]:8123/latest.json", true},
      {"http://127.0.0.1/latest.json", true},
      {"http://example.org/latest.json", false},
      {"http://127.0.0.1.example.org/latest.json", false},
      {"http://127.0.0.1@example.org/latest.json", false},
      {"http://127.0.0.1:80@example.org/latest.json", false},
      {"http://localhost/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"https:///latest.json", false},
      {"latest.json", false},
  };
  SettingsCommandsFixture f;
  for (const Case& c : cases) {
    // Each address is tested twice, by the rule alone and through a save, so the update cannot
    // drift from the rule.
    EXPECT_EQ(desktop::update_address_allowed(c.url), c.allowed) << c.url;
    records::SettingsPatch patch;
    patch.update_check_url = std::string(c.url);
    auto saved = update_settings(*f.state, patch);
    EXPECT_EQ(saved.has_value(), c.allowed) << c.url;
    if (!saved) {
      EXPECT_EQ(saved.error().kind, AppErrorKind::Config);
      EXPECT_EQ(saved.error().text, "update address must be https");
    }
  }
  // The last accepted address is still stored, so none of the refused ones after it reached the
  // file.
  EXPECT_EQ(profile::read_settings(*f.state).update_check_url, "http://127.0.0.1/latest.json");
}

}  // namespace
}  // namespace tamsu::app
