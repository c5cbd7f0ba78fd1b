// The phone-sync page's status reply, the refusal record a phone inbox keeps
// per refused session, and the version-gate and hello-time state files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_pairing.hpp"

namespace tamsu::records {

enum class RefusalReason : uint8_t { Sealed, Unsupported, Undecodable };

std::string_view sync_side_name(SyncSide side);
std::string_view refusal_reason_name(RefusalReason reason);

struct PairedPhoneRow {
  std::string device_id;
  // The name to show: the phone's name on this desktop, else its own.
  std::string name;
  // The name the phone gave when pairing.
  std::string phone_name;
  std::string platform;
  int64_t paired_at_unix = 0;
  std::optional<int64_t> last_hello_unix;
  std::optional<SyncSide> out_of_date;
};

struct RefusedSession {
  std::string session;
  std::string device_id;
  RefusalReason reason = RefusalReason::Sealed;
};

inline constexpr uint16_t kSyncPort = 7845;

struct SyncStatus {
  std::string device_id;
  std::string machine_name;
  std::vector<PairedPhoneRow> paired;
  std::optional<PairingOffer> window;
  std::optional<std::string> host;
  uint16_t port = kSyncPort;
  bool listening = false;
  std::string bluetooth = "unsupported";
  std::vector<RefusedSession> refused;
  std::string platform = "linux";
};

std::string serialize_sync_status(const SyncStatus& status);
void serialize_refused_sessions(json::Writer& w, const std::vector<RefusedSession>& refused);
// The member `reason`, also the last member of the "sync:refused" event.
void serialize_refusal_reason_field(json::Writer& w, RefusalReason reason);
// The member `port` of the pairing replies.
void serialize_port_field(json::Writer& w, uint16_t port);

struct Refusal {
  std::string device_id;
  RefusalReason reason = RefusalReason::Sealed;
  TextMap inputs;
  bool operator==(const Refusal&) const = default;
};

[[nodiscard]] json::Result<Refusal> deserialize_refusal(std::string_view bytes);
RefusalReason deserialize_refusal_reason(json::Reader& r);

// Per phone held back by the version gate, the side that is out of date.
using VersionGateRecord = std::map<std::string, SyncSide, std::less<>>;
// Per phone, the Unix time in seconds of its last hello.
using HelloTimes = std::map<std::string, int64_t, std::less<>>;

std::string encode_version_gate_record(const VersionGateRecord& record);
std::string encode_hello_times(const HelloTimes& times);

}  // namespace tamsu::records
