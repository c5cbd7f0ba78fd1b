// The import worker's ports as the program fills them: the staged sessions
// of this machine's phone inbox, their readiness, titles and progress, the
// import into the profile's sessions folder with the sync identity's keys,
// the refusals and the removal of a session deleted on the phone meanwhile,
// and the merge of a phone's staged profile records (tags, contacts,
// voices) into the profile, the workflows following the merged ids. The
// finishing of imported sessions is left empty here. The exchange reaches
// the same import through the origin ports, and the listener stores uploads
// into the same inbox.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "tamsu/common/writer_gate.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

// A pass of the profile's writer gate for what the phone link writes into
// the profile; none while a profile move runs or awaits its restart.
std::optional<common::WriterGate::Pass> phone_writing();

// `state` and `vault` outlive the ports. For tests: `after_decode` runs in
// each import once the staged audio is read, before anything is written.
phone_sync::ImportPorts sync_import_ports(const profile::AppState& state, vault::VaultState& vault,
                                          std::function<void()> after_decode = {});

// The origin index and its local ids, the manifest's origin, the re-homing
// rule and the staged audio still missing, over the profile's sessions
// folder and inbox.
phone_sync::OriginPorts sync_origin_ports(const profile::AppState& state, vault::VaultState& vault);

// A phone's upload stored: a profile or session meta record as a record,
// anything else as a staged file of its session with that session's audio
// progress; the inbox's refusal gives the status.
std::function<phone_sync::UploadOutcome(const phone_sync::Upload&)> sync_upload_port(
    const profile::AppState& state, vault::VaultState& vault);
// The same for a staged file of a session taken as it arrives (sealed and
// written into the inbox piece by piece); records are left to the port
// above, which gets them whole.
std::function<std::unique_ptr<phone_sync::UploadStream>(const phone_sync::UploadStart&)>
sync_open_upload_port(const profile::AppState& state, vault::VaultState& vault);

// The exchange's hello and tombstone, which write into the inbox and the
// library, each under a pass of the profile's writer gate: while a profile
// move runs a hello is answered busy and a tombstone not settled (503
// both), and the phone sends it again.
void gate_exchange_writes(phone_sync::ExchangePorts& ports);

}  // namespace tamsu::app
