// Session edits in the real program's windows, driven as a user drives
// them: WebKitWebDriver starts `tamsu-automation` in a private X server and
// session bus on a profile in a temporary folder, and every step is a
// click or a key on the page.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#include "window_driving_process.hpp"

namespace tamsu::shell {
namespace {

using testing::answer_text;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::Environment;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

namespace fs = std::filesystem;

using testing::kStep;
constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kChunkSeconds = 10;

// A track as the recorder leaves it, written outside the profile (so it
// stays plain: this process holds no key) and put in place.
void write_wav(const fs::path& path, const fs::path& scratch,
               const std::vector<std::int16_t>& samples) {
  fs::create_directories(scratch);
  const fs::path outside = scratch / "track.wav";
  auto written = sealfile::write_session_file_atomic({outside, samples, kRate});
  ASSERT_TRUE(written) << written.error().display();
  fs::create_directories(path.parent_path());
  fs::rename(outside, path);
}

class EditingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path(), Rendering::Software);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    env_ = {{"TAMSU_PROFILE_DIR", profile_.path().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // A sound server of its own, so the page's player has somewhere to play.
    sound_ = testing::start_test_sound_server(*desktop_, env_);
    ASSERT_TRUE(sound_);
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(driver_->wait_until(
        "return !!document.querySelector('[data-testid=\"build-stamp\"]')", kStep))
        << "the main page did not load";
  }

  void TearDown() override {
    driver_.reset();
    desktop_.reset();
    sound_.reset();
  }

  // A finished meeting of two 10 s chunks as the recorder and finalization
  // leave it: the tracks, the transcript with four turns, meeting.opus.
  void write_finished_meeting(const std::string& id) {
    const fs::path folder = profile_.path() / "sessions" / id;
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 1'700'000'000;
    manifest.finalized_at_unix_seconds = 1'700'000'030;
    manifest.sample_rate = kRate;
    manifest.channels = 1;
    manifest.title = "Budget review";
    std::vector<std::int16_t> meeting;
    records::SessionTranscript transcript;
    transcript.session_id = id;
    struct Said {
      std::uint32_t start_ms;
      const char* text;
    };
    const Said said[2][2] = {
        {{1000, "We open the budget review."}, {6000, "The numbers look fine."}},
        {{2000, "Anything else before we stop?"}, {6000, "The recorder kept running after."}}};
    for (std::uint32_t index = 1; index <= 2; ++index) {
      const std::string dir = fmt::format("chunks/{:04}/", index);
      std::vector<std::int16_t> mic(std::size_t{kRate} * kChunkSeconds);
      std::vector<std::int16_t> system(mic.size());
      for (std::size_t i = 0; i < mic.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        mic[i] = static_cast<std::int16_t>(5000 * std::sin(2 * M_PI * 330 * t));
        system[i] = static_cast<std::int16_t>(5000 * std::sin(2 * M_PI * 550 * t));
        meeting.push_back(mic[i]);
        meeting.push_back(system[i]);
      }
      write_wav(folder / (dir + "mic.wav"), home_ / "scratch", mic);
      write_wav(folder / (dir + "system.wav"), home_ / "scratch", system);
      records::ChunkManifest chunk;
      chunk.index = index;
      chunk.started_at_unix_seconds = 1'700'000'000 + (index - 1) * kChunkSeconds;
      chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + kChunkSeconds;
      chunk.duration_seconds = kChunkSeconds;
      chunk.mic_wav_relative = dir + "mic.wav";
      chunk.system_wav_relative = dir + "system.wav";
      chunk.mic_samples = mic.size();
      chunk.system_samples = system.size();
      manifest.chunks.push_back(chunk);
      records::ChunkTranscript text;
      text.chunk_index = index;
      const Said& me = said[index - 1][0];
      const Said& them = said[index - 1][1];
      text.tracks = {{records::TranscriptTrack::Mic,
                      chunk.mic_wav_relative,
                      {{me.start_ms, me.start_ms + 3000, me.text, {}, {}, {}, {}}}},
                     {records::TranscriptTrack::System,
                      chunk.system_wav_relative,
                      {{them.start_ms, them.start_ms + 3000, them.text, {}, {}, {}, {}}}}};
      transcript.chunks.push_back(text);
    }
    records::RecordingSegment segment;
    segment.started_at_unix_seconds = 1'700'000'000;
    segment.stopped_at_unix_seconds = 1'700'000'020;
    segment.first_chunk_index = 1;
    segment.last_chunk_index = 2;
    manifest.recording_segments = {segment};
    std::ofstream(folder / "manifest.json")
        << records::encode_session_manifest_pretty(manifest).value();
    const std::string text = records::serialize_session_transcript(transcript).value();
    std::ofstream(folder / "transcript.json") << text;
    std::ofstream(folder / "transcript.dedup.json") << text;
    // Encoded outside the profile, so it stays plain, then put in place.
    auto encoded = recording::encode_ogg_opus(meeting, 2, kRate, 24, home_ / "meeting.opus",
                                              home_ / "meeting.opus");
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    fs::copy_file(home_ / "meeting.opus", folder / "meeting.opus");
  }

  // The meeting in a sealing profile, its transcript.md as the finalization
  // renders it, and the frame as a user who has taken the terms, consent
  // and first run reaches it.
  void reach_finished_meeting(const std::string& id) {
    WebDriver& driver = *driver_;
    ASSERT_EQ(page_invoke(driver, "init_vault_machine_mode"), "null");
    write_finished_meeting(id);
    if (HasFatalFailure()) return;
    ASSERT_EQ(page_invoke(driver, "repair_session", R"({"sessionId":)" + js_string(id) + "}"), "1");
    testing::pass_first_run(driver, profile_.path(), kStep);
  }

  static std::string row_of(const std::string& id) {
    return "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
  }

  // The meeting's detail, opened from its row in the library as a user
  // opens it, until `shown` (its detail when not given) is on the page.
  void open_meeting(const std::string& id, std::string shown = {}) {
    WebDriver& driver = *driver_;
    if (shown.empty()) shown = ".detail[data-session=" + js_string(id) + "]";
    click_css(driver, ".rail [data-nav=\"library\"]");
    ASSERT_TRUE(driver.wait_until(css_present(row_of(id)), kStep));
    click_css(driver, row_of(id));
    ASSERT_TRUE(driver.wait_until(css_present(shown), kStep)) << shown;
  }

  // The seconds the detail's player reports once it has loaded its audio.
  double player_seconds() {
    WebDriver& driver = *driver_;
    const std::string loaded =
        "const a = document.querySelector('audio.playback__audio');"
        "return !!a && a.readyState >= 1 && a.duration > 0 && Number.isFinite(a.duration)";
    if (!driver.wait_until(loaded, kStep)) return -1;
    auto seconds =
        driver.execute("return document.querySelector('audio.playback__audio').duration");
    return seconds && seconds->as_f64() ? *seconds->as_f64() : -1;
  }

  // Where an element was first drawn, and where it is when clicked: the
  // middle of its box, as text.
  struct Place {
    std::string drawn;
    std::string now;
  };

  // Opens the library on its one meeting and clicks, with the pointer, the
  // element `css` finds where the first frame that holds it drew it (across
  // the middle, `down` of its height from its top), once the page has the
  // meeting's audio, as a quick user clicks what they saw. What the press
  // landed on is kept in `window.lastDown`.
  Place click_where_first_drawn(const std::string& css, double down = 0.5) {
    WebDriver& driver = *driver_;
    const std::string point =
        "[r.left + r.width / 2, r.top + r.height * " + fmt::format("{}", down) + "]";
    const std::string middle = "const r = document.querySelector(" + js_string(css) +
                               ").getBoundingClientRect(); return " + point;
    EXPECT_TRUE(driver.execute(
        "window.firstPlace = null;"
        "const look = () => {"
        "  const e = document.querySelector(" +
        js_string(css) +
        ");"
        "  if (!e) { requestAnimationFrame(look); return; }"
        "  const r = e.getBoundingClientRect();"
        "  window.firstPlace = " +
        point +
        ";"
        "};"
        "requestAnimationFrame(look);"
        "document.addEventListener('pointerdown', (e) => {"
        "  window.lastDown = [e.clientX, e.clientY, e.target.tagName, e.target.className];"
        "}, true);"
        "return true"));
    click_css(driver, ".rail [data-nav=\"library\"]");
    EXPECT_TRUE(driver.wait_until("return window.firstPlace !== null", kStep)) << css;
    EXPECT_GT(player_seconds(), 0.0) << "the page has no audio";
    auto first = driver.execute("return window.firstPlace");
    const json::JsonValue::List* seen = first ? first->as_list() : nullptr;
    EXPECT_TRUE(seen && seen->size() == 2u) << answer_text(first);
    if (!seen || seen->size() != 2u) return {};
    Place place{answer_text(first), answer_text(driver.execute(middle))};
    testing::click_at(driver, seen->at(0).as_f64().value_or(-1), seen->at(1).as_f64().value_or(-1));
    return place;
  }

  void shot(const std::string& name) {
    testing::settle(*driver_);
    testing::save_screenshot(*driver_, testing::shots_folder("editing-windows"), name);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  tamsu::testing::TempDir profile_{"tamsu-profile"};
  Environment env_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<tamsu::testing::PipeWireHarness> sound_;
  std::unique_ptr<WebDriver> driver_;
};

// Raw audio deleted from Storage leaves meeting.opus the only audio; a trim
// from the transcript's cut control then cuts that audio, which still plays,
// to the new end.
TEST_F(EditingWindows, ATrimAfterTheRawAudioWasDeletedStillPlaysToItsNewEnd) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  const fs::path folder = profile_.path() / "sessions" / id;

  // Settings → Storage: the meeting's raw audio cleared, typed DELETE.
  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
  click_element(driver, "xpath", "//button[contains(@class, 'settings-tab') and .='Storage']");
  ASSERT_TRUE(driver.wait_until(testing::button_present("Clear 1 recording…"), kStep));
  click_button(driver, "Clear 1 recording…");
  ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
  testing::append_text(driver, ".modal__typed input", "DELETE");
  click_button(driver, "Delete the audio");
  ASSERT_TRUE(driver.wait_until(text_present("Cleared audio from 1 session — freed "), kStep * 2));
  shot("storage-cleared");
  EXPECT_TRUE(fs::is_empty(folder / "chunks"));
  ASSERT_TRUE(fs::is_regular_file(folder / "meeting.opus"));

  // The meeting, its player and its transcript.
  open_meeting(id);
  if (HasFatalFailure()) return;
  EXPECT_NEAR(player_seconds(), 20.0, 0.3);
  // The page plays the bytes it holds: no decrypted copy of the meeting is
  // left in the program's playback folder, where a kill would leave it.
  const pid_t program = testing::program_pid(TAMSU_AUTOMATION_PROGRAM, profile_.path());
  ASSERT_GT(program, 0);
  // (The runtime folder's, or the shared-memory folder's where that one is
  // not memory-backed.)
  for (const fs::path& media :
       {fs::path(desktop_->environment().at("XDG_RUNTIME_DIR")) / "tamsu-media",
        fs::path(fmt::format("/dev/shm/tamsu-media-{}", ::geteuid()))}) {
    const fs::path copies = media / std::to_string(program);
    EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies)) << copies;
  }
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string turns = ".transcript-tab .turn";
  const std::string turn_texts =
      "return [...document.querySelectorAll(" + js_string(turns) + ")].map((e) => e.textContent)";
  const bool four = driver.wait_until(
      "return document.querySelectorAll(" + js_string(turns) + ").length === 4", kStep);
  shot("transcript-before");
  ASSERT_TRUE(four) << answer_text(driver.execute(turn_texts));

  // "Delete from here" on the second turn keeps it and what came before;
  // the next turn and all after it go.
  const std::string third = turns + ":nth-of-type(2)";
  ASSERT_TRUE(driver.execute("document.querySelector(" + js_string(third) +
                             ").scrollIntoView({block: 'center'}); return true"));
  testing::context_click(driver, third);
  ASSERT_TRUE(driver.wait_until(css_present(".ctx-menu"), kStep));
  shot("cut-menu");
  click_element(driver, "xpath",
                "//div[contains(@class,'ctx-menu')]//button[.='Delete from here']");
  ASSERT_TRUE(driver.wait_until(text_present("Delete everything after"), kStep));
  click_css(driver, ".modal button.btn--danger-solid");
  ASSERT_TRUE(driver.wait_until(text_present("Trimmed to "), kStep * 2));
  shot("trimmed");
  EXPECT_FALSE(driver.wait_until(text_present("Could not trim"), std::chrono::milliseconds(0)));
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelectorAll(" + js_string(turns) + ").length === 2", kStep))
      << answer_text(driver.execute(turn_texts));
  EXPECT_FALSE(driver.wait_until(text_present("Anything else before we stop?"),
                                 std::chrono::milliseconds(0)));

  // The meeting's audio is still there, as long as the trimmed meeting
  // (the manifest as the core reads it: the profile seals what it writes).
  auto view = json::parse_json(
      page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(id) + "}"));
  ASSERT_TRUE(view && view->find("manifest_json")) << "no session view";
  const json::JsonValue* chunks = view->find("manifest_json")->find("chunks");
  ASSERT_TRUE(chunks && chunks->as_list() && chunks->as_list()->size() == 2u);
  const json::JsonValue* samples = chunks->as_list()->at(1).find("mic_samples");
  ASSERT_TRUE(samples && samples->as_u64());
  const double kept = kChunkSeconds + static_cast<double>(*samples->as_u64()) / kRate;
  EXPECT_NEAR(kept, 12.0, 0.01) << "cut where the next turn starts";
  ASSERT_TRUE(fs::is_regular_file(folder / "meeting.opus"));
  // The player shows the new audio once the cut has reloaded it.
  bool reloaded = false;
  for (int i = 0; i < 50 && !reloaded; ++i) {
    reloaded = std::abs(player_seconds() - kept) < 0.3;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(reloaded) << "the player plays " << player_seconds() << " s, the meeting keeps "
                        << kept << " s";
  // And it plays to that end: from a second before it until it has ended.
  ASSERT_EQ(
      answer_text(driver.execute_async("const done = arguments[arguments.length - 1];"
                                       "const a = document.querySelector('audio.playback__audio');"
                                       "a.muted = true; a.currentTime = a.duration - 1;"
                                       "a.play().then(() => done(true), (e) => done(String(e)));")),
      "true");
  EXPECT_TRUE(driver.wait_until(
      "const a = document.querySelector('audio.playback__audio'); return a.ended", kStep))
      << answer_text(driver.execute(
             "const a = document.querySelector('audio.playback__audio');"
             "return [a.currentTime, a.duration, a.paused, a.error && a.error.code]"));
  auto at = driver.execute("return document.querySelector('audio.playback__audio').currentTime");
  ASSERT_TRUE(at && at->as_f64()) << answer_text(at);
  EXPECT_NEAR(*at->as_f64(), kept, 0.3);
  shot("played-to-the-end");
}

// A user renames the meeting (and thinks better of a second rename with
// Escape), writes notes, then splits the meeting at a turn: the source keeps
// its title, notes and the turns up to the cut, the new meeting holds the
// rest and plays its own length.
TEST_F(EditingWindows, ARenameNotesAndASplitAreKeptWhereTheUserPutThem) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  const auto manifest_title = [&](const std::string& session) {
    auto view = json::parse_json(
        page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(session) + "}"));
    const json::JsonValue* title =
        view && view->find("manifest_json") ? view->find("manifest_json")->find("title") : nullptr;
    return title && title->as_string() ? *title->as_string() : std::string("<none>");
  };
  // The page shows a rename at once and sends it behind: the manifest says
  // it once the core has written it, which may come after a read made at
  // once (a rename the core never stores still fails here, ten seconds on).
  const auto stored_title = [&](const std::string& session, const std::string& want) {
    std::string now = manifest_title(session);
    for (int i = 0; i < 100 && now != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = manifest_title(session);
    }
    return now;
  };

  open_meeting(id);
  if (HasFatalFailure()) return;
  const std::string detail = ".detail[data-session=" + js_string(id) + "]";

  // The rename, typed and taken with Enter.
  const std::string title = detail + " h2.summary-pane__title";
  const std::string title_box = detail + " input.summary-pane__title--edit";
  ASSERT_TRUE(driver.wait_until(css_present(title), kStep));
  click_css(driver, title);
  ASSERT_TRUE(driver.wait_until(css_present(title_box), kStep));
  append_text(driver, title_box, ", third quarter");
  testing::press_key(driver, "\xEE\x80\x87");  // Enter
  const bool renamed = driver.wait_until(text_present("Budget review, third quarter"), kStep);
  shot("renamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(stored_title(id, "Budget review, third quarter"), "Budget review, third quarter");
  // A second rename the user thinks better of: Escape leaves the title.
  click_css(driver, title);
  ASSERT_TRUE(driver.wait_until(css_present(title_box), kStep));
  append_text(driver, title_box, " (draft)");
  testing::press_key(driver, testing::kEscapeKey);
  ASSERT_TRUE(
      driver.wait_until("return !document.querySelector(" + js_string(title_box) + ")", kStep));
  testing::settle(driver);
  shot("rename-escaped");
  EXPECT_FALSE(driver.wait_until(text_present("(draft)"), std::chrono::milliseconds(0)));
  EXPECT_EQ(manifest_title(id), "Budget review, third quarter");

  // Notes, typed and left by going to the transcript.
  click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
  const std::string editor = ".notes-tab .ProseMirror[contenteditable=\"true\"]";
  ASSERT_TRUE(driver.wait_until(css_present(editor), kStep));
  append_text(driver, editor, "Ask finance for the Q3 numbers");
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string turns = ".transcript-tab .turn";
  const std::string turn_texts =
      "return [...document.querySelectorAll(" + js_string(turns) + ")].map((e) => e.textContent)";
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelectorAll(" + js_string(turns) + ").length === 4", kStep))
      << answer_text(driver.execute(turn_texts));
  std::string notes;
  for (int i = 0; i < 50; ++i) {
    notes = page_invoke(driver, "session_notes_load", R"({"sessionId":)" + js_string(id) + "}");
    if (notes.find("Q3 numbers") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(notes.find("Ask finance for the Q3 numbers"), std::string::npos) << notes;

  // "Split into new meeting" on the first turn of the second chunk's
  // speaker: the first two turns stay.
  const std::string second = turns + ":nth-of-type(2)";
  ASSERT_TRUE(driver.execute("document.querySelector(" + js_string(second) +
                             ").scrollIntoView({block: 'center'}); return true"));
  testing::context_click(driver, second);
  ASSERT_TRUE(driver.wait_until(css_present(".ctx-menu"), kStep));
  click_element(driver, "xpath",
                "//div[contains(@class,'ctx-menu')]//button[.='Split into new meeting']");
  ASSERT_TRUE(driver.wait_until(text_present("Split into a new meeting at"), kStep));
  shot("split-asked");
  click_button(driver, "Split here");
  ASSERT_TRUE(driver.wait_until(text_present("moved to “Split recording”"), kStep * 2));
  shot("split-done");
  EXPECT_FALSE(driver.wait_until(text_present("Could not split"), std::chrono::milliseconds(0)));

  // The source: its rename and its notes stayed with it.
  EXPECT_EQ(manifest_title(id), "Budget review, third quarter");
  notes = page_invoke(driver, "session_notes_load", R"({"sessionId":)" + js_string(id) + "}");
  EXPECT_NE(notes.find("Ask finance for the Q3 numbers"), std::string::npos) << notes;
  EXPECT_TRUE(driver.wait_until(text_present("Budget review, third quarter"), kStep));
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelectorAll(" + js_string(turns) + ").length === 2", kStep))
      << answer_text(driver.execute(turn_texts));

  // The new meeting, listed beside it, with the turns after the cut.
  click_css(driver, ".rail [data-nav=\"library\"]");
  const std::string rows = "[data-testid=\"library-list\"] .session-row";
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelectorAll(" + js_string(rows) + ").length === 2", kStep));
  auto ids =
      driver.execute("return [...document.querySelectorAll(" + js_string(rows) +
                     ")].map((r) => r.dataset.session).filter((s) => s !== " + js_string(id) + ")");
  ASSERT_TRUE(ids && ids->as_list() && ids->as_list()->size() == 1u) << answer_text(ids);
  const std::string split_id = *ids->as_list()->at(0).as_string();
  EXPECT_EQ(manifest_title(split_id), "Split recording");
  EXPECT_EQ(
      page_invoke(driver, "session_notes_load", R"({"sessionId":)" + js_string(split_id) + "}"),
      R"("")");
  click_css(driver, rows + "[data-session=" + js_string(split_id) + "]");
  ASSERT_TRUE(
      driver.wait_until(css_present(".detail[data-session=" + js_string(split_id) + "]"), kStep));
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelectorAll(" + js_string(turns) + ").length >= 1", kStep));
  shot("split-new-meeting");
  auto texts = driver.execute(turn_texts);
  const std::string shown = answer_text(texts);
  EXPECT_NE(shown.find("The recorder kept running after."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Anything else before we stop?"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("We open the budget review."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("The numbers look fine."), std::string::npos) << shown;
  const double seconds = player_seconds();
  EXPECT_GT(seconds, 6.0);
  EXPECT_LT(seconds, 8.5);
}

// A quick user clicks a tab of the meeting's page where it was first drawn,
// as soon as the page has the meeting's audio (the moment the player would
// come in above the tabs, some 140 ms after they are drawn): the tab is
// still there, so the click chooses it and leaves the player alone.
TEST_F(EditingWindows, ATabClickedWhereItWasFirstDrawnIsChosenAndTheAudioStays) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  const std::string tab = ".detail-tabs__tab[data-tab=\"participants\"]";
  const Place first = click_where_first_drawn(tab);
  if (HasFatalFailure()) return;
  EXPECT_EQ(first.now, first.drawn) << "the tab moved after it was drawn";

  const std::string report =
      "const a = document.querySelector('audio.playback__audio');"
      "const t = document.querySelector(" +
      js_string(tab) +
      ");"
      "return [t.getAttribute('aria-selected'), a.currentTime, a.paused, window.lastDown]";
  const bool chosen = driver.wait_until("return document.querySelector(" + js_string(tab) +
                                            ").getAttribute('aria-selected') === 'true'",
                                        std::chrono::seconds(3));
  shot("tab-clicked-at-once");
  EXPECT_TRUE(chosen) << answer_text(driver.execute(report));
  auto after = driver.execute(report);
  const std::string seen = answer_text(after);
  ASSERT_TRUE(after && after->as_list() && after->as_list()->size() == 4u) << seen;
  EXPECT_EQ(after->as_list()->at(1).as_f64(), std::optional<double>(0.0)) << seen;
  EXPECT_EQ(after->as_list()->at(2).as_bool(), std::optional<bool>(true)) << seen;
}

// The same for a transcript turn, which plays from its own moment: the
// turns in view are drawn at their own height from the first frame, so a
// click low on the second (00:00:06) lands on it, not below it once it
// has shrunk.
TEST_F(EditingWindows, ATurnClickedWhereItWasFirstDrawnPlaysFromItsOwnMoment) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  const Place first = click_where_first_drawn(".transcript-tab .turn:nth-of-type(2)", 0.8);
  if (HasFatalFailure()) return;
  EXPECT_EQ(first.now, first.drawn) << "the turn moved after it was drawn";
  const std::string at =
      "return [document.querySelector('audio.playback__audio').currentTime, window.lastDown]";
  const bool played =
      driver.wait_until("return document.querySelector('audio.playback__audio').currentTime >= 6",
                        std::chrono::seconds(3));
  shot("turn-clicked-at-once");
  ASSERT_TRUE(played) << answer_text(driver.execute(at));
  auto seconds = driver.execute(at);
  ASSERT_TRUE(seconds && seconds->as_list() && seconds->as_list()->at(0).as_f64())
      << answer_text(seconds);
  EXPECT_LT(*seconds->as_list()->at(0).as_f64(), 11.0) << answer_text(seconds);
}

// Deleting the meeting while it plays: the player goes with the screen, the
// folder goes, and nothing on the page reports a failure.
TEST_F(EditingWindows, AMeetingDeletedWhileItPlaysGoesWithoutAFailure) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  open_meeting(id);
  if (HasFatalFailure()) return;
  const std::string row = row_of(id);
  ASSERT_GT(player_seconds(), 19.0);
  ASSERT_EQ(
      answer_text(driver.execute_async("const done = arguments[arguments.length - 1];"
                                       "const a = document.querySelector('audio.playback__audio');"
                                       "a.muted = true;"
                                       "a.play().then(() => done(true), (e) => done(String(e)));")),
      "true");

  testing::delete_shown_meeting(driver, kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      driver.wait_until("return !document.querySelector(" + js_string(row) + ")", kStep * 2));
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('audio.playback__audio')", kStep));
  testing::settle(driver);
  shot("deleted-while-playing");
  EXPECT_FALSE(fs::exists(profile_.path() / "sessions" / id));
  EXPECT_FALSE(driver.wait_until(css_present(".bgfin-toast--stuck"), std::chrono::milliseconds(0)))
      << answer_text(driver.execute("return document.body.textContent"));
}

// A meeting whose transcript.md was damaged on the disk (bytes that are
// not text): its screen says so in plain words, not in the decoder's.
TEST_F(EditingWindows, AMeetingWithADamagedTranscriptSaysSoInPlainWords) {
  WebDriver& driver = *driver_;
  ASSERT_EQ(page_invoke(driver, "init_vault_machine_mode"), "null");
  const std::string id = "tamsu-1700000000";
  write_finished_meeting(id);
  if (HasFatalFailure()) return;
  // In place before anything renders one, so nothing writes over it.
  std::ofstream(profile_.path() / "sessions" / id / "transcript.md")
      << "[00:00:01] **Me**: ok \xff\xfe\n";
  testing::pass_first_run(driver, profile_.path(), kStep);
  open_meeting(id, ".detail--error");
  shot("damaged-transcript");
  if (HasFatalFailure()) return;
  auto shown = driver.execute("return document.querySelector('.detail--error').textContent");
  ASSERT_TRUE(shown && shown->as_string()) << answer_text(shown);
  EXPECT_NE(shown->as_string()->find("A file in your profile is damaged, so it can't be read."),
            std::string::npos)
      << *shown->as_string();
  EXPECT_EQ(shown->as_string()->find("UTF-8"), std::string::npos) << *shown->as_string();

  // The way out the failure offers: the repair sets the damaged file aside,
  // renders it again from the transcript's records, and the meeting opens.
  click_button(driver, "✚ Repair missing files");
  ASSERT_TRUE(driver.wait_until(css_present(".detail[data-session=" + js_string(id) + "]"), kStep))
      << "the repaired meeting did not open";
  ASSERT_TRUE(driver.wait_until(text_present("We open the budget review."), kStep));
  shot("damaged-transcript-repaired");
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(profile_.path() / "sessions" / id))
    set_aside |= entry.path().filename().string().starts_with("transcript.md.corrupt-");
  EXPECT_TRUE(set_aside) << "the damaged transcript.md was not kept aside";
}

// With no AI provider the summary tab takes a summary pasted from
// elsewhere: its own TL;DR line, which the body leaves out, is the one the
// tab shows over the body. Text dragged across in the body is selected,
// to be copied; a click on it edits the summary.
TEST_F(EditingWindows, APastedSummaryShowsItsOwnTldrLineAndItsTextSelects) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  open_meeting(id);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  const std::string paste = ".summary-tab--manual textarea";
  ASSERT_TRUE(driver.wait_until(css_present(paste), kStep));
  const std::string enter = "\xEE\x80\x87";
  append_text(
      driver, paste,
      "**TL;DR:** Budget approved as proposed." + enter + enter + "The numbers were reviewed.");
  click_button(driver, "Save summary");
  const bool shown = driver.wait_until(
      "const c = document.querySelector('.tldr-callout');"
      "return !!c && c.textContent === 'TL;DR. Budget approved as proposed.'",
      kStep);
  shot("pasted-summary");
  ASSERT_TRUE(shown) << answer_text(
      driver.execute("return document.querySelector('.detail__pane').innerText"));
  EXPECT_TRUE(driver.wait_until(text_present("The numbers were reviewed."), kStep));
  // The stored summary is the text as pasted.
  const std::string stored =
      page_invoke(driver, "summary_load", R"({"sessionId":)" + js_string(id) + "}");
  EXPECT_NE(
      stored.find(
          R"("markdown":"**TL;DR:** Budget approved as proposed.\n\nThe numbers were reviewed.")"),
      std::string::npos)
      << stored;

  const std::string body = ".summary-tab__body p";
  testing::drag_across(driver, body, -100, 40);
  testing::settle(driver);
  shot("summary-selected");
  auto selected = driver.execute(
      "return [!!document.querySelector('.summary-tab--edit'), String(window.getSelection())]");
  const std::string seen = answer_text(selected);
  ASSERT_TRUE(selected && selected->as_list() && selected->as_list()->size() == 2u) << seen;
  EXPECT_EQ(selected->as_list()->at(0).as_bool(), std::optional<bool>(false)) << seen;
  const std::string* text = selected->as_list()->at(1).as_string();
  EXPECT_TRUE(text && !text->empty()) << seen;
  click_css(driver, body);
  EXPECT_TRUE(driver.wait_until(css_present(".summary-tab--edit .ProseMirror"), kStep));
}

// A drag across a turn selects its words, to copy them, and leaves the
// player where it was; a click on the turn plays from it.
TEST_F(EditingWindows, DraggingAcrossATurnSelectsItsWordsWithoutPlaying) {
  WebDriver& driver = *driver_;
  const std::string id = "tamsu-1700000000";
  reach_finished_meeting(id);
  if (HasFatalFailure()) return;
  open_meeting(id);
  if (HasFatalFailure()) return;
  ASSERT_GT(player_seconds(), 19.0);
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  const std::string turn = ".transcript-tab .turn:nth-of-type(2) .turn-text";
  ASSERT_TRUE(driver.wait_until(css_present(turn), kStep));
  testing::drag_across(driver, turn, -60, 60);
  testing::settle(driver);
  shot("turn-selected");
  const std::string report =
      "const a = document.querySelector('audio.playback__audio');"
      "return [String(window.getSelection()), a.currentTime, a.paused]";
  auto after = driver.execute(report);
  const std::string seen = answer_text(after);
  ASSERT_TRUE(after && after->as_list() && after->as_list()->size() == 3u) << seen;
  const std::string* words = after->as_list()->at(0).as_string();
  EXPECT_TRUE(words && !words->empty()) << seen;
  EXPECT_EQ(after->as_list()->at(1).as_f64(), std::optional<double>(0.0)) << seen;
  EXPECT_EQ(after->as_list()->at(2).as_bool(), std::optional<bool>(true)) << seen;
  // The turn at 00:00:06, clicked: the player goes there.
  click_css(driver, ".transcript-tab .turn:nth-of-type(2)");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('audio.playback__audio').currentTime >= 6", kStep))
      << answer_text(driver.execute(report));
}

}  // namespace
}  // namespace tamsu::shell
