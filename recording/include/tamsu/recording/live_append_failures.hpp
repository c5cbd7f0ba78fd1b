// How many live transcript lines a recording could not write. The count is
// kept in the session's manifest.json, as the top-level member
// "live_append_failures", so that whoever promotes the live transcript to
// the session's transcript can refuse one with holes, also after a restart.
// Absent means none failed.
//
//   if (recording::live_append_failures(handle.manifest) > 0) return refuse();
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::recording {

inline constexpr std::string_view kLiveAppendFailuresMember = "live_append_failures";

// 0 when the member is absent or not a whole number.
std::uint64_t live_append_failures(const records::SessionManifest& manifest);

// Counts one more hole in the manifest being changed (a stretch of the
// recording the live transcript lacks), for a caller already inside
// `update_session_manifest`.
void add_live_transcript_hole(records::SessionManifest& manifest);

// Stores the count in the folder's manifest (a read-modify-write under its
// lock); never lowers a count stored before.
[[nodiscard]] Result<void> store_live_append_failures(const std::filesystem::path& session_dir,
                                                      std::uint64_t count);

}  // namespace tamsu::recording
