#include "tamsu/phone_sync/advert.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/fake_responder.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::FakeResponder;
using testing::iface;

constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";

struct AdvertFixture {
  FakeNetwork network;
  FakeResponder responder;
  std::atomic<int> lookups = 0;
  std::vector<IpAddress> resolved;
  AdvertPorts ports{.network = &network,
                    .responder = &responder,
                    .resolver =
                        [this](const std::string&) {
                          ++lookups;
                          return resolved;
                        },
                    .resolve_wait = 2s};

  AdvertFixture() {
    // The desktop's two links, beside ones that never carry the service.
    network.addresses = std::vector<InterfaceAddress>{iface("lo", "127.0.0.1", 8),
                                                      iface("veth1", "10.78.0.1", 24),
                                                      iface("veth0", "10.77.0.1", 24),
                                                      iface("veth0", "fe80::77", 64),
                                                      iface("down0", "10.77.0.9", 24, false),
                                                      iface("ppp0", "10.77.0.8", 32, true, true)};
  }
};

std::vector<std::string> names_of(const std::vector<AdvertInterface>& chosen) {
  std::vector<std::string> names;
  for (const auto& c : chosen) names.push_back(c.name);
  return names;
}

bool late_threads_joined() {
  return tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s);
}

TEST(PairingAdvert, AnAddressHostAdvertisesOnItsInterfaceOnly) {
  log::Capture logs;
  AdvertFixture f;
  auto advert = advertise_pairing_service(kDevice, "2H", "10.77.0.1", 7845, f.ports);
  ASSERT_TRUE(advert) << advert.error();
  EXPECT_EQ(f.lookups, 0);  // a literal starts no lookup
  const auto published = f.responder.published();
  ASSERT_EQ(published.size(), 1u);
  const AdvertRecord& record = published[0].record;
  EXPECT_EQ(record.instance_name, "tamsu-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record.host_name, "tamsu-0123456789ab.local");
  EXPECT_EQ(advert->full_name(), "tamsu-0123456789abcdef0123456789abcdef._tamsu-pair._tcp.local.");
  EXPECT_EQ(record.port, 7845);
  EXPECT_EQ(record.txt,
            (std::vector<std::pair<std::string, std::string>>{{"v", "2"},
                                                              {"id", std::string(kDevice)},
                                                              {"tag", "2H"},
                                                              {"host", "10.77.0.1"},
                                                              {"port", "7845"}}));
  EXPECT_EQ(names_of(published[0].interfaces), std::vector<std::string>{"veth0"});
  EXPECT_EQ(published[0].interfaces[0].addresses,
            std::vector<IpAddress>{*IpAddress::parse("10.77.0.1")});
  EXPECT_EQ(logs.count("sync: advertising the pairing key's tag on veth0"), 1);

  // A second window's advertisement replaces the first, which is withdrawn
  // on a thread of its own that is joined.
  std::optional<PairingAdvert> held(std::move(*advert));
  auto second = advertise_pairing_service(kDevice, "7Q", "10.77.0.1", 7845, f.ports);
  ASSERT_TRUE(second);
  *held = std::move(*second);
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return f.responder.withdrawn() == 1; }, 10s));
  EXPECT_EQ(f.responder.published().back().record.txt[2].second, "7Q");
  held.reset();
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return f.responder.withdrawn() == 2; }, 10s));
  EXPECT_TRUE(late_threads_joined());
}

TEST(PairingAdvert, ANameUsesItsAddressesAndTheLanAddress) {
  AdvertFixture f;
  // Resolving to nothing: the primary LAN address (the first preferred,
  // veth1's) chooses.
  auto advert = advertise_pairing_service(kDevice, "2H", "desk.local", 7845, f.ports);
  ASSERT_TRUE(advert) << advert.error();
  EXPECT_EQ(f.lookups, 1);
  EXPECT_EQ(names_of(f.responder.published().back().interfaces), std::vector<std::string>{"veth1"});

  // Two wanted addresses of one interface list it once; loopback, a down
  // and a point-to-point interface are never chosen.
  f.resolved = {*IpAddress::parse("10.77.0.1"), *IpAddress::parse("fe80::77"),
                *IpAddress::parse("127.0.0.1"), *IpAddress::parse("10.77.0.9"),
                *IpAddress::parse("10.77.0.8")};
  const auto chosen = choose_advert_interfaces(*f.network.addresses, f.resolved);
  EXPECT_EQ(names_of(chosen), std::vector<std::string>{"veth0"});
  EXPECT_EQ(chosen[0].addresses.size(), 2u);

  auto missing = advertise_pairing_service(kDevice, "2H", "fe80::1", 7845, f.ports);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mDNS: no interface holds an address for fe80::1");
  f.responder.refusal = "mDNS: Daemon not running";
  auto refused = advertise_pairing_service(kDevice, "2H", "10.77.0.1", 7845, f.ports);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mDNS: Daemon not running");
  EXPECT_EQ(f.responder.published().size(), 1u);
  { PairingAdvert released(std::move(*advert)); }
  EXPECT_TRUE(late_threads_joined());
}

TEST(PairingAdvert, ASlowResolverIsLeftToTheLateJoiner) {
  std::atomic<bool> ended = false;
  const auto wait = 100ms;
  const auto started = std::chrono::steady_clock::now();
  const auto addresses = resolve_advert_host(
      "slow.example",
      [&](const std::string&) {
        std::this_thread::sleep_for(3 * wait);
        ended = true;
        return std::vector<IpAddress>{IpAddress::v4(10, 0, 0, 1)};
      },
      wait);
  EXPECT_TRUE(addresses.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * wait);
  EXPECT_TRUE(late_threads_joined());
  EXPECT_TRUE(ended);

  // The advertiser goes on at the wait's end with the LAN address alone.
  AdvertFixture f;
  std::atomic<bool> lookup_ended = false;
  f.ports.resolver = [&](const std::string&) {
    std::this_thread::sleep_for(3 * wait);
    lookup_ended = true;
    return std::vector<IpAddress>{IpAddress::v4(10, 77, 0, 1)};
  };
  f.ports.resolve_wait = wait;
  auto advert = advertise_pairing_service(kDevice, "2H", "desk.local", 7845, f.ports);
  ASSERT_TRUE(advert) << advert.error();
  EXPECT_FALSE(lookup_ended);
  EXPECT_EQ(names_of(f.responder.published().back().interfaces), std::vector<std::string>{"veth1"});
  { PairingAdvert released(std::move(*advert)); }
  EXPECT_TRUE(late_threads_joined());
  EXPECT_TRUE(lookup_ended);

  const auto local = run_host_lookup("localhost");
  ASSERT_FALSE(local.empty());
  EXPECT_NE(std::ranges::find(local, IpAddress::v4(127, 0, 0, 1)), local.end());
  for (const IpAddress& a : local) EXPECT_TRUE(a.is_loopback()) << a.text();
  EXPECT_TRUE(run_host_lookup("no-such-host.invalid").empty());
}

}  // namespace
}  // namespace tamsu::phone_sync
