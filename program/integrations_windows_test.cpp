// Webhook destinations in the real program, under Xvfb and driven by
// WebKitWebDriver as a user clicks and types: a destination added in
// Settings → Integrations pointing at a receiver on 127.0.0.1, a meeting
// sent to it from its Action menu, the delivery in the history, the
// destination switched off and deleted, and the vault file holding neither
// its address nor its token in the clear.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::append_text;
using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::fill_field;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

using testing::kStep;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class IntegrationsWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep, [this] {
      // Nerd Mode, where the destinations are.
      testing::turn_on_nerd_mode(*driver_);
    });
  }

  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  // Opens "↗ Send To…" in the shown meeting's Action menu.
  void open_send_to() {
    WebDriver& driver = *driver_;
    click_button(driver, "Action▾");
    ASSERT_TRUE(driver.wait_until(button_present("↗ Send To… ◂"), kStep));
    click_button(driver, "↗ Send To… ◂");
  }

  void reach(const std::string& script, const std::string& name) {
    const bool reached = testing::keep_screen_when(
        *driver_, testing::shots_folder("integrations-windows"), script, name, kStep);
    ASSERT_TRUE(reached) << name;
  }
};

TEST_F(IntegrationsWindows, AMeetingSentToAWebhookArrivesAndIsRecorded) {
  WebDriver& driver = *driver_;
  http::testing::TestServer receiver({.tls = false});
  receiver.serve("/hook", {.status = 200});
  const std::string url = receiver.url("/hook");

  // A destination with a bearer token that also sends the notes.
  open_section("Integrations");
  reach(text_present("No destinations yet."), "integrations-empty");
  click_button(driver, "+ Add destination");
  ASSERT_TRUE(driver.wait_until(css_present("[data-editor=\"new\"]"), kStep));
  fill_field(driver, "[data-editor=\"new\"] input[type=\"text\"]", "Team hook");
  fill_field(driver, "[data-editor=\"new\"] input[type=\"url\"]", url);
  click_element(driver, "xpath", "//label[normalize-space()='bearer token']/input");
  ASSERT_TRUE(
      driver.wait_until(css_present("[data-editor=\"new\"] input[type=\"password\"]"), kStep));
  fill_field(driver, "[data-editor=\"new\"] input[type=\"password\"]", "t-123");
  click_element(driver, "xpath", "//label[normalize-space()='notes']/input");
  reach(css_present("[data-editor=\"new\"]"), "integrations-editor");
  click_button(driver, "Save");
  reach(text_present(fmt::format("webhook · {} · auth: bearer · sends: summary, notes", url)),
        "integrations-saved");

  // A meeting of notes, sent from its Action menu.
  click_css(driver, ".rail [data-nav=\"library\"]");
  click_button(driver, "+ Meeting");
  ASSERT_TRUE(driver.wait_until(css_present("[data-dialog=\"new-meeting\"]"), kStep));
  append_text(driver, "[data-dialog=\"new-meeting\"] input[placeholder^=\"e.g. Vendor sync\"]",
              "Vendor sync");
  append_text(driver, "[data-dialog=\"new-meeting\"] textarea", "We ship on Friday.");
  click_button(driver, "Create");
  reach(css_present(".detail[data-session]"), "meeting-created");
  open_send_to();
  reach(css_present(".action-menu__pop--sub"), "send-to-open");
  click_element(driver, "xpath",
                "//*[contains(@class, 'action-menu__pop--sub')]//button[normalize-space()='Team "
                "hook']");
  // The push reloads the meeting once it is delivered, and the item then
  // carries the mark.
  open_send_to();
  reach(css_present(".action-menu__pop--sub [aria-label=\"already sent\"]"), "send-to-sent");
  const auto posts = receiver.requests_for("/hook");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_NE(posts[0].header("authorization"), nullptr);
  EXPECT_EQ(*posts[0].header("authorization"), "Bearer t-123");
  EXPECT_NE(posts[0].body.find(R"("notes":"We ship on Friday.)"), std::string::npos)
      << posts[0].body;
  EXPECT_NE(posts[0].body.find(R"("title":"Vendor sync")"), std::string::npos);

  // The notes went out in the clear but lie sealed in the profile.
  int notes_files = 0;
  for (const auto& folder : std::filesystem::directory_iterator(profile_.path() / "sessions")) {
    if (!std::filesystem::exists(folder.path() / "notes.md")) continue;
    ++notes_files;
    EXPECT_EQ(contents(folder.path() / "notes.md").find("We ship on Friday."), std::string::npos);
  }
  EXPECT_EQ(notes_files, 1);

  // The history names the meeting, though its file does not.
  const std::string history =
      page_invoke(driver, "integration_history", R"({"limit":10,"skip":0})");
  EXPECT_NE(history.find(R"("meeting_title":"Vendor sync")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("integration_name":"Team hook")"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("payloads_sent":["notes"])"), std::string::npos) << history;
  EXPECT_NE(history.find(R"("status":"ok")"), std::string::npos) << history;

  // Switched off: tagged, and no longer offered.
  open_section("Integrations");
  ASSERT_TRUE(driver.wait_until(button_present("Edit"), kStep));
  click_button(driver, "Edit");
  ASSERT_TRUE(driver.wait_until(text_present("Currently using a bearer token"), kStep));
  click_element(driver, "xpath", "//label[contains(normalize-space(), 'enabled (appears')]/input");
  click_button(driver, "Save");
  reach(css_present("[data-integration=\"Team hook\"] .list-row__off"), "integrations-disabled");
  click_css(driver, ".rail [data-nav=\"library\"]");
  ASSERT_TRUE(driver.wait_until(css_present(".session-row"), kStep));
  click_css(driver, ".session-row");
  ASSERT_TRUE(driver.wait_until(css_present(".detail[data-session]"), kStep));
  open_send_to();
  reach(text_present("Define in Settings > Integrations"), "send-to-none");

  // Deleted; the vault file never held the address or the token in the clear.
  open_section("Integrations");
  ASSERT_TRUE(
      driver.wait_until(css_present("button[aria-label=\"Actions for Team hook\"]"), kStep));
  click_css(driver, "button[aria-label=\"Actions for Team hook\"]");
  click_element(driver, "xpath", "//*[@role='menuitem' and normalize-space()='Delete']");
  reach(text_present("Delete destination \"Team hook\"?"), "integrations-delete-asked");
  click_css(driver, ".modal button.btn--danger-solid");
  reach(text_present("No destinations yet."), "integrations-deleted");
  const std::string vault = contents(profile_.path() / "keys.vault.json");
  ASSERT_FALSE(vault.empty());
  for (const std::string& secret : {url, std::string("t-123")})
    EXPECT_EQ(vault.find(secret), std::string::npos) << secret;
  EXPECT_EQ(receiver.requests_for("/hook").size(), 1u);
}

}  // namespace
}  // namespace tamsu::shell
