// A session's notes, note-only sessions and exports: the handlers of
// session_notes_load, session_notes_save, create_note_session,
// session_export_md, export_session_audio and save_text_file. The work is
// the sessions library's; these check the id and the vault, show the save
// dialog and map the failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sessions/notes.hpp"

namespace tamsu::app {

// `title` may be absent or null, `tag_ids` absent (an empty list).
[[nodiscard]] json::Result<sessions::CreateNoteRequest> create_note_request_from_value(
    const json::JsonValue& value);
extern const RecordReader kCreateNoteRequestArg;

// The name a save dialog offers: the last component of what the interface
// asked for, so the dialog never starts in a folder it chose.
std::string plain_file_name(std::string_view requested);

// The handlers of the notes and export rows (session_commands.hpp).
CommandResult session_notes_load_command(CommandContext& ctx);
CommandResult session_notes_save_command(CommandContext& ctx);
CommandResult create_note_session_command(CommandContext& ctx);
CommandResult session_export_md_command(CommandContext& ctx);
CommandResult export_session_audio_command(CommandContext& ctx);
CommandResult save_text_file_command(CommandContext& ctx);

}  // namespace tamsu::app
