// The last part of a diarization run: every cluster's voice sampled from
// the run's own results, to record which do not read as one voice and how
// close the closest two are; then, under the session locks and only then,
// the labelled transcript and what the run found written into the session
// (the manifest merged into its current version, `speakers.json`
// restarted, the transcript replaced, the voice check's findings) and
// `transcript.md` rendered again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"

namespace tamsu::diarize {

// One clustered side: its windows and their labels before renumbering.
struct SideRecord {
  voiceprints::TurnWindowSet set;
  std::vector<std::optional<std::uint32_t>> labels;
};

struct RunRecord {
  std::filesystem::path folder;
  std::string session_id;
  std::filesystem::path transcript_path;
  std::vector<std::uint8_t> transcript_bytes;  // as the run read them
  records::SessionTranscript transcript;       // labelled
  std::vector<records::ClusterSide> sides;     // renumbered
  std::set<std::uint32_t> kept;
  std::vector<SideRecord> side_records;  // none after a fast path
  std::map<std::uint32_t, std::uint32_t> renumbered;
  std::optional<voiceprints::DiarizeCountSource> count_source;
  std::optional<std::uint64_t> requested;
  std::optional<voiceprints::TrackSide> primary;  // none after a fast path
  float split_floor = 0.35F;
  std::optional<voiceprints::VoiceEncoder> encoder;
  std::function<void()> on_voice_check;
};

// The found count of the outcome when the run has a count source: after a
// fast path its clusters, else the distinct renumbered ids of the primary
// side's windows.
std::optional<std::uint32_t> found_speaker_count(const RunRecord& run);

// Writes the run. Errors leave the files written before them as they are;
// a transcript changed on disk since the run read it, or a session deleted
// meanwhile, stop it before anything is written.
[[nodiscard]] std::expected<void, DiarizeError> record_diarization(RunRecord& run);

}  // namespace tamsu::diarize
