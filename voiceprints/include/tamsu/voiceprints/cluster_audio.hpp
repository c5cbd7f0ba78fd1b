// The audio behind a cluster's windows, which clustering goes back to rather
// than trusting the window embeddings alone: each window's voiced part (its
// sample span with long silences cut, judged against its file's own noise
// floor), and picks of windows: the loudest clean ones, or as many as fit a
// time budget. Audio is 16 kHz mono 16-bit, plain or sealed, read through
// read_wav_range.
//
//   auto clusters = collect_cluster_windows(set, labels);      // id → usable windows
//   for (std::size_t at : pick_loudest_windows(clusters[0], 8))
//     auto voiced = extract_voiced_audio(clusters[0][at].path, ..., clusters[0][at].gate);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::voiceprints {

inline constexpr float kFallbackSpeechGate = 0.005F;
inline constexpr std::uint32_t kLongestSampleRead = 6000;  // ms

// One usable window of a cluster and the facts of its voiced audio; the
// samples themselves are read again when needed.
struct ClusterWindow {
  std::filesystem::path path;
  std::uint64_t window = 0;  // position in the set's window list
  std::uint32_t offset_ms = 0;
  std::uint32_t length_ms = 0;
  float level = 0.0F;
  std::uint32_t voiced_ms = 0;
  float gate = 0.0F;
  bool isolated = false;
};

struct VoicedAudio {
  std::vector<std::int16_t> samples;
  float level = 0.0F;
};

// RMS over full scale: sqrt(Σ x² / n) / 32768, summed in doubles; 0 for none.
float rms_level(std::span<const std::int16_t> samples);

// Every label that occurs gets an entry, even when none of its windows is
// usable. A window is usable when it has a sample span of at least 200 ms,
// names a file the set holds, and keeps at least 200 ms of voiced audio.
// Each file's speech gate is measured once per call.
std::map<std::uint32_t, std::vector<ClusterWindow>> collect_cluster_windows(
    const TurnWindowSet& set, std::span<const std::optional<std::uint32_t>> labels);

// Twice the 10th-percentile level of the 20 ms frames of the file's first
// minute, at least 0.005; 0.005 when that is above the loudest frame (audio
// without a quiet floor) or the file cannot be read.
float file_speech_gate(const std::filesystem::path& path);

// The span's first 6 s, trimmed to its first to last voiced frame (a frame
// at or above the gate), with every silence inside cut to its first 300 ms.
// None when under a quarter of the frames read are voiced, or the kept
// audio is quieter than the gate.
std::optional<VoicedAudio> extract_voiced_audio(const std::filesystem::path& path,
                                                std::uint32_t offset_ms, std::uint32_t length_ms,
                                                float gate);

// Up to k positions of isolated windows with at least 1 s of voice, by level
// × voiced ms, highest first (the lower position on ties).
std::vector<std::size_t> pick_loudest_windows(std::span<const ClusterWindow> windows,
                                              std::size_t k);

// A candidate of a budget pick: (level, voiced_ms).
using BudgetCandidate = std::pair<float, std::uint32_t>;
// (candidate index, take_ms).
using BudgetPick = std::pair<std::size_t, std::uint32_t>;

// By level × min(voiced, 6 s), highest first, each taking min(voiced, 6 s,
// what is left) unless that is under 200 ms, until the budget is met; the
// picks in index order.
std::vector<BudgetPick> pick_budget_windows(std::span<const BudgetCandidate> candidates,
                                            std::uint32_t budget_ms);

// The same over the candidates at `subset`'s positions, the picks naming
// those positions; positions past the candidates are left out.
std::vector<BudgetPick> pick_budget_windows_among(std::span<const BudgetCandidate> candidates,
                                                  std::span<const std::size_t> subset,
                                                  std::uint32_t budget_ms);

}  // namespace tamsu::voiceprints
