/*
 * Derives two things from a session's manifest: a small probe of its microphone settings, and
 * timelines that place each chunk at a millisecond offset. Both timelines sort the chunks by
 * index, pick a duration for each and hand it to TimelineBuilder, which sets the start from the
 * durations before it. The offset maps and the total are read off those timelines, so a change in
 * how a duration is chosen moves every later chunk in them too.
 */
#include "tamsu/recording/manifest_probe.hpp"

#include <algorithm>
#include <limits>

#include "session_files.hpp"
#include "tamsu/records/manifest_views.hpp"

namespace tamsu::recording {
namespace {

using records::ChunkManifest;
using records::SessionManifest;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, so an absurd count from a manifest gives a huge duration, which
// the builder then cuts, and not a small false one.
std::uint64_t times_1000(std::uint64_t value) { return value > kMax / 1000 ? kMax : value * 1000; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// The pointers refer into the manifest, which must outlive them unchanged. Chunks with equal
// indexes keep their manifest order.
std::vector<const ChunkManifest*> sorted_chunks(const SessionManifest& manifest) {
  std::vector<const ChunkManifest*> chunks;
  chunks.reserve(manifest.chunks.size());
  for (const auto& chunk : manifest.chunks) chunks.push_back(&chunk);
  std::stable_sort(
      chunks.begin(), chunks.end(),
      [](const ChunkManifest* a, const ChunkManifest* b) { return a->index < b->index; });
  return chunks;
}

// A stored rate of 0 becomes 1, as the callers divide by it.
std::uint64_t rate_of(const SessionManifest& manifest) {
  return manifest.sample_rate == 0 ? 1 : manifest.sample_rate;
}

// Lays durations end to end, capping the timeline at seven days.
class TimelineBuilder {
 public:
  // The running total is kept uncapped, while start and duration are cut to the cap, so both fit
  // the entry. One second before the cap, a 5000 ms chunk is entered with 1000 ms; the chunks
  // after it start at the cap with length 0.
  void add(std::uint32_t index, std::uint64_t duration) {
    const std::uint64_t start = std::min<std::uint64_t>(total_, kTimelineCapMs);
    entries_.push_back(TimelineEntry{index, static_cast<std::uint32_t>(start),
                                     std::min<std::uint64_t>(duration, kTimelineCapMs - start)});
    total_ = saturating_add(total_, duration);
  }
  std::vector<TimelineEntry> take() { return std::move(entries_); }

 private:
  std::uint64_t total_ = 0;
  std::vector<TimelineEntry> entries_;
};

}  // namespace

// Gives nullopt only when the bytes do not decode. A manifest without chunks reports no voice
// processing.
std::optional<ManifestProbe> probe_manifest_bytes(std::string_view bytes) {
  auto probe = records::decode_probe_view(bytes);
  if (!probe) return std::nullopt;
  ManifestProbe result;
  result.mic_source_description = probe->mic_source_description;
  result.single_local_speaker = probe->single_local_speaker.value_or(true);
  if (probe->chunks.empty()) {
    result.mic_voice_processing = VoiceProcessing::False;
    return result;
  }
  const bool first = probe->chunks.front().mic_voice_processed;
  result.mic_voice_processing = first ? VoiceProcessing::True : VoiceProcessing::False;
  for (const auto& chunk : probe->chunks) {
    // One chunk that differs from the first settles the answer as mixed, so the rest need no look.
    if (chunk.mic_voice_processed != first) {
      result.mic_voice_processing = VoiceProcessing::Mixed;
      break;
    }
  }
  return result;
}

// An absent manifest and one that does not decode both give the default probe.
ManifestProbe probe_session_manifest(const std::filesystem::path& session_dir) {
  auto bytes = read_session_text_if_present(session_dir / "manifest.json");
  if (!bytes) return ManifestProbe{};
  return probe_manifest_bytes(*bytes).value_or(ManifestProbe{});
}

std::vector<TimelineEntry> chunk_timeline(const SessionManifest& manifest) {
  const auto chunks = sorted_chunks(manifest);
  const std::uint64_t rate = rate_of(manifest);
  TimelineBuilder timeline;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkManifest& chunk = *chunks[i];
    std::uint64_t duration = 0;
    if (chunk.audio_samples) {
      // Multiplied before dividing, to keep the milliseconds: 24000 samples at 16000 Hz give 1500,
      // not 1000.
      duration = times_1000(*chunk.audio_samples) / rate;
    } else if (chunk.mic_samples || chunk.system_samples) {
      // The longer of the two tracks sets the length, a missing one counting as 0.
      duration =
          times_1000(std::max(chunk.mic_samples.value_or(0), chunk.system_samples.value_or(0))) /
          rate;
    } else if (chunk.duration_seconds) {
      duration = times_1000(*chunk.duration_seconds);
    } else if (i + 1 < chunks.size()) {
      // The difference of two i64 stamps always fits a u64 when positive.
      duration =
          chunks[i + 1]->started_at_unix_seconds > chunk.started_at_unix_seconds
              ? times_1000(static_cast<std::uint64_t>(chunks[i + 1]->started_at_unix_seconds) -
                           static_cast<std::uint64_t>(chunk.started_at_unix_seconds))
              : 0;
    }
    // A last chunk with no length of its own gets 0, but still has its entry.
    timeline.add(chunk.index, duration);
  }
  return timeline.take();
}

std::vector<TimelineEntry> mic_chunk_timeline(const SessionManifest& manifest) {
  const auto whole = chunk_timeline(manifest);
  const auto chunks = sorted_chunks(manifest);
  const std::uint64_t rate = rate_of(manifest);
  TimelineBuilder timeline;
  for (const ChunkManifest* chunk : chunks) {
    std::uint64_t duration = 0;
    if (chunk->mic_samples) {
      duration = times_1000(*chunk->mic_samples) / rate;
    } else {
      // Without a microphone count the chunk takes its length from the whole timeline, so later
      // chunks do not slide forward. The lookup is by index, and the first match serves all chunks
      // sharing it.
      for (const auto& entry : whole) {
        if (entry.index == chunk->index) {
          duration = entry.duration_ms;
          break;
        }
      }
    }
    timeline.add(chunk->index, duration);
  }
  return timeline.take();
}

std::unordered_map<std::uint32_t, std::uint32_t> index_manifest_chunks(
    const SessionManifest& manifest) {
  std::unordered_map<std::uint32_t, std::uint32_t> offsets;
  // When an index occurs twice, the later entry's offset stays.
  for (const auto& entry : chunk_timeline(manifest)) offsets[entry.index] = entry.start_ms;
  return offsets;
}

std::unordered_map<std::uint32_t, std::uint32_t> mic_chunk_start_offsets(
    const SessionManifest& manifest) {
  std::unordered_map<std::uint32_t, std::uint32_t> offsets;
  for (const auto& entry : mic_chunk_timeline(manifest)) offsets[entry.index] = entry.start_ms;
  return offsets;
}

std::uint64_t total_timeline_ms(const SessionManifest& manifest) {
  std::uint64_t total = 0;
  // The entries lie end to end within the cap, so the sum cannot exceed it.
  for (const auto& entry : chunk_timeline(manifest)) total += entry.duration_ms;
  return total;
}

std::unordered_map<std::uint32_t, std::string> speaker_names_by_cluster(
    const SessionManifest& manifest) {
  std::unordered_map<std::uint32_t, std::string> names;
  for (const auto& label : manifest.speaker_map) names[label.cluster_id] = label.display_name;
  return names;
}

}  // namespace tamsu::recording
