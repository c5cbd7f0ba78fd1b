/*
 * Gives tests a view into a Recorder's internal state, and a Recorder that was never started. The
 * functions of RecorderProbe pass each request on to RecorderSteps::Access, which reads the field
 * and hands back a reference, a pointer or a copy. Only rotate_and_wait drives the recorder: it
 * repeats rotate_chunk until the rotation is settled or the time is up.
 */
#include "tamsu/recording/testing/recorder_probe.hpp"

#include <thread>

#include "recorder_steps.hpp"

namespace tamsu::recording {

// A member of the recorder's own steps, so it may read the fields.
struct RecorderSteps::Access {
  // Fills in just the session folder, the clock, the shared cells and the heartbeat path; capture
  // and counters are not set up. The clock is kept by address, so it must outlive the recorder.
  static std::unique_ptr<Recorder> bare(const std::filesystem::path& session_dir,
                                        const common::Clock& clock) {
    std::unique_ptr<Recorder> recorder(new Recorder());
    recorder->handle_.session_dir = session_dir;
    recorder->clock_ = &clock;
    recorder->shared_ = std::make_shared<SupervisorShared>();
    recorder->heartbeat_path_ = session_dir / "heartbeat";
    return recorder;
  }
  static std::shared_ptr<SupervisorShared> shared(const Recorder& r) { return r.shared_; }
  static const TrackChunkCounters& mic_counters(const Recorder& r) { return *r.mic_counters_; }
  // Writable, unlike the microphone's counters, so a test can change the numbers the recorder
  // sees.
  static TrackChunkCounters& system_counters(const Recorder& r) { return *r.system_counters_; }
  static float seed(const Recorder& r) { return r.speech_env_min_seed_->load(); }
  static const MicSwitchMarker& marker(const Recorder& r) { return *r.mic_switch_marker_; }
  static std::optional<std::int64_t> started(const Recorder& r) { return r.open_chunk_started_at_; }
  // Null while no inhibitor is held. Otherwise the pointer leads into the recorder and must not be
  // used after the recorder is gone.
  static const system_sleep::SleepInhibitor* inhibitor(const Recorder& r) {
    return r.sleep_inhibitor_ ? &*r.sleep_inhibitor_ : nullptr;
  }
  static std::shared_ptr<OutputReroute> reroute(const Recorder& r) { return r.output_reroute_; }
  // Reads through capture_ without a check, so it needs a recorder with capture, not one made by
  // bare.
  static audio::CaptureCommandSender commands(const Recorder& r) { return r.capture_->commands; }
  static runtime::Sender<MicChange> mic_change_tx(const Recorder& r) { return *r.mic_change_tx_; }
  static bool rotating(const Recorder& r) { return r.rotation_.has_value(); }
};

namespace testing {

using Access = RecorderSteps::Access;

std::unique_ptr<Recorder> RecorderProbe::without_capture(const std::filesystem::path& session_dir,
                                                         const common::Clock& clock) {
  return Access::bare(session_dir, clock);
}
// The shared pointer returned by Access is gone when this statement ends; the reference stays
// valid because the recorder holds its own.
SupervisorShared& RecorderProbe::shared(const Recorder& recorder) {
  return *Access::shared(recorder);
}
// The caller becomes a co-owner, so these cells can still be read after the recorder is destroyed.
std::shared_ptr<SupervisorShared> RecorderProbe::shared_cells(const Recorder& recorder) {
  return Access::shared(recorder);
}
const TrackChunkCounters& RecorderProbe::mic_counters(const Recorder& recorder) {
  return Access::mic_counters(recorder);
}

TrackChunkCounters& RecorderProbe::system_counters(const Recorder& recorder) {
  return Access::system_counters(recorder);
}
float RecorderProbe::speech_env_min_seed(const Recorder& recorder) {
  return Access::seed(recorder);
}
const MicSwitchMarker& RecorderProbe::mic_switch_marker(const Recorder& recorder) {
  return Access::marker(recorder);
}
std::optional<std::int64_t> RecorderProbe::open_chunk_started_at(const Recorder& recorder) {
  return Access::started(recorder);
}
const system_sleep::SleepInhibitor* RecorderProbe::sleep_inhibitor(const Recorder& recorder) {
  return Access::inhibitor(recorder);
}
std::shared_ptr<OutputReroute> RecorderProbe::output_reroute(const Recorder& recorder) {
  return Access::reroute(recorder);
}
audio::CaptureCommandSender RecorderProbe::capture_commands(const Recorder& recorder) {
  return Access::commands(recorder);
}
runtime::Sender<MicChange> RecorderProbe::mic_change_tx(const Recorder& recorder) {
  return Access::mic_change_tx(recorder);
}
bool RecorderProbe::rotation_pending(const Recorder& recorder) {
  return Access::rotating(recorder);
}

// Returns the last answer of rotate_chunk, so a false can mean that the limit passed or that no
// rotation was pending. The first call is made even with a limit of zero.
Result<bool> RecorderProbe::rotate_and_wait(Recorder& recorder, std::chrono::milliseconds limit) {
  auto rotated = rotate_chunk(recorder);
  const auto end = std::chrono::steady_clock::now() + limit;
  // Goes on only while there is no error, no finished rotation and one still pending. Time is
  // taken from the steady clock, as a test's fake clock may stand still. With a limit of 10 ms and
  // pauses of at least 2 ms, at most five more calls follow.
  while (rotated && !*rotated && Access::rotating(recorder) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rotated = rotate_chunk(recorder);
  }
  return rotated;
}

}  // namespace testing
}  // namespace tamsu::recording
