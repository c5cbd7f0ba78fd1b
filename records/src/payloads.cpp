/*
 * Builds the JSON strings for recorder state, running jobs and the live view of who is speaking.
 * For the live view, known_voices first turns voiceprints and contacts into a lookup list,
 * build_live_names_view combines it with the overlays and transcript, and
 * serialize_live_names_view writes the result. Names are resolved while building, so the writers
 * just choose which keys to emit. An absent snapshot or view is written as the JSON value null,
 * not as an empty string.
 */
#include "tamsu/records/payloads.hpp"

#include <algorithm>
#include <set>

#include "tamsu/common/utf8.hpp"

namespace tamsu::records {
namespace {

using json::Writer;

// Indexed by the numeric value of AiJob's kind, so the order must follow that enum, and a new kind
// needs a name here or the lookup runs past the end.
constexpr std::string_view kJobKindNames[] = {"summary", "chapters"};

// Payloads hold no paths the writer checks, so writing cannot fail.
template <class T, class Fn>
std::string write_compact(const T& record, Fn&& write) {
  auto bytes = json::write_json_compact(record, write);
  return bytes ? std::move(*bytes) : std::string("null");
}

// The folder's name, or empty when it has none or it is not UTF-8.
std::string session_id_of(const std::filesystem::path& root) {
  // Trailing slashes are removed first because filename() is empty for a path that ends in one:
  // /a/s1// gives s1. The loop stops at one character so that the root path stays a slash, which
  // then yields an empty id.
  std::string native = root.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::filesystem::path trimmed(native);
  std::string name = trimmed.filename().native();
  if (name.empty() || name == ".." || name == "/" || !common::is_valid_utf8(name)) return {};
  return name;
}

void write_snapshot(Writer& w, const RecordingSnapshot& snapshot) {
  w.begin_object();
  w.member("state", recorder_state_label(snapshot.state));
  w.member("session_id", session_id_of(snapshot.session_root));
  // The full path goes through utf8_lossy so that it can always be written, whereas session_id is
  // left empty when the folder name is not valid UTF-8.
  w.member("session_root", common::utf8_lossy(snapshot.session_root.native()));
  w.member("started_at_unix_seconds", snapshot.started_at_unix_seconds);
  w.member("recorded_ms", snapshot.recorded_ms);
  w.key("clock_running_since_unix_ms");
  // A time is given just while recording with the clock not held; null tells the receiver that
  // recorded_ms is standing still. The time is when recorded_ms was read, not when recording
  // began, so 5000 read at 100000 stands for 7000 at 102000. A negative time is raised to 0.
  if (snapshot.state == RecorderState::Recording && !snapshot.clock_held) {
    w.write_i64(std::max<std::int64_t>(snapshot.recorded_ms_read_at_unix_ms, 0));
  } else {
    w.write_null();
  }
  w.member("live_mode_label", snapshot.live_mode_label);
  w.member("single_local_speaker", snapshot.single_local_speaker);
  w.end_object();
}

void write_slot(Writer& w, const LiveNameSlot& slot) {
  w.begin_object();
  w.member("slot", slot.slot);
  serialize_span_list(w, "turns", slot.turns);
  w.key("name");
  w.begin_object();
  // The name object has one of two shapes: voice_id with display_name for a recognised voice, or
  // ordinal alone. A receiver can tell them apart by whether voice_id is present.
  if (slot.name.voice_id) {
    w.member("voice_id", *slot.name.voice_id);
    w.member("display_name", slot.name.display_name);
  } else {
    w.member("ordinal", slot.name.ordinal);
  }
  w.end_object();
  w.end_object();
}

void write_view(Writer& w, const LiveNamesView& view) {
  w.begin_object();
  serialize_live_names_overlay(w, "system", view.system);
  serialize_live_names_overlay(w, "mic", view.mic);
  w.member("single_local_speaker", view.single_local_speaker);
  w.key("lines");
  w.write_list(view.lines, [](Writer& out, const LiveNameLine& line) {
    out.begin_object();
    out.member("track", track_label(line.track));
    out.member("start_ms", line.start_ms);
    out.member("end_ms", line.end_ms);
    out.member("text", line.text);
    out.end_object();
  });
  w.end_object();
}

// Looks up the overlay's name entry for the slot, then the voice it refers to; the first match
// wins in both lists. A slot without an entry gets a default LiveName.
LiveName name_for_slot(const Overlay& overlay, std::uint32_t slot,
                       std::span<const KnownVoice> voices) {
  auto entry = std::find_if(overlay.names.begin(), overlay.names.end(),
                            [&](const OverlayName& name) { return name.slot == slot; });
  if (entry == overlay.names.end()) return LiveName{};
  if (entry->voice_id) {
    auto voice = std::find_if(voices.begin(), voices.end(), [&](const KnownVoice& known) {
      return known.voice_id == *entry->voice_id;
    });
    // The user's own voice is shown as Me whatever its stored name. The ordinal is set to 0
    // because write_slot doesn't write it when there is a voice_id.
    if (voice != voices.end())
      return LiveName{voice->voice_id, voice->is_self ? "Me" : voice->name, 0};
  }
  // Also reached when the entry has a voice_id that is not in voices, for example after that voice
  // was removed; the slot then falls back to its number.
  return LiveName{std::nullopt, {}, entry->ordinal};
}

}  // namespace

std::string serialize_recording_snapshot(const std::optional<RecordingSnapshot>& snapshot) {
  if (!snapshot) return "null";
  return write_compact(*snapshot, write_snapshot);
}

std::string serialize_recording_snapshot_event(const std::optional<RecordingSnapshot>& snapshot) {
  return serialize_recording_snapshot(snapshot);
}

// Takes the whole list of jobs and writes an array, so no jobs gives [] rather than null.
std::string serialize_ai_job(std::span<const AiJob> jobs) {
  return write_compact(jobs, [](Writer& w, std::span<const AiJob> list) {
    w.write_list(list, [](Writer& out, const AiJob& job) {
      out.begin_object();
      out.member("session_id", job.session_id);
      out.member("kind", kJobKindNames[static_cast<size_t>(job.kind)]);
      out.member("started_at_unix_seconds", job.started_at_unix_seconds);
      out.end_object();
    });
  });
}

// Decides by name: the linked contact's display name replaces the voiceprint's own, and a contact
// id that matches no contact leaves the voiceprint's name in use. After trimming, the name must be
// the two letters of me in any case, so " ME " matches and Mel does not.
bool is_own_voice(const Voiceprint& voiceprint, std::span<const Contact> contacts) {
  std::string_view name = voiceprint.display_name;
  if (voiceprint.contact_id) {
    const auto contact = std::find_if(contacts.begin(), contacts.end(), [&](const Contact& c) {
      return c.id == *voiceprint.contact_id;
    });
    if (contact != contacts.end()) name = contact->display_name;
  }
  name = common::trim_white_space(name);
  // The length test comes first, which keeps the two index reads within the view.
  return name.size() == 2 && (name[0] == 'm' || name[0] == 'M') &&
         (name[1] == 'e' || name[1] == 'E');
}

// Keeps the order of the voiceprints and resolves ownership here, so later steps need no contacts.
std::vector<KnownVoice> known_voices(std::span<const Voiceprint> voiceprints,
                                     std::span<const Contact> contacts) {
  std::vector<KnownVoice> voices;
  voices.reserve(voiceprints.size());
  for (const Voiceprint& voiceprint : voiceprints) {
    voices.push_back({voiceprint.id, voiceprint.display_name, is_own_voice(voiceprint, contacts)});
  }
  return voices;
}

std::vector<LiveNameSlot> build_live_name_slots(const Overlay& overlay,
                                                std::span<const KnownVoice> voices) {
  // The set removes repeats and sorts, so slots come out by ascending speaker number. Turns by
  // speakers 3, 1, 3 give slot 1 with one turn and slot 3 with two. A speaker named in the overlay
  // without a turn gets no slot.
  std::set<std::uint32_t> speakers;
  for (const OverlayTurn& turn : overlay.turns) speakers.insert(turn.speaker);
  std::vector<LiveNameSlot> slots;
  slots.reserve(speakers.size());
  for (std::uint32_t speaker : speakers) {
    LiveNameSlot& slot = slots.emplace_back();
    slot.slot = speaker;
    for (const OverlayTurn& turn : overlay.turns) {
      if (turn.speaker == speaker) slot.turns.push_back(OverlaySpan{turn.start_s, turn.end_s});
    }
    slot.name = name_for_slot(overlay, speaker, voices);
  }
  return slots;
}

std::vector<LiveNameLine> build_live_name_lines(
    const SessionTranscript& transcript,
    const std::unordered_map<std::uint32_t, std::uint32_t>& chunk_starts_ms) {
  std::vector<LiveNameLine> lines;
  for (const ChunkTranscript& chunk : transcript.chunks) {
    auto start = chunk_starts_ms.find(chunk.chunk_index);
    // Segment times count from the start of their chunk, so the chunk's start is added: 500 in a
    // chunk starting at 60000 becomes 60500. A chunk missing from the map is treated as starting
    // at 0. The 64-bit offset makes the sum 64-bit too.
    std::uint64_t offset = start == chunk_starts_ms.end() ? 0 : start->second;
    for (const TrackTranscript& track : chunk.tracks) {
      Track live_track = track.track == TranscriptTrack::System ? Track::System : Track::Mic;
      for (const Segment& segment : track.segments) {
        std::string_view text = common::trim_white_space(segment.text);
        // Segments with nothing but white space give no line.
        if (text.empty()) continue;
        lines.push_back(LiveNameLine{live_track, segment.start_ms + offset, segment.end_ms + offset,
                                     std::string(text)});
      }
    }
  }
  // Puts lines from both tracks and different chunks in one time order. The sort is stable, so
  // lines with equal starts keep their chunk, track and segment order and the output is the same
  // on repeated calls.
  std::stable_sort(lines.begin(), lines.end(), [](const LiveNameLine& a, const LiveNameLine& b) {
    return a.start_ms < b.start_ms;
  });
  return lines;
}

// Each input may be absent, which leaves its list empty; the view is still returned, so null is
// written just when the caller passes no view at all.
LiveNamesView build_live_names_view(const LiveNamesInputs& inputs) {
  LiveNamesView view;
  if (inputs.system_overlay)
    view.system = build_live_name_slots(*inputs.system_overlay, inputs.voices);
  if (inputs.mic_overlay) view.mic = build_live_name_slots(*inputs.mic_overlay, inputs.voices);
  view.single_local_speaker = inputs.single_local_speaker;
  if (inputs.transcript)
    view.lines = build_live_name_lines(*inputs.transcript, inputs.chunk_starts_ms);
  return view;
}

void serialize_live_names_overlay(Writer& w, std::string_view key,
                                  const std::vector<LiveNameSlot>& slots) {
  w.key(key);
  w.write_list(slots, write_slot);
}

std::string serialize_live_names_view(const std::optional<LiveNamesView>& view) {
  if (!view) return "null";
  return write_compact(*view, write_view);
}

}  // namespace tamsu::records
