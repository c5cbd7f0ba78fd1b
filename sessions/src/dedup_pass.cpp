#include "tamsu/sessions/dedup_pass.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tamsu/common/time.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/transcript/energy_gate.hpp"
#include "tamsu/transcript/filters.hpp"
#include "tamsu/transcript/markdown.hpp"
#include "tamsu/transcript/profanity.hpp"
#include "tamsu/transcript/speaker_turns.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tamsu::sessions::dedup";
constexpr std::uint32_t kGateVersion = 2;

using Kind = SessionError::Kind;

void mask_profanity_everywhere(records::SessionTranscript& transcript) {
  for (auto& chunk : transcript.chunks)
    for (auto& track : chunk.tracks)
      for (auto& segment : track.segments) {
        segment.text = transcript::mask_profanity(segment.text);
        for (auto& word : segment.words) word.text = transcript::mask_profanity(word.text);
      }
}

std::int64_t unix_seconds(const common::Clock& clock) {
  return std::max<std::int64_t>(0, common::unix_seconds(clock.wall_now()));
}

void learn_speech_level(const fs::path& profile_dir, std::string_view session_id,
                        const recording::ManifestProbe& probe,
                        const transcript::EnergyGateStats& stats, const common::Clock& clock) {
  if (!probe.mic_source_description ||
      probe.mic_voice_processing == recording::VoiceProcessing::Mixed || !stats.threshold_dbfs ||
      !stats.speech_dbfs)
    return;
  records::LevelSample sample;
  sample.at_unix = unix_seconds(clock);
  sample.session_id = std::string(session_id);
  sample.source = records::LevelSource::Meeting;
  sample.speech_dbfs = *stats.speech_dbfs;
  sample.residue_dbfs = stats.residue_dbfs;
  sample.voice_processed = probe.mic_voice_processing == recording::VoiceProcessing::True;
  auto saved = recording::update_speech_levels(profile_dir, [&](records::SpeechLevels& store) {
    return records::record_level_sample(store, *probe.mic_source_description, sample);
  });
  if (!saved) TAMSU_WARN(kTarget, "speech_levels save failed: {}", saved.error().display());
}

void record_gate(const fs::path& folder, bool metrics_switch,
                 const transcript::EnergyGateReport& report, bool applied) {
  const recording::FlightRecorder metrics = recording::open_flight_recorder(metrics_switch, folder);
  recording::EnergyGate gate;
  gate.gate_version = kGateVersion;
  gate.speech_dbfs = report.stats.speech_dbfs;
  gate.residue_dbfs = report.stats.residue_dbfs;
  gate.threshold_dbfs = report.stats.threshold_dbfs;
  gate.speech_windows = report.stats.speech_windows;
  gate.residue_windows = report.stats.residue_windows;
  gate.applied = applied;
  gate.dropped = report.dropped;
  recording::record_energy_gate(metrics, gate);
  if (report.decisions.empty()) return;
  const auto offsets = load_manifest_chunk_map(folder);
  for (const auto& decision : report.decisions) {
    const auto found = offsets.find(decision.chunk_index);
    const std::int64_t offset = found == offsets.end() ? 0 : found->second;
    recording::record_segment_gate(metrics, offset + decision.start_ms, offset + decision.end_ms,
                                   decision.peak_dbfs, decision.kept);
  }
}

std::string level_text(std::optional<float> level) {
  return level ? fmt::format("Some({})", *level) : std::string("None");
}

std::uint32_t overlap(const records::Segment& a, const records::Segment& b) {
  const std::uint32_t start = std::max(a.start_ms, b.start_ms);
  const std::uint32_t end = std::min(a.end_ms, b.end_ms);
  return end > start ? end - start : 0;
}

// The previous run's track of this chunk and kind, none when it had none.
const records::TrackTranscript* previous_track(const records::SessionTranscript& previous,
                                               std::uint32_t chunk_index,
                                               records::TranscriptTrack kind) {
  const records::ChunkTranscript* old_chunk = nullptr;
  for (const auto& candidate : previous.chunks)
    if (candidate.chunk_index == chunk_index) old_chunk = &candidate;
  if (old_chunk == nullptr) return nullptr;
  for (const auto& candidate : old_chunk->tracks)
    if (candidate.track == kind) return &candidate;
  return nullptr;
}

// A dedup run starts again from `transcript.json`; the speaker labels that
// diarization put on the previous deduplicated transcript would otherwise
// be lost on every run after it. A segment that diarization had split where
// the speaker changed comes back whole, and is split again at its former
// pieces.
void carry_speakers(records::SessionTranscript& fresh, const records::SessionTranscript& previous) {
  for (auto& chunk : fresh.chunks) {
    for (auto& track : chunk.tracks) {
      const records::TrackTranscript* old_track =
          previous_track(previous, chunk.chunk_index, track.track);
      if (old_track == nullptr) continue;
      std::vector<records::Segment> carried;
      carried.reserve(track.segments.size());
      for (auto& segment : track.segments) {
        if (segment.speaker_id) {
          carried.push_back(std::move(segment));
          continue;
        }
        const records::Segment* best = nullptr;
        std::uint32_t best_overlap = 0;
        // The pieces diarization split this segment into, as its turns.
        std::vector<transcript::SpeakerTurn> pieces;
        for (const auto& old_segment : old_track->segments) {
          const std::uint32_t shared = overlap(segment, old_segment);
          if (!old_segment.speaker_id || shared == 0) continue;
          if (old_segment.split_group)
            pieces.push_back({old_segment.start_ms, old_segment.end_ms, *old_segment.speaker_id});
          if (shared > best_overlap) {
            best = &old_segment;
            best_overlap = shared;
          }
        }
        if (best == nullptr) {
          carried.push_back(std::move(segment));
          continue;
        }
        if (pieces.size() >= 2 && best->split_group) {
          // Split again where the speaker changed, in the group it had.
          auto split = transcript::split_segments_at_turns(segment, pieces, *best->split_group);
          if (split.size() >= 2) {
            for (auto& piece : split) carried.push_back(std::move(piece));
            continue;
          }
        }
        segment.speaker_id = best->speaker_id;
        segment.split_group = best->split_group;
        carried.push_back(std::move(segment));
      }
      track.segments = std::move(carried);
    }
  }
}

// The polish a user ran on the previous deduplicated transcript would be
// replaced by the raw texts on every run after it. A polished segment keeps
// its text when this run made the very segment it was polished from: the
// same transcription, and putting the polished text on the new segment
// gives back the stored one exactly (bounds, speaker, words and their
// timings). A segment this run makes otherwise (other bounds, other words
// trimmed, or a new transcription) takes the run's own text.
void carry_polish(records::SessionTranscript& fresh, const records::SessionTranscript& previous,
                  std::int64_t transcribed_at) {
  if (!previous.edited_at_unix_seconds ||
      previous.source_transcribed_at_unix_seconds != transcribed_at)
    return;
  for (auto& chunk : fresh.chunks) {
    for (auto& track : chunk.tracks) {
      const records::TrackTranscript* old_track =
          previous_track(previous, chunk.chunk_index, track.track);
      if (old_track == nullptr) continue;
      for (auto& segment : track.segments) {
        for (const auto& old_segment : old_track->segments) {
          if (old_segment.start_ms != segment.start_ms || old_segment.end_ms != segment.end_ms ||
              old_segment.text == segment.text)
            continue;
          records::Segment polished = segment;
          transcript::apply_segment_text_edits(polished, old_segment.text);
          if (polished != old_segment) continue;
          segment = std::move(polished);
          break;
        }
      }
    }
  }
}

// The file's plaintext, none when it does not read.
std::optional<std::vector<std::uint8_t>> read_if_readable(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<records::SessionTranscript> decode_previous(
    const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  auto decoded = records::deserialize_session_transcript(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

Result<DedupStats> dedup_session(const fs::path& folder, std::string_view session_id,
                                 const DedupPassContext& context) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
  auto bytes = sealfile::read_session_file(folder / kTranscriptFile);
  if (!bytes) {
    // Deleted since the look above: the user's own deletion, no disk fault.
    if (recording::session_folder_deleted(folder))
      return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound)
      return std::unexpected(SessionError::of(Kind::Config, std::string(kNoTranscriptYetText)));
    return std::unexpected(SessionError::of(Kind::Io, bytes.error().display()));
  }
  auto decoded = records::deserialize_session_transcript(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return std::unexpected(SessionError::of(Kind::Config, decoded.error().to_string()));
  records::SessionTranscript transcript = std::move(*decoded);

  mask_profanity_everywhere(transcript);
  const recording::ManifestProbe probe = recording::probe_session_manifest(folder);
  if (const std::size_t dropped = transcript::drop_hallucinated_segments(transcript); dropped > 0)
    TAMSU_INFO(kTarget, "hallucination filter for {}: dropped {} segment(s)", session_id, dropped);
  const bool apply = probe.single_local_speaker;
  const transcript::EnergyGateReport report =
      transcript::apply_energy_gate(transcript, folder, apply);
  TAMSU_INFO(kTarget,
             "energy gate for {}: speech={} residue={} threshold={} ({} speech / {} residue "
             "windows), apply={}, dropped {}",
             session_id, level_text(report.stats.speech_dbfs),
             level_text(report.stats.residue_dbfs), level_text(report.stats.threshold_dbfs),
             report.stats.speech_windows, report.stats.residue_windows, apply, report.dropped);
  learn_speech_level(context.profile_dir, session_id, probe, report.stats, context.clock);
  record_gate(folder, context.live_speaker_names, report, apply);

  transcript::DedupOutcome outcome =
      transcript::dedup_transcript(transcript, folder, kDedupPassSettings);
  const std::optional<std::vector<std::uint8_t>> previous_bytes =
      read_if_readable(folder / kDedupTranscriptFile);
  if (auto previous = decode_previous(previous_bytes)) {
    carry_speakers(outcome.transcript, *previous);
    carry_polish(outcome.transcript, *previous, transcript.transcribed_at_unix_seconds);
  }
  outcome.transcript.source_transcribed_at_unix_seconds = transcript.transcribed_at_unix_seconds;
  auto encoded = records::serialize_session_transcript(outcome.transcript);
  if (!encoded) return std::unexpected(SessionError::of(Kind::Config, encoded.error().to_string()));
  const std::string markdown = transcript::render_transcript_markdown(
      outcome.transcript, load_manifest_chunk_map(folder), load_manifest_speaker_map(folder));
  // Both files land in a session that is still there, never in one that was
  // deleted while the pass ran.
  auto live = recording::lock_live_session(folder);
  if (!live)
    return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
  std::lock_guard mutation(recording::session_mutation_lock());
  // The pass read both transcripts without a lock: an edit that rewrote one
  // meanwhile (a cut, a speaker's removal, diarization) would be undone by
  // this write.
  if (read_if_readable(folder / kTranscriptFile) != *bytes ||
      read_if_readable(folder / kDedupTranscriptFile) != previous_bytes)
    return std::unexpected(
        SessionError::of(Kind::Config, std::string(kDedupTranscriptChangedText)));
  // The copy last: once it is made from the current transcript, a later
  // finalization takes the pass as done and does not run it again, so
  // transcript.md must already be in place (a full disk may refuse it).
  if (auto written = write_transcript_md(folder, markdown); !written)
    return std::unexpected(SessionError::of(Kind::Io, written.error().display()));
  if (auto written = sealfile::write_session_bytes(
          folder / kDedupTranscriptFile,
          std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
      !written)
    return std::unexpected(SessionError::of(Kind::Io, written.error().display()));
  return DedupStats{outcome.segments_dropped, outcome.segments_kept};
}

}  // namespace tamsu::sessions
