// Answers from a session's manifest without writing anything: the probe
// that callers use when they must go on without a manifest, and the chunk
// timelines on which chunk-relative times are placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsu/records/manifest.hpp"

namespace tamsu::recording {

enum class VoiceProcessing : std::uint8_t { False, True, Mixed };

struct ManifestProbe {
  std::optional<std::string> mic_source_description;
  bool single_local_speaker = true;
  VoiceProcessing mic_voice_processing = VoiceProcessing::Mixed;
  bool operator==(const ManifestProbe&) const = default;
};

// Never fails: an absent, unreadable, undecodable or locked manifest gives
// the defaults above.
ManifestProbe probe_session_manifest(const std::filesystem::path& session_dir);
// The probe of bytes already read; nothing for bytes that do not decode.
std::optional<ManifestProbe> probe_manifest_bytes(std::string_view bytes);

// The timeline ends after seven days of audio.
inline constexpr std::uint32_t kTimelineCapMs = 604'800'000;

struct TimelineEntry {
  std::uint32_t index = 0;
  std::uint32_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const TimelineEntry&) const = default;
};

// The chunks end to end in index order, each lasting its sample count (or
// its whole seconds, or the gap to the next chunk's start).
std::vector<TimelineEntry> chunk_timeline(const records::SessionManifest& manifest);
// The same, counting the microphone track alone where it has a sample count.
std::vector<TimelineEntry> mic_chunk_timeline(const records::SessionManifest& manifest);

std::unordered_map<std::uint32_t, std::uint32_t> index_manifest_chunks(
    const records::SessionManifest& manifest);
std::unordered_map<std::uint32_t, std::uint32_t> mic_chunk_start_offsets(
    const records::SessionManifest& manifest);
std::uint64_t total_timeline_ms(const records::SessionManifest& manifest);
std::unordered_map<std::uint32_t, std::string> speaker_names_by_cluster(
    const records::SessionManifest& manifest);

}  // namespace tamsu::recording
