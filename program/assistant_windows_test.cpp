// The assistant's jobs from the session screen of the real program, under
// Xvfb and driven by WebKitWebDriver as a user clicks: what the page shows
// when the provider behind a job refuses it, a chat file that cannot be
// read, a chat reply that comes while its tab is left, and the Search
// page's hits for what a user types.
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

using testing::append_text;
using testing::kStep;

// A profile of its own, taken past the terms and the first run by their
// commands, so the frame shows at once.
class AssistantWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    ASSERT_EQ(page_invoke(*driver_, "init_vault_machine_mode"), "null");
  }

  // The frame, as a user who has taken the terms, consent and first run
  // reaches it.
  void show_frame() {
    testing::pass_first_run(*driver_, profile_.path(), kStep);
    if (HasFatalFailure()) return;
    testing::settle(*driver_);
    testing::save_screenshot(*driver_, testing::shots_folder("assistant-windows"), "frame");
  }

  // A meeting whose transcription and dedup are done: its folder's id.
  std::string transcribed_meeting() {
    const std::string created =
        page_invoke(*driver_, "create_note_session", R"({"req":{"title":"Plan","notes_md":""}})");
    EXPECT_TRUE(created.starts_with("\"tamsu-note-")) << created;
    if (!created.starts_with("\"tamsu-note-")) return {};
    const std::string id = created.substr(1, created.size() - 2);
    const std::filesystem::path session = profile_.path() / "sessions" / id;
    records::SessionTranscript transcript;
    transcript.session_id = id;
    for (std::uint32_t chunk = 0; chunk < 2; ++chunk) {
      records::Segment said{1000, 2000, "so we ship friday", {}, {}, {}, {}};
      transcript.chunks.push_back({chunk, {{records::TranscriptTrack::Mic, "", {said}}}});
    }
    const std::string json = records::serialize_session_transcript(transcript).value();
    std::ofstream(session / "transcript.json") << json;
    std::ofstream(session / "transcript.dedup.json") << json;
    std::ofstream(session / "transcript.md") << "[00:00:01] Me: so we ship friday\n";
    return id;
  }

  // The library's row of the session `id`, clicked: its detail shows.
  void open_session(const std::string& id) {
    click_css(*driver_, ".rail [data-nav=\"library\"]");
    const std::string row =
        "[data-testid=\"library-list\"] .session-row[data-session=" + js_string(id) + "]";
    reach(css_present(row), "library");
    if (HasFatalFailure()) return;
    click_css(*driver_, row);
    ASSERT_TRUE(
        driver_->wait_until(css_present(".detail[data-session=" + js_string(id) + "]"), kStep));
  }

  // Waits for `script`, then keeps the screen as `name`.
  void reach(const std::string& script, const std::string& name) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("assistant-windows"), script, name, kStep);
    ASSERT_TRUE(reached) << name;
  }

  // The session detail's Action menu opened and its item `xpath` clicked,
  // once it shows (kept as the screen `name`).
  void choose_action(const std::string& xpath, const std::string& name) {
    click_element(*driver_, "xpath", "//button[contains(normalize-space(), 'Action')]");
    reach("return !!document.evaluate(" + js_string(xpath) +
              ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
          name);
    if (HasFatalFailure()) return;
    click_element(*driver_, "xpath", xpath);
  }
};

// The key the user gave is refused for every part of the transcript: the
// polish ends in a failure that says why, never in "Transcript polished".
TEST_F(AssistantWindows, APolishTheProviderRefusesShowsItsReason) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.server().serve(std::string(providers_http::testing::kChatPath), {.status = 401});
  ASSERT_EQ(page_invoke(driver, "set_provider",
                        fmt::format(R"({{"provider":"openai","config":{{"api_key":"sk-wrong",)"
                                    R"("model":"gpt","base_url":"{}"}}}})",
                                    fake.base_url())),
            "null");
  ASSERT_EQ(page_invoke(driver, "set_ai_provider", R"({"provider":"openai"})"), "null");
  // The polish is offered in Nerd Mode.
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  const std::string id = transcribed_meeting();
  ASSERT_FALSE(id.empty());
  show_frame();
  if (HasFatalFailure()) return;

  open_session(id);
  if (HasFatalFailure()) return;
  choose_action(
      "//*[@role='menuitem' and normalize-space()='✦ Polish Transcript' and not(@disabled)]",
      "polish-offered");
  if (HasFatalFailure()) return;
  reach(text_present("Polish transcript?"), "polish-ask");
  click_button(driver, "Polish");

  const std::string failed =
      "return [...document.querySelectorAll('.bgfin-toast')].some((t) => "
      "t.textContent.includes('Polish failed') && "
      "t.textContent.includes('The transcript could not be polished') && "
      "t.textContent.includes('the API key was rejected'))";
  reach(failed, "polish-failed");
  EXPECT_FALSE(driver.wait_until(text_present("Transcript polished"), std::chrono::seconds(1)));
  EXPECT_EQ(fake.server().requests_for(providers_http::testing::kChatPath).size(), 2u);
}

// A chat file damaged on disk: the chat tab says it cannot be read rather
// than show an empty thread, and the session's menu deletes it, after
// which the chat starts again.
TEST_F(AssistantWindows, ADamagedChatIsToldAndDeletedFromTheSessionsMenu) {
  WebDriver& driver = *driver_;
  const std::string id = transcribed_meeting();
  ASSERT_FALSE(id.empty());
  const std::filesystem::path chat = profile_.path() / "sessions" / id / "call-chat.json";
  std::ofstream(chat) << R"({"messages":[{"role":"user","content":"cut o)";
  show_frame();
  if (HasFatalFailure()) return;

  open_session(id);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail [data-tab=\"chat\"]");
  reach(
      "return document.querySelector('.chat-panel__error')?.textContent.includes("
      "'its file is damaged') === true",
      "chat-unreadable");
  if (HasFatalFailure()) return;

  choose_action("//*[@role='menuitem' and normalize-space()='\u2715 Delete chat\u2026']",
                "chat-delete-offered");
  if (HasFatalFailure()) return;
  reach(text_present("Delete this chat?"), "chat-delete-ask");
  if (HasFatalFailure()) return;
  click_css(driver, ".modal button.btn--danger-solid");
  reach(
      "return !document.querySelector('.modal') && !!document.querySelector('.chat-panel') && "
      "!document.querySelector('.chat-panel__error')",
      "chat-deleted");
  EXPECT_FALSE(std::filesystem::exists(chat));
}

// A reply that streams while the user looks at the transcript: the chat
// tab opened again shows the question and the reply as it comes, and then
// the saved thread, rather than the thread from before the question.
TEST_F(AssistantWindows, AChatReplyGoesOnWhileTheTabIsLeftAndShowsWhenItIsOpenedAgain) {
  WebDriver& driver = *driver_;
  providers_http::testing::FakeProviderServer fake;
  fake.set_stream_pieces({"We ship ", "on Friday."}, std::chrono::milliseconds(2500));
  ASSERT_EQ(page_invoke(driver, "set_provider",
                        fmt::format(R"({{"provider":"ollama","config":{{"base_url":"{}",)"
                                    R"("model":"m"}}}})",
                                    fake.base_url())),
            "null");
  ASSERT_EQ(page_invoke(driver, "set_ai_provider", R"({"provider":"ollama"})"), "null");
  const std::string id = transcribed_meeting();
  ASSERT_FALSE(id.empty());
  show_frame();
  if (HasFatalFailure()) return;

  open_session(id);
  if (HasFatalFailure()) return;
  click_css(driver, ".detail [data-tab=\"chat\"]");
  const std::string field = ".chat-panel textarea[aria-label=\"Ask about this meeting\"]";
  reach(css_present(field), "chat-empty");
  if (HasFatalFailure()) return;
  append_text(driver, field, "When do we ship?");
  click_button(driver, "Send");
  reach(text_present("Thinking…"), "chat-thinking");
  if (HasFatalFailure()) return;

  click_css(driver, ".detail [data-tab=\"transcript\"]");
  reach(css_present(".transcript-pane"), "chat-left-for-transcript");
  if (HasFatalFailure()) return;
  click_css(driver, ".detail [data-tab=\"chat\"]");
  const std::string bubbles =
      "[...document.querySelectorAll('.chat-bubble')].map((b) => b.textContent.trim())";
  reach("const b = " + bubbles +
            "; return b.length >= 1 && b[0] === 'When do we ship?' && "
            "!!document.querySelector(" +
            js_string(field) + ")?.disabled",
        "chat-opened-again-while-replying");
  if (HasFatalFailure()) return;
  reach("const b = " + bubbles +
            "; return b.length === 2 && b[1] === 'We ship on Friday.' && "
            "!document.querySelector('.chat-panel__thinking') && "
            "!document.querySelector(" +
            js_string(field) + ")?.disabled",
        "chat-reply-saved");
  EXPECT_EQ(fake.server().requests_for(providers_http::testing::kChatPath).size(), 1u);
}

// Words joined by the marks a title or note carries ("check-in",
// "e-mail", "a/b"): the page finds the meeting and marks each word as
// typed.
TEST_F(AssistantWindows, SearchWordsWithHyphensAndSlashesAreFoundAndMarked) {
  WebDriver& driver = *driver_;
  const std::string created =
      page_invoke(driver, "create_note_session",
                  R"({"req":{"title":"Weekly check-in","notes_md":"Send the e-mail on a/b"}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  show_frame();
  if (HasFatalFailure()) return;

  click_css(driver, ".rail [data-nav=\"search\"]");
  const std::string box = "[data-page=\"search\"] input[aria-label=\"Search\"]";
  reach(css_present(box), "search");
  click_css(driver, box);
  append_text(driver, box, "check-in e-mail a/b");
  reach(
      "return [...document.querySelectorAll('.search-hit mark')].map((m) => m.textContent)"
      ".join('|') === 'check-in|e-mail|a/b'",
      "search-marked");
  EXPECT_TRUE(driver.wait_until(css_present(".search-hit__title"), kStep));
}

}  // namespace
}  // namespace tamsu::shell
