// The phone link's commands in the real program. The case runs itself again
// inside private network and mount namespaces (lo, a veth pair with
// 10.77.0.1/24 and 2001:db8:77::1/64, no ufw configuration) with a
// systemctl stub first on PATH, so the firewall hint comes from real
// interfaces that are the test's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::DesktopSession;
using testing::page_invoke;
using testing::Rendering;
using testing::WebDriver;

constexpr const char* kChildFlag = "TAMSU_SYNC_WINDOWS_CHILD";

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

  EXPECT_EQ(page_invoke(**driver, "linux_firewall_hint"),
            "{\"command\":\"" + rich_rules("ipv4", "10.77.0.0/24") +
                rich_rules("ipv6", "fe80::/10") + rich_rules("ipv6", "2001:db8:77::/64") +
                "sudo firewall-cmd --reload\",\"firewall\":\"firewalld\"}");
  stub(3);
  EXPECT_EQ(page_invoke(**driver, "linux_firewall_hint"), "null");
}

TEST(SyncWindows, TheFirewallHintNamesThisMachinesNetworks) {
  if (std::getenv(kChildFlag) != nullptr) {
    firewall_hint_in_the_program();
    return;
  }
  const auto unshare = common::find_program("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare";
  const std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.77.0.1/24 dev v0 && ip -6 addr add 2001:db8:77::1/64 dev v0 nodad && "
      "ip link set v0 up && ip link set v1 up || exit 77; "
      "if [ -d /etc/ufw ]; then mount -t tmpfs none /etc/ufw || exit 77; fi; "
      "exec \"$0\" --gtest_filter=SyncWindows.TheFirewallHintNamesThisMachinesNetworks";
  auto ran = common::run_child({.program = unshare->string(),
                                .args = {"-n", "-m", "sh", "-c", setup,
                                         std::filesystem::read_symlink("/proc/self/exe").string()},
                                .env = {{kChildFlag, "1"}}},
                               std::chrono::seconds(240));
  ASSERT_TRUE(ran) << ran.error().message;
  if (ran->stdout_bytes.find("[==========]") == std::string::npos)
    GTEST_SKIP() << "no private network namespace here: " << ran->stderr_bytes;
  EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace tamsu::shell
