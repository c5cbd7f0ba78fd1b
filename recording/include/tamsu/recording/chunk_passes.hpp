// The two passes over a finished session's chunks, run by finalization:
//
//   - echo cancellation (`echo_cancel_session_chunks`, when `aec_mode` is
//     "always"): each closed chunk's microphone track has the computer's own
//     output (its system track, aligned by the capture stamps) cancelled out
//     and is written beside it as "mic_aec.wav";
//   - denoising (`denoise_session_chunks`): each closed chunk's microphone
//     track (the echo-cancelled one where it exists) is denoised into
//     "mic_dn.wav"; a chunk whose denoising fails keeps its un-denoised audio.
//
// Chunks run in parallel on the finalize pool; the manifest is updated once
// per pass, by chunk index, after all chunks are done. A chunk whose product
// is already recorded and on disk is not done again. Nothing is written into
// a session deleted meanwhile (SessionDirNotFound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::recording {

// One chunk's new file: where the chunk stood in the list, its index, and
// the file's path relative to the session folder ("chunks/0007/mic_aec.wav").
struct ChunkProduct {
  std::size_t position = 0;
  std::uint32_t index = 0;
  std::string relative_path;
  bool operator==(const ChunkProduct&) const = default;
};

// How far the far-end track is moved against the microphone track (in
// samples; positive drops far-end samples from its start) from the two
// tracks' lengths and, when they disagree, the capture stamps: the chunk's
// `xcorr::track_alignment_offset`. 0 without all four stamps, for a shift
// beyond 120 s, or one as long as the shorter track.
std::int64_t aec_reference_shift(const records::ChunkManifest& chunk, std::uint64_t mic_samples,
                                 std::uint64_t far_samples, std::uint32_t sample_rate);

// Cancels one chunk. Nothing when the chunk was never closed, its microphone
// was voice-processed by the system, its "mic_aec.wav" is already recorded
// and present, or its far end is silent (peak below 58, logged). The file
// holds exactly as many samples as "mic.wav"; frames without a far-end
// signal (after a 99-frame hang-over) pass through raw. The canceller goes
// over the chunk once before it cancels it (`audio::cancel_track_echo`).
[[nodiscard]] Result<std::optional<ChunkProduct>> echo_cancel_chunk(
    const std::filesystem::path& session_dir, std::uint32_t sample_rate, std::size_t position,
    const records::ChunkManifest& chunk);

// True when it ran, false when the session's `aec_mode` is not "always"
// (nothing touched). The first chunk that fails ends the pass with its error
// and nothing is recorded. A chunk it cancels that names a denoised track
// (made before, without the cancellation) no longer names it, and
// `denoise_applied` is cleared, so the denoise pass denoises it again.
// Both session passes remove a "meeting.opus" built from the chunks before
// they changed what a chunk plays, so that the compressing stage, which
// builds it only when it is missing, builds it again; it stays when a closed
// chunk's raw "mic.wav" is missing or newer than it (a chunk re-created from
// it).
[[nodiscard]] Result<bool> echo_cancel_session_chunks(const std::filesystem::path& session_dir);

// Denoises one closed chunk without a present "mic_dn.wav". A failure is
// logged as "denoise chunk {} failed (falling back to un-denoised): {}"
// (the chunk's list position) and gives nothing.
std::optional<ChunkProduct> denoise_chunk(const std::filesystem::path& session_dir,
                                          std::size_t position,
                                          const records::ChunkManifest& chunk);

// Records each new "mic_dn.wav" and sets `denoise_applied` when every
// closed chunk has one on disk (a session that had it set and lost a file
// has it cleared). Chunk failures do not fail the pass.
[[nodiscard]] Result<bool> denoise_session_chunks(const std::filesystem::path& session_dir);

}  // namespace tamsu::recording
