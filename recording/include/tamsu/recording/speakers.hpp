// The diarization run id of a session and the phone's `speakers.json`. The
// run id keys the speaker names of `meta.json`: a new diarization run gets a
// new id, since its cluster numbers mean other voices. The id lives in
// speakers.json when that file exists, else in the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/speakers_file.hpp"

namespace tamsu::recording {

// The run id of a session whose speakers.json carries no readable one.
inline constexpr std::string_view kLegacyRunId = "legacy";

// Nothing when there is no regular speakers.json or it does not decode (then
// a warning is logged); an error when it cannot be read.
[[nodiscard]] Result<std::optional<records::SpeakersFile>> parse_speakers_file(
    const std::filesystem::path& session_dir);
[[nodiscard]] Result<void> serialize_speakers_file(const std::filesystem::path& session_dir,
                                                   const records::SpeakersFile& file);

std::optional<std::string> read_session_run_id(const std::filesystem::path& session_dir);
// Its first half: the run id speakers.json gives (the legacy id when it
// names none); none without speakers.json, where the run id is the
// manifest's `diarization_id`.
std::optional<std::string> speakers_file_run_id(const std::filesystem::path& session_dir);
// The decoded manifest, or nothing on any failure.
std::optional<records::SessionManifest> try_load_session_manifest(
    const std::filesystem::path& session_dir);

// Whether speakers.json was rewritten.
[[nodiscard]] Result<bool> set_speakers_file_run_id(const std::filesystem::path& session_dir,
                                                    const std::string& run_id);
// Stores the run id where the session keeps it; the caller holds
// `lock_session_records_of` the folder (or owns the folder).
[[nodiscard]] Result<void> store_session_run_id(const std::filesystem::path& session_dir,
                                                const std::string& run_id);
[[nodiscard]] Result<void> store_session_run_id_locked(const std::filesystem::path& session_dir,
                                                       const std::string& run_id);
// store_session_run_id for several folders (one id each), the caller holding
// `lock_session_records_of_all` them: the manifests' writes share their
// waits for the disk. One result per folder, in order.
[[nodiscard]] std::vector<Result<void>> store_session_run_ids(
    std::span<const std::filesystem::path> session_dirs, std::span<const std::string> run_ids);
// Drops the speakers a new run no longer has; whether the file was rewritten.
[[nodiscard]] Result<bool> update_speakers_file(const std::filesystem::path& session_dir,
                                                const std::vector<std::uint32_t>& kept_clusters);

// Gives a session without a run id its first one (seeding meta.json with the
// manifest's names); nothing when none was minted.
[[nodiscard]] Result<std::optional<std::string>> ensure_session_speakers(
    const std::filesystem::path& session_dir);
// The same for many folders, kRecordEditBatch at a time under their locks,
// the writes of a batch sharing their waits for the disk: every seeded
// meta.json of a batch is on the disk before any of its run ids is
// written. One result per folder, in order.
[[nodiscard]] std::vector<Result<std::optional<std::string>>> ensure_sessions_speakers(
    std::span<const std::filesystem::path> session_dirs);
// A fresh run id for a new diarization run, carrying over the names of the
// clusters the new run keeps.
[[nodiscard]] Result<std::string> restart_session_speakers(
    const std::filesystem::path& session_dir, const std::vector<std::uint32_t>& kept_clusters);
std::optional<records::SpeakerEditMap> seed_speaker_edits_from_manifest(
    const std::string& run_id, const records::SessionManifest& manifest);

// Names one cluster of the current run; whether meta.json was written.
[[nodiscard]] Result<bool> set_speaker_map_entry(const std::filesystem::path& session_dir,
                                                 std::uint32_t cluster_id, std::string display_name,
                                                 std::optional<std::string> contact_id,
                                                 std::int64_t time);
// The same for a caller that holds `lock_session_records_of` the folder,
// so that the cluster's manifest entry changes in the same step.
[[nodiscard]] Result<bool> set_speaker_map_entry_locked(const std::filesystem::path& session_dir,
                                                        std::uint32_t cluster_id,
                                                        std::string display_name,
                                                        std::optional<std::string> contact_id,
                                                        std::int64_t time);
// What an edit makes of a cluster's manifest entry, given the one it has
// (the last, when there are several; none without): nothing removes it.
using SpeakerRelabel =
    std::function<std::optional<records::SpeakerLabel>(const records::SpeakerLabel* held)>;
// The cluster's meta.json cell, then its manifest entry (with `also`, a
// further change of the same manifest version), as one step under the
// folder's record locks: another edit of the cluster comes wholly before
// or after, never between the two files.
[[nodiscard]] Result<void> relabel_speaker(
    const std::filesystem::path& session_dir, std::uint32_t cluster_id, const SpeakerRelabel& make,
    std::int64_t time, const std::function<void(records::SessionManifest&)>& also = {});
[[nodiscard]] Result<bool> clear_speaker_map_entry(const std::filesystem::path& session_dir,
                                                   std::uint32_t cluster_id, std::int64_t time);

}  // namespace tamsu::recording
