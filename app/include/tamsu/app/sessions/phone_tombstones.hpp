// A deleted session's tombstone for the phone it came from: signed in this
// desktop's name before the folder goes (refused while the vault is
// locked, so the phone cannot send the recording again unseen), stored in
// the phone inbox after it, and the session's import record cleared.
#pragma once

#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

// The vault is looked up when a deletion asks; `shell` and `state` outlive
// the ports.
void put_tombstone_ports(SessionDeletionPorts& ports, ShellPort& shell,
                         const profile::AppState& state);

}  // namespace tamsu::app
