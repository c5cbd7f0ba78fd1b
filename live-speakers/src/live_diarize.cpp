/*
 * Follows the system audio of a recording while it grows, splits it into speaker turns and embeds
 * their spans, so that the work is largely done when the recording stops. A background thread per
 * session makes passes: it reads new audio into a streaming segmenter per chunk, embeds the spans
 * not tried yet, then sleeps until the poll time or a wake-up. The registry owns these threads. A
 * session is started, may be stopped to ask for the last pass, and is then finished, which checks
 * the result against the files, or cancelled, which drops it.
 */
#include "tamsu/live_speakers/live_diarize.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/chunk_audio_follower.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/segmentation.hpp"
#include "tamsu/voiceprints/window_embedding.hpp"

namespace tamsu::live_speakers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "tamsu::live_diarize";
// The segmenter moves on by this much per window, so 10 s of new audio add 10 windows.
constexpr float kHopSeconds = 1.0F;
// A double, so that dividing a sample count by it keeps the fraction of a second.
constexpr double kRate = 16000.0;

// "120s", or "250ms" for a limit of no whole seconds.
std::string written_duration(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Rounded half away from zero into [0, 2^32 − 1]; none for NaN.
std::optional<std::uint32_t> to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // Tested before the clamp, which would let a NaN through to an integer cast that is undefined
  // for it.
  if (std::isnan(ms)) return std::nullopt;
  return static_cast<std::uint32_t>(std::clamp(ms, 0.0, 4294967295.0));
}

// The chunk's system file as the manifest names it, refused when the stored
// path would leave the session folder.
std::optional<fs::path> system_wav_path(const fs::path& folder,
                                        const records::ChunkManifest& chunk) {
  if (chunk.system_wav_relative.empty()) return std::nullopt;
  auto path = records::join_relative_path(folder, chunk.system_wav_relative);
  if (!path) return std::nullopt;
  return *std::move(path);
}

// None both for a chunk without a usable path and for a file that gives no frame count; the
// comparison at finish treats the two alike.
std::optional<std::uint64_t> system_frames(const fs::path& folder,
                                           const records::ChunkManifest& chunk) {
  const auto path = system_wav_path(folder, chunk);
  if (!path) return std::nullopt;
  return audio::session_wav_frames(*path);
}

// What one worker carries from pass to pass. The flags and the model are held by reference and
// must outlive it.
struct WorkerState {
  WorkerState(const fs::path& folder, LiveDiarizeFlags& flags_in,
              voiceprints::SegmentationModel& model_in)
      : reader(folder, recording::ChunkAudioSource::System), flags(flags_in), model(model_in) {}

  // A chunk still being read, and how many of its settled turns have been
  // looked at for spans.
  struct OpenChunk {
    voiceprints::StreamingSegmenter stream{kHopSeconds};
    voiceprints::StableTurnsCursor walked;
  };

  recording::ChunkAudioFollower reader;
  LiveDiarizeFlags& flags;
  voiceprints::SegmentationModel& model;
  std::map<std::uint32_t, OpenChunk> open;
  // Turns of ended chunks. An index moves here from `open` when its end event is handled.
  std::map<std::uint32_t, ChunkTurns> chunk_turns;
  // Chunks ended since their turns were last looked at for spans.
  std::vector<std::uint32_t> ended_unwalked;
  SpanEmbeddings spans;
  // Carries a segmentation failure out of on_event, which returns nothing; the worker looks at it
  // after each read.
  std::optional<std::string> pending_error;

  // Samples go to their chunk's segmenter, which is made on the first of them; an end event closes
  // the segmenter and stores its turns. After an error or a cancel, further events are dropped.
  void on_event(const recording::AudioFollowerEvent& event) {
    if (pending_error || flags.cancel.load()) return;
    if (const auto* samples = std::get_if<recording::FollowerSamples>(&event)) {
      auto& chunk = open[samples->chunk_index];
      flags.work.samples_read.fetch_add(samples->samples.size());
      // The accumulator's count runs over the whole chunk, so the difference around the push is
      // what these samples added.
      const std::uint64_t windows = chunk.stream.accumulator().windows_seen();
      if (auto pushed = chunk.stream.push_samples(model, samples->samples); !pushed) {
        pending_error = pushed.error().display();
      }
      flags.work.windows.fetch_add(chunk.stream.accumulator().windows_seen() - windows);
      return;
    }
    const auto& end = std::get<recording::FollowerChunkEnd>(event);
    auto found = open.find(end.chunk_index);
    // A chunk may end without having given samples. A fresh segmenter is finished in its place, so
    // that the chunk still gets an entry in chunk_turns and does not look unseen at finish.
    voiceprints::StreamingSegmenter stream = found == open.end()
                                                 ? voiceprints::StreamingSegmenter(kHopSeconds)
                                                 : std::move(found->second.stream);
    if (found != open.end()) open.erase(found);
    // The segmenter takes the chunk's length in seconds: 48000 samples make 3.0.
    auto turns = std::move(stream).finish(model, static_cast<double>(end.samples_read) / kRate);
    if (!turns) {
      pending_error = turns.error().display();
      return;
    }
    // The sample count is stored beside the turns because live_result_matches_audio later compares
    // it with the file's length.
    chunk_turns[end.chunk_index] =
        ChunkTurns{std::move(turns->turns), std::move(turns->overlaps), end.samples_read};
    ended_unwalked.push_back(end.chunk_index);
  }

  // The pointer goes into reader.chunks, so use it within the pass and do not keep it across a
  // read. Null when no chunk has this index.
  const records::ChunkManifest* manifest_chunk(std::uint32_t index) const {
    for (const auto& chunk : reader.chunks) {
      if (chunk.index == index) return &chunk;
    }
    return nullptr;
  }

  // Also true when there are no cursors, which lets a recording without chunks end with an empty
  // result.
  bool all_chunks_ended() const {
    return std::all_of(reader.cursors.begin(), reader.cursors.end(),
                       [](const recording::ChunkCursor& cursor) { return cursor.done; });
  }
};

// Embeds the spans of the turns not tried before: those of the chunks that
// ended since the last pass, and of each open chunk the settled turns it has
// not looked at and the unsettled ones (which may have changed). A turn
// looked at once and not changed since adds nothing, so a pass walks the
// turns its new audio gave, not the recording's. False when cancelled
// midway.
bool embed_candidates(WorkerState& state, const fs::path& folder,
                      const voiceprints::VoiceEncoder& encoder) {
  const auto embed = [&](std::uint32_t chunk, const Spans& turns) {
    const auto* manifest_chunk = state.manifest_chunk(chunk);
    const auto path =
        manifest_chunk == nullptr ? std::nullopt : system_wav_path(folder, *manifest_chunk);
    return embed_turn_spans(chunk, turns, path, encoder, state.spans, state.flags);
  };
  // The list is emptied as it is taken, so an ended chunk is walked once. Spans already embedded
  // while it was open are skipped by their keys.
  const std::vector<std::uint32_t> ended = std::exchange(state.ended_unwalked, {});
  for (const std::uint32_t chunk : ended) {
    const auto found = state.chunk_turns.find(chunk);
    if (found == state.chunk_turns.end()) continue;
    if (!embed(chunk, found->second.turns)) return false;
  }
  for (auto& [chunk, open] : state.open) {
    const auto update = open.stream.accumulator().stable_turns_since(open.walked);
    // Unsettled turns may come back in the next pass. One whose ends have not moved has the same
    // key and costs a set lookup, not another embedding.
    for (const auto* turns : {&update.settled.turns, &update.unsettled.turns}) {
      if (!embed(chunk, *turns)) return false;
    }
  }
  return true;
}

}  // namespace

// Each end is rounded to milliseconds before the subtraction: 1.0625 to 1.5625 s becomes 1063 to
// 1563, a length of 500. A long span keeps its start and loses its tail, so 2 to 14 s becomes
// start 2000, length 8000.
std::optional<SpanKey> live_span_key(std::uint32_t chunk, double start_s, double end_s) {
  const auto start = to_ms(start_s);
  const auto end = to_ms(end_s);
  // The order of the ends is tested before they are subtracted, since the values are unsigned:
  // 4000 - 5000 would wrap to 4294966296 and pass as a very long span.
  if (!start || !end || *end < *start || *end - *start < kShortestLiveSpanMs) return std::nullopt;
  return SpanKey{chunk, *start, std::min(*end - *start, kLongestLiveSpanMs)};
}

// A growing turn gets a new key whenever its rounded length changes, until it reaches the longest
// span: with a cap of 8000 ms, 1 to 10 s and 1 to 12 s share one key and are embedded once.
// Returns false only for a cancel, which is looked for before each turn.
bool embed_turn_spans(std::uint32_t chunk, const Spans& turns,
                      const std::optional<fs::path>& system_wav,
                      const voiceprints::VoiceEncoder& encoder, SpanEmbeddings& spans,
                      LiveDiarizeFlags& flags) {
  flags.work.turns_walked.fetch_add(turns.size());
  for (const auto& [start_s, end_s] : turns) {
    if (flags.cancel.load()) return false;
    const auto key = live_span_key(chunk, start_s, end_s);
    // The key goes into `attempted` before the path is looked at and before the embedding runs. A
    // span that has no file or fails to embed is therefore left without a vector and not tried
    // again in later passes.
    if (!key || !spans.attempted.insert(*key).second || !system_wav) continue;
    const auto [index, start, length] = *key;
    flags.work.spans_embedded.fetch_add(1);
    flags.work.embedded_ms.fetch_add(length);
    if (auto vector = voiceprints::embed_wav_file(*system_wav, start, length, encoder)) {
      spans.vectors[*key] = *std::move(vector);
    }
  }
  return true;
}

void Wakeup::notify() {
  {
    // Set under the mutex, so a notify cannot fall between the waiter's test of pending_ and its
    // sleep and be lost.
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

// True when notified, false when the limit passed. Several notifies before one wait end that wait
// only, so set a flag before notifying and read the flags after waking; do not count wake-ups.
bool Wakeup::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  const bool woken = cv_.wait_for(lock, limit, [this] { return pending_; });
  pending_ = false;
  return woken;
}

// Returns none when a model does not load, segmentation fails, the final read fails, or one of its
// checks sees a cancel.
std::optional<LiveDiarizeResult> live_diarize_worker(const fs::path& folder,
                                                     LiveDiarizeFlags& flags,
                                                     std::chrono::nanoseconds poll) {
  auto model = voiceprints::load_segmentation_model();
  if (!model) {
    TAMSU_WARN(kLog, "live diarize: segmentation model: {}", model.error().display());
    return std::nullopt;
  }
  auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
  if (!encoder) {
    TAMSU_WARN(kLog, "live diarize: speaker encoder: {}", encoder.error().display());
    return std::nullopt;
  }
  WorkerState state(folder, flags, *model);
  // Catches a cancel that came while the models were loading, before any audio is read.
  if (flags.cancel.load()) return std::nullopt;
  const auto sink = [&state](const recording::AudioFollowerEvent& event) { state.on_event(event); };
  while (true) {
    // Read once per pass, so that the read and the decisions after it agree. A stop that comes in
    // the middle of a pass leaves its wake-up pending; the wait below then returns at once and the
    // next pass is the final one.
    const bool final = flags.stop.load();
    state.pending_error.reset();
    auto read = recording::read_live_aec_audio(state.reader, final, sink);
    if (state.pending_error) {
      TAMSU_WARN(kLog, "live diarize: segmentation failed: {}", *state.pending_error);
      return std::nullopt;
    }
    // While the recording runs, a failed read is only logged and the next poll tries again. In the
    // final pass it ends the worker.
    if (!read) {
      if (final) {
        TAMSU_WARN(kLog, "live diarize: reading the recording failed at Stop: {}",
                   read.error().display());
        return std::nullopt;
      }
      TAMSU_DEBUG(kLog, "live diarize: poll: {}", read.error().display());
    }
    if (!embed_candidates(state, folder, *encoder)) return std::nullopt;
    flags.work.passes.fetch_add(1);
    if (!final) {
      flags.wake.wait_for(poll);
      if (flags.cancel.load()) return std::nullopt;
      continue;
    }
    // A result is given only once each chunk has been read to its end. Otherwise the loop goes
    // round again with `final` still set.
    if (state.all_chunks_ended()) {
      return LiveDiarizeResult{std::move(state.spans.vectors), std::move(state.chunk_turns)};
    }
    if (flags.cancel.load()) return std::nullopt;
  }
}

std::optional<LiveDiarizeResult> live_diarize_thread_main(const fs::path& folder,
                                                          const std::string& session_id,
                                                          LiveDiarizeFlags& flags,
                                                          std::chrono::nanoseconds poll) {
  runtime::enter_background_priority();
  auto result = live_diarize_worker(folder, flags, poll);
  // A cancelled worker logs nothing here, as its turns are no longer wanted.
  if (!result && !flags.cancel.load()) {
    TAMSU_INFO(kLog, "live diarize {}: no live turns; finalize segments the system track",
               session_id);
  }
  return result;
}

// Compares lengths, not content: each chunk's file must now hold as many frames as the pass
// consumed. A file of 16000 frames against 8000 consumed was appended to later, so the turns lack
// its end. A file that gives no frame count does not speak against the result.
bool live_result_matches_audio(const LiveDiarizeResult& result, const fs::path& folder) {
  // Through the manifest store: a sealed session's manifest is sealed too.
  const auto loaded = recording::load_session_manifest(folder);
  if (!loaded) return false;
  const records::SessionManifest* manifest = &loaded->manifest;
  if (manifest->chunks.empty()) return true;
  if (result.chunk_turns.empty()) {
    return std::none_of(manifest->chunks.begin(), manifest->chunks.end(),
                        [&](const records::ChunkManifest& chunk) {
                          return system_frames(folder, chunk).has_value();
                        });
  }
  return std::all_of(manifest->chunks.begin(), manifest->chunks.end(),
                     [&](const records::ChunkManifest& chunk) {
                       const auto frames = system_frames(folder, chunk);
                       const auto found = result.chunk_turns.find(chunk.index);
                       // A chunk the pass never saw is a mismatch only if its file can be read,
                       // because its turns would then be missing.
                       if (found == result.chunk_turns.end()) return !frames.has_value();
                       return !frames.has_value() || *frames == found->second.frames;
                     });
}

LivePass into_live_pass(LiveDiarizeResult&& result) {
  LivePass pass;
  pass.embeddings = std::move(result.span_embeddings);
  // Chunks without turns get their empty entries too, so a silent chunk stays distinct from one
  // that was not seen.
  for (auto& [chunk, turns] : result.chunk_turns) {
    pass.system.turns[chunk] = std::move(turns.turns);
    pass.system.overlaps[chunk] = std::move(turns.overlaps);
  }
  // The worker reads the system track alone. The flag keeps the empty mic side from being taken
  // for a silent microphone.
  pass.mic_turns_unusable = true;
  return pass;
}

// What the worker thread and its handle share. `ended` is set last, by the
// thread's own guard, whatever way the body left.
struct LiveDiarizeRegistry::Worker {
  LiveDiarizeFlags flags;
  // Not atomic: the thread writes it before `ended` is set, and the other side reads it after
  // joining the thread.
  std::optional<LiveDiarizeResult> result;
  std::atomic<bool> ended{false};
};

LiveDiarizeRegistry::LiveDiarizeRegistry(LiveDiarizeTiming timing, Body body)
    : timing_(timing), body_(std::move(body)) {
  if (!body_) {
    // Copied into the lambda instead of being read through `this`, because a worker that overruns
    // its deadline can outlive the registry.
    const auto poll = timing_.poll;
    body_ = [poll](const fs::path& folder, const std::string& id, LiveDiarizeFlags& flags) {
      return live_diarize_thread_main(folder, id, flags, poll);
    };
  }
}

// Destroying a joinable std::thread terminates the process, so the handles must be joined or
// handed on before the map goes.
LiveDiarizeRegistry::~LiveDiarizeRegistry() { cancel_all(timing_.cancel_limit); }

// An outer none means the deadline passed: the worker is told to cancel and its thread goes to the
// late joiner. An inner none means the worker ended without a result. std::thread has no timed
// join, hence the polling of `ended`, which is tested before the clock so that a finished worker
// is collected even after the deadline.
std::optional<std::optional<LiveDiarizeResult>> LiveDiarizeRegistry::join_with_deadline(
    Handle handle, std::chrono::steady_clock::time_point deadline) {
  while (!handle.worker->ended.load()) {
    if (timing_.clock->monotonic_now() >= deadline) {
      handle.worker->flags.cancel.store(true);
      handle.worker->flags.wake.notify();
      runtime::join_when_ended(std::move(handle.thread));
      return std::nullopt;
    }
    timing_.sleeper->sleep_for(timing_.join_step);
  }
  // `ended` is set as the thread's body is left, so this join waits for little more than the
  // thread's exit.
  handle.thread.join();
  return std::move(handle.worker->result);
}

// May block for up to cancel_limit, since an earlier worker of the same session is cancelled and
// waited for first.
void LiveDiarizeRegistry::start(const std::string& session_id, fs::path folder) {
  cancel(session_id);
  // Shared by the handle and the thread, so the flags and the result stay alive for whichever of
  // them lasts longer.
  auto worker = std::make_shared<Worker>();
  std::optional<Handle> replaced;
  {
    // Registered before the thread runs, so a cancel that comes after this
    // call always finds the worker.
    std::lock_guard lock(mutex_);
    Handle handle{worker, {}};
    try {
      // The thread gets its own copies and no pointer to the registry, for the same reason as the
      // poll time in the constructor.
      handle.thread = std::thread(
          [worker, body = body_, folder = std::move(folder), id = session_id]() mutable {
            struct Ended {
              Worker& worker;
              ~Ended() { worker.ended.store(true); }
            } ended{*worker};
            runtime::set_current_thread_name("live-diarize");
            // An exception that left the thread's function would terminate the process. Caught
            // here, it leaves the result empty.
            try {
              worker->result = body(folder, id, worker->flags);
            } catch (const std::exception& error) {
              TAMSU_WARN(kLog, "live diarize {}: worker failed: {}", id, error.what());
            } catch (...) {
              TAMSU_WARN(kLog, "live diarize {}: worker failed", id);
            }
          });
    } catch (const std::system_error& error) {
      // No entry is registered, so a later finish finds nothing and returns none.
      TAMSU_WARN(kLog, "live diarize {}: worker did not start: {}", session_id, error.what());
      return;
    }
    auto [slot, inserted] = handles_.try_emplace(session_id);
    // The old handle is moved out before the slot is overwritten, as assigning over a joinable
    // std::thread terminates the process. It is dealt with after the lock is released.
    if (!inserted) replaced = std::move(slot->second);
    slot->second = std::move(handle);
  }
  if (replaced) {
    // Two starts raced: the older worker is not wanted.
    replaced->worker->flags.cancel.store(true);
    replaced->worker->flags.wake.notify();
    runtime::join_when_ended(std::move(replaced->thread));
  }
}

// Does not wait and keeps the entry, so the worker can make its last pass while the caller goes
// on, and finish can still collect the result.
void LiveDiarizeRegistry::stop(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(session_id);
  if (found == handles_.end()) return;
  found->second.worker->flags.stop.store(true);
  found->second.worker->flags.wake.notify();
}

// Waits for up to finish_limit. None when there is no worker, it is too late, it has no result, or
// the audio no longer matches; an earlier stop is not required.
std::optional<LivePass> LiveDiarizeRegistry::finish(const std::string& session_id,
                                                    const fs::path& folder) {
  std::optional<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(session_id);
    if (found == handles_.end()) return std::nullopt;
    // Taken out under the lock and waited for outside it: other sessions are not held up, and a
    // second finish or a cancel finds no entry to join twice.
    handle = std::move(found->second);
    handles_.erase(found);
  }
  handle->worker->flags.stop.store(true);
  handle->worker->flags.wake.notify();
  auto joined =
      join_with_deadline(std::move(*handle), timing_.clock->monotonic_now() + timing_.finish_limit);
  if (!joined) {
    TAMSU_WARN(kLog, "live diarize {}: not finished after {}; finalize segments the system track",
               session_id, written_duration(timing_.finish_limit));
    return std::nullopt;
  }
  if (!*joined) return std::nullopt;
  if (!live_result_matches_audio(**joined, folder)) {
    TAMSU_WARN(kLog, "live diarize {}: chunk audio changed after the live pass; it is not used",
               session_id);
    return std::nullopt;
  }
  return into_live_pass(std::move(**joined));
}

// Drops whatever the worker has. One that overruns cancel_limit is left to the late joiner, and
// the call returns.
void LiveDiarizeRegistry::cancel(const std::string& session_id) {
  std::optional<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(session_id);
    if (found == handles_.end()) return;
    handle = std::move(found->second);
    handles_.erase(found);
  }
  handle->worker->flags.cancel.store(true);
  handle->worker->flags.wake.notify();
  if (!join_with_deadline(std::move(*handle),
                          timing_.clock->monotonic_now() + timing_.cancel_limit)) {
    TAMSU_WARN(kLog, "live diarize {}: worker still running after cancel", session_id);
  }
}

void LiveDiarizeRegistry::cancel_all(std::chrono::nanoseconds limit) {
  std::unordered_map<std::string, Handle> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(handles_);
  }
  // All are told to cancel before the first is waited for, so they wind down at the same time.
  for (auto& [id, handle] : taken) {
    handle.worker->flags.cancel.store(true);
    handle.worker->flags.wake.notify();
  }
  // One deadline for all of them: with a limit of 1 s, three workers that ignore the cancel cost
  // about 1 s, not 3.
  const auto deadline = timing_.clock->monotonic_now() + limit;
  for (auto& [id, handle] : taken) (void)join_with_deadline(std::move(handle), deadline);
}

// Counts registered entries: a worker that has ended but was not collected is included, one handed
// to the late joiner is not.
std::size_t LiveDiarizeRegistry::running() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

LiveDiarizeRegistry& live_diarize_registry() {
  // Never destroyed: the exit path cancels its workers, and nothing may run
  // its destructor after the late joiner is gone.
  static auto* registry = new LiveDiarizeRegistry();
  return *registry;
}

// This and the functions below forward to the one registry of the process.
void start_live_diarize(const std::string& session_id, fs::path folder) {
  live_diarize_registry().start(session_id, std::move(folder));
}
void stop_live_diarize(const std::string& session_id) { live_diarize_registry().stop(session_id); }
std::optional<LivePass> finish_live_diarize(const std::string& session_id, const fs::path& folder) {
  return live_diarize_registry().finish(session_id, folder);
}
void cancel_live_diarize(const std::string& session_id) {
  live_diarize_registry().cancel(session_id);
}
void cancel_all_live_diarize(std::chrono::nanoseconds limit) {
  live_diarize_registry().cancel_all(limit);
}

}  // namespace tamsu::live_speakers
