// The recording's segments in its session manifest: where a pause closes
// one and a resume opens the next, and the reason a wake from sleep gives
// the first segment after it. Each change is one read-modify-write under the
// folder's manifest lock, which the recorder's own updates take too, so a
// concurrent change is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tamsu/recording/errors.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::recording {

// The folder's manifest; the text tells the disk's fault ("read manifest:
// {}") from the file's ("parse manifest: {}").
[[nodiscard]] std::expected<records::SessionManifest, std::string> read_session_manifest(
    const std::filesystem::path& folder);

// Read-modify-write of the folder's manifest; fails with the texts of
// `read_session_manifest`, "encode manifest: {}" or "write manifest: {}".
[[nodiscard]] std::expected<void, std::string> change_session_manifest(
    const std::filesystem::path& folder, const ManifestChange& change);

// Closes the open segment at `now`, ending at the chunk the pause closed.
[[nodiscard]] std::expected<void, std::string> mark_segment_paused(
    const std::filesystem::path& folder, std::uint64_t now, std::uint32_t last_chunk_index);
// Closes a segment a failed pause update left open (at the last chunk
// before the new one, stopped when that chunk ended), then appends an open
// segment from `now` starting at the chunk the resume opened.
[[nodiscard]] std::expected<void, std::string> open_resume_segment(
    const std::filesystem::path& folder, std::uint64_t now, std::uint32_t first_chunk_index);

// Gives the newest open segment the reason "system_sleep"; writes nothing
// when it has that reason already.
[[nodiscard]] std::expected<void, RecordingError> mark_segment_after_sleep(
    const std::filesystem::path& session_dir);

}  // namespace tamsu::recording
