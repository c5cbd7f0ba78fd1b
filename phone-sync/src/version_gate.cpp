/*
 * Keeps a JSON file per machine that maps a phone's device id to the side, desktop or phone,
 * recorded for it. Changes take one path: lock, load the whole file, alter the map, write it back
 * whole, and skip the write when nothing changed. No copy is kept between calls, so the file is
 * the only state.
 */
#include "tamsu/phone_sync/version_gate.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "status_file.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";

// Held from load to write, so two changes at once cannot drop each other's entry. load_gate takes
// no lock itself.
constinit common::RankedMutex gate_mutex{common::LockRank::SyncGate};

void write_gate(const fs::path& path, const records::VersionGateRecord& gate) {
  const std::string bytes = records::encode_version_gate_record(gate);
  if (auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(bytes)); !written)
    TAMSU_WARN(kTarget, "sync: version gate not recorded: {}", written.error().display());
}

}  // namespace

fs::path gate_path(const profile::AppState& state) {
  return state.profile_dir() / fmt::format("sync.{}.gate.json", state.machine_slug());
}

// One bad entry voids the whole file: {"a":"phone","b":"old"} reads as empty, not as "a" alone.
records::VersionGateRecord load_gate(const fs::path& path) {
  const auto members = detail::read_status_object(path);
  if (!members) return {};
  records::VersionGateRecord gate;
  for (const auto& [device, side] : *members) {
    const std::string* name = side.as_string();
    if (name == nullptr) return {};
    if (*name == records::sync_side_name(records::SyncSide::Desktop)) {
      gate[device] = records::SyncSide::Desktop;
    } else if (*name == records::sync_side_name(records::SyncSide::Phone)) {
      gate[device] = records::SyncSide::Phone;
    } else {
      return {};
    }
  }
  return gate;
}

// True means the entry changed; a failed write is only logged and still returns true.
bool record_gate(const profile::AppState& state, std::string_view device_id,
                 std::optional<records::SyncSide> side) {
  const fs::path path = gate_path(state);
  std::lock_guard held(gate_mutex);
  records::VersionGateRecord gate = load_gate(path);
  const auto found = gate.find(device_id);
  if (!side) {
    if (found == gate.end()) return false;
    gate.erase(found);
  } else {
    if (found != gate.end() && found->second == *side) return false;
    gate.insert_or_assign(std::string(device_id), *side);
  }
  write_gate(path, gate);
  return true;
}

void retain_gate(const profile::AppState& state, std::span<const std::string> paired_ids) {
  const fs::path path = gate_path(state);
  std::lock_guard held(gate_mutex);
  records::VersionGateRecord gate = load_gate(path);
  const std::size_t before = gate.size();
  std::erase_if(gate, [&](const auto& entry) {
    return std::find(paired_ids.begin(), paired_ids.end(), entry.first) == paired_ids.end();
  });
  // Entries are only ever erased here, so an equal size means an unchanged map.
  if (gate.size() != before) write_gate(path, gate);
}

std::string gated_reply_body() {
  return fmt::format("{{\"v\":{}}}", records::kSyncProtocolVersion);
}

}  // namespace tamsu::phone_sync
