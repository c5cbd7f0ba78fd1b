// Pairing a phone: the window a phone may pair in (its key, its pending
// exchanges, its advertisement), the two requests a phone makes while it is
// open ("/pair/start" and "/pair") and the opening, advertising, expiry and
// cancelling of a window.
//
//   PairingWindow& window = handle.pairing();
//   auto offer = pairing_offer(window, desk, host, now);   // makes the identity
//   ... handle.restart() ...
//   begin_pairing(window, desk, advert_ports);            // outside the lock
//   // a phone: handle_pair_start, then handle_pair_confirm, on its connection
//
// The window's lock comes after the listener handle's and before every
// session, inbox and identity lock: the handlers hold it for their whole
// run (the identity's load and save included), so a confirmation, an
// unpairing and a renaming never interleave their changes of the paired
// list. It is never held while an advertisement starts or is withdrawn: a
// dropped window's advertisement goes after the lock is let go of.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/phone_sync/advert.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/records/sync_pairing.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::phone_sync {

inline constexpr std::int64_t kPairingWindowSeconds = 600;
// The expiry runs a second after the window's end, so a request at the end
// second already finds the window over.
inline constexpr std::chrono::seconds kPairingExpiryDelay{601};
inline constexpr std::size_t kMaxPendingPairings = 4;
inline constexpr std::size_t kPairingBodyLimit = 64 * 1024;
inline constexpr std::size_t kPhoneNameMaxChars = 80;
inline constexpr std::size_t kPhonePlatformMaxChars = 32;

enum class PairError : std::uint8_t {
  Malformed = 0,
  BadPoint = 1,
  BadKey = 2,
  BadMac = 3,
  CertMismatch = 4,
  Closed = 5,
  Expired = 6,
  Internal = 7,
  DeviceIdTaken = 8,
};
std::string_view pair_error_text(PairError code);
int pair_error_status(PairError code);
// {"error":"…"} compact; the device-id clash adds its "message".
std::string pair_error_body(PairError code);

struct PendingPairing {
  std::string session_id;
  sealfile::SecretKey32 secret;
  std::array<std::uint8_t, 32> phone_ed25519{};
  Digest32 certificate_hash{};
  std::array<std::uint8_t, 16> device_id{};
};

struct PairingSession {
  std::string host;
  std::vector<PendingPairing> pending;
  std::int64_t expires_unix = 0;
  PairingKey key;
  records::PairingOffer offer;
  std::optional<PairingAdvert> advertisement;
};

// A fresh key from the secure source, nothing pending, the end now + 600.
PairingSession new_pairing_session(std::string host, std::int64_t now);

// A timer the window's expiry runs on: `schedule` calls `fire` after the
// delay unless the returned cancel was called first. The program's runs on
// the runtime; tests fire it by hand.
struct PairingTimer {
  std::function<std::function<void()>(std::chrono::seconds delay, std::function<void()> fire)>
      schedule;
};

class PairingWindow {
 public:
  enum class Phase : std::uint8_t { Closed, Expired, Open };

  PairingWindow() = default;
  ~PairingWindow();
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;

  // Open, and now before its end (the end second itself is outside).
  bool open(std::int64_t now) const;
  // Open or Expired.
  bool present() const;
  Phase phase() const;
  // The starts waiting for their confirmation; none without a session.
  std::size_t pending_exchanges() const;
  // The offer while open at `now`, else none.
  std::optional<records::PairingOffer> offer_at(std::int64_t now) const;
  void close();
  // Clears an Open window whose end has come; true when it did.
  bool expire(std::int64_t now);
  // Clears window `generation` when it is still the Open one: its timer
  // ran out, counted in elapsed time, whatever the wall clock says now.
  bool time_out(std::uint64_t generation);

  // The session replaces whatever was there (its key, pending exchanges,
  // advertisement and expiry timer go) and the state is Open. Gives the
  // window's number, which `set_expiry` names.
  std::uint64_t store(PairingSession session);
  // Hands the window its expiry timer's cancel, called when the window
  // goes; called at once when window `generation` is already gone.
  void set_expiry(std::uint64_t generation, std::function<void()> cancel);

  // Runs `fn` under the window's lock without touching the window: the
  // unpairing's and renaming's changes of the paired list.
  template <class Fn>
  auto holding_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn();
  }

  // The pairing sources' own reach into the state (src/pairing/).
  struct Access;

 private:
  // What a drop took out of the window, destroyed after the lock goes,
  // so an advertisement is never withdrawn under it.
  struct Dropped {
    std::optional<PairingSession> session;
    std::function<void()> cancel;
    Dropped() = default;
    Dropped(Dropped&&) = default;
    Dropped& operator=(Dropped&&) = default;
    ~Dropped();
  };
  Dropped drop_locked();

  mutable common::RankedMutex mutex_{common::LockRank::SyncPairing};
  Phase phase_ = Phase::Closed;
  std::optional<PairingSession> session_;
  std::function<void()> cancel_expiry_;
  std::uint64_t generation_ = 0;
};

// What the pairing work uses of the desktop: its profile (inbox, gate), its
// identity through the vault, and its host name.
struct PairingDesk {
  const profile::AppState* state = nullptr;
  std::function<std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError>()>
      load_identity;
  std::function<std::expected<void, vault::VaultError>(const records::SyncIdentity&)> save_identity;
  std::function<std::optional<std::string>()> host_name;
  // The port phones are told (the QR text, the replies): the configured one.
  std::uint16_t port = 7845;
};

// The 80 random bytes of one start: the desktop's ephemeral secret, its
// nonce, the session id.
struct PairingRandomness {
  std::array<std::uint8_t, 80> bytes{};
  PairingRandomness();
  ~PairingRandomness();
  PairingRandomness(const PairingRandomness&) = delete;
  PairingRandomness& operator=(const PairingRandomness&) = delete;
};

std::optional<std::array<std::uint8_t, 16>> parse_device_id_hex(std::string_view text);

// The start's checks and the desktop's half of the agreement on the open
// session; on success a pending exchange is added (the oldest dropped past
// four) and the reply's bytes come back.
std::expected<std::string, PairError> process_pair_start(
    PairingSession& session, const records::SyncIdentity& identity, std::int64_t now,
    std::string_view body, const std::optional<std::string>& cert, std::string_view desktop_name,
    std::uint16_t port, const PairingRandomness& randomness);

std::expected<std::string, PairError> handle_pair_start(PairingWindow& window,
                                                        const PairingDesk& desk, std::int64_t now,
                                                        std::string_view body,
                                                        const std::optional<std::string>& cert);

struct PairConfirmed {
  std::string body;
  std::string signature;
};

std::expected<PairConfirmed, PairError> handle_pair_confirm(
    PairingWindow& window, const PairingDesk& desk, std::int64_t now, std::string_view body,
    std::string_view mac, std::string_view session_id, const std::optional<std::string>& cert);

// A phone's text as this desktop keeps it: control, C1 and bidirectional
// marks dropped, White_Space trimmed at both ends, cut to `max_chars`
// scalars (no ellipsis: it is a stored value).
std::string clean_phone_text(std::string_view text, std::size_t max_chars);

// The window's opening: makes sure an identity exists (made here on first
// use, not by the listener), stores a new window for `host` and gives its
// offer. The identity's error is the caller's.
struct PairingOpened {
  records::PairingOffer offer;
  std::uint64_t generation = 0;
};
std::expected<PairingOpened, vault::VaultError> pairing_offer(PairingWindow& window,
                                                              const PairingDesk& desk,
                                                              std::string host, std::int64_t now);

// Advertises the current window; the advertisement starts outside the lock
// and is withdrawn at once when the window was cancelled or replaced
// meanwhile. Errors: the identity's or the advertisement's text.
using PairingAdvertiser = std::function<std::expected<PairingAdvert, std::string>(
    std::string_view device_id, std::string_view tag, std::string_view host, std::uint16_t port)>;
std::expected<void, std::string> begin_pairing(PairingWindow& window, const PairingDesk& desk,
                                               const PairingAdvertiser& advertise);

}  // namespace tamsu::phone_sync
