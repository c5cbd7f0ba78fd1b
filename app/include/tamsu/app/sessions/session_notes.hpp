// The command rows of a session's notes, note-only sessions and exports:
// session_notes_load, session_notes_save, create_note_session,
// session_export_md, export_session_audio and save_text_file. The work is
// the sessions library's; these rows check the id and the vault, show the
// save dialog and map the failures.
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

std::vector<CommandDef> session_notes_command_rows();

}  // namespace tamsu::app
