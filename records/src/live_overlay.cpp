/*
 * Stores one speaker overlay per track as a JSON file in the session folder, and reads and removes
 * those files. Writing encodes the overlay, takes the session lock, seals the bytes if the folder
 * calls for it and replaces the file atomically; reading goes the other way and treats any failure
 * as having no overlay. The field tables drive the reading side, while the writing side spells out
 * its keys by hand, so the two must be changed together. The list serializers are also usable on
 * their own for other payloads.
 */
#include "tamsu/records/live_overlay.hpp"

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The enumerators are positions in the field table below. read_record hands its callback such a
// position, so a field added or moved in one must be added or moved in the other, or values land
// in the wrong member. The same holds for the other two pairs.
enum TurnField : size_t { kSpeaker, kStart, kEnd };
constexpr Field kTurnFields[] = {{"speaker"}, {"start_s"}, {"end_s"}};
constexpr RecordSpec kTurnSpec{"OverlayTurn", kTurnFields};

enum NameField : size_t { kSlot, kOrdinal, kVoiceId };
constexpr Field kNameFields[] = {{"slot"}, {"ordinal"}, {"voice_id", Presence::Optional}};
constexpr RecordSpec kNameSpec{"OverlayName", kNameFields};

enum OverlayField : size_t {
  kDiarizer,
  kModel,
  kMode,
  kLoadSeconds,
  kAudioSeconds,
  kOriginS,
  kUpdates,
  kSpeakers,
  kLatency,
  kFailure,
  kTurns,
  kFirstTurns,
  kNames,
  kEmbeddings,
};
// Optional marks the members that write_overlay leaves out when unset, so the reader has to accept
// their absence. Defaulted lists are written even when empty, but a file without them still reads
// and gives empty lists.
constexpr Field kOverlayFields[] = {
    {"diarizer"},
    {"model"},
    {"mode"},
    {"load_seconds", Presence::Optional},
    {"audio_seconds"},
    {"origin_s"},
    {"updates"},
    {"speakers"},
    {"first_label_latency_mean_s", Presence::Optional},
    {"failure", Presence::Optional},
    {"turns", Presence::Defaulted},
    {"first_turns", Presence::Defaulted},
    {"names", Presence::Defaulted},
    {"embeddings", Presence::Optional},
};
constexpr RecordSpec kOverlaySpec{"Overlay", kOverlayFields};

// Appends to the vector, so the caller passes an empty one. The reference to the new turn stays
// valid while its fields are read because nothing else is appended until that record is done.
void read_turns(Reader& r, std::vector<OverlayTurn>& turns) {
  r.read_list([&] {
    OverlayTurn& turn = turns.emplace_back();
    r.read_record(kTurnSpec, [&](size_t field) {
      switch (field) {
        case kSpeaker:
          turn.speaker = r.read_u32();
          break;
        case kStart:
          turn.start_s = r.read_f64();
          break;
        case kEnd:
          turn.end_s = r.read_f64();
          break;
      }
    });
  });
}

void read_names(Reader& r, std::vector<OverlayName>& names) {
  r.read_list([&] {
    OverlayName& name = names.emplace_back();
    r.read_record(kNameSpec, [&](size_t field) {
      switch (field) {
        case kSlot:
          name.slot = r.read_u32();
          break;
        case kOrdinal:
          name.ordinal = r.read_u32();
          break;
        case kVoiceId:
          // Both an absent voice_id and an explicit null end up as nullopt.
          name.voice_id = r.read_optional([&] { return r.read_string(); });
          break;
      }
    });
  });
}

// The order of the calls is the order of the keys in the file. Unset optionals are skipped, not
// written as null; a name list or turn list with no entries is written as [].
void write_overlay(Writer& w, const Overlay& overlay) {
  w.begin_object();
  w.member("diarizer", overlay.diarizer);
  w.member("model", overlay.model);
  w.member("mode", overlay.mode);
  if (overlay.load_seconds) w.member("load_seconds", *overlay.load_seconds);
  w.member("audio_seconds", overlay.audio_seconds);
  w.member("origin_s", overlay.origin_s);
  w.member("updates", overlay.updates);
  w.member("speakers", overlay.speakers);
  if (overlay.first_label_latency_mean_s) {
    w.member("first_label_latency_mean_s", *overlay.first_label_latency_mean_s);
  }
  if (overlay.failure) w.member("failure", *overlay.failure);
  serialize_overlay_turn(w, "turns", overlay.turns);
  serialize_overlay_turn(w, "first_turns", overlay.first_turns);
  serialize_overlay_name(w, overlay.names);
  if (overlay.embeddings) w.member("embeddings", *overlay.embeddings);
  w.end_object();
}

// Goes by key name, so members may come in another order than write_overlay gives them.
void read_overlay(Reader& r, Overlay& overlay) {
  r.read_record(kOverlaySpec, [&](size_t field) {
    switch (field) {
      case kDiarizer:
        overlay.diarizer = r.read_string();
        break;
      case kModel:
        overlay.model = r.read_string();
        break;
      case kMode:
        overlay.mode = r.read_string();
        break;
      case kLoadSeconds:
        overlay.load_seconds = r.read_optional([&] { return r.read_f64(); });
        break;
      case kAudioSeconds:
        overlay.audio_seconds = r.read_f64();
        break;
      case kOriginS:
        overlay.origin_s = r.read_f64();
        break;
      case kUpdates:
        overlay.updates = r.read_u32();
        break;
      case kSpeakers:
        overlay.speakers = r.read_u32();
        break;
      case kLatency:
        overlay.first_label_latency_mean_s = r.read_optional([&] { return r.read_f64(); });
        break;
      case kFailure:
        overlay.failure = r.read_optional([&] { return r.read_string(); });
        break;
      case kTurns:
        read_turns(r, overlay.turns);
        break;
      case kFirstTurns:
        read_turns(r, overlay.first_turns);
        break;
      case kNames:
        read_names(r, overlay.names);
        break;
      case kEmbeddings:
        overlay.embeddings = r.read_optional([&] { return r.read_u32(); });
        break;
    }
  });
}

}  // namespace

// The track label is part of the name, so the two tracks of a session do not overwrite each other:
// the microphone gets live_speakers.mic.json. Writing, reading and removal all build the name here
// and must go on sharing it.
std::string live_speakers_file_name(Track track) {
  return fmt::format("live_speakers.{}.json", track_label(track));
}

// The key is a parameter because an overlay holds two lists of this shape, turns and first_turns.
// The writer must be inside an open object when this is called.
void serialize_overlay_turn(Writer& w, std::string_view key,
                            const std::vector<OverlayTurn>& turns) {
  w.key(key);
  w.write_list(turns, [](Writer& out, const OverlayTurn& turn) {
    out.begin_object();
    out.member("speaker", turn.speaker);
    out.member("start_s", turn.start_s);
    out.member("end_s", turn.end_s);
    out.end_object();
  });
}

void serialize_overlay_name(Writer& w, const std::vector<OverlayName>& names) {
  w.key("names");
  w.write_list(names, [](Writer& out, const OverlayName& name) {
    out.begin_object();
    out.member("slot", name.slot);
    out.member("ordinal", name.ordinal);
    if (name.voice_id) out.member("voice_id", *name.voice_id);
    out.end_object();
  });
}

void serialize_span_list(Writer& w, std::string_view key, const std::vector<OverlaySpan>& spans) {
  w.key(key);
  w.write_list(spans, [](Writer& out, const OverlaySpan& span) {
    out.begin_object();
    out.member("start_s", span.start_s);
    out.member("end_s", span.end_s);
    out.end_object();
  });
}

json::Result<std::string> encode_overlay(const Overlay& overlay) {
  return json::write_json_compact(overlay, write_overlay);
}

// A repeated key, trailing text or a null for a plain number is an error, so a damaged file does
// not give a half-filled overlay.
json::Result<Overlay> decode_overlay(std::string_view bytes) {
  return json::read_json_record<Overlay>(bytes, read_overlay);
}

// Encoding comes first, so an overlay that cannot be encoded fails before the lock is taken and
// leaves an existing file untouched. That failure is reported as InvalidData with the path, in the
// same error type as the file errors.
std::expected<void, syncsafe::IoError> write_live_speakers_overlay(
    const std::filesystem::path& session_folder, Track track, const Overlay& overlay) {
  std::filesystem::path path = session_folder / live_speakers_file_name(track);
  auto bytes = encode_overlay(overlay);
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), path));
  }
  // Held from before sealing until the file is in place, so a concurrent
  // sealing of the folder cannot slip between the two.
  auto guard = sealfile::lock_session_for_path(path);
  auto sealed = sealfile::seal_bytes_for_path(path, syncsafe::as_bytes(*bytes));
  // A failed sealing stops here. Falling through to the last line would put the plain bytes on
  // disk in a folder that is meant to be sealed.
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Sealing succeeds in two ways: with bytes, which are written in place of the JSON, or with an
  // empty optional, in which case the JSON itself is written. The guard is released after
  // write_atomic has returned.
  if (*sealed) return syncsafe::write_atomic(path, **sealed);
  return syncsafe::write_atomic(path, syncsafe::as_bytes(*bytes));
}

// A missing file, a failed read and a text that does not decode all give nullopt, so the caller
// cannot tell them apart. The read goes through sealfile because the writer may have stored sealed
// bytes.
std::optional<Overlay> read_live_speakers_overlay(const std::filesystem::path& session_folder,
                                                  Track track) {
  auto bytes = sealfile::read_session_file(session_folder / live_speakers_file_name(track));
  if (!bytes) return std::nullopt;
  auto overlay = decode_overlay(syncsafe::as_text(*bytes));
  if (!overlay) return std::nullopt;
  return std::move(*overlay);
}

// Each track is tried on its own, and a failure is logged instead of returned, so one stuck file
// does not keep the other. A missing file is the wanted end state and stays quiet, which makes
// repeated calls harmless.
void remove_live_name_overlays(const std::filesystem::path& session_folder) {
  for (const Track track : {Track::System, Track::Mic}) {
    const std::string name = live_speakers_file_name(track);
    auto removed = syncsafe::remove_file_retrying(session_folder / name);
    if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound) {
      // The session folder's name, not its full path, which holds the
      // user's home folder.
      TAMSU_WARN("tamsu::records", "live speakers: remove {}: {}",
                 (session_folder.filename() / name).string(), removed.error().display());
    }
  }
}

}  // namespace tamsu::records
