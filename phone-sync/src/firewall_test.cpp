/*
 * Tests the ufw configuration parser and the whole firewall detection without touching the
 * machine's own firewall. The fixture puts a ufw.conf and a fake systemctl script into a temporary
 * directory and feeds interface addresses through FakeNetwork, so each case sets the three inputs
 * and checks the hint. Within a test the inputs carry over from one step to the next, so the order
 * of the steps matters.
 */
#include "tamsu/phone_sync/firewall.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

using testing::FakeNetwork;
using testing::iface;

using List = std::vector<InterfaceAddress>;

TEST(Firewall, UfwEnabledLines) {
  // Covers blanks around key and value, both kinds of quotes, an upper-case value, and a match
  // that is not on the first line.
  for (std::string_view yes : {"ENABLED=yes", " ENABLED = \"YES\" ", "ENABLED='yes'",
                               "# comment\nIPV6=yes\nENABLED=yes\n"})
    EXPECT_TRUE(ufw_enabled(yes)) << yes;
  // The key must be spelled exactly, so the lower-case one fails even with the value yes; a line
  // without an equals sign and an empty text must also give false.
  for (std::string_view no : {"enabled=yes", "#ENABLED=yes", "ENABLED=no", "ENABLED yes", ""})
    EXPECT_FALSE(ufw_enabled(no)) << no;
}

// A ufw configuration and a systemctl that answers as the case says, first
// on PATH. The probe keeps the program's 5 s limit: a shell script started
// under the sanitizers on a busy machine can take longer than half a
// second, and the probe would read that as no answer.
class FirewallProbeFixture : public ::testing::Test {
 protected:
  void write_ufw(std::string_view text) { std::ofstream(probe_.ufw_config) << text; }
  void systemctl(std::string_view body) {
    const auto path = bin_ / "systemctl";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  tamsu::testing::TempDir dir_{"tamsu-firewall"};
  // Members initialize in the order they are declared: dir_ must exist before bin_ is created in
  // it, and bin_ before PATH points to it.
  std::filesystem::path bin_ = [this] {
    std::filesystem::create_directory(dir_.path() / "bin");
    return dir_.path() / "bin";
  }();
  tamsu::testing::ScopedEnv path_{"PATH", bin_.c_str()};
  // Only the path is set here. The file does not exist until write_ufw is called, and until then
  // the probe goes on to systemctl.
  FirewallProbe probe_{.ufw_config = dir_.path() / "ufw.conf"};
  FakeNetwork net_;
};

TEST_F(FirewallProbeFixture, HintsForTheLanInterfaceOfTheActiveFirewall) {
  // Each entry has a role: loopback and wlan0 must be ignored, the two 2001:db8:77:: addresses
  // must merge into one network, and the /32 must be dropped as too wide.
  net_.addresses = List{iface("lo", "127.0.0.1", 8),         iface("eth0", "192.168.1.23", 24),
                        iface("eth0", "fe80::1234", 64),     iface("eth0", "2001:db8:77::5", 64),
                        iface("eth0", "2001:db8:77::6", 64), iface("eth0", "2001:db9::1", 32),
                        iface("wlan0", "2001:db8:99::1", 64)};
  // systemctl reports success from the start, so the first result also shows that an enabled ufw
  // wins over an active firewalld.
  systemctl("exit 0");
  write_ufw("ENABLED=yes\n");
  const auto ufw = detect_linux_firewall(net_, probe_);
  ASSERT_TRUE(ufw);
  EXPECT_EQ(ufw->firewall, "ufw");
  const std::string ufw_v4 =
      "sudo ufw allow from 192.168.1.0/24 to any port 7845 proto tcp && sudo ufw allow from "
      "192.168.1.0/24 to any port 5353 proto udp";
  // Only the beginning is compared; the IPv6 sources are checked in full in the firewalld case
  // below.
  EXPECT_TRUE(ufw->command.starts_with(ufw_v4 + " && sudo ufw allow from fe80::/10 "));
  EXPECT_EQ(firewall_open_command(Firewall::Ufw, {"192.168.1.0/24"}), ufw_v4);

  // With ufw off, the unchanged systemctl script now decides the result.
  write_ufw("ENABLED=no\n");
  const auto firewalld = detect_linux_firewall(net_, probe_);
  ASSERT_TRUE(firewalld);
  EXPECT_EQ(firewalld->firewall, "firewalld");
  auto rule = [](std::string_view family, std::string_view source, int port,
                 std::string_view protocol) {
    return "sudo firewall-cmd --permanent --add-rich-rule='rule family=\"" + std::string(family) +
           "\" source address=\"" + std::string(source) + "\" port port=\"" + std::to_string(port) +
           "\" protocol=\"" + std::string(protocol) + "\" accept'";
  };
  // The full comparison fixes the order: IPv4 first, then link-local, then the global network, tcp
  // before udp for each, and a single reload at the end.
  EXPECT_EQ(firewalld->command, rule("ipv4", "192.168.1.0/24", 7845, "tcp") + " && " +
                                    rule("ipv4", "192.168.1.0/24", 5353, "udp") + " && " +
                                    rule("ipv6", "fe80::/10", 7845, "tcp") + " && " +
                                    rule("ipv6", "fe80::/10", 5353, "udp") + " && " +
                                    rule("ipv6", "2001:db8:77::/64", 7845, "tcp") + " && " +
                                    rule("ipv6", "2001:db8:77::/64", 5353, "udp") +
                                    " && sudo firewall-cmd --reload");

  // Interface names never enter the text.
  for (InterfaceAddress& a : *net_.addresses)
    if (a.interface == "eth0") a.interface = "x';reboot;'";
  // The new name contains a quote and a shell command. The entries still share one name, so the
  // same networks are found and the command must be identical.
  const auto renamed = detect_linux_firewall(net_, probe_);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->command, firewalld->command);
}

TEST_F(FirewallProbeFixture, NoHintWhenAnythingCannotBeTold) {
  systemctl("exit 0");
  net_.addresses = List{iface("eth0", "192.168.1.23", 32)};
  EXPECT_FALSE(detect_linux_firewall(net_, probe_));  // a /32 and no IPv6
  // The link-local address alone is enough for a hint, and the /32 must not show up in the command
  // as an IPv4 source.
  net_.addresses = List{iface("eth0", "192.168.1.23", 32), iface("eth0", "fe80::1", 64)};
  const auto link_local = detect_linux_firewall(net_, probe_);
  ASSERT_TRUE(link_local);
  EXPECT_EQ(link_local->command.find("192.168"), std::string::npos);
  net_.addresses = List{iface("eth0", "2001:db8::5", 64)};
  EXPECT_FALSE(detect_linux_firewall(net_, probe_));  // IPv6 only

  net_.addresses = List{iface("eth0", "192.168.1.23", 24)};
  // Proves that this setup does give a hint, so the refusals that follow can only come from the
  // changed systemctl.
  ASSERT_TRUE(detect_linux_firewall(net_, probe_));
  systemctl("exit 3");
  EXPECT_FALSE(detect_linux_firewall(net_, probe_));
  // One that never answers: given up at the limit.
  systemctl("exec /bin/sleep 30");
  // Far below the 30 seconds the script sleeps, so the limit ends the wait. exec makes sleep take
  // the place of the shell, so no second process is left behind when the child is stopped.
  probe_.systemctl_limit = std::chrono::milliseconds(500);
  EXPECT_FALSE(detect_linux_firewall(net_, probe_));
  // PATH is set to bin_ alone, so with the script deleted no systemctl is found, and a program
  // that cannot be started must also give no hint.
  std::filesystem::remove(bin_ / "systemctl");
  EXPECT_FALSE(detect_linux_firewall(net_, probe_));
}

}  // namespace
}  // namespace tamsu::phone_sync
