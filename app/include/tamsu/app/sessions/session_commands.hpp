// The sessions' command rows, each group in its place of the command table:
// the session view, the notes and exports, the transcript passes on
// demand, the edits and the speakers. The handlers are the folder's
// adapters' (session_access, session_notes, passes, session_edits).
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// read_session, delete_session, session_has_playback_audio,
// session_playback_url, session_playback_release, pick_import_audio,
// pick_directory.
std::vector<CommandDef> session_command_rows();
// session_notes_load, session_notes_save, create_note_session,
// session_export_md, export_session_audio, save_text_file.
std::vector<CommandDef> session_notes_command_rows();
// transcribe, dedup, polish.
std::vector<CommandDef> pass_command_rows();
// truncate_session_after, split_session_at, repair_session,
// import_audio_meeting.
std::vector<CommandDef> session_edit_command_rows();
// list_session_speakers, set_session_speaker_label, add_session_speaker,
// remove_speaker_cluster.
std::vector<CommandDef> session_speaker_command_rows();

}  // namespace tamsu::app
