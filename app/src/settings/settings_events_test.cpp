/*
 * Checks which events saves, notifications and direct emits put into an in-memory shell. The
 * notifier sends from its own thread, so the tests that go through it call wait_idle() before they
 * read the shell's events; the last two call the emit function directly and need no wait.
 * Installing the notifier is left to the tests and not done by the fixture, which lets a test save
 * unobserved first.
 */
#include "tamsu/app/settings/settings_events.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/settings_testing.hpp"
#include "tamsu/testing/threads.hpp"

namespace tamsu::app {
namespace {

using testing::patch_of;

// Derived members are destroyed before those of the base, so the notifier's destructor joins its
// thread while the base's shell still exists.
struct SettingsEventsFixture : testing::SettingsProfile {
  // Goes before the shell, waiting for its emits while the shell lives.
  std::shared_ptr<SettingsNotifier> notifier = std::make_shared<SettingsNotifier>(shell);

  SettingsEventsFixture() : SettingsProfile("studio") {}
};

std::vector<std::string> event_names(const InMemoryShell& shell) {
  std::vector<std::string> names;
  for (const auto& event : shell.events()) names.push_back(event.name);
  return names;
}

TEST(SettingsEvents, SavesAnnounceTheWholeCurrentRecord) {
  SettingsEventsFixture f;
  // Before the notifier is installed a save announces nothing.
  ASSERT_TRUE(update_settings(
      *f.state, patch_of<records::SettingsPatch>([](auto& p) { p.auto_update_check = false; })));
  f.notifier->wait_idle();
  EXPECT_TRUE(f.shell.events().empty());

  ASSERT_TRUE(install_settings_notifier(*f.state, f.notifier));
  // A second install is refused; the two saves below therefore give two events, not four.
  EXPECT_FALSE(install_settings_notifier(*f.state, f.notifier));
  ASSERT_TRUE(update_settings(
      *f.state, patch_of<records::SettingsPatch>([](auto& p) { p.user_display_name = "Ann"; })));
  ASSERT_TRUE(save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = true; })));
  f.notifier->wait_idle();

  auto events = f.shell.events();
  ASSERT_EQ(events.size(), 2u);
  // Sorted by name, so the checks do not rest on the send order: "machine-settings:changed" comes
  // before "settings:changed" as m sorts before s.
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(events[0].name, "machine-settings:changed");
  EXPECT_EQ(events[0].payload,
            machine_settings_json(machine_settings(*f.state, f.sources.get())).text);
  EXPECT_NE(events[0].payload.find(R"("nerd_mode":true)"), std::string::npos);
  EXPECT_EQ(events[1].name, "settings:changed");
  EXPECT_EQ(events[1].payload, *records::serialize_settings(profile::read_settings(*f.state)));
  EXPECT_NE(events[1].payload.find(R"("user_display_name":"Ann")"), std::string::npos);
}

// A disk that takes the rename of a settings file but fails the folder's
// flush after it: every reader finds the new settings, so the save is made
// and announced. Told it failed, the window would keep showing the old
// value while the others never heard of the new one.
TEST(SettingsEvents, ASaveInPlaceIsMadeThoughTheFolderFlushFailed) {
  SettingsEventsFixture f;
  ASSERT_TRUE(install_settings_notifier(*f.state, f.notifier));
  // Each case names the file whose flush fails, the save that writes it, the event that must
  // follow and a read that shows the new value.
  struct Case {
    std::string file;
    std::function<bool()> save;
    std::string event;
    std::function<bool()> stored;
  };
  const Case cases[] = {
      {"settings.json",
       [&] {
         return update_settings(*f.state, patch_of<records::SettingsPatch>(
                                              [](auto& p) { p.user_display_name = "Ann"; }))
             .has_value();
       },
       "settings:changed",
       [&] { return profile::read_settings(*f.state).user_display_name == "Ann"; }},
      {f.state->machine_settings_path().filename().string(),
       [&] {
         return save_machine_settings(
                    *f.state, nullptr,
                    patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = true; }))
             .has_value();
       },
       "machine-settings:changed",
       [&] { return profile::current_machine_settings(*f.state).nerd_mode; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    f.notifier->wait_idle();
    // The shell keeps the events of earlier cases; this count is where the present case's events
    // begin. In the second case it is 1, and erasing that many names leaves one.
    const std::size_t before = f.shell.events().size();
    bool saved = false;
    {
      syncsafe::testing::FlushFaults disk(f.dir.path(), {c.file}, 1);
      saved = c.save();
      // Shows the fault was really met; without it the case would pass on a save whose flush had
      // succeeded.
      EXPECT_EQ(disk.flushes_failed(), 1u);
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(c.stored());
    f.notifier->wait_idle();
    std::vector<std::string> names = event_names(f.shell);
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names, std::vector<std::string>{c.event});
  }
}

// The settings commands' replies and announcements are of the types the
// interface's contract gives them.
TEST(SettingsEvents, RepliesAndAnnouncementsFitTheContract) {
  SettingsEventsFixture f;
  ASSERT_TRUE(install_settings_notifier(*f.state, f.notifier));
  f.shell.add_window("main");
  std::vector<CommandDef> rows = shell_command_rows();
  for (CommandDef& row : settings_command_rows()) rows.push_back(std::move(row));
  Dispatcher dispatcher{DispatcherConfig{&f.shell, {}, std::move(rows)}};
  const std::vector<RecordTypeSpec> types = contract_record_types();
  const std::pair<const char*, const char*> calls[] = {
      {"build_info", "{}"},
      {"read_settings", "{}"},
      {"machine_settings", "{}"},
      {"update_settings", R"({"patch":{"user_display_name":"Ann","nav_order":["library"]}})"},
      {"update_machine_settings", R"({"patch":{"nerd_mode":true,"ui_zoom":1.25}})"},
      {"reduce_transparency", "{}"},
  };
  for (const auto& [name, args] : calls) {
    std::optional<JsonText> reply;
    // The responder writes to the local reply by reference, and reply is read right after the call
    // returns, so each of these commands must answer before invoke_handler() comes back.
    InvokeCall call{name, *json::parse_json(args), "main",
                    Responder([&](JsonText t) { reply = std::move(t); },
                              [&](JsonText t) { ADD_FAILURE() << name << ": " << t.text; })};
    ASSERT_TRUE(dispatcher.invoke_handler(call)) << name;
    ASSERT_TRUE(reply) << name;
    auto value = json::parse_json(reply->text);
    ASSERT_TRUE(value) << reply->text;
    EXPECT_EQ(contract_value_problems(dispatcher.find(name)->reply, *value, types),
              std::vector<std::string>{})
        << name << ": " << reply->text;
  }
  f.notifier->wait_idle();

  // Of the six calls only the two updates announce a change.
  ASSERT_EQ(event_names(f.shell).size(), 2u);
  EXPECT_EQ(events_off_contract(f.shell), std::vector<std::string>{});
}

TEST(SettingsEvents, ManySavesAreAnnouncedInOrderFromOneNamedThread) {
  SettingsEventsFixture f;
  ASSERT_TRUE(install_settings_notifier(*f.state, f.notifier));
  // Even numbers are machine changes and odd ones profile changes, so 0, 1, 2 give machine,
  // settings, machine. A queue that merged waiting flags, or sent them out of order, would break
  // the count or the pattern below.
  for (int i = 0; i < 20; ++i) f.notifier->notify(i % 2 == 0);
  f.notifier->wait_idle();
  EXPECT_EQ(tamsu::testing::threads_named("settings-notify"), 1);
  const auto names = event_names(f.shell);
  ASSERT_EQ(names.size(), 20u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], i % 2 == 0 ? "machine-settings:changed" : "settings:changed") << i;
  }
  // Drops the only lasting strong reference, as the state's listener holds a weak one; the
  // destructor therefore runs here and joins the thread.
  f.notifier.reset();
  // Joined; a joined thread can stay listed a moment.
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("settings-notify", 0));
}

// What the audio sources' change announcement does (it lives with the
// devices): the cache forgotten, then the change listener told.
TEST(SettingsEvents, AudioSourceChangesFollowWithMachineSettings) {
  SettingsEventsFixture f;
  ASSERT_TRUE(install_settings_notifier(*f.state, f.notifier));
  ASSERT_TRUE(syncsafe::write_atomic(f.state->machine_settings_path(),
                                     syncsafe::as_bytes(R"({"default_mic_key": "usb"})")));
  f.graph->set_entries({testing::mic(5, "usb")});
  records::MachineSettings settings = profile::current_machine_settings(*f.state);
  // Resolving "usb" finds source 5 and fills the cache, which gives the clear below something to
  // forget.
  f.sources->resolve_default_mic_source_id(settings);
  ASSERT_TRUE(f.sources->default_mic_cache_get());

  // The microphone came back under another id.
  f.graph->set_entries({testing::mic(9, "usb")});
  // The cache must be cleared before the notification: the worker may build its payload at once,
  // and a source id still cached from before could end up in it. With the cache empty, "usb"
  // resolves to 9.
  f.sources->default_mic_cache_clear();
  f.state->notify_settings_changed(true);
  f.notifier->wait_idle();
  EXPECT_EQ(event_names(f.shell), (std::vector<std::string>{"machine-settings:changed"}));
  EXPECT_NE(
      f.shell.events()[0].payload.find(R"("default_mic_key":"usb","default_mic_source_id":9,)"),
      std::string::npos)
      << f.shell.events()[0].payload;
}

TEST(SettingsEvents, FailedEmitIsLoggedOnce) {
  SettingsEventsFixture f;
  f.shell.fail_broadcasts("window gone");
  log::Capture capture;
  // Called without the notifier, the emit runs on this thread, so its warning has been logged by
  // the time it returns.
  emit_settings_changed(f.shell, false);
  EXPECT_EQ(capture.count("settings: change not emitted: window gone"), 1);
  EXPECT_TRUE(f.shell.events().empty());
}

TEST(SettingsEvents, NothingWithoutARegisteredState) {
  // A bare shell has no AppState registered, so the emit returns before it builds a payload.
  InMemoryShell shell;
  emit_settings_changed(shell, true);
  EXPECT_TRUE(event_names(shell).empty());
}

}  // namespace
}  // namespace tamsu::app
