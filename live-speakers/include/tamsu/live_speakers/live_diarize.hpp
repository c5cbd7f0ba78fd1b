// Live diarization of the system track: while a session records, one worker
// per session follows the system chunk files, segments every chunk into
// speech turns and embeds each turn, so that finalization's local
// diarization can take the turns and vectors instead of computing them
// again. The worker writes nothing; its result lives in memory until
// finalization collects it.
//
//   start_live_diarize(id, folder);                 // recording started
//   stop_live_diarize(id);                          // recording stopped
//   auto pass = finish_live_diarize(id, folder);    // finalization: a LivePass or none
//   cancel_all_live_diarize(std::chrono::seconds(3));  // exit
//
// No operation fails its caller and none waits longer than its limit plus
// one join step. No thread is ever detached: a worker still running at a
// limit is cancelled and handed to runtime::join_when_ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"

namespace tamsu::live_speakers {

// (chunk index, start ms from the chunk's beginning, length ms ≤ 8000).
using SpanKey = voiceprints::EmbeddingKey;
// What finalization hands to local diarization.
using LivePass = voiceprints::LiveDiarization;

using Spans = std::vector<std::pair<double, double>>;

// The segmentation of one finished chunk, chunk-relative seconds.
struct ChunkTurns {
  Spans turns;
  Spans overlaps;
  std::uint64_t frames = 0;  // 16 kHz samples of the chunk the live pass consumed
  bool operator==(const ChunkTurns&) const = default;
};

struct LiveDiarizeResult {
  voiceprints::EmbeddingCache span_embeddings;
  std::map<std::uint32_t, ChunkTurns> chunk_turns;
};

inline constexpr std::uint32_t kShortestLiveSpanMs = 500;
inline constexpr std::uint32_t kLongestLiveSpanMs = 8000;

// The span a turn of `chunk` is embedded over: its milliseconds rounded half
// away from zero, capped at 8 s; none under 500 ms, reversed or NaN.
std::optional<SpanKey> live_span_key(std::uint32_t chunk, double start_s, double end_s);

// What a worker has embedded: every span it tried, and the vectors of those
// that gave one.
struct SpanEmbeddings {
  std::set<SpanKey> attempted;
  voiceprints::EmbeddingCache vectors;
};

// A wake-up that is never lost: one that arrives while nobody waits makes
// the next wait return at once.
class Wakeup {
 public:
  void notify();
  // True when woken (the wake-up is used up), false after `limit`.
  bool wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// What a worker has done so far, counted as it goes; each pass adds what
// it read and walked before `passes` counts it.
struct LiveDiarizeWork {
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> samples_read{0};  // system samples handed to the segmenter
  // Segmentation windows run as the samples came (a chunk's last,
  // zero-padded window at its end not counted).
  std::atomic<std::uint64_t> windows{0};
  std::atomic<std::uint64_t> turns_walked{0};  // turns looked at for a span to embed
  std::atomic<std::uint64_t> spans_embedded{0};
  std::atomic<std::uint64_t> embedded_ms{0};  // the length of those spans
};

// Shared between a worker and its handle.
struct LiveDiarizeFlags {
  std::atomic<bool> stop{false};    // the recording stopped: make the final pass
  std::atomic<bool> cancel{false};  // the result is no longer wanted
  Wakeup wake;
  LiveDiarizeWork work;
};

struct LiveDiarizeTiming {
  std::chrono::nanoseconds poll = std::chrono::seconds(2);
  std::chrono::nanoseconds join_step = std::chrono::milliseconds(20);
  std::chrono::nanoseconds finish_limit = std::chrono::seconds(120);
  std::chrono::nanoseconds cancel_limit = std::chrono::seconds(5);
  const common::Clock* clock = &common::real_clock();
  common::Sleeper* sleeper = &common::real_sleeper();
};

// Embeds the spans of a chunk's turns from its system file (none: the spans
// are only marked tried), each span at most once whether or not it gave a
// vector. A turn whose end moved since it was tried is a span of its own,
// and the earlier span's vector stays. False when cancelled midway.
bool embed_turn_spans(std::uint32_t chunk, const Spans& turns,
                      const std::optional<std::filesystem::path>& system_wav,
                      const voiceprints::VoiceEncoder& encoder, SpanEmbeddings& spans,
                      LiveDiarizeFlags& flags);

// Loads the segmentation model and the voice encoder, then polls the
// session's system chunks every `poll` (sooner when woken) until the stop
// flag makes a pass final. None when cancelled or when a model, the
// segmenter or the final read fails (each logged).
std::optional<LiveDiarizeResult> live_diarize_worker(const std::filesystem::path& folder,
                                                     LiveDiarizeFlags& flags,
                                                     std::chrono::nanoseconds poll);

// The worker at background priority; logs when it ends without result
// unasked.
std::optional<LiveDiarizeResult> live_diarize_thread_main(const std::filesystem::path& folder,
                                                          const std::string& session_id,
                                                          LiveDiarizeFlags& flags,
                                                          std::chrono::nanoseconds poll);

// Does the audio on disk still hold what the live pass consumed? False for
// a manifest that cannot be read; a chunk whose system file cannot be
// opened as 16 kHz audio counts as matching.
bool live_result_matches_audio(const LiveDiarizeResult& result,
                               const std::filesystem::path& folder);

LivePass into_live_pass(LiveDiarizeResult&& result);

class LiveDiarizeRegistry {
 public:
  // What a worker thread runs; live_diarize_thread_main unless a test says
  // otherwise.
  using Body = std::function<std::optional<LiveDiarizeResult>(
      const std::filesystem::path& folder, const std::string& session_id, LiveDiarizeFlags& flags)>;

  explicit LiveDiarizeRegistry(LiveDiarizeTiming timing = {}, Body body = {});
  // Cancels what still runs, within the cancel limit.
  ~LiveDiarizeRegistry();
  LiveDiarizeRegistry(const LiveDiarizeRegistry&) = delete;
  LiveDiarizeRegistry& operator=(const LiveDiarizeRegistry&) = delete;

  // Cancels a worker left for the id first, then starts one ("live-diarize").
  void start(const std::string& session_id, std::filesystem::path folder);
  void stop(const std::string& session_id);
  // The worker's final pass within the finish limit, if its result still
  // matches the audio on disk.
  std::optional<LivePass> finish(const std::string& session_id,
                                 const std::filesystem::path& folder);
  void cancel(const std::string& session_id);
  // Every worker cancelled at once, then waited for against one deadline.
  void cancel_all(std::chrono::nanoseconds limit);

  std::size_t running() const;

  struct Worker;

 private:
  struct Handle {
    std::shared_ptr<Worker> worker;
    std::thread thread;
  };
  // The worker's result once it ended within the deadline (none when it
  // had none); otherwise it is cancelled and handed to the late joiner.
  std::optional<std::optional<LiveDiarizeResult>> join_with_deadline(
      Handle handle, std::chrono::steady_clock::time_point deadline);

  LiveDiarizeTiming timing_;
  Body body_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Handle> handles_;
};

// The process's registry, created on first use.
LiveDiarizeRegistry& live_diarize_registry();

void start_live_diarize(const std::string& session_id, std::filesystem::path folder);
void stop_live_diarize(const std::string& session_id);
std::optional<LivePass> finish_live_diarize(const std::string& session_id,
                                            const std::filesystem::path& folder);
void cancel_live_diarize(const std::string& session_id);
void cancel_all_live_diarize(std::chrono::nanoseconds limit);

}  // namespace tamsu::live_speakers
