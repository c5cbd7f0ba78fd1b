// Live speaker naming while a session records: one worker thread per
// captured track ("live-names-system", "live-names-mic") follows the
// track's chunk files, feeds its LiveNamesEngine, sends "live-speakers"
// updates and keeps the track's sealed overlay file in the session folder.
//
//   LiveNamesRegistry& names = live_names_registry();
//   names.start(start);                         // recording started
//   names.stop(id);                             // recording stopped: drain
//   names.finish(id, std::chrono::seconds(60)); // finalization
//   names.cancel(id);                           // discarded or deleted
//   names.forget_voiceprints();                 // vault locked
//   names.follow_voice_edits(voices);           // a voice renamed or deleted
//   names.stop_all(std::chrono::seconds(3));    // exit
//
// No operation fails its caller; none waits for a worker under the
// registry lock, and none waits longer than its limit plus one join step.
// Nothing is detached: a worker still running at a limit is flagged and
// handed to runtime::join_when_ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/live_speakers/live_names_engine.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::live_speakers {

// The samples of one piece of a chunk, the chunk's samples consumed before
// them, and the chunk's start on the session timeline.
using LiveAudioSink = std::function<void(std::span<const float> samples, std::uint64_t consumed,
                                         std::uint32_t chunk_start_ms)>;

// Delivers the track's new audio to the sink and returns.
class LiveAudioSource {
 public:
  virtual ~LiveAudioSource() = default;
  [[nodiscard]] virtual std::expected<void, syncsafe::IoError> read(bool final,
                                                                    const LiveAudioSink& sink) = 0;
};

// The chunks' system files.
std::unique_ptr<LiveAudioSource> system_audio_source(const std::filesystem::path& folder);
// The chunks' live echo-cancelled microphone files, read only while
// `captions_shown` says so (asked at most once per `recheck`); a final read
// takes what is left regardless.
std::unique_ptr<LiveAudioSource> mic_audio_source(const std::filesystem::path& folder,
                                                  std::function<bool()> captions_shown,
                                                  const common::Clock& clock,
                                                  std::chrono::nanoseconds recheck);

// What a worker and its handle share.
struct LiveNamesControl {
  // Held for the whole write of an overlay, and by whoever sets `cancelled`:
  // once a canceller has set it, no write is under way and none starts.
  std::mutex overlay_lock;
  std::atomic<bool> stop_requested{false};  // read the rest, flush, write, end
  std::atomic<bool> cancelled{false};       // end now, write nothing more
  Wakeup wake;                              // ends the worker's idle sleep

  void mark_done();
  bool is_done();

 private:
  std::mutex done_mutex_;
  bool done_ = false;
};

struct LiveNamesTrack {
  std::string session_id;
  std::filesystem::path folder;
  std::filesystem::path model_dir;
  SharedVoiceList voiceprints;
  bool is_mic = false;

  const char* name() const { return is_mic ? "mic" : "system"; }
};

using LiveSpeakersEmitter = std::function<void(const LiveSpeakersUpdate&)>;

// The models a worker loads; tests put fakes here.
struct LiveNamesModels {
  std::function<bool(const std::filesystem::path& model_dir)> files_present;
  // The error with its causes.
  std::function<std::expected<std::unique_ptr<SlotDiarizer>, std::string>(
      const std::filesystem::path& model_dir)>
      load_diarizer;
  std::function<std::expected<std::unique_ptr<SlotEncoder>, std::string>()> load_encoder;
  std::function<std::filesystem::path()> model_dir;
};

// The streaming diarizer of the model folder (2 inference threads) and the
// voice encoder.
LiveNamesModels real_live_names_models();

struct LiveNamesTiming {
  std::chrono::nanoseconds idle_poll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds captions_recheck = std::chrono::seconds(2);
  std::chrono::nanoseconds join_step = std::chrono::milliseconds(20);
  std::chrono::nanoseconds cancel_limit = std::chrono::seconds(5);
  std::chrono::nanoseconds late_limit = std::chrono::seconds(1);  // after stop_all's limit
  const common::Clock* clock = &common::real_clock();
  common::Sleeper* sleeper = &common::real_sleeper();
};

// Overlays are rewritten after this much more audio.
inline constexpr double kOverlayEvery_s = 60.0;

// The worker's thread body, on the calling thread; it ends when the audio
// is drained after a stop, when cancelled, or after a failure.
void live_names_worker(const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource> source,
                       const LiveSpeakersEmitter& emit, LiveNamesControl& control,
                       const LiveNamesModels& models, const LiveNamesTiming& timing);

// Writes the track's overlay unless the worker is cancelled (checked under
// the overlay lock); a failure is logged.
void write_live_overlay(LiveNamesControl& control, const LiveNamesTrack& track,
                        const records::Overlay& overlay);

// The enrolled voices with a vector of the live encoder's model, in stored
// order; `is_self` for a voice whose contact (or, without one, whose own
// name) is "me" after trimming and lower-casing.
std::vector<VoiceEntry> build_voice_list(const std::vector<records::Voiceprint>& voiceprints,
                                         const std::vector<records::Contact>& contacts);

// TAMSU_NEMOTRON3_DIAR_DIR when set, else models/nemotron3-diar beside the
// executable.
std::filesystem::path live_names_model_dir();

// The "live-speakers" event's payload; none when a time is not finite
// (JSON would carry a null where the window expects a number).
std::optional<std::string> live_speakers_event_json(const LiveSpeakersUpdate& update);

struct LiveNamesStart {
  bool enabled = false;  // this machine's live speaker names setting
  std::string session_id;
  std::filesystem::path folder;
  bool single_local_speaker = false;
  bool captions_shown = false;         // at the start
  std::function<bool()> captions_now;  // while recording, for the mic track
  std::vector<VoiceEntry> voices;      // empty while the vault is locked
  LiveSpeakersEmitter emit;
};

class LiveNamesRegistry {
 public:
  // What a worker thread runs; live_names_worker unless a test says
  // otherwise.
  using Body = std::function<void(const LiveNamesTrack&, std::unique_ptr<LiveAudioSource>,
                                  const LiveSpeakersEmitter&, LiveNamesControl&)>;

  explicit LiveNamesRegistry(LiveNamesTiming timing = {}, LiveNamesModels models = {},
                             Body body = {});
  ~LiveNamesRegistry();
  LiveNamesRegistry(const LiveNamesRegistry&) = delete;
  LiveNamesRegistry& operator=(const LiveNamesRegistry&) = delete;

  // Nothing unless enabled. The system worker, and the microphone's unless
  // one person speaks there or captions are hidden. An entry left for the
  // id is told to stop.
  void start(LiveNamesStart start);
  void stop(const std::string& session_id);
  // Stops, then waits for every worker against one deadline; one still
  // running then is cancelled.
  void finish(const std::string& session_id, std::chrono::nanoseconds limit);
  // No overlay is written once this returns.
  void cancel(const std::string& session_id);
  void stop_all(std::chrono::nanoseconds limit);
  // Every running session names nothing more: its slots fall back to
  // ordinals.
  void forget_voiceprints();
  // The enrolled voices as they are now, after the user renamed or deleted
  // one: every running session's list takes the new names, and a voice no
  // longer enrolled names nothing more (its slot falls back to its
  // ordinal). A voice enrolled since the start is not added.
  void follow_voice_edits(const std::vector<VoiceEntry>& enrolled);

  std::size_t sessions() const;
  // The voices a running session names from as they stand; none for an id
  // without a session.
  std::vector<VoiceEntry> voices(const std::string& session_id) const;

 private:
  struct Handle {
    std::shared_ptr<LiveNamesControl> control;
    std::thread thread;
  };
  struct Entry {
    std::vector<Handle> handles;
    SharedVoiceList voiceprints;
  };
  // True when the worker ended by the deadline (its thread is joined).
  bool wait(Handle& handle, std::chrono::steady_clock::time_point deadline);
  // The session's entry, out of the registry.
  std::optional<Entry> take(const std::string& session_id);
  static void stop_handle(Handle& handle);
  static void cancel_handle(Handle& handle);

  LiveNamesTiming timing_;
  LiveNamesModels models_;
  Body body_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's registry, created on first use.
LiveNamesRegistry& live_names_registry();

// The process registry's operations, as the recording, deletion,
// finalization, vault and exit paths call them.
void start_live_names(LiveNamesStart start);
void stop_live_names(const std::string& session_id);
void finish_live_names(const std::string& session_id, std::chrono::nanoseconds limit);
void cancel_live_names(const std::string& session_id);
void stop_all_live_names(std::chrono::nanoseconds limit);
void forget_live_voiceprints();
void follow_live_voice_edits(const std::vector<VoiceEntry>& enrolled);

}  // namespace tamsu::live_speakers
