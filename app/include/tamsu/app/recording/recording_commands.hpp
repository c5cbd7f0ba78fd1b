// The recording's command rows, each group in its place of the command
// table: the recordable sources, the recording itself with its devices, and
// the audio commands beside it (the preview meter, the speech levels). The
// handlers are the folder's adapters'.
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// list_audio_sources.
std::vector<CommandDef> audio_source_command_rows();

// start_recording, pause_recording, resume_recording, stop_recording,
// cancel_recording, recording_snapshot, finish_recording,
// default_recording_title, set_clock_hour12, meeting_detection_support,
// read_live_transcript, switch_recording_mic, set_mic_muted.
std::vector<CommandDef> recording_command_rows();

// start_mic_meter and stop_mic_meter.
std::vector<CommandDef> mic_meter_command_rows();
// calibrate_speech_level, speech_level_set_override and speech_levels_list.
std::vector<CommandDef> speech_level_command_rows();
// The meter's rows, then the speech levels'.
std::vector<CommandDef> audio_command_rows();

}  // namespace tamsu::app
