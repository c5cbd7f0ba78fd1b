/*
 * Builds the ports through which the phone sync server reaches the desktop app, and restarts that
 * server on request. sync_server_ports binds the shell, profile state and vault into callbacks
 * that look at the vault when they are called, so a lock or unlock takes effect without rebuilding
 * them. Those three are captured by reference and must outlive the returned ports, the exchange
 * entry included. SyncRestarter shares one locked record with its background task, so overlapping
 * requests merge into one more restart.
 */
#include "tamsu/app/sync/sync_server_ports.hpp"

#include <filesystem>
#include <mutex>

#include "tamsu/app/events.hpp"
#include "tamsu/app/sync/sync_import_ports.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/session_keys.hpp"

namespace tamsu::app {

phone_sync::SyncEventPort sync_event_port(ShellPort& shell) {
  phone_sync::SyncEventPort port;
  // The result is the error text, so an empty optional means the event went out.
  port.emit = [&shell](std::string_view name,
                       std::string_view payload) -> std::optional<std::string> {
    auto sent = shell.emit_all(name, payload);
    if (!sent) return sent.error().message;
    return std::nullopt;
  };
  // Any kind other than "added" or "deleted", an unknown or empty one included, is announced as
  // Updated.
  port.library_changed = [&shell](std::string_view kind, std::string_view session) {
    const auto change = kind == "added"     ? LibraryChangeKind::Added
                        : kind == "deleted" ? LibraryChangeKind::Deleted
                                            : LibraryChangeKind::Updated;
    emit_library_changed(shell, change, session);
  };
  return port;
}

phone_sync::SyncServerPorts sync_server_ports(ShellPort& shell, runtime::Runtime* runtime,
                                              const profile::AppState& state,
                                              vault::VaultState& vault) {
  phone_sync::SyncServerPorts ports;
  ports.state = &state;
  ports.runtime = runtime;
  // Being unlocked is not enough: the content keys must be loaded as well.
  ports.vault_ready = [&vault] {
    return vault.is_unlocked() && sealfile::sealing_state().has_content_keys();
  };
  ports.load_identity =
      [&state,
       &vault]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
    auto identity = phone_sync::load_sync_identity(state, vault);
    if (!identity) return std::unexpected(identity.error().text);
    return *identity;
  };
  ports.identity_present = [&state] {
    std::error_code error;
    const bool there = std::filesystem::exists(phone_sync::sync_identity_path(state), error);
    // A path that cannot be looked at is the loader's to report.
    return there || error;
  };
  // A phone's pairing saved while the profile moves would stay in the
  // folder the move leaves behind: it is refused (the phone is told the
  // desktop failed, and pairs again later).
  ports.save_identity =
      [&state,
       &vault](const records::SyncIdentity& identity) -> std::expected<void, vault::VaultError> {
    // The gate is held by this named value until the save has returned; an unnamed temporary would
    // let go before the save began.
    auto writing = common::profile_writer_gate().enter(
        "a phone is pairing with this computer \u2014 wait until it is done");
    if (!writing) return std::unexpected(vault::VaultError::config(std::move(writing.error())));
    return phone_sync::save_sync_identity(state, vault, identity);
  };
  ports.writing = phone_writing;
  ports.network = phone_sync::system_network_info();
  ports.events = sync_event_port(shell);
  auto entry = std::make_shared<phone_sync::ExchangeEntry>();
  // These two folders are fixed when the ports are built, while the identity path is worked out on
  // each call.
  entry->inbox_dir = phone_sync::PhoneInbox::of_profile(state).dir();
  entry->sessions_dir = state.profile_dir() / "sessions";
  entry->load_identity = ports.load_identity;
  entry->origins = sync_origin_ports(state, vault);
  // The voiceprints of the open vault, as the phone's voices record; none
  // while the vault is locked or holds none.
  entry->voices_bytes = [&vault]() -> std::optional<std::string> {
    auto value = vault.read_keys(
        [](const records::DecryptedKeys& keys) { return records::voices_file_for_sync(keys); });
    // The outer check is a failed read, the inner one a vault without voices; both answer with
    // nothing.
    if (!value || !*value) return std::nullopt;
    return json::write_json_compact(**value);
  };
  phone_sync::put_exchange_ports(ports.exchange, std::move(entry));
  gate_exchange_writes(ports.exchange);
  ports.exchange.store_upload = sync_upload_port(state, vault);
  ports.exchange.open_upload = sync_open_upload_port(state, vault);
  return ports;
}

// The spawned task holds its own reference to this, so it can finish after the SyncRestarter is
// gone. The mutex guards both flags; the handle is set once in the constructor and read without
// it.
struct SyncRestarter::Shared {
  std::mutex mutex;
  bool running = false;
  bool again = false;
  std::shared_ptr<phone_sync::SyncServerHandle> handle;
};

SyncRestarter::SyncRestarter(runtime::Runtime& runtime,
                             std::shared_ptr<phone_sync::SyncServerHandle> handle)
    : runtime_(runtime), shared_(std::make_shared<Shared>()) {
  shared_->handle = std::move(handle);
}

void SyncRestarter::request() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) {
      // The running restart may be past the point this request needs, so one more is noted. It is
      // a flag, not a count: three requests during one restart add a single restart.
      shared_->again = true;
      return;
    }
    shared_->running = true;
  }
  (void)runtime_.spawn_blocking([shared = shared_] {
    for (;;) {
      (void)shared->handle->restart();
      // Taken only after the restart, so request() does not wait for one. Testing again and
      // clearing running under the same lock loses no request: it is either seen here or finds
      // running false and starts a new task.
      std::lock_guard lock(shared->mutex);
      if (!shared->again) {
        shared->running = false;
        return;
      }
      shared->again = false;
    }
  });
}

}  // namespace tamsu::app
