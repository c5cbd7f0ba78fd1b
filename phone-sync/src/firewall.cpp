/*
 * Finds out whether ufw or firewalld is active on a Linux machine and builds the shell command
 * that would open the sync and mDNS ports to the local networks. The command is only returned as
 * text, never run; the one program started is systemctl, to ask about firewalld.
 * detect_linux_firewall picks the firewall, takes the networks of the interface holding the
 * primary LAN address, and hands them to firewall_open_command. Whenever a step gives no clear
 * answer, there is no hint.
 */
#include "tamsu/phone_sync/firewall.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::uint16_t kSyncPort = 7845;
constexpr std::uint16_t kMdnsPort = 5353;

std::string_view trim(std::string_view text, std::string_view chars = " \t\r\n\f\v") {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_link_local_v6(const IpAddress& a) {
  // Tests the ten bits of fe80::/10. The mask keeps the top two bits of the second byte, so febf::
  // matches (0xBF & 0xC0 is 0x80) and fec0:: does not (0xC0).
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool firewalld_active(const FirewallProbe& probe) {
  common::ChildCommand command{.program = "systemctl",
                               .args = {"is-active", "--quiet", "firewalld"},
                               .stdout_mode = common::ChildStream::Null,
                               .stderr_mode = common::ChildStream::Null};
  auto ran = common::run_child(command, probe.systemctl_limit);
  // A systemctl that is missing, exceeds the limit or exits non-zero counts as not active.
  return ran && ran->status.success();
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Only a read error on the file gives nullopt; an empty file yields an empty string.
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

bool ufw_enabled(std::string_view config_text) {
  std::size_t at = 0;
  // The bound includes size() so that a last line without a newline is handled: for "ENABLED=yes"
  // end is 11, at becomes 12 and the loop stops.
  while (at <= config_text.size()) {
    const std::size_t end = std::min(config_text.find('\n', at), config_text.size());
    const std::string_view line = trim(config_text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) != "ENABLED") continue;
    // Blanks go first, then quotes, so a value written as "YES" with spaces around it comes out as
    // YES. The value is compared without regard to case, the key exactly.
    const std::string_view value = trim(trim(line.substr(equals + 1)), "\"'");
    if (equals_ignoring_case(value, "yes")) return true;
  }
  return false;
}

std::vector<std::string> ipv6_firewall_sources(const std::vector<InterfaceAddress>& ipv6) {
  if (ipv6.empty()) return {};
  // Any IPv6 address on the interface brings in the link-local range, even if every entry is
  // skipped below.
  std::vector<std::string> sources{"fe80::/10"};
  for (const InterfaceAddress& entry : ipv6) {
    if (is_link_local_v6(entry.address) || entry.address.is_loopback()) continue;
    // Prefixes shorter than 48 bits are left out, so a /32 does not open the ports to a huge
    // range.
    if (!entry.prefix_length || *entry.prefix_length < 48) continue;
    IpAddress network{true, masked(entry.address.bytes, *entry.prefix_length)};
    std::string text = fmt::format("{}/{}", network.text(), *entry.prefix_length);
    // Two addresses in one network give the same text once the host bits are masked off:
    // 2001:db8:77::5/64 and 2001:db8:77::6/64 both become 2001:db8:77::/64.
    if (std::ranges::find(sources, text) == sources.end()) sources.push_back(std::move(text));
  }
  return sources;
}

// Sources go into a shell command unescaped, so they must be networks formatted from parsed
// addresses, never free text such as interface names.
std::string firewall_open_command(Firewall firewall, const std::vector<std::string>& sources) {
  std::vector<std::string> pieces;
  for (const std::string& source : sources) {
    if (firewall == Firewall::Ufw) {
      pieces.push_back(
          fmt::format("sudo ufw allow from {} to any port {} proto tcp && sudo ufw allow from {} "
                      "to any port {} "
                      "proto udp",
                      source, kSyncPort, source, kMdnsPort));
      continue;
    }
    const std::string_view family = source.find(':') != std::string::npos ? "ipv6" : "ipv4";
    for (auto [port, protocol] : {std::pair{kSyncPort, "tcp"}, std::pair{kMdnsPort, "udp"}}) {
      pieces.push_back(
          fmt::format("sudo firewall-cmd --permanent --add-rich-rule='rule family=\"{}\" source "
                      "address=\"{}\" port port=\"{}\" protocol=\"{}\" accept'",
                      family, source, port, protocol));
    }
  }
  // Rules added with --permanent do not touch the running firewall until a reload, so this comes
  // last. The pieces are joined with &&, so a failed rule stops the rest.
  if (firewall == Firewall::Firewalld) pieces.emplace_back("sudo firewall-cmd --reload");
  return fmt::format("{}", fmt::join(pieces, " && "));
}

std::optional<FirewallHint> detect_linux_firewall(NetworkInfo& network,
                                                  const FirewallProbe& probe) {
  Firewall firewall;
  // ufw is asked first, and systemctl is not started at all when its configuration says enabled.
  if (auto config = read_text(probe.ufw_config); config && ufw_enabled(*config)) {
    firewall = Firewall::Ufw;
  } else if (firewalld_active(probe)) {
    firewall = Firewall::Firewalld;
  } else {
    return std::nullopt;
  }
  const std::optional<std::string> lan = primary_lan_address(network);
  const std::optional<IpAddress> lan_address = lan ? IpAddress::parse(*lan) : std::nullopt;
  if (!lan_address || lan_address->v6 || lan->size() > 15) return std::nullopt;
  const auto list = network.interface_addresses();
  if (!list) return std::nullopt;
  const auto entry = std::ranges::find_if(
      *list, [&](const InterfaceAddress& a) { return !a.address.v6 && a.address == *lan_address; });
  if (entry == list->end()) return std::nullopt;

  std::vector<std::string> sources;
  const IpAddress& a = entry->address;
  // Leaves out the default address, loopback and 169.254.x.x, which name no LAN.
  const bool usable_address =
      !(a == IpAddress{}) && a.bytes[0] != 127 && !(a.bytes[0] == 169 && a.bytes[1] == 254);
  if (usable_address && entry->prefix_length && *entry->prefix_length > 0 &&
      *entry->prefix_length < 32) {
    IpAddress network_address{false, masked(a.bytes, *entry->prefix_length)};
    sources.push_back(fmt::format("{}/{}", network_address.text(), *entry->prefix_length));
  }
  std::vector<InterfaceAddress> ipv6;
  std::ranges::copy_if(*list, std::back_inserter(ipv6), [&](const InterfaceAddress& other) {
    // Networks of other interfaces stay closed even if the machine has addresses there.
    return other.address.v6 && other.interface == entry->interface;
  });
  for (std::string& source : ipv6_firewall_sources(ipv6)) sources.push_back(std::move(source));
  if (sources.empty()) return std::nullopt;
  return FirewallHint{firewall == Firewall::Ufw ? "ufw" : "firewalld",
                      firewall_open_command(firewall, sources)};
}

}  // namespace tamsu::phone_sync
