/*
 * Edits the recording segments held in a session's manifest: a pause closes the open one, a resume
 * closes leftovers and begins another, and a sleep tags the open one. A segment counts as open
 * while its stopped_at_unix_seconds is unset. Each edit loads the manifest, then hands a callback
 * to update_session_manifest. Failures come back as text whose prefix names the step that failed,
 * except from the sleep mark, which passes the RecordingError on.
 */
#include "tamsu/recording/session_segments.hpp"

#include <fmt/format.h>

#include "tamsu/recording/recorder.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::recording {
namespace {

// A manifest that could not be read apart from one that does not decode:
// the first is the disk's fault, the second the file's.
std::string manifest_load_error(const RecordingError& error) {
  using Kind = RecordingError::Kind;
  if (error.kind() == Kind::Io) return fmt::format("read manifest: {}", error.io_error().display());
  if (error.kind() == Kind::Manifest)
    return fmt::format("parse manifest: {}", error.json_error().to_string());
  // Whatever else a load can fail with goes under the parse prefix too, so callers meet just two
  // load prefixes.
  return fmt::format("parse manifest: {}", error.to_string());
}

}  // namespace

std::expected<records::SessionManifest, std::string> read_session_manifest(
    const std::filesystem::path& folder) {
  auto loaded = load_session_manifest(folder);
  if (!loaded) return std::unexpected(manifest_load_error(loaded.error()));
  return std::move(loaded->manifest);
}

// A failed load returns before the change callback is used, so read and parse faults are settled
// first and the update's own errors can be sorted into encode and write.
std::expected<void, std::string> change_session_manifest(const std::filesystem::path& folder,
                                                         const ManifestChange& change) {
  auto loaded = load_session_manifest(folder);
  if (!loaded) return std::unexpected(manifest_load_error(loaded.error()));
  if (auto updated = update_session_manifest(*loaded, change); !updated) {
    // The file decoded a moment ago, so a manifest fault now is the
    // encoding of the changed record.
    if (updated.error().kind() == RecordingError::Kind::Manifest)
      return std::unexpected(
          fmt::format("encode manifest: {}", updated.error().json_error().to_string()));
    return std::unexpected(fmt::format("write manifest: {}", updated.error()));
  }
  return {};
}

std::expected<void, std::string> mark_segment_paused(const std::filesystem::path& folder,
                                                     std::uint64_t now,
                                                     std::uint32_t last_chunk_index) {
  return change_session_manifest(folder, [&](records::SessionManifest& manifest) {
    // Searching from the back closes the newest open segment and no other. With none open the
    // callback changes nothing and the call still succeeds.
    for (auto it = manifest.recording_segments.rbegin(); it != manifest.recording_segments.rend();
         ++it) {
      if (!it->stopped_at_unix_seconds) {
        it->stopped_at_unix_seconds = static_cast<std::int64_t>(now);
        it->last_chunk_index = last_chunk_index;
        break;
      }
    }
  });
}

std::expected<void, std::string> open_resume_segment(const std::filesystem::path& folder,
                                                     std::uint64_t now,
                                                     std::uint32_t first_chunk_index) {
  return change_session_manifest(folder, [&](records::SessionManifest& manifest) {
    // The last chunk before this resume: where a segment its pause could
    // not close really ended.
    const records::ChunkManifest* last = nullptr;
    // Chunks are compared by index, so their order in the list does not matter. With chunks 2, 3
    // and 5 and a resume at 5, the strict comparison leaves out 5 and picks 3.
    for (const records::ChunkManifest& chunk : manifest.chunks) {
      if (chunk.index < first_chunk_index && (last == nullptr || chunk.index > last->index))
        last = &chunk;
    }
    for (records::RecordingSegment& segment : manifest.recording_segments) {
      if (segment.stopped_at_unix_seconds) continue;
      // With no earlier chunk the segment gets index 0 and the resume time. The resume time also
      // stands in when the chunk found has no end time.
      segment.last_chunk_index = last != nullptr ? last->index : 0;
      segment.stopped_at_unix_seconds = last != nullptr && last->ended_at_unix_seconds
                                            ? *last->ended_at_unix_seconds
                                            : static_cast<std::int64_t>(now);
    }
    // This has to follow the loop above, which would otherwise close the new segment as well.
    begin_recording_segment(manifest, static_cast<std::int64_t>(now));
    manifest.recording_segments.back().first_chunk_index = first_chunk_index;
  });
}

std::expected<void, RecordingError> mark_segment_after_sleep(
    const std::filesystem::path& session_dir) {
  auto handle = load_session_manifest(session_dir);
  if (!handle) return std::unexpected(handle.error());
  auto updated = update_session_manifest(*handle, [](records::SessionManifest& m) {
    // Just the newest open segment takes the reason. If all are closed, the manifest content stays
    // as it was and the call reports success.
    for (auto it = m.recording_segments.rbegin(); it != m.recording_segments.rend(); ++it) {
      if (!it->stopped_at_unix_seconds) {
        it->reason = "system_sleep";
        return;
      }
    }
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace tamsu::recording
