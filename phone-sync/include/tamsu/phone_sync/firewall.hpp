// A ready-made command that opens the sync port (7845/tcp) and mDNS
// (5353/udp) to the local network in ufw or firewalld, for the user to copy
// and run as root. It is built only from addresses parsed into binary and
// written back by inet_ntop and from fixed ports: no interface or host name
// ever enters the text. Nothing here runs it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sync/network.hpp"

namespace tamsu::phone_sync {

struct FirewallHint {
  std::string firewall;  // "ufw" or "firewalld"
  std::string command;
};

// True when a line ENABLED=yes (spaces, quotes and the value's case aside)
// is in ufw's configuration.
bool ufw_enabled(std::string_view config_text);

// "fe80::/10" and the networks of the interface's other IPv6 addresses
// (not link-local, not ::1, prefixes of 48 bits or more), each once; empty
// without IPv6 addresses.
std::vector<std::string> ipv6_firewall_sources(const std::vector<InterfaceAddress>& ipv6);

enum class Firewall { Ufw, Firewalld };
std::string firewall_open_command(Firewall firewall, const std::vector<std::string>& sources);

struct FirewallProbe {
  std::filesystem::path ufw_config = "/etc/ufw/ufw.conf";
  // "systemctl is-active --quiet firewalld" runs within this bound; a hang
  // counts as not active.
  std::chrono::milliseconds systemctl_limit{5000};
};

// ufw when its configuration says enabled, else firewalld when systemd
// has it active; the sources of the interface that holds the LAN address.
// None whenever any of that cannot be told.
std::optional<FirewallHint> detect_linux_firewall(NetworkInfo& network,
                                                  const FirewallProbe& probe = {});

}  // namespace tamsu::phone_sync
