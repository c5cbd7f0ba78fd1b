#include "tamsu/xcorr/track_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/xcorr/cross_correlate.hpp"

namespace tamsu::xcorr {
namespace {

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

std::int64_t clamp_to(std::int64_t v, std::uint64_t length) {
  return std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(length));
}

struct LoadedPair {
  std::vector<float> mic;
  std::vector<float> system;
  std::uint32_t rate = 0;
  std::int64_t offset = 0;
};

// Both files of a chunk at one rate, with their offset; nothing when either
// cannot be read or the rates differ.
std::optional<LoadedPair> load_pair(const ChunkAudioPair& pair) {
  auto mic = audio::load_wav_track(pair.mic_path);
  if (!mic) return std::nullopt;
  auto system = audio::load_wav_track(pair.system_path);
  if (!system || system->sample_rate != mic->sample_rate) return std::nullopt;
  LoadedPair out{std::move(mic->samples), std::move(system->samples), mic->sample_rate, 0};
  out.offset =
      track_alignment_offset(pair.mic_host_ns, pair.system_host_ns, pair.mic_samples,
                             pair.system_samples, out.mic.size(), out.system.size(), out.rate);
  return out;
}

// The delays of a copy on the other track that an echo path gives, in ms.
constexpr float kShortestEchoMs = 20.0f;
constexpr float kLongestEchoMs = 500.0f;

std::uint64_t three_seconds(std::uint32_t rate) {
  return static_cast<std::uint64_t>(3.0f * static_cast<float>(rate));
}

}  // namespace

std::int64_t track_alignment_offset(std::optional<std::uint64_t> mic_host_ns,
                                    std::optional<std::uint64_t> system_host_ns,
                                    std::optional<std::uint64_t> mic_samples,
                                    std::optional<std::uint64_t> system_samples,
                                    std::uint64_t mic_file_samples,
                                    std::uint64_t system_file_samples, std::uint32_t rate) {
  if (!mic_host_ns || !system_host_ns || !mic_samples || !system_samples) return 0;
  if (mic_file_samples == 0 || system_file_samples == 0 || rate == 0) return 0;
  if (*mic_host_ns == 0 || *system_host_ns == 0) return 0;
  const auto mic_len = static_cast<std::int64_t>(mic_file_samples);
  const auto system_len = static_cast<std::int64_t>(system_file_samples);
  const std::int64_t r = rate;
  const std::int64_t length_diff = system_len - mic_len;
  // The samples a file holds beyond the manifest's count; a count beyond
  // any file (a damaged manifest) leaves none.
  const auto extra = [](std::int64_t length, std::uint64_t counted) {
    return static_cast<std::int64_t>(
        std::max<__int128>(0, static_cast<__int128>(length) - static_cast<__int128>(counted)));
  };
  const std::int64_t system_extra = extra(system_len, *system_samples);
  const std::int64_t mic_extra = extra(mic_len, *mic_samples);
  const __int128 host_diff =
      static_cast<__int128>(*mic_host_ns) - static_cast<__int128>(*system_host_ns);
  const __int128 stamp_shift = host_diff * r / 1000000000;
  // Beyond ±2^62 samples no candidate can pass the 120 s bound below.
  const __int128 limit = __int128{1} << 62;
  const std::int64_t stamped =
      system_extra - mic_extra +
      static_cast<std::int64_t>(std::clamp<__int128>(stamp_shift, -limit, limit));
  // The stamps, with the samples each file holds before its first stamped
  // one, say where the two files begin. Lengths that differ when the files
  // begin together are a track that ended early: a stream gone at the
  // chunk's end leaves its file short of the cut, which the other track's
  // reaches. Shifting by the lengths then would move the whole far end by
  // the time that track was missing at the end.
  const std::int64_t together = r / 10;
  std::int64_t candidate = 0;
  if (magnitude(length_diff - stamped) <= together) {
    candidate = length_diff;
  } else if (magnitude(stamped) <= together) {
    candidate = stamped;
  } else if (magnitude(length_diff) <= 30 * r) {
    candidate = length_diff;
  } else if (magnitude(stamped) <= 30 * r) {
    candidate = stamped;
  }
  const std::int64_t size = magnitude(candidate);
  if (size <= 120 * r && size < mic_len && size < system_len) return candidate;
  return 0;
}

ChunkAudioCache::ChunkAudioCache(std::vector<ChunkAudioPair> pairs) : pairs_(std::move(pairs)) {}

std::optional<bool> ChunkAudioCache::detect_echo_direction(TimedSpan x, TimedSpan y) {
  // Re-entry on the same cache is a programming error.
  if (busy_) std::abort();
  busy_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy_};

  const std::uint32_t t0 = std::min(x.start_ms, y.start_ms);
  const std::uint32_t t1 = std::max(x.end_ms, y.end_ms);
  const ChunkAudioPair* chunk = nullptr;
  for (const auto& pair : pairs_) {
    if (pair.start_ms <= t0) chunk = &pair;
  }
  if (chunk == nullptr) return std::nullopt;
  auto found = std::find_if(loaded_.begin(), loaded_.end(), [&](const Held& held) {
    return held.chunk_index == chunk->chunk_index;
  });
  if (found != loaded_.end()) {
    std::rotate(found, found + 1, loaded_.end());
  } else {
    // The oldest goes before the next is read, so no more than kHeldChunks
    // are ever in memory at once.
    if (loaded_.size() >= kHeldChunks) loaded_.erase(loaded_.begin());
    std::optional<Audio> audio;
    if (auto pair = load_pair(*chunk)) {
      audio = Audio{std::move(pair->mic), std::move(pair->system), pair->rate, pair->offset};
    }
    loaded_.push_back({chunk->chunk_index, std::move(audio)});
  }
  if (!loaded_.back().audio) return std::nullopt;
  const Audio& audio = *loaded_.back().audio;
  const std::uint64_t r = audio.rate;
  const std::uint64_t span = std::min<std::uint32_t>(t1 - t0, 20000);
  const auto from = static_cast<std::int64_t>(std::uint64_t{t0 - chunk->start_ms} * r / 1000);
  const auto to = from + static_cast<std::int64_t>(r * span / 1000);
  // Both stretches begin at one moment: one that starts before the system
  // track does begins where that track does, on both.
  const std::int64_t start = std::max(from, -audio.offset);
  const std::int64_t system_from = clamp_to(start + audio.offset, audio.system.size());
  const std::int64_t system_to = clamp_to(to + audio.offset, audio.system.size());
  const std::int64_t mic_from = clamp_to(start, audio.mic.size());
  const std::int64_t mic_to = clamp_to(to, audio.mic.size());
  if (system_from >= system_to || mic_from >= mic_to) return std::nullopt;
  const std::span<const float> system(audio.system.data() + system_from,
                                      static_cast<std::size_t>(system_to - system_from));
  const std::span<const float> mic(audio.mic.data() + mic_from,
                                   static_cast<std::size_t>(mic_to - mic_from));
  // Only copies as late as an echo path makes them: a user answering in the
  // far end's words a second or two after it lines up with them as clearly
  // as an echo does (peak ratios of 12 to 45 in another voice, over a noise
  // floor), and would be taken for the far end's echo.
  const auto max_lag = static_cast<std::uint64_t>(kLongestEchoMs / 1000.0f * static_cast<float>(r));
  auto peak = cross_correlate(system, mic, max_lag);
  if (!peak || peak->peak_ratio < 10.0f) return std::nullopt;
  const float lag_ms = static_cast<float>(peak->lag) / static_cast<float>(audio.rate) * 1000.0f;
  if (lag_ms > kShortestEchoMs) return true;
  if (lag_ms < -kShortestEchoMs) return false;
  return std::nullopt;
}

float measure_speaker_bleed(std::span<const ChunkAudioPair> pairs, std::uint32_t max_windows) {
  std::uint64_t windows = 0;
  std::uint64_t bleed = 0;
  for (const auto& pair : pairs) {
    auto audio = load_pair(pair);
    if (!audio) continue;
    const std::uint64_t r = audio->rate;
    const std::uint64_t width = 6 * r;
    // The stretch of the microphone's time line that both tracks hold: a
    // system track that starts late leaves the microphone's first samples
    // with nothing beside them, one that starts early its own first ones.
    const std::int64_t first = std::max<std::int64_t>(0, -audio->offset);
    const std::int64_t last =
        std::min<std::int64_t>(static_cast<std::int64_t>(audio->mic.size()),
                               static_cast<std::int64_t>(audio->system.size()) - audio->offset);
    if (width == 0 || last - first < static_cast<std::int64_t>(width)) continue;
    const auto held = static_cast<std::uint64_t>(last - first);
    const std::uint64_t hop = std::max<std::uint64_t>(width, held / std::max(max_windows, 1u));
    const std::uint64_t max_lag = three_seconds(audio->rate);
    // Both windows begin at one moment, each window of the common stretch
    // measured once.
    for (std::uint64_t along = 0; along + width <= held; along += hop) {
      const auto start = static_cast<std::uint64_t>(first) + along;
      const auto system_start =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + audio->offset);
      const std::span<const float> mic(audio->mic.data() + start, width);
      const std::span<const float> system(audio->system.data() + system_start, width);
      if (rms(mic) < 0.003f || rms(system) < 0.003f) continue;
      ++windows;
      auto peak = cross_correlate(system, mic, max_lag);
      if (!peak || peak->peak_ratio < 20.0f) continue;
      const float lag_ms =
          std::abs(static_cast<float>(peak->lag) / static_cast<float>(r) * 1000.0f);
      if (lag_ms >= kShortestEchoMs && lag_ms <= kLongestEchoMs) ++bleed;
    }
  }
  return windows == 0 ? 0.0f : static_cast<float>(bleed) / static_cast<float>(windows);
}

}  // namespace tamsu::xcorr
