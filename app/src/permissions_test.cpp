/*
 * Checks the permission tables and both command checks against the application's real constants.
 * Tests of the built-in grants share one authority, and most of them go through refusal, which
 * turns an answer into text. The others start from application_capability, change its permissions
 * and build tables of their own. Expected keys and names are written out, so a grant added or
 * removed by accident shows up as a difference.
 */
#include "tamsu/app/permissions.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

// Built on first use and then shared, which works because the tests only read it. An id in the
// capability that does not resolve aborts the whole test run here.
const PermissionAuthority& authority() {
  static const PermissionAuthority built = application_permission_authority();
  return built;
}

// Passes one label as both window and webview. The application's entries name no webviews, so the
// window label decides. Success becomes the word allowed, which lets a case table hold one
// expected text for either result.
std::string refusal(std::string_view key, std::string_view window,
                    CallerOrigin origin = CallerOrigin::Local) {
  auto checked = authority().check(key, origin, window, window);
  return checked ? std::string("allowed") : checked.error();
}

TEST(GrantTable, GrantsTheThreeWindowsWhatTheInterfaceCallsAndNothingElse) {
  const GrantTable& grants = authority().grants();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : grants) {
    keys.push_back(key);
    // An empty entry list would give the loop below nothing to compare, and the key would look
    // granted although check refuses it.
    ASSERT_FALSE(entries.empty()) << key;
    for (const GrantEntry& entry : entries) {
      EXPECT_EQ(entry,
                (GrantEntry{CallerOrigin::Local, {"main", "mini", "reminder"}, {}, std::nullopt}))
          << key;
    }
  }
  // Vector equality also compares order, so the list follows the table's iteration order, sorted
  // by key. The commands have their underscores here, unlike the permission ids that led to them.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "plugin:clipboard-manager|write_text", "plugin:event|listen",
                      "plugin:event|unlisten", "plugin:webview|set_webview_zoom",
                      "plugin:window|internal_toggle_maximize", "plugin:window|set_theme",
                      "plugin:window|start_dragging", "plugin:window|theme"}));
  EXPECT_TRUE(authority().denies().empty());
}

// Covers the recursion in Resolver::add, which the application's own capability does not use
// because it names single permissions only.
TEST(GrantTable, DefaultSetsResolveThroughTheCatalogue) {
  // The core default set stands for the nine module defaults, which name
  // their commands' allow permissions.
  Capability capability = application_capability();
  capability.permissions = {"core:default", "clipboard-manager:allow-write-text"};
  auto tables = build_grant_tables(permission_catalogue(), capability);
  ASSERT_TRUE(tables) << tables.error();
  std::map<std::string, int> per_module;
  // Cuts the module name out of the key. The prefix plugin: is 7 characters long, and in
  // plugin:app|version the bar stands at position 10, so the 3 characters app remain.
  for (const auto& [key, entries] : tables->grants) per_module[key.substr(7, key.find('|') - 7)]++;
  // Where the defaults are chosen by hand the count is below the full list: app has 8 of its 16
  // commands. Where the default covers everything, as in menu with 22, a new command in the
  // catalogue changes the number here.
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                    {"clipboard-manager", 1},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
  EXPECT_TRUE(tables->grants.contains("plugin:app|shell_version"));
  // set_size is a command of the window module but not one of its defaults, so it must not arrive
  // through the set.
  EXPECT_FALSE(tables->grants.contains("plugin:window|set_size"));
}

TEST(GrantTable, CatalogueListsEachCommandAsAllowAndDenyPermissions) {
  PermissionCatalogue catalogue = permission_catalogue();
  std::set<std::string> manifests;
  for (const auto& [name, manifest] : catalogue) manifests.insert(name);
  // Twelve modules and the grouping core manifest make thirteen names.
  EXPECT_EQ(manifests, (std::set<std::string>{"clipboard-manager", "core", "core:app", "core:event",
                                              "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview",
                                              "core:window", "dialog", "global-shortcut"}));
  const ModuleManifest& clipboard = catalogue.at("clipboard-manager");
  EXPECT_TRUE(clipboard.default_set.empty());
  // at throws when the id is missing, so a change in how ids are spelled fails the test too. The
  // stored command keeps its underscore while the id has hyphens.
  EXPECT_EQ(clipboard.permissions.at("allow-write-text").allow,
            std::vector<std::string>{"write_text"});
  EXPECT_EQ(clipboard.permissions.at("deny-write-secret").deny,
            std::vector<std::string>{"write_secret"});
  // The order is compared as well: it is that of the hand-written defaults, not that of the
  // command list, which has open before save.
  EXPECT_EQ(catalogue.at("dialog").default_set,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
  EXPECT_EQ(catalogue.at("core").default_set.front(), "core:path:default");
}

// The ids before the added one all resolve, so this shows that a single bad id at the end fails
// the whole build. The error is that id exactly as the capability wrote it.
TEST(GrantTable, UnknownPermissionFailsTheBuild) {
  Capability capability = application_capability();
  capability.permissions.push_back("core:window:allow-fly");
  auto tables = build_grant_tables(permission_catalogue(), capability);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error(), "core:window:allow-fly");
}

// The cases cover catalogue commands that the capability does not name, a module that does not
// exist, unknown window labels, granted commands, and keys without the module prefix. The last
// key, plain plugin, has no colon and therefore counts as an application command.
TEST(AclCheck, RefusesWhatIsNotGrantedWithTheKeyInTheText) {
  struct Case {
    std::string_view key;
    std::string_view window;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plugin:window|set_size", "main", "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|close", "main", "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|hide", "main", "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|show", "main", "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|set_focus", "main", "Command plugin:window|set_focus not allowed by ACL"},
      {"plugin:window|set_always_on_top", "main",
       "Command plugin:window|set_always_on_top not allowed by ACL"},
      {"plugin:window|create", "main", "Command plugin:window|create not allowed by ACL"},
      {"plugin:dialog|open", "main", "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|message", "mini", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:global-shortcut|register", "main",
       "Command plugin:global-shortcut|register not allowed by ACL"},
      {"plugin:clipboard-manager|read_text", "main",
       "Command plugin:clipboard-manager|read_text not allowed by ACL"},
      {"plugin:clipboard-manager|write_secret", "main",
       "Command plugin:clipboard-manager|write_secret not allowed by ACL"},
      {"plugin:app|exit", "main", "Command plugin:app|exit not allowed by ACL"},
      {"plugin:app|app_hide", "main", "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:webview|create_webview_window", "main",
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:no-such|thing", "main", "Command plugin:no-such|thing not allowed by ACL"},
      // Nothing the interface does not call, however harmless.
      {"plugin:window|title", "main", "Command plugin:window|title not allowed by ACL"},
      {"plugin:app|version", "main", "Command plugin:app|version not allowed by ACL"},
      {"plugin:event|emit", "main", "Command plugin:event|emit not allowed by ACL"},
      {"plugin:menu|new", "main", "Command plugin:menu|new not allowed by ACL"},
      {"plugin:tray|set_icon", "main", "Command plugin:tray|set_icon not allowed by ACL"},
      // Another window label cannot call a single module command.
      {"plugin:event|listen", "settings", "Command plugin:event|listen not allowed by ACL"},
      {"plugin:window|theme", "", "Command plugin:window|theme not allowed by ACL"},
      // Granted to all three windows alike, also what their screens never use.
      {"plugin:clipboard-manager|write_text", "reminder", "allowed"},
      {"plugin:webview|set_webview_zoom", "mini", "allowed"},
      {"plugin:window|internal_toggle_maximize", "mini", "allowed"},
      {"plugin:event|listen", "main", "allowed"},
      {"plugin:event|unlisten", "reminder", "allowed"},
      {"plugin:window|theme", "mini", "allowed"},
      {"plugin:window|set_theme", "main", "allowed"},
      {"plugin:window|start_dragging", "reminder", "allowed"},
      // Application commands never pass through the module check.
      {"reset_vault", "settings", "allowed"},
      {"show_main_window", "", "allowed"},
      {"plugin", "nowhere", "allowed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.key, c.window), c.expected) << c.key << " from " << c.window;
}

// The entries carry the Local origin, so a remote caller matches none of them even with a granted
// key and a known window label. build_info has no module prefix, so its origin is not looked at
// here.
TEST(AclCheck, RemotePagesGetNoModuleCommand) {
  EXPECT_EQ(refusal("plugin:event|listen", "main", CallerOrigin::Remote),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(refusal("build_info", "main", CallerOrigin::Remote), "allowed");
}

// The added id leaves the allow for set_theme in place. The same key then stands in both tables,
// and only the order inside check decides.
TEST(AclCheck, DenyTableWinsOverGrants) {
  Capability capability = application_capability();
  capability.permissions.push_back("core:window:deny-set-theme");
  auto tables = build_grant_tables(permission_catalogue(), capability);
  ASSERT_TRUE(tables);
  PermissionAuthority denying(std::move(*tables));
  EXPECT_FALSE(denying.check("plugin:window|set_theme", CallerOrigin::Local, "main", "main"));
  // A deny covers its own command only, so the neighbouring theme stays granted to the same
  // window.
  EXPECT_TRUE(denying.check("plugin:window|theme", CallerOrigin::Local, "main", "main"));
}

// Each row states the answer for both small windows, and the main window must accept every row.
// Names on neither list, such as a_command_added_later, are refused to the small windows without
// needing an entry anywhere.
TEST(WindowCommands, SmallWindowsCallOnlyWhatTheirViewsUse) {
  struct Case {
    const char* command;
    bool mini;
    bool reminder;
  };
  const Case cases[] = {
      {"show_main_window", true, false},
      {"pause_recording", true, false},
      {"resume_recording", true, false},
      {"finish_recording", true, false},
      {"list_audio_sources", true, false},
      {"start_recording", true, false},
      {"recording_snapshot", true, false},
      {"read_live_transcript", true, false},
      {"read_live_names", false, false},
      {"read_session", false, false},
      {"reminder_payload", false, true},
      {"reminder_action", false, true},
      {"machine_settings", true, true},
      {"reduce_transparency", true, true},
      {"build_info", true, true},
      {"stop_recording", false, false},
      {"cancel_recording", false, false},
      {"update_machine_settings", false, false},
      {"calibrate_speech_level", false, false},
      {"reset_vault", false, false},
      {"delete_session", false, false},
      {"a_command_added_later", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_window_command("mini", c.command).has_value(), c.mini) << c.command;
    EXPECT_EQ(check_window_command("reminder", c.command).has_value(), c.reminder) << c.command;
    EXPECT_TRUE(check_window_command("main", c.command)) << c.command;
  }
  auto refused = check_window_command("reminder", "cancel_recording");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command cancel_recording not allowed by ACL");
  // A page's huge command name is not echoed whole.
  auto huge = check_window_command("mini", std::string(1 << 20, 'x'));
  ASSERT_FALSE(huge);
  // The name is 1 << 20, or 1048576, bytes long. The text keeps the first 120 characters and
  // states the full size.
  EXPECT_EQ(huge.error(),
            "Command " + std::string(120, 'x') + "… (1048576 bytes) not allowed by ACL");
}

}  // namespace
}  // namespace tamsu::app
