/*
 * Turns labelled speech windows into measured stretches of voiced audio and picks among them. A
 * file's gate comes from its quiet frames, extract_voiced_audio cuts a span down to what passes
 * that gate, and collect_cluster_windows groups the surviving spans by label with their level and
 * voiced length. The pick functions read no audio: they rank by level times length, then return
 * either ranked indices or takes that fit a time budget. A failed read gives the fallback gate or
 * no audio, not an error.
 */
#include "tamsu/voiceprints/cluster_audio.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "tamsu/voiceprints/wav_range.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::size_t kFrameSamples = 320;  // 20 ms
constexpr std::uint32_t kGateMeasuredMs = 60000;
constexpr float kGateFactor = 2.0F;
constexpr std::uint32_t kShortestSpanMs = 200;
constexpr std::uint32_t kShortestVoicedMs = 200;
constexpr std::size_t kSilenceKeptFrames = 15;
constexpr float kLeastVoicedFraction = 0.25F;
constexpr std::uint32_t kLoudestShortestVoicedMs = 1000;
constexpr std::uint32_t kLongestTakeMs = 6000;
constexpr std::uint32_t kShortestTakeMs = 200;

// A tail shorter than 20 ms still gets a level of its own: 700 samples give three levels, the last
// over 60 samples.
std::vector<float> frame_levels(std::span<const std::int16_t> samples) {
  std::vector<float> levels;
  levels.reserve(samples.size() / kFrameSamples + 1);
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples) {
    levels.push_back(rms_level(samples.subspan(at, std::min(kFrameSamples, samples.size() - at))));
  }
  return levels;
}

// 16 samples make a millisecond, so 3200 samples give 200. The clamp comes before the narrowing,
// so a huge count cannot wrap to a small one.
std::uint32_t voiced_ms_of(std::size_t samples) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(samples * 1000 / 16000, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// RMS as a fraction of full scale: samples of ±8000 give 8000 / 32768, about 0.244.
float rms_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0F;
  double squares = 0.0;
  for (std::int16_t x : samples) squares += static_cast<double>(x) * static_cast<double>(x);
  return static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())) / 32768.0);
}

// Twice the 10th-percentile frame level of the first minute. With 100 frames that is sorted index
// 10; a level of 0.01 there gives a gate of 0.02.
float file_speech_gate(const std::filesystem::path& path) {
  auto samples = read_wav_range(path, 0, kGateMeasuredMs, kGateMeasuredMs);
  if (!samples || samples->empty()) return kFallbackSpeechGate;
  std::vector<float> levels = frame_levels(*samples);
  std::sort(levels.begin(), levels.end());
  const float gate = kGateFactor * levels[levels.size() / 10];
  // Without a quiet floor the percentile already lies in speech, and its double would reject even
  // the loudest frame.
  if (gate > levels.back()) return kFallbackSpeechGate;
  // The fallback is also the lower bound; digital silence would otherwise give a gate of 0, which
  // silent frames pass.
  return std::max(gate, kFallbackSpeechGate);
}

std::optional<VoicedAudio> extract_voiced_audio(const std::filesystem::path& path,
                                                std::uint32_t offset_ms, std::uint32_t length_ms,
                                                float gate) {
  const std::uint32_t read_ms = std::min(length_ms, kLongestSampleRead);
  auto samples = read_wav_range(path, offset_ms, saturating_add(offset_ms, read_ms), read_ms);
  if (!samples || samples->empty()) return std::nullopt;
  const std::span<const std::int16_t> all(*samples);
  const std::vector<float> levels = frame_levels(all);
  std::vector<bool> voiced(levels.size());
  std::size_t voiced_frames = 0;
  for (std::size_t f = 0; f < levels.size(); ++f) {
    voiced[f] = levels[f] >= gate;
    if (voiced[f]) ++voiced_frames;
  }
  if (voiced_frames == 0) return std::nullopt;
  // At least one frame is voiced here, so both searches succeed and first <= last.
  const std::size_t first =
      static_cast<std::size_t>(std::find(voiced.begin(), voiced.end(), true) - voiced.begin());
  const std::size_t last =
      levels.size() - 1 -
      static_cast<std::size_t>(std::find(voiced.rbegin(), voiced.rend(), true) - voiced.rbegin());

  VoicedAudio out;
  std::size_t silent_run = 0;
  for (std::size_t f = first; f <= last; ++f) {
    // A pause keeps its first 15 frames (300 ms) and loses the rest until a voiced frame resets
    // the run; a pause of 25 frames loses 10.
    silent_run = voiced[f] ? 0 : silent_run + 1;
    if (silent_run > kSilenceKeptFrames) continue;
    const std::size_t from = f * kFrameSamples;
    const std::size_t to = std::min(from + kFrameSamples, all.size());
    out.samples.insert(out.samples.end(), all.begin() + static_cast<std::ptrdiff_t>(from),
                       all.begin() + static_cast<std::ptrdiff_t>(to));
  }
  // Measured over the frames read, trimmed and cut silence included, so cutting pauses does not
  // make sparse speech pass.
  const float fraction = static_cast<float>(voiced_frames) / static_cast<float>(levels.size());
  if (fraction < kLeastVoicedFraction || out.samples.empty()) return std::nullopt;
  out.level = rms_level(out.samples);
  // Kept pauses lower the overall level, so audio whose single frames passed can still fall below
  // the gate.
  if (gate > out.level) return std::nullopt;
  return out;
}

std::map<std::uint32_t, std::vector<ClusterWindow>> collect_cluster_windows(
    const TurnWindowSet& set, std::span<const std::optional<std::uint32_t>> labels) {
  std::map<std::uint32_t, std::vector<ClusterWindow>> clusters;
  std::map<std::uint64_t, float> gates;
  const std::size_t n = std::min(set.windows.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!labels[i]) continue;
    // The entry is made before the checks, so a label whose windows all fail still appears, with
    // an empty list.
    std::vector<ClusterWindow>& members = clusters[*labels[i]];
    const TurnWindow& window = set.windows[i];
    if (!window.sample || window.sample->length_ms < kShortestSpanMs) continue;
    if (window.file_index >= set.files.size()) continue;
    const std::filesystem::path& path = set.files[window.file_index].path;
    auto gate = gates.find(window.file_index);
    // Measuring a gate reads up to a minute of audio, so it is done once per file and reused.
    if (gate == gates.end()) gate = gates.emplace(window.file_index, file_speech_gate(path)).first;
    auto audio = extract_voiced_audio(path, window.sample->offset_ms, window.sample->length_ms,
                                      gate->second);
    if (!audio) continue;
    const std::uint32_t voiced_ms = voiced_ms_of(audio->samples.size());
    if (voiced_ms < kShortestVoicedMs) continue;
    members.push_back({path, i, window.sample->offset_ms, window.sample->length_ms, audio->level,
                       voiced_ms, gate->second, window.sample->isolated});
  }
  return clusters;
}

// Returns indices in ranking order, loudest first, and fewer than k when not enough windows
// qualify.
std::vector<std::size_t> pick_loudest_windows(std::span<const ClusterWindow> windows,
                                              std::size_t k) {
  std::vector<std::pair<float, std::size_t>> candidates;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i].isolated || windows[i].voiced_ms < kLoudestShortestVoicedMs) continue;
    candidates.emplace_back(windows[i].level * static_cast<float>(windows[i].voiced_ms), i);
  }
  // strong_order orders NaN too, which keeps the comparison valid for sorting; stability puts the
  // earlier window first on equal scores.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < std::min(k, candidates.size()); ++i)
    out.push_back(candidates[i].second);
  return out;
}

// Greedy by score: the best candidate takes up to 6 s, the next takes what the budget still
// allows.
std::vector<BudgetPick> pick_budget_windows(std::span<const BudgetCandidate> candidates,
                                            std::uint32_t budget_ms) {
  std::vector<BudgetPick> picks;
  if (budget_ms == 0) return picks;
  std::vector<std::pair<float, std::size_t>> order;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto [level, voiced] = candidates[i];
    // Length counts only up to the longest take, so a long quiet candidate gains nothing from
    // audio that would not be used.
    order.emplace_back(level * static_cast<float>(std::min(voiced, kLongestTakeMs)), i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  std::uint32_t taken = 0;
  for (const auto& [key, index] : order) {
    // No take exceeds the remainder, so taken stays within budget_ms and the subtraction cannot
    // wrap.
    const std::uint32_t take =
        std::min({candidates[index].second, kLongestTakeMs, budget_ms - taken});
    // Skipped rather than ended, since a later candidate may be long enough. A remainder under 200
    // ms stays unspent.
    if (take < kShortestTakeMs) continue;
    picks.emplace_back(index, take);
    taken += take;
    if (taken >= budget_ms) break;
  }
  std::sort(picks.begin(), picks.end());
  return picks;
}

std::vector<BudgetPick> pick_budget_windows_among(std::span<const BudgetCandidate> candidates,
                                                  std::span<const std::size_t> subset,
                                                  std::uint32_t budget_ms) {
  std::vector<std::size_t> positions;
  std::vector<BudgetCandidate> chosen;
  for (std::size_t position : subset) {
    if (position >= candidates.size()) continue;
    positions.push_back(position);
    chosen.push_back(candidates[position]);
  }
  std::vector<BudgetPick> picks = pick_budget_windows(chosen, budget_ms);
  // The picks index the filtered list; this maps them back to candidates. Their order stays that
  // of subset, not ascending.
  for (BudgetPick& pick : picks) pick.first = positions[pick.first];
  return picks;
}

}  // namespace tamsu::voiceprints
