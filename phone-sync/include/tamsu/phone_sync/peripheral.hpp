// The Bluetooth LE hand-off of this desktop's address: one GATT service per
// paired phone, to whose challenge characteristic the phone writes 16 fresh
// bytes and from whose address characteristic it reads the host and port
// sealed under its payload key and bound to that challenge, so a recorded
// answer is worth nothing for another challenge.
//
// The Bluetooth back end is an interface. Linux's opens nothing and says so
// (this platform's Bluetooth stack offers no peripheral role to us), and
// phones then find the desktop on the LAN; a fake in the testing target
// drives the rest. Every age is measured on an injected monotonic clock.
//
// Locks: the handle's before a phone's challenge state, never the reverse;
// the back end's threads take only a challenge state's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/sync_identity.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::phone_sync {

using Bytes = std::vector<std::uint8_t>;
using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

inline constexpr std::uint16_t kHandoffPort = 7845;
inline constexpr std::size_t kChallengeSize = 16;
inline constexpr std::size_t kMaxChallengeSlots = 8;
inline constexpr double kChallengeBudget = 6.0;

// Standard padded Base64 that decodes to exactly 32 bytes.
std::optional<sealfile::SecretKey32> decode_key32(std::string_view text);

// HKDF(extract: salt GATT label over the payload key; expand: challenge
// label, 16 bytes) as a version-4 UUID. Derived afresh at every start.
std::string challenge_char_uuid(const sealfile::SecretKey32& payload_key);

// Outcome codes of a challenge write, as the back end turns them into
// GATT write responses.
enum class ChallengeOutcome : std::uint8_t {
  Accepted = 0,
  WrongLength = 1,
  SealFailed = 2,
  Refused = 3
};

// The back end's view of one phone's service.
class PeripheralHandler {
 public:
  virtual ~PeripheralHandler() = default;
  virtual ChallengeOutcome challenge_written(std::span<const std::uint8_t> writer,
                                             std::span<const std::uint8_t> value) = 0;
  virtual std::optional<Bytes> address_read(std::span<const std::uint8_t> writer) = 0;
};

struct ChallengeSlot {
  Bytes writer;
  Bytes payload;
  MonotonicInstant challenged_at;
  std::optional<MonotonicInstant> read_at;
  std::array<std::uint8_t, kChallengeSize> challenge{};
};

using WakeToken = std::array<std::uint8_t, 16>;

// One phone's challenges: a rate budget shared by all its writers (2 a
// second, at most 6), at most 8 slots, one per writer, oldest first.
class ChallengeState final : public PeripheralHandler {
 public:
  ChallengeState(std::string host, std::uint16_t port, sealfile::SecretKey32 payload_key,
                 MonotonicClock clock);

  ChallengeOutcome challenge_written(std::span<const std::uint8_t> writer,
                                     std::span<const std::uint8_t> value) override;
  std::optional<Bytes> address_read(std::span<const std::uint8_t> writer) override;

  ChallengeOutcome handle_challenge(std::span<const std::uint8_t> writer,
                                    std::span<const std::uint8_t> value, MonotonicInstant now);
  std::optional<Bytes> read_sealed_address(std::span<const std::uint8_t> writer,
                                           MonotonicInstant now);
  // Re-seals every slot for a changed host or port (slot order and times
  // kept); the same host and port change nothing.
  void update_handoff_address(std::string host, std::uint16_t port, MonotonicInstant now);

  double budget() const;
  std::vector<ChallengeSlot> slots() const;

 private:
  std::optional<WakeToken> current_wake(MonotonicInstant now) const;

  mutable std::mutex mutex_;
  std::string host_;
  std::uint16_t port_;
  sealfile::SecretKey32 payload_key_;
  MonotonicClock clock_;
  double budget_ = kChallengeBudget;
  std::optional<MonotonicInstant> last_write_;
  // Nothing sets a wake token yet; the payload carries one while it is
  // current (under 30 whole seconds old).
  WakeToken wake_token_{};
  std::optional<MonotonicInstant> wake_time_;
  std::deque<ChallengeSlot> slots_;
};

// nonce (12) || AES-256-GCM ciphertext || tag (16) of
// {"t":"addr","host":…,"port":…[,"w":…]}, with the address label followed
// by the challenge as associated data. None only past GCM's bounds.
std::optional<Bytes> seal_bluetooth_address(const sealfile::SecretKey32& payload_key,
                                            std::span<const std::uint8_t, kChallengeSize> challenge,
                                            std::string_view host, std::uint16_t port,
                                            const std::optional<WakeToken>& wake);

struct PeripheralError {
  enum class Kind { Unsupported, Platform };
  Kind kind = Kind::Unsupported;
  std::string detail;
  // "bluetooth peripheral not supported on this platform" / "bluetooth: {}".
  std::string text() const;
};

struct ServiceSpec {
  std::string service_uuid;
  std::string wake_uuid;
  std::string address_uuid;
  std::string challenge_uuid;
  std::shared_ptr<PeripheralHandler> handler;
};

// An open peripheral; its services go when it goes.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  [[nodiscard]] virtual std::expected<void, PeripheralError> register_service(
      const ServiceSpec& spec) = 0;
};

class PeripheralBackend {
 public:
  virtual ~PeripheralBackend() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Peripheral>, PeripheralError> open() = 0;
};

// Refuses every open with Unsupported.
std::shared_ptr<PeripheralBackend> linux_peripheral_backend();

// The application's one peripheral: empty while stopped.
class PeripheralHandle {
 public:
  static constexpr std::string_view state_name = "PeripheralHandle";
  PeripheralHandle(std::shared_ptr<PeripheralBackend> backend, MonotonicClock clock);

  // (Re)builds the services from the paired phones (loaded by the caller
  // before, so the identity's locks are never taken under this one's). The
  // host is asked only when a phone is paired.
  void start(std::span<const records::PairedPhone> phones,
             const std::function<std::optional<std::string>()>& host);
  void stop();
  // "unsupported" while no peripheral runs, "running" while one does.
  std::string status() const;
  void wake_phone(std::string_view device_id);

  // The handler registered for a phone, for the back end's tests.
  std::shared_ptr<ChallengeState> service_state(std::string_view device_id) const;

 private:
  struct Service {
    std::string service_uuid;
    std::shared_ptr<ChallengeState> state;
  };
  struct Running {
    std::unique_ptr<Peripheral> peripheral;
    std::map<std::string, Service, std::less<>> services;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<PeripheralBackend> backend_;
  MonotonicClock clock_;
  std::optional<Running> running_;
  // The phones (id and service UUID) of the last start the back end
  // refused: the "no peripheral here" line is logged once per change of
  // them, not at every status poll that restarts the link.
  std::optional<std::vector<std::pair<std::string, std::string>>> refused_for_;
};

}  // namespace tamsu::phone_sync
