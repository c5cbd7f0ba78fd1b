/*
 * Keeps one counter among a session manifest's extra members; a missing or unreadable value counts
 * as 0.
 */
#include "tamsu/recording/live_append_failures.hpp"

#include <algorithm>
#include <string>

namespace tamsu::recording {

std::uint64_t live_append_failures(const records::SessionManifest& manifest) {
  const auto found = manifest.extra.find(kLiveAppendFailuresMember);
  if (found == manifest.extra.end()) return 0;
  return found->second.as_u64().value_or(0);
}

void add_live_transcript_hole(records::SessionManifest& manifest) {
  const std::uint64_t held = live_append_failures(manifest);
  // At UINT64_MAX the count stays put, as one more would wrap it to 0.
  manifest.extra.insert_or_assign(std::string(kLiveAppendFailuresMember),
                                  json::JsonValue(held == UINT64_MAX ? held : held + 1));
}

Result<void> store_live_append_failures(const std::filesystem::path& session_dir,
                                        std::uint64_t count) {
  ManifestHandle handle{session_dir, {}};
  auto stored = update_session_manifest(handle, [count](records::SessionManifest& manifest) {
    // The larger count wins: storing 3 over a held 5 leaves 5, and storing the same count twice
    // changes nothing.
    const std::uint64_t kept = std::max(count, live_append_failures(manifest));
    manifest.extra.insert_or_assign(std::string(kLiveAppendFailuresMember), json::JsonValue(kept));
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace tamsu::recording
