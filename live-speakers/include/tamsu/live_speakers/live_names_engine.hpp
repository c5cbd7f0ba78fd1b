// The naming state of one live track: the streaming diarizer's 10 ms
// activity frames (one bit per speaker slot) become turns in session time,
// each slot gets a 1-based ordinal in order of its first 200 ms turn,
// 10-second stretches of one slot's lone voice are embedded, and slots are
// named after enrolled voices. The worker thread that owns an engine drives
// it:
//
//   note_live_audio(engine, samples.size(), session_s);  // where the piece sits
//   if (auto fed = feed_live_engine(engine, samples); !fed) ...;
//   if (auto update = build_live_update(engine)) emit(*update);
//
// Two clocks: engine audio time counts the samples received, without gaps;
// session time is the recording's. Anchors translate, and every time handed
// out is session time. The engine does no I/O and blocks only on the shared
// voice list's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/live_speakers/first_turns.hpp"
#include "tamsu/live_speakers/slot_naming.hpp"
#include "tamsu/records/live_overlay.hpp"

namespace tamsu::live_speakers {

inline constexpr std::uint64_t kFrameSamples = 160;
inline constexpr double kSampleRate = 16000.0;
inline constexpr std::size_t kWindowSamples = 160000;  // 10 s, one embedding

// What the engine needs of a streaming diarizer; errors are the failure's
// text with its causes.
class SlotDiarizer {
 public:
  virtual ~SlotDiarizer() = default;
  virtual std::expected<void, std::string> feed(std::span<const float> samples) = 0;
  // Covers every sample fed, then cuts the frames to one per 160 samples.
  virtual std::expected<void, std::string> finish() = 0;
  virtual const std::vector<std::uint8_t>& activity() const = 0;
};

// One embedding of 16-bit PCM at 16 kHz.
class SlotEncoder {
 public:
  virtual ~SlotEncoder() = default;
  virtual std::expected<std::vector<float>, std::string> encode(
      std::span<const std::int16_t> pcm) = 0;
};

// The enrolled voices of one recording, shared by its tracks' workers;
// emptied when the vault locks, a voice renamed or taken out (in its place,
// `voice_removed`) when the user edits it.
struct SharedVoices {
  std::mutex mutex;
  std::vector<VoiceEntry> entries;
};
using SharedVoiceList = std::shared_ptr<SharedVoices>;

struct TimeAnchor {
  std::uint64_t sample_pos = 0;  // engine audio sample of a chunk's first sample
  double session_s = 0;
  bool operator==(const TimeAnchor&) const = default;
};

struct TurnPiece {
  double start_s = 0;  // session seconds
  std::uint8_t speaker = 0;
  double end_s = 0;
  bool operator==(const TurnPiece&) const = default;
};

struct NamedSlot {
  std::string voice_id;
  std::string display_name;  // "Me" for the user's own voice
  bool operator==(const NamedSlot&) const = default;
};
// A name, or the slot's ordinal.
using SlotLabel = std::variant<std::uint32_t, NamedSlot>;

using TimeSpans = std::vector<std::pair<double, double>>;

struct SlotUpdate {
  TimeSpans turns;  // closed pieces: all of them when `full`, else the new ones
  TimeSpans open;   // the slot's run still open
  SlotLabel label;
  std::uint32_t slot = 0;
  bool operator==(const SlotUpdate&) const = default;
};

struct LiveSpeakersUpdate {
  std::string session_id;  // filled in by the worker
  std::string track;       // "mic" or "system"
  std::vector<SlotUpdate> tracks;
  bool full = false;
  bool operator==(const LiveSpeakersUpdate&) const = default;
};

struct LiveNamesEngine {
  LiveNamesEngine(std::unique_ptr<SlotDiarizer> diarizer, std::unique_ptr<SlotEncoder> encoder,
                  SharedVoiceList voiceprints, std::string track,
                  std::optional<double> diarizer_load_s);

  std::array<std::optional<std::uint64_t>, kSpeakerSlots> turn_runs{};
  std::vector<TurnPiece> closed_pieces;
  std::uint64_t frames_consumed = 0;
  std::optional<double> diarizer_load_s;
  FirstTurnTracker first_turn_tracker;
  std::unique_ptr<SlotDiarizer> diarizer;
  std::uint64_t samples_fed = 0;  // counted before each feed
  std::vector<TimeAnchor> anchors;
  std::vector<float> audio;  // held for embedding, only with an encoder
  std::vector<TurnPiece> prev_open;
  std::unique_ptr<SlotEncoder> encoder;
  SharedVoiceList voiceprints;
  std::string track;
  double next_chunk_s = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t audio_base = 0;
  std::uint64_t next_embed_frame = 0;
  std::map<std::uint8_t, std::vector<float>> pending_windows;
  std::map<std::uint8_t, std::vector<std::vector<float>>> embeddings;
  SlotAssignments assignments;
  std::map<std::uint8_t, std::uint32_t> ordinals;
  double last_update_audio_s = 0;
  std::uint64_t sent_closed_count = 0;
  std::map<std::uint8_t, SlotLabel> prev_labels;
  std::uint32_t embeddings_count = 0;
  std::uint32_t updates_count = 0;

  double audio_seconds() const { return static_cast<double>(samples_fed) / kSampleRate; }
};

// Places the next `count` samples at session second `session_s`: a new
// anchor when the anchors so far would place the piece more than 0.1 s
// away from it.
void note_live_audio(LiveNamesEngine& engine, std::uint64_t count, double session_s);

// Holds the samples for embedding (with an encoder), feeds the diarizer,
// then follows first turns, embeds and names, and closes turns. The
// diarizer's error text on failure.
std::expected<void, std::string> feed_live_engine(LiveNamesEngine& engine,
                                                  std::span<const float> samples);

// The end of the recording: flushes the diarizer and takes its last frames
// in. The diarizer's error text on failure (nothing taken in).
std::expected<void, std::string> finish_live_engine(LiveNamesEngine& engine);

// Runs closed since the last call become pieces; new slots get ordinals,
// in order of their turns' starts (runs still open and 200 ms long count).
void collect_closed_turns(LiveNamesEngine& engine);
// Runs still open, as if they ended at the last frame read.
std::vector<TurnPiece> open_turn_pieces(const LiveNamesEngine& engine);
// Appends the turn [start_s, end_s) of engine audio time as pieces in
// session time, one per anchor it crosses.
void map_turn_to_session(const std::vector<TimeAnchor>& anchors, std::uint8_t slot, double start_s,
                         double end_s, std::vector<TurnPiece>& out);
void assign_ordinals(LiveNamesEngine& engine, const std::vector<TurnPiece>& pieces);
// Appends to the slot's pending audio; every complete 10 s window.
std::vector<std::vector<float>> feed_slot_window(
    std::map<std::uint8_t, std::vector<float>>& pending, std::uint8_t slot,
    std::span<const float> samples);
// The window as 16-bit PCM through the encoder; an embedding that is not
// finite is refused.
std::expected<std::vector<float>, std::string> embed_window(SlotEncoder& encoder,
                                                            std::span<const float> window);
// Embeds what the new frames made complete and names the slots.
void live_names_step(LiveNamesEngine& engine);
// None when nothing changed since the last update.
std::optional<LiveSpeakersUpdate> build_live_update(LiveNamesEngine& engine);
// Once the voice list holds no voice, naming stops for good: the encoder goes,
// and the update shows every slot by ordinal. None otherwise.
std::optional<LiveSpeakersUpdate> reset_naming_without_voiceprints(LiveNamesEngine& engine);
// After a voice of the list was renamed or deleted: the update that shows
// the slots' labels as they read now; none when no label changed (or
// nothing was sent yet).
std::optional<LiveSpeakersUpdate> relabel_after_voice_edits(LiveNamesEngine& engine);

// The overlay record of the whole recording so far.
records::Overlay build_live_overlay(LiveNamesEngine& engine, std::optional<std::string> failure);
// An overlay that says only why naming is not running.
records::Overlay failure_overlay(std::string model, std::string failure);

inline constexpr const char* kLiveDiarizerModel = "nemotron3/fast32";

}  // namespace tamsu::live_speakers
