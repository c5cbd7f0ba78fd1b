// The live speaker workers as the recording, session deletion,
// finalization and exit paths reach them. Where the build has no voice
// models every port stays empty and finalization diarizes without a live
// pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::program {

// The recording start starts the session's live diarization; its stop
// tells the worker to make its final pass, a discard cancels it.
void fill_live_worker_ports(app::RecordingServices& services);
void fill_live_deletion_ports(app::SessionDeletionPorts& ports);
// What finalization drops when it ends without diarizing.
void fill_live_finalize_ports(finalize::FinalizeServices& services);

// The session's finished live pass, for its local diarization; empty where
// the build has no live workers.
std::function<std::optional<voiceprints::LiveDiarization>(const std::string& session_id,
                                                          const std::filesystem::path& folder)>
live_pass_port();

// At exit: every live worker cancelled and waited for against one limit.
void end_all_live_workers(std::chrono::milliseconds limit);

}  // namespace tamsu::program
