/*
 * Checks address choice, name validation and the link network cache against a scripted FakeNetwork
 * and a hand-driven clock, then runs the real system implementation in a private network
 * namespace. The fake's fields are changed between expectations within a test, so each step starts
 * from what the previous one left set. The last test plays two roles, launcher and child, chosen
 * by an environment variable.
 */
#include "tamsu/phone_sync/network.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/phone_sync/firewall.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/private_network.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

using testing::FakeNetwork;
using testing::iface;

using List = std::vector<InterfaceAddress>;

TEST(Network, PrimaryLanAddressPrefersTheLanOverVpnAndLinkLocal) {
  FakeNetwork net;
  net.addresses = List{iface("lo", "127.0.0.1", 8), iface("wlan0", "192.168.1.20", 24),
                       iface("tun0", "100.96.0.5", 10)};
  // The route points at the tunnel, but its address lies in 100.64/10 and so is not in the
  // preferred pool; the LAN address wins although it isn't routed.
  net.routed = IpAddress::parse("100.96.0.5");
  EXPECT_EQ(primary_lan_address(net), "192.168.1.20");

  // With link-local as the only candidate the preferred pool is empty, so the candidates
  // themselves are used. The route left from above matches none of them.
  net.addresses = List{iface("lo", "127.0.0.1", 8), iface("eth0", "169.254.10.3", 16)};
  EXPECT_EQ(primary_lan_address(net), "169.254.10.3");

  net.routed.reset();
  // The interface is not running, and loopback is skipped, which leaves no candidate.
  net.addresses = List{iface("lo", "127.0.0.1", 8), iface("eth0", "10.0.0.7", 8, false)};
  EXPECT_EQ(primary_lan_address(net), std::nullopt);

  net.addresses = List{iface("eth0", "10.0.0.7", 8), iface("eth1", "10.0.1.7", 24)};
  EXPECT_EQ(primary_lan_address(net), "10.0.0.7");  // no route: the first preferred
  net.routed = IpAddress::parse("10.0.1.7");
  EXPECT_EQ(primary_lan_address(net), "10.0.1.7");

  // Point-to-point addresses are dropped before the route is looked at, so being routed does not
  // bring this one back.
  net.addresses = List{iface("ppp0", "10.9.9.9", 32, true, true)};
  net.routed = IpAddress::parse("10.9.9.9");
  EXPECT_EQ(primary_lan_address(net), std::nullopt);
  // A listing that fails ends the same way as one without usable addresses.
  net.addresses.reset();
  EXPECT_EQ(primary_lan_address(net), std::nullopt);
}

TEST(Network, HostIsTheResponderNameElseTheLanAddress) {
  FakeNetwork net;
  net.addresses = List{iface("eth0", "192.168.1.20", 24)};
  // Set to differ from the responder's name, to show that the plain host name is not what gets
  // returned.
  net.host = "something-else";
  net.responder = "desk.local";
  EXPECT_EQ(host_dot_local(net), "desk.local");
  net.responder = "desk-2.local";
  EXPECT_EQ(host_dot_local(net), "desk-2.local");
  // An underscore is not allowed in a DNS label, so the LAN address takes over.
  net.responder = "my_desk.local";
  EXPECT_EQ(host_dot_local(net), "192.168.1.20");
  net.responder.reset();
  EXPECT_EQ(host_dot_local(net), "192.168.1.20");
  net.addresses = List{};
  EXPECT_EQ(host_dot_local(net), std::nullopt);
}

TEST(Network, DnsNames) {
  const std::string label63(63, 'a');
  std::string long_name;
  while (long_name.size() < 253) long_name += (long_name.empty() ? "" : ".") + std::string(9, 'b');
  // The loop stops at 259 characters. Dots sit at every tenth position up to index 249, so the cut
  // at 253 leaves a last label of three letters. Adding one more then breaks only the total length
  // limit, not the label limit.
  long_name.resize(253);
  ASSERT_NE(long_name.back(), '.');
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c :
       {Case{long_name, true}, Case{long_name + "c", false}, Case{label63 + ".local", true},
        Case{label63 + "a.local", false}, Case{"-desk.local", false}, Case{"desk-.local", false},
        Case{"a..b", false}, Case{".local", false}, Case{"desk.", false}, Case{"", false},
        Case{"192.168.1.20", true}, Case{"1.2.3", false}, Case{"256.1.1.1", false},
        Case{"desk-2.local", true}}) {
    EXPECT_EQ(is_valid_dns_name(c.text), c.valid) << c.text;
  }
}

TEST(Network, LinkNetworksFromRunningIpv6Prefixes) {
  auto net = std::make_shared<FakeNetwork>();
  // The first two share a network and must merge. The /47 is one bit too wide, and the IPv4 and
  // stopped entries are skipped.
  net->addresses = List{iface("eth0", "2001:db8:1:2::10", 64),
                        iface("eth1", "2001:db8:1:2::77", 64),
                        iface("eth0", "2001:db8:9::1", 128),
                        iface("eth0", "2001:db8:8::1", 47),
                        iface("eth0", "192.168.1.20", 24),
                        iface("down0", "2001:db8:5::1", 64, false),
                        iface("lo", "::1", 128)};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LinkNetworkCache cache(net, [&] { return now; });
  const std::vector<LinkNetwork> networks = cache.networks();
  std::vector<std::string> texts;
  for (const LinkNetwork& n : networks)
    texts.push_back(IpAddress{true, n.address}.text() + "/" + std::to_string(n.prefix_length));
  // Order is by address bytes, not by listing, which puts loopback first although it was listed
  // last.
  EXPECT_EQ(texts, (std::vector<std::string>{"::1/128", "2001:db8:1:2::/64", "2001:db8:9::1/128"}));
  EXPECT_TRUE(peer_on_link(*IpAddress::parse("2001:db8:1:2::99"), networks));
  EXPECT_FALSE(peer_on_link(*IpAddress::parse("2001:db8:1:3::99"), networks));
  // A /128 network holds just its own address, so even the neighbouring one is off the link.
  EXPECT_FALSE(peer_on_link(*IpAddress::parse("2001:db8:9::2"), networks));
  EXPECT_EQ(net->listings, 1);

  net->addresses.reset();  // the next listing fails
  // Four seconds is inside the five-second window, so the broken listing goes unnoticed and the
  // count stays at 1.
  now += std::chrono::seconds(4);
  EXPECT_EQ(cache.networks(), networks);
  EXPECT_EQ(net->listings, 1);
  // At exactly five seconds the list is read again, and the failure replaces the old networks with
  // none.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(cache.networks().empty());
  EXPECT_EQ(net->listings, 2);
  now += std::chrono::milliseconds(4999);
  EXPECT_TRUE(cache.networks().empty());  // the failure is kept as long
  EXPECT_EQ(net->listings, 2);
}

}  // namespace
}  // namespace tamsu::phone_sync

namespace tamsu::phone_sync {
namespace {

// The system port on real interfaces: this test runs itself again inside a
// private network namespace holding lo and a veth pair (10.77.0.1/24 and
// 2001:db8:77::1/64, no default route) with a systemctl stub that says
// firewalld is active. Skipped where namespaces cannot be made.
TEST(SystemNetwork, InterfacesOfAPrivateNamespace) {
  // Set only for the run inside the namespace; that run does the checks, while the outer one
  // prepares and starts it.
  if (std::getenv("TAMSU_NETNS_CHILD") != nullptr) {
    auto network = system_network_info();
    // Without a default route the kernel finds no way to the probe address, so the connect fails.
    EXPECT_EQ(network->routed_address(), std::nullopt);
    EXPECT_EQ(primary_lan_address(*network), "10.77.0.1");
    const auto networks = local_link_networks();
    EXPECT_TRUE(peer_on_link(*IpAddress::parse("2001:db8:77::99"), networks));
    EXPECT_TRUE(peer_on_link(*IpAddress::parse("::1"), networks));
    EXPECT_FALSE(peer_on_link(*IpAddress::parse("2001:db8:78::1"), networks));
    const auto hint = detect_linux_firewall(*network, {.ufw_config = "/nonexistent/ufw.conf"});
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->firewall, "firewalld");
    // Rebuilds the expected command text exactly, so the order of ports, the quoting and the
    // trailing "&&" all matter.
    auto rules = [](std::string_view family, std::string_view source) {
      std::string out;
      for (auto [port, protocol] : {std::pair{7845, "tcp"}, std::pair{5353, "udp"}})
        out += fmt::format(
            "sudo firewall-cmd --permanent --add-rich-rule='rule family=\"{}\" source "
            "address=\"{}\" port port=\"{}\" protocol=\"{}\" accept' && ",
            family, source, port, protocol);
      return out;
    };
    EXPECT_EQ(hint->command, rules("ipv4", "10.77.0.0/24") + rules("ipv6", "fe80::/10") +
                                 rules("ipv6", "2001:db8:77::/64") + "sudo firewall-cmd --reload");
    // Ends the child here; going on would make it start a further namespace run of itself.
    return;
  }
  tamsu::testing::TempDir dir("tamsu-netns");
  const auto stub = dir.path() / "systemctl";
  std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
  // The stub needs the execute bit to be run as a command.
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  const auto run = testing::run_in_private_network(
      "SystemNetwork.InterfacesOfAPrivateNamespace", "TAMSU_NETNS_CHILD",
      {{"PATH", dir.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  // An empty result means the namespace could not be set up, which is a skip and not a failure.
  if (!run) GTEST_SKIP() << "no private network namespace here";
  EXPECT_TRUE(run->passed) << run->output;
}

}  // namespace
}  // namespace tamsu::phone_sync
