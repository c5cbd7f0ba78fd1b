// Notes typed into a meeting whose folder the file system refuses to
// write, in the real program's window under Xvfb: the user hears of the
// failed save within seconds, nothing typed is lost, and "Try again" saves
// it once the folder takes writes again.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "killed_program.hpp"
#include "window_driving.hpp"

namespace tamsu::shell::notes_save_windows {
namespace {

using namespace testing::window_test_names;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NotesSaveWindows : public testing::OwnDesktopTest {
 protected:
  NotesSaveWindows() : OwnDesktopTest("notes-save-windows") {}

  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    ASSERT_EQ(page_invoke(*driver_, "init_vault_machine_mode"), "null");
    testing::pass_first_run(*driver_, profile_.path(), kStep);
  }

  void TearDown() override {
    // The temporary folders go only once nothing in them is immutable.
    if (!held_.empty()) set_immutable(held_, false);
    driver_.reset();
    desktop_.reset();
  }

  // A new note-only meeting, its page open at the notes tab, its editor
  // (kEditor) ready for keys.
  void open_notes_of_new_meeting(std::string& id) {
    WebDriver& driver = *driver_;
    const std::string created =
        page_invoke(driver, "create_note_session", R"({"req":{"title":"Plan","notes_md":""}})");
    ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
    id = created.substr(1, created.size() - 2);
    const std::string row =
        "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
    click_css(driver, ".rail [data-nav=\"library\"]");
    ASSERT_TRUE(driver.wait_until(css_present(row), kStep));
    click_css(driver, row);
    ASSERT_TRUE(
        driver.wait_until(css_present(".detail[data-session=" + js_string(id) + "]"), kStep));
    click_css(driver, ".detail-tabs__tab[data-tab=\"notes\"]");
    ASSERT_TRUE(driver.wait_until(css_present(kEditor), kStep));
  }

  static constexpr const char* kEditor = ".notes-tab .ProseMirror[contenteditable=\"true\"]";

  std::string notes_on_disk(const std::string& id) {
    return page_invoke(*driver_, "session_notes_load", R"({"sessionId":)" + js_string(id) + "}");
  }

  fs::path held_;
};

TEST_F(NotesSaveWindows, AFolderThatRefusesWritesIsToldAndTryAgainSavesTheNotes) {
  WebDriver& driver = *driver_;
  std::string id;
  open_notes_of_new_meeting(id);
  if (HasFatalFailure()) return;
  const fs::path folder = profile_.path() / "sessions" / id;

  // The folder takes no new entry, so neither the notes' temporary file
  // nor any other write lands; each step of the save retries for 3.92 s.
  ASSERT_TRUE(set_immutable(folder, true)) << "chattr could not make " << folder << " immutable";
  held_ = folder;
  const auto typed = Clock::now();
  append_text(driver, kEditor, "Ask finance for the Q3 numbers");
  const std::string toast = "[data-toast-id=" + js_string("notes-save-" + id) + "]";
  reach(css_present(toast) + " && " + text_present("Notes could not be saved").substr(7),
        "notes-refused", std::chrono::seconds(10));
  const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed);
  // The half second before the save is sent, and one retried step.
  EXPECT_LT(told, std::chrono::seconds(7)) << told.count() << " ms";
  fmt::print("the failed save was told {} ms after the last key\n", told.count());
  EXPECT_EQ(notes_on_disk(id), "\"\"");

  // Writable again: "Try again" saves what was typed, and the toast goes.
  ASSERT_TRUE(set_immutable(folder, false));
  held_.clear();
  click_button(driver, "Try again");
  // Nor does the page go on saying the save failed.
  reach("return !document.querySelector(" + js_string(toast) +
            ") && !document.querySelector('.notes-tab .meta--danger')",
        "notes-saved-again");
  EXPECT_NE(notes_on_disk(id).find("Ask finance for the Q3 numbers"), std::string::npos)
      << notes_on_disk(id);
}

// Notes whose save failed wait in the page for the next save; the meeting
// then goes (deleted in another window, by an assistant, or by its phone),
// and its page with it, which saves what waits once more. That save cannot
// land: the toast says the meeting may have been deleted, and no longer
// offers "Try again", which could only fail again.
TEST_F(NotesSaveWindows, NotesOfAMeetingDeletedMeanwhileAreToldWithoutTryAgain) {
  WebDriver& driver = *driver_;
  std::string id;
  open_notes_of_new_meeting(id);
  if (HasFatalFailure()) return;
  const fs::path folder = profile_.path() / "sessions" / id;

  ASSERT_TRUE(set_immutable(folder, true)) << "chattr could not make " << folder << " immutable";
  held_ = folder;
  append_text(driver, kEditor, "Ask finance for the Q3 numbers");
  const std::string toast = "[data-toast-id=" + js_string("notes-save-" + id) + "]";
  const std::string retry = "Array.from(document.querySelectorAll(" + js_string(toast + " button") +
                            ")).some((b) => b.textContent.trim() === 'Try again')";
  reach("return " + retry, "notes-refused-before-the-delete", std::chrono::seconds(10));
  ASSERT_TRUE(set_immutable(folder, false));
  held_.clear();

  ASSERT_EQ(page_invoke(driver, "delete_session", R"({"sessionId":)" + js_string(id) + "}"),
            "null");
  ASSERT_FALSE(fs::exists(folder));
  reach("return !!document.querySelector(" + js_string(toast) + ")?.textContent.includes(" +
            js_string("That meeting couldn't be found") + ") && !" + retry,
        "notes-of-a-deleted-meeting", std::chrono::seconds(10));
  EXPECT_TRUE(driver.wait_until(text_present("Notes could not be saved"), kStep));
  EXPECT_FALSE(driver.wait_until("return " + retry, std::chrono::seconds(2)));
}

#if TAMSU_WINDOWS_TEST_WITH_WHISPER

// The same in a recording's live view, whose folder the recorder writes
// into too (its heartbeat every 5 s, under the folder's lock).
class LiveNotesSaveWindows : public killed_program::KilledProgram {
 protected:
  void TearDown() override {
    if (!held_.empty()) set_immutable(held_, false);
    KilledProgram::TearDown();
  }
  fs::path held_;
};

TEST_F(LiveNotesSaveWindows, ARecordingsFolderThatRefusesWritesIsToldAndTryAgainSavesTheNotes) {
  WebDriver& driver = *driver_;
  testing::pass_first_run(driver, profile_.path(), kStep);
  if (HasFatalFailure()) return;
  play("t_mic_sink");
  if (HasFatalFailure()) return;
  click_css(driver, ".rail [data-nav=\"record\"]");
  ASSERT_TRUE(driver.wait_until(css_present(".record-card [role=\"meter\"]"), kStep));
  click_button(driver, "● Start recording");
  const std::string notes = "textarea[aria-label=\"Notes\"]";
  ASSERT_TRUE(driver.wait_until(css_present(notes), kStep));
  auto snapshot = json::parse_json(invoke("recording_snapshot"));
  ASSERT_TRUE(snapshot && snapshot->find("session_id") &&
              snapshot->find("session_id")->as_string());
  const std::string id = *snapshot->find("session_id")->as_string();
  const fs::path folder = profile_.path() / "sessions" / id;
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_TRUE(set_immutable(folder, true)) << "chattr could not make " << folder << " immutable";
  held_ = folder;
  const auto typed = Clock::now();
  append_text(driver, notes, "Ask finance for the Q3 numbers");
  const std::string toast = "[data-toast-id=" + js_string("notes-save-" + id) + "]";
  const fs::path shots = testing::shots_folder("notes-save-windows");
  ASSERT_TRUE(testing::keep_screen_when(driver, shots, button_present("Try again"),
                                        "live-notes-refused", std::chrono::seconds(10)));
  const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed);
  EXPECT_LT(told, std::chrono::seconds(7)) << told.count() << " ms";
  fmt::print("the failed save was told {} ms after the last key\n", told.count());

  // The heartbeat may hold the folder's lock through its own retries, up
  // to 3.92 s, before the save made by "Try again" gets it.
  ASSERT_TRUE(set_immutable(folder, false));
  held_.clear();
  click_button(driver, "Try again");
  EXPECT_TRUE(testing::keep_screen_when(driver, shots,
                                        "return !document.querySelector(" + js_string(toast) + ")",
                                        "live-notes-saved-again", std::chrono::seconds(10)));
  EXPECT_NE(invoke("session_notes_load", R"({"sessionId":)" + js_string(id) + "}")
                .find("Ask finance for the Q3 numbers"),
            std::string::npos);
}

#endif

}  // namespace
}  // namespace tamsu::shell::notes_save_windows
