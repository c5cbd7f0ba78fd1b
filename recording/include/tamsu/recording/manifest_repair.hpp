// Bringing a session's manifest back in line with its folder after the
// recording: what an interrupted recording left open is closed from the
// chunk files (their WAV headers, else their modification times), chunk
// lengths are re-measured before finalization, and a finalized session is
// stamped complete. Every writer is a read-modify-write of the file's
// current version (`update_session_manifest`), so fields that other writers
// set meanwhile survive.
//
//   if (folder_holds_no_recording(dir)) remove it;
//   else if (auto handle = load_session_manifest(dir)) repair_manifest_from_wavs(*handle,
//   heartbeat);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::recording {

// True when the folder holds nothing a recording made: only "key.json",
// "heartbeat", "manifest.json", "metrics.jsonl" and "telemetry.jsonl", files
// without data (empty, or a sealed stream without payload), and a "chunks"
// folder of chunk folders whose files are empty or WAV files with an empty
// data chunk. A missing folder, anything unreadable, a symbolic link, or any
// other entry gives false, under which callers keep the folder.
bool folder_holds_no_recording(const std::filesystem::path& session_dir);

// Closes what an interrupted recording left open: each chunk without an end
// ends at its start plus its measured length (the larger track's frame
// count, rounded to whole seconds, halves up), or at its files' latest
// modification time when no header reads (never before its start), and
// every open recording segment at the end of its last chunk, or at the
// heartbeat time when it has no chunk (never before its start). A chunk
// folder the manifest does not name (a rotation the recording did not live
// to enter) is removed when it holds no audio, and entered as the chunk after
// the one before it when it does. Marks the session `interrupted`. False,
// without writing, when nothing was open.
[[nodiscard]] Result<bool> repair_manifest_from_wavs(
    ManifestHandle& handle, std::optional<std::int64_t> heartbeat_unix_seconds);

// Re-measures every chunk before finalization (unnamed chunk folders
// settled as by the repair first): `audio_samples` takes the
// measured count, `duration_seconds` the rounded length when it was absent
// or more than one second off, and a missing end becomes start + duration.
// Chunks that cannot be measured are left alone. The measurements are made
// on the file's current chunk list and applied by chunk index, so chunks
// another writer added meanwhile are kept.
[[nodiscard]] Result<void> refresh_chunk_sample_counts(ManifestHandle& handle);

// Stamps a finalized session: `finalized_at_unix_seconds` when absent, every
// open chunk and segment closed, `interrupted` set when asked (a session
// once marked interrupted stays so). Then removes the live echo-cancelled
// microphone files of every chunk.
[[nodiscard]] Result<void> mark_manifest_complete(
    ManifestHandle& handle, bool interrupted, const common::Clock& clock = common::real_clock());

// Deletes each chunk folder's "mic_live_aec.wav" when it is a regular file
// (a symbolic link is never followed or removed). Failures are logged as
// warnings ("live AEC mic: remove {}: {}"), never returned.
void remove_live_aec_wavs(const std::filesystem::path& session_dir,
                          const records::SessionManifest& manifest);

// (n + rate ÷ 2) ÷ rate: whole seconds, halves rounded up; a rate of 0
// counts as 1.
std::uint64_t rounded_duration_seconds(std::uint64_t samples, std::uint32_t sample_rate);

}  // namespace tamsu::recording
