#include <net/if.h>
#include <sdbus-c++/sdbus-c++.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/phone_sync/advert.hpp"
#include "tamsu/phone_sync/network.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/unix_socket.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tamsu::testing::wait_until;

constexpr const char* kGroup = "/Client1/EntryGroup1";

// A private bus standing for the system bus, and on it python3-dbusmock
// playing Avahi's daemon: its server hands out one entry group, whose calls
// the test reads back.
class FakeAvahiBus {
 public:
  FakeAvahiBus() {
    const fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    auto daemon = common::spawn_child(
        {.program = "dbus-daemon",
         .args = {"--session", "--nofork", "--nopidfile", "--address=" + address_},
         .stdout_mode = common::ChildStream::Null,
         .stderr_mode = common::ChildStream::Null});
    if (daemon) daemon_ = std::move(*daemon);
    ready_ = daemon && wait_until([&] { return tamsu::testing::accepts_connections(socket); }, 10s);
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
  }
  bool ready() const { return ready_; }

  bool start_avahi() {
    auto child =
        common::spawn_child({.program = TAMSU_DEBIAN_PYTHON,
                             .args = {"-m", "dbusmock", "--system", "org.freedesktop.Avahi", "/",
                                      "org.freedesktop.Avahi.Server"},
                             .env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
                             .stdout_mode = common::ChildStream::Null,
                             .stderr_mode = common::ChildStream::Null});
    if (!child) return false;
    avahi_ = std::move(*child);
    connection_ = sdbus::createSystemBusConnection();
    server_ = sdbus::createProxy(*connection_, "org.freedesktop.Avahi", "/");
    if (!wait_until([&] { return mock_answers(); }, 20s)) return false;
    add_method("org.freedesktop.Avahi.Server", "GetHostNameFqdn", "", "s", "ret = 'desk-2.local'");
    add_method("org.freedesktop.Avahi.Server", "EntryGroupNew", "", "o",
               std::string("ret = dbus.ObjectPath('") + kGroup + "')");
    using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;
    const std::vector<Method> methods = {{"AddService", "iiussssqaay", "", ""},
                                         {"AddAddress", "iiuss", "", ""},
                                         {"Commit", "", "", ""},
                                         {"Free", "", "", ""}};
    server_->callMethod("AddObject")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(kGroup), std::string("org.freedesktop.Avahi.EntryGroup"),
                       std::map<std::string, sdbus::Variant>{}, methods);
    group_ = sdbus::createProxy(*connection_, "org.freedesktop.Avahi", kGroup);
    return true;
  }

  // Each call of the method on the group, its arguments in order.
  std::vector<std::vector<sdbus::Variant>> calls(const std::string& method) {
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> calls;
    group_->callMethod("GetMethodCalls")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(method)
        .storeResultsTo(calls);
    std::vector<std::vector<sdbus::Variant>> out;
    for (auto& call : calls) out.push_back(std::get<1>(call));
    return out;
  }
  // The methods called on the group, in the order they came.
  std::vector<std::string> call_order() {
    std::vector<sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
    group_->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
    std::vector<std::string> out;
    for (auto& call : calls) out.push_back(std::get<1>(call));
    return out;
  }

 private:
  bool mock_answers() {
    try {
      server_->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").withTimeout(1s);
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }
  void add_method(const char* interface, const char* name, const char* in, const char* out,
                  const std::string& code) {
    server_->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(interface), std::string(name), std::string(in), std::string(out),
                       code);
  }

  tamsu::testing::TempDir dir_{"tamsu-avahi-bus"};
  std::string address_;
  common::ChildProcess daemon_;
  common::ChildProcess avahi_;
  bool ready_ = false;
  std::optional<tamsu::testing::ScopedEnv> env_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> server_;
  std::unique_ptr<sdbus::IProxy> group_;
};

TEST(AvahiResponder, PublishesTheEntryGroupAndFreesIt) {
  FakeAvahiBus bus;
  ASSERT_TRUE(bus.ready());
  const auto responder = avahi_responder(2s);
  const AdvertRecord record =
      pairing_advert_record("0123456789abcdef0123456789abcdef", "2H", "10.77.0.1", 7845);
  // The daemon not running: its error, for the window's log.
  const auto absent = responder->publish(record, {{"lo", {IpAddress::v4(127, 0, 0, 1)}}});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("mDNS: ")) << absent.error();
  EXPECT_EQ(system_network_info()->responder_host_name(), std::nullopt);

  ASSERT_TRUE(bus.start_avahi());
  EXPECT_EQ(system_network_info()->responder_host_name(), "desk-2.local");
  auto registration =
      responder->publish(record, {{"lo", {IpAddress::v4(127, 0, 0, 1), *IpAddress::parse("::1")}}});
  ASSERT_TRUE(registration) << registration.error();
  const auto services = bus.calls("AddService");
  ASSERT_EQ(services.size(), 1u);
  const auto& s = services[0];
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s[0].get<std::int32_t>(), static_cast<std::int32_t>(if_nametoindex("lo")));
  EXPECT_EQ(s[1].get<std::int32_t>(), -1);
  EXPECT_EQ(s[3].get<std::string>(), "tamsu-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s[4].get<std::string>(), "_tamsu-pair._tcp");
  EXPECT_EQ(s[6].get<std::string>(), "tamsu-0123456789ab.local");
  EXPECT_EQ(s[7].get<std::uint16_t>(), 7845);
  std::vector<std::string> txt;
  for (const auto& item : s[8].get<std::vector<std::vector<std::uint8_t>>>())
    txt.emplace_back(item.begin(), item.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"v=2", "id=0123456789abcdef0123456789abcdef", "tag=2H",
                                           "host=10.77.0.1", "port=7845"}));
  const auto addresses = bus.calls("AddAddress");
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0][1].get<std::int32_t>(), 0);
  EXPECT_EQ(addresses[0][2].get<std::uint32_t>(), 16u);  // no reverse records
  EXPECT_EQ(addresses[0][3].get<std::string>(), "tamsu-0123456789ab.local");
  EXPECT_EQ(addresses[0][4].get<std::string>(), "127.0.0.1");
  EXPECT_EQ(addresses[1][1].get<std::int32_t>(), 1);
  EXPECT_EQ(addresses[1][4].get<std::string>(), "::1");
  EXPECT_EQ(bus.calls("Commit").size(), 1u);

  { PairingAdvert advert(std::move(*registration), record.full_name()); }
  EXPECT_TRUE(wait_until([&] { return bus.calls("Free").size() == 1; }, 10s));
  EXPECT_TRUE(wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
}

// The next window's advertisement publishes the names the last one's still
// holds while that one is withdrawn on its own thread; the daemon would
// refuse them ("Local name collision") until the group is freed.
TEST(AvahiResponder, APublishOfHeldNamesWaitsForTheirWithdrawal) {
  FakeAvahiBus bus;
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(bus.start_avahi());
  const auto responder = avahi_responder(10s);
  const AdvertRecord record =
      pairing_advert_record("0123456789abcdef0123456789abcdef", "2H", "127.0.0.1", 7845);
  const std::vector<AdvertInterface> lo = {{"lo", {IpAddress::v4(127, 0, 0, 1)}}};
  auto first = responder->publish(record, lo);
  ASSERT_TRUE(first) << first.error();
  std::optional<std::expected<std::unique_ptr<MdnsRegistration>, std::string>> second;
  std::thread next([&] { second = responder->publish(record, lo); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bus.calls("AddService").size(), 1u);
  { PairingAdvert released(std::move(*first), record.full_name()); }
  next.join();
  ASSERT_TRUE(second && *second);
  auto order = bus.call_order();
  std::erase_if(order, [](const std::string& m) { return m != "AddService" && m != "Free"; });
  EXPECT_EQ(order, (std::vector<std::string>{"AddService", "Free", "AddService"}));
  second->value()->withdraw();
  EXPECT_TRUE(wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
}

}  // namespace
}  // namespace tamsu::phone_sync
