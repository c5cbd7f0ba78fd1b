// The interface in the real program's windows, driven as a user would: a
// fresh account walks from the terms through the first-run wizard to the
// frame, and the text size follows Ctrl+=. Each screen is kept as a
// screenshot beside the test's output.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::button_present;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::Environment;
using testing::page_invoke;
using testing::press_control;
using testing::save_screenshot;
using testing::text_present;
using testing::WebDriver;

constexpr std::chrono::milliseconds kLoad{15000};
constexpr std::chrono::seconds kStep{10};

// Screenshots go to TAMSU_TEST_ARTIFACTS when set, else beside the test's
// working folder.
std::filesystem::path shots_folder() {
  const char* set = std::getenv("TAMSU_TEST_ARTIFACTS");
  const std::filesystem::path base =
      set != nullptr && *set != '\0' ? std::filesystem::path(set) : std::filesystem::current_path();
  return base / "interface-windows";
}

// A first start: no profile folder named anywhere and no configuration.
class InterfaceWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = DesktopSession::start(home_.path());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    // An empty variable counts as unset: the home's default folder.
    Environment env = {{"XDG_DATA_HOME", ""}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto driver = WebDriver::start(*desktop_, TAMSU_AUTOMATION_PROGRAM, env);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
  }

  void shot(const std::string& name) { save_screenshot(*driver_, shots_folder(), name); }

  // Waits for `script`, then keeps the screen as `name`.
  void reach(const std::string& script, const std::string& name,
             std::chrono::milliseconds timeout = kStep) {
    ASSERT_TRUE(driver_->wait_until(script, timeout)) << name;
    shot(name);
  }

  tamsu::testing::TempDir home_{"tamsu-desktop"};
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(InterfaceWindows, ANewUserReachesTheFrameAndZoomsTheText) {
  WebDriver& driver = *driver_;
  reach(css_present("[data-gate=\"eula\"]"), "terms", kLoad);
  click_css(driver, "[data-gate=\"eula\"] label.consent-box");
  ASSERT_TRUE(driver.wait_until(button_present("I agree — continue"), kStep));
  click_button(driver, "I agree — continue");

  reach(css_present("[data-gate=\"consent\"]"), "consent");
  for (int i = 1; i <= 4; ++i) {
    click_css(driver,
              "[data-gate=\"consent\"] label.consent-box:nth-of-type(" + std::to_string(i) + ")");
  }
  ASSERT_TRUE(driver.wait_until(button_present("I acknowledge — continue"), kStep));
  click_button(driver, "I acknowledge — continue");

  reach(css_present("[data-step=\"welcome\"]"), "wizard-welcome");
  click_button(driver, "Get started");
  reach(css_present("[data-step=\"intro\"]"), "wizard-intro");
  EXPECT_EQ(page_invoke(driver, "vault_status"), R"({"unlocked":false,"vault_exists":false})");
  click_button(driver, "Continue");

  reach(css_present("[data-step=\"microphone\"]"), "wizard-microphone");
  EXPECT_EQ(page_invoke(driver, "vault_status"), R"({"unlocked":true,"vault_exists":true})");
  ASSERT_TRUE(driver.wait_until(button_present("Continue"), kStep));
  click_button(driver, "Continue");
  reach(css_present("[data-step=\"names\"]"), "wizard-names");
  click_button(driver, "Continue");
  reach(css_present("[data-step=\"plan\"] .plan-row"), "wizard-plan", std::chrono::seconds(30));
  click_css(driver, "[data-step=\"plan\"] .surface > button.btn--primary");

  reach(css_present(".rail [data-nav=\"record\"]"), "frame", std::chrono::seconds(20));
  EXPECT_TRUE(driver.wait_until(text_present("Library"), kStep));
  // The new vault's recovery words are shown once, over the frame.
  reach(css_present("[data-testid=\"recovery-words\"] li"), "recovery-words");
  click_element(driver, "xpath", "//label[contains(., 'I saved my recovery key')]");
  ASSERT_TRUE(driver.wait_until(button_present("Done"), kStep));
  click_button(driver, "Done");
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('[data-testid=\"recovery-words\"]')", kStep));

  click_css(driver, ".rail button.nav-item:last-of-type");
  ASSERT_TRUE(driver.wait_until(css_present(".settings-tab"), kStep));
  click_css(driver, ".settings-tab:first-of-type");
  reach(css_present("[data-section=\"Display\"]"), "settings-display");
  press_control(driver, "=");
  EXPECT_TRUE(driver.wait_until(
      "return document.querySelector('[data-testid=\"zoom-value\"]')?.textContent === '110%'",
      kStep));
  const std::string machine = page_invoke(driver, "machine_settings");
  EXPECT_NE(machine.find("\"ui_zoom\":1.1"), std::string::npos) << machine;
}

}  // namespace
}  // namespace tamsu::shell
