// Where phones find this desktop, and which IPv6 peers are on its links.
// Everything asks the system through one NetworkInfo port, which tests
// replace with fixed lists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace tamsu::phone_sync {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4

  // A whole dotted-decimal IPv4 or IPv6 literal, nothing else.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // The address of an AF_INET or AF_INET6 socket address; none for others.
  static std::optional<IpAddress> from_socket_address(const sockaddr* address);
  // inet_ntop's text (RFC 5952 for IPv6).
  std::string text() const;
  bool is_loopback() const;
  bool operator==(const IpAddress&) const = default;
};

struct InterfaceAddress {
  std::string interface;
  IpAddress address;
  // None when the system's netmask is not contiguous.
  std::optional<std::uint8_t> prefix_length;
  bool running = true;
  bool point_to_point = false;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  // The machine's host name, cut at its first NUL; none when unreadable.
  virtual std::optional<std::string> host_name() = 0;
  // Every address of every interface in the system's order; none when the
  // listing fails.
  virtual std::optional<std::vector<InterfaceAddress>> interface_addresses() = 0;
  // The local address of a UDP socket connected to 192.0.2.1 port 9 (which
  // sends nothing): the address the default route would use.
  virtual std::optional<IpAddress> routed_address() = 0;
  // The host name the running mDNS responder publishes ("desk.local",
  // "desk-2.local" after a conflict), asked within a second; none without
  // a responder.
  virtual std::optional<std::string> responder_host_name() = 0;
};

// getifaddrs, gethostname, a UDP socket and the mDNS responder on the system bus.
std::shared_ptr<NetworkInfo> system_network_info();

// A DNS name of labels of 1-63 letters, digits and inner "-", at most 253
// bytes, or an all-numeric text that is a dotted-decimal IPv4 address.
bool is_valid_dns_name(std::string_view text);

// The running, not point-to-point, non-loopback IPv4 address phones should
// use: outside link-local and shared address space when one is, the routed
// one when it is among the candidates, else the first.
std::optional<std::string> primary_lan_address(NetworkInfo& network);

// The name the mDNS responder publishes, which phones can resolve for as
// long as the machine runs; the LAN address when there is no responder or
// its name is not a usable DNS name.
std::optional<std::string> host_dot_local(NetworkInfo& network);

struct LinkNetwork {
  std::array<std::uint8_t, 16> address{};  // bits past the prefix cleared
  std::uint8_t prefix_length = 0;          // 48 to 128
  auto operator<=>(const LinkNetwork&) const = default;
};

// The IPv6 networks (prefixes of 48 bits or more) of the running, not
// point-to-point interfaces, sorted and without duplicates; kept for 5
// whole seconds of the monotonic clock. A failed listing is an empty list,
// kept as long.
class LinkNetworkCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  LinkNetworkCache(std::shared_ptr<NetworkInfo> network, Clock clock);
  std::vector<LinkNetwork> networks();

 private:
  std::mutex mutex_;
  std::shared_ptr<NetworkInfo> network_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> computed_at_;
  std::vector<LinkNetwork> networks_;
};

// The process's cache over the system's interfaces.
std::vector<LinkNetwork> local_link_networks();

// True when the peer's first prefix-length bits equal one network's.
bool peer_on_link(const IpAddress& peer, const std::vector<LinkNetwork>& networks);

// The address with every bit past `prefix_length` cleared.
std::array<std::uint8_t, 16> masked(const std::array<std::uint8_t, 16>& address,
                                    std::uint8_t prefix_length);

}  // namespace tamsu::phone_sync
