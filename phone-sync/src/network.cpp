/*
 * Reads the machine's network state through system calls and D-Bus, and turns it into the name or
 * address a phone can be given and the IPv6 networks a peer may share with this host.
 * SystemNetworkInfo gathers raw facts behind the NetworkInfo interface, and the free functions
 * decide from them, so the decisions also run against any other implementation. A source that
 * fails yields an empty optional, and callers then fall back to the next source. LinkNetworkCache
 * sits between the interface listing and peer checks so that repeated checks don't list interfaces
 * each time.
 */
#include "tamsu/phone_sync/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tamsu/common/utf8.hpp"

namespace tamsu::phone_sync {
namespace {

std::optional<std::uint8_t> contiguous_prefix(const std::uint8_t* mask, std::size_t size) {
  std::uint8_t bits = 0;
  bool ended = false;
  for (std::size_t i = 0; i < size; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool set = (mask[i] >> b) & 1U;
      if (set && ended) return std::nullopt;
      if (set)
        ++bits;
      else
        ended = true;
    }
  }
  return bits;
}

class SystemNetworkInfo final : public NetworkInfo {
 public:
  std::optional<std::string> host_name() override {
    char buffer[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if a long
    // name is cut.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string name(buffer, strnlen(buffer, sizeof buffer));
    if (!common::is_valid_utf8(name)) return std::nullopt;
    return name;
  }

  std::optional<std::vector<InterfaceAddress>> interface_addresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs lists interfaces that have no address with a null pointer here, and
      // from_socket_address dereferences what it gets.
      if (entry->ifa_addr == nullptr) continue;
      InterfaceAddress item;
      item.interface = entry->ifa_name ? entry->ifa_name : "";
      item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
      item.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
      auto address = IpAddress::from_socket_address(entry->ifa_addr);
      // Families other than IPv4 and IPv6, such as packet sockets, come back empty and are
      // dropped.
      if (!address) continue;
      item.address = *address;
      if (auto mask = entry->ifa_netmask ? IpAddress::from_socket_address(entry->ifa_netmask)
                                         : std::nullopt) {
        // The byte count follows the address family; passing 16 for IPv4 would read past the 4
        // mask bytes that matter. A missing or broken mask leaves the entry listed without a
        // prefix.
        item.prefix_length = contiguous_prefix(mask->bytes.data(), address->v6 ? 16 : 4);
      }
      out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
  }

  // Asks the kernel which local IPv4 address it would send from. Connecting a datagram socket
  // sends no packet: it only picks a route and fixes the source address, which getsockname then
  // reads. With no matching route connect fails and the result is empty.
  std::optional<IpAddress> routed_address() override {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    // An address reserved for documentation, so it stands for a destination outside the local
    // network.
    inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    std::optional<IpAddress> out;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      int connected = -1;
      do {
        connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
      } while (connected != 0 && errno == EINTR);
      sockaddr_in local{};
      socklen_t size = sizeof local;
      if (connected == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
          local.sin_family == AF_INET && local.sin_addr.s_addr != 0) {
        IpAddress address;
        std::memcpy(address.bytes.data(), &local.sin_addr, 4);
        out = address;
      }
    }
    close(fd);
    return out;
  }

  std::optional<std::string> responder_host_name() override {
    // Avahi's documented D-Bus interface; the daemon answers at once or
    // not at all, so a second bounds the wait for one that hangs.
    try {
      auto connection = sdbus::createSystemBusConnection();
      auto proxy = sdbus::createProxy(*connection, "org.freedesktop.Avahi", "/");
      std::string name;
      proxy->callMethod("GetHostNameFqdn")
          .onInterface("org.freedesktop.Avahi.Server")
          .withTimeout(std::chrono::seconds(1))
          .storeResultsTo(name);
      // A fully qualified name may end in the root dot, which is_valid_dns_name would refuse as an
      // empty last label.
      if (name.ends_with('.')) name.pop_back();
      return name;
    } catch (const sdbus::Error&) {
      return std::nullopt;
    }
  }
};

bool in_v4_range(const IpAddress& a, std::uint8_t b0, std::uint8_t b1, std::uint8_t prefix) {
  const std::uint32_t value = (std::uint32_t{a.bytes[0]} << 24) |
                              (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
                              a.bytes[3];
  const std::uint32_t base = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (base & mask);
}

bool all_digits_and_dots(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Expects only digits and dots, which the caller checks first, since each character is turned into
// a number unchecked. Four parts of three digits and three dots make the 15-character limit.
bool dotted_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // Three digits at most keep the value below 1000, so the sum cannot overflow before the range
    // check.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string copy(text);
  IpAddress out;
  // IPv4 is tried first, while v6 still has its default; the flag is set only for the second
  // attempt.
  if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

// The pointer must not be null, and it must point to a full structure of the family it names,
// because the copy size follows from that family alone.
std::optional<IpAddress> IpAddress::from_socket_address(const sockaddr* address) {
  IpAddress out;
  if (address->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

std::shared_ptr<NetworkInfo> system_network_info() { return std::make_shared<SystemNetworkInfo>(); }

bool is_valid_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::string_view label = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Text made only of digits and dots must be a real IPv4 address: "1.2.3" passes every label
  // check above but is refused here.
  return !all_digits_and_dots(text) || dotted_ipv4(text);
}

// Picks an IPv4 address in two tiers: running, non-point-to-point addresses are candidates, and
// those outside 169.254/16 and 100.64/10 are preferred. The lower tier is used only when nothing
// is preferred.
std::optional<std::string> primary_lan_address(NetworkInfo& network) {
  std::vector<IpAddress> candidates;
  if (auto list = network.interface_addresses()) {
    for (const InterfaceAddress& entry : *list) {
      if (entry.address.v6 || !entry.running || entry.point_to_point) continue;
      if (entry.address.bytes[0] == 127 || entry.address == IpAddress{}) continue;
      candidates.push_back(entry.address);
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<IpAddress> preferred;
  for (const IpAddress& a : candidates) {
    if (!in_v4_range(a, 169, 254, 16) && !in_v4_range(a, 100, 64, 10)) preferred.push_back(a);
  }
  std::optional<IpAddress> routed = network.routed_address();
  if (routed && (routed->v6 || *routed == IpAddress{})) routed.reset();
  const std::vector<IpAddress>& pool = preferred.empty() ? candidates : preferred;
  // The routed address counts only if it is in the pool, so a default route through a tunnel
  // cannot override a LAN address. Otherwise the first listed address wins.
  if (routed && std::ranges::find(pool, *routed) != pool.end()) return routed->text();
  return pool.front().text();
}

std::optional<std::string> host_dot_local(NetworkInfo& network) {
  // The responder's name is used only if it is a valid DNS name; an absent or unusable one gives
  // way to the address.
  if (auto name = network.responder_host_name(); name && is_valid_dns_name(*name)) return name;
  return primary_lan_address(network);
}

std::array<std::uint8_t, 16> masked(const std::array<std::uint8_t, 16>& address,
                                    std::uint8_t prefix_length) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Bits of this byte that belong to the prefix. With /47, byte 5 keeps 47 - 40 = 7 bits, mask
    // 0xFE; earlier bytes are kept whole and later ones cleared.
    const int keep = std::clamp(static_cast<int>(prefix_length) - static_cast<int>(i) * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    out[i] = address[i] & mask;
  }
  return out;
}

LinkNetworkCache::LinkNetworkCache(std::shared_ptr<NetworkInfo> network, Clock clock)
    : network_(std::move(network)), clock_(std::move(clock)) {}

// Holds the lock through the listing, so concurrent callers wait for one refresh and each gets its
// own copy.
std::vector<LinkNetwork> LinkNetworkCache::networks() {
  std::lock_guard lock(mutex_);
  if (computed_at_) {
    const auto now = clock_();
    // Whole seconds are compared, so 4.999 s counts as 4 and is still fresh. A clock reading
    // before the stored time also keeps the stored list.
    if (now < *computed_at_ ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *computed_at_).count() < 5)
      return networks_;
  }
  std::vector<LinkNetwork> found;
  if (auto list = network_->interface_addresses()) {
    for (const InterfaceAddress& entry : *list) {
      if (!entry.address.v6 || !entry.running || entry.point_to_point) continue;
      // Prefixes shorter than 48 bits are left out, since they would count a very wide range of
      // peers as on the link.
      if (!entry.prefix_length || *entry.prefix_length < 48) continue;
      found.push_back({masked(entry.address.bytes, *entry.prefix_length), *entry.prefix_length});
    }
  }
  // unique removes only neighbouring duplicates, so two interfaces on one network collapse to one
  // entry only after sorting.
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // A failed listing stores an empty list too, so it is not retried until the interval has passed.
  networks_ = std::move(found);
  computed_at_ = clock_();
  return networks_;
}

std::vector<LinkNetwork> local_link_networks() {
  // One cache for the whole process, built on first use; the steady clock keeps its age unaffected
  // by changes to the wall clock.
  static LinkNetworkCache cache(system_network_info(),
                                [] { return std::chrono::steady_clock::now(); });
  return cache.networks();
}

bool peer_on_link(const IpAddress& peer, const std::vector<LinkNetwork>& networks) {
  if (!peer.v6) return false;
  return std::ranges::any_of(networks, [&](const LinkNetwork& n) {
    // Network addresses are stored already masked, so only the peer needs masking. An empty list
    // matches no peer.
    return masked(peer.bytes, n.prefix_length) == n.address;
  });
}

}  // namespace tamsu::phone_sync
