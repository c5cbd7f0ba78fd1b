// For tests of the finalization: the session passes the program puts into
// the cascade's services.
#pragma once

#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/app/sessions/finalize_passes.hpp"

namespace tamsu::app::testing {

inline FinalizePassesPort session_finalize_passes(TranscribePorts ports = {}) {
  return [ports](profile::AppState& profile, finalize::FinalizeServices& services,
                 const runtime::CancellationToken& stop) {
    put_finalize_passes(profile, services, ports, stop);
  };
}

}  // namespace tamsu::app::testing
