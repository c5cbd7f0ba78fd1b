/*
 * Runs the window, tray, reminder and close-request logic against an in-memory shell that records
 * each window operation as text, such as "show:main", and can be told to refuse one. Tests that
 * need listeners or shared states call wire_window_logic first; the simpler ones call the window
 * functions on a bare shell. Where settings matter, a SettingsProfile supplies the shell, the
 * stored settings and a clock. Most checks compare whole operation lists, so a changed order fails
 * as surely as a missing step.
 */
#include "tamsu/app/windows/windows.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_time_zone.hpp"
#include "tamsu/testing/settings_testing.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

using WindowOps = std::vector<std::string>;

// A refused operation is still recorded, so the failing step is the last entry of ops: "hide
// fails" ends after hide:mini and main is never touched.
TEST(PresentWindow, StepsInOrder) {
  struct Case {
    const char* name;
    bool main_minimized;
    std::optional<std::string> failing;
    WindowOps ops;
    // The text names the step and then the shell's reason: "hide mini window" plus "refused".
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"minimised", true, {}, {"hide:mini", "unminimize:main", "show:main", "focus:main"}, {}},
      {"not minimised", false, {}, {"hide:mini", "show:main", "focus:main"}, {}},
      {"hide fails", true, "hide:mini", {"hide:mini"}, "hide mini window: refused"},
      {"focus fails",
       false,
       "focus:main",
       {"hide:mini", "show:main", "focus:main"},
       "focus main window: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryShell shell;
    shell.add_window("main");
    shell.add_window("mini");
    shell.set_minimized("main", c.main_minimized);
    // The key must match the recorded operation text exactly, window label included.
    if (c.failing) shell.fail_operation(*c.failing, "refused");
    auto done = present_window(shell);
    EXPECT_EQ(shell.window_operations(), c.ops);
    if (c.error) {
      // ASSERT, not EXPECT: calling error() on a result that holds a value is undefined, so the
      // test has to stop here.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done);
    }
  }
  // Windows that do not exist are skipped, not reported: with neither main nor mini the call
  // succeeds and does nothing.
  InMemoryShell empty;
  EXPECT_TRUE(present_window(empty));
  EXPECT_TRUE(empty.window_operations().empty());
}

TEST(ShowMiniWindow, BuildsTheMissingBarShowsItAndHidesMain) {
  InMemoryShell shell;
  shell.add_window("main");
  shell.set_visible("main", true);
  ASSERT_TRUE(show_mini_window(shell));
  // Main is hidden last, once the bar is built, shown and focused, so a failing build returns
  // while main is still up.
  EXPECT_EQ(shell.window_operations(),
            (WindowOps{"build:mini", "show:mini", "focus:mini", "hide:main"}));
  ASSERT_EQ(shell.built_windows().size(), 1u);
  const WindowConfig mini = shell.built_windows()[0];
  // The bar is created hidden; it appears only through the separate show:mini step.
  EXPECT_FALSE(mini.visible);
  EXPECT_EQ(mini.width, 320);
  EXPECT_EQ(mini.height, 108);
  EXPECT_TRUE(mini.always_on_top);

  // A second show reuses the bar.
  ASSERT_TRUE(show_mini_window(shell));
  // Still one after two calls: the second found the existing window by its label.
  EXPECT_EQ(shell.built_windows().size(), 1u);

  InMemoryShell broken;
  broken.fail_operation("build:mini", "no display");
  auto failed = show_mini_window(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "build mini window: no display");
}

TEST(SmallWindows, CloseRequestsKeepThemAndTheBarBringsMainBack) {
  InMemoryShell shell;
  shell.add_window("main");
  ASSERT_TRUE(build_mini_window(shell));
  ASSERT_TRUE(build_reminder_window(shell));
  ASSERT_TRUE(show_mini_window(shell));
  // Building leaves the reminder hidden, so it is made visible by hand; otherwise the last check
  // could not tell a kept window from one that was never shown.
  shell.set_visible("reminder", true);

  // True means the window is kept. For the bar, closing hides it and brings main back, so the user
  // is not left without a window.
  EXPECT_TRUE(shell.request_close("mini"));
  EXPECT_TRUE(shell.has_window("mini"));
  EXPECT_FALSE(shell.is_window_visible("mini"));
  EXPECT_TRUE(shell.is_window_visible("main"));

  // A close request on the reminder is turned down outright: unlike the bar, it is not even
  // hidden.
  EXPECT_TRUE(shell.request_close("reminder"));
  EXPECT_TRUE(shell.is_window_visible("reminder"));
}

// The state must be a string that matches exactly, in lower case. Everything else, from "Paused"
// and a number to a missing key or text that is not JSON, falls back to idle.
TEST(Tray, TooltipFollowsTheSnapshotState) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"paused"})", "Tamsu \u2014 paused"},
      {R"({"state":"recording"})", "Tamsu \u2014 recording"},
      {R"({"state":"stopped"})", "Tamsu \u2014 idle"},
      {R"({"state":"Paused"})", "Tamsu \u2014 idle"},
      {R"({"state":5})", "Tamsu \u2014 idle"},
      {"{}", "Tamsu \u2014 idle"},
      {"null", "Tamsu \u2014 idle"},
      {"not json", "Tamsu \u2014 idle"},
  };
  for (const auto& [payload, tooltip] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(tray_tooltip_for_snapshot(payload), tooltip);
  }
}

TEST(Tray, BuiltOnceTheListenerUpdatesItAndAFailureOnlyWarns) {
  testing::SettingsProfile profile("host");
  InMemoryShell& shell = profile.shell;
  shell.add_window("main");
  // Wiring builds the tray icon and adds the snapshot listener, so the idle tooltip is there
  // before any event.
  wire_window_logic(shell);
  EXPECT_EQ(shell.tray_tooltip(), "Tamsu \u2014 idle");

  ASSERT_TRUE(shell.emit_all("recording:snapshot", R"({"state":"recording"})"));
  EXPECT_EQ(shell.tray_tooltip(), "Tamsu \u2014 recording");
  // Building again keeps the icon as it is.
  ASSERT_TRUE(build_tray(shell, true));
  EXPECT_EQ(shell.tray_tooltip(), "Tamsu \u2014 recording");

  // Building with false removes the icon, and doing it twice is harmless. A snapshot that arrives
  // afterwards must not bring the icon back.
  ASSERT_TRUE(build_tray(shell, false));
  ASSERT_TRUE(build_tray(shell, false));
  ASSERT_TRUE(shell.emit_all("recording:snapshot", R"({"state":"paused"})"));
  EXPECT_FALSE(shell.tray_shown());
  EXPECT_EQ(shell.tray_tooltip(), std::nullopt);

  // The capture has to exist before the failing call, or the warning would be missed.
  log::Capture logs;
  shell.fail_tray("no indicator");
  EXPECT_FALSE(build_tray(shell, true));
  EXPECT_EQ(logs.count("system tray unavailable: no indicator"), 1);
}

// The window is 300 wide with a margin of 16, both multiplied by the scale. First case: 1920 +
// 3840 - (300 + 16) * 2 = 5128, and y is 16 * 2 = 32. At scale 1.5: 1280 - 474 = 806 and y = 24.
// The monitor's own x offset counts, so a second screen works too.
TEST(Reminder, PlacementOnTheMonitorsTopRightCorner) {
  EXPECT_EQ(reminder_position(MonitorInfo{1920, 0, 3840, 2160, 2.0}), (WindowPosition{5128, 32}));
  EXPECT_EQ(reminder_position(MonitorInfo{0, 0, 1280, 800, 1.0}), (WindowPosition{964, 16}));
  EXPECT_EQ(reminder_position(MonitorInfo{0, 0, 1280, 800, 1.5}), (WindowPosition{806, 24}));
}

TEST(Reminder, ShowSizesPlacesAndTellsThePage) {
  struct Case {
    const char* name;
    ReminderPayload payload;
    double height;
    // The size is in unscaled units, 300 wide even at scale 2.0, while the move uses scaled
    // pixels.
    std::string size;
  };
  const Case cases[] = {
      {"calendar", CalendarPrompt{"Weekly sync"}, kReminderHeight, "size:reminder:300x116"},
      {"meeting", MeetingPromptShown{}, kMeetingPromptHeight, "size:reminder:300x152"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryShell shell;
    shell.add_window("main");
    // Both monitors are set so that the choice shows: main's monitor gives x 5128, the primary one
    // would give 964.
    shell.set_monitor("main", MonitorInfo{1920, 0, 3840, 2160, 2.0});
    shell.set_monitor("primary", MonitorInfo{0, 0, 1280, 800, 1.0});
    ASSERT_TRUE(show_reminder(shell, c.payload, c.height));
    EXPECT_EQ(shell.window_operations(),
              (WindowOps{"build:reminder", c.size, "move:reminder:5128,32", "show:reminder",
                         "focus:reminder"}));
    // Exactly one event, aimed at the reminder window alone and not sent to all.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "reminder:show");
    EXPECT_EQ(shell.events()[0].target, "reminder");
  }
}

TEST(Reminder, MonitorChoiceFallsBackToThePrimaryOne) {
  InMemoryShell shell;
  shell.add_window("main");
  // The pointer lookup fails and main has no monitor set, so the primary one is next: 1280 - 316 =
  // 964. The failed lookup must not fail the call.
  shell.fail_operation("monitor:pointer", "no pointer");
  shell.set_monitor("primary", MonitorInfo{0, 0, 1280, 800, 1.0});
  ASSERT_TRUE(show_reminder(shell, CalendarPrompt{"x"}, kReminderHeight));
  // Entry 2 is the move, after the build and the size.
  EXPECT_EQ(shell.window_operations()[2], "move:reminder:964,16");

  // No monitor at all: the window is not moved, and still shown.
  InMemoryShell nowhere;
  ASSERT_TRUE(show_reminder(nowhere, CalendarPrompt{"x"}, kReminderHeight));
  EXPECT_EQ(nowhere.window_operations(), (WindowOps{"build:reminder", "size:reminder:300x116",
                                                    "show:reminder", "focus:reminder"}));
}

TEST(Reminder, PayloadCommandFollowsTheShownPrompts) {
  InMemoryShell shell;
  // Wiring comes first because nothing else here registers the ReminderState that reminder_payload
  // reads.
  wire_window_logic(shell);
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, window_command_rows()}};
  // Each call goes through the dispatcher again, so it sees the prompt as it stands at that
  // moment.
  auto payload = [&] { return call_command(dispatcher, "reminder_payload").text; };
  EXPECT_EQ(payload(), "null");
  ASSERT_EQ(call_command(dispatcher, "show_reminder_window", R"({"title":"Weekly sync"})").text,
            "null");
  EXPECT_EQ(payload(), R"({"kind":"calendar","title":"Weekly sync"})");
  // A later prompt replaces the one before; they do not queue up.
  ASSERT_TRUE(show_reminder(shell, MeetingPromptShown{}, kMeetingPromptHeight));
  EXPECT_EQ(payload(), R"({"kind":"meeting"})");
  ASSERT_TRUE(show_reminder(shell, MeetingEndedPrompt{"Zoom"}, kReminderHeight));
  EXPECT_EQ(payload(), R"({"kind":"meeting_ended","app":"Zoom"})");
  EXPECT_TRUE(events_off_contract(shell).empty());
}

// A profile whose clock stands at Unix time 1,700,000,000.
struct ReminderProfile {
  // The order matters: wiring registers ReminderServices, and only then can its clock be replaced.
  // The services hold a bare pointer to the profile's clock, so they may use it only while this
  // fixture lives.
  ReminderProfile() {
    profile.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    profile.shell.add_window("main");
    wire_window_logic(profile.shell);
    profile.shell.states().get<ReminderServices>()->clock = &profile.clock;
    profile.shell.set_visible("reminder", true);
  }
  // Reads the settings afresh on each call, so a test sees what reminder_action has stored since.
  records::MeetingPrompt prompt() {
    return profile::current_machine_settings(*profile.state).meeting_prompt;
  }
  static constexpr std::int64_t kNow = 1'700'000'000;
  testing::SettingsProfile profile{"host"};
};

TEST(Reminder, SnoozesAndNeverAreStored) {
  ReminderProfile r;
  InMemoryShell& shell = r.profile.shell;
  // Half an hour is 1,800 seconds: 1,700,000,000 becomes 1,700,001,800.
  ASSERT_TRUE(reminder_action(shell, "snooze_30m"));
  EXPECT_EQ(r.prompt().snooze_until, 1'700'001'800u);
  EXPECT_FALSE(shell.is_window_visible("reminder"));
  // The new snooze counts from now and replaces the old one: 1,700,003,600, not 1,800 more than
  // that.
  ASSERT_TRUE(reminder_action(shell, "snooze_1h"));
  EXPECT_EQ(r.prompt().snooze_until, 1'700'003'600u);
  ASSERT_TRUE(reminder_action(shell, "never"));
  EXPECT_FALSE(r.prompt().enabled);
  // "never" clears enabled and leaves the snooze time as it was.
  EXPECT_EQ(r.prompt().snooze_until, 1'700'003'600u);
}

TEST(Reminder, UnknownChoiceLeavesTheWindow) {
  ReminderProfile r;
  InMemoryShell& shell = r.profile.shell;
  // Choices are case-sensitive: "Open" is refused and the reminder stays up, while "open" below is
  // accepted and hides it.
  auto done = reminder_action(shell, "Open");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "unknown reminder choice: Open");
  EXPECT_TRUE(shell.is_window_visible("reminder"));

  ASSERT_TRUE(reminder_action(shell, "open"));
  EXPECT_FALSE(shell.is_window_visible("reminder"));
  ASSERT_TRUE(reminder_action(shell, "stop"));
  std::vector<std::string> names;
  for (const auto& event : shell.events()) names.push_back(event.name + ">" + event.target);
  // An empty target after ">" means the event went to all windows. "open" is announced that way,
  // while "stop" sends its event to main only.
  EXPECT_EQ(names,
            (std::vector<std::string>{"tamsu://reminder/open>", "tamsu://recording/finish>main"}));
  EXPECT_TRUE(shell.is_window_visible("main"));
}

using tamsu::testing::ScopedTimeZone;

TEST(Reminder, SnoozeTodayEndsAtTheNextLocalMidnight) {
  // Standard time UTC-3, summer time UTC-2; spring skips 00:00 to 01:00 on
  // the second Sunday of March, autumn repeats 00:00 to 01:00 on the first
  // Sunday of November.
  ScopedTimeZone zone("XST3XDT,M3.2.0/0,M11.1.0/1");
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t midnight;
  };
  // Spring has no midnight to return, so the answer is a plain 24 hours on, 23:00 XDT on the 8th.
  // Autumn is two hours on, 7,200 seconds, and the ordinary night is 1,800.
  const Case cases[] = {
      // 2026-03-07 22:00 XST; 2026-03-08 00:00 does not exist.
      {"spring", 1'772'931'600, 1'772'931'600 + 86'400},
      // 2026-10-31 22:00 XDT; 2026-11-01 00:00 comes as XDT (02:00 UTC),
      // then again as XST (03:00 UTC): the first one.
      {"autumn", 1'793'491'200, 1'793'498'400},
      // 2026-06-10 23:30 XDT: half an hour on.
      {"ordinary", 1'781'141'400, 1'781'143'200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_local_midnight(c.now), c.midnight);
  }
}

// The machine's zone changed since the process last read it (a trip, a
// zone set in the settings): "Today" ends at midnight in the zone the
// machine is in now, not a day later.
TEST(Reminder, SnoozeTodayReadsTheZoneTheMachineIsInNow) {
  // In TZ strings the sign is reversed, so XKT-14 is UTC+14. There 2026-06-10 13:00 UTC is already
  // 03:00 on the 11th, and midnight is 21 hours on: 75,600 seconds.
  ScopedTimeZone zone("XKT-14");
  // Read once in UTC+14, as the process would have before the change.
  EXPECT_EQ(next_local_midnight(1'781'096'400), 1'781'172'000);
  ::setenv("TZ", "XWT12", 1);
  // 2026-06-10 13:00 UTC is 01:00 on the 10th at UTC-12: 23 hours on.
  EXPECT_EQ(next_local_midnight(1'781'096'400), 1'781'096'400 + 23 * 3600);
}

// The vault is created on the first call and shared by later callers in the process, so a test
// must not lock or change it.
std::shared_ptr<vault::VaultState> unlocked_vault() {
  // Declared before the vault so that it is destroyed after it: function statics go in reverse
  // order of construction.
  static tamsu::testing::TempDir profile;
  static std::shared_ptr<vault::VaultState> vault = [] {
    auto opened = std::make_shared<vault::VaultState>();
    // create_vault takes this lock object, so it is acquired first and held until the lambda
    // returns.
    auto lifecycle = opened->lock_lifecycle();
    EXPECT_TRUE(
        vault::create_vault(lifecycle, profile.path(), *opened, "Vq7-plinth-Marrow-9zebra-quill"));
    return opened;
  }();
  return vault;
}

// The rows show the precedence. A question already pending exits, whatever else is set; next a
// locked vault exits even when minimising was chosen; then the stored choice decides; with no
// choice, main is presented and the page is asked.
TEST(CloseRequest, DecisionTable) {
  struct Case {
    const char* name;
    bool prompt_pending;
    bool unlocked;
    std::optional<bool> minimize_on_close;
    bool kept;
    WindowOps ops;
    // The question's payload; empty when none is asked.
    std::string asks;
    bool tray = true;
  };
  const Case cases[] = {
      {"prompt pending", true, true, std::nullopt, false, {"exit:0"}, ""},
      {"vault locked", false, false, true, false, {"exit:0"}, ""},
      {"quit chosen", false, true, false, false, {"exit:0"}, ""},
      {"minimise chosen", false, true, true, true, {"minimize:main"}, ""},
      {"ask",
       false,
       true,
       std::nullopt,
       true,
       {"hide:mini", "show:main", "focus:main"},
       R"({"tray":true})"},
      // The question tells where a minimised Tamsu is found without a tray.
      {"ask without a tray",
       false,
       true,
       std::nullopt,
       true,
       {"hide:mini", "show:main", "focus:main"},
       R"({"tray":false})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SettingsProfile profile("host");
    InMemoryShell& shell = profile.shell;
    shell.add_window("main");
    // For the locked case no VaultState is registered at all, which counts as locked.
    if (c.unlocked) shell.states().manage(unlocked_vault());
    // The settings are stored before wiring, because the close decision works from the choice held
    // in memory.
    ASSERT_TRUE(testing::change_machine_settings(*profile.state, [&](records::MachineSettings& m) {
      m.minimize_on_close = c.minimize_on_close;
      m.show_tray_icon = c.tray;
    }));
    wire_window_logic(shell);
    // The flag belongs to a state that wiring registers, so it can only be set after it.
    shell.states().get<ClosePromptPending>()->pending.store(c.prompt_pending);
    // Wiring may record operations of its own; only those after this point belong to the close
    // request.
    const std::size_t before = shell.window_operations().size();

    EXPECT_EQ(shell.request_close("main"), c.kept);
    const WindowOps all = shell.window_operations();
    EXPECT_EQ(WindowOps(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.ops);
    std::string asked;
    for (const auto& event : shell.events()) {
      if (event.name == "tamsu://close/ask" && event.target == "main") asked = event.payload;
    }
    EXPECT_EQ(asked, c.asks);
    // Asking sets the flag, so a second close request while the question is open exits. Exiting
    // does not clear a flag that was already set.
    EXPECT_EQ(shell.states().get<ClosePromptPending>()->pending.load(),
              !c.asks.empty() || c.prompt_pending);
  }
}

// The decision reads the choice kept in memory: a save announced later is
// followed, and a file changed behind the program's back is not read on
// the window thread.
TEST(CloseRequest, FollowsTheAnnouncedChoiceWithoutReadingTheFile) {
  testing::SettingsProfile profile("host");
  InMemoryShell& shell = profile.shell;
  shell.add_window("main");
  shell.states().manage(unlocked_vault());
  ASSERT_TRUE(testing::change_machine_settings(
      *profile.state, [](records::MachineSettings& m) { m.minimize_on_close = true; }));
  wire_window_logic(shell);
  EXPECT_TRUE(shell.request_close("main"));
  // Only the event says false here; the stored settings still say true. The next request exits,
  // which shows that the announced value is the one used.
  ASSERT_TRUE(shell.emit_all("machine-settings:changed",
                             R"({"machine":"host","settings":{"minimize_on_close":false}})"));
  EXPECT_FALSE(shell.request_close("main"));
  // An explicit null clears the choice, so the user is asked again. A payload that cannot be
  // parsed keeps the previous choice, passed as the second argument.
  EXPECT_EQ(minimize_on_close_announced(R"({"settings":{"minimize_on_close":null}})", false),
            std::nullopt);
  EXPECT_EQ(minimize_on_close_announced("not json", true), true);
}

}  // namespace
}  // namespace tamsu::app
