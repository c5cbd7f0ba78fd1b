// The phone link's listener as the program runs it: its events go out
// through the shell, the identity is the vault's, and the exchange answers
// hellos, tombstones and artifacts; the uploads and the import fill theirs.
#pragma once

#include <memory>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::app {

// The five sync events and "library:changed" through the shell.
phone_sync::SyncEventPort sync_event_port(ShellPort& shell);

// Every port of the listener; `state` and `vault` outlive it. Without a
// runtime (a start-up test's) the listener never starts.
phone_sync::SyncServerPorts sync_server_ports(ShellPort& shell, runtime::Runtime* runtime,
                                              const profile::AppState& state,
                                              vault::VaultState& vault);

// Runs the listener's restart as one runtime task: calls while one runs
// make one more run after it, so a vault hook never waits for a stop or an
// identity's key derivation.
class SyncRestarter {
 public:
  SyncRestarter(runtime::Runtime& runtime, std::shared_ptr<phone_sync::SyncServerHandle> handle);
  void request();

 private:
  struct Shared;
  runtime::Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tamsu::app
