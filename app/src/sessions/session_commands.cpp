// The sessions' command rows: what each command reads and answers; the
// handlers are the folder's adapters'.
#include "tamsu/app/sessions/session_commands.hpp"

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/app/sessions/session_edits.hpp"
#include "tamsu/app/sessions/session_notes.hpp"

namespace tamsu::app {
namespace {

// What a move started meanwhile is told; the rows holding the profile's
// writer gate are the ones wrapped in writes_profile.
constexpr std::string_view kCutting = "a meeting is being cut \u2014 wait until it is done";
constexpr std::string_view kImporting = "a meeting is being imported \u2014 wait until it is done";
// Given to the gate by delete_session alone.
constexpr std::string_view kDeleting = "a meeting is being deleted \u2014 wait until it is done";
// Shared by dedup and polish, so the text does not tell which of the two is running.
constexpr std::string_view kCleaningTranscript =
    "a transcript is being cleaned up \u2014 wait until it is done";
constexpr std::string_view kRepairing = "a meeting is being repaired \u2014 wait until it is done";
// Shared by saving notes and creating a note session; loading and exporting notes do not use it.
constexpr std::string_view kSavingNotes = "notes are being saved \u2014 try again in a moment";
constexpr std::string_view kNamingSpeakers =
    "speakers are being named \u2014 try again in a moment";

}  // namespace

// Builds the rows for reading, deleting, playback and the two pickers. The argument names must be
// spelled as the handlers ask for them, such as "sessionId" in ctx.text("sessionId"), and reply
// names the shape of the JSON the handler writes. The designated initializers must follow the
// order in which CommandDef declares its fields, and a field left out, such as plain_errors, takes
// the default given there.
std::vector<CommandDef> session_command_rows() {
  using Mode = CommandMode;
  std::vector<CommandDef> rows;
  // The quick ones read files, so they too stay off the window thread.
  rows.push_back({.name = "read_session",
                  .mode = Mode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {"AppState"},
                  .handler = read_session_command,
                  .reply = "SessionView"});
  // The wrapper goes around the whole handler, so stopping the recording, removing the folder and
  // starting the workflows all belong to the one gated write. The other rows of this list are not
  // wrapped.
  rows.push_back({.name = "delete_session",
                  .mode = Mode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {"AppState", "ActiveRecordingHandle"},
                  .handler = writes_profile(kDeleting, delete_session_command),
                  .reply = "null"});
  // The handler turns every refusal of its own into false, so a caller sees an error only if the
  // command fails outside it.
  rows.push_back({.name = "session_has_playback_audio",
                  .mode = Mode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {"AppState", "VaultState"},
                  .plain_errors = true,
                  .handler = session_has_playback_audio_command,
                  .reply = "boolean"});
  // No states are declared because the handler looks them up itself: a missing VaultState becomes
  // the vault-locked error, a missing AppState a config error of its own.
  rows.push_back({.name = "session_playback_url",
                  .mode = Mode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {},
                  .handler = session_playback_url_command,
                  .reply = "string"});
  // Deletes the live copy: on the runtime.
  rows.push_back({.name = "session_playback_release",
                  .mode = Mode::Async,
                  .args = {{"url", ArgType::Text}},
                  .states = {},
                  .plain_errors = true,
                  .handler = session_playback_release_command,
                  .reply = "boolean"});
  // Not wrapped in writes_profile, so this row holds no writer gate while the user has the chooser
  // open. The null in the reply stands for a cancelled or failed dialog.
  rows.push_back({.name = "pick_import_audio",
                  .mode = Mode::Async,
                  .args = {},
                  .states = {"VaultState"},
                  .handler = pick_import_audio_command,
                  .reply = "string | null"});
  // The purpose is plain text as far as the row is concerned; the handler refuses unknown ones
  // before it opens a dialog. The reply follows the same rule as pick_import_audio.
  rows.push_back({.name = "pick_directory",
                  .mode = Mode::Async,
                  .args = {{"purpose", ArgType::Text}},
                  .states = {"VaultState"},
                  .handler = pick_directory_command,
                  .reply = "string | null"});
  return rows;
}

// Builds the rows for notes and exports. Only the save and the creation of a note session are
// wrapped in writes_profile; loading and the three exports are registered bare.
std::vector<CommandDef> session_notes_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "session_notes_load",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = session_notes_load_command,
      .reply = "string",
  });
  // The markdown is a required text, so a caller that wants to send empty notes still has to pass
  // the argument. VaultState is not declared here, though loading declares it.
  rows.push_back(CommandDef{
      .name = "session_notes_save",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}, {"markdown", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingNotes, session_notes_save_command),
      .reply = "null",
  });
  // The request is one record, and its fields are described by kCreateNoteRequestArg. The row is
  // given the address of that description, so it has to outlive the rows.
  rows.push_back(CommandDef{
      .name = "create_note_session",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kCreateNoteRequestArg}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingNotes, create_note_session_command),
      .reply = "string",
  });
  rows.push_back(CommandDef{
      .name = "session_export_md",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = session_export_md_command,
      .reply = "string",
  });
  // May answer null, unlike session_export_md, so a caller has to handle a reply without a string.
  rows.push_back(CommandDef{
      .name = "export_session_audio",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text},
               {"format", ArgType::Text},
               {"defaultFileName", ArgType::Text}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = export_session_audio_command,
      .reply = "string | null",
  });
  // Takes no session id: the text to be written comes whole from the caller in contents, along
  // with the dialog's title and the filter's name and extensions.
  rows.push_back(CommandDef{
      .name = "save_text_file",
      .mode = CommandMode::Async,
      .args = {{"title", ArgType::Text},
               {"defaultFileName", ArgType::Text},
               {"filterName", ArgType::Text},
               {"extensions", ArgType::TextList},
               {"contents", ArgType::Text}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = save_text_file_command,
      .reply = "string | null",
  });
  return rows;
}

// Builds the rows for the passes over a transcript. dedup and polish take the writer gate with the
// same message; transcribe is registered bare, so any gate for it would have to come from its
// handler.
std::vector<CommandDef> pass_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "transcribe",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kTranscribeRequestArg}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = transcribe_command,
      .reply = "number",
  });
  rows.push_back(CommandDef{
      .name = "dedup",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kDedupRequestArg}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kCleaningTranscript, dedup_command),
      .reply = "DedupStats",
  });
  // Declares no states, unlike dedup, although both run under the same gate message.
  rows.push_back(CommandDef{
      .name = "polish",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kPolishRequestArg}},
      .states = {},
      .plain_errors = false,
      .handler = writes_profile(kCleaningTranscript, polish_command),
      .reply = "PolishStats",
  });
  return rows;
}

// Builds the rows that change a whole session or add one from audio. All of them are wrapped in
// writes_profile, each with the message for its kind of work.
std::vector<CommandDef> session_edit_command_rows() {
  std::vector<CommandDef> rows;
  // cutMs is an unsigned 64-bit number, so a negative cut has no valid form. split_session_at
  // takes the same two arguments and shares the message, but answers with its own result type.
  rows.push_back({.name = "truncate_session_after",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text}, {"cutMs", ArgType::U64}},
                  .states = {"AppState", "VaultState"},
                  .handler = writes_profile(kCutting, truncate_session_after_command),
                  .reply = "TruncateResult"});
  rows.push_back({.name = "split_session_at",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text}, {"cutMs", ArgType::U64}},
                  .states = {"AppState", "VaultState"},
                  .handler = writes_profile(kCutting, split_session_at_command),
                  .reply = "SplitResult"});
  rows.push_back({.name = "repair_session",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {},
                  .handler = writes_profile(kRepairing, repair_session_command),
                  .reply = "number"});
  // The pick_import_audio row that records the chosen file in DialogPicks is in
  // session_command_rows, so a dispatcher needs both lists to offer the picker and the import.
  rows.push_back({.name = "import_audio_meeting",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kImportAudioRequestArg}},
                  .states = {"AppState"},
                  .handler = writes_profile(kImporting, import_audio_meeting_command),
                  .reply = "ImportAudioResult"});
  return rows;
}

// Builds the rows for a session's speakers. The listing only needs AppState and is not gated; the
// three that change speakers share kNamingSpeakers.
std::vector<CommandDef> session_speaker_command_rows() {
  std::vector<CommandDef> rows;
  // They read and write session files: off the window thread.
  rows.push_back({.name = "list_session_speakers",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text}},
                  .states = {"AppState"},
                  .handler = list_session_speakers_command,
                  .reply = "SessionSpeakerRow[]"});
  // Works on an existing cluster, named by its number within the session. The name must be given,
  // while the email may be left out.
  rows.push_back({.name = "set_session_speaker_label",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text},
                           {"clusterId", ArgType::U32},
                           {"displayName", ArgType::Text},
                           {"email", ArgType::OptionalText}},
                  .states = {"AppState"},
                  .handler = writes_profile(kNamingSpeakers, set_session_speaker_label_command),
                  .reply = "null"});
  // Takes no clusterId, since the speaker does not exist yet; the reply is a number, where the
  // other two changes answer null.
  rows.push_back({.name = "add_session_speaker",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text},
                           {"displayName", ArgType::Text},
                           {"email", ArgType::OptionalText},
                           {"voiceprintId", ArgType::OptionalText}},
                  .states = {"AppState"},
                  .handler = writes_profile(kNamingSpeakers, add_session_speaker_command),
                  .reply = "number"});
  // Session id and cluster number together pick the speaker, as in set_session_speaker_label.
  rows.push_back({.name = "remove_speaker_cluster",
                  .mode = CommandMode::Async,
                  .args = {{"sessionId", ArgType::Text}, {"clusterId", ArgType::U32}},
                  .states = {"AppState"},
                  .handler = writes_profile(kNamingSpeakers, remove_speaker_cluster_command),
                  .reply = "null"});
  return rows;
}

}  // namespace tamsu::app
