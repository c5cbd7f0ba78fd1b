// Small questions other subsystems ask of shared state and session files,
// each with a rule its callers rely on:
//
//   - session repair rebuilds a missing `meeting.opus` only when no chunk
//     has a track file that exists but does not open
//     (`chunk_has_unreadable_file`), so audio is never rebuilt from a
//     partial set of chunks;
//   - the AI job list is copied under its lock and serialised outside it
//     (`snapshot_ai_jobs`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/payloads.hpp"

namespace tamsu::app {

// True at the first of the chunk's microphone, system and echo-cancelled
// files that is a regular file but does not open as session audio (a sealed
// record file, a stream no key opens, an I/O error); missing files, folders
// and paths that would leave the session folder are passed over. Opens and
// closes, reads no audio.
bool chunk_has_unreadable_file(const std::filesystem::path& session_dir,
                               const records::ChunkManifest& chunk);

enum class RepairStep : std::uint8_t { Dedup, RerenderMd, BuildOpus, Summary, Chapters };

// "Dedup", "RerenderMd", "BuildOpus", "Summary", "Chapters".
std::string_view repair_step_name(RepairStep step);

// Config "build meeting.opus: {}".
AppError app_error_from_opus_build(recording::RecordingError error);

// The running summary and chapter jobs (state "AiJobs").
class AiJobs {
 public:
  static constexpr std::string_view state_name = "AiJobs";

  void add(records::AiJob job);
  void remove(std::string_view session_id, records::AiJobKind kind);

 private:
  friend std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);
  mutable std::mutex mutex_;
  std::vector<records::AiJob> jobs_;
};

// A copy of the list in its order, taken under the list's lock only.
std::vector<records::AiJob> snapshot_ai_jobs(const AiJobs& jobs);

}  // namespace tamsu::app
