// The derived files of a finalized session that can be made again from its
// manifest, chunk audio and transcripts, found missing and rebuilt: after
// an edit, on request, and once a run for every session (the sweep).
//
//   for (IntegrityArtifact a : find_missing_artifacts(folder, false)) ...
//   auto rebuilt = rebuild_derived_after_edit(services, folder, id);
//
// Each artifact is built outside the session lifecycle lock and put in
// place under it, only while the folder is still a session whose chunk list
// is the one it was built from; otherwise the result is dropped. The
// summary and the chapters need a language model: they are listed only
// when the caller asks for them and the services carry both generators.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/manifest.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

enum class IntegrityArtifact : std::uint8_t { Dedup, RerenderMd, BuildOpus, Summary, Chapters };

// "Dedup", "RerenderMd", "BuildOpus", "Summary", "Chapters".
std::string_view integrity_artifact_name(IntegrityArtifact artifact);

inline constexpr std::string_view kUnsafeChunkPath =
    "manifest chunk path is absolute or contains '..'";

// Whether the folder is still the session whose chunks these are: asked
// under the lifecycle lock before a file built from them is put in place.
bool still_built_from(const std::filesystem::path& folder,
                      const std::vector<records::ChunkManifest>& chunks);

// What the rebuilds need of other subsystems, filled by the command layer.
struct IntegrityServices {
  using Rebuild = std::function<Result<void>(std::string_view session_id)>;
  // The dedup pass, at background priority.
  Rebuild dedup;
  // The summary and chapter generators (a request naming only the session).
  Rebuild summary;
  Rebuild chapters;
};

// No track path that begins with "/" or has a ".." component (microphone,
// system and echo-cancelled tracks).
bool chunk_paths_are_safe(const std::vector<records::ChunkManifest>& chunks);

// True at the first of the chunk's microphone, system and echo-cancelled
// files that is a regular file but does not open as session audio (a sealed
// file no held key opens, a record file); missing files, folders and paths
// that would leave the session folder are passed over.
bool chunk_has_unreadable_file(const std::filesystem::path& folder,
                               const records::ChunkManifest& chunk);

// In the order Dedup, RerenderMd, BuildOpus, Summary, Chapters; nothing for
// an unreadable or unfinalized manifest.
std::vector<IntegrityArtifact> find_missing_artifacts(const std::filesystem::path& folder,
                                                      bool include_ai);

// Config kUnsafeChunkPath, "build meeting.opus: {}"; the services' errors;
// Config "no summary generator" when the services lack the one asked for.
[[nodiscard]] Result<void> repair_artifact(const IntegrityServices& services,
                                           const std::filesystem::path& folder,
                                           std::string_view session_id, IntegrityArtifact artifact);

// Without the AI artifacts; each rebuilt one logged and counted.
std::uint64_t rebuild_derived_after_edit(const IntegrityServices& services,
                                         const std::filesystem::path& folder,
                                         std::string_view session_id);

struct RepairOutcome {
  std::uint64_t rebuilt = 0;
  // One user's sentence per artifact that could not be rebuilt, in the
  // order they were tried.
  std::vector<std::string> failures;
};

// The body of `repair_session`: the AI artifacts too when `ai_allowed` (a
// provider chosen, the vault open) and the services can make them. Every
// artifact is tried; those that fail are logged and named in the outcome,
// so the caller never reports a failed repair as nothing to do.
RepairOutcome repair_session_artifacts(const IntegrityServices& services,
                                       const std::filesystem::path& folder,
                                       std::string_view session_id, bool ai_allowed);

struct SweepReport {
  std::uint64_t artifacts = 0;
  std::uint64_t sessions = 0;
};

// Every session of the root, without the AI artifacts, after what cut-short
// deletions and clearings left is removed and cut-short notes are settled
// (notes.hpp); `repaired` hears of each session that had at least one
// rebuilt, and of each note listed again. Stops between sessions once
// `stop` is set.
SweepReport repair_session_integrity(const IntegrityServices& services,
                                     const std::filesystem::path& sessions_root,
                                     const std::function<void(std::string_view)>& repaired,
                                     const std::atomic<bool>& stop);

}  // namespace tamsu::sessions
