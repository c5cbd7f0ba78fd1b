// The interface in the real program's windows, driven as a user would: a
// fresh account walks from the terms through the first-run wizard to the
// frame, and the text size follows Ctrl+=. Each screen is kept as a
// screenshot beside the test's output.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/audio/sound_server.hpp"
#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include "whisper_model_writer.hpp"
#endif
#if TAMSU_WINDOWS_TEST_WITH_VOICES
#include "session_fixture.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"
#endif

namespace tamsu::shell {
namespace {

using testing::append_text;
using testing::button_present;
using testing::clear_field;
using testing::click_button;
using testing::click_button_that_ends_the_program;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::element_of;
using testing::Environment;
using testing::file_bytes;
using testing::finish_recording;
using testing::FinishedRecording;
using testing::js_string;
using testing::kControlKey;
using testing::kShiftKey;
using testing::Motion;
using testing::page_invoke;
using testing::press_chord;
using testing::press_control;
using testing::press_key;
using testing::Rendering;
using testing::save_screenshot;
using testing::text_present;
using testing::WebDriver;

constexpr std::chrono::milliseconds kLoad{15000};
constexpr std::chrono::seconds kStep{10};

std::filesystem::path shots_folder() { return testing::shots_folder("interface-windows"); }

// A first start: no profile folder named anywhere and no configuration.
class InterfaceWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software, motion());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    // A catalogue of nothing to download: the first run would otherwise
    // queue the compiled catalogue's model from the network. A fixture
    // that serves a model puts its own here.
    std::ofstream(home_ / "catalogue.json") << R"({"models":[]})";
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
    before_program();
    if (HasFatalFailure()) return;
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    if (motion() == Motion::Reduced) {
      ASSERT_TRUE(driver_->wait_until(
          "return window.matchMedia('(prefers-reduced-motion: reduce)').matches", kLoad))
          << "the page does not see the session's reduced motion";
    }
  }

  // Runs once the desktop is up, before the program starts.
  virtual void before_program() {}
  // The cases that record still the page's pulsing marks and meters: on the
  // desktop's software GL they would keep a processor drawing frames for as
  // long as the recording lasts.
  virtual Motion motion() const { return Motion::Default; }

  // From the terms through the wizard's intro, which makes the vault, to
  // its microphone step.
  void walk_to_microphone() {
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
  }

  // From the terms to the frame, through every step of the wizard; the
  // recovery words the new vault shows are acknowledged. `at_microphone`
  // runs on the microphone step.
  void walk_to_frame(
      const std::function<void()>& at_microphone = [] {},
      const std::function<void()>& at_plan = [] {}) {
    WebDriver& driver = *driver_;
    walk_to_microphone();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver.wait_until(button_present("Continue"), kStep));
    at_microphone();
    if (HasFatalFailure()) return;
    click_button(driver, "Continue");
    reach(css_present("[data-step=\"names\"]"), "wizard-names");
    click_button(driver, "Continue");
    reach(css_present("[data-step=\"plan\"] .plan-row"), "wizard-plan", std::chrono::seconds(30));
    at_plan();
    if (HasFatalFailure()) return;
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

  // Opens the settings section `name` from the rail.
  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  // A meeting with a transcript, as a transcription leaves it; returns its
  // folder.
  std::filesystem::path transcribed_meeting() {
    const std::string created = page_invoke(*driver_, "create_note_session",
                                            R"({"req":{"title":"Plan","notes_md":"budget"}})");
    EXPECT_TRUE(created.starts_with("\"tamsu-note-")) << created;
    if (!created.starts_with("\"tamsu-note-")) return {};
    const std::filesystem::path session =
        home_ / ".local" / "share" / "tamsu" / "sessions" / created.substr(1, created.size() - 2);
    std::ofstream(session / "transcript.md") << "[00:00:05] Dana: We ship on Friday.\n";
    // The listing counts a meeting as transcribed by its transcript's record.
    std::ofstream(session / "transcript.json") << "{}";
    // A finished transcription has the library read the meeting again; the
    // sessions folder's new time does so here.
    std::filesystem::last_write_time(session.parent_path(),
                                     std::filesystem::file_time_type::clock::now());
    return session;
  }

  // Keeps the screen as `name`, held to the layout check (toasts and all:
  // the page ends above them).
  void shot(const std::string& name) { save_screenshot(*driver_, shots_folder(), name); }

  // Waits for `script`, then keeps the screen as `name`.
  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds timeout = kStep) {
    const bool reached = driver_->wait_until(script, timeout);
    // A screen that did not come is kept too: it shows what came instead.
    shot(reached ? name : name + "-not-reached");
    ASSERT_TRUE(reached) << name;
  }

  // The one shown window of the program (the others are hidden), or the
  // shown one of this inner size.
  std::string shown_window(int width = 0, int height = 0) {
    auto shown = testing::xdotool_lines(*desktop_, home_ / "x11.out",
                                        {"search", "--onlyvisible", "--name", "^Tamsu$"});
    if (width == 0) {
      EXPECT_EQ(shown.size(), 1u);
      return shown.empty() ? std::string() : shown[0];
    }
    const std::string size = "Geometry: " + std::to_string(width) + "x" + std::to_string(height);
    for (const std::string& id : shown) {
      for (const std::string& line :
           testing::xdotool_lines(*desktop_, home_ / "x11.out", {"getwindowgeometry", id})) {
        if (line.find(size) != std::string::npos) return id;
      }
    }
    ADD_FAILURE() << "no shown window of " << width << "x" << height;
    return {};
  }

  // The rail's "Mini" button, then the bar's page: the main window hides.
  void open_mini() {
    testing::click_with_pointer(*desktop_, *driver_, shown_window(),
                                ".rail button[title=\"Minimize to floating mini-window\"]");
    ASSERT_TRUE(driver_->switch_to_window_where(
        "return window.__TAMSU__ && window.__TAMSU__.label === 'mini' && "
        "document.visibilityState === 'visible'"));
    EXPECT_EQ(testing::answer_text(driver_->execute("return [innerWidth, innerHeight]")),
              "[320,108]");
  }

  // The bar's restore button, then the main window's page again.
  void restore_from_mini() {
    testing::click_with_pointer(*desktop_, *driver_, shown_window(),
                                "button[aria-label=\"Restore main window\"]");
    ASSERT_TRUE(driver_->switch_to_window_where(
        "return window.__TAMSU__ && window.__TAMSU__.label === 'main' && "
        "document.visibilityState === 'visible'"));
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

  // The reminder at its size, with a title longer than its two lines.
  ASSERT_EQ(page_invoke(driver, "show_reminder_window",
                        R"({"title":"Quarterly planning with the whole product team, design and )"
                        R"(the partners from the other office"})"),
            "null");
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'reminder' && "
      "document.visibilityState === 'visible'"));
  EXPECT_EQ(testing::answer_text(driver.execute("return [innerWidth, innerHeight]")), "[300,116]");
  reach(css_present(".reminder__title"), "reminder");
  testing::click_with_pointer(*desktop_, driver, shown_window(300, 116),
                              "button.btn:not(.reminder__btn--primary)");
  EXPECT_TRUE(driver.wait_until("return document.visibilityState === 'hidden'", kStep));
}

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

#if TAMSU_WINDOWS_TEST_WITH_WHISPER && TAMSU_WINDOWS_TEST_WITH_VOICES && \
    TAMSU_WINDOWS_TEST_WITH_EMBEDDINGS
// A new user's whole first road, on a private sound server: the speech
// model the first run and Settings → Providers download from the test's
// loopback HTTPS server (a generated Whisper model whose scripted decoder
// writes a few words of any speech), the tests' voice models, and a
// scripted language model on 127.0.0.1 as a keyless local provider. One
// voice talks into the fake microphone, another plays into the speakers.
class InterfaceWindowsFirstUse : public InterfaceWindows {
 protected:
  // It records for some 30 s: its marks and meters still, as in the other
  // cases that record.
  Motion motion() const override { return Motion::Reduced; }
  void before_program() override {
    server_ = start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
    tamsu::testing::WhisperModelSpec spec{tamsu::testing::whisper_minimal_dims()};
    spec.scripted_tokens = 6;
    ASSERT_TRUE(tamsu::testing::write_whisper_model(home_ / "ggml.bin", spec));
    const std::string model = file_bytes(home_ / "ggml.bin");
    // Two rows of the one model: the first run takes Base, so that Tiny is
    // left for the user to download.
    std::string rows;
    for (const auto& [id, display] :
         {std::pair{"ggml-base.bin", "Base"}, {"ggml-tiny.bin", "Tiny"}}) {
      hub_.serve(fmt::format("/hub/{}", id), http::testing::Script{.body = model});
      rows += fmt::format(
          R"({}{{"id":"{}","display_name":"{}","kind":"whisper","files":[{{"name":"{}",)"
          R"("sha256":"{}","size_bytes":{}}}]}})",
          rows.empty() ? "" : ",", id, display, id, common::hex_encode(common::sha256(model)),
          model.size());
    }
    std::ofstream(home_ / "catalogue.json")
        << fmt::format(R"({{"ca_file":{},"whisper_base_url":{},"models":[{}]}})",
                       js_string(hub_.ca_file().string()), js_string(hub_.url("/hub")), rows);

    const std::filesystem::path voices = home_ / "voice-models";
    std::filesystem::create_directories(voices);
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        voices,
        {{"pitch-resnet34", "model.onnx"}, {"segmentation-full", "segmentation-3.0.onnx"}}));
    env_["TAMSU_VOICEPRINT_DIR"] = voices.string();

    // The near end: some 30 s of one voice.
    std::string said;
    for (int i = 0; i < 6; ++i)
      said += "The quarterly numbers look good and we should ship the release on Friday. ";
    auto speech = tamsu::testing::synthesize_speech(home_.path(), said, 0.2);
    ASSERT_TRUE(speech) << speech.error();
    // The far end: another voice, pitched apart, with pauses between its
    // lines.
    std::vector<std::string> concat = {"sox"};
    const std::vector<std::string> lines = {
        "I agree with that plan, but the budget needs another careful look first.",
        "Let us move the meeting to Thursday afternoon so everyone can join.",
        "Please bring the latest figures from the sales team to that meeting.",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string raw = (home_ / fmt::format("far{}-raw.wav", i)).string();
      const std::string part = (home_ / fmt::format("far{}.wav", i)).string();
      ASSERT_TRUE(tamsu::testing::run_program(
          {"espeak-ng", "-v", "en-gb+f3", "-s", "150", "-w", raw, lines[i]}));
      ASSERT_TRUE(tamsu::testing::run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "16",
                                               part, "pitch", "500", "pad", "1.5", "1.5"}));
      concat.push_back(part);
    }
    concat.push_back((home_ / "far-end.wav").string());
    ASSERT_TRUE(tamsu::testing::run_program(concat));

    provider_.set_models({"llama3.1"});
    provider_.set_chat_content_when("exec_summary",
                                    R"({"exec_summary":"Ship on Friday.","sections":[]})");
    provider_.set_chat_content(
        R"({"tldr":"The release ships on Friday.","decisions":["Ship on Friday"]})");
    provider_.set_stream_pieces({"The release ", "ships on ", "Friday."},
                                std::chrono::milliseconds(400));
  }

  // The program goes before its sound server; a failed walk ends with the
  // end of the program's log.
  void TearDown() override {
    mic_.reset();
    far_end_.reset();
    driver_.reset();
    server_.reset();
    if (!HasFailure()) return;
    const std::string logs = program_logs(home_.path());
    ADD_FAILURE() << "the program's log ends:\n"
                  << logs.substr(logs.size() > 8000 ? logs.size() - 8000 : 0);
  }

  std::filesystem::path profile() const { return home_ / ".local" / "share" / "tamsu"; }

  // Keeps the page's errors and policy violations from now on; a page
  // loaded again keeps its own, and the ones before it are carried over.
  void watch_page() {
    ASSERT_TRUE(driver_->execute(
        "if (!window.walkTrouble) {"
        "  window.walkTrouble = JSON.parse(sessionStorage.getItem('walkTrouble') ?? '[]');"
        "  const keep = (what) => { window.walkTrouble.push(what);"
        "    sessionStorage.setItem('walkTrouble', JSON.stringify(window.walkTrouble)); };"
        "  window.addEventListener('error', (e) => keep('error: ' + e.message));"
        "  window.addEventListener('unhandledrejection', (e) => keep('rejection: ' + "
        "String(e.reason)));"
        "  document.addEventListener('securitypolicyviolation', (e) =>"
        "    keep('violation: ' + e.effectiveDirective + ' ' + e.blockedURI));"
        "}"
        "return true;"));
  }

  std::string page_trouble() {
    return testing::answer_text(driver_->execute(
        "return window.walkTrouble ? JSON.stringify(window.walkTrouble) : 'not watched'"));
  }

  bool xpath_present(const std::string& xpath, std::chrono::milliseconds timeout = kStep) {
    return driver_->wait_until(
        "return !!document.evaluate(" + js_string(xpath) +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        timeout);
  }

  http::testing::TestServer hub_;
  providers_http::testing::FakeProviderServer provider_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<tamsu::common::ChildProcess> mic_;
  std::unique_ptr<tamsu::common::ChildProcess> far_end_;
};

TEST_F(InterfaceWindowsFirstUse, ANewUserInstallsAModelRecordsAsksAndDeletesTheMeeting) {
  WebDriver& driver = *driver_;
  watch_page();
  if (HasFatalFailure()) return;
  walk_to_frame(
      [&] {
        watch_page();
        ASSERT_TRUE(
            driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
      },
      [&] {
        watch_page();
        reach(
            "return document.querySelector('[data-testid=\"plan-speech-status\"]')"
            "?.textContent === 'ready'",
            "first-use-plan", std::chrono::seconds(60));
      });
  if (HasFatalFailure()) return;
  watch_page();
  // The search model, as its finished download leaves it in the profile.
  const std::filesystem::path embeddings = profile() / "models" / "embeddings";
  std::filesystem::create_directories(embeddings);
  ASSERT_TRUE(tamsu::testing::run_program({TAMSU_EMBED_PYTHON, TAMSU_MAKE_EMBED_MODELS, "bow2d",
                                           (embeddings / "model.onnx").string()}));
  std::filesystem::copy_file(TAMSU_EMBED_TOKENIZER, embeddings / "tokenizer.json");

  // Display: Nerd Mode on.
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  reach(css_present(".rail [data-nav=\"analyzer\"]"), "first-use-nerd-mode");

  // Profile: a passphrase added, the vault locked and opened with it.
  const std::string passphrase = "Otter Maple Lantern 9qz!";
  open_section("Profile");
  ASSERT_TRUE(driver.wait_until(button_present("Add a passphrase…"), kStep));
  click_button(driver, "Add a passphrase…");
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"New passphrase\"]", passphrase);
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"Confirm passphrase\"]", passphrase);
  click_button(driver, "Add passphrase");
  reach(text_present("✓ Passphrase added"), "first-use-passphrase-added", std::chrono::seconds(30));
  click_button(driver, "Lock vault now");
  reach(css_present("[data-gate=\"unlock\"]"), "first-use-locked");
  append_text(driver, "#unlock-passphrase", passphrase);
  click_button(driver, "Unlock");
  reach(css_present(".rail [data-nav=\"record\"]"), "first-use-unlocked", kStep * 3);
  EXPECT_EQ(page_invoke(driver, "vault_kind"), "\"passphrase\"");
  watch_page();

  // Providers: Tiny downloaded from the loopback server and enabled; the
  // scripted server as a keyless local provider, enabled.
  open_section("Providers");
  const std::string enable_tiny =
      "//*[@data-model='ggml-tiny.bin']//button[normalize-space()='Enable' and not(@disabled)]";
  ASSERT_TRUE(
      xpath_present("//*[@data-model='ggml-tiny.bin']//button[normalize-space()='Download']",
                    std::chrono::seconds(20)));
  click_element(driver, "xpath",
                "//*[@data-model='ggml-tiny.bin']//button[normalize-space()='Download']");
  const bool downloaded = xpath_present(enable_tiny, std::chrono::seconds(30));
  shot(downloaded ? "first-use-model-downloaded" : "first-use-model-downloaded-not-reached");
  ASSERT_TRUE(downloaded);
  click_element(driver, "xpath", enable_tiny);
  reach(css_present("[data-model=\"ggml-tiny.bin\"].is-on .asr-model__active"),
        "first-use-model-enabled");
  EXPECT_TRUE(std::filesystem::is_regular_file(profile() / "models" / "ggml-tiny.bin"));

  const std::string card = "[data-provider=\"ollama\"]";
  click_element(driver, "xpath",
                "//*[@data-provider='ollama']//button[normalize-space()='Configure']");
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"1\"]"), kStep));
  append_text(driver, card + " input.input", provider_.base_url());
  click_button(driver, "Test connection & list models →");
  reach(css_present(card + "[data-step=\"2\"]"), "first-use-provider-models");
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(css_present(card + ":not([data-step])"), kStep));
  const std::string provider_enable =
      "//*[@data-provider='ollama']//button[normalize-space()='Enable']";
  if (!element_of(driver, "xpath", provider_enable).empty())
    click_element(driver, "xpath", provider_enable);
  reach(
      "return document.querySelector('[data-provider=\"ollama\"]')?.textContent"
      ".includes('● Enabled')",
      "first-use-provider-enabled");

  // Record: some 30 s of the two voices.
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "first-use-record-form");
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  auto mic = server_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(mic) << mic.error();
  mic_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*mic));
  auto far_end = server_->play("t_out", home_ / "far-end.wav");
  ASSERT_TRUE(far_end) << far_end.error();
  far_end_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*far_end));
  const std::string clock =
      "return document.querySelector('[data-testid=\"live-clock\"]')?.textContent";
  EXPECT_TRUE(driver.wait_until(clock + " >= '00:00:15'", std::chrono::seconds(30)));
  shot("first-use-recording");
  EXPECT_TRUE(driver.wait_until(clock + " >= '00:00:30'", std::chrono::seconds(30)));

  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  const std::string& name = finished.name;
  const std::string& session = finished.session;
  // The far end's voice is new: the toast asks for its name, and "Later"
  // lets the summary go on without one.
  const auto started = std::chrono::steady_clock::now();
  const std::string ready = text_present(name + " ready ✓");
  const std::string later =
      "//*[@data-toast-id='session-status']//button[normalize-space()='Later']";
  const bool asked = driver.wait_until(
      "return document.body.textContent.includes(" + js_string(name + " ready ✓") +
          ") || !!document.evaluate(" + js_string(later) +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
      std::chrono::seconds(180));
  auto toasts = [&] {
    return testing::answer_text(driver.execute("return JSON.stringify(window.statusToasts)"));
  };
  ASSERT_TRUE(asked) << toasts();
  if (!element_of(driver, "xpath", later).empty()) {
    shot("first-use-new-voice");
    click_element(driver, "xpath", later);
  }
  const auto left = std::chrono::seconds(180) - (std::chrono::steady_clock::now() - started);
  const bool done =
      driver.wait_until(ready, std::chrono::duration_cast<std::chrono::milliseconds>(left));
  shot(done ? "first-use-ready" : "first-use-ready-not-reached");
  ASSERT_TRUE(done) << toasts();
  click_css(driver, "[data-toast-id=\"session-status\"] .toast-dismiss");
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-toast-id=\"session-status\"]')", kStep));

  // Library: the row opens the meeting; its transcript has turns of "Me"
  // and of the far end's voice, whom Participants lists.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session) + "]";
  reach(css_present(row), "first-use-library", std::chrono::seconds(20));
  click_css(driver, row);
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach(css_present("[data-testid=\"transcript-turns\"] .turn.me") + " && " +
            css_present("[data-testid=\"transcript-turns\"] .turn.them .who").substr(7),
        "first-use-transcript");
  auto said_by_me = driver.execute(
      "return [...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn.me "
      ".turn-text')].map((t) => t.lastChild.textContent.trim()).filter((t) => t !== '')");
  ASSERT_TRUE(said_by_me && said_by_me->as_list() && !said_by_me->as_list()->empty())
      << testing::answer_text(said_by_me);
  auto far_names = driver.execute(
      "return [...new Set([...document.querySelectorAll('[data-testid=\"transcript-turns\"] "
      ".turn.them .who')].map((w) => w.firstChild.textContent.trim()))]");
  ASSERT_TRUE(far_names && far_names->as_list() && !far_names->as_list()->empty())
      << testing::answer_text(far_names);
  const std::string far_name = *far_names->as_list()->front().as_string();
  // The side badge reads apart from the name, on its own line.
  const std::string badged =
      "[...document.querySelectorAll('[data-testid=\"transcript-turns\"] .who')]"
      ".filter((w) => w.querySelector('.who-side-badge')).map((w) => w.innerText)";
  EXPECT_EQ(testing::answer_text(driver.execute(
                "const w = " + badged +
                "; return w.length > 0 && w.every((t) => t.trim().split('\\n').length === 2)")),
            "true")
      << testing::answer_text(driver.execute("return " + badged));
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  reach(
      "return [...document.querySelectorAll('[data-panel=\"speakers\"] .speaker-row__name')]"
      ".some((n) => n.textContent.trim() === " +
          js_string(far_name) + ")",
      "first-use-participants");

  // Summary: the scripted TL;DR.
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  reach(text_present("The release ships on Friday."), "first-use-summary");

  // Search: a question, its answer streaming in, then its source, which
  // opens the transcript at the cited turn.
  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  reach(css_present(box), "first-use-search");
  click_css(driver, box);
  append_text(driver, box, "When does the release ship?");
  ASSERT_TRUE(driver.wait_until(button_present("Ask"), kStep));
  click_button(driver, "Ask");
  reach(text_present("Answer · streaming…"), "first-use-answer-streaming");
  reach(css_present("[data-card=\"answer\"]") + " && " +
            text_present("The release ships on Friday.").substr(7),
        "first-use-answer", std::chrono::seconds(30));
  EXPECT_TRUE(
      driver.wait_until("return /Answer · 1 indexed · (1 chunk(?!s)|([2-9]|[1-9][0-9]+) chunks)/"
                        ".test(document.body.textContent)",
                        kStep));
  EXPECT_TRUE(driver.wait_until(text_present("Sources"), kStep));
  // A source's excerpt shows its speakers as text, without the Markdown.
  const std::string excerpt =
      "document.querySelector('[data-card=\"answer\"] li > div.meta').textContent";
  EXPECT_EQ(testing::answer_text(driver.execute("const t = " + excerpt +
                                                "; return t.includes('Me:') && !t.includes('**')")),
            "true")
      << testing::answer_text(driver.execute("return " + excerpt));
  click_css(driver, "[data-card=\"answer\"] li:first-child > button");
  reach(css_present(".detail[data-session=" + js_string(session) +
                    "] [data-tab=\"transcript\"][aria-selected=\"true\"]") +
            " && " + css_present(".turn--found").substr(7),
        "first-use-citation");

  // Exported to a path typed in the save dialog: the title's heading and
  // the turns.
  const std::filesystem::path exported = home_ / "exports" / "meeting.md";
  std::filesystem::create_directories(exported.parent_path());
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("⇩ Export .md"), kStep));
  click_button(driver, "⇩ Export .md");
  testing::answer_file_chooser(*desktop_, home_ / "x11.out", exported);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 100 && !std::filesystem::exists(exported); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shot("first-use-exported");
  ASSERT_TRUE(std::filesystem::is_regular_file(exported));
  std::ifstream in(exported);
  const std::string markdown((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(markdown.starts_with("# " + name + "\n")) << markdown;
  EXPECT_NE(markdown.find(*said_by_me->as_list()->front().as_string()), std::string::npos)
      << markdown;
  EXPECT_NE(markdown.find(far_name), std::string::npos) << markdown;

  // Deleted once "DELETE" is typed: the library is empty and the folder
  // gone.
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("✕ Delete recording…"), kStep));
  click_button(driver, "✕ Delete recording…");
  ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
  append_text(driver, ".modal__typed input", "DELETE");
  shot("first-use-delete-typed");
  click_css(driver, ".modal button.btn--danger-solid");
  reach(text_present("No meetings yet"), "first-use-deleted", std::chrono::seconds(20));
  EXPECT_FALSE(std::filesystem::exists(profile() / "sessions" / session));
  EXPECT_EQ(page_trouble(), "\"[]\"");
}
#endif

// Closing on a desktop without a tray host (openbox alone): the question
// says how the window comes back, minimising leaves it iconified, a second
// start on the profile brings it back to the front and ends itself, and
// "Quit" in the question ends the program.
TEST_F(InterfaceWindows, WithoutATrayClosingMinimisesAndASecondStartBringsTheWindowBack) {
  WebDriver& driver = *driver_;
  walk_to_microphone();
  if (HasFatalFailure()) return;
  const std::filesystem::path scratch = home_ / "x11.out";
  auto shown =
      testing::xdotool_lines(*desktop_, scratch, {"search", "--onlyvisible", "--name", "^Tamsu$"});
  ASSERT_EQ(shown.size(), 1u);
  const std::string main_window = shown[0];
  auto close_main = [&](const std::string& effect) {
    return testing::close_window_until(*desktop_, driver, main_window, effect);
  };
  const std::string prompt_title = "Minimize Tamsu when you close the window?";
  const std::string hidden = "return document.visibilityState === 'hidden'";

  close_main(text_present(prompt_title));
  reach(text_present(prompt_title), "close-prompt");
  EXPECT_TRUE(driver.wait_until(
      text_present("Tamsu keeps running and recording, minimized to the taskbar; starting Tamsu "
                   "again brings its window back."),
      kStep));
  EXPECT_FALSE(*driver.execute(text_present("Dock"))->as_bool());
  click_button(driver, "Minimize");
  EXPECT_TRUE(driver.wait_until(hidden, kStep));
  EXPECT_EQ(testing::window_state(*desktop_, scratch, main_window), "Iconic");

  // A second start: the running copy's window comes back, and the copy
  // answers with the message and ends.
  auto second = testing::ChildProcess::spawn(
      {TAMSU_PROGRAM},
      [&] {
        Environment env = desktop_->environment();
        for (const auto& [key, value] : env_) env[key] = value;
        return env;
      }(),
      home_ / "second.log");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(
      driver.wait_until("return document.visibilityState === 'visible'", std::chrono::seconds(20)));
  EXPECT_EQ(testing::window_state(*desktop_, scratch, main_window), "Normal");
  EXPECT_EQ(testing::answer_already_running(*desktop_, {&*second}), 1);
  std::ifstream log(home_ / "second.log");
  const std::string second_log((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(second_log.find("Tamsu is already running for this profile"), std::string::npos)
      << second_log;
  // Once the copy's message is answered, the window is the one in front.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 50; ++i) {
      auto active = testing::xdotool_lines(*desktop_, scratch, {"getactivewindow"});
      if (!active.empty() && active[0] == main_window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }());
  shot("second-start");

  // The choice is kept: the next close minimises without asking.
  EXPECT_TRUE(close_main(hidden));
  EXPECT_FALSE(*driver.execute(text_present(prompt_title))->as_bool());
  EXPECT_EQ(testing::window_state(*desktop_, scratch, main_window), "Iconic");
  ASSERT_EQ(page_invoke(driver, "show_main_window"), "null");
  ASSERT_TRUE(driver.wait_until("return document.visibilityState === 'visible'", kStep));

  // Asked again, "Quit" ends the program.
  ASSERT_NE(
      page_invoke(driver, "update_machine_settings", R"({"patch":{"minimize_on_close":null}})")
          .find("\"minimize_on_close\":null"),
      std::string::npos);
  ASSERT_TRUE(close_main(text_present(prompt_title)));
  click_button_that_ends_the_program(driver, "Quit");
  EXPECT_TRUE(driver.wait_until_gone(std::chrono::milliseconds(10000)));
}

// The texts a page shows of a command the program lacks: the core's own
// words, or the sentence the page puts in their place.
constexpr const char* kNotFoundTexts =
    "return JSON.stringify(document.body.innerText.match(/Command \\S+ not found|Tamsu's window "
    "asked for something the program couldn't do/g) ?? [])";

// Every route of the rail and every section of the settings, with Nerd Mode
// on so that the expert ones show too: none shows "Command … not found",
// and the page calls no command the program lacks (the dispatcher logs
// each such call).
TEST_F(InterfaceWindows, EveryRouteAndSectionShowsWithoutAMissingCommand) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  // A calendar subscription puts the calendar's page on the rail; its feed
  // answers nothing.
  const std::string calendar =
      page_invoke(driver, "add_calendar_subscription",
                  R"({"req":{"name":"Work","url":"https://127.0.0.1:9/a.ics"}})");
  ASSERT_NE(calendar.find("\"Work\""), std::string::npos) << calendar;
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(
      "return !window.beforeReload && !!document.querySelector('.rail [data-nav=\"calendar\"]')",
      kStep));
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

// The settings sections in a fresh profile: a test catalogue whose one
// Whisper row the test's loopback HTTPS server serves, a keyless provider
// on 127.0.0.1, an update manifest on 127.0.0.1 and an xdg-open first on
// PATH that writes down what it was asked to open.
class InterfaceWindowsSettings : public InterfaceWindows {
 protected:
  void before_program() override {
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
    const std::filesystem::path written = home_ / "ggml-tiny.bin";
    ASSERT_TRUE(tamsu::testing::write_whisper_model(
        written, tamsu::testing::WhisperModelSpec{tamsu::testing::whisper_minimal_dims()}));
    model_ = file_bytes(written);
#else
    model_ = std::string(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<char>(i * 131 % 251);
#endif
    // Two Whisper rows of the one generated model: the first run takes
    // Base, so that Tiny, downloaded later, is offered to enable.
    std::string rows;
    for (const auto& [id, display] :
         {std::pair{"ggml-base.bin", "Base"}, {"ggml-tiny.bin", "Tiny"}}) {
      models_.serve(fmt::format("/hub/{}", id), http::testing::Script{.body = model_});
      rows += fmt::format(
          R"({}{{"id":"{}","display_name":"{}","kind":"whisper","files":[{{"name":"{}",)"
          R"("sha256":"{}","size_bytes":{}}}]}})",
          rows.empty() ? "" : ",", id, display, id, common::hex_encode(common::sha256(model_)),
          model_.size());
    }
    std::ofstream(home_ / "catalogue.json")
        << fmt::format(R"({{"ca_file":{},"whisper_base_url":{},"models":[{}]}})",
                       js_string(models_.ca_file().string()), js_string(models_.url("/hub")), rows);
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_ / "catalogue.json").string();
    manifest_.serve("/latest.json", http::testing::Script{
                                        .body = R"({"version":"1.4.0","notes":"Faster starts."})"});
    provider_.set_models({"llama3.1", "qwen2.5"});

    const std::filesystem::path stubs = home_ / "stubs";
    std::filesystem::create_directories(stubs);
    std::ofstream(stubs / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$TAMSU_TEST_OPENED\"\n";
    ASSERT_EQ(::chmod((stubs / "xdg-open").c_str(), 0755), 0);
    env_["TAMSU_TEST_OPENED"] = opened_.string();
    env_["PATH"] = stubs.string() + ":" + env_["PATH"];
  }

  // Locks the vault from the Profile section and waits for the unlock
  // screen.
  void lock_from_profile() {
    open_section("Profile");
    ASSERT_TRUE(driver_->wait_until(button_present("Lock vault now"), kStep));
    click_button(*driver_, "Lock vault now");
    ASSERT_TRUE(driver_->wait_until(css_present("[data-gate=\"unlock\"]"), kStep));
  }

  // Types `passphrase` on the unlock screen and presses "Unlock".
  void unlock_with(const std::string& passphrase) {
    clear_field(*driver_, "#unlock-passphrase");
    append_text(*driver_, "#unlock-passphrase", passphrase);
    click_button(*driver_, "Unlock");
  }

  http::testing::TestServer models_;
  http::testing::TestServer manifest_{{.tls = false}};
  providers_http::testing::FakeProviderServer provider_;
  std::string model_;
  std::filesystem::path opened_ = home_ / "opened.txt";
};

TEST_F(InterfaceWindowsSettings, EachSectionDoesWhatItsButtonsSay) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;

  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"history\"]"), kStep));
  shot("settings-walk-nerd-mode");

  // Profile: the name, then the passphrase's whole life.
  open_section("Profile");
  ASSERT_TRUE(driver.wait_until(css_present("input[placeholder=\"e.g. Tamsu\"]"), kStep));
  append_text(driver, "input[placeholder=\"e.g. Tamsu\"]", "Ana Lima  ");
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(
      "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Saved' && "
      "b.disabled)",
      kStep));
  EXPECT_NE(page_invoke(driver, "read_settings").find(R"("user_display_name":"Ana Lima")"),
            std::string::npos);

  const std::string first = "Otter Maple Lantern 9qz!";
  const std::string second = "Velvet Harbor Quince 7w#";
  ASSERT_TRUE(driver.wait_until(text_present("Trust this machine."), kStep));
  click_button(driver, "Add a passphrase…");
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"New passphrase\"]",
              first.substr(0, 21));
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"Confirm passphrase\"]",
              first.substr(0, 21));
  click_button(driver, "Add passphrase");
  reach(text_present("Passphrase must be at least 22 characters."), "settings-walk-add-short");
  EXPECT_NE(page_invoke(driver, "vault_kind"), "\"passphrase\"");
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"New passphrase\"]",
              first.substr(21));
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"Confirm passphrase\"]",
              first.substr(21));
  click_button(driver, "Add passphrase");
  reach(text_present("✓ Passphrase added"), "settings-walk-added", std::chrono::seconds(30));
  EXPECT_EQ(page_invoke(driver, "vault_kind"), "\"passphrase\"");

  click_button(driver, "Lock vault now");
  reach(css_present("[data-gate=\"unlock\"]"), "settings-walk-locked");
  unlock_with(first);
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"record\"]"), kStep * 3));

  open_section("Profile");
  ASSERT_TRUE(driver.wait_until(button_present("Change passphrase…"), kStep));
  click_button(driver, "Change passphrase…");
  append_text(driver, "[data-form=\"change\"] input[placeholder=\"Current passphrase\"]", first);
  append_text(driver, "[data-form=\"change\"] input[placeholder=\"New passphrase\"]", second);
  append_text(driver, "[data-form=\"change\"] input[placeholder=\"Confirm new passphrase\"]",
              second);
  click_button(driver, "Save new passphrase");
  reach(text_present("✓ Passphrase changed."), "settings-walk-changed", std::chrono::seconds(30));
  lock_from_profile();
  if (HasFatalFailure()) return;
  unlock_with(first);
  reach(text_present("Wrong passphrase. Try again."), "settings-walk-wrong-passphrase",
        std::chrono::seconds(30));
  unlock_with(second);
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"record\"]"), kStep * 3));

  open_section("Profile");
  ASSERT_TRUE(driver.wait_until(button_present("Drop passphrase (trust this machine)…"), kStep));
  click_button(driver, "Drop passphrase (trust this machine)…");
  append_text(driver, "[data-form=\"drop\"] input[placeholder=\"Current passphrase\"]", second);
  click_button(driver, "Drop passphrase");
  reach(text_present("✓ Switched to trust-this-machine"), "settings-walk-dropped",
        std::chrono::seconds(30));
  EXPECT_TRUE(driver.wait_until(text_present("Trust this machine."), kStep));
  EXPECT_EQ(page_invoke(driver, "vault_kind"), "\"machine\"");

  // "Switch profile…": an empty folder typed in the desktop's folder
  // chooser is offered as a new profile; cancelled, nothing is made there
  // and the program goes on in its own profile.
  const std::filesystem::path elsewhere = home_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  click_button(driver, "Switch profile…");
  testing::answer_folder_chooser(*desktop_, driver, home_ / "x11.out", elsewhere,
                                 text_present("Create a new profile here?"));
  if (HasFatalFailure()) return;
  reach(text_present("Create a new profile here?"), "settings-walk-switch-profile");
  EXPECT_TRUE(driver.wait_until(text_present(elsewhere.string()), kStep));
  click_element(driver, "xpath",
                "//*[contains(@class, 'modal')]//button[normalize-space()='Cancel']");
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('.modal')", kStep));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(driver.wait_until(button_present("Switch profile…"), kStep));

  // Providers: the first run planned Base and it came down during the
  // wizard. Tiny comes down from the loopback server, showing its share,
  // and is enabled in Base's place; deleted from their row menus, their
  // files go, and once none is left the frame warns that recordings will
  // be audio-only. A keyless provider on 127.0.0.1 is configured and
  // enabled.
  open_section("Providers");
  const std::string base = "[data-model=\"ggml-base.bin\"]";
  const std::string tiny = "[data-model=\"ggml-tiny.bin\"]";
  const std::string missing_model = text_present("No transcription model installed.");
  const std::filesystem::path models = home_ / ".local" / "share" / "tamsu" / "models";
  reach(css_present(base + ".is-on .asr-model__active"), "settings-walk-model-first-run",
        std::chrono::seconds(30));
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-base.bin"));
  EXPECT_FALSE(driver.wait_until(missing_model, std::chrono::milliseconds(0)));

  ASSERT_TRUE(driver.execute(
      "window.progressSeen = [];"
      "new MutationObserver(() => {"
      "  const text = document.querySelector('[data-model=\"ggml-tiny.bin\"] "
      "[data-testid=\"progress\"]')?.textContent;"
      "  if (text && window.progressSeen.at(-1) !== text) window.progressSeen.push(text);"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
      "return true;"));
  click_element(driver, "xpath",
                "//*[@data-model='ggml-tiny.bin']//button[normalize-space()='Download']");
  const std::string enable =
      "//*[@data-model='ggml-tiny.bin']//button[normalize-space()='Enable' and not(@disabled)]";
  reach("return !!document.evaluate(" + js_string(enable) +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        "settings-walk-model-downloaded", std::chrono::seconds(30));
  auto progress = driver.execute("return JSON.stringify(window.progressSeen)");
  ASSERT_TRUE(progress && progress->as_string());
  // What the row showed on the way: a share while the bytes came in.
  EXPECT_NE(progress->as_string()->find('%'), std::string::npos) << *progress->as_string();
  click_element(driver, "xpath", enable);
  reach(css_present(tiny + ".is-on .asr-model__active"), "settings-walk-model-enabled");
  EXPECT_EQ(testing::answer_text(driver.execute("return document.querySelector('" + tiny +
                                                " .asr-model__active').textContent")),
            "\"● Enabled\"");
  EXPECT_TRUE(driver.wait_until(css_present(base + ":not(.is-on)"), kStep));
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-tiny.bin"));

  auto delete_model = [&](const std::string& id, const std::string& display) {
    click_css(driver,
              "[data-model=\"" + id + "\"] button[aria-label=\"Actions for " + display + "\"]");
    click_element(
        driver, "xpath",
        "//*[@data-model='" + id + "']//button[@role='menuitem' and normalize-space()='Delete']");
    reach(text_present("Delete " + display + "?"), "settings-walk-delete-" + display);
    click_element(driver, "xpath",
                  "//*[contains(@class, 'modal')]//button[normalize-space()='Delete']");
    ASSERT_TRUE(driver.wait_until("return !document.querySelector('.modal')", kStep));
    EXPECT_TRUE(driver.wait_until(
        "return !!document.evaluate(" +
            js_string("//*[@data-model='" + id + "']//button[normalize-space()='Download']") +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        kStep))
        << id;
    EXPECT_FALSE(std::filesystem::exists(models / id));
  };
  delete_model("ggml-base.bin", "Base");
  EXPECT_FALSE(driver.wait_until(missing_model, std::chrono::milliseconds(0)));
  delete_model("ggml-tiny.bin", "Tiny");
  reach(missing_model, "settings-walk-models-deleted");
  EXPECT_EQ(page_invoke(driver, "list_asr_models").find(R"("installed":true)"), std::string::npos);

  const std::string card = "[data-provider=\"ollama\"]";
  click_element(driver, "xpath",
                "//*[@data-provider='ollama']//button[normalize-space()='Configure']");
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"1\"]"), kStep));
  append_text(driver, card + " input.input", provider_.base_url());
  click_button(driver, "Test connection & list models →");
  reach(css_present(card + "[data-step=\"2\"]"), "settings-walk-provider-step-2");
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(css_present(card + ":not([data-step])"), kStep));
  // Saved, it is enabled at once when no provider was chosen yet;
  // otherwise its "Enable" chooses it.
  const std::string provider_enable =
      "//*[@data-provider='ollama']//button[normalize-space()='Enable']";
  if (!testing::element_of(driver, "xpath", provider_enable).empty()) {
    click_element(driver, "xpath", provider_enable);
  }
  reach(
      "return document.querySelector('[data-provider=\"ollama\"]')?.textContent"
      ".includes('● Enabled')",
      "settings-walk-provider-enabled");
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"ollama")"),
            std::string::npos);

  // Recordings: the shortcut by its keys.
  open_section("Recordings");
  ASSERT_TRUE(driver.wait_until(css_present(".hotkey-field__button"), kStep));
  click_css(driver, ".hotkey-field__button");
  ASSERT_TRUE(driver.wait_until(text_present("Press a shortcut, Esc to cancel"), kStep));
  press_chord(driver, {kShiftKey});
  press_chord(driver, {kControlKey, kShiftKey, "r"});
  reach(css_present(".hotkey-field__button[data-accel=\"Control+Shift+R\"]"),
        "settings-walk-hotkey");
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("record_hotkey":"Control+Shift+R")"),
            std::string::npos);

  // Mobile Sync: its pairing button and its empty list, no placeholder
  // (pairing itself is walked in pairing_windows_test.cpp).
  open_section("Mobile Sync");
  EXPECT_TRUE(driver.wait_until(button_present("Pair a device"), kStep));
  EXPECT_TRUE(driver.wait_until(text_present("No device is paired with this computer."), kStep));
  EXPECT_FALSE(driver.wait_until(text_present("Not available in this version."),
                                 std::chrono::milliseconds(200)));

  // About: the update check against the loopback manifest, and a credit
  // that goes to the user's browser, not to a window of the program.
  ASSERT_EQ(page_invoke(driver, "update_settings",
                        fmt::format(R"({{"patch":{{"update_check_url":{}}}}})",
                                    js_string(manifest_.url("/latest.json"))))
                .find("rejected"),
            std::string::npos);
  open_section("About");
  ASSERT_TRUE(driver.wait_until(button_present("Check for new version now"), kStep));
  click_button(driver, "Check for new version now");
  ASSERT_TRUE(driver.wait_until(
      "return !!document.querySelector('.modal')?.textContent.includes('Version 1.4.0 is "
      "available')",
      kStep));
  // The dialog fades in.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  shot("settings-walk-update");
  click_button(driver, "OK");
  auto handles = [&] {
    auto listed = driver.command("GET", "/session/" + driver.session_id() + "/window/handles");
    return listed && listed->as_list() ? listed->as_list()->size() : 0u;
  };
  const std::size_t windows = handles();
  click_element(driver, "xpath",
                "//*[@data-testid='model-credits']//button[normalize-space()="
                "'huggingface.co/ggerganov/whisper.cpp']");
  bool opened = false;
  for (int i = 0; i < 50 && !opened; ++i) {
    std::ifstream in(opened_);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    opened = text.find("https://huggingface.co/ggerganov/whisper.cpp") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(handles(), windows);
  shot("settings-walk-about");
}

// A machine that can run the built-in model (the fake worker answers its
// probe so) and a catalogue with the model's two generated shards on the
// loopback server: the first run fetches it and makes it the provider.
class InterfaceWindowsBuiltinModel : public InterfaceWindowsSettings {
 protected:
  void before_program() override {
    InterfaceWindowsSettings::before_program();
    if (HasFatalFailure()) return;
    std::string shards;
    for (int i = 0; i < 2; ++i) {
      const std::string body(200000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
      const std::string name = fmt::format("gemma-{}-of-2.gguf", i + 1);
      models_.serve("/llm/" + name, http::testing::Script{.body = body});
      shards += fmt::format(R"({}{{"name":"{}","sha256":"{}","size_bytes":{}}})", i ? "," : "",
                            name, common::hex_encode(common::sha256(body)), body.size());
    }
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{"ca_file":{},"whisper_base_url":{},"llm_base_url":{},"models":[)"
        R"({{"id":"ggml-base.bin","display_name":"Base","kind":"whisper","files":[{{)"
        R"("name":"ggml-base.bin","sha256":"{}","size_bytes":{}}}]}},)"
        R"({{"id":"gemma-4-e4b-it-q4","display_name":"Gemma 4 E4B","kind":"llm","files":[{}]}}]}})",
        js_string(models_.ca_file().string()), js_string(models_.url("/hub")),
        js_string(models_.url("/llm")), common::hex_encode(common::sha256(model_)), model_.size(),
        shards);
    env_["TAMSU_LLM_BIN"] = TAMSU_FAKE_TAMSU_LLM;
    env_["FAKE_TAMSU_LLM_LOG"] = (home_ / "fake-llm.log").string();
  }
};

// The built-in model chosen by its button: another provider enabled in
// its place first, then the built-in model's "Enable" takes it back; with
// no provider at all, the AI provider dialog's own button chooses it.
TEST_F(InterfaceWindowsBuiltinModel, TheBuiltinModelIsChosenByItsButton) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"history\"]"), kStep));

  open_section("Providers");
  const std::string row = "[data-testid=\"builtin-model\"]";
  reach(css_present(row + " .asr-model__active"), "builtin-model-first-run",
        std::chrono::seconds(30));
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"local")"),
            std::string::npos);
  const std::string log = [&] {
    std::ifstream in(home_ / "fake-llm.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  EXPECT_NE(log.find("Reply with the word ready."), std::string::npos) << log;

  const std::string card = "[data-provider=\"ollama\"]";
  click_element(driver, "xpath",
                "//*[@data-provider='ollama']//button[normalize-space()='Configure']");
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"1\"]"), kStep));
  append_text(driver, card + " input.input", provider_.base_url());
  click_button(driver, "Test connection & list models →");
  ASSERT_TRUE(driver.wait_until(css_present(card + "[data-step=\"2\"]"), kStep));
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(css_present(card + ":not([data-step])"), kStep));
  click_element(driver, "xpath",
                "//*[@data-provider='ollama']//button[normalize-space()='Enable']");
  ASSERT_TRUE(
      driver.wait_until("return !document.querySelector('" + row + " .asr-model__active')", kStep));
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"ollama")"),
            std::string::npos);

  click_element(driver, "xpath",
                "//*[@data-testid='builtin-model']//button[normalize-space()='Enable']");
  reach(css_present(row + " .asr-model__active"), "builtin-model-enabled");
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"local")"),
            std::string::npos);
  EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"");

  // No provider at all, chosen in Recordings: the Analyzer then offers the
  // built-in model in its dialog, and the dialog's button chooses it.
  open_section("Recordings");
  click_css(driver, ".select__trigger[aria-label=\"Provider\"]");
  click_element(driver, "xpath",
                "//*[contains(@class, 'select__option') and normalize-space()='None \u2014 copy "
                "and paste']");
  bool cleared = false;
  for (int i = 0; i < 50 && !cleared; ++i) {
    cleared =
        page_invoke(driver, "machine_settings").find(R"("ai_provider":null)") != std::string::npos;
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(cleared) << page_invoke(driver, "machine_settings");
  shot("recordings-no-provider");
  transcribed_meeting();
  if (HasFatalFailure()) return;
  click_css(driver, ".rail [data-nav=\"analyzer\"]");
  const std::string run = "//button[normalize-space()='Run Analysis' and not(@disabled)]";
  reach("return !!document.evaluate(" + js_string(run) +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        "analyzer-no-provider");
  click_element(driver, "xpath", run);
  const std::string dialog = "[data-dialog=\"ai-provider\"]";
  reach(css_present(dialog), "analyzer-provider-dialog");
  EXPECT_TRUE(driver.wait_until(text_present("Analysis needs an AI provider"), kStep));
  click_element(driver, "xpath",
                "//*[@data-dialog='ai-provider']//button[normalize-space()=\"Use Tamsu's built-in "
                "model\"]");
  reach("return !document.querySelector('" + dialog + "')", "analyzer-builtin-chosen");
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"local")"),
            std::string::npos);
  EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"");
}

// A meeting's summary, regenerated with a prompt of the user's, and
// analyses, all by clicks: the prompt is made in Settings → Prompts from a
// built-in one and edited there, the summary generated and regenerated from
// the meeting's detail, then a built-in prompt and the user's own run from
// the Analyzer, against a scripted language-model server on 127.0.0.1.
TEST_F(InterfaceWindows, APromptOfTheUsersRegeneratesASummaryAndTheAnalyzerRunsAnother) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  // Set-up: the scripted server as a keyless local provider, and a meeting
  // with a transcript as a transcription leaves it.
  // An analysis asks for the sectioned shape, whose schema names
  // "exec_summary"; the built-in coaching prompt is told apart by its own
  // words, so each analysis has an answer of its own.
  providers_http::testing::FakeProviderServer fake;
  fake.set_chat_content_when("Coach for Project Manager voice",
                             R"({"exec_summary":"Coached.","sections":[]})");
  fake.set_chat_content_when(
      "exec_summary",
      R"({"exec_summary":"Dana takes the beta to Friday.","sections":[)"
      R"({"heading":"Owners","bullets":true,"content":["Dana: the beta release"]}]})");
  fake.set_chat_content(R"({"tldr":"We ship on Friday.","decisions":["Ship the beta"]})");
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;
  const std::filesystem::path session = transcribed_meeting();
  if (HasFatalFailure()) return;
  const std::string id = session.filename().string();

  // Nerd Mode on, for the Analyzer.
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));

  // Settings → Prompts: a copy of the Summarizer, edited and made the
  // default.
  click_button(driver, "Prompts");
  reach(css_present("[data-section=\"prompts\"] textarea"), "settings-prompts");
  click_button(driver, "Save as…");
  const std::string copy_name = "[data-section=\"prompts\"] input[placeholder=\"New prompt name\"]";
  ASSERT_TRUE(driver.wait_until(css_present(copy_name), kStep));
  click_css(driver, copy_name);
  append_text(driver, copy_name, "Standup notes");
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector('[data-section=\"prompts\"] input[type=\"text\"]')?.value "
      "=== 'Standup notes'",
      kStep));
  const std::string directive = "[data-section=\"prompts\"] textarea";
  click_css(driver, directive);
  press_control(driver, "\xEE\x80\x90");  // Control+End: after the text
  append_text(driver, directive, " Name an owner for every decision.");
  click_button(driver, "Save");
  ASSERT_TRUE(driver.wait_until(
      "return !document.evaluate(\"//div[@data-section='prompts']//button[normalize-space()="
      "'Save' and not(@disabled)]\", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
      "null).singleNodeValue",
      kStep));
  click_button(driver, "Default for summaries");
  reach(text_present("Standup notes · default"), "settings-prompts-default");
  const std::string prompts = page_invoke(driver, "list_prompts");
  EXPECT_NE(prompts.find("Name an owner for every decision."), std::string::npos) << prompts;

  // The meeting's summary: generated, then regenerated with that prompt.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
  ASSERT_TRUE(driver.wait_until(css_present(row), std::chrono::seconds(20)));
  click_css(driver, row);
  ASSERT_TRUE(driver.wait_until(css_present(".detail [data-tab=\"summary\"]"), kStep));
  click_css(driver, ".detail [data-tab=\"summary\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Generate summary"), kStep));
  click_button(driver, "Generate summary");
  reach(text_present("We ship on Friday."), "detail-summary-generated", std::chrono::seconds(30));
  // The menu offers the regeneration once the first job has left the list.
  for (int i = 0; i < 100 && page_invoke(driver, "ai_jobs_list") != "[]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t before = fake.server().requests_for(providers_http::testing::kChatPath).size();
  click_element(driver, "xpath", "//button[contains(normalize-space(), 'Action')]");
  const std::string regen = "//*[@role='menuitem' and normalize-space()='↻ Regen. Summary ◂']";
  ASSERT_TRUE(driver.wait_until(
      "return !!document.evaluate(" + js_string(regen) +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
      kStep));
  click_element(driver, "xpath", regen);
  const std::string pick = "//*[@role='menuitem' and normalize-space()='Standup notes']";
  ASSERT_TRUE(driver.wait_until(
      "return !!document.evaluate(" + js_string(pick) +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
      kStep));
  shot("detail-regen-menu");
  click_element(driver, "xpath", pick);
  for (int i = 0;
       i < 150 && fake.server().requests_for(providers_http::testing::kChatPath).size() == before;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = fake.server().requests_for(providers_http::testing::kChatPath);
  ASSERT_GT(asked.size(), before);
  EXPECT_NE(asked.back().body.find("Name an owner for every decision."), std::string::npos);
  for (int i = 0; i < 100 && page_invoke(driver, "ai_jobs_list") != "[]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(page_invoke(driver, "ai_jobs_list"), "[]");
  reach(text_present("We ship on Friday."), "detail-summary-regenerated");
  // Its toast is put away, as it would sit over the Analyzer's result.
  const std::string ready =
      "//*[@data-toast-id and contains(., 'Summary ready')]//button[contains(@class, "
      "'toast-dismiss')]";
  for (int i = 0; i < 3 && !element_of(driver, "xpath", ready).empty(); ++i)
    click_element(driver, "xpath", ready);
  ASSERT_TRUE(
      driver.wait_until("return !document.body.textContent.includes('Summary ready')", kStep));

  // The Analyzer: a built-in prompt over the meeting.
  click_css(driver, ".rail [data-nav=\"analyzer\"]");
  reach(css_present(".select__trigger[aria-label=\"Topic\"]"), "analyzer");
  click_css(driver, ".select__trigger[aria-label=\"Topic\"]");
  click_element(driver, "xpath",
                "//*[contains(@class, 'select__option') and normalize-space()='Project Manager "
                "coaching']");
  ASSERT_TRUE(driver.wait_until(button_present("Run Analysis"), kStep))
      << page_invoke(driver, "list_sessions");
  click_button(driver, "Run Analysis");
  reach(css_present("[data-result=\"analysis\"]"), "analyzer-result", std::chrono::seconds(30));
  EXPECT_TRUE(driver.wait_until(text_present("Project Manager coaching ·"), kStep));
  EXPECT_TRUE(driver.wait_until(text_present("Coached."), kStep));
  EXPECT_TRUE(std::filesystem::exists(session / "analyses" / "builtin-pm.json"));

  // The Analyzer: the user's prompt over the meeting, picked by the user.
  const std::size_t analyses =
      fake.server().requests_for(providers_http::testing::kChatPath).size();
  click_css(driver, ".select__trigger[aria-label=\"Meeting\"]");
  click_element(driver, "xpath",
                "//*[contains(@class, 'select__option') and starts-with(normalize-space(), 'Plan "
                "\u2014 ')]");
  click_css(driver, ".select__trigger[aria-label=\"Topic\"]");
  click_element(driver, "xpath",
                "//*[contains(@class, 'select__option') and normalize-space()='Standup notes']");
  // Its instruction is the one saved in Settings, and no result is stored
  // for the pair yet.
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector('[data-page=\"analyzer\"] textarea')?.value.endsWith("
      "'Name an owner for every decision.') && "
      "!document.querySelector('[data-result=\"analysis\"]')",
      kStep));
  shot("analyzer-standup-notes");
  // The page left and opened again while the answer is written: it follows
  // the run, its meeting and Topic held, and then shows its result.
  fake.set_latency(std::chrono::milliseconds(8000));
  click_button(driver, "Run Analysis");
  const std::string analyzing =
      "return [...document.querySelectorAll('[data-page=\"analyzer\"] button')].some((b) => "
      "b.disabled && b.textContent.trim() === 'Analyzing\u2026')";
  reach(analyzing, "analyzer-standup-running");
  click_css(driver, ".rail [data-nav=\"library\"]");
  reach("return !document.querySelector('[data-page=\"analyzer\"]')",
        "analyzer-left-while-running");
  click_css(driver, ".rail [data-nav=\"analyzer\"]");
  reach(
      "const m = document.querySelector('.select__trigger[aria-label=\"Meeting\"]');"
      "const t = document.querySelector('.select__trigger[aria-label=\"Topic\"]');"
      "return !!m && m.disabled && m.textContent.startsWith('Plan \u2014 ') && !!t && "
      "t.disabled && t.textContent.startsWith('Standup notes')",
      "analyzer-opened-again-while-running");
  EXPECT_TRUE(driver.wait_until(analyzing, kStep));
  fake.set_latency(std::chrono::milliseconds(0));
  const std::string standup =
      "const r = document.querySelector('[data-result=\"analysis\"]');"
      "return !!r && r.querySelector('h2')?.textContent === 'Result' && "
      "r.textContent.includes('Standup notes \u00b7') && "
      "r.querySelector('.inset-box')?.textContent.includes('Dana takes the beta to Friday.') && "
      "[...r.querySelectorAll('.inset-box li')].some((li) => li.textContent.includes("
      "'Dana: the beta release'))";
  reach(standup, "analyzer-standup-ran", std::chrono::seconds(30));
  // The answer itself, as the page scrolled down to it shows it.
  ASSERT_TRUE(
      driver.execute("document.querySelector('[data-result=\"analysis\"] .inset-box')"
                     ".scrollIntoView({block: 'end'}); return true;"));
  shot("analyzer-standup-result");
  EXPECT_TRUE(driver.wait_until("return !document.body.textContent.includes('Coached.')", kStep));
  // It was asked with the user's instruction in the analysis's shape.
  const auto ran = fake.server().requests_for(providers_http::testing::kChatPath);
  bool instructed = false;
  for (std::size_t i = analyses; i < ran.size(); ++i)
    instructed =
        instructed || (ran[i].body.find("Name an owner for every decision.") != std::string::npos &&
                       ran[i].body.find("exec_summary") != std::string::npos);
  EXPECT_TRUE(instructed);
  EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"");
}

// The same walk on a private sound server with a fake microphone that
// hears synthesized speech, on to a recording in the live view.
class InterfaceWindowsWithSound : public InterfaceWindows {
 protected:
  Motion motion() const override { return Motion::Reduced; }
  void before_program() override {
    server_ = start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(server_);
    auto speech = tamsu::testing::synthesize_speech(
        home_.path(), "The quarterly numbers look good and we should ship the release on Friday.",
        0.2);
    ASSERT_TRUE(speech) << speech.error();
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
    // A generated Whisper model (its decoder scripted, so it writes a few
    // words of any speech; the smallest dimensions whisper.cpp runs, since a
    // real-sized one takes far longer than the walk's limits on a shared
    // build machine), in the catalogue as "ggml-base.bin" with nowhere to
    // download it from: no model here, none that can come.
    tamsu::testing::WhisperModelSpec model{tamsu::testing::whisper_minimal_dims()};
    model.scripted_tokens = 6;
    ASSERT_TRUE(tamsu::testing::write_whisper_model(home_ / "ggml-base.bin", model));
    model_ = file_bytes(home_ / "ggml-base.bin");
    model_sha_ = common::hex_encode(common::sha256(model_));
    write_catalogue("");
#endif
  }

  // The test catalogue of the one generated model, fetched from `base_url`
  // (with the CA `ca_file`); none when it is empty.
  void write_catalogue(const std::string& base_url, const std::string& ca_file = "") {
    std::string sources;
    if (!base_url.empty())
      sources = fmt::format(R"("ca_file":{},"whisper_base_url":{},)", js_string(ca_file),
                            js_string(base_url));
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{{}"models":[{{"id":"ggml-base.bin","display_name":"Base","kind":"whisper",)"
        R"("files":[{{"name":"ggml-base.bin","sha256":"{}","size_bytes":{}}}]}}]}})",
        sources, model_sha_, model_.size());
  }

  std::string model_;
  std::string model_sha_;
  // The program goes before its sound server.
  // A failed walk ends with the end of the program's log, which says what
  // the capture, the live engine and the finalization did.
  void TearDown() override {
    player_.reset();
    driver_.reset();
    server_.reset();
    if (!HasFailure()) return;
    const std::string logs = program_logs(home_.path());
    ADD_FAILURE() << "the program's log ends:\n"
                  << logs.substr(logs.size() > 8000 ? logs.size() - 8000 : 0);
  }

  // Plays the speech into the fake microphone, from the start.
  void speak() {
    player_.reset();
    auto player = server_->play("t_mic_sink", home_ / "speech16k.wav");
    ASSERT_TRUE(player) << player.error();
    player_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*player));
  }

  // The speech model installed, as a finished download leaves it, with one
  // decode thread, which keeps the live engine in time on a shared machine;
  // then a recording started from the record screen, the speech playing.
  void start_a_live_recording() {
    WebDriver& driver = *driver_;
    const std::filesystem::path models = home_ / ".local" / "share" / "tamsu" / "models";
    std::filesystem::create_directories(models);
    std::ofstream(models / "ggml-base.bin", std::ios::binary) << model_;
    std::ofstream(models / "ggml-base.bin.verified") << model_sha_ << "  ggml-base.bin\n";
    const std::string tuned = page_invoke(driver, "update_machine_settings",
                                          R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
    ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
    click_css(driver, ".rail [data-nav=\"record\"]");
    ASSERT_TRUE(driver.wait_until(css_present(".record-card [role=\"meter\"]"), kStep));
    click_button(driver, "● Start recording");
    speak();
  }

  // Storage, once a recording is finished with its meeting.opus: its raw
  // chunks go, the archive stays. The figures are read as the section
  // shows, so the section is opened again until the finished recording
  // counts.
  void clear_the_finished_recording() {
    WebDriver& driver = *driver_;
    const std::filesystem::path sessions = home_ / ".local" / "share" / "tamsu" / "sessions";
    auto files_named = [&](auto&& wanted) {
      std::vector<std::filesystem::path> found;
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions, ec)) {
        if (entry.is_regular_file() && wanted(entry.path())) found.push_back(entry.path());
      }
      return found;
    };
    auto is_wav = [](const std::filesystem::path& p) { return p.extension() == ".wav"; };
    auto is_opus = [](const std::filesystem::path& p) { return p.filename() == "meeting.opus"; };
    bool eligible = false;
    for (int i = 0; i < 30 && !eligible; ++i) {
      click_css(driver, ".rail button.nav-item:last-of-type");
      ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
      click_element(driver, "xpath", "//button[contains(@class, 'settings-tab') and .='Storage']");
      eligible = driver.wait_until(button_present("Clear 1 recording…"), std::chrono::seconds(2));
      if (!eligible) click_css(driver, ".rail [data-nav=\"record\"]");
    }
    shot("settings-storage-one");
    ASSERT_TRUE(eligible) << "the finished recording never became eligible";
    ASSERT_FALSE(files_named(is_wav).empty());
    click_button(driver, "Clear 1 recording…");
    reach(text_present("Clear 1 recording?"), "settings-storage-confirm");
    EXPECT_TRUE(driver.wait_until(text_present("for 1 session"), kStep));
    EXPECT_FALSE(
        driver.wait_until(button_present("Delete the audio"), std::chrono::milliseconds(0)));
    append_text(driver, ".modal__typed input", "DELETE");
    click_button(driver, "Delete the audio");
    reach(text_present("Cleared audio from 1 session — freed "), "settings-storage-cleared",
          std::chrono::seconds(20));
    EXPECT_EQ(files_named(is_wav), std::vector<std::filesystem::path>{});
    EXPECT_EQ(files_named(is_opus).size(), 1u);
  }

  std::unique_ptr<tamsu::testing::PipeWireHarness> server_;
  std::unique_ptr<tamsu::common::ChildProcess> player_;
};

// A level meter shows a level above 0.
constexpr const char* kMeterMoves =
    "return [...document.querySelectorAll('[role=\"meter\"]')]"
    ".some((m) => Number(m.getAttribute('aria-valuenow')) > 0)";

// Without any speech model (none installed, none this build can fetch):
// the wizard says so and lets the user go on, the record screen warns that
// the recording will be audio-only, and the finished recording is kept as
// audio with no failure; the next start takes nothing up again.
TEST_F(InterfaceWindowsWithSound, ANewUserRecordsPausesAndFinishes) {
  WebDriver& driver = *driver_;
  walk_to_frame(
      [&] {
        ASSERT_TRUE(
            driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep))
            << "the fake microphone is not listed";
        speak();
        EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(15)));
      },
      [&] {
        reach(css_present("[data-testid=\"plan-go-on\"]"), "wizard-plan-nothing-to-download");
        EXPECT_TRUE(driver.wait_until(text_present("This build can't download it"), kStep));
      });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(driver.wait_until(text_present("No transcription model installed."), kStep));

  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "record-form");
  EXPECT_TRUE(driver.wait_until(text_present("This recording will be audio-only."), kStep));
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
  // Tamsu's own mute comes back from the mixer as a mute: no warning of a
  // mute made outside Tamsu.
  click_button(driver, "Mute mic");
  EXPECT_TRUE(driver.wait_until(button_present("Mic muted"), kStep));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(
      driver.wait_until(text_present("Mic muted outside Tamsu"), std::chrono::milliseconds(500)));
  shot("live-view-muted");
  click_button(driver, "Mic muted");
  EXPECT_TRUE(driver.wait_until(button_present("Mute mic"), kStep));
  // A mute made in the system mixer warns, and the warning leaves with the
  // unmute.
  const std::string muted_outside = "Mic muted outside Tamsu";
  // The button turns at the click; the mixer hears of the unmute a moment
  // later, and a mute made before that would be undone by it.
  const auto mixer_unmuted = [&] {
    for (int i = 0; i < 100; ++i) {
      auto mute = server_->pactl({"get-source-mute", "t_mic"});
      if (mute && mute->find("no") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(mixer_unmuted());
  ASSERT_TRUE(server_->pactl({"set-source-mute", "t_mic", "1"}));
  ASSERT_TRUE(driver.wait_until(text_present(muted_outside), std::chrono::seconds(15)));
  shot("live-view-muted-outside");
  ASSERT_TRUE(server_->pactl({"set-source-mute", "t_mic", "0"}));
  reach("return !document.body.textContent.includes(" + js_string(muted_outside) + ")",
        "live-view-unmuted-outside", std::chrono::seconds(15));
  // No live text can come: the bar says so instead of waiting for it.
  open_mini();
  if (HasFatalFailure()) return;
  reach(text_present("Recording audio only — no live captions."), "mini-audio-only");
  // The bar, hidden since the recording began, reads the clock as it shows.
  EXPECT_EQ(testing::answer_text(driver.execute(
                "return /^\\d+:\\d\\d$/.test(document.querySelector('.mini__time').textContent)")),
            "true")
      << testing::answer_text(
             driver.execute("return document.querySelector('.mini__time').textContent"));
  restore_from_mini();
  if (HasFatalFailure()) return;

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

  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  const std::string& session = finished.session;
  EXPECT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(20)));
  // Kept as audio, and no failure on the way.
  const bool saved = driver.wait_until(
      "return window.statusToasts.some((t) => t.text.includes('saved — audio only'))",
      std::chrono::seconds(60));
  auto seen = driver.execute("return JSON.stringify(window.statusToasts)");
  ASSERT_TRUE(seen && seen->as_string());
  EXPECT_TRUE(saved) << *seen->as_string();
  EXPECT_EQ(seen->as_string()->find("finish"), std::string::npos) << *seen->as_string();
  shot("status-toast-audio-only");
  const std::string status =
      page_invoke(driver, "read_finalize_status", R"({"sessionId":)" + js_string(session) + "}");
  EXPECT_NE(status.find(R"("stage":"done")"), std::string::npos) << status;
  EXPECT_NE(status.find("audio-only"), std::string::npos) << status;
  const std::filesystem::path profile = home_ / ".local" / "share" / "tamsu";
  const std::filesystem::path folder = profile / "sessions" / session;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "meeting.opus"));
  EXPECT_FALSE(std::filesystem::exists(folder / "transcript.json"));
  // The listing says the session waits for a model.
  const std::string listed = page_invoke(driver, "list_sessions");
  EXPECT_NE(listed.find(R"("transcript_missing":"no-model")"), std::string::npos) << listed;

  // The saved toast is put away, as it would cover the detail's controls.
  click_css(driver, "[data-toast-id=\"session-status\"] button[aria-label=\"Dismiss\"]");
  EXPECT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-toast-id=\"session-status\"]')", kStep));
  // Its transcript tab asks for a model before it can transcribe.
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session) + "]";
  ASSERT_TRUE(driver.wait_until(css_present(row), std::chrono::seconds(20)));
  click_css(driver, row);
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach(css_present("[data-testid=\"transcribe-needs-model\"]"), "detail-needs-model");
  auto offered = driver.execute(button_present("Transcribe"));
  EXPECT_TRUE(offered && offered->as_bool() && !*offered->as_bool());

  // Quit from the close question; the next start, still without a speech
  // model, takes nothing up again and keeps the session as audio only,
  // waiting for a model.
  const std::string main_window = shown_window();
  ASSERT_TRUE(testing::close_window_until(
      *desktop_, driver, main_window, text_present("Minimize Tamsu when you close the window?")));
  click_button_that_ends_the_program(driver, "Quit");
  (void)driver.wait_until_gone(std::chrono::seconds(10));
  driver_.reset();
  ASSERT_TRUE(testing::until_the_profile_is_free(profile, std::chrono::seconds(60)))
      << "the program before still holds the profile";
  auto next = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
  ASSERT_TRUE(next) << next.error();
  driver_ = std::move(*next);
  WebDriver& again = *driver_;
  reach(css_present(".rail [data-nav=\"record\"]"), "restarted", kLoad);
  std::string logs;
  const std::string started = "[startup] first paint";
  for (int i = 0; i < 200; ++i) {
    logs = program_logs(home_.path());
    if (logs.rfind(started) != std::string::npos && logs.rfind(started) > logs.find(started)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The set-up's scan of unfinished sessions has had its moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  logs = program_logs(home_.path());
  ASSERT_NE(logs.rfind(started), logs.find(started)) << "the second start did not paint";
  // The second start's own lines.
  const std::string second = logs.substr(logs.rfind(started));
  EXPECT_EQ(second.find("orphan recovery"), std::string::npos) << second;
  EXPECT_EQ(second.find("finalize stage"), std::string::npos) << second;
  const std::string relisted = page_invoke(again, "list_sessions");
  EXPECT_NE(relisted.find(R"("transcript_missing":"no-model")"), std::string::npos) << relisted;
  const std::string restatus =
      page_invoke(again, "read_finalize_status", R"({"sessionId":)" + js_string(session) + "}");
  EXPECT_NE(restatus.find(R"("stage":"done")"), std::string::npos) << restatus;
  EXPECT_NE(restatus.find("audio-only"), std::string::npos) << restatus;
  EXPECT_FALSE(std::filesystem::exists(folder / "transcript.json"));
  click_css(again, ".rail [data-nav=\"library\"]");
  ASSERT_TRUE(again.wait_until(css_present(row), std::chrono::seconds(20)));
  click_css(again, row);
  ASSERT_TRUE(
      again.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));
  click_css(again, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach(css_present("[data-testid=\"transcribe-needs-model\"]"), "restarted-detail-needs-model");

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
  // A model installed afterwards, as a finished download leaves it.
  const std::filesystem::path models = profile / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "ggml-base.bin", std::ios::binary) << model_;
  std::ofstream(models / "ggml-base.bin.verified") << model_sha_ << "  ggml-base.bin\n";
#endif

  // The window's return reads the models again.
  open_mini();
  if (HasFatalFailure()) return;
  reach(button_present("● Record"), "mini-idle");
  restore_from_mini();
  if (HasFatalFailure()) return;

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
  // "Transcribe" on the session makes its transcript from the kept audio.
  reach(button_present("Transcribe"), "detail-transcribe-offered");
  click_button(again, "Transcribe");
  const std::string turns =
      "return [...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn-text')]"
      ".some((t) => t.textContent.trim() !== '')";
  reach(turns, "detail-transcribed", std::chrono::seconds(90));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "transcript.json"));
  EXPECT_EQ(page_invoke(again, "list_sessions").find("transcript_missing"), std::string::npos);
#endif
}

// A question in the live view's chat while a recording runs: a keyless
// local server on the fake provider streams the reply, which grows in the
// panel piece by piece; once the recording is finished the chat is stored
// sealed with the session and loads with both messages.
TEST_F(InterfaceWindowsWithSound, AChatQuestionDuringARecordingStreamsItsReply) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.set_stream_pieces({"Nobody has ", "decided the ", "release date yet."},
                         std::chrono::milliseconds(700));
  walk_to_frame();
  if (HasFatalFailure()) return;
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;

  click_css(driver, ".rail [data-nav=\"record\"]");
  ASSERT_TRUE(driver.wait_until(css_present(".record-card [role=\"meter\"]"), kStep));
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  speak();
  click_css(driver, ".live-chat > summary");
  const std::string box = "textarea[aria-label=\"Ask about this meeting\"]";
  reach(css_present(box), "live-view-chat-open");
  // Every text the reply's bubble shows, in order.
  ASSERT_TRUE(driver.execute(
      "window.replySteps = [];"
      "new MutationObserver(() => {"
      "  const b = [...document.querySelectorAll('.chat-bubble:not(.chat-bubble--me)')].pop();"
      "  const t = b ? b.textContent.trim() : '';"
      "  if (t !== '' && window.replySteps[window.replySteps.length - 1] !== t)"
      "    window.replySteps.push(t);"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});"));
  append_text(driver, box, "When do we ship?");
  press_key(driver, "\xEE\x80\x87");
  ASSERT_TRUE(driver.wait_until(text_present("Nobody has"), kStep));
  shot("live-view-chat-streaming");
  ASSERT_TRUE(driver.wait_until(text_present("release date yet."), kStep));
  ASSERT_TRUE(driver.wait_until(
      "return !!document.querySelector('textarea[aria-label=\"Ask about this meeting\"]:not(["
      "disabled])')",
      kStep));
  shot("live-view-chat-answered");
  auto steps = driver.execute("return JSON.stringify(window.replySteps)");
  ASSERT_TRUE(steps && steps->as_string());
  EXPECT_EQ(
      *steps->as_string(),
      R"(["Nobody has","Nobody has decided the","Nobody has decided the release date yet."])");
  const auto asked = fake.server().requests_for(providers_http::testing::kChatPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("When do we ship?"), std::string::npos);
  EXPECT_NE(asked[0].body.find("\"stream\":true"), std::string::npos) << asked[0].body;

  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  const std::string& session = finished.session;
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(20)));
  const std::filesystem::path chat =
      home_ / ".local" / "share" / "tamsu" / "sessions" / session / "call-chat.json";
  std::ifstream stored(chat, std::ios::binary);
  std::string head(4, '\0');
  stored.read(head.data(), 4);
  EXPECT_EQ(head, "TSS1") << chat;
  auto loaded = json::parse_json(
      page_invoke(driver, "live_chat_load", R"({"sessionId":)" + js_string(session) + "}"));
  ASSERT_TRUE(loaded && loaded->find("messages") && loaded->find("messages")->as_list());
  const auto& messages = *loaded->find("messages")->as_list();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(*messages[0].find("content")->as_string(), "When do we ship?");
  EXPECT_EQ(*messages[1].find("content")->as_string(), "Nobody has decided the release date yet.");
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
// The main window loaded again in the middle of a recording: the live view
// shows the lines said before the load again, from the session's live
// transcript, and goes on with those that follow.
TEST_F(InterfaceWindowsWithSound, ALiveViewLoadedAgainShowsTheLinesSaidBefore) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  start_a_live_recording();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(css_present(".notebook__transcript"), kStep))
      << "no live transcript: the installed model was not taken for live transcription";
  // The final lines the view shows, each as its start time and its text.
  const std::string finals =
      "[...document.querySelectorAll('.notebook__transcript .turn:has(.turn-ts) .turn-text')]"
      ".map((t) => { const ts = t.querySelector('.turn-ts').textContent;"
      " return ts + ' ' + t.textContent.slice(ts.length).trim(); }).join(' | ')"
      ".replace(/\\s+/g, ' ')";
  reach("return " + finals + " !== ''", "live-view-before-reload", std::chrono::seconds(60));
  auto before = driver.execute("return " + finals);
  ASSERT_TRUE(before && before->as_string());
  const std::string said = *before->as_string();

  // The old page is marked, so that only the reloaded one counts.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until("return !window.beforeReload && !!document.querySelector('.rail')",
                                std::chrono::seconds(20)));
  if (element_of(driver, "css selector", ".notebook").empty())
    click_css(driver, ".rail [data-nav=\"record\"]");
  // The lines said before the load show again, with their times, first;
  // the last of them may have taken on a line said since.
  reach("return " + finals + ".startsWith(" + js_string(said) + ")", "live-view-after-reload",
        std::chrono::seconds(20));
  // Every final line of the session's file shows once, in its order: none
  // dropped and none twice (one read again while its event was on its
  // way). Read again until both agree, as lines may still come.
  const std::string ask = R"({"sessionId":)" +
                          js_string(*json::parse_json(page_invoke(driver, "recording_snapshot"))
                                         ->find("session_id")
                                         ->as_string()) +
                          "}";
  const std::string shown_words =
      "return [...document.querySelectorAll('.notebook__transcript .turn:has(.turn-ts) "
      ".turn-text')].map((t) => t.textContent.slice(t.querySelector('.turn-ts').textContent"
      ".length)).join(' ').split(/\\s+/).filter((w) => w !== '').join(' ')";
  std::string filed;
  std::string shown;
  for (int i = 0; i < 40; ++i) {
    auto lines = json::parse_json(page_invoke(driver, "read_live_transcript", ask));
    ASSERT_TRUE(lines && lines->as_list());
    std::vector<std::string> words;
    for (const auto& line : *lines->as_list()) {
      std::istringstream text(*line.find("text")->as_string());
      for (std::string word; text >> word;) words.push_back(word);
    }
    filed.clear();
    for (const std::string& word : words) filed += (filed.empty() ? "" : " ") + word;
    auto words_shown = driver.execute(shown_words);
    ASSERT_TRUE(words_shown && words_shown->as_string());
    shown = *words_shown->as_string();
    if (shown == filed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(shown, filed) << said;
  EXPECT_TRUE(driver.wait_until(css_present(".notebook [data-testid=\"live-clock\"]"), kStep));

  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
}
#endif

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
// Both windows loaded again in the middle of a recording, as a user's
// reload does: the live view shows its pause markers again (one paused and
// resumed, one still paused), keeps the notes typed an instant before the
// load, and the mini bar shows the other side's lines said before its own
// load, with no line coming meanwhile.
TEST_F(InterfaceWindowsWithSound, PausesNotesAndTheMiniBarsLinesOutliveAReload) {
  WebDriver& driver = *driver_;
  walk_to_frame();
  if (HasFatalFailure()) return;
  start_a_live_recording();
  if (HasFatalFailure()) return;
  // The far end says it too, so that the bar has lines of its own.
  auto far_end = server_->play("t_out", home_ / "speech16k.wav");
  ASSERT_TRUE(far_end) << far_end.error();
  auto far_end_player = std::make_unique<tamsu::common::ChildProcess>(std::move(*far_end));
  ASSERT_TRUE(driver.wait_until(css_present(".notebook__transcript"), kStep));
  reach("return !!document.querySelector('.notebook__transcript .turn.them .turn-ts')",
        "reload-far-end-line", std::chrono::seconds(60));

  const std::string markers =
      "return document.querySelectorAll('.notebook__transcript .turn--pause').length";
  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("▶ Resume"), kStep));
  click_button(driver, "▶ Resume");
  ASSERT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  click_button(driver, "❚❚ Pause recording");
  ASSERT_TRUE(driver.wait_until(button_present("▶ Resume"), kStep));
  ASSERT_EQ(testing::answer_text(driver.execute(markers)), "2");
  far_end_player.reset();
  player_.reset();

  // Typed, and the page loaded again before the notes' own save is due and
  // with the title never left.
  append_text(driver, "textarea[aria-label=\"Notes\"]", "ship on Friday");
  append_text(driver, "input[aria-label=\"Title\"]", " review");
  const std::string title = "return document.querySelector('input[aria-label=\"Title\"]')?.value";
  const std::string typed_title = testing::answer_text(driver.execute(title));
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until("return !window.beforeReload && !!document.querySelector('.rail')",
                                std::chrono::seconds(20)));
  if (element_of(driver, "css selector", ".notebook").empty())
    click_css(driver, ".rail [data-nav=\"record\"]");
  EXPECT_TRUE(driver.wait_until(markers + " === 2", std::chrono::seconds(20)))
      << testing::answer_text(driver.execute(markers));
  shot("reload-live-view");
  EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  EXPECT_TRUE(driver.wait_until(button_present("▶ Resume"), kStep));
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('textarea[aria-label=\"Notes\"]')?.value === "
      "'ship on Friday'",
      kStep))
      << testing::answer_text(
             driver.execute("return document.querySelector('textarea[aria-label=\"Notes\"]')"
                            "?.value"));
  EXPECT_TRUE(driver.wait_until(title + " === " + typed_title, kStep))
      << typed_title << " " << testing::answer_text(driver.execute(title));
  // The markers stand after the lines said before them.
  EXPECT_EQ(testing::answer_text(
                driver.execute("return !document.querySelector('.notebook__transcript .turn')"
                               ".classList.contains('turn--pause')")),
            "true");

  open_mini();
  if (HasFatalFailure()) return;
  const std::string bubbles = "return document.querySelectorAll('.mini__bubble').length";
  reach(bubbles + " > 0", "reload-mini-before");
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until("return !window.beforeReload && !!document.querySelector('.mini')",
                                std::chrono::seconds(20)));
  // Paused: no line can come, so what shows is what the bar read.
  reach(bubbles + " > 0", "reload-mini-after", std::chrono::seconds(10));
  // A pause made on the bar is marked in the live view too.
  ASSERT_TRUE(driver.wait_until(button_present("Resume"), kStep));
  click_button(driver, "Resume");
  ASSERT_TRUE(driver.wait_until(button_present("Pause"), kStep));
  click_button(driver, "Pause");
  ASSERT_TRUE(driver.wait_until(button_present("Resume"), kStep));
  restore_from_mini();
  if (HasFatalFailure()) return;
  reach(markers + " === 3", "reload-live-view-paused-on-the-bar");

  click_button(driver, "▶ Resume");
  // Pause stays off until the resume has answered.
  ASSERT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));
  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
}
#endif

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
// both confirmations, since a meeting carries it.
TEST_F(InterfaceWindowsWithSound, ATagIsMadeAssignedAndDeletedThroughItsTwoConfirmations) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;

  click_css(driver, ".rail [data-nav=\"record\"]");
  ASSERT_TRUE(driver.wait_until(button_present("● Start recording"), kStep));
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  speak();
  EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(20)));
  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  const std::string& session = finished.session;
  ASSERT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('.app[data-recording]')",
                                std::chrono::seconds(20)));
  // The finished recording's toast is put away as a user does: it sits
  // over the corner of every screen while it shows.
  ASSERT_TRUE(driver.wait_until(
      "return window.statusToasts.some((t) => t.text.includes('saved — audio only'))",
      std::chrono::seconds(60)));
  click_css(driver, "[data-toast-id=\"session-status\"] .toast-dismiss");
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-toast-id=\"session-status\"]')", kStep));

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

// A new user without a network: the catalogue's one speech model is
// fetched from a loopback port nothing listens on, a few seconds between
// the queue's attempts. The first run queues it; the walk goes through the
// terms, the wizard, Record and the live view, the library and every
// Settings section while its attempts fail, each screen held to the layout
// check (a toast over a control is a fault there). The download shows in
// the rail's status area, never in a toast that stays; once its last
// attempt has failed, Settings → Providers reads it as failed and its
// "Retry download" queues it again, and one toast says why it failed and
// where to retry.
class InterfaceWindowsOffline : public InterfaceWindowsWithSound {
 protected:
  void before_program() override {
    InterfaceWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    std::ofstream(home_ / "catalogue.json") << fmt::format(
        R"({{"whisper_base_url":"https://127.0.0.1:1/hub","retry_delay_ms":4000,)"
        R"("models":[{{"id":"ggml-base.bin","display_name":"Base","kind":"whisper",)"
        R"("files":[{{"name":"ggml-base.bin","sha256":"{}","size_bytes":4096}}]}}]}})",
        std::string(64, '0'));
  }

  // Keeps the text of every toast the page shows from now on, in
  // window.seenToasts.
  void follow_toasts() {
    ASSERT_TRUE(driver_->execute(
        "window.seenToasts = window.seenToasts ?? [];"
        "const note = () => document.querySelectorAll('.bgfin-toast').forEach((t) => {"
        "  const text = t.querySelector('.bgfin-text')?.textContent ?? '';"
        "  if (!window.seenToasts.includes(text)) window.seenToasts.push(text);"
        "});"
        "new MutationObserver(note).observe(document.body,"
        "    {subtree: true, childList: true, characterData: true});"
        "note();"
        "return true;"));
  }

  std::string seen_toasts() {
    return testing::answer_text(driver_->execute("return JSON.stringify(window.seenToasts)"));
  }

  // The speech download's state in the rail's status area.
  static std::string download_state_is(const std::string& state) {
    return css_present("[data-testid=\"jobs-indicator\"] [data-job=\"download-asr\"][data-state=" +
                       js_string(state) + "]");
  }
};

TEST_F(InterfaceWindowsOffline, ANewUserWithoutANetworkSeesEveryScreenUncovered) {
  WebDriver& driver = *driver_;
  walk_to_frame(
      [&] {
        ASSERT_TRUE(
            driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
      },
      [&] {
        reach(
            "return document.querySelector('[data-testid=\"plan-speech-status\"]')"
            "?.textContent !== ''",
            "offline-plan");
      });
  if (HasFatalFailure()) return;
  follow_toasts();
  if (HasFatalFailure()) return;
  // The download that cannot come shows at the rail's foot.
  reach(css_present("[data-testid=\"jobs-indicator\"] [data-job=\"download-asr\"]"),
        "offline-frame");

  // Record, and the live view of an audio-only recording.
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "offline-record-form");
  click_button(driver, "● Start recording");
  reach(css_present(".notebook"), "offline-live-view");
  speak();
  EXPECT_TRUE(driver.wait_until(kMeterMoves, std::chrono::seconds(20)));
  shot("offline-live-view-speaking");
  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;

  // The library, with the status toast of the kept recording.
  reach(css_present(".main__body[data-route=\"library\"] [data-testid=\"library-list\"] "
                    ".session-row[data-session=" +
                    js_string(finished.session) + "]"),
        "offline-library", std::chrono::seconds(20));
  reach("return window.statusToasts.some((t) => t.text.includes('saved — audio only'))",
        "offline-library-saved", std::chrono::seconds(60));
  click_css(driver, "[data-testid=\"library-list\"] .session-row[data-session=" +
                        js_string(finished.session) + "]");
  reach(css_present(".detail[data-session=" + js_string(finished.session) + "]"),
        "offline-library-session");

  // Every Settings section, Nerd Mode on so that all of them show.
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  reach(css_present(".rail [data-nav=\"analyzer\"]"), "offline-settings-display");
  auto names = driver.execute(
      "return [...document.querySelectorAll('.settings-tab')].map((t) => t.textContent.trim())");
  ASSERT_TRUE(names && names->as_list() && names->as_list()->size() >= 13)
      << testing::answer_text(names);
  for (const json::JsonValue& name : *names->as_list()) {
    const std::string section = *name.as_string();
    open_section(section);
    if (HasFatalFailure()) return;
    std::string slug = section;
    for (char& c : slug) c = c == ' ' ? '-' : static_cast<char>(std::tolower(c));
    reach(css_present(".settings-tab.is-on"), "offline-settings-" + slug);
  }
  // About's licence list, opened.
  click_element(driver, "xpath",
                "//button[starts-with(normalize-space(), 'Open-source licenses')]");
  reach(css_present("[data-testid=\"licences\"]"), "offline-settings-about-licences");
  // The walk went by while the attempts failed: the last one comes some
  // 20 s after the first (five, 4 s apart, each of a few tries).
  EXPECT_FALSE(driver.wait_until(download_state_is("failed"), std::chrono::milliseconds(0)))
      << "the download had failed before the walk ended";

  // After the last attempt: failed in the status area and in Settings →
  // Providers, whose "Retry download" queues it again.
  reach(download_state_is("failed"), "offline-download-failed", std::chrono::seconds(180));
  open_section("Providers");
  const std::string row = "[data-model=\"ggml-base.bin\"]";
  reach(css_present(row + " [data-testid=\"download-failed\"]"), "offline-providers-failed");
  EXPECT_NE(page_invoke(driver, "download_queue_status").find(R"("state":"failed")"),
            std::string::npos);
  click_element(driver, "xpath",
                "//*[@data-model='ggml-base.bin']//button[normalize-space()='Retry download']");
  reach("return !document.querySelector('" + row + " [data-testid=\"download-failed\"]')",
        "offline-providers-retried");
  const std::string queued = page_invoke(driver, "download_queue_status");
  EXPECT_NE(queued.find(R"("id":"ggml-base.bin")"), std::string::npos) << queued;
  EXPECT_EQ(queued.find(R"("state":"failed")"), std::string::npos) << queued;

  // Its attempts fail again: one toast says so, why, and where to retry,
  // over no control.
  const std::string failed_toast = "[data-toast-id=\"download-asr\"] .bgfin-text";
  reach(css_present(failed_toast) + " && " + download_state_is("failed").substr(7),
        "offline-download-failed-toast", std::chrono::seconds(180));
  auto toast =
      driver.execute("return document.querySelector(" + js_string(failed_toast) + ").textContent");
  ASSERT_TRUE(toast && toast->as_string());
  EXPECT_EQ(*toast->as_string(),
            "The speech model could not be downloaded"
            "Tamsu could not reach the download server. Check your internet connection, then "
            "try again. Retry it here or in Settings → Providers.");
  // The record screen with the toast up: its controls stay clear.
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "offline-record-form-toast");
  click_css(driver, "[data-toast-id=\"download-asr\"] .toast-dismiss");
  reach("return !document.querySelector('[data-toast-id=\"download-asr\"]')",
        "offline-toast-dismissed");
  // No toast followed the download's progress or its retries.
  const std::string toasts = seen_toasts();
  EXPECT_EQ(toasts.find("Downloading speech model"), std::string::npos) << toasts;
  EXPECT_EQ(toasts.find("Trying again"), std::string::npos) << toasts;
  EXPECT_NE(toasts.find("The speech model could not be downloaded"), std::string::npos) << toasts;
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
    // Speech for the whole of the live checks: some 30 s.
    std::string text;
    for (int i = 0; i < 6; ++i)
      text += "The quarterly numbers look good and we should ship the release on Friday. ";
    auto speech = tamsu::testing::synthesize_speech(home_.path(), text, 0.2);
    ASSERT_TRUE(speech) << speech.error();
    // The wizard's first run downloads the model from this server.
    hub_.serve("/hub/ggml-base.bin", http::testing::Script{.body = model_});
    write_catalogue(hub_.url("/hub"), hub_.ca_file().string());
  }
  http::testing::TestServer hub_;
};

// A new user's road with the model the wizard downloads: the first run
// fetches and checks the Whisper model from the catalogue's server, a
// recording shows live lines, and the finished recording is transcribed.
TEST_F(InterfaceWindowsLive, LiveLinesShowAndTheFinishedRecordingIsTranscribed) {
  WebDriver& driver = *driver_;
  walk_to_frame(
      [&] {
        ASSERT_TRUE(
            driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
      },
      [&] {
        EXPECT_TRUE(driver.wait_until(text_present("Whisper Base, on this computer"), kStep));
        reach(
            "return document.querySelector('[data-testid=\"plan-speech-status\"]')"
            "?.textContent === 'ready'",
            "wizard-plan-downloaded", std::chrono::seconds(60));
      });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".local" / "share" / "tamsu" / "models" /
                                               "ggml-base.bin.verified"));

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
  auto snapshot_now = json::parse_json(page_invoke(driver, "recording_snapshot"));
  ASSERT_TRUE(snapshot_now && snapshot_now->find("session_id") &&
              snapshot_now->find("session_id")->as_string());
  const std::string live_session = *snapshot_now->find("session_id")->as_string();

  // Thirty minutes of talk, both sides taking turns every 5 s: the
  // transcript scrolls in its own area and the controls stay in view. The
  // 360 bridge calls go one after another, which on a loaded machine can
  // outlast the driver's usual 10 s for a script.
  auto script_timeout = [&](int ms) {
    ASSERT_TRUE(driver.command("POST", "/session/" + driver.session_id() + "/timeouts",
                               json::JsonValue(json::JsonValue::Object{{"script", ms}})));
  };
  script_timeout(60000);
  ASSERT_EQ(testing::answer_text(driver.execute_async(
                "const done = arguments[arguments.length - 1];"
                "(async () => {"
                "  for (let i = 0; i < 360; ++i) {"
                "    const start = 600000 + i * 5000;"
                "    await window.__TAMSU__.invoke('automation_emit', {event: 'transcript:segment',"
                "      payload: {track: i % 2 ? 'mic' : 'system', session_id: " +
                js_string(live_session) +
                ","
                "        kind: {type: 'final', start_ms: start, end_ms: start + 4000,"
                "          text: 'Line ' + i + ' of the long meeting, said at some length.'}}});"
                "  }"
                "})().then(() => done(true), (e) => done(String(e)));")),
            "true");
  script_timeout(10000);
  EXPECT_TRUE(driver.wait_until(text_present("Line 359 of the long meeting"), kStep));
  // The transcript follows what is said: the newest line is in sight,
  // however fast the lines came.
  const auto line_in_sight = [](const std::string& text) {
    return "const box = document.querySelector('.notebook__transcript');"
           "const line = box && [...box.querySelectorAll('.turn')].find((t) => t.textContent"
           ".includes(" +
           js_string(text) +
           "));"
           "if (!line) return false;"
           "const b = box.getBoundingClientRect(), r = line.getBoundingClientRect();"
           "return r.top >= b.top - 1 && r.bottom <= b.bottom + 1";
  };
  EXPECT_TRUE(driver.wait_until(line_in_sight("Line 359 of the long meeting"), kStep));
  shot("live-view-long-transcript");
  EXPECT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));

  // Muting keeps the header's controls where they were.
  click_button(driver, "Mute mic");
  EXPECT_TRUE(driver.wait_until(button_present("Mic muted"), kStep));
  shot("live-view-muted");
  click_button(driver, "Mic muted");
  EXPECT_TRUE(driver.wait_until(button_present("Mute mic"), kStep));

  // A new tag's colour, picked beside the field: Enter offers it.
  click_css(driver, ".notebook__tags .tag-combobox__input");
  auto typed = driver.command(
      "POST",
      "/session/" + driver.session_id() + "/element/" +
          testing::element_of(driver, "css selector", ".notebook__tags .tag-combobox__input") +
          "/value",
      json::JsonValue(json::JsonValue::Object{{"text", "Roadmap\xEE\x80\x87"}}));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(driver.wait_until(css_present(".tag-combobox__form .color-picker"), kStep));
  shot("live-view-new-tag");
  press_key(driver, "\xEE\x80\x8C");
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.tag-combobox__pop')", kStep));

  // Away to the library and back: the title is the recording's still.
  const std::string shown_title =
      "const t = document.querySelector('.notebook__title'); return t ? t.value ?? t.textContent "
      ": null";
  auto live_title = driver.execute(shown_title);
  ASSERT_TRUE(live_title && live_title->as_string());
  EXPECT_NE(*live_title->as_string(), "");
  click_css(driver, ".rail [data-nav=\"library\"]");
  EXPECT_TRUE(driver.wait_until(css_present(".main__body[data-route=\"library\"]"), kStep));
  click_css(driver, ".rail [data-nav=\"record\"]");
  EXPECT_TRUE(driver.wait_until(
      "return (() => { " + shown_title + " })() === " + js_string(*live_title->as_string()),
      kStep));
  // Opened again, the transcript shows its newest lines, not its first.
  EXPECT_TRUE(driver.wait_until(line_in_sight("Line 359 of the long meeting"), kStep));

  // The mini bar at its size: the recording, its lines, and the question
  // before it stops.
  open_mini();
  if (HasFatalFailure()) return;
  reach(css_present(".mini__bubble"), "mini-recording");
  click_button(driver, "Stop");
  reach(text_present("Stop recording?"), "mini-stop-question");
  click_button(driver, "Cancel");
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('.modal')", kStep));
  restore_from_mini();
  if (HasFatalFailure()) return;

  click_button(driver, "❚❚ Pause recording");
  EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  EXPECT_TRUE(driver.wait_until(line_in_sight("[paused at "), kStep));
  shot("live-view-lines-paused");
  click_button(driver, "▶ Resume");
  ASSERT_TRUE(driver.wait_until(button_present("❚❚ Pause recording"), kStep));
  // The marker stays in the transcript once the recording goes on.
  EXPECT_TRUE(driver.wait_until(text_present("[paused at "), kStep));
  auto resumed = driver.execute(clock);
  ASSERT_TRUE(resumed && resumed->as_string());
  EXPECT_TRUE(driver.wait_until(clock + " !== " + js_string(*resumed->as_string()), kStep));

  // Some 30 s of recording before it ends.
  EXPECT_TRUE(driver.wait_until(clock + " >= '00:00:30'", std::chrono::seconds(45)));
  FinishedRecording finished;
  finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  const std::string& name = finished.name;
  const std::string& session = finished.session;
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
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".local" / "share" / "tamsu" / "sessions" /
                                               session / "transcript.json"));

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

  clear_the_finished_recording();
  if (HasFatalFailure()) return;

  // Back to the recording, its raw audio cleared, for the detail's edits.
  click_css(driver, ".rail [data-nav=\"library\"]");
  reach(css_present(row), "library-after-clearing", std::chrono::seconds(20));
  click_css(driver, row);
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));

  // Renamed from its title: Control+A over the old one, the new typed, Enter.
  click_css(driver, ".summary-pane__title");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Title\"]"), kStep));
  press_control(driver, "a");
  append_text(driver, "input[aria-label=\"Title\"]", "Planning review\xEE\x80\x87");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('.summary-pane__title')?.textContent === 'Planning review'",
      kStep));
  EXPECT_NE(page_invoke(driver, "session_meta_get", R"({"sessionId":)" + js_string(session) + "}")
                .find("\"title\":\"Planning review\""),
            std::string::npos);
  shot("detail-renamed");

  // Who spoke: the participants tab with the speakers panel.
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  EXPECT_TRUE(driver.wait_until(css_present("[data-panel=\"speakers\"]"), kStep));
  shot("detail-participants");

  // A GTK file chooser answered as a user does: its location field takes
  // the path. The first keys can be lost while GTK takes xdotool's key
  // map, hence the pauses.
  auto answer_chooser = [&](const std::filesystem::path& path) {
    std::string chooser;
    for (int i = 0; i < 100 && chooser.empty(); ++i) {
      auto active = testing::xdotool_lines(*desktop_, home_ / "x11.out", {"getactivewindow"});
      if (!active.empty()) {
        auto window_name =
            testing::xdotool_lines(*desktop_, home_ / "x11.out", {"getwindowname", active[0]});
        if (!window_name.empty() && window_name[0] != "Tamsu") chooser = active[0];
      }
      if (chooser.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(chooser.empty()) << "no file chooser took the focus";
    testing::xdotool(*desktop_,
                     {"windowactivate", "--sync", chooser, "sleep", "0.5", "key", "ctrl+l", "sleep",
                      "0.3", "key", "ctrl+a", "type", "--delay", "20", path.string()});
    testing::xdotool(*desktop_, {"sleep", "0.3", "key", "Return"});
  };

  // Exported to a typed path: the title's heading, readable by the user only.
  const std::filesystem::path exported = home_ / "exports" / "planning.md";
  std::filesystem::create_directories(exported.parent_path());
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("⇩ Export .md"), kStep));
  click_button(driver, "⇩ Export .md");
  answer_chooser(exported);
  for (int i = 0; i < 100 && !std::filesystem::exists(exported); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::is_regular_file(exported));
  {
    std::ifstream in(exported);
    std::string heading;
    std::getline(in, heading);
    EXPECT_EQ(heading, "# Planning review");
  }
  struct stat info {};
  ASSERT_EQ(::stat(exported.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Deleted only once "DELETE" is typed: the row and the folder go.
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("✕ Delete recording…"), kStep));
  click_button(driver, "✕ Delete recording…");
  ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
  append_text(driver, ".modal__typed input", "DELETE");
  shot("detail-delete-typed");
  click_css(driver, ".modal button.btn--danger-solid");
  EXPECT_TRUE(driver.wait_until("return !document.querySelector(" + js_string(row) + ")",
                                std::chrono::seconds(20)));
  EXPECT_FALSE(
      std::filesystem::exists(home_ / ".local" / "share" / "tamsu" / "sessions" / session));
  shot("library-after-delete");

  // "+ Meeting": a session of notes alone, then an 8 kHz recording chosen
  // in the file chooser, which reads as rough and is transcribed anyway.
  click_button(driver, "+ Meeting");
  ASSERT_TRUE(driver.wait_until(css_present("[data-dialog=\"new-meeting\"]"), kStep));
  append_text(driver, "[data-dialog=\"new-meeting\"] textarea", "Agenda: pricing and hiring");
  shot("new-meeting-notes");
  click_button(driver, "Create");
  EXPECT_TRUE(
      driver.wait_until("return document.querySelectorAll('[data-testid=\"library-list\"] "
                        ".session-row').length === 1",
                        std::chrono::seconds(20)));
  shot("library-note-session");

  const std::filesystem::path call = home_ / "call8k.wav";
  ASSERT_TRUE(tamsu::testing::run_program(
      {"sox", (home_ / "speech16k.wav").string(), "-r", "8000", call.string()}));
  click_button(driver, "+ Meeting");
  ASSERT_TRUE(driver.wait_until(button_present("Choose audio…"), kStep));
  click_button(driver, "Choose audio…");
  answer_chooser(call);
  ASSERT_TRUE(driver.wait_until(button_present("Import & transcribe"), std::chrono::seconds(30)));
  shot("new-meeting-audio");
  // The dialog scrolls in a short window; its buttons are at the foot.
  ASSERT_TRUE(
      driver.execute("document.querySelector('.new-meeting .modal__actions')"
                     ".scrollIntoView({block: 'end'}); return true;"));
  click_button(driver, "Import & transcribe");
  ASSERT_TRUE(driver.wait_until(text_present("Audio looks rough"), std::chrono::seconds(30)));
  shot("audio-looks-rough");
  click_button(driver, "Transcribe anyway");
  EXPECT_TRUE(
      driver.wait_until("return document.querySelectorAll('[data-testid=\"library-list\"] "
                        ".session-row').length === 2",
                        std::chrono::seconds(20)));
  EXPECT_TRUE(
      driver.wait_until(text_present("call8k.wav transcribed ✓"), std::chrono::seconds(90)));
  shot("imported-transcribed");

  // "Delete from here" on the imported meeting's first timed turn: trimmed
  // when a turn follows it, else refused before anything is sent. Last, as
  // keys typed after the context menu arrive without their Shift.
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  ASSERT_TRUE(driver.wait_until(turns, kStep));
  auto timed = driver.execute(
      "return document.querySelectorAll('[data-testid=\"transcript-turns\"] "
      ".turn:has(.turn-ts)').length");
  context_click(driver, "[data-testid=\"transcript-turns\"] .turn:has(.turn-ts) .turn-text");
  ASSERT_TRUE(driver.wait_until(button_present("Delete from here"), kStep));
  shot("detail-cut-menu");
  click_button(driver, "Delete from here");
  if (!timed || timed->as_f64().value_or(0) < 2) {
    EXPECT_TRUE(driver.wait_until(text_present("Nothing recorded after this turn."), kStep));
    shot("detail-cut-refused");
  } else {
    ASSERT_TRUE(driver.wait_until(css_present(".modal button.btn--danger-solid"), kStep));
    shot("detail-cut-confirm");
    click_css(driver, ".modal button.btn--danger-solid");
    EXPECT_TRUE(driver.wait_until(text_present("Trimmed to "), std::chrono::seconds(30)));
    shot("detail-trimmed");
  }
}

#if TAMSU_WINDOWS_TEST_WITH_VOICES
// A call whose far end is two voices taking turns (espeak-ng's en-us and
// en-gb+f3, pitch-shifted apart with sox), with the voice models in
// TAMSU_VOICEPRINT_DIR: the tests' pitch embedder at the real encoder's cost
// and the real-size segmenter, whose energy path follows the speech. The
// speech model is installed only once the recording runs, so the recording
// is transcribed by the batch pass, whose segments span several turns.
class InterfaceWindowsDiarized : public InterfaceWindowsLive {
 protected:
  void before_program() override {
    // The sound server and a catalogue with nowhere to download from: the
    // model comes only during the recording.
    InterfaceWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    const std::filesystem::path voices = home_ / "voice-models";
    std::filesystem::create_directories(voices);
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        voices,
        {{"pitch-resnet34", "model.onnx"}, {"segmentation-full", "segmentation-3.0.onnx"}}));
    env_["TAMSU_VOICEPRINT_DIR"] = voices.string();
    const std::vector<std::string> said = {
        "The quarterly numbers look good and we should ship the release on Friday.",
        "I agree with that plan, but the budget needs another careful look first.",
        "Let us move the meeting to Thursday afternoon so everyone can join.",
        "Thursday works for me, I will send the invitation right after this.",
        "Please bring the latest figures from the sales team to that meeting.",
    };
    std::vector<std::string> concat = {"sox"};
    for (std::size_t i = 0; i < 2 * said.size(); ++i) {
      const bool first = i % 2 == 0;
      const std::string raw = (home_ / fmt::format("far{}-raw.wav", i)).string();
      const std::string part = (home_ / fmt::format("far{}.wav", i)).string();
      ASSERT_TRUE(
          tamsu::testing::run_program({"espeak-ng", "-v", first ? "en-us" : "en-gb+f3", "-s", "150",
                                       "-w", raw, said[(i / 2 + i % 2) % said.size()]}));
      // Apart for the pitch embedder, which hears a voice by the tenth of
      // the mel bands its peak lies in: 500 cents down, the first peaks on
      // bands 18 to 28, 1100 up the second on 32 to 39. At 500 up the
      // second peaked on 29 to 31, and now and then its turns, or the audio
      // its cluster's centroid is made of, read as the first.
      ASSERT_TRUE(
          tamsu::testing::run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", part,
                                       "pitch", first ? "-500" : "1100", "pad", "0", "1.5"}));
      concat.push_back(part);
    }
    concat.push_back((home_ / "far-end.wav").string());
    ASSERT_TRUE(tamsu::testing::run_program(concat));
  }

  // The generated model and its `.verified` marker, as a download that
  // finishes during the recording leaves them.
  void install_speech_model() {
    const std::filesystem::path models = home_ / ".local" / "share" / "tamsu" / "models";
    std::filesystem::create_directories(models);
    {
      std::ofstream out(models / "ggml-base.bin.part", std::ios::binary);
      out << model_;
    }
    std::filesystem::rename(models / "ggml-base.bin.part", models / "ggml-base.bin");
    std::ofstream(models / "ggml-base.bin.verified") << model_sha_ << "  ggml-base.bin\n";
  }

  // The sink the player's stream (the one "pw-play" stream) plays into,
  // once the sound server lists it.
  static std::optional<std::string> player_sink() {
    const auto sinks = audio::list_sink_names();
    const auto inputs = audio::list_sink_inputs();
    if (!sinks || !inputs) return std::nullopt;
    const auto input = std::ranges::find_if(
        *inputs, [](const audio::SinkInput& listed) { return listed.application == "pw-play"; });
    if (input == inputs->end()) return std::nullopt;
    const auto sink = std::ranges::find_if(
        *sinks, [&](const auto& listed) { return listed.first == input->sink; });
    return sink == sinks->end() ? std::string() : sink->second;
  }

  // From the record screen: a recording while the far end plays `far_end`
  // to its end and for `after` more, then finished; the speech model comes
  // once it runs.
  // `name` names its screenshots. The player plays straight into the
  // program's capture sink. One on the speakers is recorded only once the
  // program has moved its stream there, and what it played before is lost:
  // a few tenths of a second mostly, but pipewire-pulse now and then
  // ignores a move, which the program asks again a second later (on three
  // busy processors three moves in ten took 1.75 to 1.9 s), and under a
  // heavier load so much of the far end's first line went, the first
  // voice's only segment clear of the other's, that the voice kept under a
  // second of speech and no voiceprint could be saved from it.
  void record_playing(const std::filesystem::path& far_end, std::chrono::milliseconds after,
                      FinishedRecording& finished, const std::string& name) {
    WebDriver& driver = *driver_;
    click_css(driver, ".rail [data-nav=\"record\"]");
    reach(css_present(".record-card [role=\"meter\"]"), "record-form-" + name);
    click_button(driver, "● Start recording");
    ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
    auto played = server_->play(std::string(audio::kCaptureSinkName), far_end);
    ASSERT_TRUE(played) << played.error();
    player_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*played));
    // A stream listed before the server has linked it has no sink to name
    // yet: its sink is the one it is linked to.
    std::optional<std::string> sink;
    for (int i = 0; i < 100 && (!(sink = player_sink()) || sink->empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sink, std::string(audio::kCaptureSinkName));
    install_speech_model();
    // The player ends once the sound server has played its file out.
    auto played_out = player_->wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(played_out && played_out->success()) << "the far end's player did not end";
    std::this_thread::sleep_for(after);
    finish_recording(driver, kStep, finished, [&] { shot(name + "-no-title"); });
  }

  // The test of the status toast that asks for the new voices' names of
  // `finished`: voices no voiceprint knows stop the session at the label
  // gate.
  static std::string label_gate(const FinishedRecording& finished) {
    return "(t) => t.text.startsWith(" + js_string(finished.name + " is ready") +
           ") && / new voices? to label$/.test(t.text)";
  }

  // Waits up to `limit` for the status toast to show a text `test` (a
  // function of {text, bar}) accepts; fails with all it showed.
  void await_status_toast(const std::string& test, std::chrono::seconds limit) {
    const bool shown = driver_->wait_until("return window.statusToasts.some(" + test + ")", limit);
    auto seen = driver_->execute("return JSON.stringify(window.statusToasts)");
    ASSERT_TRUE(seen && seen->as_string());
    ASSERT_TRUE(shown) << *seen->as_string();
  }

  // A voice of the speakers panel that has no name yet.
  static constexpr const char* kUnnamedVoice =
      "//button[contains(@class, 'speaker-row__name') and starts-with("
      "normalize-space(), 'Person')]";

  // In the speakers panel on screen: the first unnamed voice's sample
  // played, then the voice named `name` and its voiceprint saved, as the
  // label dialog's "Save" does. `shots` names the screenshots.
  void save_the_first_unnamed_voice(const std::string& name, const std::string& shots) {
    WebDriver& driver = *driver_;
    click_element(driver, "xpath", kUnnamedVoice);
    const std::string dialog = "[data-dialog=\"label-speaker\"]";
    ASSERT_TRUE(driver.wait_until(css_present(dialog), kStep));
    // The clip comes after the click; it plays (its sound server takes it)
    // all the same.
    ASSERT_TRUE(driver.execute(testing::kFollowPlayers));
    click_button(driver, "▶ Play sample audio");
    ASSERT_TRUE(testing::keep_screen_when(
        driver, shots_folder(), testing::playing_past(dialog + " audio.speakers__clip", 0.2),
        shots + "-sample", kStep))
        << testing::player_report(driver, server_.get(), {home_.path()});
    append_text(driver, dialog + " input[type=\"text\"]", name);
    // "Save voiceprint" is ticked for a voice that reads as one, else by hand.
    const std::string keep =
        "//*[@data-dialog='label-speaker']//label[contains(., 'Save voiceprint')]//input";
    const std::string ticked = "return document.evaluate(" + js_string(keep) +
                               ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
                               "null).singleNodeValue?.checked === true";
    auto was_ticked = driver.execute(ticked);
    ASSERT_TRUE(was_ticked && was_ticked->as_bool());
    if (!*was_ticked->as_bool()) click_element(driver, "xpath", keep);
    ASSERT_TRUE(driver.wait_until(ticked, kStep));
    shot(shots + "-named");
    click_element(driver, "xpath",
                  "//*[@data-dialog='label-speaker']//button[normalize-space()='Save']");
    ASSERT_TRUE(driver.wait_until("return !document.querySelector('" + dialog + "')",
                                  std::chrono::seconds(30)));
  }

  // From the record screen: the far end's two voices recorded and the
  // recording finished, until the status toast asks for the new voices'
  // names (the stand-in embedder now and then hears the two as one).
  // `gate` is the test of that toast.
  void record_the_far_end(FinishedRecording& finished, std::string& gate) {
    // The ten lines and their pauses, and a little more.
    record_playing(home_ / "far-end.wav", std::chrono::seconds(1), finished, "diarized");
    if (HasFatalFailure()) return;
    gate = label_gate(finished);
    await_status_toast(gate, std::chrono::seconds(240));
  }
};

// The far end's two voices told apart, then named and the meeting worked on
// from its detail, by clicks and keys (one recording for both: it is the
// dear part): the first voice's sample played and saved as
// "Ana" with a voiceprint, which the transcript then names; a
// re-diarization; a summary and a regeneration with a prompt from a
// scripted language-model server on 127.0.0.1, set once the recording is
// finalized; chapters, one of which moves the player; a re-transcription;
// and a cut after the first timed turn.
TEST_F(InterfaceWindowsDiarized, TheFarEndsTwoVoicesAreToldApartNamedAndTheMeetingWorkedOn) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;
  // Nerd Mode on, for "Re-diarize".
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  FinishedRecording finished;
  std::string gate;
  record_the_far_end(finished, gate);
  if (HasFatalFailure()) return;
  const std::string& session = finished.session;
  auto gate_seen = driver.execute("return JSON.stringify(window.statusToasts)");
  ASSERT_TRUE(gate_seen && gate_seen->as_string());
  // On the way there the toast went forward through the stages, and it
  // showed identifying the speakers when that stage lasted two of the page's
  // once-a-second reads of the status. (With the live pass's turns to take,
  // the stage can end within a second, between two reads.)
  auto steps = driver.execute(
      "const end = window.statusToasts.findIndex(" + gate +
      ");"
      "const texts = window.statusToasts.slice(0, end).map((t) => t.text);"
      "const steps = texts.map((t) => / · step (\\d+) of 10$/.exec(t)).filter((m) => m)"
      "  .map((m) => Number(m[1]));"
      "return JSON.stringify({forward: end > 0 && steps.every((s, i) => i === 0 ||"
      "  s >= steps[i - 1]), diarizing: texts.some((t) =>"
      "  t.endsWith('Identifying speakers · step 5 of 10'))});");
  ASSERT_TRUE(steps && steps->as_string());
  auto shown = json::parse_json(*steps->as_string());
  ASSERT_TRUE(shown && shown->find("forward") && shown->find("diarizing"));
  EXPECT_EQ(shown->find("forward")->as_bool(), true) << *gate_seen->as_string();
  const std::string logs = program_logs(home_.path());
  const std::string took = "finalize stage diarizing took ";
  const std::size_t diarized = logs.find(took);
  ASSERT_NE(diarized, std::string::npos) << "the finalization did not identify the speakers";
  const double diarizing_seconds = std::strtod(logs.c_str() + diarized + took.size(), nullptr);
  if (diarizing_seconds >= 2.0) {
    EXPECT_EQ(shown->find("diarizing")->as_bool(), true)
        << "a stage of " << diarizing_seconds << " s was not shown: " << *gate_seen->as_string();
  }
  shot("diarized-status-toast");

  auto told = json::parse_json(
      page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(session) + "}"));
  ASSERT_TRUE(told) << "read_session answered no session";
  const json::JsonValue* manifest = told->find("manifest_json");
  ASSERT_TRUE(manifest) << json::write_json_compact(*told);
  const json::JsonValue* sides = manifest->find("cluster_sides");
  ASSERT_TRUE(sides && sides->as_list()) << json::write_json_compact(*manifest);
  // Two voices at least: the stand-in embedder reads a few seconds of one
  // voice as a third now and then.
  EXPECT_GE(sides->as_list()->size(), 2U) << json::write_json_compact(*sides);
  const json::JsonValue* told_md = told->find("transcript_md");
  ASSERT_TRUE(told_md && told_md->as_string()) << json::write_json_compact(*told);
  EXPECT_NE(told_md->as_string()->find("Person A"), std::string::npos) << *told_md->as_string();
  EXPECT_NE(told_md->as_string()->find("Person B"), std::string::npos) << *told_md->as_string();

  // The voices are named later, from the detail: "Later" lets the
  // finalization go on to its end, whose toast is put away as it would sit
  // over the dialogs.
  click_element(driver, "xpath",
                "//*[@data-toast-id='session-status']//button[normalize-space()='Later']");
  const bool transcribed =
      driver.wait_until("return window.statusToasts.some((t) => t.text.startsWith(" +
                            js_string(finished.name + " transcribed ✓") + "))",
                        std::chrono::seconds(120));
  auto seen = driver.execute("return JSON.stringify(window.statusToasts)");
  ASSERT_TRUE(seen && seen->as_string());
  ASSERT_TRUE(transcribed) << *seen->as_string();
  const std::string dismiss = "[data-toast-id=\"session-status\"] .toast-dismiss";
  if (!element_of(driver, "css selector", dismiss).empty()) click_css(driver, dismiss);
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-toast-id=\"session-status\"]')", kStep));

  providers_http::testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"We ship on Friday.","decisions":["Ship the release"]})");
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;

  auto found = [&](const std::string& xpath) {
    return "return !!document.evaluate(" + js_string(xpath) +
           ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
  };
  const std::string row =
      "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session) + "]";
  click_css(driver, ".rail [data-nav=\"library\"]");
  ASSERT_TRUE(driver.wait_until(css_present(row), std::chrono::seconds(20)));
  click_css(driver, row);
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(session) + "]"), kStep));

  // Participants: the first voice's sample, then its name and voiceprint.
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  reach(found(kUnnamedVoice), "diarized-participants");
  save_the_first_unnamed_voice("Ana", "label-speaker");
  if (HasFatalFailure()) return;
  EXPECT_NE(page_invoke(driver, "list_voiceprints").find(R"("display_name":"Ana")"),
            std::string::npos);
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string names_ana =
      "return [...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn')]"
      ".some((t) => t.textContent.includes('Ana'))";
  reach(names_ana, "transcript-names-ana");

  // Re-clustered on the spot; the saved voice keeps its name.
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Re-diarize"), kStep));
  click_button(driver, "Re-diarize");
  reach(text_present("Grouped "), "participants-rediarized", std::chrono::seconds(120));
  EXPECT_TRUE(driver.wait_until(
      found("//button[contains(@class, 'speaker-row__name') and normalize-space()='Ana']"), kStep));

  // The summary, generated from its tab: the TL;DR above the rest.
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Generate summary"), kStep));
  click_button(driver, "Generate summary");
  reach(
      "return document.querySelector('.tldr-callout')?.textContent.includes('We ship on "
      "Friday.')",
      "detail-tldr", std::chrono::seconds(60));

  // Regenerated with a prompt of the library, picked from the menu.
  for (int i = 0; i < 100 && page_invoke(driver, "ai_jobs_list") != "[]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto prompts = json::parse_json(page_invoke(driver, "list_prompts"));
  ASSERT_TRUE(prompts && prompts->as_list() && !prompts->as_list()->empty());
  const std::string prompt = *prompts->as_list()->front().find("name")->as_string();
  const std::size_t before = fake.server().requests_for(providers_http::testing::kChatPath).size();
  click_element(driver, "xpath", "//button[contains(normalize-space(), 'Action')]");
  const std::string regen = "//*[@role='menuitem' and normalize-space()='↻ Regen. Summary ◂']";
  ASSERT_TRUE(driver.wait_until(found(regen), kStep));
  click_element(driver, "xpath", regen);
  const std::string pick = "//*[@role='menuitem' and normalize-space()=" + js_string(prompt) + "]";
  ASSERT_TRUE(driver.wait_until(found(pick), kStep));
  shot("detail-regen-prompt");
  click_element(driver, "xpath", pick);
  for (int i = 0;
       i < 150 && fake.server().requests_for(providers_http::testing::kChatPath).size() == before;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(fake.server().requests_for(providers_http::testing::kChatPath).size(), before);
  for (int i = 0; i < 100 && page_invoke(driver, "ai_jobs_list") != "[]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(page_invoke(driver, "ai_jobs_list"), "[]");
  reach("return !!document.querySelector('.tldr-callout')", "detail-summary-regenerated");

  // The stored transcript's Markdown and its turns' stamps, in order.
  const auto stored_markdown = [&] {
    auto view = json::parse_json(
        page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(session) + "}"));
    const json::JsonValue* text = view ? view->find("transcript_md") : nullptr;
    return text && text->as_string() ? *text->as_string() : std::string();
  };
  const auto stamps_of = [](const std::string& markdown) {
    std::vector<std::string> stamps;
    for (std::size_t at = markdown.find('['); at != std::string::npos;
         at = markdown.find('[', at + 1)) {
      const std::string stamp = markdown.substr(at + 1, 8);
      if (markdown.size() > at + 9 && markdown[at + 9] == ']' && stamp[2] == ':' &&
          stamp[5] == ':' && (stamps.empty() || stamps.back() != stamp))
        stamps.push_back(stamp);
    }
    return stamps;
  };

  // Chapters at two of the transcript's own stamps; the later one seeks.
  const std::string markdown = stored_markdown();
  const std::vector<std::string> stamps = stamps_of(markdown);
  ASSERT_GE(stamps.size(), 2U) << markdown;
  const std::string later = stamps[1];
  const int later_seconds = std::stoi(later.substr(0, 2)) * 3600 +
                            std::stoi(later.substr(3, 2)) * 60 + std::stoi(later.substr(6, 2));
  fake.set_chat_content_when("chapterer",
                             fmt::format(R"({{"chapters":[{{"title":"Opening","start_hms":"{}"}},)"
                                         R"({{"title":"The budget","start_hms":"{}"}}]}})",
                                         stamps[0], later));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Extract chapters"), kStep));
  click_button(driver, "Extract chapters");
  const std::string chapter =
      "//button[contains(@class, 'chapter-row') and code=" + js_string(later) + "]";
  reach(found(chapter), "detail-chapters", std::chrono::seconds(30));
  ASSERT_TRUE(driver.wait_until(css_present(".playback__audio"), kStep));
  EXPECT_TRUE(
      driver.wait_until("return document.querySelector('.playback__audio').readyState >= 1", kStep))
      << testing::answer_text(driver.execute(
             "const a = document.querySelector('.playback__audio'); return JSON.stringify({"
             "ready: a.readyState, network: a.networkState, error: a.error && [a.error.code, "
             "a.error.message], src: a.src.slice(0, 40)})"));
  // Loaded to its end, as the controls then say: a player left loading
  // keeps the engine's spinner in its controls, drawn every frame.
  EXPECT_TRUE(
      driver.wait_until("const a = document.querySelector('.playback__audio');"
                        "return a.readyState === HTMLMediaElement.HAVE_ENOUGH_DATA && "
                        "a.networkState !== HTMLMediaElement.NETWORK_LOADING",
                        kStep))
      << testing::answer_text(driver.execute(
             "const a = document.querySelector('.playback__audio'); return JSON.stringify({"
             "ready: a.readyState, network: a.networkState, src: a.src.slice(0, 40)})"));
  click_element(driver, "xpath", chapter);
  EXPECT_TRUE(driver.wait_until(
      "return Math.abs(document.querySelector('.playback__audio').currentTime - " +
          std::to_string(later_seconds) + ") < 1",
      kStep));
  shot("detail-chapter-seeked");

  // Transcribed again from the menu, after its question.
  click_element(driver, "xpath", "//button[contains(normalize-space(), 'Action')]");
  ASSERT_TRUE(driver.wait_until(button_present("↻ Regen. Transcript"), kStep));
  click_button(driver, "↻ Regen. Transcript");
  reach(text_present("Regenerate transcript?"), "detail-regen-transcript-ask");
  click_css(driver, ".modal button.btn--danger-solid");
  EXPECT_TRUE(driver.wait_until(text_present("Re-transcribing…"), kStep));
  shot("detail-retranscribing");
  EXPECT_TRUE(driver.wait_until("return !document.body.textContent.includes('Re-transcribing…')",
                                std::chrono::seconds(120)));
  const std::string turns =
      "return document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn:has(.turn-ts)')"
      ".length >= 2";
  reach(turns, "detail-retranscribed", std::chrono::seconds(20));

  // The re-diarization that follows ends before the cut; the toasts of the
  // jobs are put away, as they sit over the transcript's corner.
  EXPECT_TRUE(driver.wait_until("return !document.body.textContent.includes('Re-diarizing')",
                                std::chrono::seconds(120)));
  for (int i = 0; i < 10 && !element_of(driver, "css selector", ".toast-dismiss").empty(); ++i)
    click_css(driver, ".toast-dismiss");
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('.toast-dismiss')", kStep));

  // Cut after the first timed turn: the meeting is trimmed to its time,
  // and a turn is still there at that turn's stamp, which the other side's
  // first words may share. The stamp is the stored transcript's, which the
  // page shows once it has reloaded what the re-diarization wrote: read
  // from the page any sooner, it can still be the re-transcription's.
  const std::string first_stamp =
      "return document.querySelector('[data-testid=\"transcript-turns\"] .turn-ts')?.textContent"
      ".trim()";
  const std::string before_md = stored_markdown();
  const std::vector<std::string> before_stamps = stamps_of(before_md);
  ASSERT_FALSE(before_stamps.empty()) << before_md;
  const std::string shown_first =
      "return (() => { " + first_stamp + " })() === " + js_string(before_stamps.front());
  ASSERT_TRUE(driver.wait_until(shown_first, kStep))
      << testing::answer_text(driver.execute(first_stamp)) << "\n"
      << before_md;
  const std::string length =
      "return document.querySelector(" + js_string(row + " .session-row__dur") + ")?.textContent";
  auto before_cut = driver.execute(length);
  ASSERT_TRUE(before_cut && before_cut->as_string());
  context_click(driver, "[data-testid=\"transcript-turns\"] .turn:has(.turn-ts) .turn-text");
  ASSERT_TRUE(driver.wait_until(button_present("Delete from here"), kStep));
  click_button(driver, "Delete from here");
  ASSERT_TRUE(driver.wait_until(css_present(".modal button.btn--danger-solid"), kStep));
  shot("diarized-cut-confirm");
  click_css(driver, ".modal button.btn--danger-solid");
  EXPECT_TRUE(driver.wait_until(text_present("Trimmed to "), std::chrono::seconds(30)));
  EXPECT_FALSE(driver.wait_until(text_present("Trimmed to —"), std::chrono::milliseconds(0)));
  // Once the library lists the trimmed length, the detail has reloaded too.
  EXPECT_TRUE(driver.wait_until(
      "return (() => { " + length + " })() !== " + js_string(*before_cut->as_string()), kStep));
  EXPECT_TRUE(driver.wait_until(shown_first, kStep))
      << testing::answer_text(driver.execute(first_stamp)) << "\nbefore:\n"
      << before_md << "\nafter:\n"
      << stored_markdown();
  shot("diarized-trimmed");
  EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"");
  EXPECT_EQ(testing::answer_text(driver.execute("return JSON.stringify(window.pageErrors)")),
            "\"[]\"");
}

// One voice recorded in two meetings, as a user records them: the system
// output plays a tone in three turns. The first recording stops at the
// label gate, where the voice is named with a voiceprint from the status
// toast's prompt; the second finalizes to its end with the voice named by
// that voiceprint, whose sample plays in the page. In Settings →
// Voiceprints the voice is renamed, then deleted, which empties the list.
// The voice models are the tests' variance embedder (each mel band's
// variance through fixed weights) and the smooth segmenter, which keeps
// each turn of bursts whole. The pitch embedder, which keeps each band's
// loudest moment, is too easily swayed by the captured track: a click, or
// the tone's spill into the next group of bands, gave the two meetings'
// samples orthogonal vectors in about half of the runs.
class InterfaceWindowsVoiceprints : public InterfaceWindowsDiarized {
 protected:
  void before_program() override {
    InterfaceWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    const std::filesystem::path voices = home_ / "voice-models";
    std::filesystem::create_directories(voices);
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        voices, {{"embedding", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
    env_["TAMSU_VOICEPRINT_DIR"] = voices.string();
    // The first turn starts two seconds in.
    std::vector<voiceprints::testing::ToneSpan> turns;
    for (std::uint32_t turn = 0; turn < 3; ++turn) {
      const std::uint32_t start = 2000 + 4500 * turn;
      turns.push_back({start, start + 3000, voiceprints::testing::kHighestVoice});
    }
    auto written = sealfile::write_session_file_atomic(
        {home_ / "voice.wav", voiceprints::testing::tone_track(kVoiceMs, turns), 16000});
    ASSERT_TRUE(written) << written.error().display_with_path();
  }

  // One recording of the voice, until its finalization's status toast
  // shows a text `test` accepts.
  void record_the_voice(FinishedRecording& finished, const std::string& name,
                        const std::function<std::string(const FinishedRecording&)>& test) {
    record_playing(home_ / "voice.wav", std::chrono::seconds(1), finished, name);
    if (HasFatalFailure()) return;
    await_status_toast(test(finished), std::chrono::seconds(120));
  }

  static std::string transcribed(const FinishedRecording& finished) {
    return "(t) => t.text.startsWith(" + js_string(finished.name + " transcribed ✓") + ")";
  }

  std::string finalize_stage(const FinishedRecording& finished) {
    auto status = json::parse_json(page_invoke(
        *driver_, "read_finalize_status", R"({"sessionId":)" + js_string(finished.session) + "}"));
    const json::JsonValue* stage = status ? status->find("stage") : nullptr;
    return stage && stage->as_string() ? *stage->as_string() : std::string();
  }

  static constexpr std::uint32_t kVoiceMs = 14500;
};

TEST_F(InterfaceWindowsVoiceprints, AnEnrolledVoiceIsFoundPlayedAndDeleted) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;

  // The first meeting: a voice no voiceprint knows stops it at the gate,
  // and the toast's prompt names it with a voiceprint.
  FinishedRecording first;
  record_the_voice(first, "voiceprint-first", label_gate);
  if (HasFatalFailure()) return;
  EXPECT_EQ(finalize_stage(first), "awaiting-labels");
  shot("voiceprint-gate-toast");
  click_element(driver, "xpath",
                "//*[@data-toast-id='session-status']//button[normalize-space()='Label speakers']");
  const std::string prompt = "[data-dialog=\"label-speakers\"]";
  reach("return !!document.evaluate(" +
            js_string("//*[@data-dialog='label-speakers']" + std::string(kUnnamedVoice)) +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        "voiceprint-label-prompt");
  save_the_first_unnamed_voice("Ana", "voiceprint-label-prompt");
  if (HasFatalFailure()) return;
  const std::string listed = page_invoke(driver, "list_voiceprints");
  EXPECT_NE(listed.find(R"("display_name":"Ana")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("sample_count":1)"), std::string::npos) << listed;
  // The prompt's own button ("Save" once every voice is named) lets the
  // finalization go on to its end.
  click_css(driver, prompt + " .modal__actions button");
  ASSERT_TRUE(driver.wait_until("return !document.querySelector('" + prompt + "')", kStep));
  await_status_toast(transcribed(first), std::chrono::seconds(120));
  if (HasFatalFailure()) return;
  EXPECT_EQ(finalize_stage(first), "done");

  // The second meeting: the voiceprint names the voice, so nothing stops
  // it at the gate. Its speech model, too, comes only once it runs, so both
  // are transcribed by the batch pass (the live lines, all of one text from
  // the scripted decoder, are cut as repeats, which can leave the voice no
  // segment to take its sample from).
  const std::filesystem::path models = home_ / ".local" / "share" / "tamsu" / "models";
  std::filesystem::remove(models / "ggml-base.bin");
  std::filesystem::remove(models / "ggml-base.bin.verified");
  FinishedRecording second;
  record_the_voice(second, "voiceprint-second", transcribed);
  if (HasFatalFailure()) return;
  EXPECT_EQ(finalize_stage(second), "done");
  EXPECT_EQ(testing::answer_text(
                driver.execute("return window.statusToasts.some(" + label_gate(second) + ")")),
            "false");
  auto speakers = json::parse_json(page_invoke(
      driver, "list_session_speakers", R"({sessionId: )" + js_string(second.session) + "}"));
  ASSERT_TRUE(speakers && speakers->as_list());
  const json::JsonValue* ana = nullptr;
  for (const json::JsonValue& speaker : *speakers->as_list()) {
    const json::JsonValue* name = speaker.find("display_name");
    if (name && name->as_string() && *name->as_string() == "Ana") ana = &speaker;
  }
  ASSERT_TRUE(ana) << json::write_json_compact(*speakers);
  EXPECT_TRUE(ana->find("match_confidence") && ana->find("match_confidence")->as_f64())
      << json::write_json_compact(*speakers);
  ASSERT_TRUE(ana->find("cluster_id") && ana->find("cluster_id")->as_f64());
  const auto cluster = static_cast<std::uint32_t>(*ana->find("cluster_id")->as_f64());
  // (The page's answers come back here with their keys sorted.)
  EXPECT_EQ(page_invoke(driver, "rematch_all_sessions"),
            R"({"clusters_matched":0,"sessions_scanned":2})");

  // The sample's bytes through the bridge into the page's own player.
  const std::string played = testing::answer_text(driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TAMSU__.invoke('session_speaker_sample_audio_bytes',"
      "    {sessionId: " +
      js_string(second.session) + ", clusterId: " + std::to_string(cluster) +
      "}).then((bytes) => {"
      "  const audio = document.createElement('audio');"
      "  audio.controls = true;"
      "  audio.id = 'voiceprint-sample';"
      "  audio.addEventListener('loadedmetadata', () => done({bytes: bytes.byteLength,"
      "      seconds: Math.round(audio.duration * 10) / 10}));"
      "  audio.addEventListener('error', () => done({error: String(audio.error?.code)}));"
      "  audio.src = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));"
      "  document.body.prepend(audio);"
      "}, (e) => done({rejected: String(e && (e.message || JSON.stringify(e)))}));"));
  // A 16 kHz mono WAV of up to 5 s of the voice's turns, which the player
  // reads as lasting as long as its bytes do.
  auto sample = json::parse_json(played);
  ASSERT_TRUE(sample && sample->find("bytes") && sample->find("seconds")) << played;
  const double bytes = *sample->find("bytes")->as_f64();
  EXPECT_GT(bytes, 44 + 2 * 16000) << played;
  EXPECT_LE(bytes, 44 + 2 * 80000) << played;
  EXPECT_NEAR(*sample->find("seconds")->as_f64(), (bytes - 44) / (2 * 16000), 0.06) << played;
  save_screenshot(driver, shots_folder(), "voiceprint-sample-audio");

  // Settings → Voiceprints, which Nerd Mode shows: the enrolled voice
  // renamed and given an address, then deleted from its row's menu.
  (void)driver.execute("document.getElementById('voiceprint-sample')?.remove()");
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  open_section("Voiceprints");
  const std::string row = "//*[@data-section='Voiceprints']//tr[@data-voiceprint]";
  auto row_reads = [&](const std::string& name) {
    return "return !!document.evaluate(" +
           js_string(row + "[td[1][normalize-space()=" + js_string(name) + "]]") +
           ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
  };
  reach(row_reads("Ana"), "voiceprints-enrolled");
  click_element(driver, "xpath", row + "//button[normalize-space()='Rename']");
  const std::string dialog = "[data-dialog=\"rename-voiceprint\"]";
  ASSERT_TRUE(driver.wait_until(css_present(dialog + " input.input"), kStep));
  append_text(driver, dialog + " input.input", " Lima");
  append_text(driver, dialog + " input[type=\"email\"]", "ana@example.com");
  shot("voiceprints-rename");
  click_element(driver, "xpath",
                "//*[@data-dialog='rename-voiceprint']//button[normalize-space()='Save']");
  reach(row_reads("Ana Lima"), "voiceprints-renamed");
  EXPECT_FALSE(driver.wait_until(css_present(dialog), std::chrono::milliseconds(0)));
  EXPECT_TRUE(driver.wait_until(
      "return !!document.evaluate(" +
          js_string(row + "[td[2][normalize-space()='ana@example.com']]") +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
      kStep));
  const std::string renamed = page_invoke(driver, "list_voiceprints");
  EXPECT_NE(renamed.find(R"("display_name":"Ana Lima")"), std::string::npos) << renamed;
  EXPECT_NE(renamed.find(R"("email":"ana@example.com")"), std::string::npos) << renamed;

  click_css(driver, "button[aria-label=\"Actions for Ana Lima\"]");
  click_element(driver, "xpath", row + "//button[@role='menuitem' and normalize-space()='Delete']");
  reach(text_present("Delete Ana Lima?"), "voiceprints-delete");
  click_element(driver, "xpath",
                "//*[contains(@class, 'modal')]//button[normalize-space()='Delete']");
  reach(text_present("No voiceprints yet. Open a recording, click a speaker chip, and check "
                     "\u201cSave voiceprint for future meetings.\u201d"),
        "voiceprints-deleted");
  EXPECT_EQ(page_invoke(driver, "list_voiceprints"), "[]");
  EXPECT_EQ(testing::answer_text(driver.execute(kNotFoundTexts)), "\"[]\"");
}

#if TAMSU_WINDOWS_TEST_WITH_LIVE_SPEAKERS
// Speakers named while the recording runs: the far end plays a tone in
// bursts whose voiceprint "Dana" is enrolled first, the tests' pitch
// embedder embeds the live slot's audio, and a generated streaming
// diarizer whose slot 0 is active wherever the audio is loud stands in for
// the real one (its other slots stay silent). The embedder is the one that
// pools each band's variance: the sound server's round trip leaves the
// bands above its resampler's cut-off empty, and a click there (a dropout
// on a loaded machine) outweighs the tone in every band's peak. The
// segmenter is the one that hears a burst and its dips as one turn, as
// finalization needs turns of half a second to embed.
class InterfaceWindowsLiveNames : public InterfaceWindowsDiarized {
 protected:
  void before_program() override {
    InterfaceWindowsWithSound::before_program();
    if (HasFatalFailure()) return;
    // A decoder that writes more words per window, so that its one line the
    // hallucination filter keeps (every window's line is the same) spans the
    // second of a speaker's speech that matching a voiceprint needs. That
    // line is the first, in the recording's first two seconds, where the
    // segmenter's windows start inside the tone: the far end's turn holds it
    // whole only because the stand-in reads a window's edge as what is there.
    tamsu::testing::WhisperModelSpec model{tamsu::testing::whisper_minimal_dims()};
    model.scripted_tokens = 24;
    ASSERT_TRUE(tamsu::testing::write_whisper_model(home_ / "ggml-base.bin", model));
    model_ = file_bytes(home_ / "ggml-base.bin");
    model_sha_ = common::hex_encode(common::sha256(model_));
    write_catalogue("");
    const std::filesystem::path voices = home_ / "voice-models";
    std::filesystem::create_directories(voices);
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        voices,
        {{"pitch_variance", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
    env_["TAMSU_VOICEPRINT_DIR"] = voices.string();
    const std::filesystem::path diarizer = home_ / "live-diarizer";
    ASSERT_TRUE(tamsu::testing::run_program({TAMSU_LIVE_PYTHON, TAMSU_MAKE_SPEECH_MODELS,
                                             "diarizer", diarizer.string(), "--energy-slot",
                                             "--energy-threshold", "-9"}));
    env_["TAMSU_NEMOTRON3_DIAR_DIR"] = diarizer.string();
    // Two minutes of the voice, more than any one recording here takes.
    using voiceprints::testing::tone_track;
    auto written = sealfile::write_session_file_atomic(
        {home_ / "dana.wav", tone_track(120000, {{0, 120000, kDanaHz}}), 16000});
    ASSERT_TRUE(written) << written.error().display_with_path();
  }

  // A finished session whose cluster 1 is Dana's voice, enrolled from it as
  // the speaker chip's "save voiceprint" does.
  void enroll_dana(const std::filesystem::path& sessions) {
    const char* id = "tamsu-1700000000";
    {
      diarize::testing::SessionFixture session(home_ / "staging" / id);
      std::vector<voiceprints::testing::ToneSpan> far;
      std::vector<records::Segment> segments;
      for (std::uint32_t turn = 0; turn < 6; ++turn) {
        const std::uint32_t start = 1000 + 4500 * turn;
        far.push_back({start, start + 3000, kDanaHz});
        segments.push_back(diarize::testing::spoken(start, start + 3000, 1U));
      }
      session.add_chunk(1, voiceprints::testing::tone_track(30000, {}),
                        voiceprints::testing::tone_track(30000, far));
      session.system_segments(0) = segments;
      session.manifest.diarization_id = "run-1";
      session.manifest.created_at_unix_seconds = 1700000000;
      session.manifest.finalized_at_unix_seconds = 1700000000;
      session.write();
    }
    if (HasFailure()) return;
    std::filesystem::rename(home_ / "staging" / id, sessions / id);
    const std::string enrolled = page_invoke(
        *driver_, "enroll_voiceprint_from_speaker",
        R"({req: {session_id: "tamsu-1700000000", cluster_id: 1, display_name: "Dana"}})");
    const std::string listed = page_invoke(*driver_, "list_voiceprints");
    ASSERT_NE(listed.find(R"("display_name":"Dana")"), std::string::npos) << enrolled;
  }

  // Whether the program the driver started still runs: a process of the
  // automation program whose environment names this test's home.
  bool program_running() const {
    const std::string own = home_.path().string() + "/";
    const std::filesystem::path program =
        std::filesystem::weakly_canonical(TAMSU_AUTOMATION_PROGRAM);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code link_error;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
      if (link_error || exe != program) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      const std::string variables((std::istreambuf_iterator<char>(in)), {});
      if (variables.find(own) != std::string::npos) return true;
    }
    return false;
  }

  // A low voice: the stand-in embedder tells tones apart by groups of ten
  // mel bands, and 300 Hz falls on the edge of two, where the level of the
  // capture tips it from one to the other.
  static constexpr double kDanaHz = voiceprints::testing::kLowVoice;
};

TEST_F(InterfaceWindowsLiveNames, TheFarEndIsNamedLiveAndTheNamesGoOnceTheSessionHasSpeakers) {
  WebDriver& driver = *driver_;
  walk_to_frame([&] {
    ASSERT_TRUE(
        driver.wait_until(css_present("[data-step=\"microphone\"] [role=\"meter\"]"), kStep));
  });
  if (HasFatalFailure()) return;
  auto status = json::parse_json(page_invoke(driver, "bootstrap_status"));
  ASSERT_TRUE(status && status->find("profile_dir") && status->find("profile_dir")->as_string());
  const std::filesystem::path sessions =
      std::filesystem::path(*status->find("profile_dir")->as_string()) / "sessions";
  enroll_dana(sessions);
  if (HasFatalFailure()) return;
  install_speech_model();
  // One decode thread keeps the live engine within bounds on a shared
  // build machine (see the live lines' walk).
  const std::string tuned = page_invoke(driver, "update_machine_settings",
                                        R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
  ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;

  auto play_dana = [&] {
    auto far_end = server_->play("t_out", home_ / "dana.wav");
    ASSERT_TRUE(far_end) << far_end.error();
    player_ = std::make_unique<tamsu::common::ChildProcess>(std::move(*far_end));
  };
  // The last "live-speakers" event of each track, for a walk that fails.
  (void)driver.execute(
      "window.liveSpeakersSeen = {};"
      "window.__TAMSU__.listen('live-speakers', (m) => {"
      "  const p = m.payload ?? m; window.liveSpeakersSeen[p.track] = p; })");
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "live-names-record-form");
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  play_dana();
  if (HasFatalFailure()) return;
  const std::string dana_line =
      "return [...document.querySelectorAll('.notebook__transcript .turn.them .who')]"
      ".some((w) => w.textContent.trim() === 'Dana')";
  const bool named = driver.wait_until(dana_line, std::chrono::seconds(30));
  shot("live-names-dana");
  auto shown =
      driver.execute("return document.querySelector('.notebook__transcript')?.innerText ?? ''");
  if (!named) {
    auto seen = driver.execute("return JSON.stringify(window.liveSpeakersSeen)");
    ADD_FAILURE() << "no line reads Dana: "
                  << (shown && shown->as_string() ? *shown->as_string() : "")
                  << "\nlast events: " << (seen && seen->as_string() ? *seen->as_string() : "");
  }

  FinishedRecording finished;
  finish_recording(driver, kStep, finished, [&] { shot("live-names-no-title"); });
  if (HasFatalFailure()) return;
  player_.reset();
  // Finalization labels the far end (Dana's voiceprint knows it) after it
  // has given the transcript its speakers, when the live names have served
  // and gone.
  const std::filesystem::path folder = sessions / finished.session;
  const std::string ask = fmt::format(R"({{sessionId: {}}})", js_string(finished.session));
  const std::string dana = R"("display_name":"Dana")";
  std::string speakers;
  for (int i = 0; i < 240; ++i) {
    speakers = page_invoke(driver, "list_session_speakers", ask);
    if (speakers.find(dana) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (speakers.find(dana) == std::string::npos) {
    // What the match had to go on: the live lines the transcript was made
    // of, and the far end's turns (the manifest's cluster_sample_spans).
    ADD_FAILURE() << "live lines: " << page_invoke(driver, "read_live_transcript", ask)
                  << "\nsession: " << page_invoke(driver, "read_session", ask);
  }
  ASSERT_NE(speakers.find(dana), std::string::npos)
      << "finalization did not label Dana: " << speakers;
  EXPECT_EQ(page_invoke(driver, "read_live_names", ask), "null");
  EXPECT_FALSE(std::filesystem::exists(folder / "live_speakers.system.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "live_speakers.mic.json"));

  // Quit while a second recording runs, its workers busy: the program ends
  // within the exit's bounds for them (3 s, 1 s and 3 s).
  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card [role=\"meter\"]"), "live-names-second-record-form");
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  play_dana();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const std::string main_window = shown_window();
  ASSERT_TRUE(testing::close_window_until(*desktop_, driver, main_window, button_present("Quit")));
  reach(button_present("Quit"), "live-names-quit-question");
  ASSERT_TRUE(program_running());
  const auto asked = std::chrono::steady_clock::now();
  click_button_that_ends_the_program(driver, "Quit");
  while (program_running() && std::chrono::steady_clock::now() - asked < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, std::chrono::seconds(7))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  driver_.reset();
}
#endif
#endif
#endif

}  // namespace
}  // namespace tamsu::shell
