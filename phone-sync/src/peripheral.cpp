/*
 * Gives paired phones this machine's current host and port over Bluetooth. A phone writes a
 * challenge to its service and then reads back the address, sealed under its pairing key and bound
 * to that challenge. PeripheralHandle::start matches the running services to the paired phones and
 * creates a ChallengeState for each new one, shared between the back end and the handle's own map.
 * Each ChallengeState has its own mutex over the write budget, the slots and the address, so
 * back-end calls and address updates can overlap.
 */
#include "tamsu/phone_sync/peripheral.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/protocol_labels.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/primitives.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";
constexpr std::string_view kUnsupportedLine =
    "sync: no bluetooth peripheral here; phones reach this machine over the LAN";

// Lengths must match too, so a writer id that is only a prefix of another is a different writer.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// Whole seconds from `since` to `now`; none when the clock reads earlier.
std::optional<std::int64_t> whole_seconds(MonotonicInstant since, MonotonicInstant now) {
  if (now < since) return std::nullopt;
  // The cast truncates: 2.9 s counts as 2, and the limits in evictable and current_wake are set in
  // such whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// A slot can give way once its challenge is 3 whole seconds old and it was either never read or
// last read at least 30 whole seconds ago. Challenged 59 s ago and read 10 s ago, it stays; read
// 31 s ago, it can go. An instant earlier than either stamp keeps the slot.
bool evictable(const ChallengeSlot& slot, MonotonicInstant now) {
  const auto challenged = whole_seconds(slot.challenged_at, now);
  if (!challenged || *challenged <= 2) return false;
  if (!slot.read_at) return true;
  const auto read = whole_seconds(*slot.read_at, now);
  return read && *read > 29;
}

class LinuxBackend final : public PeripheralBackend {
 public:
  std::expected<std::unique_ptr<Peripheral>, PeripheralError> open() override {
    return std::unexpected(PeripheralError{PeripheralError::Kind::Unsupported, {}});
  }
};

}  // namespace

// Gives none both for text that is not base64 and for bytes from_bytes does not accept, such as 31
// or 33 of them.
std::optional<sealfile::SecretKey32> decode_key32(std::string_view text) {
  auto decoded = common::base64_decode(text);
  if (!decoded) return std::nullopt;
  auto key = sealfile::SecretKey32::from_bytes(*decoded);
  // Runs before the return whether or not a key came out, so the decoded copy is wiped on both
  // paths.
  sealfile::wipe_bytes(*decoded);
  return key;
}

// Depends on the key and the fixed labels alone, so whoever holds the pairing key can compute the
// same UUID without being sent it. Changing either label changes the UUID for every phone.
std::string challenge_char_uuid(const sealfile::SecretKey32& payload_key) {
  const sealfile::SecretKey32 prk =
      sealfile::hkdf_extract_sha256(labels::bytes(labels::kGattLabel), payload_key.bytes());
  std::array<std::uint8_t, 16> raw{};
  sealfile::hkdf_expand_sha256(prk, labels::bytes(labels::kChallengeLabel), raw);
  return uuid_v4_text(raw);
}

std::optional<Bytes> seal_bluetooth_address(const sealfile::SecretKey32& payload_key,
                                            std::span<const std::uint8_t, kChallengeSize> challenge,
                                            std::string_view host, std::uint16_t port,
                                            const std::optional<WakeToken>& wake) {
  // Without a wake token, host h.local and port 7845 give
  // {"t":"addr","host":"h.local","port":7845}, 41 bytes. The host goes through the JSON writer
  // because it may need escaping.
  std::string plain = R"({"t":"addr","host":)";
  json::append_json_string(plain, host);
  plain += fmt::format(R"(,"port":{})", port);
  if (wake) {
    plain += R"(,"w":")";
    plain += common::base64_encode(*wake);
    plain += '"';
  }
  plain += '}';
  // GCM's bound on one message; a host text never comes near it.
  if (plain.size() > (std::uint64_t{1} << 36)) return std::nullopt;
  // The label and the challenge are authenticated but not sent. The opener must supply the same
  // bytes in the same order, so a payload made for one challenge does not open with another.
  std::array<std::uint8_t, labels::kAddressLabel.size() + kChallengeSize> aad{};
  std::ranges::copy(labels::bytes(labels::kAddressLabel), aad.begin());
  std::ranges::copy(challenge, aad.begin() + labels::kAddressLabel.size());
  const sealfile::Nonce nonce = sealfile::random_nonce();
  const Bytes sealed = sealfile::aes_gcm_seal(
      payload_key, nonce, aad, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  // The nonce travels in front of the ciphertext, as the reader needs it to open the rest. It is
  // drawn anew on each call, so sealing the same address twice gives different bytes.
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

ChallengeState::ChallengeState(std::string host, std::uint16_t port,
                               sealfile::SecretKey32 payload_key, MonotonicClock clock)
    : host_(std::move(host)),
      port_(port),
      payload_key_(std::move(payload_key)),
      clock_(std::move(clock)) {}

ChallengeOutcome ChallengeState::challenge_written(std::span<const std::uint8_t> writer,
                                                   std::span<const std::uint8_t> value) {
  return handle_challenge(writer, value, clock_());
}

std::optional<Bytes> ChallengeState::address_read(std::span<const std::uint8_t> writer) {
  return read_sealed_address(writer, clock_());
}

// Takes no lock itself: handle_challenge and update_handoff_address call it with mutex_ held. The
// token is handed out until 30 whole seconds have passed since wake_time_.
std::optional<WakeToken> ChallengeState::current_wake(MonotonicInstant now) const {
  if (!wake_time_) return std::nullopt;
  const auto age = whole_seconds(*wake_time_, now);
  if (age && *age >= 30) return std::nullopt;
  return wake_token_;
}

// The checks run from cheap to costly: length, write budget, free slot, then sealing. A wrong
// length returns before the lock and costs no budget.
ChallengeOutcome ChallengeState::handle_challenge(std::span<const std::uint8_t> writer,
                                                  std::span<const std::uint8_t> value,
                                                  MonotonicInstant now) {
  if (value.size() != kChallengeSize) {
    TAMSU_DEBUG(kTarget, "sync: bluetooth challenge of {} bytes refused", value.size());
    return ChallengeOutcome::WrongLength;
  }
  std::lock_guard lock(mutex_);
  // The public entry reads the clock before the lock is taken, so an instant may lie before the
  // last recorded write; such a write earns nothing.
  if (last_write_ && now >= *last_write_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_write_);
    const double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                           static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
    // Two tokens come back per second, up to the cap. From an empty budget, 500 ms gives exactly
    // 1.0, enough for one write.
    budget_ = std::min(kChallengeBudget, budget_ + 2.0 * seconds);
  }
  // Moves on a refused write as well. The time up to here is already credited to budget_, so
  // leaving the old instant would credit it twice.
  last_write_ = now;
  if (budget_ < 1.0) {
    TAMSU_DEBUG(kTarget, "sync: bluetooth challenge refused, writes too frequent");
    return ChallengeOutcome::Refused;
  }
  // Spent before the slot search and the sealing, and not given back if either fails.
  budget_ -= 1.0;

  // A writer that already holds a slot replaces it, so it needs no eviction even when all slots
  // are taken.
  const bool has_own = std::ranges::any_of(
      slots_, [&](const ChallengeSlot& s) { return same_bytes(s.writer, writer); });
  std::optional<std::size_t> evict;
  if (!has_own && slots_.size() >= kMaxChallengeSlots) {
    // New slots are appended, so the first evictable one found is also the one challenged longest
    // ago.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (evictable(slots_[i], now)) {
        evict = i;
        break;
      }
    }
    if (!evict) {
      TAMSU_DEBUG(kTarget, "sync: bluetooth challenge refused, every slot is in use");
      return ChallengeOutcome::Refused;
    }
  }
  ChallengeSlot slot;
  std::ranges::copy(value, slot.challenge.begin());
  auto payload =
      seal_bluetooth_address(payload_key_, slot.challenge, host_, port_, current_wake(now));
  // Nothing has been removed yet, so a failed seal leaves the writer's earlier slot and the
  // eviction candidate in place.
  if (!payload) return ChallengeOutcome::SealFailed;
  // An index is set only when the writer has no slot of its own, so at most one slot goes through
  // this line and the next together.
  if (evict) slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(*evict));
  std::erase_if(slots_, [&](const ChallengeSlot& s) { return same_bytes(s.writer, writer); });
  slot.writer.assign(writer.begin(), writer.end());
  slot.payload = std::move(*payload);
  slot.challenged_at = now;
  slots_.push_back(std::move(slot));
  return ChallengeOutcome::Accepted;
}

// Reading does not use the slot up: the same writer gets the same payload again until a new
// challenge or address replaces it. Each read restarts the 30 s that shield the slot from
// eviction.
std::optional<Bytes> ChallengeState::read_sealed_address(std::span<const std::uint8_t> writer,
                                                         MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  for (ChallengeSlot& slot : slots_) {
    if (same_bytes(slot.writer, writer)) {
      slot.read_at = now;
      return slot.payload;
    }
  }
  return std::nullopt;
}

void ChallengeState::update_handoff_address(std::string host, std::uint16_t port,
                                            MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  // An unchanged address keeps the payloads byte for byte; sealing again would alter them through
  // the new nonce.
  if (host == host_ && port == port_) return;
  host_ = std::move(host);
  port_ = port;
  const std::optional<WakeToken> wake = current_wake(now);
  // Each slot is sealed again for its own challenge, with its writer and times kept. One that
  // cannot be sealed is dropped, so no slot goes on serving the old address.
  std::erase_if(slots_, [&](ChallengeSlot& slot) {
    auto payload = seal_bluetooth_address(payload_key_, slot.challenge, host_, port_, wake);
    if (!payload) return true;
    slot.payload = std::move(*payload);
    return false;
  });
}

double ChallengeState::budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

std::vector<ChallengeSlot> ChallengeState::slots() const {
  std::lock_guard lock(mutex_);
  return {slots_.begin(), slots_.end()};
}

std::string PeripheralError::text() const {
  if (kind == Kind::Unsupported) return "bluetooth peripheral not supported on this platform";
  return fmt::format("bluetooth: {}", detail);
}

std::shared_ptr<PeripheralBackend> linux_peripheral_backend() {
  return std::make_shared<LinuxBackend>();
}

PeripheralHandle::PeripheralHandle(std::shared_ptr<PeripheralBackend> backend, MonotonicClock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

// Can be called again whenever the phones or the address change. The host callback runs with
// mutex_ held, so it must not call back into this handle.
void PeripheralHandle::start(std::span<const records::PairedPhone> phones,
                             const std::function<std::optional<std::string>()>& host) {
  std::lock_guard lock(mutex_);
  if (phones.empty()) {
    refused_for_.reset();
    if (running_) {
      running_.reset();
      TAMSU_INFO(kTarget, "sync: bluetooth stopped, no phone paired");
    }
    return;
  }
  const std::optional<std::string> host_text = host();
  // Whatever is running stays up and keeps serving the address it last had.
  if (!host_text) {
    TAMSU_INFO(kTarget, "sync: no network address to hand a phone over bluetooth");
    return;
  }
  if (running_) {
    // Looks for a running service whose phone is gone or has another service UUID. A newly added
    // phone does not count as a change and is registered below without a restart.
    const bool changed = std::ranges::any_of(running_->services, [&](const auto& entry) {
      return std::ranges::none_of(phones, [&](const records::PairedPhone& phone) {
        return phone.device_id == entry.first && phone.service_uuid == entry.second.service_uuid;
      });
    });
    if (changed) {
      // Ends the whole peripheral, so the phones that remain also get new states, with no slots.
      running_.reset();
      TAMSU_INFO(kTarget, "sync: bluetooth restarted for a changed pairing");
    }
  }
  if (!running_) {
    auto opened = backend_->open();
    if (!opened) {
      std::vector<std::pair<std::string, std::string>> now_for;
      for (const records::PairedPhone& phone : phones)
        now_for.emplace_back(phone.device_id, phone.service_uuid);
      // Repeated starts with the same list of phones log the line once; another list, or a stop in
      // between, logs it again.
      if (refused_for_ != now_for) TAMSU_INFO(kTarget, "{}", kUnsupportedLine);
      refused_for_ = std::move(now_for);
      return;
    }
    refused_for_.reset();
    running_.emplace(Running{std::move(*opened), {}});
  }
  const MonotonicInstant now = clock_();
  for (const records::PairedPhone& phone : phones) {
    if (auto found = running_->services.find(phone.device_id); found != running_->services.end()) {
      found->second.state->update_handoff_address(*host_text, kHandoffPort, now);
      continue;
    }
    std::optional<sealfile::SecretKey32> key = decode_key32(phone.pairing_key_b64);
    if (!key) {
      TAMSU_WARN(kTarget, "sync: {} has no pairing key; no bluetooth for it", phone.device_id);
      continue;
    }
    // Must come before the key is moved into the state on the next statement.
    std::string challenge_uuid = challenge_char_uuid(*key);
    auto state =
        std::make_shared<ChallengeState>(*host_text, kHandoffPort, std::move(*key), clock_);
    const ServiceSpec spec{phone.service_uuid, phone.wake_uuid, phone.address_uuid,
                           std::move(challenge_uuid), state};
    // A phone whose registration fails is not entered in services, so the next start tries it
    // again, and the other phones go on.
    if (auto registered = running_->peripheral->register_service(spec); !registered) {
      TAMSU_WARN(kTarget, "sync: bluetooth service for {}: {}", phone.device_id,
                 registered.error().text());
      continue;
    }
    running_->services.emplace(phone.device_id, Service{phone.service_uuid, std::move(state)});
  }
}

void PeripheralHandle::stop() {
  std::lock_guard lock(mutex_);
  // Cleared even when nothing runs, so that the first refused start after a stop is logged again.
  refused_for_.reset();
  if (!running_) return;
  running_.reset();
  TAMSU_INFO(kTarget, "sync: bluetooth stopped");
}

std::string PeripheralHandle::status() const {
  std::lock_guard lock(mutex_);
  return running_ ? "running" : "unsupported";
}

void PeripheralHandle::wake_phone(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->services.contains(device_id))
    TAMSU_INFO(kTarget, "sync: {} is not listening; it collects at its next hello", device_id);
}

// The state stays alive for as long as the caller holds it, but a restart puts a new one in its
// place, so ask again after each start that may have restarted.
std::shared_ptr<ChallengeState> PeripheralHandle::service_state(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  if (!running_) return nullptr;
  auto found = running_->services.find(device_id);
  return found == running_->services.end() ? nullptr : found->second.state;
}

}  // namespace tamsu::phone_sync
