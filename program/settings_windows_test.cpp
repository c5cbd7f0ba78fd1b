// The unlock screen and the settings of the profile and the assistant
// endpoint in the real program's window under Xvfb, driven by
// WebKitWebDriver as a user clicks and types; each failure comes from a
// real condition (a folder where the vault's kind file belongs, a
// settings folder or file, or the profile folder, that the file system
// will not change, a port another program holds).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell::settings_windows {
namespace {

using namespace testing::window_test_names;

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "Heron Quarry Velvet 4mx!";
// A failure the open section of Settings announces (the frame's banners
// are alerts too).
constexpr const char* kSectionAlert = ".settings-section [role=\"alert\"]";
constexpr const char* kMcpSwitch =
    "button[role=\"switch\"][aria-label=\"Enable the local MCP server\"]";

class SettingsWindows : public testing::OwnDesktopTest {
 protected:
  SettingsWindows() : OwnDesktopTest("settings-windows") {}

  void TearDown() override {
    driver_.reset();
    sound_.reset();
    desktop_.reset();
    for (const fs::path& held : immutable_) set_immutable(held, false);
  }

  // A fresh machine-mode profile whose machine settings take `patch` (a
  // JSON object) before the frame loads, in the small window, at the
  // Settings section `name`.
  void open_small_section(const std::string& name, const std::string& patch) {
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep, [&] {
      const std::string set =
          page_invoke(*driver_, "update_machine_settings", R"({"patch":)" + patch + "}");
      ASSERT_EQ(set.find("rejected"), std::string::npos) << set;
    });
    if (HasFatalFailure()) return;
    make_small();
    if (HasFatalFailure()) return;
    testing::open_settings_section(*driver_, name, kStep);
  }

  // The automation program started on a fresh profile, at `name` as
  // open_small_section leaves it.
  void start_at_small_section(const std::string& name, const std::string& patch) {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    open_small_section(name, patch);
  }

  // The text of the first element `css` finds, or null.
  std::string text_of(const std::string& css) {
    return answer_text(driver_->execute("return document.querySelector(" + js_string(css) +
                                        ")?.textContent ?? null"));
  }

  // This computer's settings file in the profile.
  fs::path machine_settings_file() {
    for (const auto& entry : fs::directory_iterator(profile_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("settings.") && name.ends_with(".json") && name != "settings.json")
        return entry.path();
    }
    return {};
  }

  std::vector<fs::path> immutable_;
};

// A passphrase profile whose kind file cannot be read (a folder stands in
// its place) opens on the plain unlock screen, which asks for the
// passphrase and says nothing is wrong; a switch under "Open a different
// profile…" that cannot be saved is refused, and the refusal is announced
// as an alert; the passphrase then opens the vault.
TEST_F(SettingsWindows, TheUnlockScreenAsksForThePassphraseAndAnnouncesARefusedSwitch) {
  start_program(TAMSU_AUTOMATION_PROGRAM);
  if (HasFatalFailure()) return;
  ASSERT_EQ(page_invoke(*driver_, "init_vault_machine_mode"), "null");
  ASSERT_EQ(page_invoke(*driver_, "switch_vault_mode",
                        fmt::format(R"({{"newPassphrase":{},"currentPassphrase":null}})",
                                    js_string(kPassphrase))),
            "\"passphrase\"");
  testing::pass_first_run(*driver_, profile_.path(), kStep);
  if (HasFatalFailure()) return;
  // Started again on the folder the bootstrap names, without
  // TAMSU_PROFILE_DIR: with it set, a switch is refused before anything is
  // written.
  driver_.reset();
  ASSERT_TRUE(testing::until_the_profile_is_free(profile_.path(), std::chrono::seconds(60)))
      << "the program before still holds the profile";
  auto again = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM,
                                {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  ASSERT_TRUE(again) << again.error();
  driver_ = std::move(*again);
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.wait_until(testing::kReady, testing::kLoad));
  make_small();
  if (HasFatalFailure()) return;

  ASSERT_EQ(page_invoke(driver, "lock_vault"), "null");
  const fs::path kind = profile_.path() / "keys.vault.kind";
  fs::remove(kind);
  fs::create_directory(kind);
  ASSERT_TRUE(driver.execute("location.reload(); return true"));
  reach(css_present("[data-gate=\"unlock\"]") + " && " +
            text_present("Enter your vault passphrase.").substr(7),
        "unlock-plain");
  EXPECT_EQ(page_invoke(driver, "vault_trust").find(R"("kind":"passphrase")"), 1u);
  EXPECT_FALSE(driver.wait_until(css_present("[data-gate=\"unlock\"] [role=\"alert\"]"),
                                 std::chrono::milliseconds(0)))
      << text_of("[data-gate=\"unlock\"] [role=\"alert\"]");

  // The folder of the bootstrap file the switch rewrites will not take a
  // new file: the switch to an empty folder is refused.
  fs::path bootstrap;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
    if (entry.path().filename() == "bootstrap.json") bootstrap = entry.path();
  ASSERT_FALSE(bootstrap.empty());
  if (!set_immutable(bootstrap.parent_path(), true)) GTEST_SKIP() << "chattr +i is not available";
  immutable_.push_back(bootstrap.parent_path());
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  click_button(driver, "Open a different profile…");
  const std::string refused = css_present("[data-gate=\"unlock\"] [role=\"alert\"]") + " && " +
                              button_present("Open a different profile…").substr(7);
  testing::answer_folder_chooser(*desktop_, driver, home_ / "x11.out", elsewhere, refused);
  if (HasFatalFailure()) return;
  reach(refused, "unlock-switch-refused");
  EXPECT_NE(text_of("[data-gate=\"unlock\"] [role=\"alert\"]").find("(TAMSU-E0"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(page_invoke(driver, "bootstrap_status").find(js_string(profile_.path().string())),
            std::string::npos);

  append_text(driver, "#unlock-passphrase", kPassphrase);
  click_button(driver, "Unlock");
  reach(testing::kFrameShown, "unlocked");
}

// Settings → MCP: turned on while another program holds its port, the
// section says why and shows the server as it is (stopped, its connect
// command at hand, the vault being open); turned off while the settings
// file cannot be replaced, the switch stays on with the server running.
TEST_F(SettingsWindows, TheMcpSectionShowsTheServerAsItIsWhenAStepFails) {
  testing::HeldPort held;
  ASSERT_NE(held.port, 0);
  start_at_small_section("MCP", fmt::format(R"({{"nerd_mode":true,"mcp_port":{}}})", held.port));
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.wait_until(css_present(kMcpSwitch + std::string(":not([disabled])")), kStep));

  click_css(driver, kMcpSwitch);
  reach(css_present(kSectionAlert) + " && " +
            css_present(kMcpSwitch + std::string(":not([disabled])")).substr(7),
        "mcp-port-held");
  // Said as the port it is, not as a file that could not be written.
  EXPECT_EQ(text_of(kSectionAlert),
            fmt::format("\"Port {} is already in use — pick another.\"", held.port));
  EXPECT_EQ(text_of("[data-testid=\"mcp-status\"]"),
            "\"Not running — check the log (port conflict?).\"");
  EXPECT_FALSE(driver.wait_until(text_present("Unlock the vault to reveal the connect command"),
                                 std::chrono::milliseconds(0)));
  EXPECT_TRUE(driver.wait_until(button_present("Copy command"), std::chrono::milliseconds(0)));
  EXPECT_NE(page_invoke(driver, "mcp_status").find(R"("running":false)"), std::string::npos);

  // The port let go: off and on again, the server runs.
  held.close();
  click_css(driver, kMcpSwitch);
  ASSERT_TRUE(
      driver.wait_until("const s = document.querySelector(" + js_string(kMcpSwitch) +
                            "); return s.getAttribute('aria-checked') === 'false' && !s.disabled",
                        kStep));
  click_css(driver, kMcpSwitch);
  const std::string running = fmt::format("Running at http://127.0.0.1:{}/mcp", held.port);
  reach(text_present(running) + " && !document.querySelector(" + js_string(kSectionAlert) + ")",
        "mcp-running");

  // Turning it off saves the setting first: refused, the switch and the
  // server stay on.
  const fs::path settings = machine_settings_file();
  ASSERT_FALSE(settings.empty());
  if (!set_immutable(settings, true)) GTEST_SKIP() << "chattr +i is not available here";
  immutable_.push_back(settings);
  click_css(driver, kMcpSwitch);
  reach(css_present(kSectionAlert) + " && " +
            css_present(kMcpSwitch + std::string("[aria-checked=\"true\"]:not([disabled])"))
                .substr(7),
        "mcp-off-refused");
  EXPECT_TRUE(driver.wait_until(text_present(running), std::chrono::milliseconds(0)));
  EXPECT_NE(page_invoke(driver, "mcp_status").find(R"("running":true)"), std::string::npos);
}

// Settings → Profile at 800×600: a move the program refuses (its folder is
// set by TAMSU_PROFILE_DIR) is announced, in sight of the button that
// asked for it, and nothing moves.
TEST_F(SettingsWindows, ARefusedMoveOfTheProfileIsAnnouncedInSight) {
  start_at_small_section("Profile", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.wait_until(button_present("Move profile…"), kStep));

  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  click_button(driver, "Move profile…");
  const std::string asked = text_present("Move all data to " + elsewhere.string() + "?");
  testing::answer_folder_chooser(*desktop_, driver, home_ / "x11.out", elsewhere, asked);
  if (HasFatalFailure()) return;
  reach(asked, "profile-move-asked");
  testing::click_element(
      driver, "xpath", "//*[contains(@class, 'modal')]//button[normalize-space()='Move profile']");
  reach(css_present(kSectionAlert) + " && " + button_present("Move profile…").substr(7),
        "profile-move-refused");
  EXPECT_NE(text_of(kSectionAlert).find("TAMSU_PROFILE_DIR"), std::string::npos)
      << text_of(kSectionAlert);
  // Where the user looks: inside the window, not below the section's end.
  EXPECT_EQ(answer_text(driver.execute(
                "const r = document.querySelector(" + js_string(kSectionAlert) +
                ").getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight")),
            "true");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Settings → Calendars at 800×600: a feed subscribed by typing, refreshed
// with a second feed that fails; the table and the failure line keep every
// control in sight and no text cut (each screenshot is held to the layout
// check).
TEST_F(SettingsWindows, CalendarSubscriptionsFitTheSmallWindow) {
  http::testing::TestServer server({.tls = false});
  server.serve("/work.ics", {.body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"});
  server.serve("/gone.ics", {.status = 404});
  start_at_small_section("Calendars", R"({"nerd_mode":false})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const auto add = [&](const std::string& name, const std::string& url) {
    testing::fill_field(driver, "[data-section=\"Calendars\"] input[type=\"text\"]", name);
    testing::fill_field(driver, "[data-section=\"Calendars\"] input[type=\"url\"]", url);
    click_button(driver, "Add subscription");
  };
  add("Team meetings of the product group", server.url("/work.ics"));
  reach(text_present("Team meetings of the product group"), "calendars-small-added");
  add("Old", server.url("/gone.ics"));
  reach(text_present("Old"), "calendars-small-two");
  click_button(driver, "↻ Refresh now");
  reach(text_present("Old: HTTP 404"), "calendars-small-refreshed");
  ASSERT_TRUE(driver.execute(
      "document.querySelector('.cal-table tbody tr:last-child').scrollIntoView({block: 'end'});"
      "return true"));
  testing::save_screenshot(driver, testing::shots_folder("settings-windows"),
                           "calendars-small-table");
}

// Settings → Tags: a colour typed into the field by hand passes through
// shorter ones (#123 on the way to #123456). Half typed, the field says
// "invalid hex" and Save waits; typed whole, the colour is saved and is
// the tag's colour when the page is loaded again.
TEST_F(SettingsWindows, AColourTypedForATagIsSavedOnlyWholeAndOutlivesAReload) {
  start_at_small_section("Tags", R"({"nerd_mode":false})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const std::string name = "[data-section=\"tags\"] input[placeholder=\"e.g. Weekly stand-up\"]";
  const std::string hex = "[data-section=\"tags\"] .color-picker__hex";
  testing::fill_field(driver, name, "Planning");
  testing::fill_field(driver, hex, "#12345");
  reach(text_present("invalid hex") + " && !" + button_present("Save").substr(7),
        "tags-colour-half-typed");
  append_text(driver, hex, "6");
  ASSERT_TRUE(driver.wait_until(button_present("Save"), kStep));
  click_button(driver, "Save");
  reach(text_present("Tag \"Planning\" created."), "tags-colour-saved");
  EXPECT_NE(page_invoke(driver, "list_tags").find(R"("color_hex":"#123456")"), std::string::npos);

  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(testing::kFrameShown, testing::kLoad));
  testing::open_settings_section(driver, "Tags", kStep);
  if (HasFatalFailure()) return;
  testing::click_element(
      driver, "xpath",
      "//div[@data-section='tags']//button[contains(normalize-space(), 'Planning')]");
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector(" + js_string(hex) + ")?.value === '#123456'", kStep))
      << text_of(hex);
  EXPECT_EQ(answer_text(driver.execute(
                "return document.querySelector('[data-section=\"tags\"] .tag-swatch')"
                ".style.getPropertyValue('--tag-color').trim()")),
            R"("#123456")");
  shot("tags-colour-after-reload");
}

// Settings → Recordings in Nerd Mode: the speaking level of the test sound
// server's microphone set by hand, then moved with the arrow keys as a
// keyboard user does, is saved when the key is let go and still reads the
// same once the page is loaded again.
TEST_F(SettingsWindows, ASpeakingLevelMovedWithTheArrowKeysIsSavedAndOutlivesAReload) {
  start_program_with_sound(TAMSU_AUTOMATION_PROGRAM);
  if (HasFatalFailure()) return;
  open_small_section("Recordings", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const std::string line = "[data-testid=\"speech-level\"]";
  const auto line_reads = [&](const std::string& text) {
    return "return document.querySelector(" + js_string(line) +
           ")?.textContent === " + js_string(text);
  };
  ASSERT_TRUE(
      driver.wait_until(css_present("button[aria-label=\"Microphone to measure\"]"), kStep));
  click_css(driver, "button[role=\"switch\"][aria-label=\"Manual override\"]");
  ASSERT_TRUE(driver.wait_until(line_reads("Speech level: -20.0 dBFS (manual override)"), kStep))
      << text_of(line);
  ASSERT_TRUE(driver.execute(
      "document.querySelector('input[aria-label=\"Speaking level\"]').focus(); return true"));
  testing::press_key(driver, "\xEE\x80\x92");  // ArrowLeft
  reach(line_reads("Speech level: -20.1 dBFS (manual override)"), "speaking-level-by-keys");

  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(testing::kFrameShown, testing::kLoad));
  testing::open_settings_section(driver, "Recordings", kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(line_reads("Speech level: -20.1 dBFS (manual override)"), kStep))
      << text_of(line);
}

// Settings → Providers from the keyboard alone: a keyless provider on the
// fake provider server configured by Enter, typing and Tab, each step
// leaving the focus where the keyboard goes on (the base URL, the model,
// the card's Edit once saved), never on the page's start.
TEST_F(SettingsWindows, AKeylessProviderIsConfiguredFromTheKeyboardAlone) {
  providers_http::testing::FakeProviderServer fake;
  fake.set_models({"llama-a", "llama-b"});
  start_at_small_section("Providers", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  constexpr const char* kTab = "\xEE\x80\x84";
  constexpr const char* kEnter = "\xEE\x80\x87";
  const auto focus_is = [&](const std::string& css) {
    return "return document.activeElement === document.querySelector(" + js_string(css) + ")";
  };
  const auto focused = [&] {
    return answer_text(driver.execute(
        "const e = document.activeElement; return e.tagName + ' ' + (e.textContent || "
        "e.getAttribute('aria-label') || '')"));
  };
  const std::string card = "[data-provider=\"ollama\"]";
  ASSERT_TRUE(driver.execute("document.querySelector(" + js_string(card + " button") +
                             ").focus(); return true"));
  testing::press_key(driver, kEnter);
  const std::string base = card + "[data-step=\"1\"] input";
  ASSERT_TRUE(driver.wait_until(focus_is(base), kStep)) << focused();
  append_text(driver, base, fake.base_url());
  testing::press_key(driver, kTab);
  ASSERT_TRUE(driver.wait_until(focus_is(card + " .btn--primary"), kStep)) << focused();
  testing::press_key(driver, kEnter);
  ASSERT_TRUE(driver.wait_until(focus_is(card + "[data-step=\"2\"] [aria-label=\"Model\"]"), kStep))
      << focused();
  shot("provider-keys-step-2");
  // The custom name, the context length, then Save.
  for (int i = 0; i < 3; ++i) testing::press_key(driver, kTab);
  ASSERT_TRUE(driver.wait_until(focus_is(card + " .btn--primary"), kStep)) << focused();
  testing::press_key(driver, kEnter);
  ASSERT_TRUE(driver.wait_until(focus_is(card + ":not([data-step]) [data-opens-editor]"), kStep))
      << focused();
  reach(text_present("model: llama-a"), "provider-keys-saved");
  const std::string listed = page_invoke(driver, "list_providers");
  EXPECT_NE(listed.find(R"("has_key":false,"model":"llama-a","name":"ollama")"), std::string::npos)
      << listed;
}

// Settings → Providers: LM Studio's context length is read for the model
// its test chose, and the server answers slowly; a model typed meanwhile
// keeps the field empty, so a length read for another model is neither
// shown for it nor saved with it.
TEST_F(SettingsWindows, ALateContextLengthStaysWithTheModelItWasReadFor) {
  providers_http::testing::FakeProviderServer fake;
  fake.set_models({"llama-a"});
  fake.set_lm_studio_models(R"({"data":[{"id":"llama-a","loaded_context_length":32768}]})");
  fake.set_latency(std::chrono::milliseconds(1500));
  start_at_small_section("Providers", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const std::string card = "[data-provider=\"lm_studio\"]";
  const std::string context = card + " input[inputmode=\"numeric\"]";
  testing::click_element(driver, "xpath",
                         "//*[@data-provider='lm_studio']//button[normalize-space()='Configure']");
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"1\"] input"), kStep));
  testing::fill_field(driver, card + "[data-step=\"1\"] input", fake.base_url());
  testing::click_css(driver, card + " .btn--primary");
  // Step 2 once the listing answers; the length is asked then, 1.5 s out.
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"2\"]"), kStep));
  testing::fill_field(driver, card + " [aria-label=\"Custom model name\"]", "llama-b");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  reach("return document.querySelector(" + js_string(context) + ")?.value === ''",
        "provider-late-context");
  testing::click_css(driver, card + " .btn--primary");
  reach(text_present("model: llama-b"), "provider-late-context-saved");
  const std::string listed = page_invoke(driver, "list_providers");
  EXPECT_NE(listed.find(R"("model":"llama-b","name":"lm_studio")"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("32768"), std::string::npos) << listed;
}

// Settings → Profile: a passphrase change confirmed with Enter, and Enter
// pressed twice more while the vault's key derivation runs, is made once
// and said to be made; the page said the old passphrase was wrong (a
// second change, sent with it after the first had gone through) and
// nothing of the change itself.
TEST_F(SettingsWindows, APassphraseChangeEnteredThriceIsMadeOnceAndSaysSo) {
  start_at_small_section("Profile", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const std::string first = "Otter Maple Lantern 9qz!";
  const std::string second = "Velvet Harbor Quince 7w#";
  ASSERT_EQ(page_invoke(driver, "switch_vault_mode",
                        fmt::format(R"({{"newPassphrase":{},"currentPassphrase":null}})",
                                    js_string(first))),
            "\"passphrase\"");
  // The panel reads the vault's kind when it opens.
  testing::open_settings_section(driver, "Display", kStep);
  testing::open_settings_section(driver, "Profile", kStep);
  ASSERT_TRUE(driver.wait_until(button_present("Change passphrase…"), kStep));
  click_button(driver, "Change passphrase…");
  const std::string form = "[data-form=\"change\"] input[placeholder=";
  append_text(driver, form + "\"Current passphrase\"]", first);
  append_text(driver, form + "\"New passphrase\"]", second);
  append_text(driver, form + "\"Confirm new passphrase\"]", second);
  constexpr const char* kEnter = "\xEE\x80\x87";
  for (int i = 0; i < 3; ++i) testing::press_key(driver, kEnter);
  reach(text_present("✓ Passphrase changed."), "passphrase-entered-thrice",
        std::chrono::seconds(30));
  // A second change would be refused a moment after the first's answer.
  EXPECT_FALSE(
      driver.wait_until(css_present("[data-vault] .meta--danger"), std::chrono::seconds(3)))
      << text_of("[data-vault] .meta--danger");
  ASSERT_EQ(page_invoke(driver, "lock_vault"), "null");
  EXPECT_EQ(
      page_invoke(driver, "unlock_vault", fmt::format(R"({{"passphrase":{}}})", js_string(second))),
      "null");
}

// Settings → Integrations and the Workflows page at 800×600: a
// destination typed in with a bearer token, an address the program refuses
// and then one it takes, and a workflow made on the page that sends to it;
// the editors, the refusal and the lists keep every control in sight and
// no text cut.
TEST_F(SettingsWindows, ADestinationAndAWorkflowMadeByHandFitTheSmallWindow) {
  start_at_small_section("Integrations", R"({"nerd_mode":true})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  click_button(driver, "+ Add destination");
  ASSERT_TRUE(driver.wait_until(css_present("[data-editor=\"new\"]"), kStep));
  testing::fill_field(driver, "[data-editor=\"new\"] input[type=\"text\"]",
                      "Team hook of the product group");
  testing::fill_field(driver, "[data-editor=\"new\"] input[type=\"url\"]",
                      "http://hooks.example.com/a/rather/long/path/to/the/receiving/endpoint");
  testing::click_element(driver, "xpath", "//label[normalize-space()='bearer token']/input");
  ASSERT_TRUE(
      driver.wait_until(css_present("[data-editor=\"new\"] input[type=\"password\"]"), kStep));
  testing::fill_field(driver, "[data-editor=\"new\"] input[type=\"password\"]", "t-123");
  reach(css_present("[data-editor=\"new\"]"), "integrations-small-editor");
  click_button(driver, "Save");
  reach(css_present(kSectionAlert), "integrations-small-refused");
  testing::fill_field(driver, "[data-editor=\"new\"] input[type=\"url\"]",
                      "https://hooks.example.com/a/rather/long/path/to/the/receiving/endpoint");
  click_button(driver, "Save");
  reach(text_present("auth: bearer"), "integrations-small-saved");

  // On the Workflows page, a workflow with a condition and two steps, one
  // sending to that destination.
  const auto choose = [&](const std::string& select, const std::string& option) {
    click_css(driver, "button[aria-label=\"" + select + "\"]");
    testing::click_element(driver, "xpath",
                           "//li[@role='option'][normalize-space()='" + option + "']");
  };
  click_css(driver, ".rail [data-nav=\"tasks\"]");
  ASSERT_TRUE(driver.wait_until(text_present("No workflows yet"), kStep));
  click_button(driver, "New workflow");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Name\"]"), kStep));
  testing::fill_field(driver, "input[aria-label=\"Name\"]",
                      "Tell the whole product team what was decided");
  choose("Trigger", "Recording finalized");
  click_button(driver, "+ condition");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Condition value\"]"), kStep));
  testing::fill_field(driver, "input[aria-label=\"Condition value\"]", "planning");
  click_button(driver, "+ step");
  click_button(driver, "Send to destination");
  ASSERT_TRUE(driver.wait_until(text_present("Send to"), kStep));
  click_button(driver, "+ step");
  click_button(driver, "Run prompt");
  reach(css_present("button[aria-label=\"Prompt\"]"), "workflows-small-editor");
  click_button(driver, "Save");
  reach(text_present("2 steps"), "workflows-small-list");
}

// Settings → Mobile Sync at 800×600: while its state is read it says
// Loading… in place of its controls. A read that fails is said without
// Loading… beside it: the profile's folder takes no new file, so the
// computer's sync identity cannot be made (the write is retried for some
// four seconds). Once the folder takes files again the section offers
// pairing, and the pairing code shown by its button keeps its key, its
// warning and its Cancel in sight and uncut.
TEST_F(SettingsWindows, MobileSyncSaysLoadingThenItsFailureAndThePairingCodeFits) {
  testing::HeldPort held;
  ASSERT_NE(held.port, 0);
  auto desktop = testing::DesktopSession::start(home_.path(), testing::Rendering::Software);
  ASSERT_TRUE(desktop) << desktop.error();
  desktop_ = std::move(*desktop);
  const testing::Environment env = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
                                    {"TAMSU_TEST_SYNC_PORT", std::to_string(held.port)},
                                    {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto started = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env);
  ASSERT_TRUE(started) << started.error();
  driver_ = std::move(*started);
  ASSERT_TRUE(driver_->wait_until(testing::kReady, testing::kLoad));
  held.close();
  open_small_section("Display", R"({"nerd_mode":false})");
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  // What the section showed, in order: Loading…, its pairing button, its
  // failure, each change of the three kept.
  ASSERT_TRUE(driver.execute(
      "window.syncSeen = [];"
      "const note = () => {"
      "  const s = document.querySelector('.settings-section');"
      "  if (!s || !s.textContent.includes('Mobile Sync')) return;"
      "  const now = [s.textContent.includes('Loading…') && 'loading',"
      "    [...s.querySelectorAll('button')].some((b) => b.textContent === 'Pair a device') &&"
      "    'pair', !!s.querySelector('[role=\"alert\"]') && 'failed'].filter(Boolean).join('+');"
      "  if (window.syncSeen[window.syncSeen.length - 1] !== now) window.syncSeen.push(now);"
      "};"
      "new MutationObserver(note).observe(document.body,"
      "    {subtree: true, childList: true, characterData: true});"
      "return true;"));
  if (!set_immutable(profile_.path(), true)) GTEST_SKIP() << "chattr +i is not available";
  immutable_.push_back(profile_.path());

  testing::open_settings_section(driver, "Mobile Sync", kStep);
  if (HasFatalFailure()) return;
  reach(css_present(".settings-section p.meta") + " && " + text_present("Loading…").substr(7),
        "mobile-sync-small-loading");
  EXPECT_FALSE(driver.wait_until(button_present("Pair a device"), std::chrono::milliseconds(0)));
  reach(css_present(kSectionAlert) + " && !" + text_present("Loading…").substr(7),
        "mobile-sync-small-failed");
  const std::string failure = text_of(kSectionAlert);
  EXPECT_NE(failure.find("(TAMSU-E0"), std::string::npos) << failure;

  // The folder takes files again: opened afresh, the section offers
  // pairing.
  ASSERT_TRUE(set_immutable(profile_.path(), false));
  testing::open_settings_section(driver, "Display", kStep);
  if (HasFatalFailure()) return;
  testing::open_settings_section(driver, "Mobile Sync", kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(button_present("Pair a device"), kStep));
  EXPECT_EQ(answer_text(driver.execute("return window.syncSeen")),
            R"(["loading","failed","loading","pair"])");
  click_button(driver, "Pair a device");
  reach(css_present("svg[aria-label=\"Pairing code\"]"), "mobile-sync-small-code");
  click_button(driver, "Cancel");
  reach(button_present("Pair a device"), "mobile-sync-small-cancelled");
}

}  // namespace
}  // namespace tamsu::shell::settings_windows
