// Driving the real program's pages through WebDriver as a user would, in
// a desktop session of the test's own: the program started on a profile,
// taken past its first run, its Settings opened and its recordings
// finished. The helpers it builds on stand beside it: WebDriver calls
// (window_driving_webdriver.hpp), waits (window_driving_waits.hpp), the
// layout check and screenshots (window_driving_screens.hpp), players and
// the sound server (window_driving_players.hpp), the desktop's X tools
// (window_driving_x.hpp) and files and ports (window_driving_files.hpp).
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving_files.hpp"
#include "window_driving_players.hpp"
#include "window_driving_screens.hpp"
#include "window_driving_waits.hpp"
#include "window_driving_webdriver.hpp"
#include "window_driving_x.hpp"

namespace tamsu::shell::testing {

// Starts `program` under WebDriver in `desktop` on the profile folder
// `profile`, with the system's own PATH and the variables of `extra`, and
// waits for its main page; null, with the failure added, when it does not
// load.
inline std::unique_ptr<WebDriver> start_on_profile(const DesktopSession& desktop,
                                                   const std::string& program,
                                                   const std::filesystem::path& profile,
                                                   const Environment& extra = {}) {
  Environment env = {{"TAMSU_PROFILE_DIR", profile.string()},
                     {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  env.insert(extra.begin(), extra.end());
  auto driver = WebDriver::start(desktop, program, env);
  if (!driver) {
    ADD_FAILURE() << driver.error();
    return nullptr;
  }
  if (!(*driver)->wait_until(kReady, kLoad)) {
    ADD_FAILURE() << "the main page did not load";
    return nullptr;
  }
  return std::move(*driver);
}

// Takes the terms, consent and first run as a user who took them, points
// the bootstrap at `profile` and reloads the page; waits for `shown`.
inline void pass_first_run(WebDriver& driver, const std::filesystem::path& profile,
                           std::chrono::milliseconds step,
                           const std::function<void()>& before_reload = {},
                           const std::string& shown = kFrameShown) {
  for (const char* command :
       {"accept_eula", "accept_consent", "onboarding_finish", "recovery_words_acknowledge"})
    ASSERT_EQ(page_invoke(driver, command), "null") << command;
  if (before_reload) before_reload();
  ASSERT_EQ(
      page_invoke(driver, "bootstrap_set", R"({"profileDir":)" + js_string(profile.string()) + "}"),
      "null");
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(shown, step)) << "the page after the first run did not show";
}

// Takes the automation build's page on a fresh profile past the terms,
// consent and first run by their commands, in machine mode, runs
// `before_reload` (what the reloaded page should find: settings, tags),
// and reloads it on the frame.
inline void enter_fresh_profile(WebDriver& driver, const std::filesystem::path& profile,
                                std::chrono::milliseconds step,
                                const std::function<void()>& before_reload = {}) {
  ASSERT_EQ(page_invoke(driver, "init_vault_machine_mode"), "null");
  pass_first_run(driver, profile, step, before_reload);
}

// Enables a keyless local model server (the Ollama kind) at `base_url` as
// the AI provider, as Settings → Providers leaves it.
inline void use_local_provider(WebDriver& driver, const std::string& base_url) {
  ASSERT_EQ(page_invoke(driver, "set_provider",
                        R"({"provider":"ollama","config":{"base_url":)" + js_string(base_url) +
                            R"(,"model":"m"}})"),
            "null");
  ASSERT_EQ(page_invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
}

// Opens a section of Settings by its tab, from any screen of the frame.
inline void open_settings_section(WebDriver& driver, const std::string& name,
                                  std::chrono::milliseconds step) {
  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), step));
  click_element(
      driver, "xpath",
      "//button[contains(@class, 'settings-tab') and normalize-space()=" + js_string(name) + "]");
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector('.settings-tab.is-on')?.textContent === " + js_string(name),
      step))
      << name;
}

// Nerd Mode on by its command, as Settings → Display's switch saves it: the
// sections, pages and actions it offers follow from the saved settings.
inline void turn_on_nerd_mode(WebDriver& driver) {
  const std::string saved =
      page_invoke(driver, "update_machine_settings", R"({"patch":{"nerd_mode":true}})");
  ASSERT_EQ(saved.find("rejected"), std::string::npos) << saved;
  ASSERT_NE(saved.find(R"("nerd_mode":true)"), std::string::npos) << saved;
}

// Nerd Mode on as a user turns it on, from any screen of the frame:
// Settings → Display's switch clicked, until it reads on.
inline void switch_on_nerd_mode(WebDriver& driver, std::chrono::milliseconds step) {
  open_settings_section(driver, "Display", step);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string nerd = "[role=\"switch\"][aria-label=\"Nerd Mode\"]";
  ASSERT_TRUE(driver.wait_until(css_present(nerd), step));
  click_css(driver, nerd);
  ASSERT_TRUE(driver.wait_until(css_present(nerd + "[aria-checked=\"true\"]"), step));
}

// The main window at 800×600, as a user drags it.
inline void make_window_small(WebDriver& driver) {
  using Object = json::JsonValue::Object;
  auto sized = driver.command("POST", "/session/" + driver.session_id() + "/window/rect",
                              json::JsonValue(Object{{"width", 800.0}, {"height", 600.0}}));
  ASSERT_TRUE(sized) << sized.error();
  ASSERT_TRUE(driver.wait_until("return innerWidth === 800 && innerHeight === 600", kStep))
      << answer_text(driver.execute("return [innerWidth, innerHeight]"));
}

// A window test's fixture with a desktop of its own: `start_program` starts
// the program there on a fresh profile folder and waits for its main page;
// `start_program_with_sound` starts the test sound server first, for a
// program that records. A fixture that keeps screens names their folder
// under shots_folder.
class OwnDesktopTest : public ::testing::Test {
 protected:
  OwnDesktopTest() = default;
  explicit OwnDesktopTest(std::string shots) : shots_(std::move(shots)) {}

  void start_program(const std::string& program, const Environment& extra = {}) {
    start_desktop(Motion::Default);
    if (HasFatalFailure()) return;
    driver_ = start_on_profile(*desktop_, program, profile_.path(), extra);
    ASSERT_TRUE(driver_);
  }

  // The desktop, the sound server in it, then `prepare` (what the program
  // is to find in its profile; it may look up the server's sources), then
  // `program` on the profile with the variables of `extra`.
  void start_program_with_sound(const std::string& program, const Environment& extra = {},
                                const std::function<void()>& prepare = {},
                                Motion motion = Motion::Default) {
    start_desktop(motion);
    if (HasFatalFailure()) return;
    Environment env = extra;
    sound_ = start_test_sound_server(*desktop_, env);
    ASSERT_TRUE(sound_);
    if (prepare) prepare();
    if (HasFatalFailure()) return;
    driver_ = start_on_profile(*desktop_, program, profile_.path(), env);
    ASSERT_TRUE(driver_);
  }

  // The program goes before its sound server, and both before what the
  // fixture's own members serve it.
  void TearDown() override {
    driver_.reset();
    sound_.reset();
  }

  // Keeps the screen as `name`.
  void shot(const std::string& name) { save_screenshot(*driver_, shots_folder(shots_), name); }

  // Waits for `script`, then keeps the screen as `name`.
  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds within = kStep) {
    const bool reached = keep_screen_when(*driver_, shots_folder(shots_), script, name, within);
    ASSERT_TRUE(reached) << name;
  }

  void make_small() { make_window_small(*driver_); }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> sound_;
  std::unique_ptr<WebDriver> driver_;

 private:
  void start_desktop(Motion motion) {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software, motion);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  std::string shots_;
};

// Keeps each text the session-status toast shows (title and body) with its
// progress bar's width, in order, in window.statusToasts, and the page's
// unhandled rejections in window.pageErrors: the toast's stages may last
// less than a second, and the last one 8 s.
constexpr const char* kFollowStatusToast =
    "window.statusToasts = [];"
    "window.pageErrors = [];"
    "window.addEventListener('unhandledrejection', (e) => "
    "window.pageErrors.push(String(e.reason)));"
    "window.addEventListener('error', (e) => window.pageErrors.push(String(e.message)));"
    "const note = () => {"
    "  const toast = document.querySelector('[data-toast-id=\"session-status\"]');"
    "  const text = toast?.querySelector('.bgfin-text')?.textContent;"
    "  const bar = toast?.querySelector('.bgfin-toast__bar')?.style.width ?? '';"
    "  const seen = window.statusToasts;"
    "  const last = seen[seen.length - 1];"
    "  if (text && (!last || last.text !== text || last.bar !== bar)) seen.push({text, bar});"
    "};"
    "new MutationObserver(note).observe(document.body,"
    "    {subtree: true, childList: true, characterData: true, attributes: true});"
    "return true;";

// A recording as it was finished: its title as the page showed it, and its
// session.
struct FinishedRecording {
  std::string name;
  std::string session;
};

// Deletes the meeting the detail shows as a user does: its actions menu,
// "Delete recording…", DELETE typed into the question and its button.
inline void delete_shown_meeting(WebDriver& driver, std::chrono::milliseconds step) {
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("✕ Delete recording…"), step));
  click_button(driver, "✕ Delete recording…");
  ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), step));
  append_text(driver, ".modal__typed input", "DELETE");
  click_css(driver, ".modal button.btn--danger-solid");
}

// Ends the running recording as a user does: reads its title (a field where
// the core can rename the meeting, else the title as text, which shows only
// once the recording has one; `no_title` runs when none shows in `step`)
// and its session, follows the status toast from then on
// (kFollowStatusToast), pauses and clicks "Finish & summarize".
inline void finish_recording(WebDriver& driver, std::chrono::milliseconds step,
                             FinishedRecording& finished,
                             const std::function<void()>& no_title = {}) {
  if (!driver.wait_until(css_present(".notebook__title"), step) && no_title) no_title();
  auto title = driver.execute(
      "const t = document.querySelector('.notebook__title'); return t.value ?? t.textContent");
  ASSERT_TRUE(title && title->as_string());
  finished.name = *title->as_string();
  ASSERT_FALSE(finished.name.empty());
  auto snapshot = json::parse_json(page_invoke(driver, "recording_snapshot"));
  ASSERT_TRUE(snapshot && snapshot->find("session_id") &&
              snapshot->find("session_id")->as_string());
  finished.session = *snapshot->find("session_id")->as_string();
  ASSERT_TRUE(driver.execute(kFollowStatusToast));
  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("✦ Finish & summarize"), step));
  click_button(driver, "✦ Finish & summarize");
}

// The names most window tests use, for a test's own namespace to take
// whole: `using namespace testing::window_test_names;`.
namespace window_test_names {
using testing::answer_text;
using testing::append_text;
using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::css_present;
using testing::js_string;
using testing::kStep;
using testing::page_invoke;
using testing::set_immutable;
using testing::text_present;
using testing::WebDriver;
}  // namespace window_test_names

}  // namespace tamsu::shell::testing
