// The phone link's commands. For now the firewall hint: the line that opens
// the sync port and mDNS to the local network in the active firewall, for
// the user to copy (the program never runs it).
//
//   entry.rows = {{RowPlace::Sync, app::sync_command_rows}};
#pragma once

#include <memory>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/phone_sync/firewall.hpp"

namespace tamsu::app {

// The probe's ufw file and systemctl bound, and the network it reads: the
// system's in the program, fixed ones in tests.
struct SyncCommandPorts {
  std::shared_ptr<phone_sync::NetworkInfo> network = phone_sync::system_network_info();
  phone_sync::FirewallProbe firewall;
};

std::vector<CommandDef> sync_command_rows();
std::vector<CommandDef> sync_command_rows_with(std::shared_ptr<const SyncCommandPorts> ports);

// `FirewallHint | null` as the interface reads it.
JsonText firewall_hint_reply(const std::optional<phone_sync::FirewallHint>& hint);

}  // namespace tamsu::app
