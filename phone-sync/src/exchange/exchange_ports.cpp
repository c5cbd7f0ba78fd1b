#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/artifacts.hpp"
#include "tamsu/phone_sync/exchange.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kPortsLog = "phone_sync::exchange";

}  // namespace

void put_exchange_ports(ExchangePorts& ports, std::shared_ptr<const ExchangeEntry> entry) {
  const auto voices = [entry]() -> std::optional<std::string> {
    return entry->voices_bytes ? entry->voices_bytes() : std::nullopt;
  };
  ports.apply_hello = [entry, voices](std::string_view device, const records::PairedPhone& phone,
                                      std::string_view body) {
    HelloOutcome outcome;
    auto identity = entry->load_identity();
    auto key =
        identity
            ? identity_signing_key(**identity)
            : std::expected<IdentitySigningKey, std::string>(std::unexpected(identity.error()));
    if (!key) {
      TAMSU_WARN(kPortsLog, "sync: hello not answered: {}", key.error());
      outcome.kind = HelloOutcome::Kind::Malformed;
      return outcome;
    }
    const PhoneInbox inbox(entry->inbox_dir);
    ExchangeContext context{inbox, entry->sessions_dir, std::string(device), phone.ed25519_pub_b64,
                            *key,  entry->origins};
    context.records =
        profile_and_meta_ports(inbox, entry->sessions_dir, std::string(device), voices(), *key);
    return apply_hello_exchange(context, body);
  };
  ports.read_tombstone = [](std::string_view body) -> std::optional<records::TombstoneRecord> {
    auto record = records::decode_tombstone_body(body);
    if (!record) return std::nullopt;
    return std::move(*record);
  };
  ports.apply_tombstone = [entry](std::string_view device, const records::PairedPhone& phone,
                                  const records::TombstoneRecord& record) {
    const PhoneInbox inbox(entry->inbox_dir);
    // Only verified tombstones reach a key; signing is never needed here.
    const IdentitySigningKey none{};
    ExchangeContext context{inbox, entry->sessions_dir, std::string(device), phone.ed25519_pub_b64,
                            none,  entry->origins};
    const bool held = read_claim_file(inbox, device, record.session);
    const OriginIndex index = entry->origins.index ? entry->origins.index() : OriginIndex{};
    TombstoneOutcome outcome = apply_tombstone(context, index, record);
    outcome.held = held;
    return outcome;
  };
  ports.read_artifact = [entry, voices](std::string_view device, std::string_view id) {
    const PhoneInbox inbox(entry->inbox_dir);
    return fetch_artifact(inbox, entry->sessions_dir, device, voices(), id, entry->origins);
  };
  ports.is_tombstoned = [entry](std::string_view device, std::string_view session) {
    return is_session_tombstoned(PhoneInbox(entry->inbox_dir), session, device);
  };
}

}  // namespace tamsu::phone_sync
