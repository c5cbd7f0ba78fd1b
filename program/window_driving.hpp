// Driving the real program's pages through WebDriver as a user would:
// real clicks and key presses, page checks, and screenshots kept as the
// test's artifacts; and the desktop's own tools (xdotool, xprop) on its
// windows.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell::testing {

inline std::string answer_text(const std::expected<json::JsonValue, std::string>& value) {
  if (!value) return "error: " + value.error();
  return json::write_json_compact(*value);
}

// Calls a command from the current window's page; the answer, or the
// rejection as {"rejected": value}.
inline std::string page_invoke(WebDriver& driver, const std::string& command,
                               const std::string& args_json = "{}") {
  return answer_text(driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TAMSU__.invoke(" +
      js_string(command) + ", " + args_json + ").then(done, (e) => done({rejected: e}));"));
}

// The first element found `using` ("css selector", "xpath"), as WebDriver
// names it; empty when none.
inline std::string element_of(WebDriver& driver, const std::string& using_,
                              const std::string& value) {
  auto found =
      driver.command("POST", "/session/" + driver.session_id() + "/element",
                     json::JsonValue(json::JsonValue::Object{{"using", using_}, {"value", value}}));
  if (!found) return {};
  const json::JsonValue* id = found->find("element-6066-11e4-a52e-4f735466cecf");
  return id && id->as_string() ? *id->as_string() : std::string();
}

// Scrolls a found element into view and clicks it; the driver's answer to
// the click, or why no click was sent. `value` names it in the error.
inline std::expected<json::JsonValue, std::string> send_click(WebDriver& driver,
                                                              const std::string& element,
                                                              const std::string& value) {
  // The engine's driver scrolls only the page, not the section a screen
  // scrolls in: it would call an element out of sight not interactable.
  using Object = json::JsonValue::Object;
  auto shown = driver.command(
      "POST", "/session/" + driver.session_id() + "/execute/sync",
      json::JsonValue(
          Object{{"script", "arguments[0].scrollIntoView({block: 'center'}); return true;"},
                 {"args", json::JsonValue::List{json::JsonValue(
                              Object{{"element-6066-11e4-a52e-4f735466cecf", element}})}}}));
  if (!shown) return std::unexpected(value + ": " + shown.error());
  auto clicked =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/click",
                     json::JsonValue(json::JsonValue::Object{}));
  if (!clicked) return std::unexpected(value + ": " + clicked.error());
  return clicked;
}

inline void click_element(WebDriver& driver, const std::string& using_, const std::string& value) {
  const std::string element = element_of(driver, using_, value);
  ASSERT_FALSE(element.empty()) << value;
  auto clicked = send_click(driver, element, value);
  ASSERT_TRUE(clicked) << clicked.error();
}

inline void click_css(WebDriver& driver, const std::string& css) {
  click_element(driver, "css selector", css);
}

// The enabled button whose whole text is `text`.
inline std::string button_xpath(const std::string& text) {
  return "//button[normalize-space()=" + js_string(text) + " and not(@disabled)]";
}

inline void click_button(WebDriver& driver, const std::string& text) {
  click_element(driver, "xpath", button_xpath(text));
}

// Clicks a button that ends the program ("Quit"): the page can go before
// the driver answers the click, so a failed answer is no failure once the
// button was found. The caller checks that the program ended.
inline void click_button_that_ends_the_program(WebDriver& driver, const std::string& text) {
  const std::string element = element_of(driver, "xpath", button_xpath(text));
  ASSERT_FALSE(element.empty()) << text;
  (void)send_click(driver, element, text);
}

// Types `text` into the element `css` finds after what it holds, as keys a
// user presses.
// Waits until no program holds the profile (its instance lock let go): a
// program told to end may still be stopping its services when the test
// starts the next one, which would then be turned away as a second copy.
// False when the lock is still held after `within`.
inline bool until_the_profile_is_free(const std::filesystem::path& profile,
                                      std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const int fd = ::open((profile / "tamsu.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline void append_text(WebDriver& driver, const std::string& css, const std::string& text) {
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  auto typed =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/value",
                     json::JsonValue(json::JsonValue::Object{{"text", text}}));
  ASSERT_TRUE(typed) << css << ": " << typed.error();
}

inline std::string css_present(const std::string& css) {
  return "return !!document.querySelector(" + js_string(css) + ")";
}

inline std::string button_present(const std::string& text) {
  return "return !!document.evaluate(" + js_string(button_xpath(text)) +
         ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
}

inline std::string text_present(const std::string& text) {
  return "return document.body.textContent.includes(" + js_string(text) + ")";
}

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

// WebDriver's names of the keys that are not characters.
// A walk's waits: the page's first load and each step after it; and the
// test of a page that has started (the frame's build stamp is drawn).
inline constexpr std::chrono::milliseconds kLoad{15000};
inline constexpr std::chrono::seconds kStep{20};
inline constexpr const char* kReady =
    "return !!document.querySelector('[data-testid=\"build-stamp\"]')";

// Starts `program` under WebDriver in `desktop` on the profile folder
// `profile`, with the system's own PATH, and waits for its main page; null,
// with the failure added, when it does not load.
inline std::unique_ptr<WebDriver> start_on_profile(const DesktopSession& desktop,
                                                   const std::string& program,
                                                   const std::filesystem::path& profile) {
  const Environment env = {{"TAMSU_PROFILE_DIR", profile.string()},
                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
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

// A window test's fixture with a desktop of its own: `start_program` starts
// the program there on a fresh profile folder and waits for its main page.
class OwnDesktopTest : public ::testing::Test {
 protected:
  void start_program(const std::string& program) {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    driver_ = start_on_profile(*desktop_, program, profile_.path());
    ASSERT_TRUE(driver_);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

inline constexpr const char* kControlKey = "\xEE\x80\x89";  // U+E009
inline constexpr const char* kShiftKey = "\xEE\x80\x88";    // U+E008
inline constexpr const char* kEscapeKey = "\xEE\x80\x8C";   // U+E00C

// Presses `keys` as one chord: each goes down in order, then all come up in
// the reverse order.
inline void press_chord(WebDriver& driver, const std::vector<std::string>& keys) {
  using Object = json::JsonValue::Object;
  using Array = json::JsonValue::List;
  auto action = [](const char* type, const std::string& value) {
    return json::JsonValue(Object{{"type", type}, {"value", value}});
  };
  Array actions;
  for (const std::string& key : keys) actions.push_back(action("keyDown", key));
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    actions.push_back(action("keyUp", *key));
  json::JsonValue keyboard(
      Object{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(actions)}});
  auto pressed = driver.command("POST", "/session/" + driver.session_id() + "/actions",
                                json::JsonValue(Object{{"actions", Array{keyboard}}}));
  ASSERT_TRUE(pressed) << pressed.error();
}

// Presses the secondary mouse button on the element `css` finds, as a
// user opens a context menu.
inline void context_click(WebDriver& driver, const std::string& css) {
  using Object = json::JsonValue::Object;
  using Array = json::JsonValue::List;
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  const json::JsonValue origin(Object{{"element-6066-11e4-a52e-4f735466cecf", element}});
  json::JsonValue pointer(Object{
      {"type", "pointer"},
      {"id", "mouse"},
      {"parameters", json::JsonValue(Object{{"pointerType", "mouse"}})},
      {"actions", Array{json::JsonValue(Object{
                            {"type", "pointerMove"}, {"origin", origin}, {"x", 0.0}, {"y", 0.0}}),
                        json::JsonValue(Object{{"type", "pointerDown"}, {"button", 2.0}}),
                        json::JsonValue(Object{{"type", "pointerUp"}, {"button", 2.0}})}}});
  auto pressed = driver.command("POST", "/session/" + driver.session_id() + "/actions",
                                json::JsonValue(Object{{"actions", Array{pointer}}}));
  ASSERT_TRUE(pressed) << pressed.error();
  // Released, so that no input state of these actions reaches the keys
  // typed next.
  auto released = driver.command("DELETE", "/session/" + driver.session_id() + "/actions");
  ASSERT_TRUE(released) << released.error();
}

// Presses one key (a WebDriver key code such as kEscapeKey).
inline void press_key(WebDriver& driver, const std::string& key) { press_chord(driver, {key}); }

// Presses `key` with Control held, as one chord.
inline void press_control(WebDriver& driver, const std::string& key) {
  press_chord(driver, {kControlKey, key});
}

// Empties the field `css` finds.
inline void clear_field(WebDriver& driver, const std::string& css) {
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  auto cleared =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/clear",
                     json::JsonValue(json::JsonValue::Object{}));
  ASSERT_TRUE(cleared) << css << ": " << cleared.error();
}

// Puts `text` in place of what the field `css` finds holds.
inline void fill_field(WebDriver& driver, const std::string& css, const std::string& text) {
  clear_field(driver, css);
  append_text(driver, css, text);
}

// Waits until the page has its fonts and has drawn what it holds now, so
// a screenshot shows the screen the last check found.
inline void settle(WebDriver& driver) {
  (void)driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "document.fonts.ready.then(() => requestAnimationFrame(() => "
      "requestAnimationFrame(() => done(true))));");
}

// The frame's rail, as a user past the first run sees it.
inline constexpr const char* kFrameShown =
    "return !window.beforeReload && !!document.querySelector('.rail [data-nav=\"library\"]')";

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

// The main window at 800×600, as a user drags it.
inline void make_window_small(WebDriver& driver) {
  using Object = json::JsonValue::Object;
  auto sized = driver.command("POST", "/session/" + driver.session_id() + "/window/rect",
                              json::JsonValue(Object{{"width", 800.0}, {"height", 600.0}}));
  ASSERT_TRUE(sized) << sized.error();
  ASSERT_TRUE(driver.wait_until("return innerWidth === 800 && innerHeight === 600", kStep))
      << answer_text(driver.execute("return [innerWidth, innerHeight]"));
}

// Sets or clears the immutable attribute of `path`: a file the file system
// refuses to delete or replace (a folder: that takes no new entry), even
// for root. False where the file system or the process cannot set it.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
  return tamsu::testing::run_program_capturing({"chattr", on ? "+i" : "-i", path.string()})
             .exit_code == 0;
}

// Where a test program keeps its screenshots: TAMSU_TEST_ARTIFACTS when
// set, else beside the test's working folder; `name` per program.
inline std::filesystem::path shots_folder(const std::string& name) {
  const char* set = std::getenv("TAMSU_TEST_ARTIFACTS");
  const std::filesystem::path base =
      set != nullptr && *set != '\0' ? std::filesystem::path(set) : std::filesystem::current_path();
  return base / name;
}

// Saves the current window as `name`.png in `folder`, once it has drawn
// what it holds, and holds the screen to the layout check
// (layout_problems, below): every screenshot a window test keeps is
// checked.
inline std::string layout_problems(WebDriver& driver);
inline void save_screenshot(WebDriver& driver, const std::filesystem::path& folder,
                            const std::string& name) {
  settle(driver);
  auto shot = driver.command("GET", "/session/" + driver.session_id() + "/screenshot");
  ASSERT_TRUE(shot && shot->as_string()) << name << ": " << answer_text(shot);
  auto png = common::base64_decode(*shot->as_string());
  ASSERT_TRUE(png.has_value()) << name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_EQ(layout_problems(driver), "") << name;
}

// Waits up to `within` for `script`, then keeps the screen in `folder` as
// `name`, or as `name`-not-reached to show what came instead.
[[nodiscard]] inline bool keep_screen_when(WebDriver& driver, const std::filesystem::path& folder,
                                           const std::string& script, const std::string& name,
                                           std::chrono::milliseconds within) {
  const bool reached = driver.wait_until(script, within);
  settle(driver);
  save_screenshot(driver, folder, reached ? name : name + "-not-reached");
  return reached;
}

// How many times `part` stands in `text`, overlapping ones counted.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Every log file's text under `roots` (the profile's logs, the desktop's
// home), one after another.
inline std::string program_log_text(const std::vector<std::filesystem::path>& roots) {
  std::string logged;
  for (const std::filesystem::path& root : roots) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      logged += text.str();
    }
  }
  return logged;
}

// Keeps, in window.mediaSeen, what the page's players went through: each
// <audio> added or removed and each media event, numbered by element and
// timed from now, the user's clicks, and the page's warnings and errors; so
// a player that does not play says why (player_report).
constexpr const char* kFollowPlayers =
    "window.mediaSeen = [];"
    "const t0 = performance.now(), ids = new WeakMap();"
    "let count = 0;"
    "const idOf = (a) => ids.get(a) ?? (ids.set(a, ++count), count);"
    "const note = (what, a) => window.mediaSeen.push(`${Math.round(performance.now() - t0)}ms ` +"
    "    (a ? `#${idOf(a)} ${what} t=${a.currentTime.toFixed(2)} ready=${a.readyState} ` +"
    "         `net=${a.networkState}` : what));"
    "for (const type of ['loadstart', 'loadedmetadata', 'canplay', 'play', 'playing', 'pause',"
    "                    'waiting', 'stalled', 'emptied', 'abort', 'error', 'ended'])"
    "  document.addEventListener(type, (e) => {"
    "    const a = e.target;"
    "    if (a instanceof HTMLMediaElement)"
    "      note(type + (a.error ? ` ${a.error.code} ${a.error.message}` : ''), a);"
    "  }, true);"
    "const each = (nodes, what) => {"
    "  for (const n of nodes)"
    "    if (n instanceof Element)"
    "      for (const a of [n, ...n.querySelectorAll('audio')])"
    "        if (a.tagName === 'AUDIO') note(what, a);"
    "};"
    "new MutationObserver((rs) => rs.forEach((r) => {"
    "  each(r.addedNodes, 'added'); each(r.removedNodes, 'removed');"
    "})).observe(document.body, {subtree: true, childList: true});"
    "document.addEventListener('click', (e) => e.isTrusted &&"
    "    note(`click on ${e.target.className || e.target.tagName}`), true);"
    "for (const level of ['warn', 'error']) {"
    "  const was = console[level];"
    "  console[level] = (...args) => {"
    "    note(level + ' ' + args.join(' '));"
    "    was.apply(console, args);"
    "  };"
    "}"
    "return true;";

// The page's players as they are now, and what kFollowPlayers kept.
constexpr const char* kPlayersNow =
    "return JSON.stringify({players: [...document.querySelectorAll('audio')].map((a) => ({"
    "  ready: a.readyState, network: a.networkState, error: a.error && [a.error.code,"
    "  a.error.message], time: a.currentTime, duration: a.duration, paused: a.paused,"
    "  ended: a.ended, muted: a.muted, src: a.currentSrc.slice(0, 80)})),"
    "  media: window.mediaSeen ?? null}, null, 1)";

// The test of the player `css` finds playing (or played to its end), past
// `seconds` into its audio.
inline std::string playing_past(const std::string& css, double seconds) {
  return "const a = document.querySelector(" + js_string(css) +
         "); return !!a && (!a.paused || a.ended) && a.currentTime > " + std::to_string(seconds);
}

// Why a player does not play: kPlayersNow, the sound server's streams
// (when there is one) and the program's log lines under `roots` about
// playback.
inline std::string player_report(WebDriver& driver, tamsu::testing::PipeWireHarness* server,
                                 const std::vector<std::filesystem::path>& roots) {
  std::string report = answer_text(driver.execute(kPlayersNow));
  for (const char* what : {"sinks", "sink-inputs"}) {
    if (server == nullptr) break;
    auto listed = server->pactl({"list", "short", what});
    report += std::string("\npactl ") + what + ": " + (listed ? *listed : listed.error());
  }
  std::istringstream logged(program_log_text(roots));
  report += "\nthe program's lines on playback:";
  for (std::string line; std::getline(logged, line);)
    for (const char* part : {"playback", "sync:", "media", "gst", "GStreamer", "audio"})
      if (line.find(part) != std::string::npos) {
        report += "\n" + line;
        break;
      }
  return report;
}

// Clicks the play button of the native controls of the player `css`
// finds, as a user starts it. The controls are drawn inside the element's
// own (closed) shadow tree, out of a selector's reach; on a bar as wide as
// the session's player the play button is the second from the left, after
// the 15 s back one. The page's own play() is no click of the user's: the
// engine's autoplay policy (sound only at the user's gesture) may refuse
// it.
// How far the middle of that button lies from the controls' left edge.
inline constexpr double kPlayButtonFromLeft = 56;
inline void click_play_control(WebDriver& driver, const std::string& css) {
  using Object = json::JsonValue::Object;
  using Array = json::JsonValue::List;
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  const json::JsonValue origin(Object{{"element-6066-11e4-a52e-4f735466cecf", element}});
  auto box =
      driver.command("POST", "/session/" + driver.session_id() + "/execute/sync",
                     json::JsonValue(Object{{"script",
                                             "arguments[0].scrollIntoView({block: 'center'});"
                                             "return arguments[0].getBoundingClientRect().width;"},
                                            {"args", Array{origin}}}));
  ASSERT_TRUE(box && box->as_f64()) << css << ": " << answer_text(box);
  // A pointer move's offset counts from the element's middle.
  const double x = std::round(-*box->as_f64() / 2 + kPlayButtonFromLeft);
  json::JsonValue pointer(Object{
      {"type", "pointer"},
      {"id", "mouse"},
      {"parameters", json::JsonValue(Object{{"pointerType", "mouse"}})},
      {"actions", Array{json::JsonValue(Object{
                            {"type", "pointerMove"}, {"origin", origin}, {"x", x}, {"y", 0.0}}),
                        json::JsonValue(Object{{"type", "pointerDown"}, {"button", 0.0}}),
                        json::JsonValue(Object{{"type", "pointerUp"}, {"button", 0.0}})}}});
  auto pressed = driver.command("POST", "/session/" + driver.session_id() + "/actions",
                                json::JsonValue(Object{{"actions", Array{pointer}}}));
  ASSERT_TRUE(pressed) << pressed.error();
  auto released = driver.command("DELETE", "/session/" + driver.session_id() + "/actions");
  ASSERT_TRUE(released) << released.error();
}

// A private sound server for the program under test, on the desktop's
// private bus: a fake microphone "t_mic" and speakers "t_out". The program
// finds it through XDG_RUNTIME_DIR in `env`.
inline std::unique_ptr<tamsu::testing::PipeWireHarness> start_test_sound_server(
    const DesktopSession& desktop, Environment& env) {
  // The server's session manager needs a bus; the desktop's is private.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.environment().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
           1);
  auto server = tamsu::testing::PipeWireHarness::start();
  EXPECT_TRUE(server) << server.error();
  if (!server) return nullptr;
  EXPECT_TRUE((*server)->add_fake_microphone("t_mic"));
  EXPECT_TRUE((*server)->load_null_sink("t_out", "Speakers"));
  env["XDG_RUNTIME_DIR"] = (*server)->runtime_dir().string();
  return std::move(*server);
}

// Runs xdotool in the desktop session and waits for it.
inline void xdotool(const DesktopSession& desktop, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = ChildProcess::spawn(args, desktop.environment());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->wait_exit(std::chrono::seconds(20)), 0) << args[1];
}

// Presses Alt+F4 on `window` until the page's `effect` shows: on a loaded
// machine a key can be lost while the clients take xdotool's key map. A
// close that did land shows its effect before the next press.
inline bool close_window_until(const DesktopSession& desktop, WebDriver& driver,
                               const std::string& window, const std::string& effect) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    xdotool(desktop, {"windowactivate", "--sync", window, "sleep", "0.3", "key", "alt+F4"});
    if (driver.wait_until(effect, std::chrono::seconds(5))) return true;
  }
  return false;
}

// Presses OK on the warning a second copy shows until one of `copies`
// ends; its exit status. The first keys after xdotool's first use of the
// server can be lost while the clients take its new key map, hence the
// repeats.
inline std::optional<int> answer_already_running(const DesktopSession& desktop,
                                                 std::vector<ChildProcess*> copies) {
  // On a loaded machine the warning can be mapped before the window manager
  // takes it, and then it cannot be activated yet: it is looked for and
  // activated again before each press.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto activate = ChildProcess::spawn({"xdotool", "search", "--sync", "--name",
                                         "Tamsu is already running", "windowactivate", "--sync"},
                                        desktop.environment());
    if (activate && !activate->wait_exit(std::chrono::seconds(10))) activate->kill_now();
    xdotool(desktop, {"key", "KP_Enter"});
    for (ChildProcess* copy : copies) {
      if (auto status = copy->wait_exit(std::chrono::milliseconds(250))) return status;
    }
  }
  return std::nullopt;
}

// What a program run in the desktop session prints, one line an entry;
// nothing when it fails.
inline std::vector<std::string> output_lines(const DesktopSession& desktop,
                                             const std::filesystem::path& scratch,
                                             const std::vector<std::string>& argv) {
  std::filesystem::remove(scratch);
  auto run = ChildProcess::spawn(argv, desktop.environment(), scratch);
  if (!run || run->wait_exit(std::chrono::seconds(10)) != 0) return {};
  std::vector<std::string> lines;
  std::ifstream file(scratch, std::ios::binary);
  std::stringstream in;
  in << file.rdbuf();
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> xdotool_lines(const DesktopSession& desktop,
                                              const std::filesystem::path& scratch,
                                              std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return output_lines(desktop, scratch, args);
}

// Answers the GTK file chooser that takes the focus (the first active
// window not named "Tamsu") with `path`, typed in its location field. The
// first keys can be lost while GTK takes xdotool's key map, hence the
// pauses.
// The first active window not named "Tamsu" within 20 s: the chooser that
// took the focus; empty when none did.
inline std::string chooser_window(const DesktopSession& desktop,
                                  const std::filesystem::path& scratch) {
  for (int i = 0; i < 100; ++i) {
    auto active = xdotool_lines(desktop, scratch, {"getactivewindow"});
    if (!active.empty()) {
      auto name = xdotool_lines(desktop, scratch, {"getwindowname", active[0]});
      if (!name.empty() && name[0] != "Tamsu") return active[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

inline void answer_file_chooser(const DesktopSession& desktop, const std::filesystem::path& scratch,
                                const std::filesystem::path& path) {
  const std::string chooser = chooser_window(desktop, scratch);
  ASSERT_FALSE(chooser.empty()) << "no file chooser took the focus";
  xdotool(desktop, {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "ctrl+l", "sleep",
                    "0.3", "key", "ctrl+a", "type", "--delay", "20", path.string()});
  xdotool(desktop, {"sleep", "0.3", "key", "Return"});
}

// Answers the GTK folder chooser that takes the focus with `folder`, until
// the page shows `answered` or the chooser has gone. It opens on the
// recent files, where no folder can be chosen: Alt+Home goes to the home
// folder, then the location field takes the path. The first keys can be
// lost while GTK takes xdotool's key map, hence the pauses, and a second
// try while the chooser is still there.
inline void answer_folder_chooser(const DesktopSession& desktop, WebDriver& driver,
                                  const std::filesystem::path& scratch,
                                  const std::filesystem::path& folder,
                                  const std::string& answered) {
  const std::string chooser = chooser_window(desktop, scratch);
  ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus";
  for (int attempt = 0; attempt < 2; ++attempt) {
    xdotool(desktop, {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "alt+Home",
                      "sleep", "0.5", "key", "ctrl+l", "sleep", "0.3", "key", "ctrl+a", "type",
                      "--delay", "20", folder.string()});
    xdotool(desktop, {"sleep", "0.3", "key", "Return"});
    if (driver.wait_until(answered, kStep) ||
        xdotool_lines(desktop, scratch, {"getwindowname", chooser}).empty())
      break;
  }
}

// Clicks the middle of the element `css` with the desktop's pointer, in
// the X window `window` that shows the driven page: for controls that
// hide their own window, whose WebDriver click would wait for a page that
// no longer draws.
inline void click_with_pointer(const DesktopSession& desktop, WebDriver& driver,
                               const std::string& window, const std::string& css) {
  auto at = driver.execute("const r = document.querySelector(" + js_string(css) +
                           ")?.getBoundingClientRect();"
                           "return r ? [Math.round(r.left + r.width / 2), "
                           "Math.round(r.top + r.height / 2)] : null;");
  ASSERT_TRUE(at && at->as_list() && at->as_list()->size() == 2) << css;
  const auto x = (*at->as_list())[0].as_f64().value_or(0);
  const auto y = (*at->as_list())[1].as_f64().value_or(0);
  xdotool(desktop, {"mousemove", "--window", window, std::to_string(static_cast<int>(x)),
                    std::to_string(static_cast<int>(y)), "click", "1"});
}

// The window manager's state of an X window as xprop reads WM_STATE:
// "Normal", "Iconic", or empty when the window has none (withdrawn, or
// gone).
inline std::string window_state(const DesktopSession& desktop, const std::filesystem::path& scratch,
                                const std::string& window) {
  for (const std::string& line :
       output_lines(desktop, scratch, {"xprop", "-id", window, "WM_STATE"})) {
    const std::size_t at = line.find("window state: ");
    if (at != std::string::npos) return line.substr(at + 14);
  }
  return {};
}

// The layout check of a screen, run in its page: every control can be
// reached (inside the viewport, or inside a container that scrolls to it),
// is not covered by another element (what has scrolled under a header
// that stays in place is out of sight, not covered), and no two controls'
// boxes overlap; the build stamp and the toasts count as boxes too; no
// element cuts its text off (its scrollWidth above its clientWidth) unless
// it ends the text with an ellipsis and names it whole in a tooltip;
// nothing scrolls sideways, and no container cuts text it cannot scroll
// to. A closed disclosure's content does not show. While a dialog or a
// pop-up list is open only its own controls are checked: it covers the
// page. Answers one line a problem, each naming the element.
constexpr const char* kLayoutProblems = R"js(
const problems = [];
const name = (el) => {
  const text = (el.getAttribute('aria-label') || el.title || el.textContent || el.value || '')
      .trim().replace(/\s+/g, ' ').slice(0, 40);
  const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
  return `${el.tagName.toLowerCase()}${cls} "${text}"`;
};
const shown = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return false;
  // A closed disclosure keeps its content laid out but not drawn; only its
  // summary shows.
  const closed = el.closest('details:not([open])');
  if (closed && el.closest('summary')?.parentElement !== closed) return false;
  for (let a = el; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return false;
  }
  return true;
};
const scrollsY = (s) => s.overflowY === 'auto' || s.overflowY === 'scroll';
const clipsY = (s) => s.overflowY === 'hidden' || s.overflowY === 'clip';
const clipsX = (s) => s.overflowX !== 'visible';
const W = innerWidth, H = innerHeight;
// A dialog or an open pop-up list covers the page: only its own controls
// count while it is open.
const layer = [...document.querySelectorAll(
    '.modal-backdrop, .tag-combobox__pop, .select__pop, .row-menu__pop, .action-menu__pop, .ctx-menu')]
    .filter(shown).pop();
const scope = layer || document.body;
const controls = [...scope.querySelectorAll(
    'button, input:not([type=hidden]), select, textarea, a[href], summary, [role=button], ' +
    '[role=switch], [role=tab], [role=checkbox], [role=radio], [role=slider], [role=combobox], ' +
    '[role=separator]')].filter(shown);
// Where a control can be brought to: its box, with the vertical span of
// each container that scrolls it, clipped by each that does not.
const reachable = (el) => {
  const r = el.getBoundingClientRect();
  let top = r.top, bottom = r.bottom, left = r.left, right = r.right;
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    if (scrollsY(s) && a.scrollHeight > a.clientHeight + 1) {
      // Scrolled to, it sits at the container's top.
      const h = Math.min(bottom - top, b.height);
      top = b.top;
      bottom = b.top + h;
    } else if (clipsY(s) && (top < b.top - 1 || bottom > b.bottom + 1)) {
      return `clipped by ${name(a)}`;
    }
    if (clipsX(s) && (left < b.left - 1 || right > b.right + 1)) return `cut at the side by ${name(a)}`;
  }
  if (top < -1 || bottom > H + 1 || left < -1 || right > W + 1) return 'outside the window';
  return null;
};
// Where a scrolling container's content shows: below the headers that
// stay at its top while the rest scrolls under them.
const viewTop = (a, el) => {
  let top = a.getBoundingClientRect().top;
  for (const c of a.children) {
    if (c.contains(el) || getComputedStyle(c).position !== 'sticky' || !shown(c)) continue;
    const b = c.getBoundingClientRect();
    if (b.top <= top + 1) top = Math.max(top, b.bottom);
  }
  return top;
};
// The part of an element not clipped by the containers around it (none
// when it is scrolled out of sight).
const seen = (el) => {
  const r = el.getBoundingClientRect();
  let left = Math.max(r.left, 0), top = Math.max(r.top, 0);
  let right = Math.min(r.right, W), bottom = Math.min(r.bottom, H);
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    if (s.overflowY !== 'visible') { top = Math.max(top, viewTop(a, el)); bottom = Math.min(bottom, b.bottom); }
    if (s.overflowX !== 'visible') { left = Math.max(left, b.left); right = Math.min(right, b.right); }
  }
  return right - left > 1 && bottom - top > 1 ? {left, top, right, bottom} : null;
};
for (const el of controls) {
  const why = reachable(el);
  if (why) { problems.push(`${name(el)}: ${why}`); continue; }
  // What the pointer meets in the middle of a control's part in view.
  const r = seen(el);
  if (!r) continue;
  const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  const hit = document.elementFromPoint(x, y);
  if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !(hit.closest('label') && hit.closest('label').contains(el)))
    problems.push(`${name(el)}: covered by ${name(hit)}`);
}
const boxes = controls.concat([...document.querySelectorAll('[data-testid="build-stamp"], .bgfin-toast')].filter(shown));
for (let i = 0; i < boxes.length; ++i) {
  for (let j = i + 1; j < boxes.length; ++j) {
    const a = boxes[i], b = boxes[j];
    if (a.contains(b) || b.contains(a)) continue;
    const p = seen(a), q = seen(b);
    if (!p || !q) continue;
    const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
    const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (w > 1 && h > 1) problems.push(`${name(a)} overlaps ${name(b)}`);
  }
}
for (const el of scope.querySelectorAll('*')) {
  if (!shown(el) || el.clientWidth === 0 || el.matches('input, textarea, select, canvas, svg, svg *')) continue;
  if (el.scrollWidth <= el.clientWidth + 1) continue;
  const s = getComputedStyle(el);
  if ((s.overflowX === 'auto' || s.overflowX === 'scroll')) { problems.push(`${name(el)}: scrolls sideways`); continue; }
  if (s.textOverflow === 'ellipsis' && el.closest('[title]')) continue;
  const texts = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  if (texts || s.overflowX !== 'visible') problems.push(`${name(el)}: text cut off (${el.scrollWidth} > ${el.clientWidth})`);
}
// Text that a container cuts without a way to scroll to it.
for (const el of scope.querySelectorAll('*')) {
  if (!shown(el) || el.matches('input, textarea, select, svg, svg *')) continue;
  if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '')) continue;
  const why = reachable(el);
  if (why && why !== 'outside the window') problems.push(`${name(el)}: text ${why}`);
}
return problems;
)js";

// The layout check's problems on the current window's page, one a line;
// empty when there are none.
inline std::string layout_problems(WebDriver& driver) {
  auto found = driver.execute(kLayoutProblems);
  if (!found || !found->as_list()) return "the layout check did not run: " + answer_text(found);
  std::string lines;
  for (const json::JsonValue& line : *found->as_list()) {
    if (line.as_string()) lines += *line.as_string() + "\n";
  }
  return lines;
}

// A listening socket on a port the system picked, on every address (as the
// program's phone listener would bind it), held until `close` or the end of
// the object: a test names the port to the program and frees it when the
// program should take it.
struct HeldPort {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin6_port);
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { close(); }
};

}  // namespace tamsu::shell::testing
