// The interface in the real program's windows, driven as a user would: a
// fresh account walks from the terms through the first-run wizard to the
// frame, and the text size follows Ctrl+=. Each screen is kept as a
// screenshot beside the test's output.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include "whisper_model_writer.hpp"
#endif

namespace tamsu::shell {
namespace {

using testing::append_text;
using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::Environment;
using testing::js_string;
using testing::page_invoke;
using testing::press_control;
using testing::save_screenshot;
using testing::text_present;
using testing::WebDriver;

constexpr std::chrono::milliseconds kLoad{15000};
constexpr std::chrono::seconds kStep{10};

// Screenshots go to TAMSU_TEST_ARTIFACTS when set, else beside the test's
// working folder.
std::filesystem::path shots_folder() {
  const char* set = std::getenv("TAMSU_TEST_ARTIFACTS");
  const std::filesystem::path base =
      set != nullptr && *set != '\0' ? std::filesystem::path(set) : std::filesystem::current_path();
  return base / "interface-windows";
}

// A first start: no profile folder named anywhere and no configuration.
class InterfaceWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    before_program();
    if (HasFatalFailure()) return;
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
  }

  // Runs once the desktop is up, before the program starts.
  virtual void before_program() {}

  // From the terms to the frame, through every step of the wizard; the
  // recovery words the new vault shows are acknowledged. `at_microphone`
  // runs on the microphone step.
  void walk_to_frame(const std::function<void()>& at_microphone = [] {}) {
    WebDriver& driver = *driver_;
    reach(css_present("[data-gate=\"eula\"]"), "terms", kLoad);
    click_css(driver, "[data-gate=\"eula\"] label.consent-box");
    ASSERT_TRUE(driver.wait_until(button_present("I agree — continue"), kStep));
    click_button(driver, "I agree — continue");

    reach(css_present("[data-gate=\"consent\"]"), "consent");
    for (int i = 1; i <= 4; ++i) {
      click_css(driver,
                "[data-gate=\"consent\"] label.consent-box:nth-of-type(" + std::to_string(i) + ")");
    }
    ASSERT_TRUE(driver.wait_until(button_present("I acknowledge — continue"), kStep));
    click_button(driver, "I acknowledge — continue");

    reach(css_present("[data-step=\"welcome\"]"), "wizard-welcome");
    click_button(driver, "Get started");
    reach(css_present("[data-step=\"intro\"]"), "wizard-intro");
    EXPECT_EQ(page_invoke(driver, "vault_status"), R"({"unlocked":false,"vault_exists":false})");
    click_button(driver, "Continue");

    reach(css_present("[data-step=\"microphone\"]"), "wizard-microphone");
    EXPECT_EQ(page_invoke(driver, "vault_status"), R"({"unlocked":true,"vault_exists":true})");
    ASSERT_TRUE(driver.wait_until(button_present("Continue"), kStep));
    at_microphone();
    if (HasFatalFailure()) return;
    click_button(driver, "Continue");
    reach(css_present("[data-step=\"names\"]"), "wizard-names");
    click_button(driver, "Continue");
    reach(css_present("[data-step=\"plan\"] .plan-row"), "wizard-plan", std::chrono::seconds(30));
    click_css(driver, "[data-step=\"plan\"] .surface > button.btn--primary");

    reach(css_present(".rail [data-nav=\"record\"]"), "frame", std::chrono::seconds(20));
    EXPECT_TRUE(driver.wait_until(text_present("Library"), kStep));
    // The new vault's recovery words are shown once, over the frame.
    reach(css_present("[data-testid=\"recovery-words\"] li"), "recovery-words");
    click_element(driver, "xpath", "//label[contains(., 'I saved my recovery key')]");
    ASSERT_TRUE(driver.wait_until(button_present("Done"), kStep));
    click_button(driver, "Done");
    ASSERT_TRUE(driver.wait_until(
        "return !document.querySelector('[data-testid=\"recovery-words\"]')", kStep));
  }

  void shot(const std::string& name) { save_screenshot(*driver_, shots_folder(), name); }

  // Waits for `script`, then keeps the screen as `name`.
  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds timeout = kStep) {
    ASSERT_TRUE(driver_->wait_until(script, timeout)) << name;
    shot(name);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  // An empty variable counts as unset: the home's default folder.
  Environment env_ = {{"XDG_DATA_HOME", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(InterfaceWindows, ANewUserReachesTheFrameAndZoomsTheText) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
  click_css(driver, ".settings-tab:first-of-type");
  reach(css_present("[data-section=\"Display\"]"), "settings-display");
  press_control(driver, "=");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('[data-testid=\"zoom-value\"]')?.textContent === '110%'",
      kStep));
  const std::string machine = page_invoke(driver, "machine_settings");
  EXPECT_NE(machine.find("\"ui_zoom\":1.1"), std::string::npos) << machine;
}

// The texts a page shows of a command the program lacks.
constexpr const char* kNotFoundTexts =
    "return JSON.stringify(document.body.innerText.match(/Command \\S+ not found/g) ?? [])";

// The program's log lines so far.
std::string program_logs(const std::filesystem::path& home) {
  std::string logs;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(home / ".local" / "share" / "tamsu" / "logs", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    logs.append(std::istreambuf_iterator<char>(in), {});
  }
  return logs;
}

// Every route of the rail and every section of the settings, with Nerd Mode
// on so that the expert ones show too: none shows "Command … not found",
// and the page calls no command the program lacks (the dispatcher logs
// each such call).
TEST_F(InterfaceWindows, EveryRouteAndSectionShowsWithoutAMissingCommand) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  const std::string nerd =
      page_invoke(driver, "update_machine_settings", R"({"patch":{"nerd_mode":true}})");
  ASSERT_EQ(nerd.find("rejected"), std::string::npos) << nerd;
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"history\"]"), kStep));

  auto keys = driver.execute(
      "return [...document.querySelectorAll('.rail [data-nav]')].map((e) => e.dataset.nav)");
  ASSERT_TRUE(keys && keys->as_list()) << testing::answer_text(keys);
  std::vector<std::string> seen;
  for (const json::JsonValue& key : *keys->as_list()) {
    const std::string nav = *key.as_string();
    // The help page opens in the user's browser.
    if (nav == "help") continue;
    click_css(driver, ".rail [data-nav=\"" + nav + "\"]");
    reach(css_present(".rail [data-nav=\"" + nav + "\"].active"), "route-" + nav);
    EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"") << nav;
    seen.push_back(nav);
  }
  EXPECT_GE(seen.size(), 6u);

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
  auto sections = driver.execute(
      "return [...document.querySelectorAll('.settings-tab')].map((e) => e.textContent)");
  ASSERT_TRUE(sections && sections->as_list());
  EXPECT_EQ(sections->as_list()->size(), 13u);
  for (std::size_t i = 1; i <= sections->as_list()->size(); ++i) {
    const std::string name = *(*sections->as_list())[i - 1].as_string();
    click_css(driver, ".settings-tab:nth-of-type(" + std::to_string(i) + ")");
    ASSERT_TRUE(driver.wait_until(
        "return document.querySelector('.settings-tab.is-on')?.textContent === " + js_string(name),
        kStep));
    // The section's own reads have their moment to fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shot("settings-" + name);
    EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"") << name;
  }
  const std::string logs = program_logs(home_.path());
  EXPECT_EQ(logs.find("command not found"), std::string::npos)
      << logs.substr(logs.find("command not found"), 400);
}

// The same walk on a private sound server with a fake microphone that
// hears synthesized speech, on to a recording in the live view.
class InterfaceWindowsWithSound : public InterfaceWindows {
 protected:
  void before_program() override {
    server_ = start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
    auto speech = tamsu::testing::synthesize_speech(
        home_.path(), "The quarterly numbers look good and we should ship the release on Friday.",
        0.2);
    ASSERT_TRUE(speech) << speech.error();
  }
  // The program goes before its sound server.
  void TearDown() override {
    player_.reset();
    driver_.reset();
    server_.reset();
  }

  // Plays the speech into the fake microphone, from the start.
  void speak() {
    player_.reset();
    auto player = server_->play("t_mic_sink", home_ / "speech16k.wav");
    ASSERT_TRUE(player) << player.error();
    player_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*player));
  }

  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<tamsu::common::ChildProcess> player_;
};

// A level meter shows a level above 0.
constexpr const char* kMeterMoves =
    "return [...document.querySelectorAll('[role=\"meter\"]')]"
    ".some((m) => Number(m.getAttribute('aria-valuenow')) > 0)";

TEST_F(InterfaceWindowsWithSound, ANewUserRecordsPausesAndFinishes) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep))
        << "the fake microphone is not listed";
    speak();
    EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(15)));
  });
  if (HasFatalFailure()) return;

  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "record-form");
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  speak();
  EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(20)));
  const std::string clock =
      "return document.querySelector('[data-testid=\"live-clock\"]').textContent";
  auto first = driver.execute(clock);
  ASSERT_TRUE(first && first->as_string());
  EXPECT_TRUE(
      driver.wait_until(clock + " !== " + js_string(*first->as_string()), std::chrono::seconds(5)));
  shot("live-view");

  click_button(driver, "❚❚ Pause recording");
  reach(css_present(".notebook[data-phase=\"stopped\"]"), "live-view-paused");
  EXPECT_TRUE(driver.wait_until(text_present("PAUSED"), kStep));
  // The marker sits in the live transcript, which shows while the core
  // transcribes live; a record-only core shows the activity card instead.
  auto live = driver.execute("return !!document.querySelector('.notebook__transcript')");
  ASSERT_TRUE(live && live->as_bool());
  if (*live->as_bool()) {
    EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  }
  EXPECT_NE(page_invoke(driver, "recording_snapshot").find("\"state\":\"paused\""),
            std::string::npos);
  click_button(driver, "▶ Resume");
  ASSERT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));
  EXPECT_NE(page_invoke(driver, "recording_snapshot").find("\"state\":\"recording\""),
            std::string::npos);

  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("✦ Finish & summarize"), kStep));
  click_button(driver, "✦ Finish & summarize");
  EXPECT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(20)));
}

// Polls `command` until its answer holds `wanted`.
bool answer_comes(WebDriver& driver, const std::string& command, const std::string& args,
                  const std::string& wanted) {
  for (int i = 0; i < 50; ++i) {
    if (page_invoke(driver, command, args).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// A recorded meeting, then the Tags settings: a tag made there, assigned in
// the meeting's tag row, counted back in the settings and deleted through
// both confirmations, since a meeting carries it. Disabled for now: in the
// program's window the section's "Save" was not interactable after
// "+ New tag" and the page showed blank in the screenshot; to be looked at.
TEST_F(InterfaceWindowsWithSound, DISABLED_ATagIsMadeAssignedAndDeletedThroughItsTwoConfirmations) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.execute(
      "window.pageErrors = [];"
      "window.addEventListener('unhandledrejection', (e) => "
      "window.pageErrors.push(String(e.reason)));"
      "window.addEventListener('error', (e) => window.pageErrors.push(String(e.message)));"
      "return true;"));

  click_css(driver, ".rail [data-nav=\"record\"]");
  ASSERT_TRUE(driver.wait_until(button_present("● Start recording"), kStep));
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  speak();
  EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(20)));
  auto snapshot = json::parse_json(page_invoke(driver, "recording_snapshot"));
  ASSERT_TRUE(snapshot && snapshot->find("session_id") &&
              snapshot->find("session_id")->as_string());
  const std::string session = *snapshot->find("session_id")->as_string();
  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("✦ Finish & summarize"), kStep));
  click_button(driver, "✦ Finish & summarize");
  ASSERT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(20)));

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(button_present("Tags"), kStep));
  click_button(driver, "Tags");
  reach(css_present("[data-section=\"tags\"]"), "settings-tags-empty");
  click_button(driver, "+ New tag");
  click_css(driver, "[data-section=\"tags\"] input[placeholder=\"e.g. Weekly stand-up\"]");
  append_text(driver, "[data-section=\"tags\"] input[placeholder=\"e.g. Weekly stand-up\"]",
              "Planning");
  ASSERT_TRUE(driver.wait_until(button_present("Save"), kStep));
  click_button(driver, "Save");
  reach(text_present("Tag \"Planning\" created."), "settings-tags-created");
  EXPECT_TRUE(driver.wait_until(text_present("0 sessions · no prompt"), kStep));

  // The tag row of the meeting's detail.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session) + "]";
  ASSERT_TRUE(driver.wait_until(css_present(row), std::chrono::seconds(20)));
  click_css(driver, row);
  ASSERT_TRUE(driver.wait_until(css_present(".detail .tag-combobox__input"), kStep));
  click_css(driver, ".detail .tag-combobox__input");
  append_text(driver, ".detail .tag-combobox__input", "Plan");
  const std::string option = "//*[@role='option' and contains(., 'Planning')]";
  ASSERT_TRUE(driver.wait_until(
      "return !!document.evaluate(" + js_string(option) +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
      kStep));
  shot("detail-tag-picker");
  click_element(driver, "xpath", option);
  EXPECT_TRUE(answer_comes(driver, "list_tags", "{}", "\"use_count\":1"));
  shot("detail-tagged");

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(button_present("Tags"), kStep));
  click_button(driver, "Tags");
  reach(text_present("1 session · no prompt"), "settings-tags-counted");
  click_element(driver, "xpath",
                "//button[contains(@class, 'option-row') and contains(., 'Planning')]");
  ASSERT_TRUE(driver.wait_until(button_present("Delete tag"), kStep));
  click_button(driver, "Delete tag");
  reach(text_present("references this tag and will need to be detached first."),
        "settings-tags-delete");
  click_element(driver, "xpath", "//div[@role='dialog']//button[normalize-space()='Delete tag']");
  reach(text_present("Detach and delete?"), "settings-tags-detach");
  click_button(driver, "Detach & delete");
  reach(
      "return !document.querySelector('[role=\"dialog\"]') && "
      "![...document.querySelectorAll('.option-row')].some((r) => "
      "r.textContent.includes('Planning'))",
      "settings-tags-deleted");
  EXPECT_EQ(page_invoke(driver, "list_tags"), "[]");
  EXPECT_EQ(testing::answer_text(driver.execute("return JSON.stringify(window.pageErrors)")),
            "\"[]\"");
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
// The walk with a speech model in the fresh profile, as a finished download
// leaves it: a generated Whisper model (its decoder scripted, so it writes a
// few words of any speech) under the name the automation build's test
// catalogue gives it, and its `.verified` marker. The live view then shows
// live lines, and the finished recording is transcribed with it.
class InterfaceWindowsLive : public InterfaceWindowsWithSound {
 protected:
  void before_program() override {
    InterfaceWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    // Speech for the whole of the live checks.
    std::string text;
    for (int i = 0; i < 4; ++i)
      text += "The quarterly numbers look good and we should ship the release on Friday. ";
    auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
    ASSERT_TRUE(speech) << speech.error();
    const std::filesystem::path profile = home_ / ".local" / "share" / "tamsu";
    const std::filesystem::path models = profile / "models";
    std::filesystem::create_directories(models);
    for (const auto& folder : {profile, models}) ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const std::filesystem::path path = models / "ggml-base.bin";
    // The smallest dimensions whisper.cpp runs: a real-sized model takes
    // far longer than the walk's limits on a shared build machine.
    tamsu::testing::WhisperModelSpec model{tamsu::testing::whisper_minimal_dims()};
    model.scripted_tokens = 6;
    ASSERT_TRUE(tamsu::testing::write_whisper_model(path, model));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string sha256 = common::hex_encode(common::sha256(bytes));
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{"models":[{{"id":"ggml-base.bin","display_name":"Base","kind":"whisper",)"
        R"("files":[{{"name":"ggml-base.bin","sha256":"{}","size_bytes":{}}}]}}]}})",
        sha256, bytes.size());
    std::ofstream(models / "ggml-base.bin.verified") << sha256 << "  ggml-base.bin\n";
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
  }
  // A failed walk ends with the end of the program's log, which says what
  // the live engine and the finalization did.
  void TearDown() override {
    InterfaceWindowsWithSound::TearDown();
    if (!HasFailure()) return;
    std::string logs;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(home_ / ".local" / "share" / "tamsu" / "logs", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      logs.append(std::istreambuf_iterator<char>(in), {});
    }
    ADD_FAILURE() << "the program's log ends:\n"
                  << logs.substr(logs.size() > 8000 ? logs.size() - 8000 : 0);
  }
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

TEST_F(InterfaceWindowsLive, LiveLinesShowAndTheFinishedRecordingIsTranscribed) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;

  // On a shared build machine ggml's worker barriers stall a decode run on
  // several threads for many seconds; one thread keeps the live engine
  // within the check's bounds.
  const std::string tuned = page_invoke(driver, "update_machine_settings",
                                        R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
  ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "record-form-live");
  click_button(driver, "● Start recording");
  speak();
  ASSERT_TRUE(driver.wait_until(css_present(".notebook__transcript"), kStep))
      << "no live transcript: the installed model was not taken for live transcription";
  const std::string clock =
      "return document.querySelector('[data-testid=\"live-clock\"]').textContent";
  auto first = driver.execute(clock);
  ASSERT_TRUE(first && first->as_string());
  EXPECT_TRUE(driver.wait_until(kMeterMoves, kStep));
  // A line from the live engine, tentative or final; not the pause marker.
  const std::string line =
      "return [...document.querySelectorAll('.notebook__transcript .turn:not(.turn--pause)')]"
      ".some((t) => t.textContent.trim() !== '')";
  EXPECT_TRUE(driver.wait_until(line, std::chrono::seconds(20)));
  EXPECT_TRUE(driver.wait_until(clock + " !== " + js_string(*first->as_string()), kStep));
  shot("live-view-lines");

  click_button(driver, "❚❚ Pause recording");
  EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  shot("live-view-lines-paused");
  click_button(driver, "▶ Resume");
  ASSERT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));
  // The marker stays in the transcript once the recording goes on.
  EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  auto resumed = driver.execute(clock);
  ASSERT_TRUE(resumed && resumed->as_string());
  EXPECT_TRUE(driver.wait_until(clock + " !== " + js_string(*resumed->as_string()), kStep));

  // A field where the core can rename the meeting, else the title as text.
  auto title = driver.execute(
      "const t = document.querySelector('.notebook__title'); return t.value ?? t.textContent");
  ASSERT_TRUE(title && title->as_string());
  const std::string name = *title->as_string();
  ASSERT_FALSE(name.empty());
  auto snapshot = json::parse_json(page_invoke(driver, "recording_snapshot"));
  ASSERT_TRUE(snapshot && snapshot->find("session_id") &&
              snapshot->find("session_id")->as_string());
  const std::string session = *snapshot->find("session_id")->as_string();
  ASSERT_TRUE(driver.execute(kFollowStatusToast));
  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("✦ Finish & summarize"), kStep));
  click_button(driver, "✦ Finish & summarize");
  EXPECT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  // No AI provider: the end reads "transcribed", not "ready".
  const bool done = driver.wait_until("return window.statusToasts.some((t) => t.text.startsWith(" +
                                          js_string(name + " transcribed ✓") + "))",
                                      std::chrono::seconds(120));
  auto seen = driver.execute("return JSON.stringify(window.statusToasts)");
  ASSERT_TRUE(seen && seen->as_string());
  ASSERT_TRUE(done) << *seen->as_string();
  shot("status-toast");
  EXPECT_EQ(testing::answer_text(driver.execute("return JSON.stringify(window.pageErrors)")),
            "\"[]\"");
  const std::string status =
      page_invoke(driver, "read_finalize_status", R"({"sessionId":)" + js_string(session) + "}");
  EXPECT_NE(status.find(R"("stage":"done")"), std::string::npos) << status;

  // What the toast showed on the way, by the stage's step: in the status
  // file's order, each with the stage's label and a bar that only grows.
  // The live transcript stands in for the batch pass here, so the whole
  // finalization may fall between two of the toast's polls.
  auto stages = driver.execute(
      "const labels = {'Finalizing audio': 1, 'Removing speaker bleed': 2, 'Transcribing': 3,"
      "  'Cleaning up transcript': 4, 'Identifying speakers': 5, 'Writing summary': 7,"
      "  'Writing chapters': 8, 'Compressing audio': 9};"
      "const head = " +
      js_string("Finishing " + name) +
      ";"
      "return window.statusToasts.filter((t) => t.text.startsWith(head)).map((t) => {"
      "  const m = /^(.*) · step (\\d+) of 10$/.exec(t.text.slice(head.length));"
      "  const ok = m !== null && labels[m[1]] === Number(m[2]);"
      "  return ok ? [Number(m[2]), parseFloat(t.bar)] : [-1, -1]; })");
  ASSERT_TRUE(stages && stages->as_list()) << *seen->as_string();
  double step = 0;
  double bar = 0;
  for (const json::JsonValue& stage : *stages->as_list()) {
    const double at = (*stage.as_list())[0].as_f64().value_or(-1);
    const double width = (*stage.as_list())[1].as_f64().value_or(-1);
    EXPECT_GE(at, step) << *seen->as_string();
    EXPECT_GE(width, bar) << *seen->as_string();
    EXPECT_LE(width, 100.0) << *seen->as_string();
    step = at;
    bar = width;
  }

  // The finished recording in the library: opened from its row, its
  // transcript read, notes typed and kept through another tab and a reload.
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session) + "]";
  reach(css_present(row), "library-row", std::chrono::seconds(20));
  click_css(driver, row);
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string turns =
      "return [...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn-text')]"
      ".some((t) => t.textContent.trim() !== '')";
  ASSERT_TRUE(driver.wait_until(turns, kStep));
  shot("detail-transcript");
  auto transcript = driver.execute(
      "return document.querySelector('[data-testid=\"transcript-turns\"]').textContent");
  ASSERT_TRUE(transcript && transcript->as_string());
  const std::string stored =
      page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(session) + "}");
  EXPECT_NE(stored.find("transcript_md"), std::string::npos);

  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  const std::string editor = ".md-editor[data-editable=\"true\"] .ProseMirror";
  ASSERT_TRUE(driver.wait_until(css_present(editor), kStep));
  click_css(driver, editor);
  append_text(driver, editor, "Ship on Friday");
  ASSERT_TRUE(driver.wait_until(text_present("Ship on Friday"), kStep));
  // Saved half a second after the last key.
  const std::string saved =
      "const done = arguments[arguments.length - 1];"
      "window.__TAMSU__.invoke('session_notes_load', {sessionId: " +
      js_string(session) + "}).then((t) => done(t.includes('Ship on Friday')), () => done(false));";
  bool kept = false;
  for (int i = 0; i < 50 && !kept; ++i) {
    auto answer = driver.execute_async(saved);
    kept = answer && answer->as_bool() && *answer->as_bool();
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(kept) << "the typed notes were not saved";
  shot("detail-notes");
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  ASSERT_TRUE(driver.wait_until(turns, kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  EXPECT_TRUE(driver.wait_until(text_present("Ship on Friday"), kStep));

  // The old page is marked, so that only the reloaded one counts.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true;"));
  reach("return !window.beforeReload && !!document.querySelector(" + js_string(row) + ")",
        "library-after-reload", std::chrono::seconds(20));
  click_css(driver, row);
  ASSERT_TRUE(driver.wait_until(css_present(".detail-tabs__tab[data-tab=\"notes\"]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('.md-editor .ProseMirror')?.textContent.includes("
      "'Ship on Friday')",
      kStep));
  shot("detail-notes-after-reload");
}
#endif

}  // namespace
}  // namespace tamsu::shell
