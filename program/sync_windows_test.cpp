// The phone link's commands in the real program. The case runs itself again
// in a private network (phone-sync's testing/private_network.hpp) with a
// systemctl stub first on PATH, so the firewall hint comes from real
// interfaces that are the test's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/phone_sync/testing/private_network.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::DesktopSession;
using testing::page_invoke;
using testing::Rendering;
using testing::WebDriver;

// Only the presence of this variable is tested, so its value does not matter. It tells the rerun
// inside the private network apart from the outer run.
constexpr const char* kChildFlag = "TAMSU_SYNC_WINDOWS_CHILD";

// Builds one command per port for a single network, TCP first. Each ends in " && ", so calls can
// be joined but a last command has to follow. The quotes carry a backslash because the result is
// compared with JSON text, where quotes inside a string are escaped.
std::string rich_rules(std::string_view family, std::string_view source) {
  std::string out;
  for (auto [port, protocol] : {std::pair{7845, "tcp"}, std::pair{5353, "udp"}})
    out += fmt::format(
        "sudo firewall-cmd --permanent --add-rich-rule='rule family=\\\"{}\\\" source "
        "address=\\\"{}\\\" port port=\\\"{}\\\" protocol=\\\"{}\\\" accept' && ",
        family, source, port, protocol);
  return out;
}

void firewall_hint_in_the_program() {
  tamsu::testing::TempDir home("tamsu-sync-desktop");
  const auto bin = home.path() / "stub-bin";
  std::filesystem::create_directory(bin);
  const auto systemctl = bin / "systemctl";
  auto stub = [&](int code) {
    // Opening the stream truncates the script, so a later call replaces the exit code. The
    // temporary stream closes at the end of this statement, before the file is made executable.
    std::ofstream(systemctl) << "#!/bin/sh\nexit " << code << "\n";
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  };
  stub(0);
  auto desktop = DesktopSession::start(home.path(), Rendering::Software);
  ASSERT_TRUE(desktop) << desktop.error();
  std::ofstream(home.path() / "catalogue.json") << R"({"models":[]})";
  const testing::Environment env = {
      {"XDG_DATA_HOME", ""},
      {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"TAMSU_TEST_MODEL_CATALOGUE", (home.path() / "catalogue.json").string()}};
  auto driver = WebDriver::start(**desktop, TAMSU_AUTOMATION_PROGRAM, env);
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->wait_until("return !!window.__TAMSU__", std::chrono::seconds(15)));

  // The match is exact, order included: three networks with two ports each give six rule commands,
  // then the reload.
  EXPECT_EQ(page_invoke(**driver, "linux_firewall_hint"),
            "{\"command\":\"" + rich_rules("ipv4", "10.77.0.0/24") +
                rich_rules("ipv6", "fe80::/10") + rich_rules("ipv6", "2001:db8:77::/64") +
                "sudo firewall-cmd --reload\",\"firewall\":\"firewalld\"}");
  // The stub changes while the program runs, so the null below shows that the answer follows
  // systemctl's current exit code and not the first one.
  stub(3);
  EXPECT_EQ(page_invoke(**driver, "linux_firewall_hint"), "null");
}

TEST(SyncWindows, TheFirewallHintNamesThisMachinesNetworks) {
  // This branch has to come first: without it the rerun would start yet another run of itself.
  if (std::getenv(kChildFlag) != nullptr) {
    firewall_hint_in_the_program();
    return;
  }
  const auto run = phone_sync::testing::run_in_private_network(
      "SyncWindows.TheFirewallHintNamesThisMachinesNetworks", kChildFlag);
  if (!run) GTEST_SKIP() << "no private network namespace here";
  EXPECT_TRUE(run->passed) << run->output;
}

}  // namespace
}  // namespace tamsu::shell
