// The two tracks of a chunk compared in time: how far the system track is
// shifted against the microphone, which of two overlapping utterances is the
// later copy, and how often the microphone holds a delayed copy of the
// system output (speaker bleed).
//
//   ChunkAudioCache cache(pairs);
//   auto system_is_echo = cache.detect_echo_direction({t0, t1}, {u0, u1});
//   float bleed = measure_speaker_bleed(pairs, 12);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tamsu/records/transcript.hpp"

namespace tamsu::xcorr {

// One chunk as the session manifest describes it; the caller resolves the
// paths and keeps the list in ascending `start_ms`.
struct ChunkAudioPair {
  std::optional<std::uint64_t> mic_host_ns;
  std::optional<std::uint64_t> system_host_ns;
  std::optional<std::uint64_t> mic_samples;
  std::optional<std::uint64_t> system_samples;
  std::filesystem::path mic_path;
  std::filesystem::path system_path;
  std::uint32_t chunk_index = 0;
  std::uint32_t start_ms = 0;
  records::TranscriptTrack mic_track = records::TranscriptTrack::Mic;
};

// The number to add to a microphone sample index to reach the system sample
// of the same moment: the file length difference when the host clock stamps
// agree with it; the stamps' estimate when they say the files begin within
// 100 ms of each other (the lengths then differ by a track that ended
// early); else the length difference when it is small, else the stamps'
// estimate when that is plausible, else 0.
[[nodiscard]] std::int64_t track_alignment_offset(
    std::optional<std::uint64_t> mic_host_ns, std::optional<std::uint64_t> system_host_ns,
    std::optional<std::uint64_t> mic_samples, std::optional<std::uint64_t> system_samples,
    std::uint64_t mic_file_samples, std::uint64_t system_file_samples, std::uint32_t rate);

struct TimedSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
};

// Holds the two files of the chunks asked about last (at most
// `kHeldChunks`), so a session of any length keeps a bounded amount of audio
// loaded; callers asking in time order read each chunk once, a chunk asked
// again after it was let go is read again. One owner, one thread.
class ChunkAudioCache {
 public:
  static constexpr std::size_t kHeldChunks = 2;

  explicit ChunkAudioCache(std::vector<ChunkAudioPair> pairs);

  // true: the system track's copy comes more than 20 ms after the
  // microphone's; false: the other way round; nothing when it cannot tell.
  [[nodiscard]] std::optional<bool> detect_echo_direction(TimedSpan x, TimedSpan y);

  // The chunks whose audio (or failure to load) is held now.
  [[nodiscard]] std::size_t held_chunks() const { return loaded_.size(); }

 private:
  struct Audio {
    std::vector<float> mic;
    std::vector<float> system;
    std::uint32_t rate = 0;
    std::int64_t offset = 0;
  };
  struct Held {
    std::uint32_t chunk_index = 0;
    std::optional<Audio> audio;
  };
  std::vector<ChunkAudioPair> pairs_;
  // Least recently asked first.
  std::vector<Held> loaded_;
  bool busy_ = false;
};

// The fraction of active six-second windows (both tracks above RMS 0.003)
// of the stretch both tracks hold, each window once,
// whose microphone holds a clear copy of the system output 20–500 ms away;
// at most `max_windows` windows per chunk, 0 when none is active.
[[nodiscard]] float measure_speaker_bleed(std::span<const ChunkAudioPair> pairs,
                                          std::uint32_t max_windows);

}  // namespace tamsu::xcorr
