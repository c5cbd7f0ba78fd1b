// Pairing a phone in the real program: Settings → Mobile Sync on a fresh
// profile, the QR code read off a screenshot by zbarimg as a phone's
// camera reads it, the phone simulator pairing with it over TLS on the
// program's sync port, then renaming, a hello, Nerd Mode's reachability
// line, a window given up by leaving the section, and unpairing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using testing::answer_text;
using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::js_string;
using testing::kStep;
using testing::page_invoke;
using testing::text_present;
using testing::WebDriver;

// Pairs `phone` over TLS on `port` with the code `code` (the QR's text or
// the typed key), as the phone's app does.
void pair_phone(std::uint16_t port, phone_sync::testing::PairingPhone& phone,
                const std::string& code) {
  auto key = phone_sync::testing::key_from_code(code);
  ASSERT_TRUE(key) << code;
  const auto start = phone_sim::tls_exchange(
      port, &phone.keys,
      phone_sync::testing::PairingPhone::post("/pair/start", phone.start_body(*key)));
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_TRUE(phone.accept_start_reply(*key, start.body, start.server_spki_sha256_b64));
  const auto confirmed =
      phone_sim::tls_exchange(port, &phone.keys, phone.confirm_request(phone.confirm_body()));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
}

// The automation program on a fresh profile of its own, its sync port one
// the system picked and `held` holds until the test lets it go.
class PairingWindows : public testing::OwnDesktopTest {
 protected:
  PairingWindows() : OwnDesktopTest("pairing-windows") {}

  // Started past the first run (in the 800×600 window when `small`), at
  // Settings → Mobile Sync with its status read.
  void start_at_mobile_sync(bool small) {
    ASSERT_NE(held.port, 0);
    start_program(TAMSU_AUTOMATION_PROGRAM, {{"TAMSU_TEST_SYNC_PORT", std::to_string(held.port)}});
    if (HasFatalFailure()) return;
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep);
    if (HasFatalFailure()) return;
    if (small) make_small();
    if (HasFatalFailure()) return;
    testing::open_settings_section(*driver_, "Mobile Sync", kStep);
    ASSERT_TRUE(driver_->wait_until(testing::button_present("Pair a device"), kStep));
  }

  testing::HeldPort held;
};

TEST_F(PairingWindows, APhonePairsByTheCodeOnScreenAndIsManagedFromMobileSync) {
  const fs::path shots = testing::shots_folder("pairing-windows");
  const std::uint16_t port = held.port;
  start_at_mobile_sync(false);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;

  // The port is another program's: the sentence says so, and no QR shows.
  click_button(driver, "Pair a device");
  ASSERT_TRUE(
      driver.wait_until(text_present(fmt::format(
                            "Port {} is in use by another program, so pairing can't start.", port)),
                        kStep));
  EXPECT_TRUE(driver.wait_until(
      "return !document.querySelector('svg[aria-label=\"Pairing code\"]')", kStep));
  testing::save_screenshot(driver, shots, "1-port-in-use");
  held.close();
  click_button(driver, "Pair a device");
  ASSERT_TRUE(driver.wait_until(css_present("svg[aria-label=\"Pairing code\"]"), kStep));
  testing::save_screenshot(driver, shots, "2-offer");

  // The phone's camera: the QR read off the screenshot.
  common::ChildCommand zbar{.program = "zbarimg",
                            .args = {"--quiet", "--raw", (shots / "2-offer.png").string()}};
  auto read = common::run_child(zbar, std::chrono::seconds(30));
  ASSERT_TRUE(read && read->status.success())
      << (read ? read->stderr_bytes : "zbarimg did not run");
  std::string qr = read->stdout_bytes;
  while (!qr.empty() && (qr.back() == '\n' || qr.back() == '\r')) qr.pop_back();
  const auto status = json::parse_json(page_invoke(driver, "sync_status")).value();
  const std::string key_text = *status.find("window")->find("key_text")->as_string();
  std::string code;
  for (char c : key_text) {
    if (c != '-') code += c;
  }
  const std::string host = *status.find("host")->as_string();
  EXPECT_EQ(qr, fmt::format("tamsu-pair:2:{}@{}:{}", code, host, port));

  // The phone pairs with what it read; the section follows without a click.
  phone_sync::testing::PairingPhone phone;
  phone.name = "Pixel 8";
  pair_phone(port, phone, qr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver.wait_until(css_present("button[aria-label=\"Actions for Pixel 8\"]"), kStep));
  EXPECT_TRUE(driver.wait_until(testing::button_present("Pair a device"), kStep));
  EXPECT_TRUE(driver.wait_until(
      "return !document.querySelector('svg[aria-label=\"Pairing code\"]')", kStep));

  // Renamed on this computer: the phone's own name muted below.
  click_css(driver, "button[aria-label=\"Actions for Pixel 8\"]");
  click_element(driver, "xpath", "//*[@role='menuitem' and normalize-space()='Rename']");
  ASSERT_TRUE(driver.wait_until(css_present("input[aria-label=\"Name on this computer\"]"), kStep));
  testing::clear_field(driver, "input[aria-label=\"Name on this computer\"]");
  testing::append_text(driver, "input[aria-label=\"Name on this computer\"]",
                       std::string("Work phone") + "\xEE\x80\x87");  // and Enter
  ASSERT_TRUE(driver.wait_until(
      "const n = document.querySelector('.sync-phone__name');"
      "return n?.textContent === 'Work phone' && n.nextElementSibling?.textContent === 'Pixel 8'",
      kStep));

  // A signed hello: the row tells when the phone was last seen.
  EXPECT_EQ(
      phone_sim::tls_exchange(port, &phone.keys, phone.hello_request(fmt::format("n{:030d}", 1)))
          .status,
      200);
  ASSERT_TRUE(driver.wait_until(text_present("· last seen "), kStep));
  testing::save_screenshot(driver, shots, "3-paired");

  // Nerd Mode: where phones reach this computer.
  ASSERT_NO_FATAL_FAILURE(testing::turn_on_nerd_mode(driver));
  ASSERT_TRUE(driver.wait_until(
      text_present(fmt::format("Devices reach this computer at {} on port {}. A device syncs when "
                               "you open Tamsu on it: waking a device in the background needs a "
                               "Mac.",
                               host, port)),
      kStep));

  // Leaving the section gives the window up: its key no longer starts.
  click_button(driver, "Pair a device");
  ASSERT_TRUE(driver.wait_until(css_present("svg[aria-label=\"Pairing code\"]"), kStep));
  const auto second = json::parse_json(page_invoke(driver, "sync_status")).value();
  auto second_key =
      phone_sync::testing::key_from_code(*second.find("window")->find("key_text")->as_string())
          .value();
  click_css(driver, ".rail [data-nav=\"library\"]");
  testing::open_settings_section(driver, "Mobile Sync", kStep);
  ASSERT_TRUE(driver.wait_until(testing::button_present("Pair a device"), kStep));
  EXPECT_FALSE(driver.wait_until(css_present("svg[aria-label=\"Pairing code\"]"),
                                 std::chrono::milliseconds(500)));
  phone_sync::testing::PairingPhone late;
  EXPECT_EQ(phone_sim::tls_exchange(
                port, &late.keys,
                phone_sync::testing::PairingPhone::post("/pair/start", late.start_body(second_key)))
                .body,
            R"({"error":"closed"})");

  // Unpaired: the list is empty and the phone is turned away.
  click_css(driver, "button[aria-label=\"Actions for Work phone\"]");
  click_element(driver, "xpath", "//*[@role='menuitem' and normalize-space()='Unpair']");
  ASSERT_TRUE(driver.wait_until(text_present("Unpair Work phone?"), kStep));
  click_element(driver, "xpath", "//*[@role='dialog']//button[normalize-space()='Unpair']");
  ASSERT_TRUE(driver.wait_until(text_present("No device is paired with this computer."), kStep));
  testing::save_screenshot(driver, shots, "4-unpaired");
  EXPECT_EQ(
      phone_sim::tls_exchange(port, &phone.keys, phone.hello_request(fmt::format("n{:030d}", 2)))
          .status,
      0);  // nothing listens any more
  const auto logged = testing::program_log_text({profile_.path(), home_.path()});
  EXPECT_NE(logged.find(fmt::format("sync: unpaired {}", phone.keys.device_id)), std::string::npos);
  EXPECT_NE(logged.find("sync: listener stopped"), std::string::npos);
}

// A phone's name is one unbroken word as long as the core keeps: in the
// 800×600 window its row still ends inside Settings, with its menu in
// reach, and the name wraps rather than being cut.
TEST_F(PairingWindows, ALongUnbrokenPhoneNameKeepsItsRowMenuInTheSmallWindow) {
  const std::uint16_t port = held.port;
  held.close();
  start_at_mobile_sync(true);
  if (HasFatalFailure()) return;
  WebDriver& driver = *driver_;
  click_button(driver, "Pair a device");
  ASSERT_TRUE(driver.wait_until(css_present("svg[aria-label=\"Pairing code\"]"), kStep));
  const auto status = json::parse_json(page_invoke(driver, "sync_status")).value();
  phone_sync::testing::PairingPhone phone;
  phone.name = std::string(200, 'W');
  pair_phone(port, phone, *status.find("window")->find("key_text")->as_string());
  if (HasFatalFailure()) return;
  const std::string menu = ".sync-phones button[aria-label^=\"Actions for W\"]";
  ASSERT_TRUE(driver.wait_until(css_present(menu), kStep));
  EXPECT_TRUE(driver.wait_until("const r = document.querySelector(" + js_string(menu) +
                                    ").getBoundingClientRect();"
                                    "return r.left >= 0 && r.right <= innerWidth",
                                kStep))
      << answer_text(driver.execute("return [document.querySelector(" + js_string(menu) +
                                    ").getBoundingClientRect().right, innerWidth]"));
  shot("long-name-small");
}

}  // namespace
}  // namespace tamsu::shell
