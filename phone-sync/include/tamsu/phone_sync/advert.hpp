// The pairing window's DNS-SD service over multicast DNS: a phone that has
// scanned the pairing code finds this desktop by it, checks the key's tag,
// and reads the host and port of the sync listener. It is offered only on
// the interfaces that hold the window's host, and only while the window
// holds the advertisement: releasing it withdraws the service (goodbyes)
// on a short thread that is joined, never detached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/phone_sync/network.hpp"

namespace tamsu::phone_sync {

inline constexpr std::string_view kPairServiceType = "_tamsu-pair._tcp";

struct AdvertRecord {
  std::string instance_name;  // "tamsu-{device id}"
  std::string host_name;      // "tamsu-{first 12 of the id}.local"
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // v, id, tag, host, port
  // "{instance}._tamsu-pair._tcp.local."
  std::string full_name() const;
};

AdvertRecord pairing_advert_record(std::string_view device_id, std::string_view tag,
                                   std::string_view host, std::uint16_t port);

// One chosen interface with the addresses of it that the record's host
// name is published with.
struct AdvertInterface {
  std::string name;
  std::vector<IpAddress> addresses;
};

// The running, not point-to-point interfaces holding a wanted address
// (loopback addresses never count), by name in byte order, each once.
std::vector<AdvertInterface> choose_advert_interfaces(const std::vector<InterfaceAddress>& list,
                                                      const std::vector<IpAddress>& wanted);

// getaddrinfo of the host with no service and stream hints: the addresses
// in the resolver's order, without ports; empty on any failure.
std::vector<IpAddress> run_host_lookup(const std::string& host);

using HostResolver = std::function<std::vector<IpAddress>(const std::string& host)>;

// The resolver's answer within `wait`, else an empty list; a resolver still
// running then is handed to the runtime's late joiner.
std::vector<IpAddress> resolve_advert_host(const std::string& host, HostResolver resolver,
                                           std::chrono::milliseconds wait);

// One advertisement's registration with the mDNS responder. `withdraw`
// unregisters (the goodbyes) and lets go of the responder within its bound.
class MdnsRegistration {
 public:
  virtual ~MdnsRegistration() = default;
  virtual void withdraw() = 0;
};

// The responder: one registration per advertisement. Errors are the
// responder's own texts.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<MdnsRegistration>, std::string> publish(
      const AdvertRecord& record, const std::vector<AdvertInterface>& interfaces) = 0;
};

// Avahi's daemon over its D-Bus interface on the system bus: an entry group
// per advertisement with the service on each chosen interface and the
// host's A/AAAA records without reverse entries; withdrawal frees the
// group, then the bus connection, within `withdraw_wait`.
std::shared_ptr<MdnsResponder> avahi_responder(
    std::chrono::milliseconds withdraw_wait = std::chrono::seconds(2));

// Held by the pairing window; releasing it withdraws the service.
class PairingAdvert {
 public:
  PairingAdvert(std::unique_ptr<MdnsRegistration> registration, std::string full_name);
  ~PairingAdvert();
  PairingAdvert(PairingAdvert&&) noexcept = default;
  PairingAdvert& operator=(PairingAdvert&& other) noexcept;
  PairingAdvert(const PairingAdvert&) = delete;
  PairingAdvert& operator=(const PairingAdvert&) = delete;

  const std::string& full_name() const { return full_name_; }

 private:
  void release();
  std::unique_ptr<MdnsRegistration> registration_;
  std::string full_name_;
};

struct AdvertPorts {
  NetworkInfo* network = nullptr;
  MdnsResponder* responder = nullptr;
  HostResolver resolver = run_host_lookup;
  std::chrono::milliseconds resolve_wait{2000};
};

// The advertisement of a pairing window whose host is `host` (an address,
// or a name whose addresses and the primary LAN address choose the
// interfaces). Errors are "mDNS: …" texts for the caller's log; the
// window stays open without an advertisement then.
[[nodiscard]] std::expected<PairingAdvert, std::string> advertise_pairing_service(
    std::string_view device_id, std::string_view tag, std::string_view host, std::uint16_t port,
    const AdvertPorts& ports);

}  // namespace tamsu::phone_sync
