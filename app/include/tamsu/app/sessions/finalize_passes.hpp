// What the session commands give the finalization: its session passes.
#pragma once

#include "tamsu/app/sessions/transcribe_session.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

// The session passes of the finalization cascade: the batch transcription
// over `ports` (stopping at `stop`), the gap patch's engine for the
// session's hint terms, and the dedup pass, each at background priority;
// their failures are the texts of their AppErrors.
void put_finalize_passes(profile::AppState& app, finalize::FinalizeServices& services,
                         const TranscribePorts& ports, const runtime::CancellationToken& stop);

}  // namespace tamsu::app
