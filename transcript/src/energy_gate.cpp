/*
 * Separates the user's speech from far-end sound left in the microphone track, and removes
 * microphone segments too quiet to be speech. Both tracks are cut into windows: where the system
 * track is active the microphone peak counts as residue, elsewhere as speech if it is loud enough.
 * Percentiles of the two groups give one threshold for the session, or none when the groups are
 * too small or too close. apply_energy_gate therefore measures every chunk it can read before it
 * judges a segment. The same window and level helpers serve microphone calibration, the activity
 * mask and the silence check.
 */
#include "tamsu/transcript/energy_gate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tamsu/records/relative_path.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {

namespace {

// Full scale is the largest positive sample, so a sample of -32768 measures slightly above 0 dBFS.
constexpr double kFullScale = 32767.0;
constexpr double kRmsSilence = 1e-9;
constexpr float kSpeechFloorDbfs = -60.0f;
// Compared with the RMS of the system track, whereas the speech floor above is compared with the
// microphone's peak.
constexpr float kSystemActiveDbfs = -50.0f;
constexpr float kActivityRmsDbfs = -65.0f;
constexpr float kCalibrationFloorDbfs = -50.0f;
constexpr std::uint32_t kWindowMs = 1000;
constexpr std::uint32_t kCalibrationWindowMs = 250;
// Eight loud windows of 250 ms make 2 s of speech, which need not be continuous.
constexpr std::size_t kCalibrationMinWindows = 8;
constexpr float kThresholdLowDbfs = -60.0f;
constexpr float kThresholdHighDbfs = -20.0f;
// Residue counts only when it is this far under the typical speech level,
// and the threshold sits this far over the residue's loud end.
constexpr float kResidueCutoffDb = 10.0f;
constexpr float kThresholdMarginDb = 6.0f;

// Orders floats by their bits, so even a NaN has a fixed place and the sort gets the strict
// ordering it requires. Negative floats grow in magnitude as their bits grow, so their lower 31
// bits are flipped: -2.0 becomes 0xBFFFFFFF and -1.0 becomes 0xC07FFFFF, which puts -2.0 first.
bool total_less(float a, float b) {
  auto key = [](float v) {
    const auto bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? (bits ^ 0x7fffffff) : bits;
  };
  return key(a) < key(b);
}

// Any track that is not System counts as the microphone, so a MicAec track matches too. The
// pointer refers into the chunk and lasts only while its track list is unchanged.
const records::TrackTranscript* first_track(const records::ChunkTranscript& chunk, bool system) {
  for (const auto& track : chunk.tracks) {
    if ((track.track == records::TranscriptTrack::System) == system) return &track;
  }
  return nullptr;
}

// A path that cannot be joined and a file that cannot be read give the same empty result, which
// makes the caller skip the chunk.
std::optional<DecodedTrack> read_track(const std::filesystem::path& session_dir,
                                       const records::TrackTranscript& track) {
  auto path = records::join_relative_path(session_dir, track.source_wav_relative);
  if (!path) return std::nullopt;
  auto samples = audio::read_wav_samples(*path);
  if (!samples) return std::nullopt;
  return std::move(*samples);
}

}  // namespace

std::uint32_t track_duration_ms(const DecodedTrack& track) {
  // A rate of 0 is treated as 1 to avoid dividing by zero. The duration rounds down, so 40000
  // samples at 16000 give 2500 ms.
  const std::uint64_t rate = std::max<std::uint32_t>(track.sample_rate, 1);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(track.samples.size()) * 1000 / rate);
}

float peak_dbfs(std::span<const std::int16_t> samples) {
  int peak = 0;
  // The sample is widened to int first, because 32768, the magnitude of -32768, does not fit in 16
  // bits.
  for (const auto sample : samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  if (peak == 0) return kSilenceDbfs;
  return static_cast<float>(20.0 * std::log10(static_cast<double>(peak) / kFullScale));
}

std::optional<float> rms_dbfs(std::span<const std::int16_t> samples) {
  if (samples.empty()) return std::nullopt;
  double sum = 0;
  for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // A window of zeros has no level, since the logarithm of 0 is not finite; callers must handle
  // the missing value, as they do for an empty window.
  if (rms < kRmsSilence) return std::nullopt;
  return static_cast<float>(20.0 * std::log10(rms / kFullScale));
}

// Returns a view into the track's samples, so the track must outlive it. Times past the end are
// cut to the track's size, and an empty or reversed range gives an empty span. Neighbouring
// windows compute their shared edge the same way, so they neither overlap nor leave a gap.
std::span<const std::int16_t> track_span(const DecodedTrack& track, std::uint64_t start_ms,
                                         std::uint64_t end_ms) {
  const std::uint64_t rate = track.sample_rate;
  const std::uint64_t size = track.samples.size();
  const std::uint64_t begin = std::min(start_ms * rate / 1000, size);
  const std::uint64_t end = std::min(end_ms * rate / 1000, size);
  if (end <= begin) return {};
  return std::span<const std::int16_t>(track.samples)
      .subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<float> level_percentile(std::vector<float> levels, float p, std::size_t min_count) {
  // The separate empty check matters when min_count is 0, as size() - 1 would wrap around below.
  if (levels.size() < min_count || levels.empty()) return std::nullopt;
  std::stable_sort(levels.begin(), levels.end(), total_less);
  // Picks the nearest rank without interpolating: ten levels at 0.75 give 6.75, so index 7.
  const float position = static_cast<float>(levels.size() - 1) * p;
  const auto index = static_cast<std::size_t>(std::round(position));
  return levels[std::min(index, levels.size() - 1)];
}

EnergyGateStats energy_gate_threshold(const std::vector<float>& speech,
                                      const std::vector<float>& residue) {
  EnergyGateStats stats;
  stats.speech_windows = speech.size();
  stats.residue_windows = residue.size();
  stats.speech_dbfs = level_percentile(speech, 0.75f);
  stats.residue_dbfs = level_percentile(residue, 0.2f);
  if (stats.speech_dbfs) {
    // With speech at -20 the cutoff is -30. Residue at -45 gives a candidate of -39, which passes;
    // residue at -35 gives -29, which is over the cutoff, so no threshold is set.
    const float cutoff = *stats.speech_dbfs - kResidueCutoffDb;
    std::vector<float> quiet;
    for (const float level : residue) {
      if (level < cutoff) quiet.push_back(level);
    }
    // The loud end comes from the quiet levels only and needs enough of them. The residue_dbfs
    // figure above is reported but plays no part in the threshold.
    if (const auto loud_end = level_percentile(std::move(quiet), 0.9f)) {
      const float candidate = *loud_end + kThresholdMarginDb;
      if (candidate <= cutoff)
        stats.threshold_dbfs = std::clamp(candidate, kThresholdLowDbfs, kThresholdHighDbfs);
    }
  }
  return stats;
}

WindowLevels measure_window_levels(const DecodedTrack& mic, const DecodedTrack& system) {
  WindowLevels out;
  const std::uint64_t common = std::min(track_duration_ms(mic), track_duration_ms(system));
  // Uses only whole windows that both tracks cover, so a shorter last piece is ignored.
  for (std::uint64_t t = 0; t + kWindowMs <= common; t += kWindowMs) {
    const float mic_level = peak_dbfs(track_span(mic, t, t + kWindowMs));
    const auto system_level = rms_dbfs(track_span(system, t, t + kWindowMs));
    // System activity is tested first, so a loud microphone window still counts as residue while
    // the far end plays. With the far end quiet, a microphone window at or below the floor goes
    // into neither group.
    if (system_level && *system_level > kSystemActiveDbfs) {
      out.residue.push_back(mic_level);
    } else if (mic_level > kSpeechFloorDbfs) {
      out.speech.push_back(mic_level);
    }
  }
  return out;
}

std::optional<WindowLevels> measure_session_speech_levels(const std::filesystem::path& mic_wav,
                                                          const std::filesystem::path& system_wav) {
  auto mic = audio::read_wav_samples(mic_wav);
  if (!mic) return std::nullopt;
  auto system = audio::read_wav_samples(system_wav);
  if (!system) return std::nullopt;
  return measure_window_levels(*mic, *system);
}

std::optional<float> measure_mic_speech_level(const DecodedTrack& recording) {
  const std::uint64_t duration = track_duration_ms(recording);
  if (duration < kCalibrationWindowMs) return std::nullopt;
  std::vector<float> loud;
  for (std::uint64_t t = 0; t + kCalibrationWindowMs <= duration; t += kCalibrationWindowMs) {
    const auto window = track_span(recording, t, t + kCalibrationWindowMs);
    const float level = peak_dbfs(window);
    if (level != kSilenceDbfs && level > kCalibrationFloorDbfs) loud.push_back(level);
  }
  // The 0.9 rank leans towards the louder windows: of eight it takes index 6, the second loudest.
  return level_percentile(std::move(loud), 0.9f, kCalibrationMinWindows);
}

std::vector<bool> window_activity_mask(const DecodedTrack& track, bool rms_mode,
                                       float threshold_dbfs) {
  std::vector<bool> mask;
  const std::uint64_t duration = track_duration_ms(track);
  // Unlike the measuring loops, this one keeps a short last window, so 2.5 s give three entries
  // and the mask covers the whole track.
  for (std::uint64_t t = 0; t < duration; t += kWindowMs) {
    const auto window = track_span(track, t, std::min(t + kWindowMs, duration));
    if (rms_mode) {
      const auto level = rms_dbfs(window);
      mask.push_back(level && *level > kActivityRmsDbfs);
    } else {
      mask.push_back(peak_dbfs(window) > threshold_dbfs);
    }
  }
  return mask;
}

std::expected<bool, std::string> is_track_silent(const std::filesystem::path& wav) {
  auto track = audio::read_wav_samples(wav);
  if (!track) return std::unexpected(track.error().to_string());
  // The threshold argument is ignored in RMS mode. A track without samples yields an empty mask
  // and so counts as silent, while a read failure is returned as an error and not as silence.
  const auto mask = window_activity_mask(*track, true, 0.0f);
  return std::none_of(mask.begin(), mask.end(), [](bool active) { return active; });
}

EnergyGateReport apply_energy_gate(records::SessionTranscript& transcript,
                                   const std::filesystem::path& session_dir, bool apply) {
  EnergyGateReport report;
  std::vector<float> speech;
  std::vector<float> residue;
  // Per chunk, the levels of its microphone segments; none when unmeasured.
  std::vector<std::optional<std::vector<std::optional<float>>>> chunk_levels;
  for (const auto& chunk : transcript.chunks) {
    // The entry is added before any of the skips below, so chunk_levels keeps the same indexes as
    // transcript.chunks.
    auto& levels = chunk_levels.emplace_back();
    const auto* mic_track = first_track(chunk, false);
    const auto* system_track = first_track(chunk, true);
    if (mic_track == nullptr || system_track == nullptr) continue;
    const auto mic = read_track(session_dir, *mic_track);
    if (!mic) continue;
    const auto system = read_track(session_dir, *system_track);
    if (!system) continue;
    auto windows = measure_window_levels(*mic, *system);
    speech.insert(speech.end(), windows.speech.begin(), windows.speech.end());
    residue.insert(residue.end(), windows.residue.begin(), windows.residue.end());
    const auto duration = track_duration_ms(*mic);
    auto& measured = levels.emplace();
    for (const auto& segment : mic_track->segments) {
      // A segment that starts past the audio has no level and is kept later. This test comes
      // before the one for empty segments, which get the silence level and can be dropped.
      if (segment.start_ms >= duration) {
        measured.emplace_back();
      } else if (segment.end_ms <= segment.start_ms) {
        measured.emplace_back(kSilenceDbfs);
      } else {
        measured.emplace_back(peak_dbfs(track_span(*mic, segment.start_ms, segment.end_ms)));
      }
    }
  }
  report.stats = energy_gate_threshold(speech, residue);
  // Without permission to apply, or without a threshold, the second pass still records a decision
  // for each measured segment but marks it kept.
  const bool gating = apply && report.stats.threshold_dbfs.has_value();
  for (std::size_t c = 0; c < transcript.chunks.size(); ++c) {
    if (!chunk_levels[c]) continue;
    auto& chunk = transcript.chunks[c];
    // The same test as in first_track, so it finds the track that was measured. It cannot reach
    // the end, because chunks without a microphone track were skipped.
    auto it = std::find_if(chunk.tracks.begin(), chunk.tracks.end(), [](const auto& track) {
      return track.track != records::TranscriptTrack::System;
    });
    const auto& levels = *chunk_levels[c];
    const std::size_t count = std::min(levels.size(), it->segments.size());
    std::vector<bool> mask(count, true);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& segment = it->segments[i];
      // The right side is evaluated only when gating is on and the segment has a level, so both
      // dereferences hold a value. A level equal to the threshold is kept.
      const bool kept = !(gating && levels[i]) || *levels[i] >= *report.stats.threshold_dbfs;
      report.decisions.push_back(
          {levels[i], chunk.chunk_index, segment.start_ms, segment.end_ms, kept});
      mask[i] = kept;
      if (!kept) ++removed;
    }
    if (gating && removed > 0) {
      // Runs after the loop, since the loop still refers to the segments that are moved out here.
      it->segments = retain_segments_by_mask(std::move(it->segments), mask);
      report.dropped += removed;
    }
  }
  return report;
}

}  // namespace tamsu::transcript
