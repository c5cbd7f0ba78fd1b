// The long passes over the session folders that run on the runner's
// threads: each looks at the stop token between sessions and returns early
// when it is set (a stopped pass is not recorded).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/migrations/outcome.hpp"

namespace tamsu::records {
struct SessionManifest;
}

namespace tamsu::migrations {

// transcript.md of every finished session rendered again from its best
// transcript. A session still recording or finalizing, with a manifest that
// does not read, or whose render fails waits: Config "{n} session(s) wait
// to regroup ({m} rendered)". One whose finalization was given up is
// skipped. The number rendered.
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_transcripts_regroup(
    const std::filesystem::path& profile, const std::stop_token& stop);

// A phone room session's ".m4a" chunks become 16 kHz mono WAV files of
// the same stem beside them (sealed in a sealed session), named by the
// manifest before the ".m4a" goes; phone room recordings are marked as not
// of one local speaker, and imports ("tamsu-import-...") of no kind get
// "imported_file". A target that exists is taken only when it holds as
// many samples as the decode gives. Config "{n} phone chunk(s) did not
// decode"; Io "write {}: {}" stops the pass. The number of manifests
// rewritten.
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_phone_chunks_to_wav(
    const std::filesystem::path& profile, const std::stop_token& stop);

// A finished session whose manifest's sample_rate and channels differ from
// what its chunk WAVs' headers (plain or sealed) say takes the files'
// values, through the manifest's writer, when every chunk file gives the
// same; a chunk without a readable WAV leaves the session as it is. A
// session still recording or finalizing waits: Config "{n} session(s) wait
// for their audio or their finalize". The number of manifests rewritten.
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_session_rate_from_wavs(
    const std::filesystem::path& profile, const std::stop_token& stop);

// Sessions moved onto the audio timeline (each chunk starting where the
// audio before it ends): missing chunk sample counts filled from the WAV
// files, the speaker sample windows and the chapters of schema 1 mapped
// from the wall clock, and transcript.md rendered again when chunks moved
// by a second or more. A session still recording or finalizing, whose
// manifest does not read, or with a chunk WAV missing waits: Config "{n}
// session(s) wait for their audio or their finalize ({m} moved)". The
// number of sessions moved.
struct TimelineHooks {
  // For tests: called once a session's chapters.json of wall-clock times
  // is read, before its mapped form is written.
  std::function<void(const std::filesystem::path& chapters)> after_chapters_read;
  // For tests: called once a session's manifest and its chunks' sample
  // counts are read, before the session is locked.
  std::function<void(const std::filesystem::path& folder)> after_counts_read;
};
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_sample_true_timeline(
    const std::filesystem::path& profile, const std::stop_token& stop,
    const TimelineHooks& hooks = {});

// The chunks' wall-clock offsets and their places on the audio timeline of
// one manifest, and the mapping of a wall-clock time (ms) onto it.
class WallToAudio {
 public:
  explicit WallToAudio(const records::SessionManifest& manifest);
  std::uint64_t map(std::uint64_t wall_ms) const;
  // Chunk index to its wall-clock offset in ms.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& wall() const { return wall_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint64_t>> wall_;
  std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>> audio_;
};

// The number of a desktop session's folder "tamsu-{n}": an optional sign
// and decimal digits that fit 64 bits, nothing else (so no import).
std::optional<std::int64_t> numbered_session(std::string_view name);

struct LevelsBackfill {
  std::filesystem::path profile;
  // For tests: called after the sessions are measured, before the store
  // is read again and the samples added.
  std::function<void()> before_store;
};
// One speech-level sample per recent numbered session ("tamsu-{n}") of
// each microphone, at most ten a device, greatest numbers first, measured
// from the first chunks. The store is read again and changed under its
// lock, so a sample written meanwhile stays (and a newer one of the same
// session wins). Config "speech_levels save: {}"; a session that does not
// read yet (its manifest or a chunk's track there and not opening, its
// chunks' listing failing) is counted and fails the pass with "{n}
// session(s) could not be read" once the others' samples are stored, so a
// later run measures it; a sessions folder whose listing fails fails it
// before anything is measured. The number added.
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_speech_levels_backfill(
    const LevelsBackfill& pass, const std::stop_token& stop);

}  // namespace tamsu::migrations
