/*
 * Fills in the two callbacks through which deleting a recording imported from a paired phone
 * reaches phone sync. One signs and stores a tombstone, and any error it returns makes the
 * deletion keep the folder and the import record. The other clears that import record.
 */
#include "tamsu/app/sessions/phone_tombstones.hpp"

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTombstonePortsLog = "app::sessions";

// The deletion's refusal when the phone cannot be told: the folder stays,
// so the recording is never gone here and sent back later.
AppError untold_phone(std::string_view origin_session, std::string_view why) {
  TAMSU_WARN(kTombstonePortsLog, "sync: no tombstone for {}: {}", origin_session, why);
  return AppError::config(fmt::format(
      "This recording came from a paired phone, and Tamsu could not save the note that tells the "
      "phone it was deleted ({}). Nothing was deleted; try again.",
      why));
}

}  // namespace

// Both callbacks capture by reference, so the shell and state must outlive the ports.
void put_tombstone_ports(SessionDeletionPorts& ports, ShellPort& shell,
                         const profile::AppState& state) {
  ports.store_tombstone = [&shell, &state](
                              std::string_view origin_device,
                              std::string_view origin_session) -> std::expected<void, AppError> {
    // Looked up on each call, so a vault unlocked after this wiring counts; a missing vault is
    // refused like a locked one.
    auto vault = shell.states().get<vault::VaultState>();
    if (!vault || !vault->is_unlocked()) {
      return std::unexpected(AppError::config(
          "This recording came from a paired phone. Unlock Tamsu to delete it, so the phone does "
          "not send it again."));
    }
    auto identity = phone_sync::load_sync_identity(state, *vault);
    if (!identity) return std::unexpected(untold_phone(origin_session, identity.error().text));
    auto key = phone_sync::identity_signing_key(**identity);
    if (!key) return std::unexpected(untold_phone(origin_session, key.error()));
    const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(state);
    // The signed record names this profile's own device as origin and carries a sequence number: a
    // stored counter of 41 gives 42, no counter gives 1.
    auto record =
        phone_sync::sign_local_tombstone(inbox, origin_session, (*identity)->device_id, *key);
    if (!record)
      return std::unexpected(
          untold_phone(origin_session, phone_sync::inbox_error_name(record.error())));
    // The phone's id enters only here, to file the record under the phone it is meant for.
    if (auto stored = phone_sync::store_local_tombstone(inbox, *record, origin_device); !stored)
      return std::unexpected(
          untold_phone(origin_session, phone_sync::inbox_error_name(stored.error())));
    return {};
  };
  // Keyed by the local session id, such as tamsu-900000000001, not the phone's own tamsu-3.
  ports.clear_import_record = [&state](std::string_view origin_device,
                                       std::string_view local_session) {
    phone_sync::clear_imported_marker(phone_sync::PhoneInbox::of_profile(state), origin_device,
                                      local_session);
  };
}

}  // namespace tamsu::app
