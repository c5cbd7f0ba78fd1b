/*
 * Builds the dispatcher's rows for pairing, renaming and unpairing phones, for the sync status and
 * for a firewall hint. The sync handlers act on one server handle, whose pairing window is also
 * reached by the expiry timer. A handler changes the window or the stored identity through
 * phone_sync functions and calls restart(), which fits the listener to what is wanted now and
 * returns the state that replies are built from. The identity is reached through the vault by the
 * callbacks of a PairingDesk, so a locked vault surfaces as an error of the command. Rows that may
 * write the identity are wrapped in writes_profile.
 */
#include "tamsu/app/sync/sync_commands.hpp"

#include <fmt/format.h>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/advert.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/peripheral.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/status.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

namespace {

constexpr std::string_view kTarget = "phone_sync";

CommandResult failure(AppError error) { return std::unexpected(CommandFailure(std::move(error))); }

// The identity's errors keep their kind (a locked vault is VaultLocked);
// the vault folder's own mapping is out of this folder's reach.
AppError identity_app_error(const vault::VaultError& error) {
  // The vault's own text is dropped here: the kind alone tells the caller that unlocking is
  // needed.
  if (error.kind == vault::VaultErrorKind::Locked) return AppError::vault_locked();
  if (error.kind == vault::VaultErrorKind::Io) return AppError::io(error.text);
  return AppError::config(error.text);
}

// Whole seconds since the Unix epoch from the state's clock, so a fake clock drives it too.
// Fractions are cut (1.9 s gives 1) and a clock set before 1970 gives 0, never a negative time.
std::int64_t wall_secs(const profile::AppState& state) {
  const auto since = state.clock().wall_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The states every sync command may use, looked up once.
struct SyncStates {
  std::shared_ptr<profile::AppState> state;
  // May be null: the desk's callbacks then answer as for a locked vault.
  std::shared_ptr<vault::VaultState> vault;
  std::shared_ptr<phone_sync::SyncServerHandle> handle;
  // May be null: bluetooth() then answers "unsupported".
  std::shared_ptr<phone_sync::PeripheralHandle> peripheral;

  // Only the app state and the server handle are required, as the rest of this struct uses both
  // without a check. The other two may be missing. The initialiser follows the order of the
  // fields.
  static std::optional<SyncStates> of(CommandContext& ctx) {
    SyncStates states{ctx.state<profile::AppState>(), ctx.state<vault::VaultState>(),
                      ctx.state<phone_sync::SyncServerHandle>(),
                      ctx.state<phone_sync::PeripheralHandle>()};
    if (!states.state || !states.handle) return std::nullopt;
    return states;
  }

  // The identity through the vault, with its kinds of error intact.
  phone_sync::PairingDesk desk(const SyncCommandPorts& ports) const {
    phone_sync::PairingDesk desk;
    // A bare pointer that owns nothing: the state must outlive the desk. The callbacks below hold
    // shared pointers of their own.
    desk.state = state.get();
    desk.load_identity = [state = state, vault = vault]()
        -> std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError> {
      if (!vault) return std::unexpected(vault::VaultError::locked());
      return phone_sync::load_sync_identity(*state, *vault);
    };
    desk.save_identity =
        [state = state, vault = vault](
            const records::SyncIdentity& identity) -> std::expected<void, vault::VaultError> {
      if (!vault) return std::unexpected(vault::VaultError::locked());
      return phone_sync::save_sync_identity(*state, *vault, identity);
    };
    desk.host_name = [network = ports.network] { return network->host_name(); };
    // Port 0 in the limits lets the system choose a port, which is no number to give out
    // beforehand, so the desk keeps its default. Any other limit, say 9000, replaces it.
    if (handle->limits().port != 0) desk.port = handle->limits().port;
    return desk;
  }

  std::string bluetooth() const {
    return peripheral ? peripheral->status() : std::string("unsupported");
  }
};

CommandResult status_reply(const SyncStates& states, const SyncCommandPorts& ports,
                           const phone_sync::ListenerState& listener,
                           const records::SyncIdentity& identity) {
  phone_sync::StatusInputs inputs;
  inputs.listening = listener.listening();
  // A running listener reports the port it really has, which differs from the configured one when
  // the limits say 0; a stopped one reports the port the desk would offer.
  inputs.port = listener.listening() ? listener.port : states.desk(ports).port;
  inputs.bluetooth = states.bluetooth();
  inputs.now = wall_secs(*states.state);
  const auto status = phone_sync::build_sync_status(states.handle->pairing(), *states.state,
                                                    *ports.network, identity, inputs);
  return JsonText{records::serialize_sync_status(status)};
}

// For callers that hold no identity yet. The listener is passed in, so a caller's restart() has
// already run when the identity fails to load.
CommandResult loaded_status(const SyncStates& states, const SyncCommandPorts& ports,
                            const phone_sync::ListenerState& listener) {
  auto identity = states.desk(ports).load_identity();
  if (!identity) return failure(identity_app_error(identity.error()));
  return status_reply(states, ports, listener, **identity);
}

// The window's expiry on the runtime: a cancellable 601 s sleep, then the
// window cleared if its end has come and the listener brought in line.
phone_sync::PairingTimer runtime_expiry(runtime::Runtime* runtime) {
  phone_sync::PairingTimer timer;
  // The runtime is held as a bare pointer and must outlive this timer. The function returned by
  // schedule cancels the sleep.
  timer.schedule = [runtime](std::chrono::seconds delay,
                             std::function<void()> fire) -> std::function<void()> {
    // Without a runtime nothing is scheduled, and the empty function says there is nothing to
    // cancel.
    if (!runtime) return {};
    // The coroutine reads delay and fire from the lambda object, which therefore has to live until
    // the coroutine ends.
    auto task =
        runtime->spawn("sync-pairing-expiry",
                       [delay, fire = std::move(fire)](
                           runtime::CancellationToken token) -> boost::asio::awaitable<void> {
                         auto slept = co_await runtime::sleep_for(delay, token);
                         // A cancelled sleep yields no value, so the expiry of a window that was
                         // closed or replaced does not fire.
                         if (slept) fire();
                       });
    return [task] { task.cancel(); };
  };
  return timer;
}

// The order matters: find a host name, open the window, start the listener, advertise the key,
// then arm the timer. A phone is thus pointed only at a port that already answers.
CommandResult begin_reply(CommandContext& ctx, const SyncCommandPorts& ports) {
  auto states = SyncStates::of(ctx);
  if (!states) return failure(AppError::config("sync: not set up"));
  // Looked up before the window is touched, so without a network an earlier window stays as it
  // was.
  const auto host = phone_sync::host_dot_local(*ports.network);
  if (!host) {
    return failure(
        AppError::config("Connect this computer to Wi-Fi or a network to pair a phone."));
  }
  auto& window = states->handle->pairing();
  const auto desk = states->desk(ports);
  auto opened = phone_sync::pairing_offer(window, desk, *host, wall_secs(*states->state));
  if (!opened) return failure(identity_app_error(opened.error()));
  // Must follow the opening of the window: with no phone paired yet, the open window is the only
  // reason to listen.
  const auto listener = states->handle->restart();
  if (!listener.listening()) {
    // Without this an open window would remain whose key no phone could use.
    window.close();
    return failure(pairing_begin_failure(listener, desk.port));
  }
  const phone_sync::PairingAdvertiser advertise =
      ports.advertise
          ? ports.advertise
          : phone_sync::PairingAdvertiser([network = ports.network](
                                              std::string_view device, std::string_view tag,
                                              std::string_view host_text, std::uint16_t port) {
              // One responder serves the whole process, made at the first advertisement and kept
              // until exit, so the bare pointer handed over below stays valid.
              static const auto responder = phone_sync::avahi_responder();
              phone_sync::AdvertPorts advert;
              advert.network = network.get();
              advert.responder = responder.get();
              return phone_sync::advertise_pairing_service(device, tag, host_text, port, advert);
            });
  // Only a warning, since the offer's QR text carries the key and a phone can pair without finding
  // the advertisement.
  if (auto advertised = phone_sync::begin_pairing(window, desk, advertise); !advertised) {
    TAMSU_WARN(kTarget, "sync: pairing key not advertised: {}", advertised.error());
  }
  const auto timer =
      ports.expiry.schedule ? ports.expiry : runtime_expiry(states->handle->ports().runtime);
  // A shared pointer would keep the server handle alive for as long as the timer waits.
  std::weak_ptr<phone_sync::SyncServerHandle> weak = states->handle;
  // The timer counts elapsed time: a wall clock set back meanwhile must not
  // keep the window, its advertised key and the listener for good.
  const std::uint64_t generation = opened->generation;
  // The offer ends 600 s after it is made and the timer fires at 601 s: a window begun at 1000
  // names 1600 as its end and is timed out at 1601. The generation ties the timer to this window,
  // so one that fires after a second begin leaves the newer window open.
  window.set_expiry(generation, timer.schedule(phone_sync::kPairingExpiryDelay, [weak, generation] {
    auto handle = weak.lock();
    // The listener is touched only if this very window was ended; a handle already gone needs
    // nothing.
    if (handle && handle->pairing().time_out(generation)) {
      (void)handle->restart();
    }
  }));
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  records::serialize_pairing_offer(w, opened->offer);
  return JsonText{std::move(w).finish().value_or("null")};
}

// Shared shape of the sync rows. They are async because each handler calls restart(), which can
// block while a listener stops or an identity's key is derived.
CommandDef sync_row(std::string_view name, std::vector<ArgSpec> args,
                    std::vector<std::string_view> states, CommandHandler handler,
                    std::string_view reply) {
  return CommandDef{.name = name,
                    .mode = CommandMode::Async,
                    .args = std::move(args),
                    .states = std::move(states),
                    .plain_errors = false,
                    .handler = std::move(handler),
                    .reply = reply};
}

}  // namespace

// The user's sentence for a listener that did not start for a new window.
AppError pairing_begin_failure(const phone_sync::ListenerState& listener, std::uint16_t port) {
  using Kind = phone_sync::ListenerState::Kind;
  // The port named is the caller's argument, not listener.port, which can be 0 for a listener that
  // never bound.
  switch (listener.kind) {
    case Kind::BindFailed:
      if (listener.in_use) {
        return AppError::config(
            fmt::format("Port {} is in use by another program, so pairing can't start.", port));
      }
      return AppError::config(fmt::format("Pairing can't start: port {} could not be opened ({}).",
                                          port, listener.text));
    case Kind::TlsFailed:
      return AppError::config(
          fmt::format("Pairing can't start: this computer's phone-sync key could not be used ({}).",
                      listener.text));
    // begin_reply opens the window first and calls this only when nothing listens, so a listener
    // still not wanted lacks the profile's encryption key. Running is listed to keep the switch
    // complete.
    case Kind::NotWanted:
    case Kind::Running:
      break;
  }
  return AppError::config("Pairing can't start until this profile's encryption key has synced in.");
}

JsonText firewall_hint_reply(const std::optional<phone_sync::FirewallHint>& hint) {
  if (!hint) return JsonText{"null"};
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("firewall", hint->firewall);
  w.member("command", hint->command);
  w.end_object();
  return JsonText{std::move(w).finish().value_or("null")};
}

// The handlers share these ports and dereference both the pointer and its network unchecked, so
// neither may be null.
std::vector<CommandDef> sync_command_rows_with(std::shared_ptr<const SyncCommandPorts> ports) {
  std::vector<CommandDef> rows;
  // Reads a file and runs systemctl: async, and every failure is no hint.
  rows.push_back(CommandDef{.name = "linux_firewall_hint",
                            .mode = CommandMode::Async,
                            .args = {},
                            .states = {},
                            .plain_errors = true,
                            .handler = [ports](CommandContext&) -> CommandResult {
                              return firewall_hint_reply(phone_sync::detect_linux_firewall(
                                  *ports->network, ports->firewall));
                            },
                            .reply = "FirewallHint | null"});
  rows.push_back(
      sync_row("sync_pairing_begin", {}, {"AppState", "VaultState", "SyncServerHandle"},
               // The first pairing makes the sync identity the offer names: made
               // while the profile moves, it would stay in the folder the move
               // leaves behind, and the phone would be shown a key the moved
               // profile does not hold.
               writes_profile("a phone is pairing with this computer \u2014 wait until it is done",
                              [ports](CommandContext& ctx) { return begin_reply(ctx, *ports); }),
               "PairingOffer"));
  // Not wrapped in writes_profile, as it only closes the window in memory. Cancelling with no
  // window open, or with no server handle, also answers null.
  rows.push_back(sync_row(
      "sync_pairing_cancel", {}, {"AppState", "SyncServerHandle"},
      [](CommandContext& ctx) -> CommandResult {
        if (auto handle = ctx.state<phone_sync::SyncServerHandle>()) {
          // Closed before the restart, which would otherwise still find a window to listen for.
          // The listener then stops unless a paired phone needs it.
          handle->pairing().close();
          (void)handle->restart();
        }
        return JsonText{"null"};
      },
      "null"));
  // The rows that write the paired phones into the profile: never while it
  // moves (a phone unpaired then would be paired again in the moved one).
  constexpr std::string_view kSavingPhones =
      "the paired phones are being saved \u2014 try again in a moment";
  rows.push_back(sync_row(
      "sync_rename_device", {{"deviceId", ArgType::Text}, {"name", ArgType::Text}},
      {"AppState", "VaultState", "SyncServerHandle", "PeripheralHandle"},
      writes_profile(kSavingPhones,
                     [ports](CommandContext& ctx) -> CommandResult {
                       auto states = SyncStates::of(ctx);
                       if (!states) return failure(AppError::config("sync: not set up"));
                       const auto listener = states->handle->restart();
                       // Gives back the changed identity, so the reply shows the new name without
                       // a second load: "  Work phone " comes back as "Work phone". An unknown
                       // device is an error here, unlike in sync_unpair.
                       auto renamed =
                           phone_sync::rename_phone(states->handle->pairing(), states->desk(*ports),
                                                    ctx.text("deviceId"), ctx.text("name"));
                       if (!renamed) return failure(identity_app_error(renamed.error()));
                       return status_reply(*states, *ports, listener, **renamed);
                     }),
      "SyncStatus"));
  rows.push_back(sync_row(
      "sync_status", {}, {"AppState", "VaultState", "SyncServerHandle", "PeripheralHandle"},
      [ports](CommandContext& ctx) -> CommandResult {
        auto states = SyncStates::of(ctx);
        if (!states) return failure(AppError::config("sync: not set up"));
        // Asking for the status also brings the listener in line, so "listening" tells the state
        // after the restart. On a locked vault the restart still happens before the command fails.
        return loaded_status(*states, *ports, states->handle->restart());
      },
      "SyncStatus"));
  rows.push_back(sync_row("sync_unpair", {{"deviceId", ArgType::Text}},
                          {"AppState", "VaultState", "SyncServerHandle", "PeripheralHandle"},
                          writes_profile(kSavingPhones,
                                         [ports](CommandContext& ctx) -> CommandResult {
                                           auto states = SyncStates::of(ctx);
                                           if (!states)
                                             return failure(AppError::config("sync: not set up"));
                                           // An id that is not paired is no error: the reply is
                                           // then the status as it stands.
                                           if (auto unpaired = phone_sync::unpair_phone(
                                                   states->handle->pairing(), states->desk(*ports),
                                                   ctx.text("deviceId"));
                                               !unpaired) {
                                             return failure(identity_app_error(unpaired.error()));
                                           }
                                           // The restart has to follow the unpairing: once the
                                           // last phone is gone nothing wants the listener, and
                                           // the reply must say "listening":false. The identity is
                                           // loaded afresh, so the phone is missing from the list.
                                           return loaded_status(*states, *ports,
                                                                states->handle->restart());
                                         }),
                          "SyncStatus"));
  return rows;
}

// The rows with default ports; where advertiser or timer is unset, begin_reply falls back to Avahi
// and to the server handle's runtime.
std::vector<CommandDef> sync_command_rows() {
  return sync_command_rows_with(std::make_shared<const SyncCommandPorts>());
}

}  // namespace tamsu::app
