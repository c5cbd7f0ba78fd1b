// The one error that crosses the command boundary. Handlers report failures
// with it; the dispatcher turns it into the record the interface receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::app {

// The kind names travel in the `kind` field of the error record, so they are
// part of the wire format.
enum class AppErrorKind : std::uint8_t {
  NotRecording,
  AlreadyRecording,
  SessionNotFound,
  Recording,
  Transcript,
  Provider,
  Io,
  Config,
  ModelMissing,
  VaultLocked,
  AiJobBusy,
  PreviousRecordingClosing,
  TrackFileOpen,
  // A tag that sessions still carry, deleted without force.
  TagInUse,
  // An edit of a session that is being recorded, finalized or transcribed.
  SessionBusy,
};

struct AppError {
  AppErrorKind kind = AppErrorKind::Config;
  // The payload of the text kinds; `size` for ModelMissing.
  std::string text;
  // TrackFileOpen only.
  std::string track;
  std::string dir;
  std::string reason;

  static AppError of(AppErrorKind kind, std::string text = {}) {
    AppError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  static AppError not_recording() { return of(AppErrorKind::NotRecording); }
  static AppError already_recording() { return of(AppErrorKind::AlreadyRecording); }
  static AppError session_not_found(std::string id) {
    return of(AppErrorKind::SessionNotFound, std::move(id));
  }
  static AppError recording(std::string t) { return of(AppErrorKind::Recording, std::move(t)); }
  static AppError transcript(std::string t) { return of(AppErrorKind::Transcript, std::move(t)); }
  static AppError provider(std::string t) { return of(AppErrorKind::Provider, std::move(t)); }
  static AppError io(std::string t) { return of(AppErrorKind::Io, std::move(t)); }
  static AppError config(std::string t) { return of(AppErrorKind::Config, std::move(t)); }
  static AppError model_missing(std::string size) {
    return of(AppErrorKind::ModelMissing, std::move(size));
  }
  static AppError vault_locked() { return of(AppErrorKind::VaultLocked); }
  static AppError ai_job_busy() { return of(AppErrorKind::AiJobBusy); }
  static AppError previous_recording_closing() {
    return of(AppErrorKind::PreviousRecordingClosing);
  }
  static AppError tag_in_use(std::string t) { return of(AppErrorKind::TagInUse, std::move(t)); }
  // The session id rides along for the logs; the message is fixed.
  static AppError session_busy(std::string id) {
    return of(AppErrorKind::SessionBusy, std::move(id));
  }
  static AppError track_file_open(std::string track, std::string dir, std::string reason) {
    AppError e = of(AppErrorKind::TrackFileOpen);
    e.track = std::move(track);
    e.dir = std::move(dir);
    e.reason = std::move(reason);
    return e;
  }

  bool operator==(const AppError&) const = default;
};

// The text of SessionBusy, its message and the user's sentence alike.
inline constexpr std::string_view kSessionBusyText =
    "This session is being recorded, finalized or transcribed — try again once it is done.";

// "NotRecording", "SessionNotFound", ...
std::string_view app_error_kind_name(AppErrorKind kind);
// "TAMSU-E001", ...
std::string_view app_error_code(AppErrorKind kind);

// The display text (the record's `message`).
std::string fmt_app_error(const AppError& error);
// The sentence written for the user (the record's `friendly`).
std::string friendly_message(const AppError& error);
// The kind name with its payload, for developers' logs.
std::string app_error_debug(const AppError& error);

// How an error text or a log line shows a value that came from outside (a
// session id, a command name, a setting): whole when it is short, else its
// first 120 characters followed by "… (1048576 bytes)" with its full size,
// so a huge argument never makes a huge answer or log line.
inline constexpr std::size_t kEchoedArgumentChars = common::kEchoedTextChars;
std::string echo_argument(std::string_view text);

// The start of a refused session id's message, "invalid session id: {id}"
// with the id echoed cut; its friendly text shows the id as given.
// What follows this in an I/O failure's text is what the work did before it
// failed ("2 session(s), 12000 bytes freed" for a clearing of raw audio); the
// user's sentence keeps it after the cause's. The library's clearing writes
// it (`library::kClearedBeforeIt`, held equal where the library's commands
// are built).
inline constexpr std::string_view kDoneBeforeItMarker = "; cleared before it: ";
inline constexpr std::string_view kInvalidSessionIdText = "invalid session id: ";

// No error a call answers with is longer than this, whatever its texts
// carry: each text of it is cut (with its size) to kMaxErrorTextBytes, and
// shorter where JSON's escapes would still make it too long.
inline constexpr std::size_t kMaxErrorAnswerBytes = 1000;
inline constexpr std::size_t kMaxErrorTextBytes = 400;

// Logs "command error [{code}] {message}" and returns the record
// {code, friendly, kind, message} (keys sorted) as the call's error value,
// its texts cut to stay under kMaxErrorAnswerBytes.
json::JsonValue serialize_command_error(const AppError& error);
// A plain error text cut the same way, for the JSON string a call is
// rejected with.
std::string bounded_error_text(std::string_view text);

// An I/O error (sealed-file errors arrive in this form too), with its
// display text: "No such file or directory (os error 2)".
AppError app_error_from_io(const syncsafe::IoError& error);
// A JSON reader or writer error, with its position when it has one.
AppError app_error_from_json(const json::JsonError& error);

}  // namespace tamsu::app
