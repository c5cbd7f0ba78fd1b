#include "tamsu/app/app_error.hpp"

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kErrorTarget = "tamsu::app::error";

struct KindInfo {
  std::string_view name;
  std::string_view code;
  bool warn;
};

KindInfo info(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::NotRecording:
      return {"NotRecording", "TAMSU-E001", false};
    case AppErrorKind::AlreadyRecording:
      return {"AlreadyRecording", "TAMSU-E002", false};
    case AppErrorKind::SessionNotFound:
      return {"SessionNotFound", "TAMSU-E003", true};
    case AppErrorKind::Recording:
      return {"Recording", "TAMSU-E010", true};
    case AppErrorKind::Transcript:
      return {"Transcript", "TAMSU-E011", true};
    case AppErrorKind::Provider:
      return {"Provider", "TAMSU-E012", true};
    case AppErrorKind::Io:
      return {"Io", "TAMSU-E013", true};
    case AppErrorKind::Config:
      return {"Config", "TAMSU-E014", true};
    case AppErrorKind::ModelMissing:
      return {"ModelMissing", "TAMSU-E016", false};
    case AppErrorKind::VaultLocked:
      return {"VaultLocked", "TAMSU-E017", false};
    case AppErrorKind::AiJobBusy:
      return {"AiJobBusy", "TAMSU-E019", false};
    case AppErrorKind::PreviousRecordingClosing:
      return {"PreviousRecordingClosing", "TAMSU-E020", false};
    case AppErrorKind::TrackFileOpen:
      return {"TrackFileOpen", "TAMSU-E021", true};
  }
  return {"Config", "TAMSU-E014", true};
}

}  // namespace

std::string_view app_error_kind_name(AppErrorKind kind) { return info(kind).name; }

std::string_view app_error_code(AppErrorKind kind) { return info(kind).code; }

std::string fmt_app_error(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::NotRecording:
      return "not recording";
    case AppErrorKind::AlreadyRecording:
      return "already recording";
    case AppErrorKind::SessionNotFound:
      return fmt::format("session not found: {}", e.text);
    case AppErrorKind::Recording:
      return fmt::format("recording: {}", e.text);
    case AppErrorKind::Transcript:
      return fmt::format("transcript: {}", e.text);
    case AppErrorKind::Provider:
      return fmt::format("provider: {}", e.text);
    case AppErrorKind::Io:
      return fmt::format("io: {}", e.text);
    case AppErrorKind::Config:
      return fmt::format("config: {}", e.text);
    case AppErrorKind::ModelMissing:
      return fmt::format("model missing: {}", e.text);
    case AppErrorKind::VaultLocked:
      return "vault is locked";
    case AppErrorKind::AiJobBusy:
      return "an AI task is already running";
    case AppErrorKind::PreviousRecordingClosing:
      return "previous recording is still closing";
    case AppErrorKind::TrackFileOpen:
      return fmt::format("recording: cannot open the {} track file in {}: {}", e.track, e.dir,
                         e.reason);
  }
  return {};
}

std::string friendly_message(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::NotRecording:
      return "No recording is in progress.";
    case AppErrorKind::AlreadyRecording:
      return "A recording is already in progress.";
    // The id stays out of the sentence: it means nothing to the user.
    case AppErrorKind::SessionNotFound:
      return "That meeting couldn't be found — it may have been deleted.";
    case AppErrorKind::Recording:
      return fmt::format("Something went wrong with the audio engine. {}", e.text);
    case AppErrorKind::Transcript:
      return fmt::format("Couldn't process the transcript. {}", e.text);
    case AppErrorKind::Provider:
      return fmt::format(
          "The AI provider request failed — check your API key, model, and network. {}", e.text);
    case AppErrorKind::Io:
      return fmt::format("A file couldn't be read or written. {}", e.text);
    case AppErrorKind::Config:
      return e.text;
    case AppErrorKind::ModelMissing:
      return fmt::format("The local Whisper model ({}) hasn't been downloaded yet.", e.text);
    case AppErrorKind::VaultLocked:
      return "The vault is locked. Unlock it to continue.";
    case AppErrorKind::AiJobBusy:
      return "Another AI task is still running. Wait for it to finish.";
    case AppErrorKind::PreviousRecordingClosing:
      return "The previous recording is still closing. Try again in a moment.";
    case AppErrorKind::TrackFileOpen:
      return fmt::format(
          "Recording didn't start: Tamsu couldn't create the {} file in {} ({}). Check that the "
          "drive "
          "holding your profile (Settings › Profile shows where it is) is connected and writable, "
          "then "
          "start again.",
          e.track == "system" ? "system audio" : "microphone", e.dir, e.reason);
  }
  return {};
}

std::string app_error_debug(const AppError& e) {
  std::string_view name = app_error_kind_name(e.kind);
  switch (e.kind) {
    case AppErrorKind::SessionNotFound:
    case AppErrorKind::Recording:
    case AppErrorKind::Transcript:
    case AppErrorKind::Provider:
    case AppErrorKind::Io:
    case AppErrorKind::Config:
      return fmt::format("{}({:?})", name, e.text);
    case AppErrorKind::ModelMissing:
      return fmt::format("{} {{ size: {:?} }}", name, e.text);
    case AppErrorKind::TrackFileOpen:
      return fmt::format("{} {{ track: {:?}, dir: {:?}, reason: {:?} }}", name, e.track, e.dir,
                         e.reason);
    default:
      return std::string(name);
  }
}

json::JsonValue serialize_command_error(const AppError& e) {
  KindInfo k = info(e.kind);
  if (k.warn) {
    TAMSU_WARN(kErrorTarget, "command error [{}] {}", k.code, fmt_app_error(e));
  } else {
    TAMSU_DEBUG(kErrorTarget, "command error [{}] {}", k.code, fmt_app_error(e));
  }
  // The value tree sorts its members, so the page sees code, friendly,
  // kind, message whatever the insertion order.
  json::JsonValue::Object record;
  record["kind"] = k.name;
  record["code"] = k.code;
  record["message"] = fmt_app_error(e);
  record["friendly"] = friendly_message(e);
  return json::JsonValue(std::move(record));
}

AppError app_error_from_io(const syncsafe::IoError& error) { return AppError::io(error.display()); }

AppError app_error_from_json(const json::JsonError& error) {
  if (error.line != 0) {
    return AppError::config(
        fmt::format("{} at line {} column {}", error.message, error.line, error.column));
  }
  return AppError::config(error.message);
}

}  // namespace tamsu::app
