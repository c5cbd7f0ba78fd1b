// The live speaker workers as the recording, session deletion,
// finalization and exit paths reach them. Where the build has no voice
// models every port stays empty and finalization diarizes without a live
// pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/voiceprints/diarization.hpp"

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS
#include "tamsu/live_speakers/slot_naming.hpp"
#endif

namespace tamsu::program {

// The recording start starts the session's live diarization; its stop
// tells the worker to make its final pass, a discard cancels it.
void fill_live_worker_ports(app::RecordingServices& services);
void fill_live_deletion_ports(app::SessionDeletionPorts& ports);
// What finalization drops when it ends without diarizing.
void fill_live_finalize_ports(finalize::FinalizeServices& services);

// Live speaker naming beside the diarization the ports already start: a
// recording start names speakers when this machine's setting says so (the
// microphone only while captions show and more than one person speaks
// there), from the unlocked vault's voices; every update goes to every
// window as "live-speakers". Stop, discard, deletion and finalization end
// the naming workers as they end the diarization.
void fill_live_names_ports(app::RecordingServices& services, app::ShellPort& shell,
                           std::shared_ptr<profile::AppState> state);
// A vault that locks takes the voices out of every running recording.
void add_live_names_vault_step(vault::VaultState& vault);
// The voiceprint rows, with a rename, deletion or enrolment that went
// through handed on to every running recording's naming at once (the
// vault's voices as they are then).
std::vector<app::CommandDef> with_live_voice_edits(std::vector<app::CommandDef> rows);

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS
// The voices a recording's naming starts with: the unlocked vault's, none
// while it is locked. The profile's contacts tell which voice is the
// user's; where they cannot be read, the voices' own names do.
std::vector<live_speakers::VoiceEntry> live_names_voices(const profile::AppState& state,
                                                         const vault::VaultState* vault);
#endif

// The session's finished live pass, for its local diarization; empty where
// the build has no live workers.
std::function<std::optional<voiceprints::LiveDiarization>(const std::string& session_id,
                                                          const std::filesystem::path& folder)>
live_pass_port();

// At exit: the naming workers stopped within the limit (and a second to
// end once cancelled), then every diarization worker cancelled and waited
// for against the limit.
void end_all_live_workers(std::chrono::milliseconds limit);

}  // namespace tamsu::program
