/*
 * Gives an audio notice its outward forms: a JSON object for the interface, a one-line debug text,
 * and, for files that refuse audio, a message the user can act on. The notice wraps a variant, and
 * its index picks the kind and the name out of two parallel tables, while visitors add the fields
 * that belong to the payload. Both tables therefore have to follow the order of the variant's
 * alternatives.
 */
#include "tamsu/recording/audio_notice.hpp"

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::recording {
namespace {

// Writes the payload's members into an object that the caller has already opened and will close.
// The member names are part of the JSON the interface reads.
struct WriteFields {
  json::Writer& w;
  void operator()(const CodecDownshifted& n) const { w.member("mac_stem", n.mac_stem); }
  void operator()(const MicFailedOver& n) const {
    w.member("to", n.to);
    w.member("id", n.id);
  }
  void operator()(const ReconnectFailed& n) const {
    w.member("track", audio::capture_track_name(n.track));
  }
  void operator()(const CaptureFellBehind& n) const {
    w.member("track", audio::capture_track_name(n.track));
    w.member("lost_ms", n.lost_ms);
  }
  void operator()(const CaptureWriteFailed& n) const {
    w.member("track", audio::capture_track_name(n.track));
    w.member("reason", n.reason);
    w.member("folder", n.folder);
    w.member("message", n.message);
  }
  // Takes the payloads without an overload of their own, which add nothing beyond the kind. A
  // plain overload wins over this template, so a new payload with fields compiles without one but
  // loses its fields in the JSON.
  template <class Unit>
  void operator()(const Unit&) const {}
};

// Builds the debug text in the shape Name { field: value }; the doubled braces are fmt's escape
// for literal ones. Text such as device names and folders is quoted, so a quote mark inside it
// stays distinguishable from the end of the field.
struct DebugForm {
  std::string_view name;
  std::string operator()(const CodecDownshifted& n) const {
    return fmt::format("CodecDownshifted {{ mac_stem: {} }}", json::quote_for_message(n.mac_stem));
  }
  std::string operator()(const MicFailedOver& n) const {
    return fmt::format("MicFailedOver {{ to: {}, id: {} }}", json::quote_for_message(n.to), n.id);
  }
  std::string operator()(const ReconnectFailed& n) const {
    return fmt::format("ReconnectFailed {{ track: {} }}", audio::capture_track_name(n.track));
  }
  std::string operator()(const CaptureFellBehind& n) const {
    return fmt::format("CaptureFellBehind {{ track: {}, lost_ms: {} }}",
                       audio::capture_track_name(n.track), n.lost_ms);
  }
  // The user's message is left out here; track, reason and folder already identify the failure.
  std::string operator()(const CaptureWriteFailed& n) const {
    return fmt::format("CaptureWriteFailed {{ track: {}, reason: {}, folder: {} }}",
                       audio::capture_track_name(n.track), n.reason,
                       json::quote_for_message(n.folder));
  }
  template <class Unit>
  std::string operator()(const Unit&) const {
    return std::string(name);
  }
};

}  // namespace

// The index is used unchecked, so a new alternative needs an entry at the same position here and
// in name(). For example, a MicFailedOver has index 1 and gives "mic-failed-over".
std::string_view AudioNotice::kind() const {
  constexpr std::string_view kinds[] = {
      "codec-downshifted",      "mic-failed-over",       "mic-muted-externally",
      "mic-very-quiet",         "mic-retrying",          "mic-dead-air",
      "mic-held-by-call",       "mic-recovered",         "system-audio-lost",
      "system-audio-recovered", "reconnect-failed",      "capture-fell-behind",
      "capture-write-failed",   "capture-write-resumed", "mic-unmuted"};
  return kinds[value.index()];
}

std::string_view AudioNotice::name() const {
  constexpr std::string_view names[] = {
      "CodecDownshifted",   "MicFailedOver",        "MicMutedExternally", "MicVeryQuiet",
      "MicRetrying",        "MicDeadAir",           "MicHeldByCall",      "MicRecovered",
      "SystemAudioLost",    "SystemAudioRecovered", "ReconnectFailed",    "CaptureFellBehind",
      "CaptureWriteFailed", "CaptureWriteResumed",  "MicUnmuted"};
  return names[value.index()];
}

// The kind goes first and the fields follow in the same flat object, as in
// {"kind":"reconnect-failed","track":"Mic"}.
void write_audio_notice(json::Writer& writer, const AudioNotice& notice) {
  writer.begin_object();
  writer.member("kind", notice.kind());
  std::visit(WriteFields{writer}, notice.value);
  writer.end_object();
}

std::string audio_notice_json(const AudioNotice& notice) {
  return json::write_json_text(notice, write_audio_notice, json::Layout::Compact);
}

std::string debug_string(const AudioNotice& notice) {
  return std::visit(DebugForm{notice.name()}, notice.value);
}

// Turns a write error into a notice by choosing three parts: the reason code, what happened, and
// what to do. StorageFull in /p/s gives "disk-full" and "Tamsu cannot save this recording: the
// disk is full (/p/s). Free some space; ...". The folder named is the session's, not the path of
// the file that failed.
CaptureWriteFailed capture_write_failed(audio::CaptureTrack track,
                                        const audio::TrackWriteTrouble& trouble,
                                        const std::filesystem::path& session_dir) {
  using syncsafe::IoErrorKind;
  const std::string folder = session_dir.string();
  // The reason and the advice start with the values for an unrecognised error, so a case sets only
  // what differs. The read-only case keeps "Check the disk".
  CaptureWriteFailed notice{track, "disk-error", folder, {}};
  std::string what;
  std::string to_do = "Check the disk";
  switch (trouble.kind) {
    case IoErrorKind::StorageFull:
      notice.reason = "disk-full";
      what = fmt::format("the disk is full ({})", folder);
      to_do = "Free some space";
      break;
    case IoErrorKind::ReadOnlyFilesystem:
      notice.reason = "read-only";
      what = fmt::format("its disk can no longer be written to ({})", folder);
      break;
    case IoErrorKind::PermissionDenied:
      notice.reason = "no-permission";
      what = fmt::format("Tamsu may no longer write into its folder ({})", folder);
      to_do = "Check the folder's permissions";
      break;
    case IoErrorKind::FileTooLarge:
      notice.reason = "file-too-large";
      what = fmt::format("its files may not grow any further on this system ({})", folder);
      to_do = "Check the limits on file sizes";
      break;
    // Only here does the system's own error text reach the user, since no more specific wording
    // applies.
    default:
      what = fmt::format("the disk reports an error ({}) at {}", trouble.reason, folder);
      break;
  }
  notice.message = fmt::format(
      "Tamsu cannot save this recording: {}. {}; the recording goes on as soon as it can be saved.",
      what, to_do);
  return notice;
}

// Indexed by the enumerator's value, so the names must stay in the enum's order, counting from
// zero.
std::string_view recovery_action_name(RecoveryAction action) {
  constexpr std::string_view names[] = {"RestartSame", "TryNext", "RecordOnly"};
  return names[static_cast<std::size_t>(action)];
}

}  // namespace tamsu::recording
