// Who speaks in a recorded session: the clusters its transcript names, with
// their names, share of speech and a sample line; naming a cluster, adding a
// manual speaker, forgetting a cluster.
//
//   auto rows = list_session_speakers(sealing, folder, id);
//   auto named = set_session_speaker_label(folder, id, {3, "Ada", std::nullopt}, now);
//
// A name lives in the manifest's speaker map (what the listing and the
// transcript's rendering read) and in `meta.json`'s cells of the session's
// diarization run (what a phone merges); the manifest is changed only as a
// change of its current version, so an edit racing the recorder or another
// edit loses neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sessions/store.hpp"

namespace tamsu::sealfile {
class SealingState;
}

namespace tamsu::sessions {

// Manual speakers get ids from here on.
inline constexpr std::uint32_t kFirstManualSpeaker = 10000;

struct SessionSpeakerRow {
  std::uint32_t cluster_id = 0;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> voiceprint_id;
  std::optional<float> match_confidence;
  bool is_user_labeled = false;
  std::optional<std::string> sample_text;
  std::uint64_t speech_ms = 0;
  // "room" or "remote".
  std::string side = "remote";
  bool mixed_voices = false;
  bool operator==(const SessionSpeakerRow&) const = default;
};

// The transcript's clusters in order of first appearance, then the
// labelled clusters no segment uses, by id. An unnamed cluster is called as
// the readable transcript calls it: its letter ("Person A" to "Person Z",
// named clusters skipped) or "Me" for the lone microphone speaker.
// SessionNotFound; VaultLocked without a content key or the session's own;
// Io; Config "parse transcript: {}".
[[nodiscard]] Result<std::vector<SessionSpeakerRow>> list_session_speakers(
    sealfile::SealingState& sealing, const std::filesystem::path& folder,
    std::string_view session_id);

std::string speaker_rows_json(const std::vector<SessionSpeakerRow>& rows);

struct SpeakerName {
  std::uint32_t cluster_id = 0;
  std::string display_name;
  std::optional<std::string> email;
};

// Names the cluster (trimmed; a blank name removes its label). The name
// the label already has, saved again, keeps the contact and voiceprint the
// speaker is linked to; another name drops both. The session gets its
// diarization run id first when it has none. SessionNotFound; Recording
// with the recorder's texts.
[[nodiscard]] Result<void> set_session_speaker_label(const std::filesystem::path& folder,
                                                     std::string_view session_id,
                                                     const SpeakerName& name, std::int64_t now);

// A manual speaker: one above 9999 and every id the manifest and both
// transcripts use. Config "display_name is required" for a blank name.
[[nodiscard]] Result<std::uint32_t> add_session_speaker(
    const std::filesystem::path& folder, std::string_view session_id, std::string_view display_name,
    std::optional<std::string> email, std::optional<std::string> voiceprint_id, std::int64_t now);

// Forgets the cluster: its label goes and its segments in both transcripts
// become unattributed (each transcript replaced atomically). Io "read {}:
// {}", "write {}: {}"; Config "parse {}: {}", "encode {}: {}".
[[nodiscard]] Result<void> remove_speaker_cluster(const std::filesystem::path& folder,
                                                  std::string_view session_id,
                                                  std::uint32_t cluster_id, std::int64_t now);

}  // namespace tamsu::sessions
