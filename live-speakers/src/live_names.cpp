/*
 * Runs one background worker per audio track of a session; each turns audio into speaker slots,
 * names them from enrolled voices and writes the result to an overlay. The registry's start plans
 * the tracks, registers their handles and spawns the threads; a worker then loops, pulling audio
 * from its source into the engine, emitting updates and saving overlays as audio time passes.
 * Registry and worker share a LiveNamesControl with stop, cancel and done states, and a voice list
 * that can be edited while workers run. Stop lets a worker drain the remaining audio and write a
 * last overlay, while cancel ends it without one. Shutdown calls signal the handles before waiting
 * on them, and a thread that misses its deadline goes to the late joiner.
 */
#include "tamsu/live_speakers/live_names.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <variant>

#include "tamsu/audio/device_event.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-local/streaming_diarizer.hpp"
#include "tamsu/recording/chunk_audio_follower.hpp"
#include "tamsu/records/payloads.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/voiceprints/encoder.hpp"

namespace tamsu::live_speakers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNamesLog = "tamsu::live_names";
constexpr std::uint32_t kDiarizerThreads = 2;

// ---------------------------------------------------------------- sources

class FollowerSource : public LiveAudioSource {
 public:
  FollowerSource(const fs::path& folder, recording::ChunkAudioSource followed)
      : follower_(folder, followed) {}

  // Audio reaches the sink synchronously, on the calling thread, before read returns. That lets
  // run_worker look at the worker's flags right afterwards.
  std::expected<void, syncsafe::IoError> read(bool final, const LiveAudioSink& sink) override {
    return recording::read_live_aec_audio(
        follower_, final, [&sink](const recording::AudioFollowerEvent& event) {
          // Chunk ends carry nothing the engine needs.
          if (const auto* samples = std::get_if<recording::FollowerSamples>(&event)) {
            sink(samples->samples, samples->offset, samples->chunk_start_ms);
          }
        });
  }

 private:
  recording::ChunkAudioFollower follower_;
};

// Reads the microphone track only while the shown callback says so, and asks it at most once per
// recheck interval. While the gate is closed the inner follower is not called at all, so read
// succeeds without delivering audio and the worker treats the pass as idle.
class GatedSource : public LiveAudioSource {
 public:
  GatedSource(const fs::path& folder, std::function<bool()> shown, const common::Clock& clock,
              std::chrono::nanoseconds recheck)
      : inner_(folder, recording::ChunkAudioSource::MicLiveAec),
        shown_(std::move(shown)),
        clock_(clock),
        recheck_(recheck) {}

  std::expected<void, syncsafe::IoError> read(bool final, const LiveAudioSink& sink) override {
    // A final read bypasses the gate, so the drain after a stop takes in microphone audio even if
    // captions are hidden at that moment.
    if (final) return inner_.read(true, sink);
    const auto now = clock_.monotonic_now();
    // The first call has no checked_at_ and therefore always asks. With a recheck of 2 s, an
    // answer taken at 10 s is reused until 12 s, when the callback runs again.
    if (!checked_at_ || now - *checked_at_ >= recheck_) {
      checked_at_ = now;
      // An empty callback counts as not shown and keeps the gate closed.
      open_ = shown_ && shown_();
    }
    if (!open_) return {};
    return inner_.read(false, sink);
  }

 private:
  FollowerSource inner_;
  std::function<bool()> shown_;
  // Held by reference, so the clock must outlive the worker thread that owns this source,
  // including one handed to the late joiner.
  const common::Clock& clock_;
  std::chrono::nanoseconds recheck_;
  std::optional<std::chrono::steady_clock::time_point> checked_at_;
  bool open_ = false;
};

// ---------------------------------------------------------------- models

class StreamingSlotDiarizer : public SlotDiarizer {
 public:
  explicit StreamingSlotDiarizer(providers_local::StreamingDiarizer diarizer)
      : diarizer_(std::move(diarizer)) {}
  // The wrapped diarizer's error becomes text here, so the engine and the log lines need to know
  // nothing of the provider's error type.
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    if (auto pushed = diarizer_.push_diarizer_audio(samples); !pushed) {
      return std::unexpected(pushed.error().display());
    }
    return {};
  }
  std::expected<void, std::string> finish() override {
    if (auto finished = diarizer_.finish_diarizer(); !finished) {
      return std::unexpected(finished.error().display());
    }
    return {};
  }
  // Returns a reference into the wrapped diarizer, valid only while this object lives.
  const std::vector<std::uint8_t>& activity() const override { return diarizer_.activity(); }

 private:
  providers_local::StreamingDiarizer diarizer_;
};

// Adapts the voiceprint encoder to the engine's interface. Unlike the diarizer's float samples,
// its input is 16-bit PCM.
class VoiceSlotEncoder : public SlotEncoder {
 public:
  explicit VoiceSlotEncoder(voiceprints::VoiceEncoder encoder) : encoder_(std::move(encoder)) {}
  std::expected<std::vector<float>, std::string> encode(
      std::span<const std::int16_t> pcm) override {
    auto vector = voiceprints::encode_pcm(encoder_, pcm);
    if (!vector) return std::unexpected(vector.error().display());
    return *std::move(vector);
  }

 private:
  voiceprints::VoiceEncoder encoder_;
};

// ---------------------------------------------------------------- worker

// Sets `done` however the worker's body leaves.
struct DoneGuard {
  LiveNamesControl& control;
  ~DoneGuard() { control.mark_done(); }
};

bool finite(double value) { return std::isfinite(value); }

// Checks every time in the overlay, including both turn lists. Absent optional values are read as
// 0 and so count as finite; only a present NaN or infinity makes the overlay fail.
bool overlay_is_finite(const records::Overlay& overlay) {
  const auto turns_finite = [](const std::vector<records::OverlayTurn>& turns) {
    return std::all_of(turns.begin(), turns.end(),
                       [](const auto& t) { return finite(t.start_s) && finite(t.end_s); });
  };
  return finite(overlay.audio_seconds) && finite(overlay.origin_s) &&
         finite(overlay.load_seconds.value_or(0)) &&
         finite(overlay.first_label_latency_mean_s.value_or(0)) && turns_finite(overlay.turns) &&
         turns_finite(overlay.first_turns);
}

// Stamps the session id on an update just before it goes out. An empty update or an unset emitter
// is a silent no-op, so callers can pass on whatever the engine returned.
void emit_with_id(const LiveSpeakersEmitter& emit, const LiveNamesTrack& track,
                  std::optional<LiveSpeakersUpdate> update) {
  if (!update || !emit) return;
  update->session_id = track.session_id;
  emit(*update);
}

// Per-worker state behind the audio sink. It holds references only, so the track, control, emitter
// and engine must outlive it; run_worker keeps them all in scope for its whole loop.
struct NamesWorker {
  const LiveNamesTrack& track;
  LiveNamesControl& control;
  const LiveSpeakersEmitter& emit;
  LiveNamesEngine& engine;
  bool failed = false;
  bool got_audio = false;

  void on_live_audio(std::span<const float> samples, std::uint64_t consumed,
                     std::uint32_t chunk_start_ms) {
    // One source read may call the sink many times. After a failed step or a cancel, the remaining
    // deliveries of that read are dropped here, since the sink has no way to end the read.
    if (failed || control.cancelled.load()) return;
    // Set before the empty check, so even an empty delivery counts as progress. The loop then
    // reads again at once instead of sleeping or, on a final pass, ending.
    got_audio = true;
    if (samples.empty()) return;
    // Start time of this block in seconds: the chunk's start plus the samples before it in the
    // chunk. A chunk starting at 30000 ms with consumed equal to half of kSampleRate gives 30.0 +
    // 0.5 = 30.5.
    const double t =
        static_cast<double>(chunk_start_ms) / 1000.0 + static_cast<double>(consumed) / kSampleRate;
    // The engine learns the position of the block before it is fed the samples.
    note_live_audio(engine, samples.size(), t);
    if (auto fed = feed_live_engine(engine, samples); !fed) {
      TAMSU_WARN(kNamesLog, "live speakers: step failed: {}", fed.error());
      failed = true;
      return;
    }
    // Updates are paced by audio time, not wall time. After an update at 12.0 s the next comes
    // with the first block that brings the total to 13.0 s or more, so a fast drain of backlog
    // still emits about one per second of audio.
    if (engine.audio_seconds() - engine.last_update_audio_s >= 1.0) {
      engine.last_update_audio_s = engine.audio_seconds();
      emit_with_id(emit, track, build_live_update(engine));
    }
  }

  // Ends the engine and writes the closing overlay. If finishing fails, the last update is skipped
  // but the overlay is still written from what the engine has gathered so far.
  void final_flush() {
    if (auto finished = finish_live_engine(engine); !finished) {
      TAMSU_WARN(kNamesLog, "live speakers: finish: {}", finished.error());
    } else {
      emit_with_id(emit, track, build_live_update(engine));
    }
    write_live_overlay(control, track, build_live_overlay(engine, std::nullopt));
  }
};

// Loads the models, then loops until it is cancelled, a step fails, or a stop was requested and no
// audio is left. Exceptions are left to live_names_worker. A diarizer that fails to load ends the
// worker with a failure overlay, while a missing encoder only leaves slots without names.
void run_worker(const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource> source,
                const LiveSpeakersEmitter& emit, LiveNamesControl& control,
                const LiveNamesModels& models, const LiveNamesTiming& timing) {
  runtime::enter_background_priority();
  const auto started = timing.clock->monotonic_now();
  auto diarizer = models.load_diarizer(track.model_dir);
  if (!diarizer) {
    TAMSU_WARN(kNamesLog, "live speakers: load diarizer: {}", diarizer.error());
    write_live_overlay(control, track, failure_overlay(kLiveDiarizerModel, "load_failed"));
    return;
  }
  const auto loaded = timing.clock->monotonic_now();
  const double load_s =
      loaded > started ? std::chrono::duration<double>(loaded - started).count() : 0.0;

  bool any_voices = false;
  {
    // The voice list is shared with the registry, which may clear or edit it at any time, so it is
    // read under its mutex. The lock is released before the encoder loads, so edits need not wait
    // for that.
    std::lock_guard lock(track.voiceprints->mutex);
    any_voices = any_voice(track.voiceprints->entries);
  }
  std::unique_ptr<SlotEncoder> encoder;
  // Without a voice to compare with, or after a cancel, the encoder is not loaded and the engine
  // gets a null one.
  if (any_voices && !control.cancelled.load()) {
    auto loaded_encoder = models.load_encoder();
    if (loaded_encoder) {
      encoder = *std::move(loaded_encoder);
    } else {
      TAMSU_WARN(kNamesLog, "live speakers: load speaker encoder: {}; slots stay unnamed",
                 loaded_encoder.error());
    }
  }
  {
    // The vault may have locked while the encoder loaded.
    std::lock_guard lock(track.voiceprints->mutex);
    if (!any_voice(track.voiceprints->entries)) encoder.reset();
  }
  LiveNamesEngine engine(*std::move(diarizer), std::move(encoder), track.voiceprints, track.name(),
                         load_s);
  // A cancel during the model loads ends the worker here, before any audio is read.
  if (control.cancelled.load()) return;

  NamesWorker worker{track, control, emit, engine};
  const LiveAudioSink sink = [&worker](std::span<const float> samples, std::uint64_t consumed,
                                       std::uint32_t chunk_start_ms) {
    worker.on_live_audio(samples, consumed, chunk_start_ms);
  };
  double last_overlay_s = 0;
  while (true) {
    // Voice edits are picked up at the start of each pass. Relabelling after edits is tried only
    // when the reset for missing voiceprints returned no update, so at most one of the two is
    // emitted per pass.
    auto relabelled = reset_naming_without_voiceprints(engine);
    if (!relabelled) relabelled = relabel_after_voice_edits(engine);
    emit_with_id(emit, track, std::move(relabelled));
    // Sampled once, before the read. If a stop arrives during a read, that pass still counts as
    // not final and another pass follows with final set, so audio that came in just before the
    // stop is not skipped.
    const bool final = control.stop_requested.load();
    worker.failed = false;
    worker.got_audio = false;
    // A read error is logged and does not end the worker: a normal pass tries again after the idle
    // wait, and a final pass that got no audio goes on to the flush.
    if (auto read = source->read(final, sink); !read) {
      TAMSU_WARN(kNamesLog, "live speakers: read audio: {}", read.error().display());
    }
    if (worker.failed) {
      // A failed step still saves what the engine has so far, together with the failure reason,
      // and skips the final flush.
      write_live_overlay(control, track, build_live_overlay(engine, "load_failed"));
      return;
    }
    if (engine.audio_seconds() - last_overlay_s >= kOverlayEvery_s) {
      write_live_overlay(control, track, build_live_overlay(engine, std::nullopt));
      last_overlay_s = engine.audio_seconds();
    }
    // Final passes repeat for as long as they deliver audio; only one that brings nothing leads to
    // the flush. A long backlog is therefore worked off before the last overlay is written.
    if (final && !worker.got_audio) {
      if (control.cancelled.load()) return;
      worker.final_flush();
      return;
    }
    // Sleeps only after a pass without audio. Stop and cancel notify this wake, so a worker need
    // not sit out the whole idle poll before it sees them.
    if (!worker.got_audio) control.wake.wait_for(timing.idle_poll);
    if (control.cancelled.load()) return;
  }
}

}  // namespace

std::unique_ptr<LiveAudioSource> system_audio_source(const fs::path& folder) {
  return std::make_unique<FollowerSource>(folder, recording::ChunkAudioSource::System);
}

std::unique_ptr<LiveAudioSource> mic_audio_source(const fs::path& folder,
                                                  std::function<bool()> captions_shown,
                                                  const common::Clock& clock,
                                                  std::chrono::nanoseconds recheck) {
  return std::make_unique<GatedSource>(folder, std::move(captions_shown), clock, recheck);
}

// Done is set under its mutex and never cleared here. The registry polls it because a std::thread
// cannot be joined with a time limit.
void LiveNamesControl::mark_done() {
  std::lock_guard lock(done_mutex_);
  done_ = true;
}

bool LiveNamesControl::is_done() {
  std::lock_guard lock(done_mutex_);
  return done_;
}

// Wires the real loaders in as functions, so that a registry can be given other ones. Loader
// errors are turned into text here, like those of the adapters.
LiveNamesModels real_live_names_models() {
  LiveNamesModels models;
  models.files_present = [](const fs::path& dir) {
    return providers_local::streaming_diarizer_files_present(dir);
  };
  models.load_diarizer =
      [](const fs::path& dir) -> std::expected<std::unique_ptr<SlotDiarizer>, std::string> {
    auto diarizer = providers_local::load_streaming_diarizer(dir, kDiarizerThreads);
    if (!diarizer) return std::unexpected(diarizer.error().display());
    return std::make_unique<StreamingSlotDiarizer>(*std::move(diarizer));
  };
  models.load_encoder = []() -> std::expected<std::unique_ptr<SlotEncoder>, std::string> {
    auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
    if (!encoder) return std::unexpected(encoder.error().display());
    return std::make_unique<VoiceSlotEncoder>(*std::move(encoder));
  };
  models.model_dir = live_names_model_dir;
  return models;
}

void live_names_worker(const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource> source,
                       const LiveSpeakersEmitter& emit, LiveNamesControl& control,
                       const LiveNamesModels& models, const LiveNamesTiming& timing) {
  // Declared outside the try block, so done is marked after run_worker's locals are gone and any
  // exception has been logged. A waiter that sees done has only the thread's last few steps left
  // to join.
  DoneGuard done{control};
  try {
    run_worker(track, std::move(source), emit, control, models, timing);
  } catch (const std::exception& error) {
    TAMSU_WARN(kNamesLog, "live speakers {}: worker failed: {}", track.session_id, error.what());
  } catch (...) {
    TAMSU_WARN(kNamesLog, "live speakers {}: worker failed", track.session_id);
  }
}

// Writes the overlay unless the worker was cancelled. The lock is held from the cancelled check to
// the end of the write, and cancel_handle sets the flag under the same lock. Once cancel_handle
// returns, no write is under way and none will begin.
void write_live_overlay(LiveNamesControl& control, const LiveNamesTrack& track,
                        const records::Overlay& overlay) {
  std::lock_guard lock(control.overlay_lock);
  if (control.cancelled.load()) return;
  // The codec would write a null where a time must be.
  if (!overlay_is_finite(overlay)) {
    TAMSU_WARN(kNamesLog, "live speakers: write overlay: a time is not finite");
    return;
  }
  const auto which = track.is_mic ? records::Track::Mic : records::Track::System;
  if (auto written = records::write_live_speakers_overlay(track.folder, which, overlay); !written) {
    TAMSU_WARN(kNamesLog, "live speakers: write overlay: {}", written.error().display());
  }
}

// Builds the list of voices to match against, one averaged vector per voiceprint. Samples from
// another model are left out, as their vectors cannot be compared with this one's. With three
// samples, one from another model and one holding a NaN, the centroid comes from the single one
// left.
std::vector<VoiceEntry> build_voice_list(const std::vector<records::Voiceprint>& voiceprints,
                                         const std::vector<records::Contact>& contacts) {
  std::vector<VoiceEntry> list;
  for (const records::Voiceprint& voiceprint : voiceprints) {
    std::vector<std::vector<float>> vectors;
    for (const records::Sample& sample : voiceprint.samples) {
      if (sample.model != records::kVoiceSampleModel) continue;
      auto vector = records::decode_voice_vector(sample.v);
      // A value that is not a finite number (an older encoder gave 0 / 0
      // for features with nothing in them) is no voice, and in the sum it
      // would take the voiceprint's other samples out of live naming.
      if (!vector || !std::ranges::all_of(*vector, [](float v) { return std::isfinite(v); }))
        continue;
      vectors.push_back(*std::move(vector));
    }
    auto centroid = unit_centroid(vectors);
    // A voiceprint with no usable samples yields no centroid and gets no entry, so the list can be
    // shorter than the input and its positions do not match the input's.
    if (!centroid) continue;
    list.push_back({voiceprint.id, voiceprint.display_name, *std::move(centroid),
                    records::is_own_voice(voiceprint, contacts)});
  }
  return list;
}

// The environment variable wins when it is set. Otherwise the models are looked for beside the
// executable: /opt/app/bin/tool gives /opt/app/bin/models/nemotron3-diar. If the link cannot be
// read, the base is empty and the path is relative to the working directory.
fs::path live_names_model_dir() {
  if (const char* dir = std::getenv("TAMSU_NEMOTRON3_DIAR_DIR")) return fs::path(dir);
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  const fs::path base = error ? fs::path() : exe.parent_path();
  return base / "models" / "nemotron3-diar";
}

// Turns an update into compact JSON, or returns nothing if a time is not finite or the writer
// fails. The times are checked before anything is written, so a bad one never leaves a half-built
// document.
std::optional<std::string> live_speakers_event_json(const LiveSpeakersUpdate& update) {
  for (const SlotUpdate& slot : update.tracks) {
    for (const TimeSpans* list : {&slot.turns, &slot.open}) {
      for (const auto& [start, end] : *list) {
        if (!finite(start) || !finite(end)) return std::nullopt;
      }
    }
  }
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  const auto spans = [&w](std::string_view key, const TimeSpans& list) {
    w.key(key);
    w.begin_list();
    for (const auto& [start, end] : list) {
      w.begin_object();
      w.member("start_s", start);
      w.member("end_s", end);
      w.end_object();
    }
    w.end_list();
  };
  w.begin_object();
  w.member("session_id", update.session_id);
  w.member("track", update.track);
  w.member("full", update.full);
  w.key("tracks");
  w.begin_list();
  for (const SlotUpdate& slot : update.tracks) {
    w.begin_object();
    w.member("slot", slot.slot);
    spans("turns", slot.turns);
    spans("open", slot.open);
    w.key("name");
    w.begin_object();
    // A slot's name object takes one of two shapes: a matched voice gives voice_id and
    // display_name, an unmatched one gives just an ordinal. Readers can tell them apart by which
    // keys are present.
    if (const auto* named = std::get_if<NamedSlot>(&slot.label)) {
      w.member("voice_id", named->voice_id);
      w.member("display_name", named->display_name);
    } else {
      w.member("ordinal", std::get<std::uint32_t>(slot.label));
    }
    w.end_object();
    w.end_object();
  }
  w.end_list();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return *std::move(text);
}

// ---------------------------------------------------------------- registry

LiveNamesRegistry::LiveNamesRegistry(LiveNamesTiming timing, LiveNamesModels models, Body body)
    : timing_(timing), models_(std::move(models)), body_(std::move(body)) {
  // files_present decides whether the caller supplied models at all. When it is empty the whole
  // set is replaced, including any other function the caller filled in.
  if (!models_.files_present) models_ = real_live_names_models();
  if (!body_) {
    // The default body holds its own copies of the models and timing and does not capture the
    // registry, because a worker thread may outlive it.
    body_ = [models = models_, timing = timing_](
                const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource> source,
                const LiveSpeakersEmitter& emit, LiveNamesControl& control) {
      live_names_worker(track, std::move(source), emit, control, models, timing);
    };
  }
}

// Cancels all workers first and then waits for them against one shared deadline, so they wind down
// in parallel. Threads still running are handed over, since destroying a joinable std::thread
// would end the process.
LiveNamesRegistry::~LiveNamesRegistry() {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  for (auto& [id, entry] : taken) {
    for (Handle& handle : entry.handles) cancel_handle(handle);
  }
  const auto deadline = timing_.clock->monotonic_now() + timing_.cancel_limit;
  for (auto& [id, entry] : taken) {
    for (Handle& handle : entry.handles) {
      if (!wait(handle, deadline)) runtime::join_when_ended(std::move(handle.thread));
    }
  }
}

// Polls until the worker is done and then joins it, or returns false at the deadline with the
// thread still joinable, leaving it to the caller. A worker that is already done is joined even
// when the deadline has passed. Handles that never got a thread are simply reported as done.
bool LiveNamesRegistry::wait(Handle& handle, std::chrono::steady_clock::time_point deadline) {
  while (!handle.control->is_done()) {
    const auto now = timing_.clock->monotonic_now();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left: with a step of 50 ms and 20 ms to go, it sleeps 20
    // ms.
    timing_.sleeper->sleep_for(
        std::min<std::chrono::nanoseconds>(timing_.join_step, deadline - now));
  }
  if (handle.thread.joinable()) handle.thread.join();
  return true;
}

// Moves the entry out of the map, so the caller can wait on its threads without holding the
// registry mutex. From then on the session is unknown to the other calls, and a second finish or
// cancel returns at once.
std::optional<LiveNamesRegistry::Entry> LiveNamesRegistry::take(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(session_id);
  if (found == entries_.end()) return std::nullopt;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  return entry;
}

// Asks for a graceful end. The flag is set before the wake, so a woken worker sees it on its next
// pass.
void LiveNamesRegistry::stop_handle(Handle& handle) {
  handle.control->stop_requested.store(true);
  handle.control->wake.notify();
}

// Taking overlay_lock makes this wait for an overlay write in progress, and bars later ones. The
// lock is released before the wake is notified.
void LiveNamesRegistry::cancel_handle(Handle& handle) {
  {
    std::lock_guard lock(handle.control->overlay_lock);
    handle.control->cancelled.store(true);
  }
  handle.control->wake.notify();
}

// Plans the system track and, when wanted, the microphone track, then registers and spawns their
// workers. Both tracks share one voice list, so an edit to it reaches both.
void LiveNamesRegistry::start(LiveNamesStart start) {
  if (!start.enabled) return;
  auto voices = std::make_shared<SharedVoices>();
  voices->entries = std::move(start.voices);
  struct Planned {
    LiveNamesTrack track;
    std::unique_ptr<LiveAudioSource> source;
    bool models_present;
  };
  std::vector<Planned> planned;
  const fs::path model_dir = models_.model_dir ? models_.model_dir() : live_names_model_dir();
  const auto plan = [&](bool is_mic, std::unique_ptr<LiveAudioSource> source) {
    LiveNamesTrack track{start.session_id, start.folder, model_dir, voices, is_mic};
    planned.push_back({std::move(track), std::move(source), models_.files_present(model_dir)});
  };
  plan(false, system_audio_source(start.folder));
  // The microphone gets a worker only when more than one local speaker may be present and a
  // captions_shown callback or flag was given; captions_now then gates its reading.
  if (!start.single_local_speaker && start.captions_shown) {
    plan(true, mic_audio_source(start.folder, start.captions_now, *timing_.clock,
                                timing_.captions_recheck));
  }

  Entry entry{{}, voices};
  for (std::size_t i = 0; i < planned.size(); ++i) {
    entry.handles.push_back({std::make_shared<LiveNamesControl>(), {}});
  }
  std::optional<Entry> replaced;
  std::vector<std::size_t> without_thread;
  {
    // Registered before any thread runs, so a cancel or stop that comes
    // after this call, or during it, always finds the workers.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < planned.size(); ++i) {
      Handle& handle = entry.handles[i];
      if (!planned[i].models_present) {
        without_thread.push_back(i);
        continue;
      }
      try {
        // Everything the thread needs is captured by value or moved in, so it depends on neither
        // this call's locals nor the registry. The control is shared, which lets either side let
        // go of it first.
        handle.thread = std::thread([body = body_, track = planned[i].track,
                                     source = std::move(planned[i].source), emit = start.emit,
                                     control = handle.control]() mutable {
          runtime::set_current_thread_name(std::string("live-names-") + track.name());
          // The body has its own guard; this one covers a body that
          // never got to run it.
          DoneGuard done{*control};
          try {
            body(track, std::move(source), emit, *control);
          } catch (...) {
            TAMSU_WARN(kNamesLog, "live speakers {}: worker failed", track.session_id);
          }
        });
      } catch (const std::system_error& error) {
        TAMSU_WARN(kNamesLog, "live speakers: spawn worker: {}", error.what());
        // No thread means no DoneGuard, so done is marked by hand; otherwise a later wait would
        // run to its full limit. The other track's worker is not affected.
        handle.control->mark_done();
      }
    }
    // A second start for the same id takes over the map slot. The older entry is moved aside here
    // and dealt with after the mutex is released.
    auto [slot, inserted] = entries_.try_emplace(start.session_id);
    if (!inserted) replaced = std::move(slot->second);
    slot->second = {{}, voices};
    for (Handle& handle : entry.handles) {
      // Only the thread moves into the map; the control is shared, so the local handles can still
      // be used below for the tracks without a thread.
      slot->second.handles.push_back({handle.control, std::move(handle.thread)});
    }
  }
  // Tracks without model files get their failure overlay here, outside the registry mutex, so file
  // writes do not hold up other calls. Done is marked last, so a finish that runs meanwhile waits
  // for the write.
  for (const std::size_t i : without_thread) {
    write_live_overlay(*entry.handles[i].control, planned[i].track,
                       failure_overlay(kLiveDiarizerModel, "not_downloaded"));
    entry.handles[i].control->mark_done();
  }
  if (replaced) {
    // Two starts for one id: the older workers drain and end on their own;
    // their threads are joined when they do.
    for (Handle& handle : replaced->handles) {
      stop_handle(handle);
      runtime::join_when_ended(std::move(handle.thread));
    }
  }
}

// Only signals, without waiting, and keeps the entry registered so that a later finish can still
// wait for the workers.
void LiveNamesRegistry::stop(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return;
  for (Handle& handle : found->second.handles) stop_handle(handle);
}

// Lets the workers drain for up to the limit, then cancels the ones still running. All handles are
// signalled first and share one deadline: with a limit of 5 s, a first track that takes 4 s leaves
// the second at most 1 s more.
void LiveNamesRegistry::finish(const std::string& session_id, std::chrono::nanoseconds limit) {
  std::optional<Entry> entry = take(session_id);
  if (!entry) return;
  const auto deadline = timing_.clock->monotonic_now() + limit;
  for (Handle& handle : entry->handles) stop_handle(handle);
  for (Handle& handle : entry->handles) {
    if (wait(handle, deadline)) continue;
    TAMSU_WARN(kNamesLog, "live speakers {}: still running after {}; cancelled", session_id,
               audio::duration_debug_string(limit));
    cancel_handle(handle);
    runtime::join_when_ended(std::move(handle.thread));
  }
}

// Sets cancelled on all of the session's workers before the first wait. Even if a thread outlasts
// cancel_limit, it can no longer write an overlay once this returns.
void LiveNamesRegistry::cancel(const std::string& session_id) {
  std::optional<Entry> entry = take(session_id);
  if (!entry) return;
  for (Handle& handle : entry->handles) cancel_handle(handle);
  const auto deadline = timing_.clock->monotonic_now() + timing_.cancel_limit;
  for (Handle& handle : entry->handles) {
    if (wait(handle, deadline)) continue;
    TAMSU_WARN(kNamesLog, "live speakers {}: a worker is still running after cancel", session_id);
    runtime::join_when_ended(std::move(handle.thread));
  }
}

// Works in two rounds. All sessions are asked to stop and share one limit; those that miss it are
// cancelled and share a further late_limit. The total wait is thus bounded by about the sum of the
// two, however many sessions there are.
void LiveNamesRegistry::stop_all(std::chrono::nanoseconds limit) {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  for (auto& [id, entry] : taken) {
    for (Handle& handle : entry.handles) stop_handle(handle);
  }
  const auto deadline = timing_.clock->monotonic_now() + limit;
  std::vector<Handle> late;
  for (auto& [id, entry] : taken) {
    for (Handle& handle : entry.handles) {
      if (wait(handle, deadline)) continue;
      cancel_handle(handle);
      late.push_back(std::move(handle));
    }
  }
  const auto second = timing_.clock->monotonic_now() + timing_.late_limit;
  for (Handle& handle : late) {
    if (!wait(handle, second)) runtime::join_when_ended(std::move(handle.thread));
  }
}

// Empties the voice lists in place, so workers see it through the list they share. Lock order is
// the registry mutex first, then a list's mutex, as in follow_voice_edits and voices; taking them
// the other way round could deadlock.
void LiveNamesRegistry::forget_voiceprints() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    std::lock_guard list(entry.voiceprints->mutex);
    entry.voiceprints->entries.clear();
  }
}

// Applies renames, own-voice changes and removals to the registered sessions. Voices enrolled
// since the start are not added, and vectors of those that remain are not changed. With entries A,
// B and C and an enrolled list of A and C, B becomes a blank entry at index 1 and C stays at index
// 2.
void LiveNamesRegistry::follow_voice_edits(const std::vector<VoiceEntry>& enrolled) {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    std::lock_guard list(entry.voiceprints->mutex);
    for (VoiceEntry& voice : entry.voiceprints->entries) {
      // A blank entry stays blank, so a voice removed once does not come back to a running
      // session.
      if (voice_removed(voice)) continue;
      const auto now = std::find_if(enrolled.begin(), enrolled.end(),
                                    [&](const VoiceEntry& e) { return e.id == voice.id; });
      if (now == enrolled.end()) {
        // Its place stays, so that the slots' positions still hold.
        std::fill(voice.vector.begin(), voice.vector.end(), 0.0F);
        voice = VoiceEntry{};
        continue;
      }
      voice.display_name = now->display_name;
      voice.is_self = now->is_self;
    }
  }
}

// Returns a copy made under both locks, so the caller can use it freely while edits go on. An
// unknown session gives an empty list.
std::vector<VoiceEntry> LiveNamesRegistry::voices(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return {};
  std::lock_guard list(found->second.voiceprints->mutex);
  return found->second.voiceprints->entries;
}

std::size_t LiveNamesRegistry::sessions() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The shared registry, built on first use; C++ makes that initialisation safe when several threads
// get here at once.
LiveNamesRegistry& live_names_registry() {
  // Never destroyed: the exit path stops its workers, and nothing may run
  // its destructor after the late joiner is gone.
  static auto* registry = new LiveNamesRegistry();
  return *registry;
}

void start_live_names(LiveNamesStart start) { live_names_registry().start(std::move(start)); }
void stop_live_names(const std::string& session_id) { live_names_registry().stop(session_id); }
void finish_live_names(const std::string& session_id, std::chrono::nanoseconds limit) {
  live_names_registry().finish(session_id, limit);
}
void cancel_live_names(const std::string& session_id) { live_names_registry().cancel(session_id); }
void stop_all_live_names(std::chrono::nanoseconds limit) { live_names_registry().stop_all(limit); }
void forget_live_voiceprints() { live_names_registry().forget_voiceprints(); }
void follow_live_voice_edits(const std::vector<VoiceEntry>& enrolled) {
  live_names_registry().follow_voice_edits(enrolled);
}

}  // namespace tamsu::live_speakers
