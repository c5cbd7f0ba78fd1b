// The calendar in the real program, under Xvfb and driven by WebKitWebDriver
// as a user clicks and types: a feed subscribed in Settings → Calendars from
// a server on 127.0.0.1, refreshed, its meetings on the Calendar page,
// one dismissed, a feed that fails, an address refused, and the deletion
// that takes the page out of the rail.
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

namespace tamsu::shell {
namespace {

using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::fill_field;
using testing::js_string;
using testing::Motion;
using testing::page_invoke;
using testing::text_present;
using testing::WebDriver;

using tamsu::calendar::ics_testing::ics_stamp;
using testing::kStep;

// "Weekly sync" 70 s from now, weekly, with two attendees in "Room 4", and
// "Review" in two days.
std::string work_feed() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:weekly-1\r\nDTSTART:{}\r\nDTEND:{}\r\nRRULE:FREQ=WEEKLY\r\n"
      "SUMMARY:Weekly sync\r\nLOCATION:Room 4\r\n"
      "ATTENDEE;CN=Ana:mailto:ana@example.org\r\nATTENDEE;CN=Bo:mailto:bo@example.org\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:review-1\r\nDTSTART:{}\r\nDTEND:{}\r\nSUMMARY:Review\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      ics_stamp(now + 70), ics_stamp(now + 70 + 1800), ics_stamp(now + 2 * 86400),
      ics_stamp(now + 2 * 86400 + 3600));
}

class CalendarWindows : public testing::OwnDesktopTest {
 protected:
  CalendarWindows() : OwnDesktopTest("calendar-windows") {}

  void SetUp() override {
    // A fake microphone, for the meeting recorded from its reminder. The
    // page stills its pulsing marks for it: the animated recording screens
    // are the windows program's cases.
    start_program_with_sound(TAMSU_AUTOMATION_PROGRAM, {}, {}, Motion::Reduced);
    if (HasFatalFailure()) return;
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep, [this] {
      // The tag a calendar's meetings are recorded under.
      const std::string tag =
          page_invoke(*driver_, "create_tag", R"({"req":{"name":"Team","color_hex":"#81B29A"}})");
      EXPECT_NE(tag.find("Team"), std::string::npos) << tag;
    });
  }

  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  void add_subscription(const std::string& name, const std::string& url) {
    WebDriver& driver = *driver_;
    fill_field(driver, "[data-section=\"Calendars\"] input[type=\"text\"]", name);
    fill_field(driver, "[data-section=\"Calendars\"] input[type=\"url\"]", url);
    click_button(driver, "Add subscription");
  }

  // The reminder window, found among the shown ones by its size.
  std::string reminder_window() {
    for (const std::string& id :
         testing::xdotool_lines(*desktop_, home_.path() / "x11.out",
                                {"search", "--onlyvisible", "--name", "^Tamsu$"})) {
      for (const std::string& line :
           testing::xdotool_lines(*desktop_, home_.path() / "x11.out", {"getwindowgeometry", id})) {
        if (line.find("Geometry: 300x116") != std::string::npos) return id;
      }
    }
    ADD_FAILURE() << "no reminder window shown";
    return {};
  }
};

TEST_F(CalendarWindows, AFeedSubscribedShowsItsMeetingsUntilItIsDeleted) {
  WebDriver& driver = *driver_;
  http::testing::TestServer server({.tls = false});
  server.serve("/work.ics", {.body = work_feed()});
  server.serve("/broken.ics", {.status = 404});

  open_section("Calendars");
  reach(text_present("No calendars yet."), "calendars-empty");
  add_subscription("Work", server.url("/work.ics"));
  reach(css_present("[data-section=\"Calendars\"] table.data-table"), "calendars-added");
  reach(css_present(".rail [data-nav=\"calendar\"]"), "rail-calendar");

  click_css(driver, "button[aria-label=\"Auto-tag for Work\"]");
  click_element(driver, "xpath", "//*[@role='option' and normalize-space()='Team']");
  reach(
      "return document.querySelector('button[aria-label=\"Auto-tag for Work\"]')"
      "?.textContent.includes('Team')",
      "calendars-auto-tag");

  click_button(driver, "↻ Refresh now");
  // Nine weeks of the weekly meeting in the 60-day window, and the review.
  reach(text_present("Loaded 10 events from 1 calendar."), "calendars-refreshed");

  add_subscription("Broken", server.url("/broken.ics"));
  reach(text_present("Broken"), "calendars-broken-added");
  click_button(driver, "↻ Refresh now");
  reach(
      "return document.body.textContent.includes('(1 error)') && "
      "document.body.textContent.includes('Broken: HTTP 404')",
      "calendars-one-error");

  add_subscription("Plain", "http://example.com/a.ics");
  reach(text_present("url must start with https://"), "calendars-plain-refused");

  click_css(driver, ".rail [data-nav=\"calendar\"]");
  reach(text_present("Work · 2 attendees · Room 4"), "calendar-page");
  EXPECT_TRUE(driver.wait_until(text_present("in 1m"), kStep));
  EXPECT_TRUE(driver.wait_until(text_present("Review"), kStep));

  // A card opens the record screen filled from its meeting.
  click_element(driver, "xpath",
                "//*[contains(@class, 'event-card__name') and normalize-space()='Review']");
  reach(
      "return document.querySelector('input[placeholder=\"Meeting title\"]')?.value === "
      "'Review' && !!document.querySelector('.notebook__tags')?.textContent.includes('Team')",
      "record-seeded");

  // "Weekly sync" starts 70 s after the feed was made: within the reminder's
  // minute its window shows, and Open, over the form Review's card filled,
  // fills it from "Weekly sync" instead; five seconds recorded keep that
  // meeting's link in the session.
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'reminder'"));
  const bool reminded = driver.wait_until(
      "return document.visibilityState === 'visible' && "
      "document.querySelector('.reminder__title')?.textContent === 'Weekly sync'",
      std::chrono::seconds(60));
  testing::save_screenshot(driver, testing::shots_folder("calendar-windows"),
                           reminded ? "reminder" : "reminder-not-reached");
  ASSERT_TRUE(reminded);
  testing::click_with_pointer(*desktop_, driver, reminder_window(), ".reminder__btn--primary");
  ASSERT_TRUE(driver.switch_to_window_where(
      "return window.__TAMSU__ && window.__TAMSU__.label === 'main'"));
  reach(
      "return document.querySelector('input[placeholder=\"Meeting title\"]')?.value === "
      "'Weekly sync' && !!document.querySelector('.notebook__tags')?.textContent.includes('Team')",
      "record-from-reminder");
  ASSERT_TRUE(driver.wait_until(button_present("● Start recording"), kStep));
  click_button(driver, "● Start recording");
  ASSERT_TRUE(driver.wait_until(css_present(".notebook"), kStep));
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('[data-testid=\"live-clock\"]')?.textContent >= '00:00:05'",
      kStep));
  testing::FinishedRecording finished;
  testing::finish_recording(driver, std::chrono::milliseconds(kStep), finished);
  if (HasFatalFailure()) return;
  auto subs = json::parse_json(page_invoke(driver, "list_calendar_subscriptions"));
  ASSERT_TRUE(subs && subs->as_list() && !subs->as_list()->empty());
  const auto* sub_id = subs->as_list()->front().find("id");
  ASSERT_TRUE(sub_id && sub_id->as_string());
  // The manifest as the core reads it (the profile seals what it writes).
  auto view = json::parse_json(
      page_invoke(driver, "read_session", R"({"sessionId":)" + js_string(finished.session) + "}"));
  ASSERT_TRUE(view && view->find("manifest_json"));
  const json::JsonValue* link = view->find("manifest_json")->find("calendar");
  ASSERT_TRUE(link) << json::write_json_compact(*view->find("manifest_json"));
  ASSERT_TRUE(link->find("provider") && link->find("event_id"));
  ASSERT_TRUE(link->find("provider")->as_string() && link->find("event_id")->as_string());
  EXPECT_EQ(*link->find("provider")->as_string(), *sub_id->as_string());
  EXPECT_EQ(*link->find("event_id")->as_string(), "weekly-1");
  // The title is that meeting's too, not the one the form was filled for first.
  const json::JsonValue* title = view->find("manifest_json")->find("title");
  ASSERT_TRUE(title && title->as_string())
      << json::write_json_compact(*view->find("manifest_json"));
  EXPECT_EQ(*title->as_string(), "Weekly sync");

  // "×" on Review hides it, and a sync does not bring it back.
  click_css(driver, ".rail [data-nav=\"calendar\"]");
  reach(text_present("Review"), "calendar-after-recording");
  click_element(driver, "xpath",
                "//*[contains(@class, 'event-card')][.//*[normalize-space()='Review']]"
                "//*[@aria-label='Dismiss event']");
  reach("return !document.body.textContent.includes('Review')", "calendar-dismissed");
  click_button(driver, "↻ Sync");
  reach(text_present("Synced 2 calendars"), "calendar-synced");
  EXPECT_FALSE(driver.wait_until(text_present("Review"), std::chrono::seconds(1)));
  EXPECT_TRUE(driver.wait_until(text_present("Weekly sync"), kStep));

  // "Sync Work" off and a refresh take its meetings off the page.
  open_section("Calendars");
  // The section lists its subscriptions once their command answers.
  ASSERT_TRUE(driver.wait_until(
      "return !!document.querySelector('button[aria-label=\"Sync Work\"]')", kStep));
  click_css(driver, "button[aria-label=\"Sync Work\"]");
  reach(
      "return document.querySelector('button[aria-label=\"Sync Work\"]')"
      "?.getAttribute('aria-checked') === 'false'",
      "calendars-work-off");
  click_button(driver, "↻ Refresh now");
  reach(text_present("Loaded 0 events from 1 calendar (1 error)."), "calendars-work-off-refreshed");
  click_css(driver, ".rail [data-nav=\"calendar\"]");
  reach(text_present("No events in the next 7 days"), "calendar-work-off");

  // Deleting every subscription takes the page out of the rail.
  open_section("Calendars");
  for (const char* name : {"Work", "Broken"}) {
    // The section lists its subscriptions once their command answers.
    const std::string actions = fmt::format("button[aria-label=\"Actions for {}\"]", name);
    ASSERT_TRUE(driver.wait_until(css_present(actions), kStep)) << actions;
    click_css(driver, actions);
    click_element(driver, "xpath", "//*[@role='menuitem' and normalize-space()='Delete']");
    reach(text_present(fmt::format("Delete subscription \"{}\"?", name)),
          fmt::format("calendars-delete-{}", name));
    click_element(driver, "xpath", "//*[@role='dialog']//button[normalize-space()='Delete']");
    reach(fmt::format("return !document.querySelector('button[aria-label=\"Actions for {}\"]')",
                      name),
          fmt::format("calendars-deleted-{}", name));
  }
  reach(text_present("No calendars yet."), "calendars-none");
  reach("return !document.querySelector('.rail [data-nav=\"calendar\"]')", "rail-without-calendar");
}

}  // namespace
}  // namespace tamsu::shell
