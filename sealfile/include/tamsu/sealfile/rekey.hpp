// Moving session folders onto the profile's current keys after a new
// content key: re-wrapping rewrites only key.json, wrapping the unchanged
// session key to the active content key, so every sealed file stays valid.
#pragma once

#include <expected>
#include <filesystem>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/session_keys.hpp"

namespace tamsu::sealfile {

// True when the folder's key.json reads, is wrapped to a content key other
// than the active one, and that key's secret is held. Never fails or writes.
bool session_key_file_needs_rewrap(SealingState& state, const std::filesystem::path& folder);
inline bool session_key_file_needs_rewrap(const std::filesystem::path& folder) {
  return session_key_file_needs_rewrap(sealing_state(), folder);
}

// Under the folder's lock: true when key.json was re-wrapped to the active
// content key, false when nothing needed doing. The new wrap is written to
// "key.json.rewrap.tmp", read back and checked before it replaces key.json;
// on any failure before the rename key.json is untouched and the temporary
// is gone.
std::expected<bool, SealError> rewrap_session_keys(SealingState& state, const std::filesystem::path& folder);
inline std::expected<bool, SealError> rewrap_session_keys(const std::filesystem::path& folder) {
  return rewrap_session_keys(sealing_state(), folder);
}

}  // namespace tamsu::sealfile
