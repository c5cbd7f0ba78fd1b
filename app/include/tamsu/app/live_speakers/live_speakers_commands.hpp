// The live speaker workers as the recording, session deletion,
// finalization and exit paths reach them. Where the build has no voice
// models every port stays empty and finalization diarizes without a live
// pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::app {

// The recording start starts the session's live diarization; its stop
// tells the worker to make its final pass, a discard cancels it.
void fill_live_worker_ports(RecordingServices& services);
void fill_live_deletion_ports(SessionDeletionPorts& ports);
void fill_live_finalize_ports(finalize::FinalizeServices& services);

// The live pass of the session's recording, for its local diarization:
// none when no worker ran, it did not end within its limit, or the audio
// changed since.
std::optional<voiceprints::LiveDiarization> collect_live_pass(const std::string& session_id,
                                                              const std::filesystem::path& folder);

// At exit: every live worker cancelled and waited for against one limit.
void end_all_live_workers(std::chrono::milliseconds limit);

}  // namespace tamsu::app
