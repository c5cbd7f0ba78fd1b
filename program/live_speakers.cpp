#include "live_speakers.hpp"

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS
#include "tamsu/live_speakers/live_diarize.hpp"
#endif

namespace tamsu::program {

#if TAMSU_PROGRAM_WITH_LIVE_SPEAKERS

void fill_live_worker_ports(app::RecordingServices& services) {
  services.start_live_workers = [](const std::string& session_id,
                                   const std::filesystem::path& folder,
                                   bool) { live_speakers::start_live_diarize(session_id, folder); };
  services.end_live_workers = [](const std::string& session_id, bool cancel) {
    if (cancel) {
      live_speakers::cancel_live_diarize(session_id);
    } else {
      live_speakers::stop_live_diarize(session_id);
    }
  };
}

void fill_live_deletion_ports(app::SessionDeletionPorts& ports) {
  ports.cancel_live_diarize = [](std::string_view session_id) {
    live_speakers::cancel_live_diarize(std::string(session_id));
  };
}

void fill_live_finalize_ports(finalize::FinalizeServices& services) {
  services.cancel_live_diarize = [](const std::string& session_id) {
    live_speakers::cancel_live_diarize(session_id);
  };
}

std::function<std::optional<voiceprints::LiveDiarization>(const std::string&,
                                                          const std::filesystem::path&)>
live_pass_port() {
  return [](const std::string& session_id, const std::filesystem::path& folder) {
    return live_speakers::finish_live_diarize(session_id, folder);
  };
}

void end_all_live_workers(std::chrono::milliseconds limit) {
  live_speakers::cancel_all_live_diarize(limit);
}

#else

void fill_live_worker_ports(app::RecordingServices&) {}
void fill_live_deletion_ports(app::SessionDeletionPorts&) {}
void fill_live_finalize_ports(finalize::FinalizeServices&) {}
std::function<std::optional<voiceprints::LiveDiarization>(const std::string&,
                                                          const std::filesystem::path&)>
live_pass_port() {
  return {};
}
void end_all_live_workers(std::chrono::milliseconds) {}

#endif

}  // namespace tamsu::program
