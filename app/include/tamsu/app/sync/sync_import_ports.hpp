// The import worker's ports as the program fills them: the staged sessions
// of this machine's phone inbox, their readiness, titles and progress, the
// import into the profile's sessions folder with the sync identity's keys,
// the refusals and the removal of a session deleted on the phone meanwhile.
// The merge of profile records and the finishing of imported sessions are
// left empty here.
#pragma once

#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

// `state` and `vault` outlive the ports.
phone_sync::ImportPorts sync_import_ports(const profile::AppState& state, vault::VaultState& vault);

}  // namespace tamsu::app
