// The phone link's commands: the status the Mobile Sync section draws, the
// pairing window's opening and cancelling, unpairing and renaming phones,
// and the firewall hint (the line that opens the sync port and mDNS to the
// local network, for the user to copy; the program never runs it). All are
// async: they restart the listener, which may wait 2 s for a stop, and
// load the identity.
//
//   entry.rows = {{RowPlace::Sync, app::sync_command_rows}};
#pragma once

#include <memory>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/phone_sync/firewall.hpp"
#include "tamsu/phone_sync/pairing.hpp"
#include "tamsu/phone_sync/server.hpp"

namespace tamsu::app {

// What the commands reach outside the state objects: the network (the
// system's in the program, a fixed one in tests), the firewall probe, the
// mDNS advertisement of a pairing window (Avahi's, unless a test's) and the
// timer its expiry runs on (the runtime's, unless a test's).
struct SyncCommandPorts {
  std::shared_ptr<phone_sync::NetworkInfo> network = phone_sync::system_network_info();
  phone_sync::FirewallProbe firewall;
  phone_sync::PairingAdvertiser advertise;
  phone_sync::PairingTimer expiry;
};

std::vector<CommandDef> sync_command_rows();
std::vector<CommandDef> sync_command_rows_with(std::shared_ptr<const SyncCommandPorts> ports);

// The user's sentence when the listener did not start for a new pairing
// window, from what the restart said; `port` is the configured one.
AppError pairing_begin_failure(const phone_sync::ListenerState& listener, std::uint16_t port);

// `FirewallHint | null` as the interface reads it.
JsonText firewall_hint_reply(const std::optional<phone_sync::FirewallHint>& hint);

}  // namespace tamsu::app
