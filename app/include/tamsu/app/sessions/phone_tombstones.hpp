// A deleted session's tombstone for the phone it came from: signed in this
// desktop's name and stored in the phone inbox before the folder goes (the
// deletion refused while the vault is locked or when no tombstone can be
// stored, so the phone cannot send the recording again unseen), and the
// session's import record cleared after it.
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
