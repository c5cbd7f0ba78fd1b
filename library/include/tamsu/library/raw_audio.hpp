// The space recordings take, and the clearing of raw chunk audio once a
// session's `meeting.opus` holds the whole meeting. A folder is cleared only
// when its manifest reads and says finalized, its `meeting.opus` reads to
// the end (under its key when sealed) and lasts as long as the manifest
// says (to within a second), and it is neither being recorded nor
// finalized, nor read by a pass that holds its work mark (a transcription:
// such a session is skipped and counted). The length a whole read of a
// `meeting.opus` found is kept in the file cache under the file's stamp, so
// the statistics read each file once while it is unchanged; the clearing
// reads it whole again, under the session lifecycle lock, before the
// chunks go. Its `chunks` folder is then
// emptied: an empty folder is swapped into its place in one step and the
// chunks are removed under the hidden ".chunks.removing", so a clearing cut
// short leaves all of the chunks or none (on a disk too full for that
// folder the chunks are moved there whole, and `chunks` is made again once
// they are gone); nothing else is touched. What a
// clearing cut short or refused left there still counts as the session's
// raw audio, and the session's next clearing removes it first.
//
//   auto stats = compute_recordings_stats(ctx, ports);
//   auto cleared = delete_raw_audio_all(ctx, ports, on_progress);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/library.hpp"

namespace tamsu::library {

struct RecordingsStats {
  std::uint32_t session_count = 0;
  std::uint64_t wav_bytes = 0;
  std::uint64_t opus_bytes = 0;
  std::uint32_t deletable_session_count = 0;
  std::uint64_t deletable_bytes = 0;
  bool operator==(const RecordingsStats&) const = default;
};

struct DeleteAllResult {
  std::uint32_t deleted_sessions = 0;
  std::uint64_t freed_bytes = 0;
  // Sessions left whole because a transcription or another pass was
  // reading their audio.
  std::uint32_t skipped_in_use = 0;
  bool operator==(const DeleteAllResult&) const = default;
};

inline constexpr std::string_view kClearedBeforeIt = "; cleared before it: ";

struct DeleteProgress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::string current;
};

// What the clearing asks of the layers above: whether a session is the
// active recording, or has a finalization running. Unset: never.
struct RawAudioPorts {
  std::function<bool(std::string_view session_id)> is_recording;
  std::function<bool(std::string_view session_id)> is_finalizing;
};

// Every folder of the sessions folder (hidden ones too, links skipped, but
// not what a deletion killed part way left, ".{id}.removing", nor an
// import's staging folder, ".{id}.importing"), in listing order; empty when
// it is missing.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_recording_folders(
    const LibraryContext& ctx);
// The sizes of the `.wav` files below `chunks` and below what a clearing
// cut short or refused left in ".chunks.removing" (any depth, no link
// followed, the two folders themselves included), and of `meeting.opus`.
struct RawAudioSizes {
  std::uint64_t wav_bytes = 0;
  std::uint64_t opus_bytes = 0;
};
RawAudioSizes raw_audio_sizes(const std::filesystem::path& folder);
// Raw audio that may go: the rule above, with raw WAV bytes present.
bool raw_audio_deletable(const std::filesystem::path& folder, const RawAudioPorts& ports);

[[nodiscard]] Result<RecordingsStats> compute_recordings_stats(const LibraryContext& ctx,
                                                               const RawAudioPorts& ports);
// VaultLocked without a content key. Each folder is checked again and
// cleared under the session lifecycle lock; `progress` follows each. A
// folder whose chunks cannot be removed stops it with that Io error, its
// text followed, after kClearedBeforeIt, by how many sessions were cleared
// before it and the bytes they freed (those stay cleared): "Permission
// denied (os error 13); cleared before it: 2 session(s), 12000 bytes freed".
[[nodiscard]] Result<DeleteAllResult> delete_raw_audio_all(
    const LibraryContext& ctx, const RawAudioPorts& ports,
    const std::function<void(const DeleteProgress&)>& progress);

std::string recordings_stats_json(const RecordingsStats& stats);
std::string delete_all_result_json(const DeleteAllResult& result);
std::string delete_progress_json(const DeleteProgress& progress);

}  // namespace tamsu::library
