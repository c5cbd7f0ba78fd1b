// The one record the interface's phone-sync page draws: this desktop's
// identity and name, its phones with their last hellos and version-gate
// verdicts, the open window's offer, where phones reach it, whether the
// listener runs, the Bluetooth state and the refused phone recordings. Built
// on demand from small files read without their writers' locks; nothing is
// written and nothing cached.
#pragma once

#include <cstdint>
#include <string>

#include "tamsu/phone_sync/network.hpp"
#include "tamsu/phone_sync/pairing.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/records/sync_status.hpp"

namespace tamsu::phone_sync {

struct StatusInputs {
  bool listening = false;
  // The bound port while listening, else the configured one.
  std::uint16_t port = records::kSyncPort;
  std::string bluetooth = "unsupported";
  std::int64_t now = 0;
};

records::SyncStatus build_sync_status(const PairingWindow& window, const profile::AppState& state,
                                      NetworkInfo& network, const records::SyncIdentity& identity,
                                      const StatusInputs& inputs);

}  // namespace tamsu::phone_sync
