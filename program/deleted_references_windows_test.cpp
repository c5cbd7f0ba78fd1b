// What the program's screens show of a prompt or a destination deleted
// while something still names it, in the real program's window under Xvfb,
// driven by WebKitWebDriver as a user clicks.
#include <string>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "window_driving.hpp"

namespace tamsu::shell::deleted_references_windows {
namespace {

using namespace testing::window_test_names;

class DeletedReferencesWindows : public testing::OwnDesktopTest {
 protected:
  DeletedReferencesWindows() : OwnDesktopTest("deleted-references-windows") {}

  // The text of the first element `css` finds, or null.
  std::string text_of(const std::string& css) {
    return answer_text(driver_->execute("return document.querySelector(" + js_string(css) +
                                        ")?.textContent ?? null"));
  }

  // The id of the answer `command` gives with `args` (a JSON object).
  std::string id_from(const std::string& command, const std::string& args) {
    const std::string answer = page_invoke(*driver_, command, args);
    auto parsed = json::parse_json(answer);
    const json::JsonValue* id = parsed ? parsed->find("id") : nullptr;
    EXPECT_TRUE(id && id->as_string()) << command << ": " << answer;
    return id && id->as_string() ? *id->as_string() : std::string();
  }
};

// A workflow whose prompt step also sends to a destination, and a step
// that sends to it, both saved; then the prompt and the destination are
// deleted. The workflow's editor names each as missing (it read blank,
// and with no destination left the step's sending was out of sight with
// no way to stop it); choosing "Send nowhere" and saving keeps the rest.
TEST_F(DeletedReferencesWindows, AWorkflowNamesAPromptAndADestinationDeletedSinceItsSave) {
  start_program(TAMSU_AUTOMATION_PROGRAM);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  // Nerd Mode, where the destinations and the Workflows page are.
  testing::enter_fresh_profile(driver, profile_.path(), kStep, [&] {
    ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  });
  if (HasFatalFailure()) return;

  const std::string destination = id_from(
      "upsert_integration", R"({"req":{"id":null,"name":"Team hook","enabled":true,)"
                            R"("webhook_url":"https://hooks.example.com/a","auth":{"type":"none"},)"
                            R"("payloads":{"summary":true,"notes":false,"transcript":false}}})");
  ASSERT_FALSE(destination.empty());
  const std::string prompt =
      id_from("save_prompt", R"({"req":{"id":null,"name":"Decisions","directive_md":)"
                             R"("List the decisions.","output":"classic"}})");
  ASSERT_FALSE(prompt.empty());
  const std::string workflow =
      id_from("workflow_upsert",
              R"({"req":{"id":"","name":"Tell the team","enabled":true,"trigger":"finalized",)"
              R"("condition":{"type":"all","children":[]},"actions":[)"
              R"({"type":"run_prompt","prompt_id":)" +
                  js_string(prompt) + R"(,"send_to_integration":)" + js_string(destination) +
                  R"(,"write_to_dir":null},{"type":"push_integration","integration_id":)" +
                  js_string(destination) + R"(}],"created_at_unix_seconds":0}})");
  ASSERT_FALSE(workflow.empty());
  ASSERT_EQ(page_invoke(driver, "delete_integration", R"({"id":)" + js_string(destination) + "}"),
            "null");
  ASSERT_EQ(page_invoke(driver, "delete_prompt", R"({"id":)" + js_string(prompt) + "}"), "null");

  click_css(driver, ".rail [data-nav=\"tasks\"]");
  ASSERT_TRUE(driver.wait_until(text_present("Tell the team"), kStep));
  click_button(driver, "Edit");
  const std::string send = "button[aria-label=\"Send the result\"]";
  reach(css_present(send) + " && document.querySelector('button[aria-label=\"Prompt\"]')" +
            ".textContent.startsWith('missing prompt')",
        "workflow-missing-references");
  EXPECT_EQ(text_of("button[aria-label=\"Prompt\"] .select__value"), "\"missing prompt\"");
  EXPECT_EQ(text_of(send + " .select__value"), "\"Send to a missing destination\"");
  EXPECT_EQ(text_of("button[aria-label=\"Destination\"] .select__value"),
            "\"missing destination\"");

  click_css(driver, send);
  testing::click_element(driver, "xpath", "//li[@role='option'][normalize-space()='Send nowhere']");
  click_button(driver, "Save");
  reach(text_present("2 steps"), "workflow-saved-sending-nowhere");
  const std::string stored = page_invoke(driver, "workflows_list");
  EXPECT_NE(stored.find(R"("send_to_integration":null)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("prompt_id":)" + js_string(prompt)), std::string::npos) << stored;
}

// A calendar's auto-tag deleted in Settings → Tags: the Calendars section's
// drop-down reads "missing tag" where it read blank.
TEST_F(DeletedReferencesWindows, ACalendarsAutoTagDeletedSinceItWasChosenReadsAsMissing) {
  start_program(TAMSU_AUTOMATION_PROGRAM);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  testing::enter_fresh_profile(driver, profile_.path(), kStep);
  if (HasFatalFailure()) return;
  const std::string tag = id_from("create_tag", R"({"req":{"name":"Clients","color_hex":"#1E81C8",)"
                                                R"("prompt_md":null,"vocab_md":null}})");
  const std::string feed =
      id_from("add_calendar_subscription",
              R"({"req":{"name":"Work","url":"https://calendar.example.com/work.ics"}})");
  ASSERT_FALSE(tag.empty() || feed.empty());
  ASSERT_EQ(
      page_invoke(driver, "update_calendar_subscription",
                  R"({"req":{"id":)" + js_string(feed) + R"(,"tag_id":)" + js_string(tag) + "}}")
          .find("rejected"),
      std::string::npos);
  ASSERT_EQ(page_invoke(driver, "delete_tag", R"({"id":)" + js_string(tag) + R"(,"force":true})")
                .find("rejected"),
            std::string::npos);

  testing::open_settings_section(driver, "Calendars", kStep);
  const std::string select = "button[aria-label=\"Auto-tag for Work\"] .select__value";
  reach("return document.querySelector(" + js_string(select) + ")?.textContent === 'missing tag'",
        "calendar-missing-tag");
}

}  // namespace
}  // namespace tamsu::shell::deleted_references_windows
