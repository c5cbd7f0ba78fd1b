// The library's and the automation's screens in the real program's window,
// under Xvfb and driven by WebKitWebDriver, holding names a user does not
// choose: a title taken from a file's name has no space to wrap at. Every
// screen kept is held to the layout check of window_driving_screens.hpp
// (nothing cut off, covered or pushed out of the window), at the window's
// first size and at 800×600.
#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/calendar/testing/ics_stamp.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell::screens_windows {
namespace {

using testing::click_css;
using testing::css_present;
using testing::fill_field;
using testing::js_string;
using testing::page_invoke;
using testing::WebDriver;

using tamsu::calendar::ics_testing::ics_stamp;
using testing::kStep;

// A recording's file name, as an import titles its meeting.
constexpr const char* kFileName =
    "2024-05-01_quarterly_business_review_Northwind_procurement_final_v2";

class ScreensWindows : public testing::OwnDesktopTest {
 protected:
  ScreensWindows() : OwnDesktopTest("screens-windows") {}

  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    // Nerd Mode, where the workflows, the history and the destinations are.
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep,
                                 [this] { testing::turn_on_nerd_mode(*driver_); });
  }

  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return page_invoke(*driver_, command, args);
  }

  // The "id" of a record the core answered.
  static std::string id_of(const std::string& answer) {
    auto record = json::parse_json(answer);
    if (!record || !record->find("id") || !record->find("id")->as_string()) return {};
    return *record->find("id")->as_string();
  }
};

// One name of that kind everywhere it shows: a tag the meeting carries, the
// meeting found by the search, a workflow, a calendar with an event and its
// location, and a destination the meeting was sent to, in the History.
// Each wraps in its row (a tag's chip ends it in an ellipsis), so the
// row's buttons, the search box and the History's status stay in the
// window.
TEST_F(ScreensWindows, ANameWithoutSpacesWrapsOnEveryScreenAtBothSizes) {
  WebDriver& driver = *driver_;
  const std::string name = js_string(kFileName);
  const std::string tag = id_of(
      invoke("create_tag", fmt::format(R"({{"req":{{"name":{},"color_hex":"#81B29A"}}}})", name)));
  ASSERT_NE(tag, "");
  auto session = json::parse_json(
      invoke("create_note_session",
             fmt::format(R"({{"req":{{"title":{},"notes_md":"Northwind ships {} on Friday.",)"
                         R"("tag_ids":[{}]}}}})",
                         name, kFileName, js_string(tag))));
  ASSERT_TRUE(session && session->as_string());
  ASSERT_NE(id_of(invoke("workflow_upsert",
                         fmt::format(R"({{"req":{{"id":"","name":{},"enabled":true,)"
                                     R"("trigger":"deleted","condition":{{"type":"all",)"
                                     R"("children":[]}},"actions":[{{"type":"push_integration",)"
                                     R"("integration_id":""}}],"created_at_unix_seconds":0}}}})",
                                     name))),
            "");

  http::testing::TestServer server({.tls = false});
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  server.serve(
      "/feed.ics",
      {.body = fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                           "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:{}\r\nDTEND:{}\r\n"
                           "SUMMARY:{}\r\nLOCATION:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                           ics_stamp(now + 7200), ics_stamp(now + 9000), kFileName, kFileName)});
  ASSERT_NE(id_of(invoke("add_calendar_subscription",
                         fmt::format(R"({{"req":{{"name":{},"url":{}}}}})", name,
                                     js_string(server.url("/feed.ics"))))),
            "");
  const std::string refreshed = invoke("refresh_calendars");
  ASSERT_NE(refreshed.find(R"("events_loaded":1)"), std::string::npos) << refreshed;
  server.serve("/hook", {.status = 200});
  const std::string hook = id_of(invoke(
      "upsert_integration",
      fmt::format(R"({{"req":{{"name":{},"enabled":true,"webhook_url":{},"auth":{{"type":"none"}},)"
                  R"("payloads":{{"summary":true,"notes":true,"transcript":false}}}}}})",
                  name, js_string(server.url("/hook")))));
  ASSERT_NE(hook, "");
  ASSERT_EQ(
      invoke("integration_push", fmt::format(R"({{"sessionId":{},"integrationId":{}}})",
                                             js_string(*session->as_string()), js_string(hook))),
      "null");
  // The frame lists the Calendar page once it has read the subscriptions.
  ASSERT_TRUE(driver.execute("location.reload(); return true"));
  ASSERT_TRUE(driver.wait_until(css_present(".rail [data-nav=\"calendar\"]"), kStep));

  for (const bool small : {false, true}) {
    const std::string size = small ? "small" : "first-size";
    if (small) make_small();
    if (HasFatalFailure()) return;
    click_css(driver, ".rail [data-nav=\"search\"]");
    fill_field(driver, "input[aria-label=\"Search\"]", "Northwind");
    reach(css_present(".search-hit"), "search-" + size);
    // The tag chosen among the filters.
    click_css(driver, "button[aria-expanded]");
    ASSERT_TRUE(driver.wait_until(css_present(".panel-card .tag-chip--ghost"), kStep));
    click_css(driver, ".panel-card .tag-chip--ghost");
    reach(css_present(".panel-card .tag-chip__remove"), "search-filters-" + size);
    click_css(driver, ".rail [data-nav=\"tasks\"]");
    reach(css_present(".workflow-row"), "workflows-" + size);
    // Its Edit is in the row, not out of the window.
    click_css(driver, ".workflow-row .btn");
    reach(css_present("[data-page=\"workflow-editor\"]"), "workflow-editor-" + size);
    click_css(driver, ".rail [data-nav=\"calendar\"]");
    reach(css_present(".event-card"), "calendar-" + size);
    click_css(driver, ".rail [data-nav=\"history\"]");
    reach(css_present(".history-table [data-kind=\"push\"]"), "history-" + size);
    click_css(driver, ".rail [data-nav=\"library\"]");
    reach(css_present(".session-row"), "library-" + size);
    // The meeting's tag row keeps the chip's buttons in the detail.
    click_css(driver, ".session-row");
    reach(css_present(".detail[data-session] .tag-chip__remove"), "meeting-" + size);
    for (const std::string section : {"Tags", "Calendars", "Integrations"}) {
      testing::open_settings_section(driver, section, kStep);
      reach(
          "return document.querySelector('.settings-section')?.textContent.includes(" + name + ")",
          section + "-" + size);
    }
  }
}

// A workflow's conditions in groups nested as deep as the editor makes
// them (six), each holding a title condition beside the next group, and a
// tag condition in the deepest; and one of four groups in the 800×600
// window. Each group keeps its remove button whole beside it and its
// conditions and buttons in the page.
TEST_F(ScreensWindows, NestedConditionGroupsStayInTheEditorsPage) {
  WebDriver& driver = *driver_;
  const std::string tag =
      id_of(invoke("create_tag", R"({"req":{"name":"Client A","color_hex":"#81B29A"}})"));
  ASSERT_NE(tag, "");
  for (const int groups : {6, 4}) {
    std::string node = fmt::format(R"({{"type":"has_tag","tag_id":{}}})", js_string(tag));
    for (int depth = groups; depth >= 1; --depth) {
      node = fmt::format(
          R"({{"type":"{}","children":[{{"type":"title_contains","needle":"plan"}},{}]}})",
          depth % 2 == 1 ? "all" : "any", node);
    }
    const std::string saved = invoke(
        "workflow_upsert",
        fmt::format(R"({{"req":{{"id":"","name":"{} groups","enabled":true,"trigger":"deleted",)"
                    R"("condition":{},"actions":[{{"type":"push_integration",)"
                    R"("integration_id":""}}],"created_at_unix_seconds":0}}}})",
                    groups, node));
    ASSERT_NE(id_of(saved), "") << saved;
  }

  for (const int groups : {6, 4}) {
    const std::string name = fmt::format("{}-groups", groups);
    if (groups == 4) make_small();
    if (HasFatalFailure()) return;
    click_css(driver, ".rail [data-nav=\"tasks\"]");
    ASSERT_TRUE(driver.wait_until(css_present(".workflow-row"), kStep));
    click_css(
        driver,
        fmt::format(".workflow-row:has([aria-label=\"Switch {} groups on or off\"]) .btn", groups));
    const std::string deepest = fmt::format(".condition-group[data-depth=\"{}\"]", groups);
    reach(css_present(deepest + " button[aria-label=\"Condition value\"]"), name);
    ASSERT_TRUE(driver.execute("document.querySelector(" + js_string(deepest) +
                               ").scrollIntoView(); return true"));
    shot(name + "-deepest");
    testing::click_button(driver, "Cancel");
  }
}

}  // namespace
}  // namespace tamsu::shell::screens_windows
