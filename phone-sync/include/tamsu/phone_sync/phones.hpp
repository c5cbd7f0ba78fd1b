// The user's changes of the paired phones: unpairing (the phone leaves the
// identity, then what the desktop keeps for it goes: nonces, hello times,
// gate verdict, refusals, staged inbox files) and renaming (a display name
// of the user's on this computer). Both change the paired list under the
// pairing window's lock, as a pairing does, so their load-modify-save of the
// identity never interleaves.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/phone_sync/pairing.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::phone_sync {

inline constexpr std::string_view kPhoneNoLongerPaired =
    "That phone is no longer paired with this computer.";

// The process's one lock between a paired phone's requests and its
// unpairing. A request holds it shared from the moment its work finds the
// phone paired to the end of that work; an unpairing holds it alone from
// before its save to the end of its clean-up. So what a request in work
// stores is there before the clean-up runs, and a request that comes after
// the save finds the phone gone (nothing of it lands in a cleared inbox).
common::RankedSharedMutex& phone_work_lock();

// For work on a phone's inbox that began without that lock (the import
// worker's, which may run for minutes, so that an unpairing must not wait
// for it): the lock, held shared, while `staged` (what the work read from
// the phone's inbox) is still there; none once an unpairing has cleared it.
// Work given none writes nothing for the phone, so nothing of it comes back
// into the cleared inbox. Taken with no later lock held.
std::optional<std::shared_lock<common::RankedSharedMutex>> phone_work_while_staged(
    const std::filesystem::path& staged);

// Every entry with the device id goes (an edited file may hold two); an
// unknown id changes nothing and logs nothing. The clean-up after the save
// logs its own failures and never fails the unpairing. Waits, under the
// window's lock, for the requests in work to end (`phone_work_lock`).
[[nodiscard]] std::expected<void, vault::VaultError> unpair_phone(PairingWindow& window,
                                                                  const PairingDesk& desk,
                                                                  std::string_view device_id);

// The name cleaned as a phone's own name is, then trimmed and cut to 80
// characters; blank or the phone's own name clears the display name.
// Config "That phone is no longer paired with this computer." for an
// unknown id. Gives the saved identity.
[[nodiscard]] std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError>
rename_phone(PairingWindow& window, const PairingDesk& desk, std::string_view device_id,
             std::string_view name);

}  // namespace tamsu::phone_sync
