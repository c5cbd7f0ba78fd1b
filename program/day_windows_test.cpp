// A user's day with one meeting, in the real program's window under Xvfb,
// driven by WebKitWebDriver as a user clicks and types, on a private sound
// server: the vault made on a fresh profile, a short meeting recorded with
// its live transcript and finished with its summary from a keyless local
// model server on 127.0.0.1, its far end's voice named at the finish and
// renamed later, the meeting named, tagged, noted and asked about while it
// runs, renamed, asked about again, exported, searched for, kept through a
// lock and an unlock, and deleted. After each step every other screen that shows the
// meeting is read again: the library's row, the search's hits and the
// meeting's page loaded afresh must all tell the same story.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/audio/virtual_sink.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "window_driving.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER && TAMSU_WINDOWS_TEST_WITH_VOICES
#include "tamsu/voiceprints/testing/voices.hpp"
#include "window_driving_speech.hpp"
#endif

#if TAMSU_WINDOWS_TEST_WITH_WHISPER && TAMSU_WINDOWS_TEST_WITH_VOICES
namespace tamsu::shell::day_windows {
namespace {

using namespace testing::window_test_names;
using testing::click_element;
using testing::FinishedRecording;

namespace fs = std::filesystem;

// WebDriver's Enter key (U+E007).
constexpr const char* kEnterKey = "\xEE\x80\x87";
constexpr const char* kPassphrase = "Otter Maple Lantern 9qz!";

class DayWindows : public testing::OwnDesktopTest {
 protected:
  DayWindows() : OwnDesktopTest("day-windows") {}

  void SetUp() override {
    provider_.set_models({"m"});
    provider_.set_chat_content(
        R"({"tldr":"The release ships on Friday.","decisions":["Ship on Friday"]})");
    provider_.set_stream_pieces({"It ships ", "on Friday."});
    testing::Environment env = {{"TAMSU_TEST_MODEL_CATALOGUE", (home_ / "catalogue.json").string()},
                                {"TAMSU_VOICEPRINT_DIR", (home_ / "voice-models").string()}};
    start_program_with_sound(
        TAMSU_AUTOMATION_PROGRAM, env,
        [this] {
          ASSERT_TRUE(testing::install_generated_speech_model(profile_.path() / "models",
                                                              home_ / "catalogue.json"));
          auto speech = tamsu::testing::synthesize_speech(
              home_.path(), "The quarterly numbers look good and we ship on Friday.", 0.2);
          ASSERT_TRUE(speech) << speech.error();
          // The tests' voice models, and the far end: one voice in three
          // turns, the first a second in.
          const fs::path voices = home_ / "voice-models";
          fs::create_directories(voices);
          ASSERT_TRUE(voiceprints::testing::write_voice_models(
              voices,
              {{"embedding", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
          std::vector<voiceprints::testing::ToneSpan> turns;
          for (std::uint32_t turn = 0; turn < 3; ++turn) {
            const std::uint32_t start = 1000 + 3500 * turn;
            turns.push_back({start, start + 3000, voiceprints::testing::kHighestVoice});
          }
          auto written = sealfile::write_session_file_atomic(
              {home_ / "far-end.wav", voiceprints::testing::tone_track(11500, turns), 16000});
          ASSERT_TRUE(written) << written.error().display_with_path();
        },
        testing::Motion::Reduced);
    if (HasFatalFailure()) return;
    // The vault made for this machine, as the first run makes it, the
    // speech model chosen, Nerd Mode on (the vault's lock is there) and
    // the local server as the AI provider.
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep, [this] {
      EXPECT_EQ(page_invoke(*driver_, "set_active_asr_model", R"({"id":"ggml-base.bin"})"), "null");
      const std::string tuned =
          page_invoke(*driver_, "update_machine_settings",
                      R"({"patch":{"nerd_mode":true,"asr":{"whisper":{"threads":1}}}})");
      EXPECT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
      testing::use_local_provider(*driver_, provider_.base_url());
    });
  }

  void TearDown() override {
    player_.reset();
    far_end_.reset();
    OwnDesktopTest::TearDown();
  }

  std::string row() const {
    return "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(session_) + "]";
  }

  std::string text_of(const std::string& css) {
    return answer_text(driver_->execute("return document.querySelector(" + js_string(css) +
                                        ")?.textContent ?? null"));
  }

  void open_meeting() {
    click_css(*driver_, ".rail [data-nav=\"library\"]");
    ASSERT_TRUE(driver_->wait_until(css_present(row()), kStep)) << session_;
    click_css(*driver_, row());
    ASSERT_TRUE(driver_->wait_until(
        css_present(".detail[data-session=" + js_string(session_) + "] h2.summary-pane__title"),
        kStep));
  }

  // The page loaded afresh, on the library.
  void reload() {
    ASSERT_TRUE(driver_->execute("window.beforeReload = true; location.reload(); return true"));
    ASSERT_TRUE(driver_->wait_until("return !window.beforeReload && !!document.querySelector(" +
                                        js_string(".rail [data-nav=\"library\"]") + ")",
                                    kStep));
  }

  // Types `words` into the Search page's box afresh; the hits' count and
  // titles once the count shows `count`, kept as the screen `name`.
  void search_for(const std::string& words, const std::string& count, const std::string& name) {
    click_css(*driver_, ".rail [data-nav=\"search\"]");
    const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
    ASSERT_TRUE(driver_->wait_until(css_present(box), kStep));
    ASSERT_TRUE(
        driver_->execute("document.querySelector(" + js_string(box) + ").select(); return true"));
    append_text(*driver_, box, words);
    // A hit counts once it marks the words typed: the count of the search
    // before may still be shown.
    const std::string marked =
        "[...document.querySelectorAll('.search-hit mark')].some((m) => "
        "m.textContent.toLowerCase() === " +
        js_string(words) + ".toLowerCase())";
    const bool shown = driver_->wait_until(
        "return document.querySelector('[data-testid=\"search-count\"]')?.textContent === " +
            js_string(count) + (count == "0 matches" ? "" : " && " + marked),
        kStep);
    shot(shown ? name : name + "-not-reached");
    EXPECT_TRUE(shown) << words << ": " << text_of("[data-testid=\"search-count\"]") << " "
                       << answer_text(driver_->execute(
                              "return [...document.querySelectorAll('.search-hit')]"
                              ".map((h) => h.textContent)"));
  }

  std::string hit_titles() {
    return answer_text(driver_->execute(
        "return [...document.querySelectorAll('.search-hit__title')].map((t) => t.textContent)"
        ".join('|')"));
  }

  // In the label dialog open: the name `name` typed over the one there,
  // then saved.
  void name_speaker(const std::string& name) {
    const std::string field = "[data-dialog=\"label-speaker\"] input[type=\"text\"]";
    ASSERT_TRUE(driver_->wait_until(css_present(field), kStep));
    ASSERT_TRUE(
        driver_->execute("document.querySelector(" + js_string(field) + ").select(); return true"));
    append_text(*driver_, field, name);
    shot("day-label-" + name);
    click_element(*driver_, "xpath",
                  "//*[@data-dialog='label-speaker']//button[normalize-space()='Save']");
    ASSERT_TRUE(
        driver_->wait_until("return !document.querySelector('[data-dialog=\"label-speaker\"]')",
                            std::chrono::seconds(30)));
  }

  // Settings → Tags and Storage count `meetings` meetings.
  void settings_say(int meetings) {
    const std::string sessions = meetings == 1 ? "1 session" : fmt::format("{} sessions", meetings);
    const std::string recordings =
        meetings == 1 ? "1 recording" : fmt::format("{} recordings", meetings);
    testing::open_settings_section(*driver_, "Tags", kStep);
    if (HasFatalFailure()) return;
    reach(text_present(sessions + " · no prompt"), fmt::format("day-tags-{}", meetings));
    testing::open_settings_section(*driver_, "Storage", kStep);
    if (HasFatalFailure()) return;
    reach(
        "return document.querySelector('[data-testid=\"storage-figures\"]')?.textContent"
        ".startsWith(" +
            js_string(recordings + " · ") + ")",
        fmt::format("day-storage-{}", meetings));
  }

  providers_http::testing::FakeProviderServer provider_;
  std::optional<tamsu::common::ChildProcess> player_;
  std::optional<tamsu::common::ChildProcess> far_end_;
  std::string session_;
};

TEST_F(DayWindows, OneMeetingReadsTheSameOnEveryScreenFromItsRecordingToItsDeletion) {
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  // Recorded: the speech into the microphone, its live lines on screen.
  click_css(driver, ".rail [data-nav=\"record\"]");
  ASSERT_TRUE(driver.wait_until(css_present(".record-card [role=\"meter\"]"), kStep));
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  auto played = sound_->play("t_mic_sink", home_ / "speech16k.wav");
  ASSERT_TRUE(played) << played.error();
  player_.emplace(std::move(*played));
  // The far end, straight into the program's capture sink.
  auto far_end = sound_->play(std::string(audio::kCaptureSinkName), home_ / "far-end.wav");
  ASSERT_TRUE(far_end) << far_end.error();
  far_end_.emplace(std::move(*far_end));
  reach(
      "return [...document.querySelectorAll('.notebook__transcript .turn:not(.turn--pause)')]"
      ".some((t) => t.textContent.trim() !== '')",
      "day-live-line", std::chrono::seconds(20));
  // Named, tagged and noted while it runs, in the live view.
  ASSERT_TRUE(driver.wait_until(css_present("input.notebook__title"), kStep));
  ASSERT_TRUE(
      driver.execute("document.querySelector('input.notebook__title').select(); return true"));
  append_text(driver, "input.notebook__title", std::string("Weekly launch") + kEnterKey);
  click_css(driver, ".notebook__tags .tag-combobox__input");
  append_text(driver, ".notebook__tags .tag-combobox__input", std::string("Roadmap") + kEnterKey);
  ASSERT_TRUE(driver.wait_until(css_present(".tag-combobox__form .color-picker"), kStep));
  testing::press_key(driver, kEnterKey);
  ASSERT_TRUE(
      driver.wait_until(css_present(".notebook__tags .tag-chip__name[title=\"Roadmap\"]"), kStep));
  click_css(driver, "textarea.notebook__notes");
  append_text(driver, "textarea.notebook__notes", "Ask about the marmalade budget");
  shot("day-live-named");
  // A question about it while it runs: one click on the chat's heading
  // opens it, the notes box still holding the focus (and its larger share
  // of the view).
  click_css(driver, "details.live-chat > summary");
  const std::string field = ".chat-panel textarea[aria-label=\"Ask about this meeting\"]";
  reach(css_present(".live-chat " + field), "day-live-chat-open");
  if (HasFatalFailure()) return;
  append_text(driver, ".live-chat " + field, "Who is on the call?");
  click_button(driver, "Send");
  const std::string bubbles =
      "const b = [...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent.trim());";
  reach(bubbles + "return b.length === 2 && b[1] === 'It ships on Friday.'", "day-live-chat");
  auto far_end_played = far_end_->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(far_end_played && far_end_played->success()) << "the far end's player did not end";
  FinishedRecording finished;
  testing::finish_recording(driver, kStep, finished);
  if (HasFatalFailure()) return;
  session_ = finished.session;
  EXPECT_EQ(finished.name, "Weekly launch");
  // The far end's voice is new: the toast asks for its name, given in its
  // prompt.
  const bool asked = driver.wait_until(
      "return window.statusToasts.some((t) => t.text.startsWith('Weekly launch is ready') && "
      "/ new voices? to label$/.test(t.text))",
      std::chrono::seconds(90));
  shot(asked ? "day-label-gate" : "day-label-gate-not-reached");
  ASSERT_TRUE(asked) << answer_text(driver.execute("return JSON.stringify(window.statusToasts)"));
  click_element(driver, "xpath",
                "//*[@data-toast-id='session-status']//button[normalize-space()='Label speakers']");
  const std::string voice =
      "//*[@data-dialog='label-speakers']//button[contains(@class, 'speaker-row__name') and "
      "starts-with(normalize-space(), 'Person')]";
  ASSERT_TRUE(driver.wait_until("return !!document.evaluate(" + js_string(voice) +
                                    ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
                                    "null).singleNodeValue",
                                kStep));
  click_element(driver, "xpath", voice);
  name_speaker("Priya");
  if (HasFatalFailure()) return;
  click_css(driver, "[data-dialog=\"label-speakers\"] .modal__actions button");
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-dialog=\"label-speakers\"]')", kStep));
  const bool ready = driver.wait_until("return window.statusToasts.some((t) => t.text.startsWith(" +
                                           js_string(finished.name + " ready ✓") + "))",
                                       std::chrono::seconds(90));
  shot(ready ? "day-ready" : "day-ready-not-reached");
  ASSERT_TRUE(ready) << answer_text(driver.execute("return JSON.stringify(window.statusToasts)"));

  // The library's row: its title, a duration and its tag.
  reach(css_present(row()), "day-library-row");
  EXPECT_EQ(text_of(row() + " .session-row__name"), "\"Weekly launch\"");
  EXPECT_TRUE(
      driver.wait_until(css_present(row() + " .session-row__tagdot[title=\"Roadmap\"]"), kStep));
  // The far end's 11.5 s and the stop's moment.
  const std::string duration = text_of(row() + " .session-row__dur");
  EXPECT_TRUE(duration.starts_with("\"0:1")) << duration;

  // Opened: its summary, then renamed from its title.
  open_meeting();
  if (HasFatalFailure()) return;
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  reach(text_present("The release ships on Friday."), "day-summary");
  click_css(driver, "h2.summary-pane__title");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Title\"]"), kStep));
  ASSERT_TRUE(driver.execute(
      "document.querySelector('input[aria-label=\"Title\"]').select(); return true"));
  append_text(driver, "input[aria-label=\"Title\"]", std::string("Launch sync") + kEnterKey);
  reach(
      "return document.querySelector('h2.summary-pane__title')?.textContent === 'Launch sync' && "
      "document.querySelector(" +
          js_string(row() + " .session-row__name") + ")?.textContent === 'Launch sync'",
      "day-renamed");

  // The notes and the tag the live view took.
  EXPECT_TRUE(
      driver.wait_until(css_present(".detail__tags .tag-chip__name[title=\"Roadmap\"]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  reach(text_present("Ask about the marmalade budget"), "day-notes");

  // Settings counts the meeting: its tag's sessions and the recordings
  // Storage holds.
  settings_say(1);
  if (HasFatalFailure()) return;
  open_meeting();
  if (HasFatalFailure()) return;

  // The far end's speaker renamed from Participants.
  click_css(driver, ".detail-tabs__tab[data-tab=\"participants\"]");
  const std::string priya =
      "//button[contains(@class, 'speaker-row__name') and normalize-space()='Priya']";
  ASSERT_TRUE(driver.wait_until("return !!document.evaluate(" + js_string(priya) +
                                    ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
                                    "null).singleNodeValue",
                                kStep));
  click_element(driver, "xpath", priya);
  name_speaker("Priya Raman");
  if (HasFatalFailure()) return;
  reach(
      "return [...document.querySelectorAll('[data-panel=\"speakers\"] .speaker-row__name')]"
      ".some((n) => n.textContent.trim() === 'Priya Raman')",
      "day-participants");
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string names =
      "[...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn.them .who')]"
      ".map((w) => w.firstChild.textContent.trim())";
  reach("const n = " + names + "; return n.length > 0 && n.every((w) => w === 'Priya Raman')",
        "day-transcript-renamed");

  // Its chat holds the question asked while it ran, and takes another.
  click_css(driver, ".detail [data-tab=\"chat\"]");
  ASSERT_TRUE(driver.wait_until(css_present(".detail " + field), kStep));
  EXPECT_TRUE(driver.wait_until(bubbles + "return b.length === 2 && b[0] === 'Who is on the call?'",
                                kStep));
  append_text(driver, ".detail " + field, "When does it ship?");
  click_button(driver, "Send");
  const std::string four =
      bubbles +
      "return b.length === 4 && b[0] === 'Who is on the call?' && b[2] === 'When does it ship?' && "
      "b[3] === 'It ships on Friday.'";
  reach(four, "day-chat");

  // Exported: the new title, the notes and the summary.
  const fs::path exported = home_ / "exports" / "launch.md";
  fs::create_directories(exported.parent_path());
  click_button(driver, "Action▾");
  ASSERT_TRUE(driver.wait_until(button_present("⇩ Export .md"), kStep));
  click_button(driver, "⇩ Export .md");
  testing::answer_file_chooser(*desktop_, home_ / "x11.out", exported);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 100 && !fs::exists(exported); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::is_regular_file(exported));
  {
    std::ifstream in(exported);
    const std::string markdown((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(markdown.starts_with("# Launch sync\n")) << markdown;
    EXPECT_NE(markdown.find("marmalade"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("The release ships on Friday."), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Priya Raman"), std::string::npos) << markdown;
  }

  EXPECT_EQ(answer_text(driver.execute("return JSON.stringify(window.pageErrors)")), "\"[]\"");

  // The meeting's page loaded afresh tells the same.
  reload();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.execute(testing::kFollowStatusToast));
  open_meeting();
  if (HasFatalFailure()) return;
  EXPECT_EQ(text_of("h2.summary-pane__title"), "\"Launch sync\"");
  EXPECT_TRUE(
      driver.wait_until(css_present(".detail__tags .tag-chip__name[title=\"Roadmap\"]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  EXPECT_TRUE(driver.wait_until(text_present("marmalade budget"), kStep));
  click_css(driver, ".detail [data-tab=\"chat\"]");
  EXPECT_TRUE(driver.wait_until(four, kStep));
  shot("day-reloaded");
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach("const n = " + names + "; return n.length > 0 && n.every((w) => w === 'Priya Raman')",
        "day-reloaded-transcript");

  // Search finds it by what each step gave it, under its new title.
  struct Found {
    const char* words;
    const char* name;
  };
  for (const Found& found :
       {Found{"Launch", "day-search-title"}, Found{"marmalade", "day-search-notes"},
        Found{"hello", "day-search-transcript"}, Found{"Friday", "day-search-summary"},
        Found{"Raman", "day-search-speaker"}}) {
    search_for(found.words, "1 match", found.name);
    EXPECT_EQ(hit_titles(), "\"Launch sync\"") << found.words;
  }

  // Filtered by the person the far end's voice now names.
  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  ASSERT_TRUE(driver.wait_until(css_present(box), kStep));
  ASSERT_TRUE(
      driver.execute("document.querySelector(" + js_string(box) + ").select(); return true"));
  append_text(driver, box, "\xEE\x80\x83");
  click_button(driver, "Filters ▾");
  const std::string person =
      "//button[contains(@class, 'tag-chip') and normalize-space()='○ Priya Raman']";
  ASSERT_TRUE(driver.wait_until("return !!document.evaluate(" + js_string(person) +
                                    ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
                                    "null).singleNodeValue",
                                kStep));
  click_element(driver, "xpath", person);
  // Found by the filter alone: the row says so (the hits of the words
  // searched before carry a snippet).
  reach(
      "return document.querySelector('[data-testid=\"search-count\"]')?.textContent === "
      "'1 match' && document.querySelector('.search-hit__title')?.textContent === 'Launch sync' "
      "&& document.querySelector('.search-hit')?.textContent.includes('matched on metadata')",
      "day-search-person");
  click_button(driver, "Hide filters ▴");

  // Locked with a passphrase and opened again: the same row.
  testing::open_settings_section(driver, "Profile", kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(button_present("Add a passphrase…"), kStep));
  click_button(driver, "Add a passphrase…");
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"New passphrase\"]", kPassphrase);
  append_text(driver, "[data-form=\"add\"] input[placeholder=\"Confirm passphrase\"]", kPassphrase);
  click_button(driver, "Add passphrase");
  ASSERT_TRUE(driver.wait_until(text_present("✓ Passphrase added"), std::chrono::seconds(30)));
  click_button(driver, "Lock vault now");
  reach(css_present("[data-gate=\"unlock\"]"), "day-locked");
  append_text(driver, "#unlock-passphrase", kPassphrase);
  click_button(driver, "Unlock");
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"library\"]"), kStep));
  click_css(driver, ".rail [data-nav=\"library\"]");
  reach("return document.querySelector(" + js_string(row() + " .session-row__name") +
            ")?.textContent === 'Launch sync' && !!document.querySelector(" +
            js_string(row() + " .session-row__tagdot[title=\"Roadmap\"]") + ")",
        "day-unlocked");
  open_meeting();
  if (HasFatalFailure()) return;
  // Its audio plays again under the reopened vault.
  reach("return document.querySelector('.detail audio.playback__audio')?.duration > 5",
        "day-unlocked-player");
  search_for("marmalade", "1 match", "day-search-after-unlock");

  // Deleted: gone from the library and from the search.
  open_meeting();
  if (HasFatalFailure()) return;
  testing::delete_shown_meeting(driver, kStep);
  if (HasFatalFailure()) return;
  reach("return !document.querySelector(" + js_string(row()) + ")", "day-deleted");
  EXPECT_FALSE(fs::exists(profile_.path() / "sessions" / session_));
  settings_say(0);
  if (HasFatalFailure()) return;
  for (const char* words : {"marmalade", "Launch", "Raman"})
    search_for(words, "0 matches", fmt::format("day-search-deleted-{}", words));
  EXPECT_EQ(answer_text(driver.execute("return JSON.stringify(window.pageErrors)")), "\"[]\"");
}

}  // namespace
}  // namespace tamsu::shell::day_windows
#endif
