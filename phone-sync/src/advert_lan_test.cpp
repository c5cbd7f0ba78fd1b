// The pairing advertisement on Avahi's own daemon, as phones on the
// desktop's links see it: this test runs itself again in a private LAN
// (testing/private_network.hpp's two links to far hosts), where a
// python-zeroconf querier browses at the far end of each link.
#include <atomic>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tamsu/phone_sync/advert.hpp"
#include "tamsu/phone_sync/network.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/testing/private_avahi.hpp"
#include "tamsu/phone_sync/testing/private_network.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace std::chrono_literals;
using testing::MdnsQuerier;
using Event = MdnsQuerier::Event;

constexpr const char* kLanFlag = "TAMSU_PRIVATE_LAN_CHILD";
constexpr std::string_view kLanDevice = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kLanFullName =
    "tamsu-0123456789abcdef0123456789abcdef._tamsu-pair._tcp.local.";

// The real responder, counting the registrations asked of it.
class CountingAvahiResponder final : public MdnsResponder {
 public:
  std::atomic<int> publishes = 0;
  std::expected<std::unique_ptr<MdnsRegistration>, std::string> publish(
      const AdvertRecord& record, const std::vector<AdvertInterface>& interfaces) override {
    ++publishes;
    return avahi_->publish(record, interfaces);
  }

 private:
  std::shared_ptr<MdnsResponder> avahi_ = avahi_responder(2s);
};

std::string lan_txt_of(const PairingKey& key, std::string_view host) {
  return fmt::format("v=2|id={}|tag={}|host={}|port=7845", kLanDevice, pairing_key_tag(key), host);
}

std::string lan_joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, "|"));
}

// Names the querier found added among the events it had not passed on.
std::vector<std::string> lan_added(MdnsQuerier& querier) {
  std::vector<std::string> names;
  for (const Event& e : querier.pending())
    if (e.kind == Event::Kind::Added) names.push_back(e.name);
  return names;
}

bool lan_seen_with(const Event& e, const std::string& txt) {
  return e.kind == Event::Kind::Seen && e.name == kLanFullName && lan_joined(e.txt) == txt;
}

void advertisement_on_the_lan() {
  testing::PrivateAvahi avahi;
  const auto started = avahi.start();
  ASSERT_TRUE(started) << started.error();
  auto near = MdnsQuerier::start("far0", "_tamsu-pair._tcp.local.");
  ASSERT_TRUE(near) << near.error();
  auto beyond = MdnsQuerier::start("far1", "_tamsu-pair._tcp.local.");
  ASSERT_TRUE(beyond) << beyond.error();

  auto network = system_network_info();
  CountingAvahiResponder responder;
  const AdvertPorts ports{.network = network.get(), .responder = &responder};
  // The running responder's own name is the host phones keep.
  EXPECT_EQ(network->responder_host_name(), "desk.local");
  EXPECT_EQ(host_dot_local(*network), "desk.local");

  {
    SCOPED_TRACE("an address no interface holds");
    const auto missing = advertise_pairing_service(kLanDevice, "2H", "fe80::1", 7845, ports);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "mDNS: no interface holds an address for fe80::1");
    EXPECT_EQ(responder.publishes, 0);
  }

  const PairingKey first_key = PairingKey::random();
  const PairingKey second_key = PairingKey::random();
  {
    SCOPED_TRACE("the host 10.77.0.1: beyond the first link only");
    std::optional<PairingAdvert> advert;
    auto made =
        advertise_pairing_service(kLanDevice, pairing_key_tag(first_key), "10.77.0.1", 7845, ports);
    ASSERT_TRUE(made) << made.error() << "\n" << avahi.log();
    advert.emplace(std::move(*made));
    const auto seen = near->until(
        [&](const Event& e) { return lan_seen_with(e, lan_txt_of(first_key, "10.77.0.1")); }, 10s);
    ASSERT_TRUE(seen) << avahi.log();
    EXPECT_EQ(seen->server, "tamsu-0123456789ab.local.");
    EXPECT_EQ(seen->port, 7845u);
    EXPECT_EQ(seen->addresses, std::vector<std::string>{"10.77.0.1"});

    // The window replaced by the next: the first withdrawn as the second
    // publishes the same names, which the daemon takes only once the
    // first's group is freed.
    advert.reset();
    made = advertise_pairing_service(kLanDevice, pairing_key_tag(second_key), "10.77.0.1", 7845,
                                     ports);
    ASSERT_TRUE(made) << made.error();
    advert.emplace(std::move(*made));
    EXPECT_TRUE(near->until(
        [&](const Event& e) { return lan_seen_with(e, lan_txt_of(second_key, "10.77.0.1")); },
        10s));

    // Released: the goodbyes reach the phone.
    const auto released = std::chrono::steady_clock::now();
    advert.reset();
    const auto gone = near->until(
        [](const Event& e) { return e.kind == Event::Kind::Gone && e.name == kLanFullName; }, 10s);
    ASSERT_TRUE(gone);
    EXPECT_LE(gone->at - released, 2s);
    // Nothing at all crossed the second link.
    EXPECT_EQ(lan_added(*beyond), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a host that resolves to nothing: the primary LAN address");
    EXPECT_EQ(primary_lan_address(*network), "10.78.0.1");  // the routed one
    near->pending();                                        // what is left of the rows above
    auto advert = advertise_pairing_service(kLanDevice, pairing_key_tag(first_key),
                                            "nowhere.invalid", 7845, ports);
    ASSERT_TRUE(advert) << advert.error();
    const auto seen = beyond->until(
        [&](const Event& e) { return lan_seen_with(e, lan_txt_of(first_key, "nowhere.invalid")); },
        10s);
    ASSERT_TRUE(seen) << avahi.log();
    EXPECT_EQ(seen->addresses, std::vector<std::string>{"10.78.0.1"});
    EXPECT_EQ(lan_added(*near), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("the daemon stopped");
    // One advertisement outlives the daemon; its withdrawal fails and ends.
    auto held = advertise_pairing_service(kLanDevice, "2H", "10.77.0.1", 7845, ports);
    ASSERT_TRUE(held) << held.error();
    avahi.stop_daemon();
    { PairingAdvert released(std::move(*held)); }
    const auto refused = advertise_pairing_service(kLanDevice, "2H", "10.77.0.1", 7845, ports);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("mDNS: ")) << refused.error();
    EXPECT_EQ(network->responder_host_name(), std::nullopt);
    EXPECT_EQ(host_dot_local(*network), "10.78.0.1");
  }
  EXPECT_TRUE(
      tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
}

// Skipped where namespaces cannot be made (no rights, no unshare).
TEST(PairingAdvertOnTheLan, PhonesBeyondEachLinkSeeWhatTheDaemonPublishes) {
  if (std::getenv(kLanFlag) != nullptr) {
    advertisement_on_the_lan();
    return;
  }
  const auto run = testing::run_in_private_network(
      "PairingAdvertOnTheLan.PhonesBeyondEachLinkSeeWhatTheDaemonPublishes", kLanFlag, {}, 180s,
      testing::NetworkLayout::TwoLinksToFarHosts);
  if (!run) GTEST_SKIP() << "no private network namespace here";
  EXPECT_TRUE(run->passed) << run->output;
}

}  // namespace
}  // namespace tamsu::phone_sync
