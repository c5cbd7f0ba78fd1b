// The energy gate: per session, how loud the local speaker is on the
// microphone and how loud the far end's residue is after echo cancellation,
// a threshold between the two, and microphone segments quieter than it
// dropped (they are echo the recogniser heard, not the user). Also the level
// measures other stages share: per-second activity and the calibration
// recording's speech level. Levels are dBFS against a 16-bit sample of 32767.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

// A decoded track: mono 16-bit samples and their rate.
using DecodedTrack = audio::WavSamples;

inline constexpr float kSilenceDbfs = -120.0f;

// samples × 1000 / max(rate, 1).
std::uint32_t track_duration_ms(const DecodedTrack& track);
// Largest magnitude (−32768 counts as 32768); −120 for an empty or all-zero range.
float peak_dbfs(std::span<const std::int16_t> samples);
// None for an empty range or an RMS below 1e-9.
std::optional<float> rms_dbfs(std::span<const std::int16_t> samples);
// The samples of [start_ms, end_ms), clamped to the track.
std::span<const std::int16_t> track_span(const DecodedTrack& track, std::uint64_t start_ms,
                                         std::uint64_t end_ms);
// Sorted copy by IEEE total order, element at round((n−1)·p); none below
// `min_count` values.
std::optional<float> level_percentile(std::vector<float> levels, float p,
                                      std::size_t min_count = 10);

struct WindowLevels {
  std::vector<float> speech;
  std::vector<float> residue;
};

struct EnergyGateStats {
  std::optional<float> speech_dbfs;
  std::optional<float> residue_dbfs;
  std::optional<float> threshold_dbfs;
  std::size_t speech_windows = 0;
  std::size_t residue_windows = 0;
};

struct SegmentGateDecision {
  std::optional<float> peak_dbfs;
  std::uint32_t chunk_index = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool kept = true;
};

struct EnergyGateReport {
  std::vector<SegmentGateDecision> decisions;
  EnergyGateStats stats;
  std::size_t dropped = 0;
};

EnergyGateStats energy_gate_threshold(const std::vector<float>& speech,
                                      const std::vector<float>& residue);
WindowLevels measure_window_levels(const DecodedTrack& mic, const DecodedTrack& system);
std::optional<WindowLevels> measure_session_speech_levels(const std::filesystem::path& mic_wav,
                                                          const std::filesystem::path& system_wav);
std::optional<float> measure_mic_speech_level(const DecodedTrack& recording);
// One entry per second (the last may be shorter). RMS mode: active above
// −65 dBFS RMS, `threshold_dbfs` unused; peak mode: active above it.
std::vector<bool> window_activity_mask(const DecodedTrack& track, bool rms_mode,
                                       float threshold_dbfs);
[[nodiscard]] std::expected<bool, std::string> is_track_silent(const std::filesystem::path& wav);

// Measures every chunk that has a microphone and a system track readable
// under `session_dir` and, with `apply` and a threshold, removes the quiet
// microphone segments.
EnergyGateReport apply_energy_gate(records::SessionTranscript& transcript,
                                   const std::filesystem::path& session_dir, bool apply);

}  // namespace tamsu::transcript
