// The screens where things fail, in the real program's window under Xvfb,
// driven by WebKitWebDriver as a user clicks and types: each failure comes
// from a real condition in the profile (a file the file system will not
// delete, a folder where a file belongs, a key copy that does not open),
// never from a switch of the program's. Also the window at 800×600, where
// every screen keeps its controls in sight.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"
#if TAMSU_WINDOWS_TEST_WITH_WHISPER
#include "window_driving_speech.hpp"
#endif

namespace tamsu::shell::failure_windows {
namespace {

using namespace testing::window_test_names;
using testing::DesktopSession;
using testing::Rendering;

namespace fs = std::filesystem;

// WebDriver's Enter and Backspace keys (U+E007, U+E003).
constexpr const char* kEnterKey = "\xEE\x80\x87";
constexpr const char* kBackspaceKey = "\xEE\x80\x83";
constexpr const char* kPassphrase = "Otter Maple Lantern 9qz!";

class FailureWindows : public testing::OwnDesktopTest {
 protected:
  FailureWindows() : OwnDesktopTest("failure-windows") {}

  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM, program_env_);
    if (HasFatalFailure()) return;
    ASSERT_EQ(page_invoke(*driver_, "init_vault_machine_mode"), "null");
  }

  void TearDown() override {
    driver_.reset();
    desktop_.reset();
    // The temporary folders go only once nothing in them is immutable.
    for (const fs::path& held : immutable_) set_immutable(held, false);
  }

  // A meeting of notes whose transcript is `said`, titled `title`; its id.
  std::string note_meeting(const std::string& title, const std::string& said) {
    const std::string created =
        page_invoke(*driver_, "create_note_session",
                    fmt::format(R"({{"req":{{"title":{},"notes_md":""}}}})", js_string(title)));
    EXPECT_TRUE(created.starts_with("\"tamsu-note-")) << created;
    if (!created.starts_with("\"tamsu-note-")) return {};
    const std::string id = created.substr(1, created.size() - 2);
    std::ofstream(profile_.path() / "sessions" / id / "transcript.md") << said;
    return id;
  }

  // The manifest of a recording titled "Budget review" of `chunks` chunks
  // of two seconds of microphone audio each, made at `created` and
  // finished at `finalized` (none: stopped but not finished yet); its
  // first chunk's file (the next ones' are beside it, 0002 and on).
  fs::path recording_manifest(const std::string& id, std::int64_t created,
                              std::optional<std::int64_t> finalized, std::uint32_t chunks = 1) {
    constexpr std::uint32_t kRate = 16000;
    const fs::path folder = profile_.path() / "sessions" / id;
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = created;
    manifest.finalized_at_unix_seconds = finalized;
    manifest.sample_rate = kRate;
    manifest.channels = 1;
    manifest.title = "Budget review";
    for (std::uint32_t index = 1; index <= chunks; ++index) {
      records::ChunkManifest chunk;
      chunk.index = index;
      chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
      chunk.audio_samples = std::uint64_t{2} * kRate;
      fs::create_directories((folder / chunk.mic_wav_relative).parent_path());
      manifest.chunks.push_back(chunk);
    }
    std::ofstream(folder / "manifest.json")
        << records::encode_session_manifest_pretty(manifest).value();
    return folder / manifest.chunks.front().mic_wav_relative;
  }

  // A finished recording of two seconds whose raw audio can be cleared: a
  // finalized manifest, one chunk of WAV bytes and the meeting.opus that
  // holds the whole recording (encoded outside the profile, so it stays
  // plain). Its chunk's file.
  fs::path finished_recording(const std::string& id) {
    const fs::path wav = recording_manifest(id, 1'700'000'000, 1'700'000'010);
    std::ofstream(wav) << std::string(64000, 'w');
    const std::vector<std::int16_t> samples(std::size_t{2} * 16000 * 2, 100);
    auto encoded = recording::encode_ogg_opus(samples, 2, 16000, 24, home_ / "meeting.opus",
                                              home_ / "meeting.opus");
    EXPECT_TRUE(encoded) << encoded.error().to_string();
    fs::copy_file(home_ / "meeting.opus", profile_.path() / "sessions" / id / "meeting.opus");
    return wav;
  }

  // A recording of a minute ago, stopped but not finished yet, whose one
  // chunk's microphone file is a folder: its audio cannot be read. That
  // file.
  fs::path unreadable_recording(const std::string& id) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const fs::path mic = recording_manifest(id, now.count() - 60, std::nullopt);
    fs::create_directory(mic);
    return mic;
  }

  void show_frame(const std::string& name) {
    testing::pass_first_run(*driver_, profile_.path(), kStep);
    if (HasFatalFailure()) return;
    shot(name);
  }

  std::string row_of(const std::string& id) const {
    return "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
  }

  // Opens the meeting `id` from the Library.
  void open_meeting(const std::string& id) {
    click_css(*driver_, ".rail [data-nav=\"library\"]");
    ASSERT_TRUE(driver_->wait_until(css_present(row_of(id)), kStep)) << id;
    click_css(*driver_, row_of(id));
    ASSERT_TRUE(
        driver_->wait_until(css_present(".detail[data-session=" + js_string(id) + "]"), kStep));
  }

  std::string text_of(const std::string& css) {
    return answer_text(driver_->execute("return document.querySelector(" + js_string(css) +
                                        ")?.textContent ?? null"));
  }

  std::vector<fs::path> immutable_;
  // What the program is started with besides the profile.
  testing::Environment program_env_;
};

// At 800×600 the Library, each tab of a meeting, the record form, the
// Search page with its filters open and every section of Settings keep
// each control reachable, uncovered and uncut: every screenshot is held to
// the layout check.
TEST_F(FailureWindows, ASmallWindowKeepsEveryScreensControlsInSight) {
  WebDriver& driver = *driver_;
  const std::string id = note_meeting("Quarterly planning with the whole product team",
                                      "[00:00:05] Dana: We ship on Friday.\n");
  ASSERT_FALSE(id.empty());
  // Nerd Mode, for every section there is.
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  show_frame("small-frame");
  if (HasFatalFailure()) return;

  make_small();
  if (HasFatalFailure()) return;

  open_meeting(id);
  if (HasFatalFailure()) return;
  for (const char* tab : {"summary", "notes", "transcript", "participants"}) {
    const std::string css = std::string(".detail-tabs__tab[data-tab=\"") + tab + "\"]";
    if (!driver.wait_until(css_present(css), std::chrono::seconds(2))) continue;
    click_css(driver, css);
    ASSERT_TRUE(driver.wait_until(css_present(css + "[aria-selected=\"true\"]"), kStep)) << tab;
    shot(std::string("small-library-") + tab);
  }

  click_css(driver, ".rail [data-nav=\"record\"]");
  reach(css_present(".record-card"), "small-record-form");

  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  ASSERT_TRUE(driver.wait_until(css_present(box), kStep));
  append_text(driver, box, "Friday");
  click_button(driver, "Filters ▾");
  reach(css_present(".search-hit") + " && " + button_present("Hide filters ▴").substr(7),
        "small-search");

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
  auto names = driver.execute(
      "return [...document.querySelectorAll('.settings-tab')].map((t) => t.textContent)");
  ASSERT_TRUE(names && names->as_list() && !names->as_list()->empty()) << answer_text(names);
  for (const json::JsonValue& name : *names->as_list()) {
    ASSERT_TRUE(name.as_string());
    testing::open_settings_section(driver, *name.as_string(), kStep);
    if (HasFatalFailure()) return;
    shot("small-settings-" + *name.as_string());
  }
  // The end of About: the licences' button, whose counts wrap.
  testing::open_settings_section(driver, "About", kStep);
  ASSERT_EQ(
      answer_text(driver.execute("const b = [...document.querySelectorAll('button')].find((b) => "
                                 "b.textContent.startsWith('Open-source licenses'));"
                                 "b?.scrollIntoView({block: 'end'}); return !!b")),
      "true");
  shot("small-settings-About-end");
}

// Settings → Storage, a Search page and its kept answer while the library
// changes, and the recovery key's screen, on one profile with a passphrase.
TEST_F(FailureWindows, FailuresSayWhyAndTheSearchFollowsTheLibrary) {
  WebDriver& driver = *driver_;
#if TAMSU_WINDOWS_TEST_WITH_EMBEDDINGS
  // A question is answered from the generated bag-of-words search model
  // and a keyless local model server on 127.0.0.1.
  const fs::path models = profile_.path() / "models" / "embeddings";
  fs::create_directories(models);
  ASSERT_TRUE(tamsu::testing::run_program(
      {TAMSU_EMBED_PYTHON, TAMSU_MAKE_EMBED_MODELS, "bow2d", (models / "model.onnx").string()}));
  fs::copy_file(TAMSU_EMBED_TOKENIZER, models / "tokenizer.json");
#endif
  providers_http::testing::FakeProviderServer fake;
  fake.set_stream_pieces({"The cat ", "sat on ", "the mat."});
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;
  ASSERT_EQ(page_invoke(driver, "switch_vault_mode",
                        fmt::format(R"({{"newPassphrase":{},"currentPassphrase":null}})",
                                    js_string(kPassphrase))),
            "\"passphrase\"");
  // The vault's panel, where it is locked, is offered in Nerd Mode.
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  const std::string cats = note_meeting("Cats", "[00:01:23] Dana: the cat sat on the mat.\n");
  const std::string hats = note_meeting("Hats", "[00:02:05] Sam: the cat and the hat went home.\n");
  ASSERT_FALSE(cats.empty() || hats.empty());
  const std::vector<fs::path> wavs = {finished_recording("tamsu-1700000000"),
                                      finished_recording("tamsu-1700000001")};
  show_frame("frame");
  if (HasFatalFailure()) return;

  // Storage: the raw audio the file system will not let go. The clearing
  // clears in the order the sessions folder lists them; the one listed
  // last is held, so the clearing ends there, in an alert in the error
  // style, never in "Cleared audio from", that says what it cleared first.
  fs::path wav;
  for (const fs::directory_entry& entry : fs::directory_iterator(profile_.path() / "sessions")) {
    for (const fs::path& each : wavs) {
      if (each.parent_path().parent_path().parent_path() == entry.path()) wav = each;
    }
  }
  if (set_immutable(wav, true)) {
    immutable_.push_back(wav);
    testing::open_settings_section(driver, "Storage", kStep);
    if (HasFatalFailure()) return;
    reach(button_present("Clear 2 recordings…"), "storage");
    click_button(driver, "Clear 2 recordings…");
    ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
    append_text(driver, ".modal__typed input", "DELETE");
    click_button(driver, "Delete the audio");
    reach(css_present("[data-testid=\"clearing-message\"].meta--danger[role=\"alert\"]"),
          "storage-clearing-failed", kStep * 2);
    const std::string message = text_of("[data-testid=\"clearing-message\"]");
    EXPECT_EQ(message.find("Cleared audio"), std::string::npos) << message;
    EXPECT_NE(message.find("Cleared before it: 1 session(s), 64000 bytes freed."),
              std::string::npos)
        << message;
    // The clearing sets the chunks aside before it removes them, so the file
    // the file system keeps stays in the session, in its place or under the
    // folder set aside.
    const fs::path aside = wav.parent_path().parent_path().parent_path() / ".chunks.removing" /
                           wav.parent_path().filename() / wav.filename();
    if (fs::is_regular_file(aside)) immutable_.push_back(aside);
    EXPECT_TRUE(fs::is_regular_file(wav) || fs::is_regular_file(aside));
    EXPECT_FALSE(driver.wait_until(css_present("[data-testid=\"clearing-progress\"]"),
                                   std::chrono::milliseconds(0)))
        << "the clearing never ended";
    // Its 64,000 bytes are still raw audio on the disk, and the figures say
    // so; once the file system lets go, the next clearing takes them.
    const std::string figures =
        "const t = document.querySelector('[data-testid=\"storage-figures\"]')?.textContent ?? "
        "''; return ";
    reach(figures + "t.includes('63 KB of WAVs') && t.includes('1 eligible to clear (63 KB)')",
          "storage-left-after-failure");
    for (const fs::path& held : immutable_) set_immutable(held, false);
    click_button(driver, "Clear 1 recording…");
    ASSERT_TRUE(driver.wait_until(css_present(".modal__typed input"), kStep));
    append_text(driver, ".modal__typed input", "DELETE");
    click_button(driver, "Delete the audio");
    reach(figures + "t.includes('0 B of WAVs') && t.includes('0 eligible to clear (0 B)') && " +
              text_present("Cleared audio from 1 session — freed 63 KB.").substr(7),
          "storage-cleared-after-failure", kStep * 2);
    EXPECT_FALSE(fs::exists(wav) || fs::exists(aside));
  } else {
    ADD_FAILURE() << "chattr could not make " << wav << " immutable here";
  }

  // Search: a request whose answer a rename elsewhere (another window of
  // the program) changes is searched again without a key pressed.
  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  ASSERT_TRUE(driver.wait_until(css_present(box), kStep));
  append_text(driver, box, "Renamed");
  reach(
      "return document.querySelector('[data-testid=\"search-count\"]')?.textContent === "
      "'0 matches'",
      "search-before-change");
  ASSERT_EQ(page_invoke(driver, "session_meta_update",
                        fmt::format(R"({{"req":{{"session_id":{},"title":"Renamed hats"}}}})",
                                    js_string(hats))),
            "null");
  reach(
      "return document.querySelector('[data-testid=\"search-count\"]')?.textContent === "
      "'1 match' && document.querySelector('.search-hit__title')?.textContent === "
      "'Renamed hats'",
      "search-after-change");

#if TAMSU_WINDOWS_TEST_WITH_EMBEDDINGS
  // A question, answered from both meetings.
  std::string erase;
  for (std::size_t i = 0; i < std::string("Renamed").size(); ++i) erase += kBackspaceKey;
  append_text(driver, box, erase + "Where did the cat sit?");
  ASSERT_TRUE(driver.wait_until(button_present("Ask"), kStep));
  click_button(driver, "Ask");
  const std::string sources = "[data-card=\"answer\"] li";
  reach(css_present("[data-card=\"answer\"]") + " && " +
            text_present("The cat sat on the mat.").substr(7) + " && document.querySelectorAll(" +
            js_string(sources) + ").length >= 2",
        "search-answer", std::chrono::seconds(30));
  const std::string warning =
      "A meeting this answer quotes has changed or been deleted since it was asked, so the "
      "answer may be out of date.";
  EXPECT_FALSE(driver.wait_until(text_present(warning), std::chrono::milliseconds(0)));

  // One source renamed from its meeting's title, the other deleted with its
  // two confirmations.
  open_meeting(cats);
  if (HasFatalFailure()) return;
  click_css(driver, "h2.summary-pane__title");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Title\"]"), kStep));
  append_text(driver, "input[aria-label=\"Title\"]", std::string(" again") + kEnterKey);
  ASSERT_TRUE(driver.wait_until(
      "return document.querySelector('h2.summary-pane__title')?.textContent === 'Cats again'",
      kStep));
  open_meeting(hats);
  if (HasFatalFailure()) return;
  testing::delete_shown_meeting(driver, kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until("return !document.querySelector(" + js_string(row_of(hats)) + ")",
                                kStep * 2));

  // Back on Search, the kept answer says it may be out of date, offers to
  // ask again, and shows each source as it now stands.
  click_css(driver, ".rail [data-nav=\"search\"]");
  reach(css_present("[data-card=\"answer\"]") + " && " + text_present(warning).substr(7),
        "search-answer-out-of-date");
  EXPECT_TRUE(driver.wait_until(button_present("Ask again"), std::chrono::milliseconds(0)));
  const std::string items =
      "return [...document.querySelectorAll(" + js_string(sources) + ")].map((l) => l.textContent)";
  EXPECT_TRUE(driver.wait_until(
      "return [...document.querySelectorAll(" + js_string(sources) +
          ")].some((l) => l.textContent.includes('(changed since this answer)') && "
          "l.textContent.startsWith('Cats'))",
      std::chrono::milliseconds(0)))
      << answer_text(driver.execute(items));
  EXPECT_TRUE(driver.wait_until("return [...document.querySelectorAll(" + js_string(sources) +
                                    ")].some((l) => l.textContent === 'Renamed hats (deleted)')",
                                std::chrono::milliseconds(0)))
      << answer_text(driver.execute(items));
  // Asked again, the answer stands as given.
  click_button(driver, "Ask again");
  reach(css_present("[data-card=\"answer\"]") + " && !(" + text_present(warning).substr(7) + ")",
        "search-asked-again", std::chrono::seconds(30));
#endif

  // The library: a meeting's folder copied whole, as a sync tool leaves a
  // conflict copy, is still one row, the meeting's own (a listing that
  // shows the meeting made after the copy has read it).
  fs::copy(profile_.path() / "sessions" / cats,
           profile_.path() / "sessions" / (cats + ".sync-conflict-20260101-120000-ABCDEFG"),
           fs::copy_options::recursive);
  const std::string dogs = note_meeting("Dogs", "[00:00:05] Sam: the dog ran.\n");
  ASSERT_FALSE(dogs.empty());
  click_css(driver, ".rail [data-nav=\"library\"]");
  reach(css_present(row_of(dogs)) + " && document.querySelectorAll(" + js_string(row_of(cats)) +
            ").length === 1",
        "library-copied-folder");

  // In the small window from here on: the unlock and recovery screens keep
  // their controls in sight there too.
  make_small();
  if (HasFatalFailure()) return;
  // The vault locked; the one key copy of the recordings no longer opens
  // with the passphrase, and a folder stands where the old key's archive
  // mark goes. Unlocked, the recordings ask for their recovery key; a new
  // key cannot be started and the screen says why.
  testing::open_settings_section(driver, "Profile", kStep);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(button_present("Lock vault now"), kStep));
  click_button(driver, "Lock vault now");
  reach(css_present("[data-gate=\"unlock\"]"), "unlock");
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(profile_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("content.") && name.ends_with(".vault.json") &&
        !name.ends_with(".words.vault.json"))
      copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = copies.front().filename().string();
  std::ofstream(copies.front(), std::ios::trunc) << "{}";
  fs::create_directory(
      profile_.path() /
      (copy.substr(0, copy.size() - std::string("vault.json").size()) + "archived"));
  append_text(driver, "#unlock-passphrase", kPassphrase);
  click_button(driver, "Unlock");
  reach(css_present("[data-gate=\"recovery\"]"), "recovery-asked", kStep * 3);
  // Words that are not the key's read as a wrong key, not as a failure.
  append_text(driver, "#recovery-key", "apple river stone cloud lamp");
  click_button(driver, "Reopen recordings");
  reach(text_present("The recovery key you entered is incorrect."), "recovery-wrong-words",
        kStep * 2);
  click_button(driver, "I don't have my recovery key — start a new one");
  ASSERT_TRUE(driver.wait_until(button_present("Start a new key"), kStep));
  click_button(driver, "Start a new key");
  reach(text_present("A new recovery key could not be started: "), "recovery-new-key-failed");
  EXPECT_EQ(page_invoke(driver, "encryption_status").find(R"("content_key":"ok")"),
            std::string::npos);
}

// Long work on meetings, as a user starts it from a meeting's page: the
// finish of a recording whose audio cannot be read fails with the reason
// and resumes once the audio reads; a summary written by a provider that
// takes its time shows its busy state and keeps the meeting's actions
// closed until it ends, also on a page loaded afresh meanwhile.
TEST_F(FailureWindows, LongWorkOnAMeetingShowsItsBusyStateUntilItEnds) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"The team ships on Friday.","decisions":["Ship the release"]})");
  fake.set_latency(std::chrono::seconds(6));
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;
  const std::string id = note_meeting("Release planning", "[00:00:05] Dana: We ship on Friday.\n");
  ASSERT_FALSE(id.empty());
  const std::string stuck = "tamsu-1767225600";
  const fs::path mic = unreadable_recording(stuck);
  show_frame("work-frame");
  if (HasFatalFailure()) return;

  // A recording whose one chunk of audio cannot be read, finished from its
  // page: the run fails and says why, never "saved"; once the chunk reads,
  // Retry finishes it with its audio.
  open_meeting(stuck);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Generate summary"), kStep));
  click_button(driver, "Generate summary");
  const std::string unreadable = "The recording's audio could not be read.";
  reach(text_present(unreadable), "work-unreadable-failed", kStep * 2);
  EXPECT_FALSE(driver.wait_until(text_present("saved — audio only"), std::chrono::milliseconds(0)));
  // Its row in the list says so too, from the library change the failure
  // sent, with the reason on hover: no "…" as if it were still working.
  const std::string row_finish = row_of(stuck) + " [data-testid=\"row-finish\"]";
  reach("return document.querySelector(" + js_string(row_finish) +
            ")?.textContent === 'Didn’t finish'",
        "work-unreadable-row");
  const std::string row_hint = "document.querySelector(" + js_string(row_finish) + ")?.title";
  EXPECT_TRUE(driver.wait_until(
      "return " + row_hint + " === " + js_string("This recording didn’t finish — " + unreadable),
      std::chrono::milliseconds(0)))
      << answer_text(driver.execute("return " + row_hint));
  // Said once, by the finish's own message.
  EXPECT_FALSE(
      driver.wait_until(text_present("Summary generation failed"), std::chrono::seconds(2)));
  // The page loaded afresh, as a window opened again: the meeting's own
  // page still says it did not finish, and why, and offers Resume.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(
      driver.wait_until("return !window.beforeReload && " + css_present(".rail").substr(7), kStep));
  open_meeting(stuck);
  if (HasFatalFailure()) return;
  reach(text_present("This recording didn’t finish. Stopped at: Compressing audio — " + unreadable),
        "work-unreadable-reopened");
  fs::remove(mic);
  ASSERT_TRUE(tamsu::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                           mic.string(), "synth", "2", "sine", "440"}));
  ASSERT_TRUE(driver.wait_until(button_present("Resume"), kStep));
  click_button(driver, "Resume");
  reach(text_present("Budget review saved — audio only"), "work-unreadable-retried", kStep * 2);
  EXPECT_TRUE(driver.wait_until(css_present(".playback__audio"), kStep));
  EXPECT_TRUE(driver.wait_until("return !document.querySelector('[data-testid=\"finish-failed\"]')",
                                kStep));
  // Its row is a finished one again.
  reach("return !document.querySelector(" + js_string(row_finish) +
            ") && !['…', undefined].includes(document.querySelector(" +
            js_string(row_of(stuck) + " .session-row__dur") + ")?.textContent)",
        "work-unreadable-row-retried");
  EXPECT_TRUE(fs::is_regular_file(profile_.path() / "sessions" / stuck / "meeting.opus"));

  open_meeting(id);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  reach(button_present("Generate summary"), "work-summary-offered");
  click_button(driver, "Generate summary");
  reach(text_present("Generating…"), "work-summary-running");
  const std::string actions_closed =
      "return [...document.querySelectorAll('button')].some((b) => b.textContent.startsWith("
      "'Action') && b.disabled)";
  EXPECT_TRUE(driver.wait_until(actions_closed, std::chrono::milliseconds(0)));
  // The page loaded afresh, as a window opened again while the provider
  // is still writing: the meeting still shows the summary being written.
  ASSERT_TRUE(driver.execute("window.beforeReload = true; location.reload(); return true"));
  ASSERT_TRUE(
      driver.wait_until("return !window.beforeReload && " + css_present(".rail").substr(7), kStep));
  open_meeting(id);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  reach(text_present("Generating…"), "work-summary-after-reload");
  EXPECT_TRUE(driver.wait_until(actions_closed, std::chrono::milliseconds(0)));
  const bool written = driver.wait_until(text_present("The team ships on Friday."), kStep * 2);
  shot("work-summary-done");
  ASSERT_TRUE(written);
  EXPECT_FALSE(driver.wait_until(actions_closed, std::chrono::milliseconds(0)));
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER
// The program with a speech model installed (window_driving_speech.hpp)
// and chosen, decoding on one thread.
class FailureWindowsWithSpeech : public FailureWindows {
 protected:
  void SetUp() override {
    const fs::path catalogue = home_ / "catalogue.json";
    ASSERT_TRUE(testing::install_generated_speech_model(profile_.path() / "models", catalogue));
    program_env_["TAMSU_TEST_MODEL_CATALOGUE"] = catalogue.string();
    FailureWindows::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(page_invoke(*driver_, "set_active_asr_model", R"({"id":"ggml-base.bin"})"), "null");
    const std::string tuned = page_invoke(*driver_, "update_machine_settings",
                                          R"({"patch":{"asr":{"whisper":{"threads":1}}}})");
    ASSERT_EQ(tuned.find("rejected"), std::string::npos) << tuned;
  }
};

// A recording of two chunks whose second chunk's microphone file is no WAV
// (its header does not read), finished from its page: the first chunk is
// transcribed, and the status toast names the chunk that could not be read,
// as a warning that stays after a finished one would have gone, in sight in
// the 800×600 window.
TEST_F(FailureWindowsWithSpeech, AFinishThatCouldNotReadAChunkNamesItInItsToast) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"The budget holds.","decisions":[]})");
  testing::use_local_provider(driver, fake.base_url());
  if (HasFatalFailure()) return;
  const std::string id = "tamsu-1767225600";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const fs::path first = recording_manifest(id, now.count() - 60, std::nullopt, 2);
  auto speech = tamsu::testing::synthesize_speech(home_.path(), "The budget holds this year.", 0.2);
  ASSERT_TRUE(speech) << speech.error();
  ASSERT_TRUE(tamsu::testing::run_program({"sox", (home_ / "speech16k.wav").string(),
                                           first.string(), "pad", "0", "2", "trim", "0", "2"}));
  std::ofstream(first.parent_path().parent_path() / "0002" / "mic.wav") << "not a wav";
  show_frame("chunk-frame");
  if (HasFatalFailure()) return;
  make_small();
  if (HasFatalFailure()) return;

  open_meeting(id);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.execute(testing::kFollowStatusToast));
  click_css(driver, ".detail-tabs__tab[data-tab=\"summary\"]");
  ASSERT_TRUE(driver.wait_until(button_present("Generate summary"), kStep));
  click_button(driver, "Generate summary");
  const std::string toast = "document.querySelector('[data-toast-id=\"session-status\"]')";
  const std::string warned =
      "Budget review transcribed"
      "The audio of chunk 2 could not be read; the rest is transcribed.";
  const bool shown = driver.wait_until(
      "return " + toast + "?.querySelector('.bgfin-text')?.textContent === " + js_string(warned),
      kStep * 6);
  shot(shown ? "chunk-unreadable-toast" : "chunk-unreadable-toast-not-reached");
  ASSERT_TRUE(shown) << answer_text(driver.execute("return JSON.stringify(window.statusToasts)"));
  EXPECT_TRUE(driver.wait_until("return " + toast + ".classList.contains('bgfin-toast--stuck')",
                                std::chrono::milliseconds(0)));
  // A finished toast goes after 8 s; this one stays until dismissed.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  EXPECT_TRUE(driver.wait_until(
      "return " + toast + "?.querySelector('.bgfin-text')?.textContent === " + js_string(warned),
      std::chrono::milliseconds(0)));
  const std::string status =
      page_invoke(driver, "read_finalize_status", R"({"sessionId":)" + js_string(id) + "}");
  EXPECT_NE(status.find(R"("stage":"done")"), std::string::npos) << status;
  // The first chunk's words are in the transcript.
  click_css(driver, ".detail-tabs__tab[data-tab=\"transcript\"]");
  reach(
      "return [...document.querySelectorAll('[data-testid=\"transcript-turns\"] .turn-text')]"
      ".some((t) => t.textContent.trim() !== '')",
      "chunk-unreadable-transcript");
}
#endif

}  // namespace
}  // namespace tamsu::shell::failure_windows
