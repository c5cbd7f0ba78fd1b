/*
 * Builds speaker turns and slot labels in session time from live audio, as small updates while it
 * runs and as one overlay of the recording so far. For a piece of audio, note_live_audio comes
 * first and ties sample positions to session time through anchors; feed_live_engine then runs the
 * diarizer, embeds single-speaker audio and turns activity frames into runs. Embedding and turn
 * collection keep separate read positions in the activity, so a call may bring any number of
 * frames. The voice list is shared, so its entries are read under its mutex, and assignments refer
 * to them by index.
 */
#include "tamsu/live_speakers/live_names_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <set>

#include "tamsu/logging/log.hpp"

namespace tamsu::live_speakers {
namespace {

constexpr const char* kEngineLog = "tamsu::live_names";
// A piece that starts further than this from where the previous one ended
// sits after a gap (or a jump) and gets an anchor of its own.
constexpr double kAnchorTolerance_s = 0.1;
constexpr std::uint32_t kFullUpdateEvery = 30;

// Rounded half away from zero; negative values become 0.
std::uint64_t sample_at(double seconds) {
  const double sample = std::round(seconds * kSampleRate);
  // Written as a negated comparison so that NaN lands here too; converting NaN or a negative value
  // to an unsigned integer is undefined.
  if (!(sample > 0)) return 0;
  return static_cast<std::uint64_t>(sample);
}

// The last anchor at or before the sample, else the first.
const TimeAnchor& anchor_of(const std::vector<TimeAnchor>& anchors, std::uint64_t sample) {
  // The search needs anchors in ascending sample_pos, which holds because they are appended at a
  // running total. Of several anchors at one position the last wins. The list must not be empty,
  // which map_piece checks first.
  auto after = std::upper_bound(
      anchors.begin(), anchors.end(), sample,
      [](std::uint64_t s, const TimeAnchor& anchor) { return s < anchor.sample_pos; });
  return after == anchors.begin() ? anchors.front() : *(after - 1);
}

// One piece [c, d) of engine time in session time. The end comes from the
// piece's last sample, so that a piece ending on an anchor boundary is
// placed by the anchor before it.
std::pair<double, double> map_piece(const std::vector<TimeAnchor>& anchors, double c, double d) {
  if (anchors.empty()) return {c, d};
  const std::uint64_t p = sample_at(c);
  // With anchors {0, 0.0} and {16000, 5.0}, the piece 0.5 to 1.0 s has last sample 15999, which
  // the first anchor places, and one sample more gives an end of 1.0. Looking up sample 16000
  // instead would put the end at 5.0.
  const std::uint64_t q = sample_at(d - 1.0 / kSampleRate);
  const TimeAnchor& first = anchor_of(anchors, p);
  const TimeAnchor& last = anchor_of(anchors, q);
  // Both positions become double before the subtraction, because a sample ahead of the first
  // anchor gives a negative offset, which unsigned arithmetic would wrap.
  const double start =
      (static_cast<double>(p) - static_cast<double>(first.sample_pos)) / kSampleRate +
      first.session_s;
  const double end = (static_cast<double>(q) - static_cast<double>(last.sample_pos)) / kSampleRate +
                     last.session_s + 1.0 / kSampleRate;
  return {start, end};
}

// A stretch of activity of one slot, in frames, with the end frame excluded.
struct Run {
  std::uint64_t start;
  std::uint8_t slot;
  std::uint64_t end;
};

// Runs of one slot never overlap, so no two runs tie on both start and slot and an unstable sort
// is enough.
void sort_runs(std::vector<Run>& runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.start != b.start ? a.start < b.start : a.slot < b.slot;
  });
}

// Places runs in session time, in order of their start frame. assign_ordinals relies on that
// order, and a run that crosses an anchor yields several pieces.
std::vector<TurnPiece> pieces_of(const LiveNamesEngine& engine, std::vector<Run> runs) {
  sort_runs(runs);
  std::vector<TurnPiece> pieces;
  for (const Run& run : runs) {
    map_turn_to_session(engine.anchors, run.slot,
                        static_cast<double>(run.start) / kActivityFramesPerSecond,
                        static_cast<double>(run.end) / kActivityFramesPerSecond, pieces);
  }
  return pieces;
}

// The runs still open that are turns already, as if they ended at the last
// frame read.
std::vector<Run> open_runs(const LiveNamesEngine& engine) {
  std::vector<Run> runs;
  for (std::uint8_t slot = 0; slot < kSpeakerSlots; ++slot) {
    const auto& open = engine.turn_runs[slot];
    // An open run began at a frame already consumed, so the subtraction cannot wrap. With a
    // minimum of 20 frames and 100 consumed, a run open since frame 80 counts and one open since
    // 81 does not yet.
    if (open && engine.frames_consumed - *open >= kShortestTurnFrames) {
      runs.push_back({*open, slot, engine.frames_consumed});
    }
  }
  return runs;
}

// Labels the slots that have an ordinal; a slot whose runs were all too short is left out even if
// it has an assignment. The ordinal stands unless a voice that still exists is assigned.
std::map<std::uint8_t, SlotLabel> current_labels(const LiveNamesEngine& engine) {
  std::map<std::uint8_t, SlotLabel> labels;
  for (const auto& [slot, ordinal] : engine.ordinals) {
    SlotLabel label = ordinal;
    if (const auto held = engine.assignments.find(slot); held != engine.assignments.end()) {
      std::lock_guard lock(engine.voiceprints->mutex);
      const auto& entries = engine.voiceprints->entries;
      // The assignment is an index made earlier, and the list may have been emptied or the entry
      // blanked since. Either case falls back to the ordinal.
      if (held->second.voiceprint < entries.size() &&
          !voice_removed(entries[held->second.voiceprint])) {
        const VoiceEntry& entry = entries[held->second.voiceprint];
        label = NamedSlot{entry.id, entry.is_self ? "Me" : entry.display_name};
      }
    }
    labels.emplace(slot, std::move(label));
  }
  return labels;
}

// Exact comparison of doubles works here because unchanged frames and anchors give identical
// results, while an open run that has grown gets a different end.
bool same_pieces(const std::vector<TurnPiece>& a, const std::vector<TurnPiece>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.speaker == y.speaker && x.start_s == y.start_s && x.end_s == y.end_s;
  });
}

// Once the voice list holds no voice: the encoder and all naming state go.
// True when it did so now.
bool drop_naming_without_voiceprints(LiveNamesEngine& engine) {
  // With neither encoder nor assignments there is nothing left to drop, so repeated calls return
  // here without taking the lock. This is also why the function reports true once and not again.
  if (!engine.encoder && engine.assignments.empty()) return false;
  {
    std::lock_guard lock(engine.voiceprints->mutex);
    if (any_voice(engine.voiceprints->entries)) return false;
  }
  engine.encoder.reset();
  engine.assignments.clear();
  engine.embeddings.clear();
  engine.pending_windows.clear();
  engine.audio.clear();
  engine.audio_base = engine.diarizer->activity().size() * kFrameSamples;
  return true;
}

// Full scale 1.0 would be 32768, one more than fits, so it is clamped to 32767; -1.5 becomes
// -32768. NaN is handled first because clamping would let it through to an undefined conversion.
std::int16_t to_pcm(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample * 32768.0F, -32768.0F, 32767.0F);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

// A null voice list is replaced by a new one, so the rest of the engine can lock it without a
// check. A null encoder means turns and ordinals without names.
LiveNamesEngine::LiveNamesEngine(std::unique_ptr<SlotDiarizer> diarizer_in,
                                 std::unique_ptr<SlotEncoder> encoder_in,
                                 SharedVoiceList voiceprints_in, std::string track_in,
                                 std::optional<double> load_s)
    : diarizer_load_s(load_s),
      diarizer(std::move(diarizer_in)),
      encoder(std::move(encoder_in)),
      voiceprints(voiceprints_in ? std::move(voiceprints_in) : std::make_shared<SharedVoices>()),
      track(std::move(track_in)) {}

// Call this before feeding the same samples: total_samples must still be the position where the
// piece begins, since a new anchor is recorded there.
void note_live_audio(LiveNamesEngine& engine, std::uint64_t count, double session_s) {
  // Measured against where the anchors place this piece, not against the
  // end of the piece before: steps too small for an anchor each would add
  // up, one at every chunk start, and the turns would drift off the
  // session's time.
  bool anchored = !engine.anchors.empty();
  if (anchored) {
    const TimeAnchor& last = engine.anchors.back();
    const double placed =
        last.session_s + static_cast<double>(engine.total_samples - last.sample_pos) / kSampleRate;
    // With one-second pieces starting 1.03 s apart, offsets of 0.03, 0.06 and 0.09 s add no
    // anchor; the next, 0.12 s, does, and the offset starts again from zero.
    anchored = std::fabs(session_s - placed) <= kAnchorTolerance_s;
  }
  if (!anchored) engine.anchors.push_back({engine.total_samples, session_s});
  engine.next_chunk_s = session_s + static_cast<double>(count) / kSampleRate;
  engine.total_samples += count;
}

std::expected<void, std::string> feed_live_engine(LiveNamesEngine& engine,
                                                  std::span<const float> samples) {
  // Buffered before the diarizer runs, because live_names_step looks up the samples of the frames
  // that the diarizer reports in this same call.
  if (engine.encoder) engine.audio.insert(engine.audio.end(), samples.begin(), samples.end());
  // No update here: the labels and turns it would hold reach the next one
  // the worker sends.
  (void)drop_naming_without_voiceprints(engine);
  engine.samples_fed += samples.size();
  // On failure the samples are already counted and buffered, but no turns or names are taken from
  // this call.
  if (auto fed = engine.diarizer->feed(samples); !fed) return fed;
  track_first_turns(engine.first_turn_tracker, engine.diarizer->activity(), engine.audio_seconds());
  live_names_step(engine);
  collect_closed_turns(engine);
  return {};
}

// Reads the frames the diarizer still adds at the end. Runs that are open then are not closed;
// updates and the overlay show them as ending at the last frame.
std::expected<void, std::string> finish_live_engine(LiveNamesEngine& engine) {
  (void)drop_naming_without_voiceprints(engine);
  if (auto finished = engine.diarizer->finish(); !finished) return finished;
  track_first_turns(engine.first_turn_tracker, engine.diarizer->activity(), engine.audio_seconds());
  live_names_step(engine);
  collect_closed_turns(engine);
  return {};
}

// Continues the runs from the frame where the previous call stopped. Start frames stay in
// turn_runs between calls, so a turn may span many feeds.
void collect_closed_turns(LiveNamesEngine& engine) {
  const auto& activity = engine.diarizer->activity();
  const std::uint64_t n = activity.size();
  std::vector<Run> runs;
  for (std::uint64_t f = engine.frames_consumed; f < n; ++f) {
    for (std::uint8_t slot = 0; slot < kSpeakerSlots; ++slot) {
      auto& open = engine.turn_runs[slot];
      const bool active = (activity[f] >> slot & 1U) != 0;
      if (active && !open) {
        open = f;
      } else if (!active && open) {
        // Frame f is the first silent one and so the exclusive end: activity in frames 30 to 49
        // closes at 50 with 20 frames, just long enough. A shorter run is forgotten.
        if (f - *open >= kShortestTurnFrames) runs.push_back({*open, slot, f});
        open.reset();
      }
    }
  }
  // Must come before open_runs, which measures and ends the open runs at this position.
  engine.frames_consumed = std::max(engine.frames_consumed, n);
  // A run still open may have started before one that closed among these
  // frames: ordinals go by the turns' starts, closed or open, so they do
  // not depend on how many frames each call brings.
  std::vector<Run> turns = open_runs(engine);
  turns.insert(turns.end(), runs.begin(), runs.end());
  assign_ordinals(engine, pieces_of(engine, std::move(turns)));
  std::vector<TurnPiece> pieces = pieces_of(engine, std::move(runs));
  // Closed pieces are only ever appended, because sent_closed_count is an index into this list.
  // They are in order of start within one call, not across calls.
  engine.closed_pieces.insert(engine.closed_pieces.end(), pieces.begin(), pieces.end());
}

std::vector<TurnPiece> open_turn_pieces(const LiveNamesEngine& engine) {
  return pieces_of(engine, open_runs(engine));
}

void map_turn_to_session(const std::vector<TimeAnchor>& anchors, std::uint8_t slot, double start_s,
                         double end_s, std::vector<TurnPiece>& out) {
  std::vector<double> breaks{start_s};
  for (const TimeAnchor& anchor : anchors) {
    const double at = static_cast<double>(anchor.sample_pos) / kSampleRate;
    // Strict on both sides: an anchor exactly at the start or end of the turn would add an empty
    // piece.
    if (at > start_s && at < end_s) breaks.push_back(at);
  }
  breaks.push_back(end_s);
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    const auto [start, end] = map_piece(anchors, breaks[i], breaks[i + 1]);
    out.push_back({start, slot, end});
  }
}

void assign_ordinals(LiveNamesEngine& engine, const std::vector<TurnPiece>& pieces) {
  for (const TurnPiece& piece : pieces) {
    if (!engine.ordinals.contains(piece.speaker)) {
      // Ordinals are not taken back, so the size plus one is a number not yet in use, starting at
      // 1. A slot keeps its number for the life of the engine.
      const auto next = static_cast<std::uint32_t>(engine.ordinals.size() + 1);
      engine.ordinals.emplace(piece.speaker, next);
    }
  }
}

// Collects a slot's audio across its turns and returns the full windows. With windows of 160000
// samples, 100000 give none; 230000 more give two and leave 10000 waiting.
std::vector<std::vector<float>> feed_slot_window(
    std::map<std::uint8_t, std::vector<float>>& pending, std::uint8_t slot,
    std::span<const float> samples) {
  auto& held = pending[slot];
  held.insert(held.end(), samples.begin(), samples.end());
  std::vector<std::vector<float>> windows;
  std::size_t taken = 0;
  while (held.size() - taken >= kWindowSamples) {
    const auto from = held.begin() + static_cast<std::ptrdiff_t>(taken);
    windows.emplace_back(from, from + static_cast<std::ptrdiff_t>(kWindowSamples));
    taken += kWindowSamples;
  }
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
  return windows;
}

std::expected<std::vector<float>, std::string> embed_window(SlotEncoder& encoder,
                                                            std::span<const float> window) {
  std::vector<std::int16_t> pcm(window.size());
  std::transform(window.begin(), window.end(), pcm.begin(), to_pcm);
  auto embedding = encoder.encode(pcm);
  if (!embedding) return embedding;
  // One NaN would leave the slot's centroid unusable for the rest of the
  // recording.
  if (!std::all_of(embedding->begin(), embedding->end(),
                   [](float v) { return std::isfinite(v); })) {
    return std::unexpected(std::string("embedding is not finite"));
  }
  return embedding;
}

void live_names_step(LiveNamesEngine& engine) {
  const auto& activity = engine.diarizer->activity();
  const std::uint64_t n = activity.size();
  if (!engine.encoder) {
    // Frames that pass without an encoder count as read, since no audio is buffered for them.
    engine.next_embed_frame = std::max(engine.next_embed_frame, n);
    return;
  }
  bool embedded = false;
  for (std::uint64_t m = engine.next_embed_frame; m < n; ++m) {
    const std::uint8_t bits = activity[m];
    // Clearing the lowest set bit leaves zero when one slot speaks: 0b0010 gives 0, and the
    // trailing zero count names slot 1. 0b0011 leaves 0b0010, so two speak and the frame would
    // blur a voice.
    if (bits == 0 || (bits & (bits - 1)) != 0) continue;  // silence or overlap
    const auto slot = static_cast<std::uint8_t>(std::countr_zero(bits));
    const std::uint64_t first = m * kFrameSamples;
    // The frame must lie wholly inside the buffer, whose first sample is number audio_base. The
    // first test also keeps the subtraction in the second from wrapping.
    if (first < engine.audio_base ||
        first - engine.audio_base + kFrameSamples > engine.audio.size()) {
      continue;
    }
    const std::span<const float> frame(engine.audio.data() + (first - engine.audio_base),
                                       kFrameSamples);
    for (const auto& window : feed_slot_window(engine.pending_windows, slot, frame)) {
      auto embedding = embed_window(*engine.encoder, window);
      if (!embedding) {
        TAMSU_WARN(kEngineLog, "live speakers: embed window for slot {}: {}", slot,
                   embedding.error());
        // The window has already left pending_windows, so its audio is not tried again; the slot
        // goes on with its next window.
        continue;
      }
      engine.embeddings[slot].push_back(*std::move(embedding));
      engine.embeddings_count += 1;
      embedded = true;
    }
  }
  engine.next_embed_frame = std::max(engine.next_embed_frame, n);
  const std::uint64_t covered = n * kFrameSamples;
  // Drops the audio of the frames just read and keeps what the diarizer has not covered: of 8100
  // samples with 50 frames of 160, 100 stay. Frames can also reach past the buffer when the last
  // one is partial, hence the minimum; audio_base moves by what was really removed.
  if (covered > engine.audio_base) {
    const auto drop = std::min<std::uint64_t>(covered - engine.audio_base, engine.audio.size());
    engine.audio.erase(engine.audio.begin(),
                       engine.audio.begin() + static_cast<std::ptrdiff_t>(drop));
    engine.audio_base += drop;
  }
  // Centroids change only with a new embedding, so without one the assignments stay as they are.
  if (!embedded) return;
  SlotCentroids centroids;
  for (const auto& [slot, vectors] : engine.embeddings) {
    if (auto centroid = unit_centroid(vectors)) centroids.emplace(slot, *std::move(centroid));
  }
  // Taken after the encoding is done, so that other users of the voice list do not wait for the
  // encoder.
  std::lock_guard lock(engine.voiceprints->mutex);
  engine.assignments = name_slots(centroids, engine.voiceprints->entries, engine.assignments);
}

// Returns the changes since the update before, or nothing if there are none. A returned update
// counts as sent: if the caller drops it, its closed turns come again only with the next full one.
std::optional<LiveSpeakersUpdate> build_live_update(LiveNamesEngine& engine) {
  std::vector<TurnPiece> open = open_turn_pieces(engine);
  // Has to precede current_labels, which covers just the slots that have an ordinal.
  assign_ordinals(engine, open);
  std::map<std::uint8_t, SlotLabel> labels = current_labels(engine);
  // The count test lets the first update out even when there are no turns yet.
  if (engine.updates_count > 0 && engine.closed_pieces.size() <= engine.sent_closed_count &&
      same_pieces(open, engine.prev_open) && labels == engine.prev_labels) {
    return std::nullopt;
  }
  LiveSpeakersUpdate update;
  update.track = engine.track;
  // The count is taken before this update is added, so counts 0, 30 and 60 make the 1st, 31st and
  // 61st update full.
  update.full = engine.updates_count % kFullUpdateEvery == 0;
  const std::size_t from = update.full ? 0 : engine.sent_closed_count;
  for (const auto& [slot, label] : labels) {
    SlotUpdate slot_update{{}, {}, label, slot};
    for (std::size_t i = from; i < engine.closed_pieces.size(); ++i) {
      const TurnPiece& piece = engine.closed_pieces[i];
      if (piece.speaker == slot) slot_update.turns.emplace_back(piece.start_s, piece.end_s);
    }
    // Open pieces are sent whole in partial updates too, since their ends move; the closed turns
    // above start at the first one not yet sent.
    for (const TurnPiece& piece : open) {
      if (piece.speaker == slot) slot_update.open.emplace_back(piece.start_s, piece.end_s);
    }
    update.tracks.push_back(std::move(slot_update));
  }
  engine.updates_count += 1;
  engine.sent_closed_count = engine.closed_pieces.size();
  engine.prev_open = std::move(open);
  engine.prev_labels = std::move(labels);
  return update;
}

std::optional<LiveSpeakersUpdate> reset_naming_without_voiceprints(LiveNamesEngine& engine) {
  if (!drop_naming_without_voiceprints(engine)) return std::nullopt;
  return build_live_update(engine);
}

// Also catches naming dropped inside a feed: reset_naming_without_voiceprints then finds nothing
// left to drop, but the labels differ from those last sent. Before the first update there is
// nothing to correct.
std::optional<LiveSpeakersUpdate> relabel_after_voice_edits(LiveNamesEngine& engine) {
  if (engine.updates_count == 0 || current_labels(engine) == engine.prev_labels)
    return std::nullopt;
  return build_live_update(engine);
}

// Describes the recording so far from the full list of turns and leaves the record of what was
// sent alone, so it can be called between updates.
records::Overlay build_live_overlay(LiveNamesEngine& engine, std::optional<std::string> failure) {
  std::vector<TurnPiece> open = open_turn_pieces(engine);
  assign_ordinals(engine, open);
  std::vector<TurnPiece> turns = engine.closed_pieces;
  turns.insert(turns.end(), open.begin(), open.end());
  // A long turn that closes late stands behind shorter ones that began after it, so the joined
  // list needs sorting by session time.
  std::stable_sort(turns.begin(), turns.end(), [](const TurnPiece& a, const TurnPiece& b) {
    if (const auto order = std::strong_order(a.start_s, b.start_s); order != 0) return order < 0;
    return a.speaker < b.speaker;
  });

  records::Overlay overlay;
  overlay.diarizer = "nemotron";
  overlay.model = kLiveDiarizerModel;
  overlay.mode = "streaming";
  overlay.load_seconds = engine.diarizer_load_s;
  overlay.audio_seconds = engine.audio_seconds();
  overlay.origin_s = 0;
  overlay.updates = engine.updates_count;
  std::set<std::uint8_t> speakers;
  for (const TurnPiece& turn : turns) {
    speakers.insert(turn.speaker);
    overlay.turns.push_back({turn.speaker, turn.start_s, turn.end_s});
  }
  overlay.speakers = static_cast<std::uint32_t>(speakers.size());
  const FirstTurnTracker& tracker = engine.first_turn_tracker;
  if (tracker.latency_frames > 0) {
    overlay.first_label_latency_mean_s =
        tracker.latency_sum_s / static_cast<double>(tracker.latency_frames);
  }
  overlay.failure = std::move(failure);

  std::vector<VoiceEntry> voices;
  {
    // The list is copied under the lock, so the names below come from one state of it and the lock
    // is held briefly.
    std::lock_guard lock(engine.voiceprints->mutex);
    voices = engine.voiceprints->entries;
  }
  for (const auto& [slot, ordinal] : engine.ordinals) {
    records::OverlayName name{slot, ordinal, std::nullopt};
    if (const auto held = engine.assignments.find(slot);
        held != engine.assignments.end() && held->second.voiceprint < voices.size() &&
        !voice_removed(voices[held->second.voiceprint])) {
      name.voice_id = voices[held->second.voiceprint].id;
    }
    overlay.names.push_back(std::move(name));
  }
  std::stable_sort(overlay.names.begin(), overlay.names.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });

  for (const auto& [slot, frames] : tracker.first_turn) {
    // Unlike the turns, a first turn is not cut at anchors: its start and end are placed
    // separately, which gives one entry per slot.
    const auto [start, end] =
        map_piece(engine.anchors, static_cast<double>(frames.first) / kActivityFramesPerSecond,
                  static_cast<double>(frames.second) / kActivityFramesPerSecond);
    overlay.first_turns.push_back({slot, start, end});
  }
  std::stable_sort(
      overlay.first_turns.begin(), overlay.first_turns.end(),
      [](const auto& a, const auto& b) { return std::strong_order(a.start_s, b.start_s) < 0; });
  // Zero means an encoder is there but has finished no window; without an encoder, or once naming
  // was dropped, the field stays unset.
  if (engine.encoder) overlay.embeddings = engine.embeddings_count;
  return overlay;
}

// For a failure that has no engine to describe: it carries just the fixed fields, the model and
// the reason.
records::Overlay failure_overlay(std::string model, std::string failure) {
  records::Overlay overlay;
  overlay.diarizer = "nemotron";
  overlay.model = std::move(model);
  overlay.mode = "streaming";
  overlay.failure = std::move(failure);
  return overlay;
}

}  // namespace tamsu::live_speakers
