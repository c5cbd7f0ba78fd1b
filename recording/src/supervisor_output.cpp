// The supervisor's side of the system output: the system track's stream
// restarted within its budget and rebuilt when its device comes back, the
// echo canceller and the loopback following the default output, and new
// playback streams routed into the capture sink.

#include "supervisor_thread.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::recording::detail {
namespace {

constexpr std::string_view kLogTarget = "recording::supervisor";

}  // namespace

void Supervisor::restart_system(const audio::StreamDeathReason& reason) {
  (void)reconnect_system(audio::debug_string(reason));
}

// Reconnect attempts of the system track within its budget, until capture
// builds the stream again: a rebuild that fails (the server not answering
// yet after a restart) is a failed attempt, and the next one follows.
bool Supervisor::reconnect_system(const std::string& reason) {
  while (check_recovery_budget(system_budget_, CaptureTrack::System, reason)) {
    if (!settle(kRecoveryPause)) return false;
    const bool ok = reopen_system();
    TAMSU_WARN(kLogTarget, "supervisor: System died ({}) — reconnect attempt {} {}", reason,
               system_budget_.attempts, ok ? "succeeded" : "failed");
    if (ok) return true;
  }
  return false;
}

// The device the system track records from is there again after it went
// or its stream died: the restarts spent while it was gone say nothing of
// it now, so the stream is rebuilt on it with a fresh budget. Without
// this a device that comes back after three failed restarts would leave
// the track silent for the rest of the recording.
void Supervisor::system_back() {
  if (!settle(kRecoveryPause)) return;
  system_budget_ = {};
  const bool ok = reopen_system();
  TAMSU_WARN(kLogTarget, "supervisor: system source '{}' is back — reopen {}",
             ctx_.system_source_key, ok ? "succeeded" : "failed");
  // A failed rebuild is the first attempt of the fresh budget.
  if (!ok) {
    (void)check_recovery_budget(system_budget_, CaptureTrack::System, "its rebuild failed");
    if (!reconnect_system("its rebuild failed")) return;
  }
  system_lost_ = false;
  // The "reconnect failed" warning on screen leaves with its cause.
  if (system_gave_up_) {
    system_gave_up_ = false;
    notify(SystemAudioRecovered{});
  }
}

void Supervisor::on(const audio::DefaultOutputChanged& e) {
  if (!ctx_.aec_forced) {
    const bool engaged = e.output_class != audio::OutputClass::Headphone;
    const bool was = shared_.live_aec_engaged.exchange(engaged);
    if (engaged) shared_.speakers_routed.store(true);
    if (was != engaged) {
      TAMSU_INFO(kLogTarget, "supervisor: live AEC {} (default output now {})",
                 engaged ? "engaged" : "disengaged", audio::output_class_name(e.output_class));
    }
  }
  reroute_pending_ = true;
}

void Supervisor::on(const audio::SinkInputAdded& e) {
  if (calls_.route_stream) calls_.route_stream(e.stream_id);
}

}  // namespace tamsu::recording::detail
