// The workflow rows in the real program, called through the main page's
// bridge as the interface calls them: WebKitWebDriver starts
// `tamsu-automation` in a private X server on a profile in a temporary
// folder; the output folder is picked in the desktop's folder chooser,
// typed through xdotool.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/records/workflows.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include "window_driving_speech.hpp"
#endif

namespace tamsu::shell {
namespace {

using testing::button_present;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::Environment;
using testing::fill_field;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::save_screenshot;
using testing::shots_folder;
using testing::text_present;
using testing::WebDriver;

namespace fs = std::filesystem;

using testing::kStep;

std::string upsert_args(const std::string& id, const fs::path& folder) {
  return R"({"req":{"id":)" + js_string(id) +
         R"(,"name":"Notes out","enabled":true,"trigger":"finalized",)"
         R"("condition":{"type":"any","children":[{"type":"has_tag","tag_id":"t1"}]},)"
         R"("actions":[{"type":"run_prompt","prompt_id":"builtin:tamsu",)"
         R"("send_to_integration":null,"write_to_dir":)" +
         js_string(folder.string()) + R"(}],"created_at_unix_seconds":0}})";
}

class WorkflowWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software, motion());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    env_ = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    before_program();
    if (HasFatalFailure()) return;
    start_program();
  }
  // Runs once the desktop is up, before the program starts.
  virtual void before_program() {}
  // A case that records stills the page's pulsing marks: on the desktop's
  // software GL they keep a processor drawing frames for as long as the
  // recording lasts (the animated recording screens are the windows
  // program's cases).
  virtual testing::Motion motion() const { return testing::Motion::Default; }
  // The program goes before its sound server.
  void TearDown() override {
    player_.reset();
    driver_.reset();
    sound_.reset();
    desktop_.reset();
  }
  void start_program() {
    driver_.reset();
    // A program before this one may still be stopping its services.
    ASSERT_TRUE(testing::until_the_profile_is_free(profile_.path(), std::chrono::seconds(60)))
        << "the program before still holds the profile";
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(
        "return !!document.querySelector('[data-testid=\"build-stamp\"]')", kStep))
        << "the main page did not load";
  }
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return page_invoke(*driver_, command, args);
  }
  // The desktop's folder chooser answered with `folder` until the page
  // holds the pick's answer.
  void answer_folder_chooser(const fs::path& folder) {
    testing::answer_folder_chooser(*desktop_, *driver_, home_.path() / "x11.out", folder,
                                   "return window.__pick !== null");
  }
  std::string stored() const {
    std::ifstream in(profile_.path() / "workflows.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  Environment env_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> sound_;
  std::unique_ptr<common::ChildProcess> player_;
  std::unique_ptr<WebDriver> driver_;
};

// A private sound server with a fake microphone, some ten seconds of one
// voice to play into it, and a generated Whisper model (its decoder
// scripted, so it writes a few words of any speech) installed in the
// profile as the catalogue's "ggml-base.bin".
class WorkflowWindowsWithSound : public WorkflowWindows {
 protected:
  testing::Motion motion() const override { return testing::Motion::Reduced; }
  void before_program() override {
    sound_ = testing::start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(sound_);
    auto speech = tamsu::testing::synthesize_speech(
        home_.path(), "We plan the sprint today. We ship the release on Friday.", 0.2);
    ASSERT_TRUE(speech) << speech.error();
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
    ASSERT_TRUE(testing::install_generated_speech_model(profile_.path() / "models",
                                                        home_.path() / "catalogue.json"));
#else
    std::ofstream(home_.path() / "catalogue.json") << R"({"models":[]})";
#endif
    env_["TAMSU_TEST_MODEL_CATALOGUE"] = (home_.path() / "catalogue.json").string();
  }

  // Plays the speech into the fake microphone, from the start.
  void speak() {
    player_.reset();
    auto player = sound_->play("t_mic_sink", home_.path() / "speech16k.wav");
    ASSERT_TRUE(player) << player.error();
    player_ = std::make_unique<common::ChildProcess>(std::move(*player));
  }
};

TEST_F(WorkflowWindows, APickedOutputFolderIsApprovedAndKeptAcrossARestart) {
  ASSERT_EQ(invoke("init_vault_machine_mode"), "null");
  const fs::path out = home_.path() / "workflow-notes";
  const fs::path other = home_.path() / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(other);

  // The pick waits for the chooser: started from the page, which keeps
  // its answer, while this test answers the chooser.
  ASSERT_TRUE(
      driver_->execute("window.__pick = null; window.__TAMSU__.invoke('pick_directory', "
                       "{purpose: 'workflow-output'}).then((v) => { window.__pick = {value: v}; }, "
                       "(e) => { window.__pick = {rejected: e}; }); return true"));
  // The chooser's title bar says what it picks.
  const fs::path scratch = home_.path() / "x11.out";
  const std::string chooser = testing::chooser_window(*desktop_, scratch);
  ASSERT_FALSE(chooser.empty()) << "no folder chooser took the focus";
  EXPECT_EQ(testing::xdotool_lines(*desktop_, scratch, {"getwindowname", chooser}),
            std::vector<std::string>{"Choose a folder"});
  answer_folder_chooser(out);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_->wait_until("return window.__pick !== null", kStep));
  auto answer = driver_->execute("return window.__pick");
  ASSERT_TRUE(answer);
  const std::string picked = answer->find("value") ? testing::answer_text(*answer->find("value"))
                                                   : testing::answer_text(*answer);
  ASSERT_EQ(picked, json::write_json_compact(json::JsonValue(out.string())));

  const std::string saved = invoke("workflow_upsert", upsert_args("", out));
  auto reply = json::parse_json(saved);
  ASSERT_TRUE(reply && reply->find("id")) << saved;
  const std::string id = *reply->find("id")->as_string();
  EXPECT_EQ(id.size(), 36u);

  // The pick was used up, and another folder was never picked.
  const std::string refused = invoke("workflow_upsert", upsert_args(id, other));
  EXPECT_NE(refused.find("the folder was not chosen in the folder picker"), std::string::npos)
      << refused;

  const std::string listed = invoke("workflows_list");
  ASSERT_TRUE(listed.starts_with("[{")) << listed;
  start_program();
  if (HasFatalFailure()) return;
  EXPECT_EQ(invoke("workflows_list"), listed);
  // The file keeps the pretty layout its own writer gives it.
  const std::string text = stored();
  auto file = records::deserialize_workflows_file(text);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(text, records::serialize_workflows_file(*file));
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"workflows\": [\n    {\n"));
  ASSERT_EQ(file->workflows.size(), 1u);
  EXPECT_EQ(file->workflows[0].id, id);

  // The same folder again needs no pick: its approval outlived the restart.
  EXPECT_TRUE(json::parse_json(invoke("workflow_upsert", upsert_args(id, out)))->find("id"));

  ASSERT_EQ(invoke("lock_vault"), "null");
  const std::string locked = invoke("workflow_upsert", upsert_args(id, out));
  EXPECT_NE(locked.find("VaultLocked"), std::string::npos) << locked;
  start_program();
  if (HasFatalFailure()) return;
  EXPECT_EQ(invoke("workflow_delete", R"({"id":)" + js_string(id) + "}"), "null");
  EXPECT_EQ(invoke("workflows_list"), "[]");
}

// A workflow made on the Workflows page by clicks runs when its meeting is
// deleted: the webhook hears the notice, and History shows the run and its
// step. Then the editor's road: a finalized workflow with a condition and a
// prompt into a folder picked in the chooser, which a recording titled
// "Sprint plan" runs when it is finished and summarized (its toasts, its
// History row and step, the analysis written into the folder, 0600); the
// first workflow switched off moves below it; the prompt refused on
// "Recording deleted"; both deleted through their row menus.
TEST_F(WorkflowWindowsWithSound, AWorkflowMadeOnThePageRunsAndShowsInHistory) {
  ASSERT_EQ(invoke("init_vault_machine_mode"), "null");
  http::testing::TestServer hook({.tls = false});
  hook.serve("/hook", {.body = "ok"});
  const std::string destination = invoke(
      "upsert_integration",
      R"({"req":{"id":null,"name":"Team hook","enabled":true,"webhook_url":)" +
          js_string(hook.url("/hook")) +
          R"(,"auth":{"type":"none"},"payloads":{"summary":false,"notes":true,"transcript":false}}})");
  ASSERT_NE(destination.find("Team hook"), std::string::npos) << destination;
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(*driver_));
  // Past the terms and the first run, as a user who took them.
  // The frame with Nerd Mode's rail.
  testing::pass_first_run(
      *driver_, profile_.path(), kStep, {},
      "return !window.beforeReload && !!document.querySelector('.rail [data-nav=\"tasks\"]')");
  const fs::path shots = shots_folder("workflows-windows");
  const auto reach = [&](const std::string& condition, const std::string& what,
                         std::chrono::milliseconds limit = kStep) {
    ASSERT_TRUE(driver_->wait_until(condition, limit)) << what;
  };
  const auto choose = [&](const std::string& select, const std::string& option) {
    click_css(*driver_, "button[aria-label=\"" + select + "\"]");
    click_element(*driver_, "xpath", "//li[@role='option'][normalize-space()='" + option + "']");
  };

  // From the rail to a new workflow's editor, its name typed and its
  // trigger chosen, once the page shows `shown`.
  const auto new_workflow = [&](const std::string& shown, const std::string& name,
                                const std::string& trigger) {
    click_css(*driver_, ".rail [data-nav=\"tasks\"]");
    reach(text_present(shown), "the Workflows page");
    click_element(*driver_, "xpath", testing::button_xpath("New workflow"));
    reach(css_present("input[aria-label=\"Name\"]"), "the editor");
    fill_field(*driver_, "input[aria-label=\"Name\"]", name);
    choose("Trigger", trigger);
  };

  new_workflow("No workflows yet", "Tell the team", "Recording deleted");
  click_element(*driver_, "xpath", testing::button_xpath("+ step"));
  click_element(*driver_, "xpath", testing::button_xpath("Send to destination"));
  reach(text_present("Send to"), "the step");
  save_screenshot(*driver_, shots, "editor");
  click_element(*driver_, "xpath", testing::button_xpath("Save"));
  reach(text_present("When recording deleted \u00b7 every recording \u00b7 1 step"),
        "the saved workflow's line");
  save_screenshot(*driver_, shots, "list");

  const std::string created =
      invoke("create_note_session", R"({"req":{"title":"Sprint plan","notes_md":"Plan it."}})");
  auto id = json::parse_json(created);
  ASSERT_TRUE(id && id->as_string()) << created;
  ASSERT_EQ(invoke("delete_session", R"({"sessionId":)" + js_string(*id->as_string()) + "}"),
            "null");

  click_css(*driver_, ".rail [data-nav=\"history\"]");
  reach(css_present("tr[data-kind=\"run\"]"), "the run in History");
  reach(text_present("Tell the team"), "the run's workflow");
  click_element(*driver_, "xpath", "//tr[@data-kind='run']/td[3]");
  reach(text_present("Send to Team hook"), "the run's step");
  save_screenshot(*driver_, shots, "history");
  EXPECT_TRUE(driver_->wait_until(text_present("OK"), kStep));
  // Two entries are all there is: nothing more to load is offered.
  EXPECT_FALSE(driver_->wait_until(button_present("Load more"), std::chrono::milliseconds(0)));
  auto requests = hook.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("event":"deleted")"), std::string::npos) << requests[0].body;

  // A finalized workflow with a title condition and a prompt written into a
  // folder picked in the desktop's chooser.
  const fs::path notes = home_.path() / "plan-notes";
  fs::create_directories(notes);
  new_workflow("Tell the team", "Plan notes", "Recording finalized");
  click_element(*driver_, "xpath", testing::button_xpath("+ condition"));
  reach(css_present("input[aria-label=\"Condition value\"]"), "the condition");
  fill_field(*driver_, "input[aria-label=\"Condition value\"]", "plan");
  click_element(*driver_, "xpath", testing::button_xpath("+ step"));
  click_element(*driver_, "xpath", testing::button_xpath("Run prompt"));
  reach(css_present("button[aria-label=\"Prompt\"]"), "the prompt step");
  click_css(*driver_, "button[aria-label=\"Prompt\"]");
  click_element(*driver_, "xpath", "(//li[@role='option'])[1]");
  click_element(*driver_, "xpath", testing::button_xpath("Choose folder\u2026"));
  answer_folder_chooser(notes);
  if (HasFatalFailure()) return;
  reach(text_present(notes.string()), "the picked folder");
  save_screenshot(*driver_, shots, "editor-prompt");
  click_element(*driver_, "xpath", testing::button_xpath("Save"));
  reach(text_present("When recording finalized \u00b7 1 condition \u00b7 1 step"),
        "the finalized workflow's line");
  EXPECT_NE(stored().find(notes.string()), std::string::npos);

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
  // A recording titled "Sprint plan", finished and summarized, runs it: the
  // scripted server is the keyless provider of the summary and the prompt.
  providers_http::testing::FakeProviderServer provider;
  provider.set_chat_content_when("exec_summary",
                                 R"({"exec_summary":"Plan the sprint.","sections":[]})");
  provider.set_chat_content(R"({"tldr":"We plan the sprint.","decisions":["Ship on Friday"]})");
  ASSERT_EQ(
      invoke("set_provider",
             fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}","model":"m"}}}})",
                         provider.base_url())),
      "null");
  ASSERT_EQ(invoke("set_ai_provider", R"({"provider":"ollama"})"), "null");
  ASSERT_EQ(invoke("set_active_asr_model", R"({"id":"ggml-base.bin"})"), "null");
  // One decoding thread keeps the generated model's runs short on a busy
  // machine.
  const std::string tuned =
      invoke("update_machine_settings", R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
  ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
  ASSERT_TRUE(driver_->execute(
      "window.workflowToasts = [];"
      "new MutationObserver(() => {"
      "  for (const t of document.querySelectorAll('.bgfin-toast .bgfin-text')) {"
      "    const text = t.textContent;"
      "    if (!window.workflowToasts.includes(text)) window.workflowToasts.push(text);"
      "  }"
      "}).observe(document.body, {subtree: true, childList: true, characterData: true});"
      "return true;"));
  click_css(*driver_, ".rail [data-nav=\"record\"]");
  // The form puts its default title in once the core answers; a title typed
  // into the field emptied before that answer would follow the default.
  reach("return document.querySelector('input[placeholder=\"Meeting title\"]')?.value !== ''",
        "the record form");
  fill_field(*driver_, "input[placeholder=\"Meeting title\"]", "Sprint plan");
  click_element(*driver_, "xpath", testing::button_xpath("\u25cf Start recording"));
  reach(css_present(".notebook"), "the live view");
  speak();
  if (HasFatalFailure()) return;
  reach(
      "const t = document.querySelector('[data-testid=\"live-clock\"]')?.textContent ?? '';"
      "return t.split(':').map(Number).reduce((a, b) => a * 60 + b, 0) >= 10",
      "ten seconds recorded", std::chrono::seconds(40));
  testing::FinishedRecording finished;
  testing::finish_recording(*driver_, kStep, finished);
  if (HasFatalFailure()) return;
  EXPECT_EQ(finished.name, "Sprint plan");
  const std::string toast_seen =
      "return window.workflowToasts.some((t) => t.startsWith("
      "'Plan notes') && t.includes(";
  reach(toast_seen + "'step 1 of 1: Run prompt: '))", "the run's toast", std::chrono::seconds(180));
  reach(toast_seen + "'Workflow completed.'))", "the run's end", std::chrono::seconds(60));
  save_screenshot(*driver_, shots, "run-toast");
  // The recording's own finish goes on after the run; its last toast ends
  // the toasts this recording brings.
  reach("return window.workflowToasts.some((t) => t.startsWith('Sprint plan ready'))",
        "the recording's end", std::chrono::seconds(60));

  click_css(*driver_, ".rail [data-nav=\"history\"]");
  const std::string row = "//tr[@data-kind='run'][td[normalize-space()='Sprint plan']]";
  reach("return !!document.evaluate(" + js_string(row + "[td[normalize-space()='Plan notes']]") +
            ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
        "the recording's run in History");
  EXPECT_TRUE(driver_->wait_until(
      "return document.evaluate(" + js_string(row) +
          ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue"
          ".textContent.includes('1 step')",
      kStep));
  click_element(*driver_, "xpath", row + "/td[3]");
  reach(text_present("Run prompt: "), "the run's step");
  save_screenshot(*driver_, shots, "history-recording-run");
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(notes)) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  const std::string file = written[0].filename().string();
  EXPECT_NE(file.find("-Sprint-plan-" + finished.session + "-"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with(".md")) << file;
  // The file holds the analysis the run kept with the session, exactly.
  auto analysis =
      json::parse_json(invoke("analysis_load", R"({"sessionId":)" + js_string(finished.session) +
                                                   R"(,"promptId":"builtin:tamsu"})"));
  ASSERT_TRUE(analysis && analysis->find("markdown") && analysis->find("markdown")->as_string());
  std::ifstream out(written[0], std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(out)), {});
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept, *analysis->find("markdown")->as_string());
  EXPECT_EQ(fs::status(written[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  click_css(*driver_, ".rail [data-nav=\"tasks\"]");
  reach(text_present("When recording finalized \u00b7 1 condition \u00b7 1 step"),
        "the Workflows page after the run");
#endif

  // The toasts go before the clicks below: the page's column ends above
  // them, so one that comes or goes (8 s after it was shown) moves the
  // buttons, and a click sent at that moment lands beside its button (the
  // editor's Cancel on the step above it, say).
  ASSERT_TRUE(driver_->execute(
      "for (const b of document.querySelectorAll('.toast-dismiss')) b.click(); return true;"));
  reach("return !document.querySelector('.bgfin-toast')", "the toasts dismissed");

  // Switched off, it moves below the other.
  const std::string order =
      "return [...document.querySelectorAll('.workflow-row__name')]"
      ".map((n) => n.textContent).join('|') === ";
  reach(order + js_string("Tell the team|Plan notes"), "both switched on, in the file's order");
  click_css(*driver_, "input[aria-label=\"Switch Tell the team on or off\"]");
  reach(order + js_string("Plan notes|Tell the team"), "the switched-off workflow below");
  save_screenshot(*driver_, shots, "list-switched-off");

  // A prompt step needs a transcript: on "Recording deleted" the editor
  // says so and will not save.
  const auto in_row = [](const std::string& name, const std::string& what) {
    return "//div[@data-workflow][.//span[normalize-space()='" + name + "']]" + what;
  };
  click_element(*driver_, "xpath", in_row("Plan notes", "//button[normalize-space()='Edit']"));
  reach(css_present("input[aria-label=\"Name\"]"), "the finalized workflow's editor");
  choose("Trigger", "Recording deleted");
  reach(text_present("Run-prompt steps need a transcript"), "the trigger's notice");
  EXPECT_TRUE(driver_->wait_until(
      "return document.querySelector('.workflow-editor__actions .btn--primary').disabled", kStep));
  save_screenshot(*driver_, shots, "editor-deleted-notice");
  click_element(*driver_, "xpath", testing::button_xpath("Cancel"));
  reach(text_present("When recording finalized \u00b7 1 condition \u00b7 1 step"),
        "the list unchanged");

  for (const char* name : {"Plan notes", "Tell the team"}) {
    click_element(*driver_, "xpath", in_row(name, "//button[@aria-label='Row actions']"));
    click_element(*driver_, "xpath", "//div[@role='menu']//button[normalize-space()='Delete']");
    reach(text_present(std::string("Delete \"") + name + "\"?"), "the delete question");
    EXPECT_TRUE(driver_->wait_until(
        text_present("The workflow is removed; past runs stay in History."), kStep));
    click_element(*driver_, "xpath",
                  "//div[contains(@class, 'modal')]//button[normalize-space()='Delete']");
    reach(
        "return !document.querySelector('.modal') && ![...document.querySelectorAll("
        "'.workflow-row__name')].some((n) => n.textContent === " +
            js_string(name) + ")",
        "the workflow gone");
  }
  reach(text_present("No workflows yet"), "no workflows");
  save_screenshot(*driver_, shots, "empty");
  EXPECT_EQ(invoke("workflows_list"), "[]");
}

}  // namespace
}  // namespace tamsu::shell
