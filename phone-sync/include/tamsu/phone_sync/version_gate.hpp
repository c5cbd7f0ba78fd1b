// Per phone, which side of the link speaks an older protocol, so the user
// is told whether to update the desktop or the phone. The gate file
// "sync.{slug}.gate.json" is a status record the next hello rewrites: an
// invalid file reads as empty, and it is replaced atomically but not synced.
// Every change holds the gate lock from its read to its write; readers that
// only look read without it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_status.hpp"

namespace tamsu::phone_sync {

std::filesystem::path gate_path(const profile::AppState& state);

// Empty for a missing, unreadable or malformed file.
records::VersionGateRecord load_gate(const std::filesystem::path& path);

// Records the side that is out of date, or clears the phone (none). True
// when the map changed, also when the write then failed (logged).
bool record_gate(const profile::AppState& state, std::string_view device_id,
                 std::optional<records::SyncSide> side);

// Drops the entries of phones no longer paired; writes only when one goes.
void retain_gate(const profile::AppState& state, std::span<const std::string> paired_ids);

// The body of the 426 reply to a gated hello: {"v":5}.
std::string gated_reply_body();

}  // namespace tamsu::phone_sync
