#include "tamsu/app/sessions/phone_tombstones.hpp"

#include <map>
#include <mutex>

#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTombstonePortsLog = "app::sessions";

}  // namespace

void put_tombstone_ports(SessionDeletionPorts& ports, ShellPort& shell,
                         const profile::AppState& state) {
  // Signed before the removal, stored after it; the deletion holds the
  // session lifecycle lock from one to the other.
  struct Pending {
    std::mutex mutex;
    std::map<std::string, records::TombstoneRecord, std::less<>> by_session;
  };
  auto pending = std::make_shared<Pending>();
  ports.sign_tombstone = [&shell, &state, pending](
                             std::string_view,
                             std::string_view origin_session) -> std::expected<void, AppError> {
    auto vault = shell.states().get<vault::VaultState>();
    if (!vault || !vault->is_unlocked()) {
      return std::unexpected(AppError::config(
          "This recording came from a paired phone. Unlock Tamsu to delete it, so the phone does "
          "not send it again."));
    }
    auto identity = phone_sync::load_sync_identity(state, *vault);
    if (!identity) {
      TAMSU_WARN(kTombstonePortsLog, "sync: no tombstone for {}: {}", origin_session,
                 identity.error().text);
      return {};
    }
    auto key = phone_sync::identity_signing_key(**identity);
    if (!key) {
      TAMSU_WARN(kTombstonePortsLog, "sync: no tombstone for {}: {}", origin_session, key.error());
      return {};
    }
    auto record = phone_sync::sign_local_tombstone(phone_sync::PhoneInbox::of_profile(state),
                                                   origin_session, (*identity)->device_id, *key);
    if (record) {
      std::lock_guard lock(pending->mutex);
      pending->by_session.insert_or_assign(std::string(origin_session), std::move(*record));
    }
    return {};
  };
  ports.record_tombstone = [&state, pending](std::string_view origin_device,
                                             std::string_view origin_session,
                                             std::string_view local_session) {
    std::optional<records::TombstoneRecord> record;
    {
      std::lock_guard lock(pending->mutex);
      if (auto at = pending->by_session.find(origin_session); at != pending->by_session.end()) {
        record = std::move(at->second);
        pending->by_session.erase(at);
      }
    }
    if (record)
      phone_sync::record_local_tombstone(phone_sync::PhoneInbox::of_profile(state), *record,
                                         origin_device, local_session);
  };
}

}  // namespace tamsu::app
