// A NetworkInfo with lists a test sets, counting the listings it answers.
#pragma once

#include <atomic>

#include "tamsu/phone_sync/network.hpp"

namespace tamsu::phone_sync::testing {

inline InterfaceAddress iface(std::string name, std::string_view address, int prefix,
                              bool running = true, bool point_to_point = false) {
  InterfaceAddress a;
  a.interface = std::move(name);
  a.address = IpAddress::parse(address).value();
  if (prefix >= 0) a.prefix_length = static_cast<std::uint8_t>(prefix);
  a.running = running;
  a.point_to_point = point_to_point;
  return a;
}

struct FakeNetwork final : NetworkInfo {
  std::optional<std::string> host = "desk";
  std::optional<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
  std::optional<IpAddress> routed;
  std::optional<std::string> responder;
  std::atomic<int> listings = 0;

  std::optional<std::string> host_name() override { return host; }
  std::optional<std::vector<InterfaceAddress>> interface_addresses() override {
    ++listings;
    return addresses;
  }
  std::optional<IpAddress> routed_address() override { return routed; }
  std::optional<std::string> responder_host_name() override { return responder; }
};

}  // namespace tamsu::phone_sync::testing
