// The real program in its real windows: started by WebKitWebDriver in a
// private X server and session bus, on a profile in a temporary folder, and
// driven from the page. WebDriver drives `tamsu-automation`, the program
// with the automation unit linked in; copies started directly are the
// shipped `tamsu`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include "whisper_model_writer.hpp"
#endif
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "window_driving.hpp"
#include "window_driving_process.hpp"

namespace tamsu::shell {
namespace {

using testing::answer_already_running;
using testing::ChildProcess;
using testing::DesktopSession;
using testing::Environment;
using testing::js_string;
using testing::output_lines;
using testing::program_pid;
using testing::Rendering;
using testing::WebDriver;
using testing::xdotool;
using testing::xdotool_lines;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string text_of(const std::expected<json::JsonValue, std::string>& value) {
  if (!value) return "error: " + value.error();
  return json::write_json_compact(*value);
}

// Calls a command from the current window's page; the answer, or the
// rejection as {"rejected": value}.
std::string invoke(WebDriver& driver, const std::string& command,
                   const std::string& args_json = "{}") {
  return text_of(driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TAMSU__.invoke(" +
      js_string(command) + ", " + args_json + ").then(done, (e) => done({rejected: e}));"));
}

// Starts a recording of the two sources from the page; the answer.
std::string start_recording_from_page(WebDriver& driver, std::uint64_t mic,
                                      std::uint64_t speakers) {
  return invoke(driver, "start_recording",
                R"({"req":{"mic_source_id":)" + std::to_string(mic) + R"(,"system_source_id":)" +
                    std::to_string(speakers) + "}}");
}

// Stops the recording from the page and answers its folder (or why not).
// The stop waits for the live engine's last decodes, which on a loaded
// machine outlast a page script's 10 s, so the page keeps the reply.
std::expected<std::filesystem::path, std::string> stop_recording_from_page(WebDriver& driver) {
  const std::string started = text_of(
      driver.execute("window.__TAMSU__.invoke('stop_recording', {}).then("
                     "(r) => { window.stopped = JSON.stringify(r); },"
                     " (e) => { window.stopped = JSON.stringify({rejected: e}); }); return true;"));
  if (started != "true") return std::unexpected("stop not sent: " + started);
  if (!driver.wait_until("return window.stopped !== undefined", std::chrono::seconds(60)))
    return std::unexpected("no answer to the stop in 60 s");
  auto stopped = driver.execute("return window.stopped");
  if (!stopped || !stopped->as_string()) return std::unexpected("stop answer: " + text_of(stopped));
  auto folder = json::parse_json(*stopped->as_string());
  if (!folder || !folder->as_string())
    return std::unexpected("stop answer: " + *stopped->as_string());
  return std::filesystem::path(*folder->as_string());
}

// Fetches an address from the page's own origin and plays it through a
// blob: address, the one kind of local address the media player loads:
// {"hundredths": the duration}, or why not ({"status"}, {"error"},
// {"thrown"}).
std::string play_in_page(WebDriver& driver, const std::string& address) {
  return text_of(driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "(async () => {"
      "  const answer = await fetch(" +
      address +
      ");"
      "  if (!answer.ok) return {status: answer.status};"
      "  const blob = URL.createObjectURL(await answer.blob());"
      "  const audio = document.createElement('audio');"
      "  document.body.appendChild(audio);"
      "  try {"
      "    return await new Promise((ok) => {"
      "      audio.onloadedmetadata = () => ok({hundredths: Math.round(audio.duration * 100)});"
      "      audio.onerror = () => ok({error: audio.error ? audio.error.code : 0});"
      "      audio.src = blob;"
      "    });"
      "  } finally { audio.remove(); URL.revokeObjectURL(blob); }"
      "})().then(done, (e) => done({thrown: String(e)}));"));
}

class RealWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);

    // The first xdg-open on PATH writes what it was asked to open.
    std::filesystem::create_directories(stubs_);
    std::ofstream(stubs_ / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$TAMSU_TEST_OPENED\"\n"
        // What the program hands on to the programs it starts.
        << "printf 'GDK_BACKEND=%s TAMSU_LIVE_TRACE=%s\\n' \"${GDK_BACKEND-unset}\" "
           "\"${TAMSU_LIVE_TRACE-unset}\" >> \"$TAMSU_TEST_OPENED.env\"\n";
    ::chmod((stubs_ / "xdg-open").c_str(), 0755);

    env_ = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
            {"TAMSU_TEST_OPENED", opened_.string()},
            {"PATH", stubs_.string() + ":/usr/local/bin:/usr/bin:/bin"}};
    before_program();
    if (HasFatalFailure()) return;
    auto driver = WebDriver::start(*desktop_, browser_, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(kReady, kLoad)) << "the main page did not load";
  }

  // Runs once the desktop is up, before the program starts.
  virtual void before_program() {}

  // Waits up to 20 s for `script` and keeps a screenshot named for the step
  // ("-not-reached" added when it did not come).
  bool reach(const std::string& script, const std::string& name) {
    const bool reached = driver_->wait_until(script, std::chrono::seconds(20));
    testing::save_screenshot(*driver_, testing::shots_folder("windows"),
                             reached ? name : name + "-not-reached");
    return reached;
  }

  // The frame as a user who has taken the terms, consent and first run
  // reaches it: the profile remembered, the page loaded again, until the
  // rail shows its `nav` item (screenshot `shot`).
  void reload_as_returning_user(const std::string& nav, const std::string& shot) {
    WebDriver& driver = *driver_;
    for (const char* step :
         {"accept_eula", "accept_consent", "onboarding_finish", "recovery_words_acknowledge"})
      ASSERT_EQ(invoke(driver, step), "null") << step;
    ASSERT_EQ(invoke(driver, "bootstrap_set",
                     R"({"profileDir":)" + js_string(profile_.path().string()) + "}"),
              "null");
    ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
    ASSERT_TRUE(
        reach("return !window.beforeReload && "
              "!!document.querySelector('.rail [data-nav=\"" +
                  nav + "\"]')",
              shot));
  }

  // Session `id`'s page, reached as a user who has taken the terms, consent
  // and first run does: the page reloaded on this profile, the Library, its
  // row. The steps' screenshots are named from `shot`.
  void open_from_library(const std::string& id, const std::string& shot) {
    WebDriver& driver = *driver_;
    ASSERT_NO_FATAL_FAILURE(reload_as_returning_user("library", shot + "-frame"));
    testing::click_css(driver, ".rail [data-nav=\"library\"]");
    const std::string row =
        "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
    ASSERT_TRUE(reach(testing::css_present(row), shot + "-library"));
    testing::click_css(driver, row);
    ASSERT_TRUE(
        driver.wait_until(testing::css_present(".detail[data-session=" + js_string(id) + "]"),
                          std::chrono::seconds(10)));
  }

  // A program started directly in the desktop session, on the same
  // profile.
  std::expected<ChildProcess, std::string> start_copy(const std::filesystem::path& output,
                                                      const std::filesystem::path& profile) {
    Environment env = desktop_->environment();
    env["TAMSU_PROFILE_DIR"] = profile.string();
    return ChildProcess::spawn({TAMSU_PROGRAM}, env, output);
  }

  static constexpr std::chrono::milliseconds kLoad{15000};
  // The interface has started and shows the core's build information.
  static constexpr const char* kReady =
      "return !!document.querySelector('[data-testid=\"build-stamp\"]')";

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  std::filesystem::path stubs_ = home_ / "stubs";
  std::filesystem::path opened_ = home_ / "opened.txt";
  Environment env_;
  // What WebDriver starts; a fixture may put a wrapper in its place.
  std::string browser_ = TAMSU_AUTOMATION_PROGRAM;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(RealWindows, MainWindowLoadsThePageCallsTheCoreAndReceivesItsEvents) {
  WebDriver& driver = *driver_;
  EXPECT_EQ(text_of(driver.execute("return document.title")), "\"Tamsu\"");
  EXPECT_EQ(text_of(driver.execute("return location.href")), "\"tamsu://localhost/index.html\"");
  EXPECT_EQ(text_of(driver.execute("return window.__TAMSU__.label")), "\"main\"");
  EXPECT_EQ(text_of(driver.execute("return [window.innerWidth, window.innerHeight]")),
            "[1100,720]");

  // build_info over the bridge, as the interface shows it and from our
  // own call.
  auto stamp =
      driver.execute("return document.querySelector('[data-testid=\"build-stamp\"]').textContent");
  ASSERT_TRUE(stamp && stamp->as_string()) << text_of(stamp);
  EXPECT_TRUE(stamp->as_string()->starts_with("v1.3.7 · ")) << *stamp->as_string();
  // (Members come back sorted: the driver's JSON keeps no order.)
  std::string direct = invoke(driver, "build_info");
  EXPECT_TRUE(direct.starts_with("{\"sha\":\"") && direct.ends_with("\"version\":\"1.3.7\"}"))
      << direct;

  // An event emitted by a task of the core reaches the listening page.
  ASSERT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; window.testEvents = [];"
                "window.__TAMSU__.listen('library:changed', (e) => window.testEvents.push(e))"
                "  .then(() => done(true), (e) => done({rejected: e}));")),
            "true");
  EXPECT_EQ(
      invoke(
          driver, "automation_emit",
          R"({"event":"library:changed","payload":{"kind":"added","session_id":"tamsu-1700000000"}})"),
      "null");
  ASSERT_TRUE(driver.wait_until("return window.testEvents.length === 1", std::chrono::seconds(5)));
  EXPECT_EQ(
      text_of(driver.execute("return window.testEvents[0]")),
      R"({"event":"library:changed","payload":{"kind":"added","session_id":"tamsu-1700000000"}})");
  // One addressed to another window does not arrive here.
  EXPECT_EQ(invoke(driver, "automation_emit",
                   R"({"event":"library:changed","payload":null,"target":"mini"})"),
            "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(text_of(driver.execute("return window.testEvents.length")), "1");

  // The hidden small windows exist, at their sizes, on the same page.
  auto handles = driver.window_handles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->size(), 3u);
  struct Small {
    const char* label;
    const char* size;
  };
  for (const Small& small : {Small{"mini", "[320,108]"}, Small{"reminder", "[300,116]"}}) {
    auto found = driver.switch_to_window_where(
        "return window.__TAMSU__ && window.__TAMSU__.label === " + js_string(small.label));
    ASSERT_TRUE(found) << small.label;
    EXPECT_TRUE(driver.wait_until(kReady, kLoad)) << small.label;
    EXPECT_EQ(text_of(driver.execute("return [window.innerWidth, window.innerHeight]")), small.size)
        << small.label;
    EXPECT_EQ(text_of(driver.execute("return location.href")), "\"tamsu://localhost/index.html\"");
    EXPECT_EQ(text_of(driver.execute("return document.visibilityState")), "\"hidden\"")
        << small.label;
  }
}

TEST_F(RealWindows, TheInterfaceRunsUnderItsPolicyWithItsStylesAndFonts) {
  WebDriver& driver = *driver_;
  ASSERT_TRUE(
      driver.execute("window.testViolations = [];"
                     "document.addEventListener('securitypolicyviolation', (e) =>"
                     "  window.testViolations.push(e.effectiveDirective + ' ' + e.blockedURI));"
                     "return true;"));

  // Both style sheets are in force, with the design tokens of the light
  // theme.
  EXPECT_EQ(text_of(driver.execute(
                "return [...document.styleSheets].map((s) => new URL(s.href).pathname"
                "  .replace(/index-[^.]+[.]css$/, 'index.css') + ' ' + (s.cssRules.length > 0))")),
            R"(["/fonts/fonts.css true","/assets/index.css true"])");
  EXPECT_EQ(text_of(driver.execute("return getComputedStyle(document.body).backgroundColor")),
            "\"rgb(244, 239, 230)\"");

  // The four families load from the page's own origin, as does the logo.
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0];"
                "const families = ['16px Inter', '600 16px Archivo', '700 16px \"Cormorant "
                "Garamond\"', '16px \"JetBrains Mono\"'];"
                "Promise.all(families.map((f) => document.fonts.load(f)))"
                "  .then(() => done(families.map((f) => document.fonts.check(f))), (e) => "
                "done(String(e)));")),
            "[true,true,true,true]");
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; const img = new Image(); img.src = '/tamsu-logo.png';"
                "img.decode().then(() => done(img.naturalWidth), () => done('refused'));")),
            "1024");

  // The policy is in force: a connection to anywhere but the bridge is
  // refused, and is the only violation the page has seen.
  EXPECT_EQ(
      text_of(driver.execute_async("const done = arguments[0];"
                                   "fetch('http://127.0.0.2:9/x').then(() => done('fetched'), () =>"
                                   "  setTimeout(() => done(window.testViolations), 200));")),
      R"(["connect-src http://127.0.0.2:9/x"])");

  // A picture of the window for a look at the styles, when asked for; in
  // the opaque look, which the interface takes on Linux (the system reports
  // reduced transparency there).
  if (const char* dir = std::getenv("TAMSU_SCREENSHOT_DIR")) {
    ASSERT_TRUE(driver.execute(
        "document.documentElement.setAttribute('data-reduce-transparency', '1'); return true;"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto shot = driver.command("GET", "/session/" + driver.session_id() + "/screenshot");
    ASSERT_TRUE(shot && shot->as_string()) << text_of(shot);
    auto png = common::base64_decode(*shot->as_string());
    ASSERT_TRUE(png);
    std::ofstream(std::filesystem::path(dir) / "main-window.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
  }
}

TEST_F(RealWindows, PagesAreContained) {
  WebDriver& driver = *driver_;
  // Permission requests are denied.
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; Notification.requestPermission().then(done, (e) => "
                "done('error'));")),
            "\"denied\"");
  EXPECT_EQ(
      text_of(driver.execute_async(
          "const done = arguments[0];"
          "navigator.geolocation.getCurrentPosition(() => done('granted'), (e) => done(e.code));")),
      "1");
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0];"
                "if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) { done('no "
                "access'); return; }"
                "navigator.mediaDevices.getUserMedia({audio: true, video: true})"
                "  .then(() => done('granted'), () => done('no access'));")),
            "\"no access\"");

  // A web link leaves for the browser; the page stays.
  ASSERT_TRUE(driver.execute("location.href = 'https://example.org/'; return true;"));
  for (int i = 0; i < 100 && read_file(opened_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(opened_), "https://example.org/\n");
  EXPECT_EQ(text_of(driver.execute("return location.href")), "\"tamsu://localhost/index.html\"");

  // A file address, which is what dropping a file on the page asks for,
  // does not replace the page either, nor reach the browser.
  ASSERT_TRUE(driver.execute("location.href = 'file:///etc/hostname'; return true;"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(text_of(driver.execute("return location.href")), "\"tamsu://localhost/index.html\"");
  EXPECT_EQ(read_file(opened_), "https://example.org/\n");

  // window.open makes no window.
  EXPECT_EQ(text_of(driver.execute("return window.open('tamsu://localhost/index.html') === null")),
            "true");
  EXPECT_EQ(text_of(driver.execute("return window.open('about:blank', '_blank') === null")),
            "true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto handles = driver.window_handles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->size(), 3u);

  // A page of another origin gets no bridge and is refused when it calls.
  auto navigated = driver.command("POST", "/session/" + driver.session_id() + "/url",
                                  json::JsonValue(json::JsonValue::Object{{"url", "about:blank"}}));
  ASSERT_TRUE(navigated) << navigated.error();
  EXPECT_EQ(text_of(driver.execute("return location.href")), "\"about:blank\"");
  EXPECT_EQ(text_of(driver.execute("return typeof window.__TAMSU__")), "\"undefined\"");
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0];"
                "fetch('ipc://localhost/build_info', {method: 'POST', body: '{}'})"
                "  .then((r) => r.text().then((t) => done('answered ' + r.status + ' ' + t)), () "
                "=> done('refused'));")),
            "\"refused\"");
}

TEST_F(RealWindows, CommandsPassThePermissionChecks) {
  WebDriver& driver = *driver_;
  EXPECT_EQ(
      invoke(driver, "plugin:window|set_size", R"({"value":{"Logical":{"width":10,"height":10}}})"),
      R"({"rejected":"Command plugin:window|set_size not allowed by ACL"})");
  EXPECT_EQ(invoke(driver, "plugin:dialog|open"),
            R"({"rejected":"Command plugin:dialog|open not allowed by ACL"})");
  // A vault command passes the main window's rights (a fresh profile has no
  // vault, so the reset moves nothing).
  EXPECT_EQ(invoke(driver, "reset_vault"), "null");
  // Only what the interface calls is granted, to every window alike.
  EXPECT_EQ(invoke(driver, "plugin:window|theme"), "\"light\"");
  EXPECT_EQ(invoke(driver, "plugin:webview|set_webview_zoom", R"({"value":1.0})"), "null");
  EXPECT_EQ(invoke(driver, "plugin:window|title"),
            R"({"rejected":"Command plugin:window|title not allowed by ACL"})");

  // A channel carries a command's messages, in order and before its
  // answer, to the page that opened it.
  EXPECT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; const got = [];"
                "const onToken = new window.__TAMSU__.Channel((m) => got.push(m));"
                "window.__TAMSU__.invoke('automation_echo', {messages: ['Hel', 'lo', {done: "
                "true}], onToken})"
                "  .then((n) => done({n, got}), (e) => done({rejected: e}));")),
            R"({"got":["Hel","lo",{"done":true}],"n":3})");

  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'reminder'"));
  ASSERT_TRUE(driver.wait_until(kReady, kLoad));
  EXPECT_EQ(
      invoke(driver, "plugin:clipboard-manager|write_text", R"({"text":"from the reminder"})"),
      "null");
  EXPECT_EQ(invoke(driver, "plugin:clipboard-manager|read_text"),
            R"({"rejected":"Command plugin:clipboard-manager|read_text not allowed by ACL"})");
  EXPECT_TRUE(invoke(driver, "build_info").ends_with("\"version\":\"1.3.7\"}"));
}

// The vault over the bridge: absent on a fresh profile, opened by its
// passphrase once a vault file is there, and never reset from a small
// window.
TEST_F(RealWindows, TheVaultOpensOnlyWithItsPassphrase) {
  WebDriver& driver = *driver_;
  // (Members come back sorted.)
  EXPECT_EQ(invoke(driver, "vault_status"), R"({"unlocked":false,"vault_exists":false})");

  constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
  records::DecryptedKeys keys;
  keys.mcp_token = "made-by-the-test";
  auto sealed = vault::seal_key_set(keys, kPassphrase);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
  std::ofstream(profile_ / "keys.vault.json", std::ios::binary) << *sealed;

  const std::string answer =
      invoke(driver, "unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quilt"})");
  auto wrong = json::parse_json(answer);
  ASSERT_TRUE(wrong.has_value()) << answer;
  const json::JsonValue* rejected = wrong->find("rejected");
  ASSERT_NE(rejected, nullptr) << answer;
  const json::JsonValue* message = rejected->find("message");
  ASSERT_TRUE(message && message->as_string()) << answer;
  EXPECT_EQ(*message->as_string(),
            "config: vault: authentication failed — wrong passphrase or corrupted vault");
  EXPECT_EQ(invoke(driver, "vault_status"), R"({"unlocked":false,"vault_exists":true})");

  EXPECT_EQ(invoke(driver, "unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})"),
            "null");
  EXPECT_EQ(invoke(driver, "vault_status"), R"({"unlocked":true,"vault_exists":true})");
  EXPECT_EQ(invoke(driver, "vault_kind"), "\"passphrase\"");

  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'reminder'"));
  ASSERT_TRUE(driver.wait_until(kReady, kLoad));
  EXPECT_EQ(invoke(driver, "reset_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})"),
            R"({"rejected":"Command reset_vault not allowed by ACL"})");
  EXPECT_TRUE(std::filesystem::exists(profile_ / "keys.vault.json"));

  // The sync identity, sealed under the vault's passphrase, goes with it:
  // re-sealed by a passphrase change and a switch to machine mode, moved
  // aside by a reset with the vault's backups.
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));
  const std::filesystem::path identity =
      profile_ /
      fmt::format("sync.{}.vault.json", profile::machine_name_slug(profile::host_name()));
  const std::string plain =
      R"({"schema_version":2,"device_id":"0123456789abcdef0123456789abcdef"})";
  auto seeded = vault::seal_to_passphrase_json(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), kPassphrase);
  ASSERT_TRUE(seeded.has_value());
  std::ofstream(identity, std::ios::binary) << *seeded;
  // The program's phone link loads its identity when the vault opens, and
  // makes one when there is none yet: that one may take the seeded file's
  // place in the program's hands. Either way the file must follow the
  // passphrase.
  auto opens_with = [&](std::string_view passphrase) {
    return vault::open_passphrase_sealed_file(identity, passphrase).has_value();
  };
  constexpr std::string_view kNewPassphrase = "Lumen-Quarry-48-oxbow-trill";
  EXPECT_EQ(invoke(driver, "change_vault_passphrase",
                   fmt::format(R"({{"oldPassphrase":"{}","newPassphrase":"{}"}})", kPassphrase,
                               kNewPassphrase)),
            "null");
  EXPECT_TRUE(opens_with(kNewPassphrase));
  EXPECT_FALSE(opens_with(kPassphrase));
  EXPECT_EQ(invoke(driver, "switch_vault_mode",
                   fmt::format(R"({{"currentPassphrase":"{}"}})", kNewPassphrase)),
            "\"machine\"");
  auto machine =
      vault::machine_passphrase(vault::MachineIdentity{home_ / "config" / "tamsu", {}}, false);
  ASSERT_TRUE(machine.has_value());
  EXPECT_TRUE(opens_with(
      std::string_view(reinterpret_cast<const char*>(machine->data()), machine->size())));
  EXPECT_EQ(invoke(driver, "reset_vault"), "null");
  std::string stamp;
  for (const auto& entry : std::filesystem::directory_iterator(profile_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("keys.vault.json.reset-")) stamp = name.substr(name.rfind('-') + 1);
  }
  ASSERT_FALSE(stamp.empty());
  EXPECT_FALSE(std::filesystem::exists(identity));
  EXPECT_TRUE(std::filesystem::exists(identity.string() + ".reset-" + stamp));
}

// Each small window reaches the commands its view uses, and every other row
// of the program's command table is refused there before it runs.
TEST_F(RealWindows, SmallWindowsReachOnlyTheCommandsTheirViewsUse) {
  WebDriver& driver = *driver_;
  auto table = json::parse_json(invoke(driver, "automation_commands"));
  ASSERT_TRUE(table && table->as_list()) << invoke(driver, "automation_commands");
  std::vector<std::string> rows;
  for (const json::JsonValue& name : *table->as_list()) rows.push_back(*name.as_string());
  ASSERT_GT(rows.size(), 20u);

  const std::set<std::string> both = {"build_info", "machine_settings", "reduce_transparency"};
  struct Small {
    const char* label;
    std::set<std::string> allowed;
  };
  const Small smalls[] = {
      {"mini",
       {"finish_recording", "list_audio_sources", "pause_recording", "read_live_transcript",
        "recording_snapshot", "resume_recording", "show_main_window", "start_recording"}},
      {"reminder", {"reminder_action", "reminder_payload"}},
  };
  for (const Small& small : smalls) {
    ASSERT_TRUE(driver.switch_to_window_where(
        "return window.__TAMSU__ && window.__TAMSU__.label === " + js_string(small.label)));
    ASSERT_TRUE(driver.wait_until(kReady, kLoad)) << small.label;
    std::string refused_js = "[";
    std::vector<std::string> expected;
    for (const std::string& row : rows) {
      if (both.contains(row) || small.allowed.contains(row)) continue;
      refused_js += js_string(row) + ",";
      expected.push_back("Command " + row + " not allowed by ACL");
    }
    refused_js += "]";
    // Every refused row at once, with empty arguments: the check comes
    // before the arguments are read, so the answer is the refusal itself.
    auto answers = driver.execute_async(
        "const done = arguments[0];"
        "Promise.all(" +
        refused_js +
        ".map((c) => window.__TAMSU__.invoke(c, {}).then(() => 'ran ' + c, (e) => e)))"
        ".then(done);");
    ASSERT_TRUE(answers && answers->as_list()) << text_of(answers);
    ASSERT_EQ(answers->as_list()->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(text_of((*answers->as_list())[i]), "\"" + expected[i] + "\"") << small.label;
    }
    // What the view uses passes the check (an answer, or the command's own
    // error, never the refusal).
    for (const std::string& row : small.allowed) {
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) continue;
      EXPECT_EQ(invoke(driver, row).find("not allowed by ACL"), std::string::npos)
          << small.label << " " << row;
    }
    for (const std::string& row : both) {
      EXPECT_EQ(invoke(driver, row).find("not allowed by ACL"), std::string::npos)
          << small.label << " " << row;
    }
  }
}

// The transcript pass commands as the page calls them: a session that is
// not there, and a request in a form the command does not take.
TEST_F(RealWindows, PassCommandsAnswerTheirErrors) {
  WebDriver& driver = *driver_;
  const std::string missing = invoke(driver, "dedup", R"({"req":{"session_id":"nope"}})");
  EXPECT_NE(missing.find("TAMSU-E003"), std::string::npos) << missing;
  const std::string short_form = invoke(driver, "transcribe", R"({"req":["x"]})");
  EXPECT_NE(short_form.find("invalid args `req` for command `transcribe`: invalid length 1, "
                            "expected struct TranscribeRequest with 3 elements"),
            std::string::npos)
      << short_form;
}

// A note-only session made, saved and read back from the page, in a
// profile whose vault was made for this machine: the text comes back byte
// for byte and lies sealed on disk.
TEST_F(RealWindows, ANoteSessionRoundTripsItsTextThroughThePage) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  const std::string created =
      invoke(driver, "create_note_session", R"({"req":{"title":"Plan","notes_md":"first"}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string id = created.substr(1, created.size() - 2);
  const std::string text = R"("line one\r\n  trailing \t\n")";
  EXPECT_EQ(invoke(driver, "session_notes_save",
                   R"({"sessionId":")" + id + R"(","markdown":)" + text + "}"),
            "null");
  EXPECT_EQ(invoke(driver, "session_notes_load", R"({"sessionId":")" + id + R"("})"), text);
  std::ifstream notes(profile_.path() / "sessions" / id / "notes.md", std::ios::binary);
  std::string head(4, '\0');
  notes.read(head.data(), 4);
  EXPECT_TRUE(head == "TSS1" || head == "TSR1") << head;
}

// The provider commands from the page, against the fake provider on
// 127.0.0.1, in a profile whose vault was made for this machine: a stored
// key goes to the address it was stored with and nowhere else, this
// machine's choice is saved and announced, and neither an answer nor the
// log holds the key or a configured address beyond its origin. (The
// Settings screens that call these are not built yet.)
TEST_F(RealWindows, ProvidersAreSetListedAndChosenFromThePage) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  providers_http::testing::FakeProviderServer elsewhere;
  fake.set_models({"m", "b-model", "a-model", "b-model"});
  const std::string key = "sk-bridge-7f3a9c";
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");

  ASSERT_EQ(
      invoke(driver, "set_provider",
             fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}","model":"m"}}}})",
                         fake.base_url())),
      "null");
  const std::string listed = invoke(driver, "list_providers");
  EXPECT_NE(listed.find(R"({"base_url":")" + fake.base_url() +
                        R"(","context_tokens":null,"has_key":false,"model":"m","name":"ollama"})"),
            std::string::npos)
      << listed;
  EXPECT_EQ(invoke(driver, "list_provider_models", R"({"provider":"ollama","baseUrl":null})"),
            R"(["a-model","b-model","m"])");
  const auto pings = fake.server().requests_for(providers_http::testing::kChatPath);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].body.size(), 62u);

  ASSERT_EQ(
      invoke(driver, "set_provider",
             fmt::format(R"({{"provider":"openai","config":{{"api_key":"{}","base_url":"{}"}}}})",
                         key, fake.base_url())),
      "null");
  EXPECT_EQ(invoke(driver, "list_provider_models", R"({"provider":"openai","baseUrl":null})"),
            R"(["a-model","b-model","m"])");
  auto asked = fake.server().requests_for(providers_http::testing::kModelsPath);
  ASSERT_FALSE(asked.empty());
  ASSERT_NE(asked.back().header("authorization"), nullptr);
  EXPECT_EQ(*asked.back().header("authorization"), "Bearer " + key);
  EXPECT_EQ(invoke(driver, "list_provider_models",
                   fmt::format(R"({{"provider":"openai","baseUrl":"{}"}})", elsewhere.base_url())),
            R"(["fake-model"])");
  EXPECT_EQ(elsewhere.server()
                .requests_for(providers_http::testing::kModelsPath)
                .back()
                .header("authorization"),
            nullptr);
  EXPECT_EQ(invoke(driver, "list_providers").find(key), std::string::npos);

  // This machine's choice: saved, read back and announced to the page.
  ASSERT_EQ(text_of(driver.execute_async("const done = arguments[0]; window.machineEvents = [];"
                                         "window.__TAMSU__.listen('machine-settings:changed',"
                                         "  (e) => window.machineEvents.push(e.payload))"
                                         "  .then(() => done(true), (e) => done({rejected: e}));")),
            "true");
  EXPECT_EQ(invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
  EXPECT_NE(invoke(driver, "machine_settings").find(R"("ai_provider":"ollama")"),
            std::string::npos);
  ASSERT_TRUE(driver.wait_until(
      "return window.machineEvents.some((p) => p.settings.ai_provider === 'ollama')",
      std::chrono::seconds(5)));

  // The built-in model cannot run here: refused, nothing saved.
  const std::string refused = invoke(driver, "set_ai_provider", R"({"provider":"local"})");
  EXPECT_NE(refused.find("This computer can't run the built-in model. Needs a graphics card with "
                         "6 GB of memory or more."),
            std::string::npos)
      << refused;
  EXPECT_NE(invoke(driver, "machine_settings").find(R"("ai_provider":"ollama")"),
            std::string::npos);

  // A session of three chunks polished on the chosen server, one request
  // per chunk, its transcript rendered again and the page told.
  const std::string id = "tamsu-500";
  const std::filesystem::path session = profile_.path() / "sessions" / id;
  std::filesystem::create_directories(session);
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  records::SessionTranscript transcript;
  transcript.session_id = id;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    transcript.chunks.push_back(
        {i, {{records::TranscriptTrack::Mic, "", {{0, 900, "um hello", {}, {}, {}, {}}}}}});
  }
  std::ofstream(session / "manifest.json")
      << records::encode_session_manifest_pretty(manifest).value();
  std::ofstream(session / "transcript.dedup.json")
      << records::serialize_session_transcript(transcript).value();
  std::ofstream(session / "transcript.md") << "um hello\n";
  const std::string markdown_before = read_file(session / "transcript.md");
  fake.set_chat_content(R"({"cleaned":["Hello."]})");
  const auto chats_before = fake.server().requests_for(providers_http::testing::kChatPath).size();
  ASSERT_EQ(text_of(driver.execute_async("const done = arguments[0]; window.libraryEvents = [];"
                                         "window.__TAMSU__.listen('library:changed',"
                                         "  (e) => window.libraryEvents.push(e.payload))"
                                         "  .then(() => done(true), (e) => done({rejected: e}));")),
            "true");
  EXPECT_NE(
      invoke(driver, "polish", R"({"req":{"session_id":")" + id + R"("}})").find(R"("batches":3)"),
      std::string::npos);
  EXPECT_EQ(fake.server().requests_for(providers_http::testing::kChatPath).size(),
            chats_before + 3);
  EXPECT_NE(read_file(session / "transcript.md"), markdown_before);
  EXPECT_TRUE(driver.wait_until(
      "return window.libraryEvents.some((p) => p.kind === 'updated' && p.session_id === "
      "'tamsu-500')",
      std::chrono::seconds(5)));

  // Nothing the program logged holds the key or a configured path.
  for (const auto& entry : std::filesystem::directory_iterator(profile_ / "logs")) {
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(key), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(fake.base_url()), std::string::npos) << entry.path();
  }
}

// What a page is told, and what the profile log keeps, when it sends a huge
// argument: a short prefix with the size, never the argument whole.
// A recorded session that has no transcript yet: its transcript tab puts
// the live lines under the speakers the live workers found, through the
// core's read_live_names, and the row answers null once the transcript names
// its speakers.
TEST_F(RealWindows, ASessionWithoutSpeakersShowsItsLiveNames) {
  WebDriver& driver = *driver_;
  using testing::click_css;
  using testing::css_present;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  const std::string created =
      invoke(driver, "create_note_session", R"({"req":{"title":"Vendor call","notes_md":""}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string id = created.substr(1, created.size() - 2);
  const std::filesystem::path session = profile_.path() / "sessions" / id;
  {
    std::ofstream lines(session / "live_transcript.jsonl");
    for (const auto& [start, text] :
         {std::pair<std::uint32_t, const char*>{1000, "We ship on Friday."},
          {5000, "Monday works too."}}) {
      records::LiveTranscriptLine line;
      line.track = records::Track::System;
      line.start_ms = start;
      line.end_ms = start + 1000;
      line.text = text;
      line.final = true;
      lines << records::encode_live_transcript_line(line).value() << "\n";
    }
  }
  records::Overlay overlay;
  overlay.diarizer = "nemotron";
  overlay.turns = {{0, 0.5, 3.0}, {1, 4.5, 6.5}};
  overlay.names = {{0, 1, std::nullopt}, {1, 2, std::nullopt}};
  std::ofstream(session / "live_speakers.system.json") << records::encode_overlay(overlay).value();
  const std::string session_arg = R"({"sessionId":")" + id + R"("})";
  EXPECT_NE(invoke(driver, "read_live_transcript", session_arg).find("Monday works too."),
            std::string::npos)
      << invoke(driver, "read_live_transcript", session_arg);
  const std::string names = invoke(driver, "read_live_names", session_arg);
  // The page's answers come back with their members in key order.
  EXPECT_NE(names.find(R"({"name":{"ordinal":2},"slot":1,"turns":[{"end_s":6.5,"start_s":4.5}]})"),
            std::string::npos)
      << names;

  ASSERT_NO_FATAL_FAILURE(open_from_library(id, "live-names"));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  ASSERT_TRUE(
      reach("return [...document.querySelectorAll('.transcript-tab .who')]"
            ".map((e) => e.textContent).join('|') === 'Speaker 1|Speaker 2'",
            "live-names-transcript"));

  // Once the transcript names its speakers the live names are gone.
  records::SessionTranscript transcript;
  transcript.session_id = id;
  records::Segment said{1000, 2000, "We ship on Friday.", {}, {}, {}, {}};
  said.speaker_id = 1;
  transcript.chunks = {{0, {{records::TranscriptTrack::System, "", {said}}}}};
  std::ofstream(session / "transcript.json")
      << records::serialize_session_transcript(transcript).value();
  EXPECT_EQ(invoke(driver, "read_live_names", session_arg), "null");
}

// The meeting page names every voice one way: the speakers panel calls an
// unnamed voice what its lines in the transcript call it, so that renaming
// "Person A" in the panel renames the voice the transcript shows as
// "Person A". The session: a lone microphone speaker (the user, "Me") and
// three far-end voices, the second of them named.
TEST_F(RealWindows, ThePanelAndTheTranscriptCallAVoiceAlike) {
  WebDriver& driver = *driver_;
  using testing::append_text;
  using testing::click_css;
  using testing::click_element;
  using testing::css_present;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  const std::string created =
      invoke(driver, "create_note_session", R"({"req":{"title":"Vendor call","notes_md":""}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string id = created.substr(1, created.size() - 2);
  const std::filesystem::path session = profile_.path() / "sessions" / id;
  records::SessionTranscript transcript;
  transcript.session_id = id;
  records::ChunkTranscript chunk;
  std::uint32_t at = 1000;
  for (auto [track, ids] :
       {std::pair{records::TranscriptTrack::Mic, std::vector<std::uint32_t>{1}},
        std::pair{records::TranscriptTrack::System, std::vector<std::uint32_t>{7, 3, 5}}}) {
    records::TrackTranscript lines{track, "", {}};
    for (const std::uint32_t cluster : ids) {
      records::Segment said;
      said.start_ms = at;
      said.end_ms = at + 1000;
      said.text = fmt::format("Words of voice {}.", cluster);
      said.speaker_id = cluster;
      lines.segments.push_back(said);
      at += 5000;
    }
    chunk.tracks.push_back(lines);
  }
  transcript.chunks = {chunk};
  std::ofstream(session / "transcript.json")
      << records::serialize_session_transcript(transcript).value();
  // Naming a voice renders the transcript's text again.
  ASSERT_EQ(invoke(driver, "set_session_speaker_label",
                   R"({"sessionId":")" + id + R"(","clusterId":3,"displayName":"Ada"})"),
            "null");

  ASSERT_NO_FATAL_FAILURE(open_from_library(id, "voice-names"));

  // Each voice's name as a user reads it on the two tabs, "voice=name|...".
  const std::string transcript_names =
      "return [...document.querySelectorAll('.transcript-tab .turn')].map((t) => "
      "(/voice (\\d+)/.exec(t.textContent) || [])[1] + '=' + "
      "(t.querySelector('.who')?.firstChild?.textContent ?? 'Me')).join('|')";
  const std::string panel_names =
      "return [...document.querySelectorAll('.speaker-row__name')].map((b) => "
      "(/voice (\\d+)/.exec(b.title) || [])[1] + '=' + b.textContent.trim()).sort().join('|')";
  auto names_on = [&](const std::string& tab, const std::string& script,
                      const std::string& expected, const std::string& shot) {
    click_css(driver, ".detail-tabs__tab[data-tab=\"" + tab + "\"]");
    const bool shown =
        reach("return (() => { " + script + " })() === " + js_string(expected), shot);
    auto seen = driver.execute(script);
    EXPECT_TRUE(shown) << tab << " shows " << (seen && seen->as_string() ? *seen->as_string() : "");
  };
  names_on("transcript", transcript_names, "1=Me|7=Person A|3=Ada|5=Person B",
           "voice-names-transcript");
  names_on("participants", panel_names, "1=Me|3=Ada|5=Person B|7=Person A", "voice-names-panel");

  // "Person A" renamed in the panel is the voice the transcript called so.
  click_element(driver, "xpath",
                "//button[contains(@class, 'speaker-row__name') and normalize-space()='Person A']");
  const std::string dialog = "[data-dialog=\"label-speaker\"]";
  ASSERT_TRUE(driver.wait_until(css_present(dialog), std::chrono::seconds(10)));
  append_text(driver, dialog + " input[type=\"text\"]", "Bo");
  click_element(driver, "xpath",
                "//*[@data-dialog='label-speaker']//button[normalize-space()='Save']");
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('" + dialog + "')",
                                std::chrono::seconds(30)));
  names_on("participants", panel_names, "1=Me|3=Ada|5=Person A|7=Bo", "voice-names-renamed-panel");
  names_on("transcript", transcript_names, "1=Me|7=Bo|3=Ada|5=Person A",
           "voice-names-renamed-transcript");
}

TEST_F(RealWindows, HugeArgumentsAreEchoedShort) {
  WebDriver& driver = *driver_;
  const std::string cut = std::string(120, 'x') + "… (1048576 bytes)";
  auto answer = driver.execute_async(
      "const done = arguments[0]; const id = 'x'.repeat(1048576);"
      "window.__TAMSU__.invoke('read_live_transcript', {sessionId: id})"
      "  .then((v) => done({resolved: v}), (e) => done(e));");
  ASSERT_TRUE(answer && answer->find("message")) << text_of(answer).substr(0, 400);
  EXPECT_EQ(text_of(*answer->find("message")), "\"config: invalid session id: " + cut + "\"");
  EXPECT_EQ(text_of(*answer->find("friendly")), "\"invalid session id: " + cut + "\"");

  auto unknown = driver.execute_async(
      "const done = arguments[0];"
      "window.__TAMSU__.invoke('x'.repeat(1048576), {}).then(() => done('ran'), done);");
  EXPECT_EQ(text_of(unknown), "\"Command " + cut + " not found\"");

  // A call beyond what the bridge takes in is refused with a text the page
  // can show, not dropped as a failed load.
  auto too_large = driver.execute_async(
      "const done = arguments[0];"
      "window.__TAMSU__.invoke('open_external', {url: 'x'.repeat(65 * 1024 * 1024)})"
      "  .then(() => done('ran'), (e) => done(typeof e === 'string' ? e : 'not a text: ' + e));");
  EXPECT_EQ(text_of(too_large), "\"the call's body is larger than 64 MiB\"");

  // Every command refuses such an argument with a short answer, and names
  // what it was given.
  struct Refusal {
    const char* call;
    std::string answer;
  };
  const Refusal refusals[] = {
      {"invoke('download_queue_enqueue', {kind: 'asr', id: huge})", "unknown model " + cut},
      {"invoke('stop_mic_meter', {requestId: huge})", "is not 1 to 64 of A-Z, a-z, 0-9, _ and -"},
      {"invoke('start_recording', {req: {mic_source_id: 1, title: huge}})",
       "a title holds at most 200 characters; this one has 1048576"},
      {"invoke('read_session', {sessionId: '/etc/passwd'})",
       R"("friendly":"invalid session id: /etc/passwd")"},
  };
  for (const Refusal& r : refusals) {
    auto refused = driver.execute_async(
        std::string("const done = arguments[0]; const huge = 'x'.repeat(1048576);"
                    "window.__TAMSU__.") +
        r.call + ".then((v) => done({resolved: v}), (e) => done(e));");
    const std::string text = text_of(refused);
    EXPECT_NE(text.find(r.answer), std::string::npos) << r.call << ": " << text.substr(0, 400);
    EXPECT_EQ(text.find("resolved"), std::string::npos) << r.call;
    EXPECT_LT(text.size(), 1000u) << r.call;
  }

  // No line of the profile's log carries the argument.
  std::size_t longest = 0;
  bool logged = false;
  for (int i = 0; i < 50 && !logged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& entry : std::filesystem::directory_iterator(profile_ / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        longest = std::max(longest, line.size());
        logged = logged || line.find("invalid session id: " + cut) != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_LT(longest, 1000u);
}

// The shown window of the program with this process id; empty when none
// appears within 20 s.
std::string shown_window_of(const DesktopSession& desktop, const std::filesystem::path& scratch,
                            pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& id :
         xdotool_lines(desktop, scratch, {"search", "--onlyvisible", "--name", "^Tamsu$"})) {
      auto owner = xdotool_lines(desktop, scratch, {"getwindowpid", id});
      if (!owner.empty() && owner[0] == std::to_string(pid)) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

TEST_F(RealWindows, OneCopyPerProfile) {
  // A second copy on the profile the driven one holds: a warning, then
  // status 1 once it is answered.
  auto second = start_copy(home_ / "second.log", profile_.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(answer_already_running(*desktop_, {&*second}), 1);
  // After the warning the console logger shows, the message for the user.
  EXPECT_NE(read_file(home_ / "second.log")
                .find("\nTamsu is already running for this profile — close the other window "
                      "first.\n"),
            std::string::npos)
      << read_file(home_ / "second.log");
  EXPECT_EQ(read_file(profile_ / "tamsu.lock").empty(), false);

  // Of two started together on a fresh profile, exactly one runs; once it
  // is gone the profile is free at once.
  tamsu::testing::TempDir fresh("tamsu-profile");
  auto a = start_copy(home_ / "a.log", fresh.path());
  auto b = start_copy(home_ / "b.log", fresh.path());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(answer_already_running(*desktop_, {&*a, &*b}), 1);
  std::optional<int> a_exit = a->wait_exit(std::chrono::milliseconds(500));
  std::optional<int> b_exit = b->wait_exit(std::chrono::milliseconds(500));
  ASSERT_NE(a_exit.has_value(), b_exit.has_value()) << "exactly one must have ended";
  ChildProcess& runner = a_exit ? *b : *a;
  runner.kill_now();
  auto third = start_copy(home_ / "third.log", fresh.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait_exit(std::chrono::seconds(2)), std::nullopt)
      << read_file(home_ / "third.log");
}

void listen_to(WebDriver& driver, const std::vector<std::string>& events);
std::string events_seen(WebDriver& driver);

// The assistant's commands from the page, in a profile whose vault was made
// for this machine, against a keyless local server on the fake provider: a
// regeneration announces its job with, then without it, and stores the
// summary sealed; an edit survives a reload of the page; a library prompt
// runs as an analysis; a prompt added and made the default drives the next
// regeneration. (The session detail screen, Settings → Prompts and the
// Analyzer that call these are not built yet.)
TEST_F(RealWindows, SummariesPromptsAndAnalysesFromThePage) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.set_chat_content_when("exec_summary", R"({"exec_summary":"Sectioned.","sections":[]})");
  fake.set_chat_content(R"({"tldr":"We ship on Friday.","decisions":["Ship"]})");
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_EQ(
      invoke(driver, "set_provider",
             fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}","model":"m"}}}})",
                         fake.base_url())),
      "null");
  ASSERT_EQ(invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
  // A sealed session: a note session, with a transcript as a pass leaves it.
  const std::string created =
      invoke(driver, "create_note_session", R"({"req":{"title":"Plan","notes_md":"budget"}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string id = created.substr(1, created.size() - 2);
  const std::filesystem::path session = profile_.path() / "sessions" / id;
  std::ofstream(session / "transcript.md") << "[00:00:05] Dana: We ship on Friday.\n";
  const std::string session_arg = R"({"sessionId":")" + id + R"("})";

  listen_to(driver, {"ai-jobs:changed", "library:changed"});
  const std::string regenerated = invoke(driver, "summary_regenerate", session_arg);
  EXPECT_NE(regenerated.find(R"("tldr":"We ship on Friday.")"), std::string::npos) << regenerated;
  ASSERT_TRUE(driver.wait_until("return window.testEvents.length >= 3", std::chrono::seconds(5)))
      << events_seen(driver);
  const std::string events = events_seen(driver);
  const std::size_t with =
      events.find(R"(ai-jobs:changed [{\"session_id\":\")" + id + R"(\",\"kind\":\"summary\")");
  const std::size_t told = events.find(R"(library:changed {\"kind\":\"updated\")");
  const std::size_t without = events.find(R"(ai-jobs:changed [])");
  EXPECT_TRUE(with < told && told < without && without != std::string::npos) << events;
  EXPECT_EQ(invoke(driver, "ai_jobs_list"), "[]");
  EXPECT_EQ(read_file(session / "summary.json").substr(0, 4), "TSS1");
  EXPECT_EQ(read_file(session / "summary.md").substr(0, 4), "TSS1");

  // The user's edit, read back after the page was loaded again.
  ASSERT_EQ(invoke(driver, "summary_save_edit",
                   R"({"sessionId":")" + id + R"(","markdown":"# Mine\nShip it.\n"})"),
            "null");
  ASSERT_TRUE(driver.command("POST", "/session/" + driver.session_id() + "/refresh",
                             json::JsonValue(json::JsonValue::Object{})));
  ASSERT_TRUE(driver.wait_until(kReady, kLoad));
  const std::string loaded = invoke(driver, "summary_load", session_arg);
  // The page's answers come back with their members in key order.
  EXPECT_NE(loaded.find(R"("markdown":"# Mine\nShip it.\n")"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find(R"("user_edited":true)"), std::string::npos) << loaded;

  // The Analyzer's prompt.
  const std::string analysed = invoke(
      driver, "run_analysis", R"({"req":{"session_id":")" + id + R"(","prompt_id":"builtin:pm"}})");
  EXPECT_NE(analysed.find(R"("prompt_name":"Project Manager coaching")"), std::string::npos)
      << analysed;
  EXPECT_EQ(
      invoke(driver, "analysis_load", R"({"sessionId":")" + id + R"(","promptId":"builtin:pm"})"),
      analysed);

  // A prompt of the user's, made the default: the next regeneration runs it.
  const std::string saved = invoke(
      driver, "save_prompt",
      R"({"req":{"name":"Budget","directive_md":"Only the budget decisions, please.","output":"classic"}})");
  auto prompt = json::parse_json(saved);
  ASSERT_TRUE(prompt && prompt->find("id") && prompt->find("id")->as_string()) << saved;
  const std::string prompt_id = *prompt->find("id")->as_string();
  ASSERT_EQ(invoke(driver, "set_default_summary_prompt", R"({"id":")" + prompt_id + R"("})"),
            "null");
  EXPECT_NE(invoke(driver, "list_prompts").find(prompt_id), std::string::npos);
  ASSERT_NE(invoke(driver, "summary_regenerate", session_arg).find("We ship on Friday."),
            std::string::npos);
  const auto asked = fake.server().requests_for(providers_http::testing::kChatPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().body.find("Only the budget decisions, please."), std::string::npos);
  EXPECT_EQ(asked.front().body.find("Only the budget decisions, please."), std::string::npos);
}

#if TAMSU_WINDOWS_TEST_WITH_EMBEDDINGS
// Questions over the library and the in-meeting chat from the page, against
// a keyless local server on the fake provider that streams its answers: the
// search model is a generated bag of words in the profile's
// models/embeddings. The answer reaches the page's channel in pieces before
// the call resolves with its citations; a chat turn streams the same way and
// is stored sealed with the session. Then the Search page, as a user
// drives it: a keyword hit, a question whose answer grows in on the screen,
// and a source that opens its meeting.
TEST_F(RealWindows, QuestionsAndChatStreamFromThePage) {
  WebDriver& driver = *driver_;
  const std::filesystem::path models = profile_.path() / "models" / "embeddings";
  std::filesystem::create_directories(models);
  ASSERT_TRUE(tamsu::testing::run_program(
      {TAMSU_EMBED_PYTHON, TAMSU_MAKE_EMBED_MODELS, "bow2d", (models / "model.onnx").string()}));
  std::filesystem::copy_file(TAMSU_EMBED_TOKENIZER, models / "tokenizer.json");

  providers_http::testing::FakeProviderServer fake;
  fake.set_stream_pieces({"The cat ", "sat on ", "the mat."}, std::chrono::milliseconds(30));
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_EQ(
      invoke(driver, "set_provider",
             fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}","model":"m"}}}})",
                         fake.base_url())),
      "null");
  ASSERT_EQ(invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
  std::vector<std::string> ids;
  for (const char* title : {"Cats", "Mats", "Hats"}) {
    const std::string created =
        invoke(driver, "create_note_session",
               fmt::format(R"({{"req":{{"title":"{}","notes_md":""}}}})", title));
    ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
    ids.push_back(created.substr(1, created.size() - 2));
    std::ofstream(profile_.path() / "sessions" / ids.back() / "transcript.md")
        << "[00:01:23] Dana: the cat sat on the mat for a long while.\n\n"
        << "[00:02:05] Sam: the cat and the hat went home again.\n";
  }

  const std::string asked = text_of(driver.execute_async(
      "const done = arguments[0]; const got = [];"
      "const onToken = new window.__TAMSU__.Channel((m) => got.push(m));"
      "window.__TAMSU__.invoke('qa_ask_stream', {req: {query: ' Where did the cat sit? '}, "
      "onToken}).then((r) => done({got, r}), (e) => done({rejected: e}));"));
  auto answer = json::parse_json(asked);
  ASSERT_TRUE(answer && answer->find("r")) << asked;
  EXPECT_EQ(json::write_json_compact(*answer->find("got")), R"(["The cat ","sat on ","the mat."])");
  const json::JsonValue& reply = *answer->find("r");
  EXPECT_EQ(*reply.find("answer")->as_string(), "The cat sat on the mat.");
  EXPECT_EQ(*reply.find("query")->as_string(), "Where did the cat sit?");
  EXPECT_EQ(reply.find("indexed_sessions")->as_u64(), 3u);
  const auto* citations = reply.find("citations")->as_list();
  ASSERT_TRUE(citations != nullptr && citations->size() == 6u) << asked;
  const json::JsonValue& top = citations->front();
  EXPECT_NE(top.find("session_title")->as_string(), nullptr);
  EXPECT_TRUE(top.find("start_ms")->as_u64() == 83000u || top.find("start_ms")->as_u64() == 125000u)
      << asked;
  EXPECT_EQ(read_file(profile_.path() / "sessions" / ids[0] / "chunks.json").substr(0, 4), "TSS1");
  const auto sent = fake.server().requests_for(providers_http::testing::kChatPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().body.find("timestamp=\\\"00:01:23\\\""), std::string::npos)
      << sent.back().body;

  const std::string chatted = text_of(driver.execute_async(
      "const done = arguments[0]; const got = [];"
      "const onToken = new window.__TAMSU__.Channel((m) => got.push(m));"
      "window.__TAMSU__.invoke('live_chat_send_stream', {req: {session_id: " +
      js_string(ids[1]) +
      ", user_text: 'Who spoke?', transcript_tail: '[00:03:00] Dana: one more thing.', "
      "tail_end_ms: 180000, mic_end_ms: 150000, system_end_ms: 180000}, onToken})"
      ".then((r) => done({got, r}), (e) => done({rejected: e}));"));
  auto turn = json::parse_json(chatted);
  ASSERT_TRUE(turn && turn->find("r")) << chatted;
  EXPECT_EQ(turn->find("got")->as_list()->size(), 3u) << chatted;
  EXPECT_EQ(*turn->find("r")->find("reply")->as_string(), "The cat sat on the mat.");
  const std::filesystem::path chat_file = profile_.path() / "sessions" / ids[1] / "call-chat.json";
  EXPECT_EQ(read_file(chat_file).substr(0, 4), "TSS1");
  const std::string loaded = invoke(driver, "live_chat_load", R"({"sessionId":")" + ids[1] + "\"}");
  auto chat = json::parse_json(loaded);
  ASSERT_TRUE(chat && chat->find("messages")) << loaded;
  ASSERT_EQ(chat->find("messages")->as_list()->size(), 2u) << loaded;
  EXPECT_EQ(chat->find("transcript_cursor_ms")->as_u64(), 180000u);
  // Each track's cursor comes back with the chat, for a page loaded again.
  ASSERT_NE(chat->find("mic_cursor_ms"), nullptr) << loaded;
  EXPECT_EQ(chat->find("mic_cursor_ms")->as_u64(), 150000u);
  EXPECT_EQ(chat->find("system_cursor_ms")->as_u64(), 180000u);
  EXPECT_NE(invoke(driver, "live_chat_load", R"({"sessionId":"../x"})").find("invalid session id"),
            std::string::npos);
  EXPECT_EQ(invoke(driver, "live_chat_delete", R"({"sessionId":")" + ids[1] + "\"}"), "null");
  EXPECT_FALSE(std::filesystem::exists(chat_file));

  // The same library from the Search page, as a user reaches it: the terms,
  // consent and first run taken and the profile remembered, the frame opens
  // on a page loaded again.
  using testing::click_css;
  using testing::css_present;
  using testing::text_present;
  ASSERT_NO_FATAL_FAILURE(reload_as_returning_user("search", "search-frame"));
  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  ASSERT_TRUE(reach(css_present(box), "search-page"));

  // A plain search: the one meeting of that title, its title marked.
  testing::append_text(driver, box, "Hats");
  ASSERT_TRUE(
      reach("return document.querySelector('[data-testid=\"search-count\"]')"
            "?.textContent === '1 match'",
            "search-keyword-hit"));
  EXPECT_EQ(
      text_of(driver.execute("return [...document.querySelectorAll('.search-hit__title mark')]"
                             ".map((m) => m.textContent)")),
      R"(["Hats"])");

  // A question: the answer grows in as its pieces come, then its sources.
  fake.set_stream_pieces({"The cat ", "sat on ", "the mat."}, std::chrono::milliseconds(600));
  testing::clear_field(driver, box);
  ASSERT_TRUE(driver.execute(
      "window.answerSteps = [];"
      "new MutationObserver(() => {"
      "  const a = document.querySelector('[data-page=\"search\"] .qa-answer');"
      "  const t = a ? a.textContent.trim() : '';"
      "  if (t !== '' && window.answerSteps[window.answerSteps.length - 1] !== t)"
      "    window.answerSteps.push(t);"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
      "return true;"));
  testing::append_text(driver, box, "Where did the cat sit?");
  ASSERT_TRUE(reach(testing::button_present("Ask"), "search-question-mode"));
  testing::press_key(driver, "\xEE\x80\x87");  // Enter
  ASSERT_TRUE(reach(text_present("Answer · streaming…"), "search-answer-streaming"));
  ASSERT_TRUE(reach(css_present("[data-card=\"answer\"]"), "search-answer-done"));
  EXPECT_EQ(text_of(driver.execute("return window.answerSteps")),
            R"(["The cat","The cat sat on","The cat sat on the mat."])");
  EXPECT_TRUE(
      driver.wait_until(text_present("Answer · 3 indexed · 6 chunks"), std::chrono::seconds(1)));
  EXPECT_TRUE(driver.wait_until(text_present("Sources"), std::chrono::seconds(1)));
  // Each source by its meeting's title, its day and the moment it cites.
  auto sources = driver.execute(
      "return [...document.querySelectorAll('[data-card=\"answer\"] li > button')]"
      ".map((b) => b.textContent)");
  ASSERT_TRUE(sources && sources->as_list()) << text_of(sources);
  ASSERT_EQ(sources->as_list()->size(), 6u) << text_of(sources);
  const std::regex cited(
      R"(^(Cats|Mats|Hats) · [A-Z][a-z]{2} \d{1,2}, \d{4} · 00:0(1:23|2:05) ▸$)");
  for (const json::JsonValue& source : *sources->as_list()) {
    ASSERT_TRUE(source.as_string()) << text_of(sources);
    EXPECT_TRUE(std::regex_match(*source.as_string(), cited)) << *source.as_string();
  }

  // The first source opens its meeting at the moment it cites.
  const std::string first = *sources->as_list()->front().as_string();
  const std::string cited_title = first.substr(0, first.find(" · "));
  const std::size_t moment = first.rfind(" · ") + std::string_view(" · ").size();
  const std::string cited_moment = first.substr(moment, first.rfind(" ▸") - moment);
  // The turn of that moment is marked for a moment only: each marked turn
  // is kept as it comes.
  ASSERT_TRUE(driver.execute(
      "window.foundTurns = [];"
      "new MutationObserver(() => {"
      "  for (const t of document.querySelectorAll('.turn--found'))"
      "    if (!window.foundTurns.includes(t.textContent)) window.foundTurns.push(t.textContent);"
      "}).observe(document.body, {subtree: true, childList: true, attributes: true,"
      "    attributeFilter: ['class']});"
      "return true;"));
  click_css(driver, "[data-card=\"answer\"] li:first-child > button");
  ASSERT_TRUE(
      reach(css_present(".detail[data-session] [data-tab=\"transcript\"][aria-selected=\"true\"]"),
            "search-citation-opened"));
  const std::vector<std::string> titles = {"Cats", "Mats", "Hats"};
  const auto at = std::find(titles.begin(), titles.end(), cited_title);
  ASSERT_NE(at, titles.end()) << first;
  EXPECT_EQ(text_of(driver.execute(
                "return document.querySelector('.detail[data-session]').dataset.session")),
            js_string(ids[static_cast<std::size_t>(at - titles.begin())]));
  EXPECT_TRUE(
      driver.wait_until("return window.foundTurns.length === 1 && "
                        "window.foundTurns[0].includes(" +
                            js_string(cited_moment) + ")",
                        std::chrono::seconds(5)))
      << cited_moment << " " << text_of(driver.execute("return window.foundTurns"));

  // A long answer is shown as blocks of whole lines as it grows: it takes
  // the height of the same text as one paragraph in this engine too.
  std::vector<std::string> long_answer;
  for (int i = 0; i < 16; ++i)
    long_answer.push_back(
        fmt::format("Point {} is that the hats and the cats sat on the mats. ", i));
  fake.set_stream_pieces(long_answer, std::chrono::milliseconds(250));
  click_css(driver, ".rail [data-nav=\"search\"]");
  ASSERT_TRUE(driver.wait_until(css_present(box), std::chrono::seconds(10)));
  testing::clear_field(driver, box);
  testing::append_text(driver, box, "What was said about the mats?");
  testing::press_key(driver, "\xEE\x80\x87");  // Enter
  ASSERT_TRUE(
      reach("return document.querySelectorAll('[data-card=\"streaming\"] .qa-answer span')"
            ".length >= 2",
            "search-answer-long-streaming"));
  EXPECT_EQ(text_of(driver.execute(
                "const shown = document.querySelector('[data-card=\"streaming\"] .qa-answer');"
                "const whole = shown.cloneNode(false);"
                "whole.textContent = shown.textContent;"
                "shown.after(whole);"
                "const heights = [shown.getBoundingClientRect().height,"
                "                 whole.getBoundingClientRect().height];"
                "whole.remove();"
                "return heights[0] === heights[1] && heights[0] > 0 ? 'one paragraph' : heights;")),
            "\"one paragraph\"");
  EXPECT_TRUE(reach(css_present("[data-card=\"answer\"]"), "search-answer-long-done"));
}
#endif

// Switches to the window of `label` and waits until its page is shown or
// hidden.
bool page_becomes(WebDriver& driver, const std::string& label, const char* state) {
  if (!driver.switch_to_window_where("return window.__TAMSU__ && window.__TAMSU__.label === " +
                                     js_string(label))) {
    return false;
  }
  return driver.wait_until(fmt::format("return document.visibilityState === '{}'", state),
                           std::chrono::seconds(10));
}

TEST_F(RealWindows, TheBarAndTheMainWindowTakeTurns) {
  WebDriver& driver = *driver_;
  EXPECT_EQ(invoke(driver, "show_mini_window"), "null");
  EXPECT_TRUE(page_becomes(driver, "mini", "visible"));
  EXPECT_TRUE(page_becomes(driver, "main", "hidden"));

  // The bar has the focus once the window manager has given it (on a busy
  // machine that comes after the page shows); closing it from the desktop
  // brings main back. The close is pressed on the bar's own window until
  // the bar goes: a loaded machine can lose the key, and then the bar
  // stays, where a close that landed and left main hidden is the
  // program's fault.
  ASSERT_TRUE(page_becomes(driver, "mini", "visible"));
  ASSERT_TRUE(driver.wait_until("return document.hasFocus()", std::chrono::seconds(10)));
  const std::string bar =
      testing::shown_window_of_size(*desktop_, home_ / "xdotool.out", "320x108");
  ASSERT_FALSE(bar.empty()) << "the bar's window is not shown";
  ASSERT_TRUE(testing::close_window_until(*desktop_, driver, bar,
                                          "return document.visibilityState === 'hidden'"))
      << "the bar did not close";
  EXPECT_TRUE(page_becomes(driver, "main", "visible"));
  EXPECT_TRUE(page_becomes(driver, "mini", "hidden"));
}

TEST_F(RealWindows, TheReminderAppearsTopRightUntilAChoiceIsTaken) {
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'reminder'"));
  listen_to(driver, {"reminder:show"});
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));
  EXPECT_EQ(invoke(driver, "show_reminder_window", R"({"title":"Weekly sync"})"), "null");

  ASSERT_TRUE(page_becomes(driver, "reminder", "visible"));
  EXPECT_TRUE(driver.wait_until("return window.testEvents.length === 1", std::chrono::seconds(5)));
  EXPECT_EQ(events_seen(driver), R"(["reminder:show null"])");
  EXPECT_TRUE(driver.wait_until("return window.screenX === 964 && window.screenY === 16",
                                std::chrono::seconds(5)))
      << text_of(driver.execute("return [window.screenX, window.screenY]"));
  EXPECT_EQ(text_of(driver.execute("return [window.innerWidth, window.innerHeight]")), "[300,116]");
  EXPECT_EQ(invoke(driver, "reminder_payload"), R"({"kind":"calendar","title":"Weekly sync"})");

  // A close request from the desktop leaves the prompt up.
  xdotool(*desktop_, {"key", "alt+F4"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(text_of(driver.execute("return document.visibilityState")), "\"visible\"");

  // The choices as a user takes them, with the pointer: the window hides
  // itself, which a WebDriver click would wait on. "Dismiss" says nothing
  // to the main page; "Open" on a second reminder does.
  const auto reminder_window = [&] {
    return testing::shown_window_of_size(*desktop_, home_ / "xdotool.out", "300x116");
  };
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));
  listen_to(driver, {"tamsu://reminder/open"});
  ASSERT_TRUE(page_becomes(driver, "reminder", "visible"));
  testing::save_screenshot(driver, testing::shots_folder("windows"), "reminder-calendar");
  testing::click_with_pointer(*desktop_, driver, reminder_window(),
                              "button.btn:not(.reminder__btn--primary)");
  EXPECT_TRUE(page_becomes(driver, "reminder", "hidden"));

  ASSERT_TRUE(page_becomes(driver, "main", "visible"));
  EXPECT_EQ(invoke(driver, "show_reminder_window", R"({"title":"Design review"})"), "null");
  ASSERT_TRUE(page_becomes(driver, "reminder", "visible"));
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('.reminder__title')?.textContent === 'Design review'",
      std::chrono::seconds(5)));
  testing::click_with_pointer(*desktop_, driver, reminder_window(), ".reminder__btn--primary");
  EXPECT_TRUE(page_becomes(driver, "reminder", "hidden"));
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));
  EXPECT_TRUE(driver.wait_until("return window.testEvents.length === 1", std::chrono::seconds(5)));
  EXPECT_EQ(events_seen(driver), R"(["tamsu://reminder/open null"])");
}

TEST_F(RealWindows, ClosingMainWithTheVaultOpenMinimisesOrAsks) {
  WebDriver& driver = *driver_;
  listen_to(driver, {"tamsu://close/ask"});
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  // Closes the main window until `took` says the close did what it should;
  // a key a loaded desktop lost is pressed again only while the page shows
  // no reaction at all (still visible, with `asked` questions), since a
  // second close that lands quits.
  auto close_main = [&](const std::function<bool()>& took, int asked) {
    auto shown = xdotool_lines(*desktop_, home_ / "xdotool.out",
                               {"search", "--onlyvisible", "--name", "^Tamsu$"});
    if (shown.size() != 1u) return false;
    const std::string untouched = fmt::format(
        "return window.testEvents.length === {} && document.visibilityState === 'visible'", asked);
    return testing::close_window_until(*desktop_, shown[0], took, [&] {
      auto still = driver.execute(untouched);
      return still && still->as_bool() == true;
    });
  };

  ASSERT_NE(invoke(driver, "update_machine_settings", R"({"patch":{"minimize_on_close":true}})")
                .find("\"minimize_on_close\":true"),
            std::string::npos);
  // Minimising is safe to ask again, so a key a loaded desktop lost is
  // pressed once more.
  {
    auto shown = xdotool_lines(*desktop_, home_ / "xdotool.out",
                               {"search", "--onlyvisible", "--name", "^Tamsu$"});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(testing::close_window_until(*desktop_, driver, shown[0],
                                            "return document.visibilityState === 'hidden'"));
  }
  EXPECT_NE(invoke(driver, "build_info").find("\"version\""), std::string::npos);
  EXPECT_EQ(invoke(driver, "show_main_window"), "null");
  ASSERT_TRUE(
      driver.wait_until("return document.visibilityState === 'visible'", std::chrono::seconds(10)));

  // Not chosen yet: the page is asked, the window stays.
  ASSERT_NE(invoke(driver, "update_machine_settings", R"({"patch":{"minimize_on_close":null}})")
                .find("\"minimize_on_close\":null"),
            std::string::npos);
  EXPECT_TRUE(close_main(
      [&] {
        return driver.wait_until("return window.testEvents.length === 1", std::chrono::seconds(10));
      },
      0));
  EXPECT_EQ(events_seen(driver), R"(["tamsu://close/ask {\"tray\":false}"])");
  EXPECT_EQ(text_of(driver.execute("return document.visibilityState")), "\"visible\"");

  // A second close while the question is open quits: the page goes away.
  EXPECT_TRUE(close_main([&] { return driver.wait_until_gone(std::chrono::seconds(10)); }, 1));
}

TEST_F(RealWindows, ClosingMainWithTheVaultLockedExits) {
  tamsu::testing::TempDir fresh("tamsu-profile");
  auto copy = start_copy(home_ / "closed.log", fresh.path());
  ASSERT_TRUE(copy) << copy.error();
  const std::string window = shown_window_of(*desktop_, home_ / "xdotool.out", copy->pid());
  ASSERT_FALSE(window.empty()) << read_file(home_ / "closed.log");
  // A new client's first keys can be lost while it takes xdotool's key map
  // (see answer_already_running), so the close is asked again until the
  // copy ends; a copy that does not end on any of them fails.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    auto close = ChildProcess::spawn(
        {"xdotool", "windowactivate", "--sync", window, "sleep", "0.3", "key", "alt+F4"},
        desktop_->environment());
    if (close && !close->wait_exit(std::chrono::seconds(10))) close->kill_now();
    status = copy->wait_exit(std::chrono::seconds(3));
  }
  EXPECT_EQ(status, 0) << read_file(home_ / "closed.log");
}

// The program on a desktop whose StatusNotifier watcher is a mock on the
// session bus, so the tray item registers and can be read back.
class RealWindowsWithTray : public RealWindows {
 protected:
  void before_program() override {
    auto watcher = ChildProcess::spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", kWatcher,
                                        "/StatusNotifierWatcher", kWatcher},
                                       desktop_->environment(), home_ / "watcher.log");
    ASSERT_TRUE(watcher) << watcher.error();
    watcher_ = std::move(*watcher);
    (void)gdbus({"wait", "--session", "--timeout", "20", kWatcher});
    ASSERT_TRUE(gdbus_ok_) << read_file(home_ / "watcher.log");
    const std::vector<std::vector<std::string>> setup = {
        {"AddMethod", kWatcher, "RegisterStatusNotifierItem", "s", "", ""},
        {"AddMethod", kWatcher, "RegisterStatusNotifierHost", "s", "", ""},
        {"AddProperty", kWatcher, "IsStatusNotifierHostRegistered", "<true>"},
        {"AddProperty", kWatcher, "ProtocolVersion", "<0>"},
        {"AddProperty", kWatcher, "RegisteredStatusNotifierItems", "<@as []>"},
    };
    for (const auto& call : setup) {
      std::vector<std::string> args = {"call",          "--session",
                                       "--dest",        kWatcher,
                                       "--object-path", "/StatusNotifierWatcher",
                                       "--method",      "org.freedesktop.DBus.Mock." + call[0]};
      args.insert(args.end(), call.begin() + 1, call.end());
      (void)gdbus(args);
      ASSERT_TRUE(gdbus_ok_) << call[0] << " " << call[2];
    }
  }

  // Runs gdbus; gdbus_ok_ tells whether it succeeded.
  std::vector<std::string> gdbus(std::vector<std::string> args) {
    args.insert(args.begin(), "gdbus");
    std::filesystem::remove(home_ / "gdbus.out");
    auto run = ChildProcess::spawn(args, desktop_->environment(), home_ / "gdbus.out");
    gdbus_ok_ = run && run->wait_exit(std::chrono::seconds(20)) == 0;
    std::vector<std::string> lines;
    std::istringstream in(read_file(home_ / "gdbus.out"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The tray item's title as the bus has it: "(<'Tamsu — idle'>,)"; empty
  // when no connection of the program serves the item. `item_owner_` keeps
  // the connection. Only the program's own connections are asked: the
  // session's accessibility registry (at-spi2-registryd) leaves the call
  // unanswered until gdbus is given up on (20 s), and the wait for the item
  // to go asked every connection.
  std::string tray_title() {
    auto ask_bus = [&](const std::string& method, const std::string& arg = {}) {
      std::vector<std::string> args = {"call",          "--session",
                                       "--dest",        "org.freedesktop.DBus",
                                       "--object-path", "/org/freedesktop/DBus",
                                       "--method",      "org.freedesktop.DBus." + method};
      if (!arg.empty()) args.push_back(arg);
      return gdbus(args);
    };
    const pid_t program = program_pid(browser_, profile_.path());
    const std::string program_answer = fmt::format("(uint32 {},)", program);
    std::string all;
    for (const std::string& line : ask_bus("ListNames")) all += line;
    for (std::size_t at = all.find("':1."); at != std::string::npos;
         at = all.find("':1.", at + 1)) {
      const std::string name = all.substr(at + 1, all.find('\'', at + 1) - at - 1);
      if (program != 0) {
        const auto owner = ask_bus("GetConnectionUnixProcessID", name);
        if (!gdbus_ok_ || owner.empty() || owner[0] != program_answer) continue;
      }
      auto title =
          gdbus({"call", "--session", "--dest", name, "--object-path",
                 "/org/ayatana/NotificationItem/tamsu_tray", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"});
      if (gdbus_ok_ && !title.empty()) {
        item_owner_ = name;
        return title[0];
      }
    }
    return {};
  }

  // Clicks the menu entry of this label through the item's exported menu.
  void click_tray_entry(const std::string& label) {
    auto menu =
        gdbus({"call", "--session", "--dest", item_owner_, "--object-path",
               "/org/ayatana/NotificationItem/tamsu_tray", "--method",
               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
    ASSERT_TRUE(gdbus_ok_ && !menu.empty());
    // "(<objectpath '/org/ayatana/NotificationItem/tamsu_tray/Menu'>,)"
    const std::size_t open = menu[0].find('\'');
    const std::string path = menu[0].substr(open + 1, menu[0].find('\'', open + 1) - open - 1);
    auto layout = gdbus({"call", "--session", "--dest", item_owner_, "--object-path", path,
                         "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    ASSERT_TRUE(gdbus_ok_ && !layout.empty()) << read_file(home_ / "gdbus.out");
    const std::string entry = "{'label': <'" + label + "'>";
    const std::size_t at = layout[0].find(entry);
    ASSERT_NE(at, std::string::npos) << layout[0];
    const std::size_t start = layout[0].rfind('(', at);
    const std::string id = layout[0].substr(start + 1, layout[0].find(',', start) - start - 1);
    (void)gdbus({"call", "--session", "--dest", item_owner_, "--object-path", path, "--method",
                 "com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0"});
    ASSERT_TRUE(gdbus_ok_) << id;
  }

  // Asks until the title is `want` (or 20 s have passed); the last answer.
  std::string tray_title_becomes(const std::string& want) {
    std::string title;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      title = tray_title();
      if (title == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return title;
  }

  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  ChildProcess watcher_;
  bool gdbus_ok_ = false;
  std::string item_owner_;
};

TEST_F(RealWindowsWithTray, TheTrayItemFollowsTheRecordingAndTheSetting) {
  EXPECT_EQ(tray_title_becomes("(<'Tamsu — idle'>,)"), "(<'Tamsu — idle'>,)");
  EXPECT_NE(read_file(home_ / "watcher.log").find("RegisterStatusNotifierItem"), std::string::npos);

  // The desktop shows the icon, and the close question says so.
  listen_to(*driver_, {"tamsu://close/ask"});
  ASSERT_EQ(invoke(*driver_, "init_vault_machine_mode"), "null");
  auto shown = xdotool_lines(*desktop_, home_ / "xdotool.out",
                             {"search", "--onlyvisible", "--name", "^Tamsu$"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(
      close_window_until(*desktop_, *driver_, shown[0], "return window.testEvents.length >= 1"));
  EXPECT_EQ(events_seen(*driver_), R"(["tamsu://close/ask {\"tray\":true}"])");
  EXPECT_EQ(invoke(*driver_, "resolve_close_prompt", R"({"choice":"cancel"})"), "null");

  EXPECT_EQ(invoke(*driver_, "automation_emit",
                   R"({"event":"recording:snapshot","payload":{"state":"recording"}})"),
            "null");
  EXPECT_EQ(tray_title_becomes("(<'Tamsu — recording'>,)"), "(<'Tamsu — recording'>,)");

  // "Show Tamsu" brings main back from behind the bar.
  EXPECT_EQ(invoke(*driver_, "show_mini_window"), "null");
  EXPECT_TRUE(page_becomes(*driver_, "main", "hidden"));
  click_tray_entry("Show Tamsu");
  EXPECT_TRUE(page_becomes(*driver_, "main", "visible"));
  EXPECT_TRUE(page_becomes(*driver_, "mini", "hidden"));
  ASSERT_TRUE(page_becomes(*driver_, "main", "visible"));

  EXPECT_NE(invoke(*driver_, "update_machine_settings", R"({"patch":{"show_tray_icon":false}})")
                .find("\"show_tray_icon\":false"),
            std::string::npos);
  EXPECT_EQ(tray_title_becomes(""), "");
}

// The program with a test model catalogue whose one Whisper row the test's
// loopback HTTPS server serves.
class RealWindowsWithModelServer : public RealWindows {
 protected:
  void before_program() override {
    model_ = std::string(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<char>(i * 131 % 251);
    server_.serve("/hub/ggml-tiny.bin", http::testing::Script{.body = model_});
    const std::string catalogue =
        fmt::format(R"({{"ca_file":{},"whisper_base_url":{},"models":[{{"id":"ggml-tiny.bin",)"
                    R"("display_name":"Tiny","kind":"whisper","files":[{{"name":"ggml-tiny.bin",)"
                    R"("sha256":"{}","size_bytes":{}}}]}}]}})",
                    js_string(server_.ca_file().string()), js_string(server_.url("/hub")),
                    common::hex_encode(common::sha256(model_)), model_.size());
    std::ofstream(home_ / "catalogue.json") << catalogue;
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
  }

  http::testing::TestServer server_;
  std::string model_;
};

TEST_F(RealWindowsWithModelServer, AQueuedModelDownloadsAndThePageHearsOfIt) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; window.testEvents = [];"
                "const keep = (e) => window.testEvents.push(e);"
                "Promise.all([window.__TAMSU__.listen('download-queue:changed', keep),"
                "  window.__TAMSU__.listen('download:finished', keep)])"
                "  .then(() => done(true), (e) => done({rejected: e}));")),
            "true");
  EXPECT_EQ(invoke(driver, "download_queue_enqueue", R"({"kind":"asr","id":"ggml-tiny.bin"})"),
            "null");
  ASSERT_TRUE(
      driver.wait_until("return window.testEvents.some((e) => e.event === 'download:finished')",
                        std::chrono::seconds(20)))
      << text_of(driver.execute("return window.testEvents"));
  EXPECT_EQ(text_of(driver.execute(
                "return window.testEvents.filter((e) => e.event === 'download:finished')"
                "  .map((e) => e.payload.outcome)")),
            R"(["installed"])");
  EXPECT_EQ(text_of(driver.execute(
                "return window.testEvents.some((e) => e.event === 'download-queue:changed' &&"
                "  e.payload.some((row) => row.id === 'ggml-tiny.bin' &&"
                "  row.state.state === 'downloading'))")),
            "true");
  EXPECT_EQ(invoke(driver, "download_queue_status"), "[]");
  EXPECT_EQ(read_file(profile_ / "models" / "ggml-tiny.bin"), model_);
  EXPECT_TRUE(std::filesystem::exists(profile_ / "models" / "ggml-tiny.bin.verified"));
}

// The test catalogue with one Whisper row and the built-in model's row of
// two generated shards on the loopback server, and fake-tamsu-llm of a
// capable machine as the built-in model's worker.
class RealWindowsWithBuiltinModel : public RealWindows {
 protected:
  void before_program() override {
    whisper_ = std::string(1024 * 1024, 'w');
    server_.serve("/hub/ggml-tiny.bin", http::testing::Script{.body = whisper_});
    std::string shards;
    for (int i = 0; i < 2; ++i) {
      const std::string body(200000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
      const std::string name = fmt::format("gemma-{}-of-2.gguf", i + 1);
      server_.serve("/llm/" + name, http::testing::Script{.body = body});
      shards += fmt::format(R"({}{{"name":"{}","sha256":"{}","size_bytes":{}}})", i ? "," : "",
                            name, common::hex_encode(common::sha256(body)), body.size());
    }
    const std::string catalogue = fmt::format(
        R"({{"ca_file":{},"whisper_base_url":{},"llm_base_url":{},"models":[)"
        R"({{"id":"ggml-tiny.bin","display_name":"Tiny","kind":"whisper","files":[{{)"
        R"("name":"ggml-tiny.bin","sha256":"{}","size_bytes":{}}}]}},)"
        R"({{"id":"gemma-4-e4b-it-q4","display_name":"Gemma 4 E4B","kind":"llm","files":[{}]}}]}})",
        js_string(server_.ca_file().string()), js_string(server_.url("/hub")),
        js_string(server_.url("/llm")), common::hex_encode(common::sha256(whisper_)),
        whisper_.size(), shards);
    std::ofstream(home_ / "catalogue.json") << catalogue;
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
    env_["TAMSU_LLM_BIN"] = TAMSU_FAKE_TAMSU_LLM;
    env_["FAKE_TAMSU_LLM_LOG"] = (home_ / "fake-llm.log").string();
  }

  // Keeps every event of these names in window.testEvents.
  void keep_events(const std::vector<std::string>& names) {
    std::string listens;
    for (const auto& name : names) {
      listens += fmt::format("window.__TAMSU__.listen({}, keep),", js_string(name));
    }
    ASSERT_EQ(text_of(driver_->execute_async(
                  "const done = arguments[0]; window.testEvents = window.testEvents || [];"
                  "const keep = (e) => window.testEvents.push(e);"
                  "Promise.all([" +
                  listens + "]).then(() => done(true), (e) => done({rejected: e}));")),
              "true");
  }

  http::testing::TestServer server_;
  std::string whisper_;
};

TEST_F(RealWindowsWithBuiltinModel, SpeechModelsAndTheBuiltinModelThroughTheBridge) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  keep_events({"models:changed", "builtin-model:changed"});

  // A speech model comes down, is chosen, and goes again.
  ASSERT_EQ(invoke(driver, "download_queue_enqueue", R"({"kind":"asr","id":"ggml-tiny.bin"})"),
            "null");
  const char* tiny_listed =
      "return window.testEvents.some((e) => e.event === 'models:changed' &&"
      "  e.payload.some((row) => row.id === 'ggml-tiny.bin' && row.installed && row.active))";
  ASSERT_TRUE(driver.wait_until(tiny_listed, std::chrono::seconds(20)))
      << text_of(driver.execute("return window.testEvents"));
  EXPECT_EQ(invoke(driver, "set_active_asr_model", R"({"id":"ggml-tiny.bin"})"), "null");
  EXPECT_EQ(invoke(driver, "delete_asr_model", R"({"id":"ggml-tiny.bin"})"), "null");
  ASSERT_TRUE(driver.wait_until(
      "const lists = window.testEvents.filter((e) => e.event === 'models:changed');"
      "return lists.length > 0 && !lists[lists.length - 1].payload.some((row) => row.installed)",
      std::chrono::seconds(10)));
  EXPECT_EQ(text_of(driver.execute(
                "const lists = window.testEvents.filter((e) => e.event === 'models:changed');"
                "return lists[lists.length - 1].payload.length")),
            "1");
  EXPECT_FALSE(std::filesystem::exists(profile_ / "models" / "ggml-tiny.bin"));

  // The built-in model: queued, installed, chosen and warmed up.
  ASSERT_EQ(invoke(driver, "download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})"),
            "null");
  // A status after the warm-up (one shows it running, a later one done).
  const char* configured =
      "const statuses = window.testEvents.filter((e) => e.event === 'builtin-model:changed');"
      "const warming = statuses.findIndex((e) => e.payload.model.warming);"
      "return warming >= 0 && statuses.slice(warming).some((e) =>"
      "  e.payload.model.installed && !e.payload.model.warming &&"
      "  e.payload.provider.state === 'Configured' && e.payload.provider.provider === 'local')";
  ASSERT_TRUE(driver.wait_until(configured, std::chrono::seconds(20)))
      << text_of(driver.execute("return window.testEvents"));
  const std::string log = read_file(home_ / "fake-llm.log");
  EXPECT_NE(log.find("Reply with the word ready."), std::string::npos) << log;
  EXPECT_NE(invoke(driver, "machine_settings").find(R"("ai_provider":"local")"), std::string::npos);

  EXPECT_EQ(invoke(driver, "builtin_model_delete"), "null");
  // The page holds the answer as a value: its members come sorted.
  const std::string status = invoke(driver, "builtin_model_status");
  EXPECT_NE(status.find(R"("installed":false)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("provider":null,"state":"None")"), std::string::npos) << status;
  EXPECT_FALSE(std::filesystem::exists(profile_ / "models" / "llm" / "gemma-4-e4b-it-q4"));
}

// A plain HTTP server on 127.0.0.1 that answers every request with one
// JSON body and counts the requests.
class LoopbackManifest {
 public:
  explicit LoopbackManifest(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "loopback server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listening socket was shut down
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        ++requests_;
        const std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body_.size(), body_);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~LoopbackManifest() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/latest.json", port_); }
  int requests() const { return requests_.load(); }

 private:
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(RealWindows, TheUpdateCheckAsksOnlyTheAddressTheUserSet) {
  WebDriver& driver = *driver_;
  LoopbackManifest manifest(R"({"version":"1.4.0","notes":"Faster starts.","url":"http://x"})");
  EXPECT_NE(invoke(driver, "check_for_update").find("update check: no update address is set"),
            std::string::npos);
  EXPECT_EQ(manifest.requests(), 0);

  const std::string saved =
      invoke(driver, "update_settings",
             fmt::format(R"({{"patch":{{"update_check_url":{}}}}})", js_string(manifest.url())));
  EXPECT_NE(saved.find("\"update_check_url\":" + js_string(manifest.url())), std::string::npos)
      << saved;
  // The answer comes back through the page as a value, members sorted.
  EXPECT_EQ(invoke(driver, "check_for_update"),
            R"({"current":"1.3.7","latest":"1.4.0","notes":"Faster starts.",)"
            R"("update_available":true,"url":null})");
  EXPECT_EQ(manifest.requests(), 1);

  const std::string refused =
      invoke(driver, "update_settings",
             R"({"patch":{"update_check_url":"http://example.org/latest.json"}})");
  EXPECT_NE(refused.find("update address must be https"), std::string::npos) << refused;
}

// The interface shows titles, summaries and names as text; should any of
// them ever land in the page as markup, the page's policy still holds it:
// no inline script, handler or script link runs, in the page or in a frame
// it makes, nothing is fetched from a web address, and the page stays.
TEST_F(RealWindows, InjectedMarkupNeitherRunsNorLoads) {
  WebDriver& driver = *driver_;
  LoopbackManifest server("{}");
  const std::string remote = server.url().substr(0, server.url().rfind('/') + 1);
  ASSERT_TRUE(
      driver.execute("window.testViolations = [];"
                     "document.addEventListener('securitypolicyviolation', (e) =>"
                     "  window.testViolations.push(e.effectiveDirective));"
                     "return true;"));
  const std::string markup =
      "<img src=\"" + remote +
      "a.png\"><img src=\"x\" onerror=\"window.testRan = 'handler'\">"
      "<iframe srcdoc=\"<script>parent.testRan = 'frame'</script>\"></iframe>"
      "<a id=\"test-link\" href=\"javascript:window.testRan = 'link'\">x</a>"
      "<div style=\"background-image: url(" +
      remote + "b.png); width: 9px; height: 9px\"></div>";
  ASSERT_TRUE(driver.execute("document.body.insertAdjacentHTML('beforeend', " + js_string(markup) +
                             ");"
                             "const s = document.createElement('script');"
                             "s.textContent = \"window.testRan = 'inline'\";"
                             "document.body.appendChild(s);"
                             "document.getElementById('test-link').click();"
                             "return true;"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(text_of(driver.execute("return typeof window.testRan")), "\"undefined\"");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(text_of(driver.execute("return [...new Set(window.testViolations)].sort()")),
            R"(["img-src","script-src-attr","script-src-elem"])");
  EXPECT_EQ(text_of(driver.execute("return location.href")), "\"tamsu://localhost/index.html\"");
}

// The program on a private sound server: a fake microphone and speakers.
class RealWindowsWithSound : public RealWindows {
 protected:
  void before_program() override {
    server_ = start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
  }
  // The program goes before its sound server.
  void TearDown() override {
    driver_.reset();
    server_.reset();
  }

  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
};

// The ids of the fake microphone "t_mic" and of the speakers' monitor, as
// the program lists them; none when missing.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> fake_devices(
    WebDriver& driver) {
  std::optional<std::uint64_t> mic;
  std::optional<std::uint64_t> speakers;
  auto sources = json::parse_json(invoke(driver, "list_audio_sources"));
  if (!sources || !sources->as_list()) return {mic, speakers};
  for (const json::JsonValue& source : *sources->as_list()) {
    const json::JsonValue* name = source.find("node_name");
    if (name == nullptr || name->as_string() == nullptr) continue;
    if (*name->as_string() == "t_mic") mic = source.find("id")->as_u64();
    if (*name->as_string() == "t_out.monitor") speakers = source.find("id")->as_u64();
  }
  return {mic, speakers};
}

TEST_F(RealWindowsWithSound, RecordingCommandsReachTheSoundServer) {
  WebDriver& driver = *driver_;
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers) << invoke(driver, "list_audio_sources");

  EXPECT_EQ(invoke(driver, "recording_snapshot"), "null");
  EXPECT_EQ(invoke(driver, "speech_levels_list"), "[]");
  EXPECT_EQ(invoke(driver, "stop_mic_meter", R"({"requestId":"none"})"), "null");
  EXPECT_TRUE(invoke(driver, "stop_recording").find("TAMSU-E001") != std::string::npos);
  const std::string unknown = invoke(
      driver, "start_recording",
      R"({"req":{"mic_source_id":999999,"system_source_id":)" + std::to_string(*speakers) + "}}");
  EXPECT_NE(unknown.find("recording: mic source 999999 not found"), std::string::npos) << unknown;
}

// Starts listening to `events` in the current window; what arrives is kept
// in window.testEvents as "name payload".
void listen_to(WebDriver& driver, const std::vector<std::string>& events) {
  std::string names = "[";
  for (const std::string& event : events) names += js_string(event) + ",";
  names += "]";
  ASSERT_EQ(text_of(driver.execute_async(
                "const done = arguments[0]; window.testEvents = [];"
                "Promise.all(" +
                names +
                ".map((name) => window.__TAMSU__.listen(name, (e) =>"
                "  window.testEvents.push(e.event + ' ' + JSON.stringify(e.payload)))))"
                "  .then(() => done(true), (e) => done({rejected: e}));")),
            "true");
}

std::string events_seen(WebDriver& driver) {
  return text_of(driver.execute("return window.testEvents"));
}

// The ids of the harness's microphone and speakers' monitor.
std::pair<std::uint64_t, std::uint64_t> harness_sources(WebDriver& driver) {
  auto sources = json::parse_json(invoke(driver, "list_audio_sources"));
  std::uint64_t mic = 0;
  std::uint64_t speakers = 0;
  if (!sources || !sources->as_list()) return {0, 0};
  for (const json::JsonValue& source : *sources->as_list()) {
    const std::string name = *source.find("node_name")->as_string();
    if (name == "t_mic") mic = *source.find("id")->as_u64();
    if (name == "t_out.monitor") speakers = *source.find("id")->as_u64();
  }
  return {mic, speakers};
}

// Starts a recording on the harness's devices, lets it write a moment and
// stops it; the session folder.
std::string record_a_moment(WebDriver& driver) {
  const auto [mic, speakers] = harness_sources(driver);
  const std::string started = start_recording_from_page(driver, mic, speakers);
  auto snapshot = json::parse_json(started);
  EXPECT_TRUE(snapshot && snapshot->find("state")) << started;
  if (!snapshot || !snapshot->find("state")) return {};
  EXPECT_EQ(text_of(*snapshot->find("state")), "\"recording\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto folder = json::parse_json(invoke(driver, "stop_recording"));
  EXPECT_TRUE(folder && folder->as_string()) << invoke(driver, "stop_recording");
  return folder && folder->as_string() ? *folder->as_string() : std::string();
}

// A new user on a fresh profile and home: the vault is made in machine
// mode, the first content key's words wait to be shown, and recordings are
// sealed. The program started again opens the vault by itself; a switch to
// a typed passphrase, a lock and an unlock keep recording possible; a
// passphrase change, a lock and an unlock with the new passphrase (the old
// one refused) leave the vault's kind as the switch made it and the first
// recording still plays.
TEST_F(RealWindowsWithSound, AFreshProfileGetsAVaultAndSealsItsRecordings) {
  listen_to(*driver_, {"encryption:words_ready"});
  EXPECT_EQ(invoke(*driver_, "init_vault_machine_mode"), "null");
  EXPECT_TRUE(driver_->wait_until("return window.testEvents.length > 0", std::chrono::seconds(10)));
  EXPECT_EQ(events_seen(*driver_), R"(["encryption:words_ready null"])");

  auto status = json::parse_json(invoke(*driver_, "encryption_status"));
  ASSERT_TRUE(status && status->find("content_key")) << invoke(*driver_, "encryption_status");
  EXPECT_EQ(text_of(*status->find("content_key")), "\"ok\"");
  EXPECT_EQ(text_of(*status->find("words_pending")), "true");
  EXPECT_EQ(text_of(*status->find("migration")), R"({"done":0,"total":0})");
  auto words = json::parse_json(invoke(*driver_, "recovery_words_show", R"({"passphrase":""})"));
  ASSERT_TRUE(words && words->as_list()) << invoke(*driver_, "recovery_words_show");
  EXPECT_EQ(words->as_list()->size(), 5u);

  const std::string folder = record_a_moment(*driver_);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "key.json"));
  int sealed_tracks = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(folder) / "chunks")) {
    const std::string name = entry.path().filename();
    if (name != "mic.wav" && name != "system.wav") continue;
    EXPECT_EQ(read_file(entry.path()).substr(0, 4), "TSS1") << entry.path();
    ++sealed_tracks;
  }
  EXPECT_GE(sealed_tracks, 2);
  // The finalization's last stage alone makes it playable; sealed too.
  const std::string first_id = std::filesystem::path(folder).filename().string();
  const std::string compressed =
      invoke(*driver_, "automation_compress_session", R"({"sessionId":")" + first_id + R"("})");
  ASSERT_EQ(compressed.find("rejected"), std::string::npos) << compressed;
  EXPECT_EQ(read_file(std::filesystem::path(folder) / "meeting.opus").substr(0, 4), "TSS1");
  const std::filesystem::path kind_file = profile_ / "keys.vault.kind";
  EXPECT_EQ(read_file(kind_file), "machine\n");

  // Started again on the same profile: no one types anything.
  driver_.reset();
  ASSERT_TRUE(testing::until_the_profile_is_free(profile_.path(), std::chrono::seconds(60)))
      << "the program before still holds the profile";
  auto again = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
  ASSERT_TRUE(again) << again.error();
  driver_ = std::move(*again);
  ASSERT_TRUE(driver_->wait_until(kReady, kLoad));
  EXPECT_NE(invoke(*driver_, "vault_status").find("\"unlocked\":true"), std::string::npos)
      << invoke(*driver_, "vault_status");
  EXPECT_FALSE(record_a_moment(*driver_).empty());

  const std::string passphrase = "orbit lantern quietly folds seven maps";
  EXPECT_EQ(invoke(*driver_, "switch_vault_mode",
                   R"({"newPassphrase":")" + passphrase + R"(","currentPassphrase":null})"),
            "\"passphrase\"");
  EXPECT_EQ(read_file(kind_file), "passphrase\n");
  EXPECT_FALSE(std::filesystem::exists(profile_ / "keys.vault.owner"));
  EXPECT_EQ(invoke(*driver_, "lock_vault"), "null");
  EXPECT_EQ(invoke(*driver_, "unlock_vault", R"({"passphrase":")" + passphrase + R"("})"), "null");
  EXPECT_FALSE(record_a_moment(*driver_).empty());

  const std::string changed = "violet harbour engines hum beneath snow";
  EXPECT_EQ(
      invoke(*driver_, "change_vault_passphrase",
             R"({"oldPassphrase":")" + passphrase + R"(","newPassphrase":")" + changed + R"("})"),
      "null");
  EXPECT_EQ(invoke(*driver_, "lock_vault"), "null");
  const std::string old_refused =
      invoke(*driver_, "unlock_vault", R"({"passphrase":")" + passphrase + R"("})");
  EXPECT_NE(old_refused.find("authentication failed — wrong passphrase or corrupted vault"),
            std::string::npos)
      << old_refused;
  EXPECT_EQ(invoke(*driver_, "vault_status"), R"({"unlocked":false,"vault_exists":true})");
  EXPECT_EQ(invoke(*driver_, "unlock_vault", R"({"passphrase":")" + changed + R"("})"), "null");
  EXPECT_EQ(read_file(kind_file), "passphrase\n");
  EXPECT_EQ(invoke(*driver_, "vault_kind"), "\"passphrase\"");
  const std::string url =
      invoke(*driver_, "session_playback_url", R"({"sessionId":")" + first_id + R"("})");
  ASSERT_TRUE(url.starts_with("\"tamsu://localhost/playback/")) << url;
  const std::string played = play_in_page(*driver_, url);
  const std::string_view duration = R"({"hundredths":)";
  ASSERT_TRUE(played.starts_with(duration)) << played;
  EXPECT_GT(std::stod(played.substr(duration.size())), 50) << played;
  EXPECT_EQ(invoke(*driver_, "session_playback_release", "{\"url\":" + url + "}"), "true");
}

// A microphone plugged into the sound server reaches the window as the
// event the device list reads the sources again on.
TEST_F(RealWindowsWithSound, APluggedMicrophoneReachesTheWindow) {
  WebDriver& driver = *driver_;
  listen_to(driver, {"audio-sources-changed"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(events_seen(driver), "[]");

  ASSERT_TRUE(server_->add_fake_microphone("t_mic2"));
  EXPECT_TRUE(driver.wait_until("return window.testEvents.length > 0", std::chrono::seconds(10)));
  // The server announces the new source's nodes and ports in a burst; the
  // forwarder's quiet time makes the whole burst one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(events_seen(driver), R"(["audio-sources-changed null"])");
  EXPECT_NE(invoke(driver, "list_audio_sources").find("\"t_mic2\""), std::string::npos);
}

// The record hot-key as a user has it: registered at start-up with the
// stored combination ("Control+Alt+R" until one is chosen), chosen again on
// the settings page, pressed on the desktop. It starts nothing until the
// profile is ready for a recording.
TEST_F(RealWindowsWithSound, TheRecordHotkeyStartsARecording) {
  WebDriver& driver = *driver_;
  listen_to(driver, {"hotkey:started", "hotkey:start-failed", "hotkey:no-mic"});
  auto press = [&](const char* keys) {
    auto xdotool = ChildProcess::spawn({"xdotool", "key", keys}, desktop_->environment());
    ASSERT_TRUE(xdotool) << xdotool.error();
    EXPECT_EQ(xdotool->wait_exit(std::chrono::seconds(10)), 0);
  };
  auto started_and_cancelled = [&] {
    ASSERT_TRUE(driver.wait_until("return window.testEvents.length > 0", std::chrono::seconds(20)));
    EXPECT_EQ(events_seen(driver), R"(["hotkey:started null"])");
    auto snapshot = json::parse_json(invoke(driver, "recording_snapshot"));
    ASSERT_TRUE(snapshot && snapshot->find("state")) << invoke(driver, "recording_snapshot");
    EXPECT_EQ(text_of(*snapshot->find("state")), "\"recording\"");
    EXPECT_FALSE(invoke(driver, "cancel_recording").starts_with("{\"rejected\""));
    for (int i = 0; i < 100 && invoke(driver, "recording_snapshot") != "null"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The cancelled recording lets go of its devices before the next start.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(driver.execute("window.testEvents = []; return true;"));
  };

  auto press_does_nothing = [&] {
    press("ctrl+alt+r");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(events_seen(driver), "[]");
    EXPECT_EQ(invoke(driver, "recording_snapshot"), "null");
  };
  // No terms, consent or finished first run, and no open vault: a press
  // only brings the main window forward.
  press_does_nothing();

  // All but the vault: still nothing.
  ASSERT_EQ(invoke(driver, "accept_eula"), "null");
  ASSERT_EQ(invoke(driver, "accept_consent"), "null");
  ASSERT_EQ(invoke(driver, "onboarding_finish"), "null");
  press_does_nothing();

  constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
  auto sealed = vault::seal_key_set(records::DecryptedKeys{}, kPassphrase);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
  std::ofstream(profile_ / "keys.vault.json", std::ios::binary) << *sealed;
  ASSERT_EQ(invoke(driver, "unlock_vault", R"({"passphrase":"Vq7-plinth-Marrow-9zebra-quill"})"),
            "null");
  // The first unlock makes the profile's content key; a press before it is
  // ready is refused like one on a locked vault.
  bool key_ready = false;
  for (int i = 0; i < 200 && !key_ready; ++i) {
    key_ready =
        invoke(driver, "encryption_status").find(R"("content_key":"ok")") != std::string::npos;
    if (!key_ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(key_ready) << invoke(driver, "encryption_status");
  press("ctrl+alt+r");
  started_and_cancelled();

  // A grab of a bare key would take it from every other program.
  const std::string bare =
      invoke(driver, "update_machine_settings", R"({"patch":{"record_hotkey":"R"}})");
  EXPECT_NE(bare.find(R"x("message":"config: R needs a modifier (Control, Alt, Shift or Super)")x"),
            std::string::npos)
      << bare;
  ASSERT_NE(
      invoke(driver, "update_machine_settings", R"({"patch":{"record_hotkey":"Control+Alt+K"}})")
          .find("\"record_hotkey\":\"Control+Alt+K\""),
      std::string::npos);
  // The old combination is let go.
  press("ctrl+alt+r");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(events_seen(driver), "[]");
  press("ctrl+alt+k");
  started_and_cancelled();
}

// Speech into the microphone while a recording runs without a speech model:
// the page sees the microphone's level, no faster than the meter's pace,
// and the recording keeps no live transcript.
// Terminates `pid` (SIGTERM) and waits up to `limit` for it to end: gone,
// or a zombie its parent has not reaped. How long it took; `limit` when it
// did not end in time; why, when the signal could not be sent (the process
// was gone before it).
std::expected<std::chrono::milliseconds, std::string> time_to_end_after_sigterm(
    pid_t pid, std::chrono::milliseconds limit) {
  const auto sent = std::chrono::steady_clock::now();
  if (::kill(pid, SIGTERM) != 0)
    return std::unexpected(
        fmt::format("SIGTERM not sent to process {}: {}", pid, std::strerror(errno)));
  const std::filesystem::path stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  while (std::chrono::steady_clock::now() - sent < limit) {
    if (::kill(pid, 0) != 0 || read_file(stat).find(") Z ") != std::string::npos)
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return limit;
}

// A process's threads, by id, with their names.
std::map<std::string, std::string> process_threads(pid_t pid) {
  std::map<std::string, std::string> threads;
  std::error_code error;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[task.path().filename().string()] = name;
  }
  return threads;
}

// The names several threads carry by design: the workers of one pool (the
// live pipeline's, a runtime's blocking pool), the late joiner's joiners.
const std::set<std::string> kSharedThreadNames = {"tamsu-live-pipe", "tamsu-blocking",
                                                  "tamsu-late-join"};

// Of the threads in `after` that were not in `before`, those that carry the
// name of another thread of the process: a thread that never named itself
// has its creator's name (the program's, or a named thread's).
std::vector<std::string> threads_with_borrowed_names(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after) {
  std::map<std::string, int> carrying;
  for (const auto& [tid, name] : after) ++carrying[name];
  std::vector<std::string> borrowed;
  for (const auto& [tid, name] : after) {
    if (before.contains(tid) || kSharedThreadNames.contains(name)) continue;
    if (carrying[name] > 1) borrowed.push_back(fmt::format("{} ({})", tid, name));
  }
  return borrowed;
}

// The threads of a process other than its main one that still carry the
// process's own name, i.e. were never given one, by id (sorted); and every
// thread's name.
std::pair<std::vector<std::string>, std::set<std::string>> thread_names(pid_t pid) {
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::string own = read_file(proc / "comm");
  if (!own.empty() && own.back() == '\n') own.pop_back();
  std::vector<std::string> unnamed;
  std::set<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
    if (name == own && task.path().filename() != std::to_string(pid))
      unnamed.push_back(task.path().filename().string());
  }
  std::ranges::sort(unnamed);
  return {unnamed, names};
}

TEST_F(RealWindowsWithSound, ARecordingShowsTheMicrophoneLevel) {
  WebDriver& driver = *driver_;
  auto speech = tamsu::testing::synthesize_speech(
      home_.path(), "The quarterly numbers look good and we should ship the release on Friday.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();

  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
  ASSERT_EQ(
      text_of(driver.execute_async("const done = arguments[0]; window.levels = [];"
                                   "window.__TAMSU__.listen('recording:mic-level', (e) =>"
                                   "  window.levels.push([performance.now(), e.payload.peak]))"
                                   "  .then(() => done(true), (e) => done({rejected: e}));")),
      "true");

  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0) << "the program's process was not found";
  const std::vector<std::string> unnamed_before = thread_names(program).first;
  const auto threads_before = process_threads(program);

  const auto started_at = std::chrono::steady_clock::now();
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  auto player = server_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(player) << player.error();
  EXPECT_TRUE(driver.wait_until("return window.levels.filter((l) => l[1] > 0.01).length >= 5",
                                std::chrono::seconds(15)))
      << text_of(driver.execute("return window.levels"));
  // Every thread the recording started has a name of its own. (The
  // libraries under the window start some unnamed ones of their own, the
  // software renderer's workers and the script engine's, before it.)
  const auto [unnamed, names] = thread_names(program);
  std::vector<std::string> new_unnamed;
  std::ranges::set_difference(unnamed, unnamed_before, std::back_inserter(new_unnamed));
  EXPECT_TRUE(new_unnamed.empty()) << fmt::format(
      "unnamed threads {}; all names: {}", fmt::join(new_unnamed, ", "), fmt::join(names, ", "));
  // Nor does any of them carry the name of the named thread that made it.
  const std::vector<std::string> borrowed =
      threads_with_borrowed_names(threads_before, process_threads(program));
  EXPECT_TRUE(borrowed.empty()) << fmt::format("threads with another thread's name: {}; all: {}",
                                               fmt::join(borrowed, ", "), fmt::join(names, ", "));
  for (const char* ours : {"capture", "capture-writer", "heartbeat"})
    EXPECT_TRUE(names.contains(ours))
        << ours << " in " << fmt::format("{}", fmt::join(names, ", "));
  const std::string stopped = invoke(driver, "stop_recording");
  const auto elapsed = std::chrono::steady_clock::now() - started_at;
  ASSERT_EQ(stopped.find("rejected"), std::string::npos) << stopped;

  auto count = driver.execute("return window.levels.length");
  ASSERT_TRUE(count && count->as_u64());
  // One report per 80 ms of the recording at most (and one in flight).
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 80 + 2;
  EXPECT_LE(static_cast<std::int64_t>(*count->as_u64()), most);

  std::size_t sessions = 0;
  for (const auto& entry : std::filesystem::directory_iterator(profile_ / "sessions")) {
    ++sessions;
    EXPECT_FALSE(std::filesystem::exists(entry.path() / "live_transcript.jsonl"));
  }
  EXPECT_EQ(sessions, 1u);
}

// The program's process among those with its executable and profile: a
// child it forked (not yet running a program of its own) that took a lower
// number once the numbers wrapped is not it. A shell stands in for the
// program and its subshell for the child; the shell sets the kernel's last
// number back first (root only), so that the child's number is lower.
TEST(ProgramProcess, IsNotItsLowerNumberedForkedChild) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
    GTEST_SKIP() << "the next process number cannot be set here";
  tamsu::testing::TempDir home("tamsu-pid");
  const std::filesystem::path profile = home / "profile";
  const std::filesystem::path hold = home / "hold";
  const std::filesystem::path printed = home / "printed";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  auto shell = ChildProcess::spawn(
      {"/bin/sh", "-c",
       "echo 300 > /proc/sys/kernel/ns_last_pid; (read line < \"$0\") & echo $!; wait",
       hold.string()},
      {{"TAMSU_PROFILE_DIR", profile.string()}, {"PATH", "/usr/bin:/bin"}}, printed);
  ASSERT_TRUE(shell) << shell.error();
  std::string line;
  for (int i = 0; i < 250 && line.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    line = read_file(printed);
  }
  const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(child, 0) << line;
  if (child > shell->pid()) GTEST_SKIP() << "the child's number came out higher: " << line;
  EXPECT_EQ(program_pid("/bin/sh", profile), shell->pid()) << "the child is " << child;
}

// A number from the environment, for the long forms run by hand.
std::uint64_t env_seconds(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A disk that stops answering in the middle of a recording (the program's
// writes into its session files held up by the write-fault hook): the
// interface's calls keep answering within 100 ms, mute and a microphone
// switch within 200 ms, the stop within 2 s with what reached the files kept
// and counted, and Quit ends the program within 5 s. CI holds the disk for
// 6 s; run_tamsu_stalled_disk_recording for 30 s (TAMSU_STALL_SECONDS).
TEST_F(RealWindowsWithSound, AStalledDiskHoldsUpNeitherTheInterfaceNorStopNorQuit) {
  WebDriver& driver = *driver_;
  const std::uint64_t stall_s = std::max<std::uint64_t>(6, env_seconds("TAMSU_STALL_SECONDS", 6));
  auto second = server_->add_fake_microphone("t_mic2");
  ASSERT_TRUE(second) << second.error();
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  std::optional<std::uint64_t> mic2;
  if (auto sources = json::parse_json(invoke(driver, "list_audio_sources"));
      sources && sources->as_list()) {
    for (const json::JsonValue& source : *sources->as_list()) {
      const json::JsonValue* name = source.find("node_name");
      if (name != nullptr && name->as_string() && *name->as_string() == "t_mic2")
        mic2 = source.find("id")->as_u64();
    }
  }
  ASSERT_TRUE(mic2);
  ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0);
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  auto to_mic =
      server_->play("t_mic_sink", server_->tone_wav(static_cast<double>(stall_s) + 30.0, 440));
  ASSERT_TRUE(to_mic) << to_mic.error();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_EQ(invoke(driver, "automation_stall_writes",
                   R"({"ms":)" + std::to_string((stall_s + 60) * 1000) + "}"),
            "null");
  // The page times its own calls: a cheap one every 50 ms for as long as
  // the disk stalls, and mute, unmute and the switch.
  ASSERT_EQ(text_of(driver.execute(
                "window.bridgeTimes = []; window.timed = {};"
                "window.bridgeTimer = setInterval(() => { const t = performance.now();"
                "  window.__TAMSU__.invoke('automation_commands', {}).then(() =>"
                "    window.bridgeTimes.push(performance.now() - t)); }, 50); return true;")),
            "true");
  std::this_thread::sleep_for(std::chrono::seconds(stall_s / 2));
  using Call = std::tuple<std::string, std::string, std::string>;
  std::string calls;
  for (const auto& [label, command, args] :
       {Call{"mute", "set_mic_muted", R"({"muted":true})"},
        Call{"unmute", "set_mic_muted", R"({"muted":false})"},
        Call{"switch", "switch_recording_mic",
             std::string(R"({"sourceId":)") + std::to_string(*mic2) + "}"}}) {
    const std::string answer = text_of(driver.execute_async(
        "const done = arguments[arguments.length - 1]; const t = performance.now();"
        "window.__TAMSU__.invoke(" +
        js_string(command) + ", " + args +
        ").then((r) => done([performance.now() - t, r]), (e) => done([performance.now() - t,"
        " {rejected: e}]));"));
    auto timed = json::parse_json(answer);
    ASSERT_TRUE(timed && timed->as_list() && timed->as_list()->size() == 2) << label << answer;
    EXPECT_LT(*(*timed->as_list())[0].as_f64(), 200.0) << label << " " << answer;
    calls += fmt::format(", {} {:.1f} ms", label, *(*timed->as_list())[0].as_f64());
    EXPECT_EQ(answer.find("rejected"), std::string::npos) << label << " " << answer;
  }
  std::this_thread::sleep_for(std::chrono::seconds(stall_s - stall_s / 2));

  const auto stopping = std::chrono::steady_clock::now();
  const std::string stopped = invoke(driver, "stop_recording");
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(stop_took, std::chrono::seconds(2)) << stopped;

  ASSERT_EQ(stopped.find("rejected"), std::string::npos) << stopped;
  auto bridge = json::parse_json(
      text_of(driver.execute("clearInterval(window.bridgeTimer); return window.bridgeTimes;")));
  ASSERT_TRUE(bridge && bridge->as_list());
  EXPECT_GT(bridge->as_list()->size(), stall_s * 10);
  double slowest = 0;
  for (const json::JsonValue& took : *bridge->as_list())
    slowest = std::max(slowest, *took.as_f64());
  EXPECT_LT(slowest, 100.0) << "the slowest bridge call while the disk stalled";

  // The stop counted what reached the files before the stall.
  const std::string folder = *json::parse_json(stopped)->as_string();
  const std::string id = std::filesystem::path(folder).filename().string();
  auto audio = json::parse_json(
      invoke(driver, "automation_session_audio", R"({"sessionId":)" + js_string(id) + "}"));
  ASSERT_TRUE(audio && audio->as_list() && !audio->as_list()->empty())
      << (audio ? text_of(*audio) : std::string("unreadable"));
  const json::JsonValue& chunk = audio->as_list()->front();
  EXPECT_GT(*chunk.find("audio_samples")->as_u64(), 16000U) << text_of(chunk);
  // A chunk is as long as its longer track; the two need not have reached
  // the disk alike before it stalled (a sealed track goes in by segments).
  EXPECT_EQ(*chunk.find("audio_samples")->as_u64(),
            std::max(*chunk.find("mic_samples")->as_u64(), *chunk.find("system_samples")->as_u64()))
      << text_of(chunk);

  // Quit while the disk still stalls: the program ends within 5 s.
  const auto quit_took = time_to_end_after_sigterm(program, std::chrono::seconds(10));
  ASSERT_TRUE(quit_took) << quit_took.error();
  EXPECT_LT(*quit_took, std::chrono::seconds(5));
  std::cout << fmt::format(
      "disk held {} s: slowest bridge call {:.1f} ms{}, stop {} ms, quit {} ms\n", stall_s, slowest,
      calls, std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count(),
      quit_took->count());
  to_mic->kill();
  (void)server_->unload_module(second->source_module);
  (void)server_->unload_module(second->sink_module);
}

// A termination (as at log-out) while a folder chooser waits for the user:
// the chooser goes as a cancel and the program ends within its bound, not
// once someone answers the chooser.
TEST_F(RealWindows, AnOpenChooserDoesNotHoldUpTheQuit) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('pick_directory', {purpose: 'profile-switch'}).then("
                "(r) => { window.picked = r; }, (e) => { window.picked = {rejected: e}; });"
                " return true;")),
            "true");
  const std::string chooser = testing::chooser_window(*desktop_, home_ / "xdotool.out");
  ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus";
  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0) << "the program's process was not found";

  const auto took = time_to_end_after_sigterm(program, std::chrono::seconds(15));
  ASSERT_TRUE(took) << took.error();
  EXPECT_LT(*took, std::chrono::seconds(5));
  std::cout << fmt::format("quit with the chooser open: {} ms\n", took->count());
}

// The same with the save dialog's question open, whether to replace a file
// that is there: it is answered "no" (the file keeps its bytes) and the
// program ends within its bound.
TEST_F(RealWindows, AReplaceQuestionDoesNotHoldUpTheQuit) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  const std::filesystem::path existing = home_ / "notes.md";
  { std::ofstream(existing) << "old"; }
  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('save_text_file', {title: 'Save', defaultFileName: "
                "'notes.md', filterName: 'Markdown', extensions: ['md'], contents: 'new'});"
                " return true;")),
            "true");
  testing::answer_file_chooser(*desktop_, home_ / "xdotool.out", existing);
  if (HasFatalFailure()) return;
  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0) << "the program's process was not found";
  // The question comes up over the chooser once the path is answered.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto took = time_to_end_after_sigterm(program, std::chrono::seconds(15));
  ASSERT_TRUE(took) << took.error();
  EXPECT_LT(*took, std::chrono::seconds(5));
  EXPECT_EQ(read_file(existing), "old");
  std::cout << fmt::format("quit with the replace question open: {} ms\n", took->count());
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
std::string logs_of(const std::filesystem::path& profile);

// A stopped recording finalized through the bridge: speech on the
// microphone and the speakers, a generated model (its decoder scripted)
// installed in the profile as the base model, progress events for the
// session, and a status that reaches "done".
class RealWindowsFinalizing : public RealWindowsWithSound {
 protected:
  // The model and a catalogue that lists it, before the program starts.
  void before_program() override {
    RealWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    const std::filesystem::path path = profile_ / "models" / "ggml-base.bin";
    std::filesystem::create_directories(path.parent_path());
    // The smallest dimensions whisper.cpp runs, under the base model's
    // name: a real-sized base model takes far longer than the run's limit
    // on a shared build machine (docs/benchmarks-transcription.md).
    ASSERT_TRUE(tamsu::testing::write_whisper_model(path, model_spec()));
    const std::string bytes = read_file(path);
    const std::string sha256 = common::hex_encode(common::sha256(bytes));
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{"models":[{{"id":"ggml-base.bin","display_name":"Base","kind":"whisper",)"
        R"("files":[{{"name":"ggml-base.bin","sha256":"{}","size_bytes":{}}}]}}]}})",
        sha256, bytes.size());
    // As a finished download leaves it.
    std::ofstream(profile_ / "models" / "ggml-base.bin.verified") << sha256 << "  ggml-base.bin\n";
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
  }

  virtual tamsu::testing::WhisperModelSpec model_spec() const {
    tamsu::testing::WhisperModelSpec model{tamsu::testing::whisper_minimal_dims()};
    model.scripted_tokens = 6;
    return model;
  }
};

TEST_F(RealWindowsFinalizing, AStoppedRecordingIsFinalizedInTheProgram) {
  WebDriver& driver = *driver_;
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += "The quarterly numbers look good and we should ship the release on Friday. ";
  auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
  ASSERT_TRUE(speech) << speech.error();

  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  // A vault made for this machine and a keyless local server on the fake
  // provider: the run ends with a summary and chapters.
  providers_http::testing::FakeProviderServer provider;
  // A chapter at each of the first seconds: the one the first turn starts
  // at is kept (a reply whose chapters all start at no turn is refused).
  std::string chapters;
  for (int second = 0; second < 30; ++second) {
    if (!chapters.empty()) chapters += ",";
    chapters += fmt::format(R"({{"title":"Numbers","start_hms":"00:00:{:02}"}})", second);
  }
  provider.set_chat_content_when("start_hms", R"({"chapters":[)" + chapters + "]}");
  provider.set_chat_content(R"({"tldr":"The numbers look good.","decisions":["Ship Friday"]})");
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_EQ(
      invoke(driver, "set_provider",
             fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}","model":"m"}}}})",
                         provider.base_url())),
      "null");
  ASSERT_EQ(invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  auto to_mic = server_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(to_mic) << to_mic.error();
  auto to_speakers = server_->play("t_out", home_ / "speech16k.wav");
  ASSERT_TRUE(to_speakers) << to_speakers.error();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  // The installed model also transcribes live.
  auto stopped = stop_recording_from_page(driver);
  ASSERT_TRUE(stopped) << stopped.error();
  const std::filesystem::path session = *stopped;
  const std::string id = session.filename().string();

  listen_to(driver, {"library:changed", "tamsu://session/" + id + "/progress"});
  // The reply comes when the whole run is done; the page keeps it.
  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('recording_finalize_and_summarize', {req: {session_id: " +
                js_string(id) +
                "}}).then((r) => { window.finalized = JSON.stringify(r); },"
                " (e) => { window.finalized = JSON.stringify({rejected: e}); }); return true;")),
            "true");
  // Each track is one 30 s window for Whisper at nice 10; on a shared
  // build machine that alone takes minutes.
  const bool finished =
      driver.wait_until("return window.finalized !== undefined", std::chrono::seconds(300));
  const std::string status =
      invoke(driver, "read_finalize_status", R"({"sessionId":)" + js_string(id) + "}");
  if (!finished) {
    const std::string logs = logs_of(profile_.path());
    FAIL() << status << "\n" << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
  }
  const std::string finalized = text_of(driver.execute("return window.finalized"));
  EXPECT_TRUE(finalized.starts_with(R"("{\"status\":\"completed\",\"summary\":{)")) << finalized;
  EXPECT_NE(finalized.find("The numbers look good."), std::string::npos) << finalized;
  auto done = json::parse_json(status);
  ASSERT_TRUE(done && done->find("stage")) << status;
  EXPECT_EQ(text_of(*done->find("stage")), "\"done\"");
  EXPECT_EQ(done->find("progress")->as_f64(), 1.0);

  const std::string events = events_seen(driver);
  EXPECT_NE(events.find("tamsu://session/" + id + "/progress"), std::string::npos) << events;
  EXPECT_NE(events.find(R"(\"kind\":\"finalized\")"), std::string::npos) << events;
  // Written sealed by the batch pass, the summary and its chapters.
  for (const char* name : {"transcript.json", "summary.json", "summary.md", "chapters.json"})
    EXPECT_EQ(read_file(session / name).substr(0, 4), "TSS1") << name;
  EXPECT_EQ(provider.server().requests_for(providers_http::testing::kChatPath).size(), 2u);
}

// An audio file chosen in the core's own file dialog becomes a session; a
// deletion while it is transcribed ends the run and the folder stays gone.
TEST_F(RealWindowsFinalizing, AnImportedMeetingIsTranscribedAndDeletedMidRun) {
  WebDriver& driver = *driver_;
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += "Let us go through the budget for the next quarter together. ";
  auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
  ASSERT_TRUE(speech) << speech.error();
  // Narrowband, as a telephone recording: imported with a warning.
  const std::filesystem::path call = home_ / "call8k.wav";
  ASSERT_TRUE(tamsu::testing::run_program(
      {"sox", (home_ / "speech16k.wav").string(), "-r", "8000", call.string(), "repeat", "2"}));

  // A vault, so that the import is sealed.
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('pick_import_audio', {}).then("
                "(r) => { window.picked = r; }, (e) => { window.picked = {rejected: e}; });"
                " return true;")),
            "true");
  // The chooser takes the focus from the main window; its location field
  // takes the path. The first keys can be lost while GTK takes xdotool's
  // key map, hence the pause.
  std::string chooser;
  for (int i = 0; i < 100 && chooser.empty(); ++i) {
    auto active = xdotool_lines(*desktop_, home_ / "xdotool.out", {"getactivewindow"});
    if (!active.empty()) {
      auto name = xdotool_lines(*desktop_, home_ / "xdotool.out", {"getwindowname", active[0]});
      if (!name.empty() && name[0] != "Tamsu") chooser = active[0];
    }
    if (chooser.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(chooser.empty()) << "no file chooser took the focus; the pick: "
                                << text_of(driver.execute("return window.picked"));
  // On a loaded machine keys still go missing now and then; a chooser that
  // is still open after its Return gets the path typed again over the old.
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    xdotool(*desktop_, {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "ctrl+l",
                        "sleep", "0.3", "key", "ctrl+a", "type", "--delay", "20", call.string()});
    xdotool(*desktop_, {"sleep", "0.3", "key", "Return"});
    answered = driver.wait_until("return window.picked !== undefined", std::chrono::seconds(20));
  }
  ASSERT_TRUE(answered);
  auto picked = driver.execute("return window.picked");
  ASSERT_TRUE(picked && picked->as_string()) << text_of(picked);
  EXPECT_EQ(*picked->as_string(), call.string());

  listen_to(driver, {"library:changed"});
  const std::string imported = invoke(driver, "import_audio_meeting",
                                      R"({"req":{"audio_path":)" + js_string(call.string()) + "}}");
  auto result = json::parse_json(imported);
  ASSERT_TRUE(result && result->find("session_id")) << imported;
  const std::string id = *result->find("session_id")->as_string();
  EXPECT_EQ(text_of(*result->find("quality_ok")), "false") << imported;
  const std::filesystem::path session = profile_ / "sessions" / id;
  EXPECT_EQ(read_file(session / "chunks/0001/system.wav").substr(0, 4), "TSS1");
  EXPECT_NE(events_seen(driver).find(R"(\"kind\":\"added\")"), std::string::npos)
      << events_seen(driver);

  // The run is under way once the session refuses a repair as busy.
  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('transcribe', {req: {session_id: " + js_string(id) +
                "}}).then((r) => { window.transcribed = JSON.stringify(r); },"
                " (e) => { window.transcribed = JSON.stringify({rejected: e}); }); return true;")),
            "true");
  bool busy = false;
  for (int i = 0; i < 600 && !busy; ++i) {
    busy = invoke(driver, "repair_session", R"({"sessionId":)" + js_string(id) + "}")
               .find("SessionBusy") != std::string::npos;
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(busy) << "the transcription never started: "
                    << text_of(driver.execute("return window.transcribed"));
  const std::string deleted =
      invoke(driver, "delete_session", R"({"sessionId":)" + js_string(id) + "}");
  EXPECT_EQ(deleted.find("rejected"), std::string::npos) << deleted;
  ASSERT_TRUE(
      driver.wait_until("return window.transcribed !== undefined", std::chrono::seconds(300)));
  const std::string transcribed = text_of(driver.execute("return window.transcribed"));
  EXPECT_NE(transcribed.find("SessionNotFound"), std::string::npos) << transcribed;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(session)) << "the run brought the folder back";
  EXPECT_NE(events_seen(driver).find(R"(\"kind\":\"deleted\")"), std::string::npos)
      << events_seen(driver);
}

// With a model of the real base size, whose decodes write about a hundred
// words: a window takes seconds, as in a real meeting's pass.
class RealWindowsFinalizingAtBaseSize : public RealWindowsFinalizing {
 protected:
  tamsu::testing::WhisperModelSpec model_spec() const override {
    tamsu::testing::WhisperModelSpec model{tamsu::testing::whisper_base_dims()};
    model.scripted_tokens = 100;
    return model;
  }
};

// A recording cut short by a crash is finalized at the next start; Quit
// while that start's recovery transcribes it ends the program within 5 s,
// and the start after finishes the session.
TEST_F(RealWindowsFinalizingAtBaseSize, QuitDuringARecoveryEndsPromptlyAndTheNextStartFinishes) {
  WebDriver& driver = *driver_;
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += "The quarterly numbers look good and we should ship the release on Friday. ";
  auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
  ASSERT_TRUE(speech) << speech.error();
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  // The recording is made with the model set aside, so without live
  // transcription: the recovery below is to transcribe the whole of it (its
  // live lines would be removed), and the base-size live decodes were a
  // third of the case's processor time. The model is back before the start
  // that recovers the session.
  const auto set_aside = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    for (const char* name : {"ggml-base.bin", "ggml-base.bin.verified"})
      if (!ec) std::filesystem::rename(from / name, to / name, ec);
    return !ec;
  };
  const std::filesystem::path models = profile_ / "models";
  ASSERT_TRUE(set_aside(models, home_.path()));
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  auto to_mic = server_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(to_mic) << to_mic.error();
  auto to_speakers = server_->play("t_out", home_ / "speech16k.wav");
  ASSERT_TRUE(to_speakers) << to_speakers.error();
  std::this_thread::sleep_for(std::chrono::seconds(20));

  const pid_t first = program_pid(browser_, profile_.path());
  ASSERT_NE(first, 0);
  ASSERT_TRUE(testing::kill_and_wait(first));
  std::vector<std::filesystem::path> sessions;
  for (const auto& entry : std::filesystem::directory_iterator(profile_ / "sessions"))
    sessions.push_back(entry.path());
  ASSERT_EQ(sessions.size(), 1U);
  const std::filesystem::path session = sessions[0];
  // The live lines would stand in for the whole pass: none, as after a
  // recording made with live transcription off.
  EXPECT_FALSE(std::filesystem::exists(session / "live_transcript.jsonl"));
  std::filesystem::remove(session / "live_transcript.jsonl");
  ASSERT_TRUE(set_aside(home_.path(), models));

  // The program as WebDriver started it, now started on its own.
  Environment env = desktop_->environment();
  for (const auto& [name, value] : env_) env[name] = value;
  const auto start = [&](const std::string& log) {
    return ChildProcess::spawn({browser_}, env, home_ / log);
  };
  const auto stage = [&] {
    auto status = json::parse_json(read_file(session / "finalize.status.json"));
    const json::JsonValue* value = status ? status->find("stage") : nullptr;
    return value != nullptr && value->as_string() ? *value->as_string() : std::string();
  };
  auto second = start("second.log");
  ASSERT_TRUE(second) << second.error();
  bool transcribing = false;
  for (int i = 0; i < 1200 && !transcribing; ++i) {
    transcribing = stage() == "transcribing";
    if (!transcribing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(transcribing) << "stage " << stage() << "\n" << read_file(home_ / "second.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto quitting = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  const std::optional<int> status = second->wait_exit(std::chrono::seconds(10));
  const auto quit_took = std::chrono::steady_clock::now() - quitting;
  EXPECT_TRUE(status) << "the program did not end";
  EXPECT_LT(quit_took, std::chrono::seconds(5));
  EXPECT_NE(stage(), "done") << "the transcription ended before the quit";
  // The recovery stops at the quit's token: the Whisper load at its next
  // tensor, the decode after its current encoder pass. One pass of the base
  // model on one thread can outlast the exit's 3 s wait on two busy
  // processors; then the worker is left to end on its own and the exit still
  // keeps its bound. Either way the next start finishes the session.
  const std::string logs = logs_of(profile_.path());
  const std::string recovery = "orphan recovery: ";
  const bool stopped = logs.find(recovery + session.filename().string() +
                                 " stopped; it goes on at the next start") != std::string::npos;
  const bool left = logs.find("still finalizing " + session.filename().string() +
                              " after 3000 ms; "
                              "left to end on its own") != std::string::npos;
  EXPECT_TRUE(stopped || left) << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);

  auto third = start("third.log");
  ASSERT_TRUE(third) << third.error();
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = stage() == "done";
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The recovery logs its end once its job is let go, a moment after the
  // status says "done".
  const std::string finalized =
      "orphan recovery: finalized " + session.filename().string() + " in-app";
  std::string after = logs_of(profile_.path());
  for (int i = 0; i < 100 && done && after.find(finalized) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = logs_of(profile_.path());
  }
  EXPECT_TRUE(done) << "stage " << stage() << "\n"
                    << after.substr(after.size() > 6000 ? after.size() - 6000 : 0);
  EXPECT_NE(after.find(finalized), std::string::npos)
      << after.substr(after.size() > 6000 ? after.size() - 6000 : 0);
  EXPECT_EQ(read_file(session / "transcript.json").substr(0, 4), "TSS1");
  std::cout << fmt::format(
      "quit during the recovery took {} ms\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count());
  ASSERT_EQ(::kill(third->pid(), SIGTERM), 0);
  EXPECT_TRUE(third->wait_exit(std::chrono::seconds(10)));
}

// The disk made full in the middle of a recording through the program (its
// files may not grow past 16 KiB, RLIMIT_FSIZE set on the running process;
// the program ignores SIGXFSZ, so writes fail as on a full disk): the user is
// told, and told again when the recording is saved again; the recording goes
// on; the session finalizes; each chunk's manifest length is what its files
// hold, to the sample; and the refused time is silence of its length in the
// time line. CI records 12 s with 3 s full; run_tamsu_full_disk_recording
// records 10 minutes with 20 s full (TAMSU_FULL_DISK_RECORD_SECONDS,
// TAMSU_FULL_DISK_SECONDS; docs/benchmarks-audio.md).
TEST_F(RealWindowsFinalizing, AFullDiskInTheMiddleIsToldAndTheSessionStillFinalizes) {
  WebDriver& driver = *driver_;
  const std::uint64_t record_s = env_seconds("TAMSU_FULL_DISK_RECORD_SECONDS", 12);
  const std::uint64_t full_s = env_seconds("TAMSU_FULL_DISK_SECONDS", 3);
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
  listen_to(driver, {"audio-warning"});
  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0) << "the program's process was not found";

  const auto started_at = std::chrono::steady_clock::now();
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  const double tone_s = static_cast<double>(record_s) + 30;
  auto to_mic = server_->play("t_mic_sink", server_->tone_wav(tone_s, 440));
  auto to_speakers = server_->play("t_out", server_->tone_wav(tone_s, 1000));
  ASSERT_TRUE(to_mic && to_speakers);

  const auto full_at = started_at + std::chrono::seconds((record_s - full_s) / 2);
  std::this_thread::sleep_until(full_at);
  const rlimit full{16384, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program, RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
  std::this_thread::sleep_until(full_at + std::chrono::seconds(full_s));
  const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program, RLIMIT_FSIZE, &room, nullptr), 0) << std::strerror(errno);
  std::this_thread::sleep_until(started_at + std::chrono::seconds(record_s));

  auto stopped = stop_recording_from_page(driver);
  ASSERT_TRUE(stopped) << stopped.error();
  const std::string id = stopped->filename().string();
  const std::string events = events_seen(driver);
  const auto failed = events.find(R"(\"kind\":\"capture-write-failed\")");
  ASSERT_NE(failed, std::string::npos) << events;
  EXPECT_NE(events.find("Tamsu cannot save this recording: ", failed), std::string::npos) << events;
  EXPECT_NE(events.find(R"(\"kind\":\"capture-write-resumed\")", failed), std::string::npos)
      << events;

  ASSERT_EQ(text_of(driver.execute(
                "window.__TAMSU__.invoke('recording_finalize_and_summarize', {req: {session_id: " +
                js_string(id) +
                "}}).then((r) => { window.finalized = JSON.stringify(r); },"
                " (e) => { window.finalized = JSON.stringify({rejected: e}); }); return true;")),
            "true");
  const auto finalizing = std::chrono::steady_clock::now();
  const auto finalize_limit = std::chrono::seconds(300 + 3 * record_s);
  ASSERT_TRUE(driver.wait_until("return window.finalized !== undefined", finalize_limit))
      << invoke(driver, "read_finalize_status", R"({"sessionId":)" + js_string(id) + "}");
  EXPECT_EQ(text_of(driver.execute("return window.finalized")),
            R"("{\"status\":\"completed\",\"summary\":null}")");
  const auto finalized_at = std::chrono::steady_clock::now();

  auto audio = json::parse_json(
      invoke(driver, "automation_session_audio", R"({"sessionId":)" + js_string(id) + "}"));
  ASSERT_TRUE(audio && audio->as_list() && !audio->as_list()->empty())
      << (audio ? text_of(*audio) : std::string("unreadable"));
  std::uint64_t recorded = 0;
  std::uint64_t longest_zeros = 0;
  for (const json::JsonValue& chunk : *audio->as_list()) {
    SCOPED_TRACE(text_of(chunk));
    const std::uint64_t mic_samples = *chunk.find("mic_samples")->as_u64();
    const std::uint64_t system_samples = *chunk.find("system_samples")->as_u64();
    EXPECT_EQ(*chunk.find("audio_samples")->as_u64(), std::max(mic_samples, system_samples));
    recorded += std::max(mic_samples, system_samples);
    longest_zeros = std::max({longest_zeros, *chunk.find("mic_longest_zero_run")->as_u64(),
                              *chunk.find("system_longest_zero_run")->as_u64()});
  }
  // The whole time line, the refused seconds in it as silence of their
  // length (what the files had buffered up to the limit aside).
  EXPECT_NEAR(static_cast<double>(recorded) / 16000.0, static_cast<double>(record_s), 1.0);
  EXPECT_NEAR(static_cast<double>(longest_zeros) / 16000.0, static_cast<double>(full_s), 0.7);
  std::cout << fmt::format(
      "{} s recorded, disk full {} s: time line {:.3f} s, longest silence {:.3f} s, {} chunks, "
      "finalized in {:.1f} s\n",
      record_s, full_s, static_cast<double>(recorded) / 16000.0,
      static_cast<double>(longest_zeros) / 16000.0, audio->as_list()->size(),
      std::chrono::duration<double>(finalized_at - finalizing).count());
}
#endif

#if TAMSU_WINDOWS_TEST_WITH_TRANSDUCER
std::string logs_of(const std::filesystem::path& profile);

// A recording transcribed live by the streaming transducer: the generated
// stand-in set (its joiner scripted to write one piece per stream) installed
// in the profile as a finished download leaves it, under the test catalogue.
class RealWindowsLiveTransducer : public RealWindowsWithSound {
 protected:
  void before_program() override {
    RealWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    const std::string id(models::kTransducerId);
    const std::filesystem::path folder = profile_ / "models" / "nemotron" / id;
    ASSERT_TRUE(tamsu::testing::run_program(
        {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "transducer", folder.string()}));
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::string files;
    std::string marker;
    for (const auto& path : paths) {
      const std::string bytes = read_file(path);
      const std::string sha256 = common::hex_encode(common::sha256(bytes));
      const std::string name = path.filename().string();
      files += fmt::format(R"({}{{"name":"{}","sha256":"{}","size_bytes":{}}})",
                           files.empty() ? "" : ",", name, sha256, bytes.size());
      marker += sha256 + "  " + name + "\n";
    }
    std::ofstream(folder / ".verified") << marker;
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{"models":[{{"id":"{}","display_name":"Transducer","kind":"nemotron","files":[{}]}}]}})",
        id, files);
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
  }
};

TEST_F(RealWindowsLiveTransducer, ARecordingIsTranscribedLiveByTheTransducer) {
  WebDriver& driver = *driver_;
  auto speech = tamsu::testing::synthesize_speech(
      home_.path(), "Good morning everyone, thank you for joining the weekly planning meeting.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
  listen_to(driver, {"recording:mic-level"});
  const std::string started = start_recording_from_page(driver, *mic, *speakers);
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("live_mode_label":"Transducer")"), std::string::npos) << started;
  auto player = server_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(player) << player.error();
  // A second of audio through the live pipeline, whose microphone stage
  // reports a level every 80 ms: the stand-in writes its piece on its first
  // step, whatever it hears.
  EXPECT_TRUE(driver.wait_until("return window.testEvents.length >= 12", std::chrono::seconds(20)))
      << events_seen(driver);
  auto stopped = stop_recording_from_page(driver);
  ASSERT_TRUE(stopped) << stopped.error();
  // The transducer's line, written as the recording ran (and sealed); a
  // recording without a live engine writes none.
  const std::filesystem::path lines = *stopped / "live_transcript.jsonl";
  std::error_code ec;
  if (!std::filesystem::exists(lines) || std::filesystem::file_size(lines, ec) == 0) {
    const std::string logs = logs_of(profile_.path());
    ADD_FAILURE() << "no live transcript\n"
                  << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
  }
}
#endif

using testing::count_of;

std::string logs_of(const std::filesystem::path& profile) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile / "logs", ec))
    all += read_file(entry.path());
  return all;
}

// Quitting while a recording runs (the tray's "Quit", a hang-up): the
// recording is stopped and flushed (its heartbeat gone) before the program
// ends.
class RealWindowsWithTrayAndSound : public RealWindowsWithTray {
 protected:
  void before_program() override {
    RealWindowsWithTray::before_program();
    if (HasFatalFailure()) return;
    server_ = start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
  }
  // The program goes before its sound server.
  void TearDown() override {
    driver_.reset();
    server_.reset();
  }

  // Starts a recording, waits for its heartbeat, quits through `quit`: the
  // recording is stopped and flushed (its heartbeat gone), and the exit
  // sequence ends the program.
  void expect_the_recording_stopped_first(const std::function<void()>& quit) {
    WebDriver& driver = *driver_;
    auto [mic, speakers] = fake_devices(driver);
    ASSERT_TRUE(mic && speakers);
    ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
    const std::string started = start_recording_from_page(driver, *mic, *speakers);
    ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
    std::filesystem::path session;
    for (const auto& entry : std::filesystem::directory_iterator(profile_ / "sessions"))
      session = entry.path();
    ASSERT_FALSE(session.empty());
    const auto heartbeat_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(session / "heartbeat") &&
           std::chrono::steady_clock::now() < heartbeat_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(std::filesystem::exists(session / "heartbeat"));

    quit();
    EXPECT_TRUE(driver.wait_until_gone(std::chrono::milliseconds(20000)));
    // The last lines the program wrote: the stop, then the end of the exit
    // sequence right before the process ends with status 0.
    std::string logs;
    const auto logged_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      logs = logs_of(profile_.path());
      if (logs.find("app exit: done") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < logged_deadline);
    const std::size_t stopped = logs.find("recording: stopped at exit -> ");
    const std::size_t done = logs.find("app exit: done");
    ASSERT_NE(stopped, std::string::npos) << logs;
    ASSERT_NE(done, std::string::npos) << logs;
    EXPECT_LT(stopped, done);
    EXPECT_FALSE(std::filesystem::exists(session / "heartbeat"));
  }

  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
};

TEST_F(RealWindowsWithTrayAndSound, QuitFromTheTrayStopsTheRecordingFirst) {
  ASSERT_EQ(tray_title_becomes("(<'Tamsu — idle'>,)"), "(<'Tamsu — idle'>,)");
  expect_the_recording_stopped_first([this] { click_tray_entry("Quit"); });
}

// The terminal that started the program closes (SIGHUP): the same way out.
TEST_F(RealWindowsWithTrayAndSound, AHangUpStopsTheRecordingFirst) {
  const pid_t program = program_pid(browser_, profile_.path());
  ASSERT_NE(program, 0) << "the program's process was not found";
  expect_the_recording_stopped_first([program] { ASSERT_EQ(::kill(program, SIGHUP), 0); });
}

// A sound server whose `wpctl` takes 10 s to mute (a stub first on PATH
// that says when it starts): the window thread never waits for it.
class RealWindowsWithSlowMute : public RealWindowsWithTrayAndSound {
 protected:
  void before_program() override {
    std::ofstream(stubs_ / "wpctl") << "#!/bin/sh\n"
                                       "if [ \"$1\" = set-mute ]; then\n"
                                       "  : > \"$TAMSU_TEST_OPENED.muting\"; sleep 10\n"
                                       "fi\n"
                                       "exec /usr/bin/wpctl \"$@\"\n";
    ::chmod((stubs_ / "wpctl").c_str(), 0755);
    RealWindowsWithTrayAndSound::before_program();
  }
};

// Each call from the page, timed there: the longest of three rounds, in ms.
constexpr const char* kTimedCalls =
    "const done = arguments[arguments.length - 1];"
    "(async () => {"
    "  const calls = [['recording_snapshot', {}], ['build_info', {}], ['reminder_payload', {}],"
    "    ['machine_settings', {}], ['read_settings', {}], ['vault_status', {}],"
    "    ['download_queue_status', {}], ['default_recording_title', {}]];"
    "  const longest = {};"
    "  for (let round = 0; round < 3; round += 1) {"
    "    for (const [name, args] of calls) {"
    "      const start = performance.now();"
    "      await window.__TAMSU__.invoke(name, args).catch(() => {});"
    "      longest[name] = Math.max(longest[name] ?? 0, performance.now() - start);"
    "    }"
    "  }"
    "  return longest;"
    "})().then(done, (e) => done({thrown: String(e)}));";

TEST_F(RealWindowsWithSlowMute, ASlowMuteHoldsUpNoOtherCall) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(tray_title_becomes("(<'Tamsu — idle'>,)"), "(<'Tamsu — idle'>,)");
  auto [mic, speakers] = fake_devices(driver);
  ASSERT_TRUE(mic && speakers);
  ASSERT_EQ(invoke(driver, "automation_hold_content_key"), "null");
  const std::string started =
      invoke(driver, "start_recording",
             R"({"req":{"mic_source_id":)" + std::to_string(*mic) + R"(,"system_source_id":)" +
                 std::to_string(*speakers) + "}}");
  ASSERT_EQ(started.find("rejected"), std::string::npos) << started;
  ASSERT_EQ(tray_title_becomes("(<'Tamsu — recording'>,)"), "(<'Tamsu — recording'>,)");

  // The mute, not awaited: its wpctl sleeps.
  ASSERT_EQ(text_of(driver.execute(
                "window.muted = undefined;"
                "window.__TAMSU__.invoke('set_mic_muted', {muted: true}).then("
                "  () => { window.muted = 'done'; }, (e) => { window.muted = JSON.stringify(e); });"
                "return true;")),
            "true");
  const std::filesystem::path muting = opened_.string() + ".muting";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(muting) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(muting)) << "the mute never reached wpctl";
  const auto since_mute = std::chrono::steady_clock::now();

  // Every other call answers at once, the window thread's own included.
  auto timed = driver.execute_async(kTimedCalls);
  ASSERT_TRUE(timed && timed->as_object()) << text_of(timed);
  for (const auto& [name, ms] : *timed->as_object())
    EXPECT_LT(ms.as_f64().value_or(1e9), 100.0) << name << ": " << text_of(timed);
  // A pause goes through meanwhile, and the tray follows it.
  EXPECT_EQ(invoke(driver, "pause_recording").find("rejected"), std::string::npos);
  EXPECT_EQ(tray_title_becomes("(<'Tamsu — paused'>,)"), "(<'Tamsu — paused'>,)");
  EXPECT_LT(std::chrono::steady_clock::now() - since_mute, std::chrono::seconds(8));
  EXPECT_EQ(text_of(driver.execute("return window.muted ?? 'waiting'")), "\"waiting\"");

  // The mute answers once its wpctl has (or has been stopped at its limit).
  EXPECT_TRUE(driver.wait_until("return window.muted !== undefined", std::chrono::seconds(20)));
  EXPECT_EQ(invoke(driver, "resume_recording").find("rejected"), std::string::npos);
  EXPECT_EQ(tray_title_becomes("(<'Tamsu — recording'>,)"), "(<'Tamsu — recording'>,)");
}

// The folder the program was started with, recorded through the bridge,
// is where the next start without the variable goes.
TEST_F(RealWindows, BootstrapSetTakesEffectAtTheNextStart) {
  WebDriver& driver = *driver_;
  EXPECT_EQ(invoke(driver, "env_profile_dir"), js_string(profile_.path().string()));
  ASSERT_EQ(invoke(driver, "bootstrap_set",
                   R"({"profileDir":)" + js_string(profile_.path().string()) + "}"),
            "null");
  // Another folder needs the folder picker.
  EXPECT_NE(invoke(driver, "bootstrap_set", R"({"profileDir":"/tmp/not-picked"})")
                .find("the folder was not chosen in the folder picker"),
            std::string::npos);

  const std::string line = "tamsu profile: " + profile_.path().string();
  const std::size_t before = count_of(logs_of(profile_.path()), line);
  Environment env = desktop_->environment();
  auto program = ChildProcess::spawn({TAMSU_PROGRAM}, env, home_ / "second.log");
  ASSERT_TRUE(program) << program.error();
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logged = count_of(logs_of(profile_.path()), line) > before;
  }
  EXPECT_TRUE(logged) << read_file(home_ / "second.log");
  program->kill_now();
}

// A first start on a fresh account: no profile folder named anywhere, no
// configuration folder yet. The start gate's questions answer, and their
// answers change once accepted.
class RealWindowsFreshHome : public RealWindows {
 protected:
  void before_program() override {
    env_.erase("TAMSU_PROFILE_DIR");
    // An empty variable counts as unset: the home's default folder.
    env_["XDG_DATA_HOME"] = "";
  }
};

TEST_F(RealWindowsFreshHome, TheStartGateQuestionsAnswer) {
  WebDriver& driver = *driver_;
  // (Members come back sorted.)
  EXPECT_EQ(invoke(driver, "bootstrap_status"),
            R"({"env_override":null,"has_bootstrap":false,"platform_default":)" +
                js_string((home_ / ".local" / "share" / "tamsu").string()) +
                R"(,"profile_dir":null})");
  EXPECT_EQ(invoke(driver, "env_profile_dir"), "null");
  EXPECT_FALSE(std::filesystem::exists(home_ / "config" / "tamsu" / "bootstrap.json"));
  for (const std::string name : {"eula", "consent"}) {
    EXPECT_EQ(invoke(driver, name + "_status"), "false") << name;
    EXPECT_EQ(invoke(driver, "accept_" + name), "null") << name;
    EXPECT_EQ(invoke(driver, name + "_status"), "true") << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat((home_ / "config" / "tamsu" / "consent.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string themes = invoke(driver, "list_css_themes");
  EXPECT_NE(themes.find("\"default\""), std::string::npos) << themes;
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".local" / "share" / "tamsu" / "css" /
                                               "default.css"));

  // The small window cannot move the profile.
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'mini'"));
  ASSERT_TRUE(driver.wait_until(kReady, kLoad));
  EXPECT_EQ(invoke(driver, "move_profile", R"({"newPath":"/tmp/elsewhere"})"),
            R"({"rejected":"Command move_profile not allowed by ACL"})");
}

// The first element `css` finds, as WebDriver names it; empty when none.
std::string find_element(WebDriver& driver, const std::string& css) {
  auto found = driver.command(
      "POST", "/session/" + driver.session_id() + "/element",
      json::JsonValue(json::JsonValue::Object{{"using", "css selector"}, {"value", css}}));
  if (!found) return {};
  const json::JsonValue* id = found->find("element-6066-11e4-a52e-4f735466cecf");
  return id && id->as_string() ? *id->as_string() : std::string();
}

// A real click on the element, as a user's would be.
void click(WebDriver& driver, const std::string& css) {
  const std::string element = find_element(driver, css);
  ASSERT_FALSE(element.empty()) << css;
  auto clicked =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/click",
                     json::JsonValue(json::JsonValue::Object{}));
  ASSERT_TRUE(clicked) << css << ": " << clicked.error();
}

std::string present(const std::string& css) {
  return "return !!document.querySelector(" + js_string(css) + ")";
}

// The gate a new user meets: the terms, then the consent page, each
// accepted by ticking its boxes, then the first-run wizard.
TEST_F(RealWindowsFreshHome, TheStartGateLeadsFromTheTermsToTheWizard) {
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.wait_until(present("[data-gate=\"eula\"]"), kLoad));
  click(driver, "[data-gate=\"eula\"] label.consent-box");
  ASSERT_TRUE(driver.wait_until(present("[data-gate=\"eula\"] button.btn--primary:not([disabled])"),
                                std::chrono::seconds(5)));
  click(driver, "[data-gate=\"eula\"] button.btn--primary");

  ASSERT_TRUE(driver.wait_until(present("[data-gate=\"consent\"]"), std::chrono::seconds(10)));
  EXPECT_EQ(invoke(driver, "eula_status"), "true");
  EXPECT_EQ(invoke(driver, "consent_status"), "false");
  auto boxes = driver.execute(
      "return document.querySelectorAll('[data-gate=\"consent\"] input[type=checkbox]').length");
  ASSERT_TRUE(boxes && boxes->as_f64()) << text_of(boxes);
  for (int i = 1; i <= static_cast<int>(*boxes->as_f64()); ++i) {
    click(driver,
          "[data-gate=\"consent\"] label.consent-box:nth-of-type(" + std::to_string(i) + ")");
  }
  ASSERT_TRUE(
      driver.wait_until(present("[data-gate=\"consent\"] button.btn--primary:not([disabled])"),
                        std::chrono::seconds(5)));
  click(driver, "[data-gate=\"consent\"] button.btn--primary");

  ASSERT_TRUE(driver.wait_until(present("[data-slot=\"wizard\"]"), std::chrono::seconds(10)));
  EXPECT_EQ(invoke(driver, "consent_status"), "true");
}

// A profile with a passphrase vault, the terms and consent accepted: the
// window asks for the passphrase, refuses a wrong one and opens with the
// right one.
class RealWindowsLockedVault : public RealWindows {
 protected:
  void before_program() override {
    const std::filesystem::path config = home_ / "config" / "tamsu";
    std::filesystem::create_directories(config);
    std::ofstream(config / "eula.json")
        << R"({"tos_version": 1, "privacy_version": 1, "accepted_at_unix_seconds": 1})";
    std::ofstream(config / "consent.json") << R"({"version": 1, "accepted_at_unix_seconds": 1})";
    std::ofstream(config / "bootstrap.json")
        << R"({"schema_version": 1, "profile_dir": )" << js_string(profile_.path().string()) << "}";
    auto sealed = vault::seal_key_set(records::DecryptedKeys{}, kPassphrase);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    std::ofstream(profile_ / "keys.vault.json", std::ios::binary) << *sealed;
  }

  static constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
};

TEST_F(RealWindowsLockedVault, TheUnlockScreenTakesOnlyThePassphrase) {
  WebDriver& driver = *driver_;
  ASSERT_TRUE(driver.wait_until(present("#unlock-passphrase"), kLoad));
  fill_field(driver, "#unlock-passphrase", "Vq7-plinth-Marrow-9zebra-quilt");
  click(driver, "#unlock-passphrase ~ button.btn--primary");
  EXPECT_TRUE(
      driver.wait_until("return document.body.textContent.includes('Wrong passphrase. Try again.')",
                        std::chrono::seconds(20)));
  EXPECT_EQ(invoke(driver, "vault_status"), R"({"unlocked":false,"vault_exists":true})");

  fill_field(driver, "#unlock-passphrase", std::string(kPassphrase));
  click(driver, "#unlock-passphrase ~ button.btn--primary");
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('#unlock-passphrase')",
                                std::chrono::seconds(20)));
  EXPECT_EQ(invoke(driver, "vault_status"), R"({"unlocked":true,"vault_exists":true})");
}

// What the page's first call finds, as set-up left the vault.
TEST_F(RealWindows, WithoutAVaultTheProgramWaitsForOne) {
  EXPECT_EQ(invoke(*driver_, "vault_status"), R"({"unlocked":false,"vault_exists":false})");
  EXPECT_EQ(count_of(logs_of(profile_.path()), "waiting for the vault to be unlocked"), 1u);
}

TEST_F(RealWindowsLockedVault, ALockedVaultWaitsForItsPassphrase) {
  EXPECT_EQ(invoke(*driver_, "vault_status"), R"({"unlocked":false,"vault_exists":true})");
  EXPECT_EQ(count_of(logs_of(profile_.path()), "waiting for the vault to be unlocked"), 1u);
  // The profile predates the onboarding marker: it is written once.
  EXPECT_TRUE(std::filesystem::exists(home_ / "config" / "tamsu" / "onboarding_complete"));
}

// A vault in machine mode opens at start, before the page's first call.
class RealWindowsMachineVault : public RealWindows {
 protected:
  void before_program() override {
    vault::ModeContext mode;
    mode.profile_dir = profile_.path();
    mode.machine_slug = profile::machine_name_slug(profile::host_name());
    mode.machine_name = profile::machine_name(profile::host_name());
    mode.identity.config_dir = home_ / "config" / "tamsu";
    std::filesystem::create_directories(mode.identity.config_dir);
    vault::VaultState made(vault::VaultState::Options{});
    auto created = vault::init_vault_machine_mode(mode, made);
    ASSERT_TRUE(created.has_value()) << created.error().text;
  }
};

TEST_F(RealWindowsMachineVault, TheVaultIsOpenForThePagesFirstCall) {
  EXPECT_EQ(invoke(*driver_, "vault_status"), R"({"unlocked":true,"vault_exists":true})");
  EXPECT_EQ(count_of(logs_of(profile_.path()), "vault: auto-unlocked (machine mode)"), 1u);
  EXPECT_EQ(count_of(logs_of(profile_.path()), "waiting for the vault to be unlocked"), 0u);
}

// A display back end the user set stays, whatever TAMSU_FORCE_X11 says;
// the full debug level turns the live trace on for the programs started.
class RealWindowsFullDebug : public RealWindows {
 protected:
  void before_program() override {
    env_["GDK_BACKEND"] = "x11,*";
    env_["TAMSU_FORCE_X11"] = "1";
    const std::string slug = profile::machine_name_slug(profile::host_name());
    std::ofstream(profile_ / ("settings." + slug + ".json")) << R"({"debug_level": "full"})";
  }
};

TEST_F(RealWindowsFullDebug, ProgramsItStartsSeeTheBackEndAndTheTrace) {
  ASSERT_EQ(invoke(*driver_, "open_external", R"({"url":"https://example.org/"})"), "null");
  const std::filesystem::path seen = opened_.string() + ".env";
  for (int i = 0; i < 100 && read_file(seen).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(seen), "GDK_BACKEND=x11,* TAMSU_LIVE_TRACE=1\n");
  EXPECT_NE(logs_of(profile_.path()).find("level=Full verbose=true"), std::string::npos);
}

// With no display back end named, TAMSU_FORCE_X11=1 names X11 for the
// programs started. The desktop names one, so a wrapper takes it away.
class RealWindowsForcedX11 : public RealWindows {
 protected:
  void before_program() override {
    const std::filesystem::path wrapper = stubs_ / "tamsu-without-backend";
    std::ofstream(wrapper) << "#!/bin/sh\nexec env -u GDK_BACKEND " << TAMSU_AUTOMATION_PROGRAM
                           << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    browser_ = wrapper.string();
    env_["TAMSU_FORCE_X11"] = "1";
  }
};

TEST_F(RealWindowsForcedX11, ProgramsItStartsSeeX11) {
  ASSERT_EQ(invoke(*driver_, "open_external", R"({"url":"https://example.org/"})"), "null");
  const std::filesystem::path seen = opened_.string() + ".env";
  for (int i = 0; i < 100 && read_file(seen).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(seen), "GDK_BACKEND=x11 TAMSU_LIVE_TRACE=unset\n");
}

// Where the shipped program keeps its profile when the environment names
// none: the folder bootstrap.json records, else the per-user data folder.
class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // Starts the program and waits for it to hold the lock of `profile`.
  // `fallback`: the chosen folder fails, and the user takes the default
  // in the dialog that asks.
  void expect_profile(const Environment& env, const std::filesystem::path& profile,
                      bool fallback = false) {
    auto program = ChildProcess::spawn({TAMSU_PROGRAM}, env, home_ / "program.log");
    ASSERT_TRUE(program) << program.error();
    if (fallback) {
      auto answer = ChildProcess::spawn(
          {"/usr/bin/xdotool", "search", "--sync", "--name", "Tamsu profile folder unusable",
           "windowfocus", "--sync", "key", "Return"},
          env);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->wait_exit(std::chrono::seconds(60)), 0);
    }
    // A loaded machine can take many seconds to show the dialog and start.
    bool locked = false;
    for (int i = 0; i < 1200 && !locked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      locked = !read_file(profile / "tamsu.lock").empty();
    }
    EXPECT_TRUE(locked) << profile << "\n" << read_file(home_ / "program.log");
    EXPECT_TRUE(std::filesystem::is_directory(profile / "sessions")) << profile;
    program->kill_now();
  }

  std::string profile_log(const std::filesystem::path& profile) { return logs_of(profile); }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(ProfileFolder, BootstrapFileThenTheDataFolder) {
  const std::filesystem::path config = home_ / "config" / "tamsu";
  std::filesystem::create_directories(config);
  const std::filesystem::path chosen = home_ / "chosen profile";
  std::ofstream(config / "bootstrap.json")
      << R"({"schema_version": 1, "profile_dir": )" << js_string(chosen.string()) << "}";
  expect_profile(desktop_->environment(), chosen);

  // A bootstrap file that does not read: the data folder, and the reason in
  // its log.
  std::ofstream(config / "bootstrap.json") << R"({"schema_version": 1})";
  const std::filesystem::path fallback = home_ / "data" / "tamsu";
  expect_profile(desktop_->environment(), fallback, true);
  EXPECT_NE(profile_log(fallback).find("profile: the chosen profile folder is unusable ("),
            std::string::npos)
      << profile_log(fallback);

  // A relative data folder is no folder at all: the home's default.
  std::filesystem::remove(config / "bootstrap.json");
  Environment env = desktop_->environment();
  env["XDG_DATA_HOME"] = "relative/data";
  expect_profile(env, home_ / ".local" / "share" / "tamsu");
}

// The shipped program's start in a desktop of its own: the profile it makes
// on a fresh account, what its first lines say, an installed copy's model
// folders, a record hot-key another client holds, and the question it asks
// when the chosen profile folder cannot be used.
// Polls until `done` holds or 15 s have passed.
template <typename Fn>
bool eventually(Fn done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The line of `text` that contains `part`, without its end; empty when none.
std::string line_with(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, (end == std::string::npos ? text.size() : end) - from);
}

// One of a process's signal masks in /proc (such as "SigIgn:" or
// "SigCgt:"); 0 when it cannot be read.
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  const std::string line = line_with(read_file("/proc/" + std::to_string(pid) + "/status"), field);
  if (line.empty()) return 0;
  return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
}

class ProgramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  // The account's own environment: nothing names a profile folder.
  Environment fresh_account() const {
    Environment env = desktop_->environment();
    env.erase("XDG_DATA_HOME");
    return env;
  }

  std::filesystem::path default_profile() const { return home_ / ".local" / "share" / "tamsu"; }

  // Starts `program` and waits for its logging line in `profile`'s log.
  std::optional<ChildProcess> start_logged(const Environment& env,
                                           const std::filesystem::path& profile,
                                           const std::string& program = TAMSU_PROGRAM) {
    auto started = ChildProcess::spawn({program}, env, output_);
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    EXPECT_TRUE(eventually([&] {
      return logs_of(profile).find("waiting for the vault to be unlocked") != std::string::npos;
    })) << read_file(output_);
    return std::move(*started);
  }

  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto tool = ChildProcess::spawn(argv, desktop_->environment());
    ASSERT_TRUE(tool) << tool.error();
    // Its own status says little: a key that closes the dialog may leave
    // it nothing to finish on. The program's answer is what counts.
    EXPECT_TRUE(tool->wait_exit(std::chrono::seconds(20)).has_value()) << args.back();
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  std::filesystem::path output_ = home_ / "program.out";
  std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(ProgramStart, AFreshAccountGetsItsPrivateProfileAndSaysHowItRuns) {
  auto program = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(program);
  struct stat info {};
  ASSERT_EQ(::stat(default_profile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(default_profile() / "sessions"));

  const std::string logs = logs_of(default_profile());
  const std::string logging = line_with(logs, "logging: file=");
  EXPECT_TRUE(logging.ends_with("level=Off verbose=false")) << logging;
  const std::size_t file_at = logging.find("file=") + 5;
  const std::string file = logging.substr(file_at, logging.find(" level=") - file_at);
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  EXPECT_NE(logs.find("tamsu build sha: "), std::string::npos);
  EXPECT_NE(read_file(output_).find("[startup] webkit compositor: hardware (dmabuf/GBM, "
                                    "WebKit-default)\n"),
            std::string::npos)
      << read_file(output_);

  // SIGPIPE (13) is ignored: a closed pipe is an error of the write.
  EXPECT_TRUE(signal_mask(program->pid(), "SigIgn:") & (1ULL << (13 - 1)));
  program->kill_now();
}

// A hang-up (the terminal that started the program closed) ends the
// program through its exit sequence, with status 0; started to ignore it
// (nohup), the program runs on.
TEST_F(ProgramStart, AHangUpQuitsUnlessTheProgramWasStartedToIgnoreIt) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started under nohup" : "started from a terminal");
    std::filesystem::remove_all(default_profile());
    // What the child inherits: an ignored signal stays ignored over exec.
    const auto before = std::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
    auto program = start_logged(fresh_account(), default_profile());
    std::signal(SIGHUP, before);
    ASSERT_TRUE(program);
    // Sent once the program catches SIGTERM: its signals are set up then.
    ASSERT_TRUE(eventually(
        [&] { return (signal_mask(program->pid(), "SigCgt:") & (1ULL << (SIGTERM - 1))) != 0; }));
    ASSERT_EQ(::kill(program->pid(), SIGHUP), 0);
    const std::optional<int> status = program->wait_exit(std::chrono::seconds(ignored ? 3 : 20));
    if (ignored) {
      EXPECT_FALSE(status) << "the program ended on an ignored hang-up";
      program->kill_now();
      continue;
    }
    EXPECT_EQ(status, 0) << read_file(output_);
    EXPECT_NE(logs_of(default_profile()).find("app exit: done"), std::string::npos);
  }
}

TEST_F(ProgramStart, ABasicDebugLevelMakesTheRunVerbose) {
  std::filesystem::create_directories(default_profile());
  const std::string slug = profile::machine_name_slug(profile::host_name());
  std::ofstream(default_profile() / ("settings." + slug + ".json"))
      << R"({"debug_level": "basic"})";
  auto program = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(program);
  const std::string logging = line_with(logs_of(default_profile()), "logging: file=");
  EXPECT_TRUE(logging.ends_with("level=Basic verbose=true")) << logging;
  EXPECT_NE(logs_of(default_profile())
                .find("perf sampler: started (every 10s while recording; salted-hash process "
                      "ids; whisper rtf/backlog)"),
            std::string::npos);
  program->kill_now();
}

TEST_F(ProgramStart, AnInstalledCopyExportsItsModelFoldersUnlessTheUserSetThem) {
  const std::filesystem::path install = home_ / "install";
  std::filesystem::create_directories(install / "bin");
  const std::filesystem::path built(TAMSU_PROGRAM);
  for (const auto& entry : std::filesystem::directory_iterator(built.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The program and the libraries shipped beside it.
    if (name == "tamsu" || (name.starts_with("lib") && name.find(".so") != std::string::npos))
      std::filesystem::copy(entry.path(), install / "bin" / name);
  }
  const std::filesystem::path resources = install / "share" / "tamsu";
  std::filesystem::create_directories(resources / "models" / "whisper");
  std::ofstream(resources / "models" / "embeddings") << "a file, not a folder";

  const std::string program = (install / "bin" / "tamsu").string();
  auto first = start_logged(fresh_account(), default_profile(), program);
  ASSERT_TRUE(first);
  std::string logs = logs_of(default_profile());
  EXPECT_NE(logs.find("TAMSU_WHISPER_MODEL_DIR: " + (resources / "models" / "whisper").string()),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("TAMSU_EMBED_DIR"), std::string::npos);
  first->kill_now();

  std::filesystem::remove_all(default_profile() / "logs");
  Environment env = fresh_account();
  env["TAMSU_WHISPER_MODEL_DIR"] = (home_ / "own models").string();
  auto second = start_logged(env, default_profile(), program);
  ASSERT_TRUE(second);
  EXPECT_EQ(logs_of(default_profile()).find("TAMSU_WHISPER_MODEL_DIR"), std::string::npos);
  second->kill_now();
}

// A record hot-key another X client holds (here the first copy, on a
// profile of its own) is warned about, and the window opens all the same.
TEST_F(ProgramStart, AHotkeyHeldElsewhereIsWarnedAndTheWindowOpens) {
  auto holder = start_logged(fresh_account(), default_profile());
  ASSERT_TRUE(holder);
  Environment env = fresh_account();
  const std::filesystem::path second = home_ / "second profile";
  env["TAMSU_PROFILE_DIR"] = second.string();
  auto program = start_logged(env, second);
  ASSERT_TRUE(program);
  EXPECT_TRUE(eventually([&] {
    return logs_of(second).find("[startup] first paint after ") != std::string::npos;
  })) << logs_of(second);
  const std::string warned = line_with(logs_of(second), "record hotkey: ");
  EXPECT_NE(warned.find("WARN"), std::string::npos) << warned;
  EXPECT_NE(logs_of(default_profile()).find("record hotkey: registered Control+Alt+R"),
            std::string::npos);
  program->kill_now();
  holder->kill_now();
}

class UnusableProfileFolder : public ProgramStart {
 protected:
  void SetUp() override {
    ProgramStart::SetUp();
    if (HasFatalFailure()) return;
    const std::filesystem::path config = home_ / "config" / "tamsu";
    std::filesystem::create_directories(config);
    // Under a plain file: no folder can be made there.
    std::ofstream(home_ / "a file") << "x";
    std::ofstream(config / "bootstrap.json") << R"({"schema_version": 1, "profile_dir": ")"
                                             << (home_ / "a file" / "profile").string() << "\"}";
  }

  // Answers the dialog with a key once it shows.
  void answer(const std::string& key) {
    xdotool({"search", "--sync", "--name", "Tamsu profile folder unusable", "windowfocus", "--sync",
             "key", key});
  }
};

TEST_F(UnusableProfileFolder, UsingTheDefaultStartsThereAndSaysWhy) {
  Environment env = desktop_->environment();
  auto program = ChildProcess::spawn({TAMSU_PROGRAM}, env, output_);
  ASSERT_TRUE(program) << program.error();
  answer("Return");
  const std::filesystem::path fallback = home_ / "data" / "tamsu";
  EXPECT_TRUE(eventually([&] { return !read_file(fallback / "tamsu.lock").empty(); }))
      << read_file(output_);
  EXPECT_NE(logs_of(fallback).find("profile: the chosen profile folder is unusable ("),
            std::string::npos);
  EXPECT_NE(logs_of(fallback).find("; using the default folder instead"), std::string::npos);
  program->kill_now();
}

TEST_F(UnusableProfileFolder, QuittingEndsWithStatusOne) {
  auto program = ChildProcess::spawn({TAMSU_PROGRAM}, desktop_->environment(), output_);
  ASSERT_TRUE(program) << program.error();
  answer("Escape");
  EXPECT_EQ(program->wait_exit(std::chrono::seconds(15)), 1) << read_file(output_);
  EXPECT_TRUE(read_file(home_ / "data" / "tamsu" / "tamsu.lock").empty());
}

// The session view over the bridge: a session read, its private playback
// copy made and released, and the session deleted with the page told.
TEST_F(RealWindows, ASessionIsReadPlayedAndDeleted) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(invoke(driver, "init_vault_machine_mode"), "null");
  const std::string id = "tamsu-1700000000";
  const std::filesystem::path folder = profile_ / "sessions" / id;
  std::filesystem::create_directories(folder);
  records::SessionManifest manifest;
  manifest.session_id = id;
  std::ofstream(folder / "manifest.json")
      << records::encode_session_manifest_pretty(manifest).value();
  // Two seconds of tone, as the finalization's encoder writes it.
  std::vector<std::int16_t> tone(32000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(6000.0 * std::sin(static_cast<double>(i) * 0.17));
  // Encoded outside the profile, so it stays plain, then put in place.
  auto encoded =
      recording::encode_ogg_opus(tone, 1, 16000, 24, home_ / "tone.opus", home_ / "tone.opus");
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  std::filesystem::copy_file(home_ / "tone.opus", folder / "meeting.opus");

  const std::string view = invoke(driver, "read_session", R"({"sessionId":")" + id + R"("})");
  EXPECT_NE(view.find(R"("has_transcript":false)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("session_id":")" + id + "\""), std::string::npos) << view;

  ASSERT_EQ(invoke(driver, "session_has_playback_audio", R"({"sessionId":")" + id + R"("})"),
            "true");
  const std::string url =
      invoke(driver, "session_playback_url", R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(url.starts_with("\"tamsu://localhost/playback/")) << url;
  // The page fetches the copy from its own origin and plays it.
  const auto play = [&](const std::string& address) { return play_in_page(driver, address); };
  // The fixture's two seconds, give or take a tenth.
  const std::string played = play(url);
  const std::string_view duration = R"({"hundredths":)";
  ASSERT_TRUE(played.starts_with(duration)) << played;
  EXPECT_NEAR(std::stod(played.substr(duration.size())), 200, 10) << played;
  // Only the live copy's name is served.
  EXPECT_EQ(play(R"("tamsu://localhost/playback/0123456789abcdef0123456789abcdef.opus")"),
            R"({"status":404})");
  // The policy lets the page fetch nothing else of its origin.
  EXPECT_TRUE(play(R"("tamsu://localhost/index.html")").starts_with(R"({"thrown":)"));
  EXPECT_EQ(invoke(driver, "session_playback_release", "{\"url\":" + url + "}"), "true");
  EXPECT_EQ(play(url), R"({"status":404})");

  // Not from the recording bar.
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'mini'"));
  EXPECT_NE(invoke(driver, "delete_session", R"({"sessionId":")" + id + R"("})").find("rejected"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder));
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));

  listen_to(driver, {"library:changed"});
  EXPECT_EQ(invoke(driver, "delete_session", R"({"sessionId":")" + id + R"("})"), "null");
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(driver.wait_until("return window.testEvents.length === 1", std::chrono::seconds(5)));
  EXPECT_EQ(events_seen(driver),
            R"(["library:changed {\"kind\":\"deleted\",\"session_id\":\")" + id + R"(\"}"])");
}

// A returning user's profile, before the program starts: the terms and the
// consent accepted, the profile remembered, a vault made in machine mode,
// so the window opens on the record screen.
void returning_user(const std::filesystem::path& home, const std::filesystem::path& profile) {
  const std::filesystem::path config = home / "config" / "tamsu";
  std::filesystem::create_directories(config);
  std::ofstream(config / "eula.json")
      << R"({"tos_version": 1, "privacy_version": 1, "accepted_at_unix_seconds": 1})";
  std::ofstream(config / "consent.json") << R"({"version": 1, "accepted_at_unix_seconds": 1})";
  std::ofstream(config / "bootstrap.json")
      << R"({"schema_version": 1, "profile_dir": )" << js_string(profile.string()) << "}";
  vault::ModeContext mode;
  mode.profile_dir = profile;
  mode.machine_slug = profile::machine_name_slug(profile::host_name());
  mode.machine_name = profile::machine_name(profile::host_name());
  mode.identity.config_dir = config;
  vault::VaultState made(vault::VaultState::Options{});
  auto created = vault::init_vault_machine_mode(mode, made);
  ASSERT_TRUE(created.has_value()) << created.error().text;
}

// The record screen, once the first content key's words were seen (the
// frame opens on the library).
void open_record_screen(WebDriver& driver) {
  ASSERT_TRUE(driver.wait_until("return !!window.__TAMSU__", std::chrono::seconds(15)));
  ASSERT_EQ(invoke(driver, "recovery_words_acknowledge"), "null");
  // The mark goes with the old page, so the wait below sees the new one.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(
      "return !window.beforeReload && !!document.querySelector('[data-nav=\"record\"]')",
      std::chrono::seconds(20)));
  click(driver, "[data-nav=\"record\"]");
  ASSERT_TRUE(
      driver.wait_until(present("input[placeholder=\"+ add tag\"]"), std::chrono::seconds(20)))
      << "no record screen: " << text_of(driver.execute("return document.body.textContent"));
}

// A finalized plain session of the fixture library.
void put_session(const std::filesystem::path& profile, const std::string& id,
                 const std::string& title, const std::vector<std::string>& tags) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.created_at_unix_seconds = 1700000000;
  manifest.finalized_at_unix_seconds = 1700003600;
  manifest.title = title;
  manifest.tag_ids = tags;
  auto bytes = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(bytes);
  std::filesystem::create_directories(profile / "sessions" / id);
  std::ofstream(profile / "sessions" / id / "manifest.json") << *bytes;
}

constexpr const char* kDesignTag =
    R"({"schema_version":1,"tags":[{"color_hex":"#1E81C8","created_at_unix_seconds":1,)"
    R"("id":"tag-design","name":"Design","prompt_md":null,"use_count":0,"vocab_md":null}]})";

class RealWindowsLibrary : public RealWindows {
 protected:
  void before_program() override {
    returning_user(home_.path(), profile_.path());
    if (HasFatalFailure()) return;
    std::ofstream(profile_ / "tags.json") << kDesignTag;
    put_session(profile_.path(), "tamsu-1700000000", "Design Review", {"tag-design"});
  }
};

// A tag made on the record screen, kept across a restart in the tags
// file's compact sorted form, and a tag a session carries deleted only by
// force, the page hearing of it.
TEST_F(RealWindowsLibrary, ATagMadeOnTheRecordScreenLastsAndGoesOnlyByForce) {
  open_record_screen(*driver_);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  fill_field(driver, "input[placeholder=\"+ add tag\"]", "Budget");
  ASSERT_TRUE(driver.wait_until(present(".tag-combobox__create"), std::chrono::seconds(10)));
  click(driver, ".tag-combobox__create");
  ASSERT_TRUE(driver.wait_until(testing::button_present("Create & add"), std::chrono::seconds(5)));
  testing::click_button(driver, "Create & add");
  ASSERT_TRUE(
      driver.wait_until("return [...document.querySelectorAll('.record-card .tag-chip')]"
                        ".some((c) => c.textContent.includes('Budget'))",
                        std::chrono::seconds(10)))
      << "no Budget chip";

  driver_.reset();
  ASSERT_TRUE(testing::until_the_profile_is_free(profile_.path(), std::chrono::seconds(60)))
      << "the program before still holds the profile";
  auto again = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
  ASSERT_TRUE(again) << again.error();
  driver_ = std::move(*again);
  ASSERT_TRUE(driver_->wait_until(kReady, kLoad));
  auto tags = json::parse_json(invoke(*driver_, "list_tags"));
  ASSERT_TRUE(tags && tags->as_list()) << invoke(*driver_, "list_tags");
  std::string budget;
  for (const json::JsonValue& tag : *tags->as_list()) {
    if (*tag.find("name")->as_string() == "Budget") budget = *tag.find("id")->as_string();
  }
  ASSERT_FALSE(budget.empty()) << invoke(*driver_, "list_tags");
  const std::string file = read_file(profile_ / "tags.json");
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_TRUE(file.starts_with(R"({"schema_version":1,"tags":[{"color_hex":)")) << file;
  // Sorted by id: the fixture's "tag-design" follows the new hex id.
  EXPECT_LT(file.find(budget), file.find("tag-design")) << file;

  put_session(profile_.path(), "tamsu-1700100000", "Budget review", {budget});
  listen_to(*driver_, {"library:changed"});
  const std::string refused =
      invoke(*driver_, "delete_tag", R"({"id":")" + budget + R"(","force":false})");
  EXPECT_NE(refused.find("\"kind\":\"TagInUse\""), std::string::npos) << refused;
  EXPECT_EQ(invoke(*driver_, "delete_tag", R"({"id":")" + budget + R"(","force":true})"),
            R"({"dangling_session_count":1})");
  ASSERT_TRUE(driver_->wait_until("return window.testEvents.length > 0", std::chrono::seconds(10)));
  EXPECT_EQ(events_seen(*driver_),
            R"(["library:changed {\"kind\":\"updated\",\"session_id\":\"\"}"])");
}

// The tags of the last meeting of a series, found by its title however it
// is spaced, and listings that announce no key change.
TEST_F(RealWindowsLibrary, TheRecordFormOffersLastTimesTagsAndListingsAnnounceNothing) {
  open_record_screen(*driver_);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  // The form puts its default title in once the core answers.
  ASSERT_TRUE(driver.wait_until(
      "return !!document.querySelector('input[placeholder=\"Meeting title\"]')?.value",
      std::chrono::seconds(10)));
  fill_field(driver, "input[placeholder=\"Meeting title\"]", "design  review");
  EXPECT_TRUE(driver.wait_until(testing::text_present("Tags from last time: Design"),
                                std::chrono::seconds(10)));

  listen_to(driver, {"encryption:keys_changed"});
  const std::string listed = invoke(driver, "list_sessions");
  EXPECT_NE(listed.find("\"title\":\"Design Review\""), std::string::npos) << listed;
  EXPECT_EQ(invoke(driver, "list_sessions"), listed);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(events_seen(driver), "[]");
}

class RealWindowsLibraryWithSound : public RealWindowsWithSound {
 protected:
  void before_program() override {
    RealWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    returning_user(home_.path(), profile_.path());
  }
};

// A title typed in the live view reaches the session: it is there after
// a trip to Settings, in the listing once the recording stops, and the
// search finds it.
TEST_F(RealWindowsLibraryWithSound, ALiveTitleReachesTheListingAndTheSearch) {
  open_record_screen(*driver_);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  const auto [mic, speakers] = harness_sources(driver);
  const std::string started =
      invoke(driver, "start_recording",
             R"({"req":{"mic_source_id":)" + std::to_string(mic) + R"(,"system_source_id":)" +
                 std::to_string(speakers) + "}}");
  ASSERT_NE(started.find("\"state\":\"recording\""), std::string::npos) << started;
  // The field shows the recording's own title once the view has it; a title
  // typed into it emptied before then would follow that title.
  ASSERT_TRUE(
      driver.wait_until("return !!document.querySelector('input[aria-label=\"Title\"]')?.value",
                        std::chrono::seconds(10)));
  const std::string tab = "\xEE\x80\x84";  // WebDriver's Tab key, U+E004
  fill_field(driver, "input[aria-label=\"Title\"]", "Quarterly zephyr planning" + tab);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  testing::click_button(driver, "Settings");
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('input[aria-label=\"Title\"]')",
                                std::chrono::seconds(10)));
  click(driver, "[data-nav=\"record\"]");
  EXPECT_TRUE(
      driver.wait_until("const t = document.querySelector('input[aria-label=\"Title\"]');"
                        "return !!t && t.value === 'Quarterly zephyr planning'",
                        std::chrono::seconds(10)));

  auto folder = stop_recording_from_page(driver);
  ASSERT_TRUE(folder) << folder.error();
  const std::string id = folder->filename().string();
  const std::string listed = invoke(driver, "list_sessions");
  EXPECT_NE(listed.find("\"title\":\"Quarterly zephyr planning\""), std::string::npos) << listed;
  const std::string found = invoke(driver, "search_sessions", R"({"req":{"query":"ZEPHYR"}})");
  EXPECT_NE(found.find("\"session_id\":\"" + id + "\""), std::string::npos) << found;
  EXPECT_NE(found.find("\"match_source\":\"title\""), std::string::npos) << found;

  // The same search typed on the Search page: one row, the title's word
  // marked in it, and the row opens the meeting.
  click(driver, "[data-nav=\"search\"]");
  ASSERT_TRUE(driver.wait_until(present("input[aria-label=\"Search\"]"), std::chrono::seconds(10)));
  fill_field(driver, "input[aria-label=\"Search\"]", "zephyr");
  const bool one_row = driver.wait_until(
      "const hits = document.querySelectorAll('.search-hit');"
      "return hits.length === 1 && [...hits[0].querySelectorAll('.search-hit__title mark')]"
      "  .map((m) => m.textContent).join('|') === 'zephyr'",
      std::chrono::seconds(10));
  testing::save_screenshot(driver, testing::shots_folder("windows"),
                           one_row ? "search-title-hit" : "search-title-hit-not-reached");
  ASSERT_TRUE(one_row) << text_of(driver.execute(
      "return [...document.querySelectorAll('.search-hit')].map((h) => h.innerHTML)"));
  click(driver, ".search-hit");
  EXPECT_TRUE(
      driver.wait_until(present(".detail[data-session=\"" + id + "\"]"), std::chrono::seconds(10)));
  testing::save_screenshot(driver, testing::shots_folder("windows"), "search-hit-opened");
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
// A returning user with a speech model installed: the frame opens on the
// library, and a recording is transcribed live.
class RealWindowsMiniBar : public RealWindowsFinalizing {
 protected:
  void before_program() override {
    RealWindowsFinalizing::before_program();
    if (HasFatalFailure()) return;
    returning_user(home_.path(), profile_.path());
  }

  // The X window of the program that shows a page of this inner size.
  std::string shown_window(int width, int height) {
    const std::string size = fmt::format("Geometry: {}x{}", width, height);
    for (const std::string& id : xdotool_lines(*desktop_, home_ / "x11.out",
                                               {"search", "--onlyvisible", "--name", "^Tamsu$"})) {
      for (const std::string& line :
           xdotool_lines(*desktop_, home_ / "x11.out", {"getwindowgeometry", id})) {
        if (line.find(size) != std::string::npos) return id;
      }
    }
    ADD_FAILURE() << "no shown window of " << width << "x" << height;
    return {};
  }

  void shot(const std::string& name) {
    testing::save_screenshot(*driver_, testing::shots_folder("windows"), name);
  }
};

// The bar during a recording: the rail's "Mini" hides the main window, the
// bar's clock runs and shows what the speakers played, "Pause" and
// "Resume" reach the recording, and "Stop" with its confirmation brings the
// main window back, which ends the recording and shows the library.
TEST_F(RealWindowsMiniBar, TheBarFollowsPausesAndStopsARecording) {
  WebDriver& driver = *driver_;
  std::string text;
  for (int i = 0; i < 4; ++i) text += "The quarterly numbers look good and we ship on Friday. ";
  auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
  ASSERT_TRUE(speech) << speech.error();
  open_record_screen(driver);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      driver.wait_until(testing::button_present("● Start recording"), std::chrono::seconds(20)));
  testing::click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(present(".notebook"), std::chrono::seconds(20)));
  auto snapshot = json::parse_json(invoke(driver, "recording_snapshot"));
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << invoke(driver, "recording_snapshot");
  const std::string session = *snapshot->find("session_id")->as_string();
  auto played = server_->play("t_out", home_ / "speech16k.wav");
  ASSERT_TRUE(played) << played.error();

  testing::click_with_pointer(*desktop_, driver, shown_window(1100, 720),
                              ".rail button[title=\"Minimize to floating mini-window\"]");
  ASSERT_TRUE(page_becomes(driver, "mini", "visible"));
  const std::string mini = shown_window(320, 108);
  const std::string clock = "return document.querySelector('.mini__time').textContent";
  ASSERT_TRUE(driver.wait_until(clock + ".includes(':')", std::chrono::seconds(10)));
  auto first = driver.execute(clock);
  ASSERT_TRUE(first && first->as_string());
  EXPECT_TRUE(
      driver.wait_until(clock + " !== " + js_string(*first->as_string()), std::chrono::seconds(5)));
  const std::string lines =
      "return [...document.querySelectorAll('.mini__bubble')]"
      ".some((b) => b.textContent.trim() !== '')";
  const bool heard = driver.wait_until(lines, std::chrono::seconds(60));
  shot(heard ? "mini-live-lines" : "mini-live-lines-not-reached");
  EXPECT_TRUE(heard) << text_of(driver.execute("return document.body.textContent"));

  testing::click_button(driver, "Pause");
  ASSERT_TRUE(driver.wait_until(testing::button_present("Resume"), std::chrono::seconds(10)));
  EXPECT_TRUE(driver.wait_until(present(".mini__dot--paused"), std::chrono::seconds(5)));
  EXPECT_NE(invoke(driver, "recording_snapshot").find("\"state\":\"paused\""), std::string::npos);
  shot("mini-paused");
  testing::click_button(driver, "Resume");
  ASSERT_TRUE(driver.wait_until(testing::button_present("Pause"), std::chrono::seconds(10)));
  EXPECT_NE(invoke(driver, "recording_snapshot").find("\"state\":\"recording\""),
            std::string::npos);

  testing::click_button(driver, "Stop");
  ASSERT_TRUE(driver.wait_until(testing::text_present("Stop recording?"), std::chrono::seconds(5)));
  shot("mini-stop-asked");
  // Nothing is stopped until the question is answered.
  EXPECT_NE(invoke(driver, "recording_snapshot").find("\"state\":\"recording\""),
            std::string::npos);
  testing::click_with_pointer(*desktop_, driver, mini, ".modal .modal__actions .btn--danger-solid");
  EXPECT_TRUE(page_becomes(driver, "mini", "hidden"));
  ASSERT_TRUE(page_becomes(driver, "main", "visible"));
  const bool listed = driver.wait_until(
      present(".main__body[data-route=\"library\"] .session-row[data-session=\"" + session + "\"]"),
      std::chrono::seconds(60));
  shot(listed ? "mini-stopped-library" : "mini-stopped-library-not-reached");
  EXPECT_TRUE(listed);
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(60)));
  EXPECT_EQ(invoke(driver, "recording_snapshot"), "null");
}
#endif

}  // namespace
}  // namespace tamsu::shell
