#include "tamsu/app/app_error.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/stream.hpp"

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
    case AppErrorKind::TagInUse:
      return {"TagInUse", "TAMSU-E022", false};
    case AppErrorKind::SessionBusy:
      return {"SessionBusy", "TAMSU-E023", false};
  }
  return {"Config", "TAMSU-E014", true};
}

bool starts_path(std::string_view text, std::size_t at) {
  if (text[at] != '/') return false;
  if (at == 0) return true;
  const char before = text[at - 1];
  return before == ' ' || before == '(' || before == '\'' || before == '"' || before == '`';
}

// The text with every absolute path shortened to its last component: the
// user's folders are theirs to know, and an internal path helps nobody
// reading a message. A path runs to ": ", a quote, a closing parenthesis,
// a line end or the end of the text, so folders with spaces stay whole.
std::string without_paths(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts_path(text, i)) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '\'' || c == '"' || c == ')' || c == '`' || c == '\n') break;
      if (c == ':' && (end + 1 == text.size() || text[end + 1] == ' ')) break;
      ++end;
    }
    std::string_view path = text.substr(i, end - i);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = path.substr(slash + 1);
    out.append(name.empty() ? std::string_view("/") : name);
    i = end;
  }
  return out;
}

// A track's folder as the user knows it: "tamsu-17 (chunk 0001)" for a
// chunk folder of a session, else the folder's own name.
std::string session_folder_words(std::string_view dir) {
  const std::filesystem::path folder(dir);
  const std::filesystem::path parent = folder.parent_path();
  if (parent.filename() == "chunks" && parent.has_parent_path() &&
      !parent.parent_path().filename().empty()) {
    return fmt::format("{} (chunk {})",
                       common::utf8_lossy(parent.parent_path().filename().native()),
                       common::utf8_lossy(folder.filename().native()));
  }
  return without_paths(dir);
}

struct KnownCause {
  std::string marker;
  std::string_view sentence;
};

// Causes a user can act on, found in the technical text whichever layer
// reported them; the sealing texts are the sealing layer's own.
constexpr std::string_view kDamagedFileText =
    "A file in your profile is damaged, so it can't be read.";

const std::vector<KnownCause>& known_causes() {
  static const std::vector<KnownCause> causes = {
      {sealfile::SealError::no_content_key().display(),
       "This profile has no encryption key yet, so nothing can be saved. Unlock your vault (or "
       "finish setting it up), then try again."},
      {sealfile::SealError::locked().display(), "The vault is locked. Unlock it to continue."},
      {sealfile::SealError::other_content_key().display(),
       "This was saved with an encryption key the unlocked vault doesn't hold."},
      // A damaged file: text that is not UTF-8, a sealed file with a segment
      // that does not authenticate or without its end. (A whole sealed blob
      // that does not open is not among them: a wrong key reads the same.)
      {"did not contain valid UTF-8", kDamagedFileText},
      {std::string(sealfile::kSegmentNotAuthenticText), kDamagedFileText},
      {std::string(sealfile::kSealedIncompleteText), kDamagedFileText},
      {"No space left on device",
       "The drive that holds your profile is full. Free some space, then try again."},
      {"Permission denied",
       "Tamsu isn't allowed to use a file in your profile folder. Check that the folder is "
       "writable, then try again."},
      // A pause or resume that another window, the tray or the sleep watch
      // made first: nothing went wrong.
      {"invalid state transition: Paused -> Paused", "The recording is already paused."},
      {"invalid state transition: Recording -> Recording", "The recording is already running."},
      {"invalid state transition: Stopped -> ", "The recording has already stopped."},
  };
  return causes;
}

// The sentence of a known cause, else `lead` with the technical text
// (paths shortened).
std::string explained(std::string_view lead, std::string_view text) {
  // What a clearing of raw audio did before the failure stopped it stays
  // after the failure's sentence, whichever sentence that is.
  std::string done_before;
  if (const auto at = text.find(kDoneBeforeItMarker); at != std::string_view::npos) {
    done_before =
        fmt::format(" Cleared before it: {}.", text.substr(at + kDoneBeforeItMarker.size()));
    text = text.substr(0, at);
  }
  for (const KnownCause& cause : known_causes()) {
    if (text.find(cause.marker) != std::string_view::npos)
      return std::string(cause.sentence) + done_before;
  }
  return fmt::format("{} {}{}{}", lead, without_paths(text), done_before.empty() ? "" : ".",
                     done_before);
}

// The text without the AI tool a request named ("emit_polished failed: "):
// the provider's layer labels its failures with the tool, a name that means
// nothing to the user.
std::string without_tool_labels(std::string_view text) {
  constexpr std::string_view kTool = "emit_";
  constexpr std::string_view kFailed = " failed: ";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool word_start = i == 0 || text[i - 1] == ' ';
    if (word_start && text.substr(i).starts_with(kTool)) {
      std::size_t end = i + kTool.size();
      while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_'))
        ++end;
      if (text.substr(end).starts_with(kFailed)) {
        i = end + kFailed.size();
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// A question that needs the search model, as the questions report it
// ("embedding model not available: {the loader's text}", or "embed query:
// {the model run's text}" for a question the model refused, such as one
// longer than its positions): those texts name files and libraries, not
// what to do.
std::optional<std::string_view> search_model_sentence(std::string_view text) {
  if (text.starts_with("embed query: ")) {
    return "The search model couldn't read this question, so Search can't answer it. Ask a "
           "shorter question; if every question fails, download the search model again from "
           "Search.";
  }
  constexpr std::string_view kUnavailable = "embedding model not available: ";
  if (!text.starts_with(kUnavailable)) return std::nullopt;
  if (text.substr(kUnavailable.size()).starts_with("model dir missing or incomplete: ")) {
    return "The search model isn't installed yet, so Search can't answer questions. Download "
           "the search model, then ask again.";
  }
  return "The search model couldn't be loaded, so Search can't answer questions. Its files in "
         "the profile's models/embeddings folder may be damaged: remove them, then download the "
         "search model again from Search.";
}

// A summary, analysis or chapter request whose model reply still did not
// fit when the engine gave up ("summarize: could not parse provider
// response: content json: …"): the reader's position or the broken limit
// tells the user nothing, so they are told what happened and what to do.
std::optional<std::string> model_reply_sentence(std::string_view text) {
  struct Task {
    std::string_view prefix;
    std::string_view what;
    bool asked_again;  // the engine re-asks summaries and analyses once
  };
  constexpr Task kTasks[] = {{"summarize: ", "a summary", true},
                             {"analysis: ", "an analysis", true},
                             {"chapter extraction: ", "chapters", false}};
  constexpr std::string_view kUnreadable = "could not parse provider response: ";
  constexpr std::string_view kInvalid = "model output failed validation after retries: ";
  // What the clients add to the reader's words when the model stopped at
  // its output cap (summarize's `ProviderError::kCutOff`).
  constexpr std::string_view kCutOff = "the reply was cut off at its output limit";
  constexpr std::string_view kWhatToDo =
      "Try again, or choose another model in Settings \u2192 Providers.";
  for (const Task& task : kTasks) {
    if (!text.starts_with(task.prefix)) continue;
    const std::string_view rest = text.substr(task.prefix.size());
    if (rest.starts_with(kUnreadable) && rest.find(kCutOff) != std::string_view::npos) {
      // Asking again brings the same cut: the model's output limit is what
      // to change.
      return fmt::format(
          "The AI model's answer for {} was cut off at its output limit{}. Choose "
          "another model, or raise the model's context length, in Settings \u2192 Providers.",
          task.what, task.asked_again ? ", even when it was asked a second time" : "");
    }
    if (rest.starts_with(kUnreadable)) {
      return fmt::format("The AI model's answer couldn't be read as {}{}. {}", task.what,
                         task.asked_again ? ", even when it was asked a second time" : "",
                         kWhatToDo);
    }
    if (rest.starts_with(kInvalid)) {
      return fmt::format(
          "The AI model's answer was empty or too long for {}, even when it was "
          "asked again. {}",
          task.what, kWhatToDo);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string echo_argument(std::string_view text) { return common::echoed_text(text); }

std::string_view app_error_kind_name(AppErrorKind kind) { return info(kind).name; }

std::string_view app_error_code(AppErrorKind kind) { return info(kind).code; }

std::string fmt_app_error(const AppError& e) {
  switch (e.kind) {
    case AppErrorKind::NotRecording:
      return "not recording";
    case AppErrorKind::AlreadyRecording:
      return "already recording";
    case AppErrorKind::SessionNotFound:
      return fmt::format("session not found: {}", echo_argument(e.text));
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
    case AppErrorKind::TagInUse:
      return e.text;
    case AppErrorKind::SessionBusy:
      return std::string(kSessionBusyText);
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
      return explained("Something went wrong with the audio engine.", e.text);
    case AppErrorKind::Transcript:
      return explained("Couldn't process the transcript.", e.text);
    case AppErrorKind::Provider:
      // The update check reports as a provider too, but no AI provider, key
      // or model takes part in it.
      if (e.text.starts_with("update check: ") || e.text.starts_with("update manifest "))
        return fmt::format("Checking for updates failed. {}", without_paths(e.text));
      return fmt::format(
          "The AI provider request failed — check your API key, model, and network. {}",
          without_paths(without_tool_labels(e.text)));
    case AppErrorKind::Io:
      return explained("A file couldn't be read or written.", e.text);
    case AppErrorKind::Config:
      // A refused session id is shown as it was given (cut): shortened like
      // a path, "/etc/passwd" would read as a session named "passwd".
      if (e.text.starts_with(kInvalidSessionIdText)) return e.text;
      if (const auto sentence = search_model_sentence(e.text)) return std::string(*sentence);
      if (auto sentence = model_reply_sentence(e.text)) return std::move(*sentence);
      return without_paths(e.text);
    case AppErrorKind::ModelMissing:
      return fmt::format("The local Whisper model ({}) hasn't been downloaded yet.", e.text);
    case AppErrorKind::VaultLocked:
      return "The vault is locked. Unlock it to continue.";
    case AppErrorKind::AiJobBusy:
      return "Another AI task is still running. Wait for it to finish.";
    case AppErrorKind::PreviousRecordingClosing:
      return "The previous recording is still closing. Try again in a moment.";
    case AppErrorKind::TrackFileOpen:
      // The session folder by its name; Settings shows where the profile is.
      return fmt::format(
          "Recording didn't start: Tamsu couldn't create the {} file in the session folder {} "
          "({}). Check that the drive holding your profile (Settings › Profile shows where it "
          "is) is connected and writable, then start again.",
          e.track == "system" ? "system audio" : "microphone", session_folder_words(e.dir),
          without_paths(e.reason));
    case AppErrorKind::TagInUse:
      return "Meetings still carry this tag. Remove it from them to delete it.";
    case AppErrorKind::SessionBusy:
      return std::string(kSessionBusyText);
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
    case AppErrorKind::TagInUse:
    case AppErrorKind::SessionBusy:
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

namespace {

json::JsonValue error_record(const KindInfo& k, std::string_view message, std::string_view friendly,
                             std::size_t cap) {
  // The value tree sorts its members, so the page sees code, friendly,
  // kind, message whatever the insertion order.
  json::JsonValue::Object record;
  record["kind"] = k.name;
  record["code"] = k.code;
  record["message"] = common::capped_text(message, cap);
  record["friendly"] = common::capped_text(friendly, cap);
  return json::JsonValue(std::move(record));
}

}  // namespace

json::JsonValue serialize_command_error(const AppError& e) {
  KindInfo k = info(e.kind);
  const std::string message = fmt_app_error(e);
  const std::string friendly = friendly_message(e);
  if (k.warn) {
    TAMSU_WARN(kErrorTarget, "command error [{}] {}", k.code,
               common::capped_text(message, kMaxErrorTextBytes));
  } else {
    TAMSU_DEBUG(kErrorTarget, "command error [{}] {}", k.code,
                common::capped_text(message, kMaxErrorTextBytes));
  }
  // Each text cut so the record stays under kMaxErrorAnswerBytes: to the
  // full allowance, then, where JSON's escapes make it longer, to a short
  // one.
  json::JsonValue record = error_record(k, message, friendly, kMaxErrorTextBytes);
  if (json::write_json_compact(record).size() < kMaxErrorAnswerBytes) return record;
  return error_record(k, message, friendly, kMaxErrorTextBytes / 8);
}

std::string bounded_error_text(std::string_view text) {
  const std::string capped = common::capped_text(text, kMaxErrorTextBytes);
  if (json::write_json_compact(json::JsonValue(capped)).size() < kMaxErrorAnswerBytes)
    return capped;
  return common::capped_text(text, kMaxErrorTextBytes / 8);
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
