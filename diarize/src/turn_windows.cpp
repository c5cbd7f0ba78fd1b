#include "tamsu/diarize/turn_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "session_reading.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/voiceprints/cluster_audio.hpp"
#include "tamsu/voiceprints/transcript_turns.hpp"
#include "tamsu/voiceprints/wav_range.hpp"

namespace tamsu::diarize {
namespace {

using voiceprints::kDiarizeLogTarget;

constexpr std::uint64_t kBlockFrames = 160000;  // 10 s
constexpr float kSegmenterStepSeconds = 1.0F;
constexpr double kTrimSeconds = 0.2;
constexpr double kShortestSampleSeconds = 0.4;
constexpr double kMostOverlapSeconds = 0.2;
constexpr std::uint32_t kShortestLocalSegmentMs = 1200;
constexpr std::uint32_t kLocalReadMs = 8000;
constexpr std::size_t kFewestLocalSamples = 8000;
constexpr float kQuietestLocal = 0.005F;

// Seconds to milliseconds, to the nearest (ties away from 0), within the
// range of the field.
std::uint32_t ms(double seconds) {
  const double value = std::round(seconds * 1000.0);
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

bool track_on_side(const records::TrackTranscript& track, TrackSide side) {
  return voiceprints::side_of_track(track.track) == side;
}

// The microphone file the voices are read from: echo-cancelled when there
// is one; the denoised file changes voices and is never used.
const std::string& mic_file_of(const records::ChunkManifest& chunk) {
  return chunk.mic_aec_wav_relative ? *chunk.mic_aec_wav_relative : chunk.mic_wav_relative;
}

std::optional<std::filesystem::path> joined(const std::filesystem::path& folder,
                                            const std::string& relative) {
  auto path = records::join_relative_path(folder, relative);
  if (!path || !detail::is_regular(*path)) return std::nullopt;
  return std::move(*path);
}

std::vector<std::pair<double, double>> live_spans(const voiceprints::ChunkSpans& spans,
                                                  std::uint32_t chunk_index) {
  auto found = spans.find(chunk_index);
  return found == spans.end() ? std::vector<std::pair<double, double>>{} : found->second;
}

// The turns of one file through the segmentation model; nothing when the
// file cannot be read as a 16 kHz WAV.
std::expected<std::optional<voiceprints::TurnSet>, DiarizeError> segment_file(
    const SideFile& file, voiceprints::SegmentationModel& model) {
  auto reader = audio::SessionWavReader::open(file.path);
  if (!reader) {
    TAMSU_WARN(kDiarizeLogTarget, "diarize: {} unreadable ({}); its turns are skipped",
               common::utf8_lossy(file.path.native()), reader.error().display());
    return std::nullopt;
  }
  const double duration = static_cast<double>(reader->frames()) / 16000.0;
  // Each window's run is mostly sequential work: several at once, one per
  // finalize worker, keep the processors finalization may use busy.
  voiceprints::StreamingSegmenter segmenter(kSegmenterStepSeconds,
                                            runtime::finalize_thread_count());
  std::vector<float> block;
  while (true) {
    block.clear();
    if (reader->read_mono(kBlockFrames, block) == 0) break;
    if (auto pushed = segmenter.push_samples(model, block); !pushed) {
      return std::unexpected(detail::voice_model_error(pushed.error()));
    }
  }
  auto turns = std::move(segmenter).finish(model, duration);
  if (!turns) return std::unexpected(detail::voice_model_error(turns.error()));
  return std::move(*turns);
}

}  // namespace

std::vector<SideFile> list_side_files(std::span<const records::ChunkTranscript> chunks,
                                      const records::SessionManifest& manifest,
                                      const std::filesystem::path& folder, TrackSide side) {
  const auto offsets = recording::index_manifest_chunks(manifest);
  std::vector<SideFile> files;
  for (std::size_t p = 0; p < chunks.size(); ++p) {
    const bool has_speech = std::any_of(chunks[p].tracks.begin(), chunks[p].tracks.end(),
                                        [&](const records::TrackTranscript& t) {
                                          return track_on_side(t, side) && !t.segments.empty();
                                        });
    if (!has_speech) continue;
    const records::ChunkManifest* chunk = detail::manifest_chunk(manifest, chunks[p].chunk_index);
    if (chunk == nullptr) continue;
    auto path =
        joined(folder, side == TrackSide::Mic ? mic_file_of(*chunk) : chunk->system_wav_relative);
    if (!path) continue;
    auto offset = offsets.find(chunks[p].chunk_index);
    files.push_back(
        {std::move(*path), p, chunks[p].chunk_index, offset == offsets.end() ? 0 : offset->second});
  }
  return files;
}

void record_turn_windows(TurnWindowSet& set, const SideFile& file,
                         const voiceprints::TurnSet& turns) {
  set.files.push_back({file.path, file.chunk_index, file.chunk_position});
  const std::uint64_t file_index = set.files.size() - 1;
  for (const auto& [a, b] : turns.turns) {
    voiceprints::TurnWindow window;
    window.start_ms = ms(a);
    window.end_ms = ms(b);
    if (window.end_ms <= window.start_ms) continue;
    double from = a;
    double to = b;
    if ((b - a) - kShortestSampleSeconds >= kShortestSampleSeconds) {
      from = a + kTrimSeconds;
      to = b - kTrimSeconds;
    }
    if (to - from >= kShortestSampleSeconds) {
      double overlap = 0.0;
      for (const auto& [o1, o2] : turns.overlaps)
        overlap += std::max(0.0, std::min(to, o2) - std::max(from, o1));
      window.sample =
          voiceprints::SampleSpan{ms(from), ms(to - from), overlap < kMostOverlapSeconds};
    }
    window.file_index = file_index;
    window.chunk_offset_ms = file.chunk_offset_ms;
    set.windows.push_back(std::move(window));
  }
}

std::expected<TurnWindowSet, DiarizeError> build_turn_windows(
    const records::SessionTranscript& transcript, const records::SessionManifest& manifest,
    const std::filesystem::path& folder, SegmentationSlot& model, const LiveDiarization* live,
    TrackSide side) {
  TurnWindowSet set;
  set.side = side;
  const std::vector<SideFile> files = list_side_files(transcript.chunks, manifest, folder, side);
  if (live != nullptr && !(side == TrackSide::Mic && live->mic_turns_unusable)) {
    const voiceprints::LiveSideTurns& turns = side == TrackSide::System ? live->system : live->mic;
    for (const SideFile& file : files) {
      voiceprints::TurnSet found{live_spans(turns.turns, file.chunk_index),
                                 live_spans(turns.overlaps, file.chunk_index)};
      record_turn_windows(set, file, found);
    }
    return set;
  }
  if (!model) {
    auto loaded = voiceprints::load_segmentation_model();
    if (!loaded) return std::unexpected(detail::voice_model_error(loaded.error()));
    model.emplace(std::move(*loaded));
  }
  for (const SideFile& file : files) {
    auto turns = segment_file(file, *model);
    if (!turns) return std::unexpected(turns.error());
    if (*turns) record_turn_windows(set, file, **turns);
  }
  return set;
}

std::vector<VoiceVector> local_speaker_embeddings(std::span<const records::ChunkTranscript> chunks,
                                                  const records::SessionManifest& manifest,
                                                  const std::filesystem::path& folder,
                                                  const voiceprints::VoiceEncoder& encoder) {
  std::vector<VoiceVector> vectors;
  for (const records::ChunkTranscript& chunk : chunks) {
    const records::ChunkManifest* entry = detail::manifest_chunk(manifest, chunk.chunk_index);
    if (entry == nullptr) continue;
    const auto path = joined(folder, mic_file_of(*entry));
    if (!path) continue;
    for (const records::TrackTranscript& track : chunk.tracks) {
      if (!track_on_side(track, TrackSide::Mic)) continue;
      for (const records::Segment& segment : track.segments) {
        const std::uint32_t length =
            segment.end_ms > segment.start_ms ? segment.end_ms - segment.start_ms : 0;
        if (length < kShortestLocalSegmentMs) continue;
        const std::uint32_t read = std::min(length, kLocalReadMs);
        auto samples = voiceprints::read_wav_range(
            *path, segment.start_ms, voiceprints::saturating_add(segment.start_ms, read), read);
        if (!samples || samples->size() < kFewestLocalSamples) continue;
        double squares = 0.0;
        for (std::int16_t x : *samples) squares += static_cast<double>(x) * static_cast<double>(x);
        const double level = std::sqrt(squares / static_cast<double>(samples->size())) / 32768.0;
        if (level < static_cast<double>(kQuietestLocal)) continue;
        if (auto vector = voiceprints::encode_pcm(encoder, *samples))
          vectors.push_back(std::move(*vector));
      }
    }
  }
  return vectors;
}

std::optional<VoiceVector> mean_unit_vector(std::span<const VoiceVector> vectors) {
  if (vectors.empty()) return std::nullopt;
  VoiceVector sum(vectors.front().size(), 0.0F);
  for (const VoiceVector& v : vectors) {
    for (std::size_t i = 0; i < std::min(sum.size(), v.size()); ++i) sum[i] += v[i];
  }
  float squares = 0.0F;
  for (float x : sum) squares += x * x;
  const float norm = std::sqrt(squares);
  if (!(norm > 1e-9F)) return std::nullopt;
  for (float& x : sum) x /= norm;
  return sum;
}

}  // namespace tamsu::diarize
