#include "tamsu/phone_sync/advert.hpp"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";

// Avahi's D-Bus protocol numbers (its documented API): protocol
// "unspecified" / IPv4 / IPv6, and the publish flag that leaves out the
// reverse (PTR) records, so our host name never competes with the
// daemon's own for an address.
constexpr std::int32_t kAvahiProtoUnspec = -1;
constexpr std::int32_t kAvahiProtoInet = 0;
constexpr std::int32_t kAvahiProtoInet6 = 1;
constexpr std::uint32_t kAvahiPublishNoReverse = 16;

// The service names this responder's registrations hold until their
// groups are freed (each with its host name, made from the same device id).
// The daemon refuses a name another group still holds ("Local name
// collision"), and a pairing window replaced by the next one frees its
// group on a thread of its own while the next publishes the same names:
// that publish waits for the withdrawal.
class HeldNames {
 public:
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  void let_go(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = std::ranges::find(names_, name); found != names_.end()) names_.erase(found);
    }
    let_go_.notify_all();
  }
  // False when the name is still held at the end of the wait.
  bool wait_until_free(const std::string& name, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return let_go_.wait_for(lock, wait,
                            [&] { return std::ranges::find(names_, name) == names_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  std::vector<std::string> names_;
};

class AvahiRegistration final : public MdnsRegistration {
 public:
  AvahiRegistration(std::unique_ptr<sdbus::IConnection> connection,
                    std::unique_ptr<sdbus::IProxy> group, std::chrono::milliseconds wait,
                    std::shared_ptr<HeldNames> held, std::string name)
      : connection_(std::move(connection)),
        group_(std::move(group)),
        wait_(wait),
        held_(std::move(held)),
        name_(std::move(name)) {}

  void withdraw() override {
    try {
      group_->callMethod("Free").onInterface("org.freedesktop.Avahi.EntryGroup").withTimeout(wait_);
    } catch (const sdbus::Error& e) {
      TAMSU_DEBUG(kTarget, "sync: mDNS shutdown: {}", e.getMessage());
    }
    group_.reset();
    // Closing the connection frees whatever the daemon still holds for it.
    connection_.reset();
    held_->let_go(name_);
  }

  ~AvahiRegistration() override {
    if (group_) withdraw();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> group_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<HeldNames> held_;
  std::string name_;
};

class AvahiResponder final : public MdnsResponder {
 public:
  explicit AvahiResponder(std::chrono::milliseconds wait) : wait_(wait) {}

  std::expected<std::unique_ptr<MdnsRegistration>, std::string> publish(
      const AdvertRecord& record, const std::vector<AdvertInterface>& interfaces) override {
    // Past the wait the daemon judges: it refuses a name still held.
    held_->wait_until_free(record.instance_name, wait_);
    try {
      auto connection = sdbus::createSystemBusConnection();
      auto server = sdbus::createProxy(*connection, "org.freedesktop.Avahi", "/");
      sdbus::ObjectPath path;
      server->callMethod("EntryGroupNew")
          .onInterface("org.freedesktop.Avahi.Server")
          .withTimeout(wait_)
          .storeResultsTo(path);
      auto group = sdbus::createProxy(*connection, "org.freedesktop.Avahi", path);
      // A failure below drops the connection, and with it the daemon drops
      // the half-built group.
      auto call = [&](const char* method, const auto&... args) {
        group->callMethod(method)
            .onInterface("org.freedesktop.Avahi.EntryGroup")
            .withTimeout(wait_)
            .withArguments(args...);
      };
      std::vector<std::vector<std::uint8_t>> txt;
      for (const auto& [key, value] : record.txt) {
        const std::string item = key + "=" + value;
        txt.emplace_back(item.begin(), item.end());
      }
      for (const AdvertInterface& choice : interfaces) {
        const unsigned index = if_nametoindex(choice.name.c_str());
        if (index == 0) return std::unexpected(fmt::format("mDNS: no interface {}", choice.name));
        const auto interface = static_cast<std::int32_t>(index);
        call("AddService", interface, kAvahiProtoUnspec, std::uint32_t{0}, record.instance_name,
             std::string(kPairServiceType), std::string(), record.host_name, record.port, txt);
        for (const IpAddress& address : choice.addresses) {
          call("AddAddress", interface, address.v6 ? kAvahiProtoInet6 : kAvahiProtoInet,
               kAvahiPublishNoReverse, record.host_name, address.text());
        }
      }
      call("Commit");
      held_->hold(record.instance_name);
      return std::make_unique<AvahiRegistration>(std::move(connection), std::move(group), wait_,
                                                 held_, record.instance_name);
    } catch (const sdbus::Error& e) {
      return std::unexpected(fmt::format("mDNS: {}", e.getMessage()));
    }
  }

 private:
  std::chrono::milliseconds wait_;
  std::shared_ptr<HeldNames> held_ = std::make_shared<HeldNames>();
};

bool is_advertisable(const InterfaceAddress& entry) {
  return entry.running && !entry.point_to_point && !entry.address.is_loopback();
}

}  // namespace

std::string AdvertRecord::full_name() const {
  return fmt::format("{}.{}.local.", instance_name, kPairServiceType);
}

AdvertRecord pairing_advert_record(std::string_view device_id, std::string_view tag,
                                   std::string_view host, std::uint16_t port) {
  AdvertRecord record;
  record.instance_name = fmt::format("tamsu-{}", device_id);
  record.host_name = fmt::format("tamsu-{}.local", device_id.substr(0, 12));
  record.port = port;
  record.txt = {{"v", "2"},
                {"id", std::string(device_id)},
                {"tag", std::string(tag)},
                {"host", std::string(host)},
                {"port", std::to_string(port)}};
  return record;
}

std::vector<AdvertInterface> choose_advert_interfaces(const std::vector<InterfaceAddress>& list,
                                                      const std::vector<IpAddress>& wanted) {
  std::vector<AdvertInterface> chosen;
  for (const InterfaceAddress& entry : list) {
    if (!is_advertisable(entry) || std::ranges::find(wanted, entry.address) == wanted.end())
      continue;
    auto found = std::ranges::find(chosen, entry.interface, &AdvertInterface::name);
    if (found == chosen.end()) {
      chosen.push_back({entry.interface, {}});
      found = chosen.end() - 1;
    }
    if (std::ranges::find(found->addresses, entry.address) == found->addresses.end())
      found->addresses.push_back(entry.address);
  }
  std::ranges::sort(chosen, {}, &AdvertInterface::name);
  return chosen;
}

std::vector<IpAddress> run_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
  std::vector<IpAddress> out;
  for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (auto address = IpAddress::from_socket_address(r->ai_addr)) out.push_back(*address);
  }
  freeaddrinfo(results);
  return out;
}

std::vector<IpAddress> resolve_advert_host(const std::string& host, HostResolver resolver,
                                           std::chrono::milliseconds wait) {
  std::promise<std::vector<IpAddress>> promise;
  std::future<std::vector<IpAddress>> answer = promise.get_future();
  std::thread lookup(
      [host, resolver = std::move(resolver), promise = std::move(promise)]() mutable {
        promise.set_value(resolver(host));
      });
  if (answer.wait_for(wait) != std::future_status::ready) {
    // A resolver can block well past any wait; it ends on its own, and its
    // answer goes nowhere.
    runtime::join_when_ended(std::move(lookup));
    return {};
  }
  lookup.join();
  return answer.get();
}

std::shared_ptr<MdnsResponder> avahi_responder(std::chrono::milliseconds withdraw_wait) {
  return std::make_shared<AvahiResponder>(withdraw_wait);
}

PairingAdvert::PairingAdvert(std::unique_ptr<MdnsRegistration> registration, std::string full_name)
    : registration_(std::move(registration)), full_name_(std::move(full_name)) {}

PairingAdvert::~PairingAdvert() { release(); }

PairingAdvert& PairingAdvert::operator=(PairingAdvert&& other) noexcept {
  if (this != &other) {
    release();
    registration_ = std::move(other.registration_);
    full_name_ = std::move(other.full_name_);
  }
  return *this;
}

void PairingAdvert::release() {
  if (!registration_) return;
  // The caller (a pairing window closing) never waits on the responder.
  std::thread withdrawal([registration = std::move(registration_)] { registration->withdraw(); });
  runtime::join_when_ended(std::move(withdrawal));
}

std::expected<PairingAdvert, std::string> advertise_pairing_service(std::string_view device_id,
                                                                    std::string_view tag,
                                                                    std::string_view host,
                                                                    std::uint16_t port,
                                                                    const AdvertPorts& ports) {
  std::vector<IpAddress> wanted;
  if (auto literal = IpAddress::parse(host)) {
    wanted.push_back(*literal);
  } else {
    wanted = resolve_advert_host(std::string(host), ports.resolver, ports.resolve_wait);
    if (auto lan = primary_lan_address(*ports.network)) {
      if (auto address = IpAddress::parse(*lan)) wanted.push_back(*address);
    }
  }
  const auto list = ports.network->interface_addresses();
  const std::vector<AdvertInterface> chosen =
      list ? choose_advert_interfaces(*list, wanted) : std::vector<AdvertInterface>{};
  if (chosen.empty())
    return std::unexpected(fmt::format("mDNS: no interface holds an address for {}", host));
  const AdvertRecord record = pairing_advert_record(device_id, tag, host, port);
  auto registration = ports.responder->publish(record, chosen);
  if (!registration) return std::unexpected(registration.error());
  std::vector<std::string> names;
  for (const AdvertInterface& choice : chosen) names.push_back(choice.name);
  TAMSU_INFO(kTarget, "sync: advertising the pairing key's tag on {}", fmt::join(names, ", "));
  return PairingAdvert(std::move(*registration), record.full_name());
}

}  // namespace tamsu::phone_sync
