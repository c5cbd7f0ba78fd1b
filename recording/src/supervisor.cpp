// The capture supervisor's thread: its loop and the device events that
// touch both tracks, the records it shares with the recorder, and the
// thread's start and stop. Its other parts are in supervisor_idle.cpp,
// supervisor_mic.cpp, supervisor_output.cpp and supervisor_volume.cpp.
#include "tamsu/recording/supervisor.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "supervisor_thread.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::recording {
namespace {

using audio::DeviceEvent;

constexpr std::string_view kLogTarget = "recording::supervisor";

class ChannelEventSource final : public EventSource {
 public:
  explicit ChannelEventSource(runtime::Receiver<DeviceEvent> events) : events_(std::move(events)) {}
  Next next(std::chrono::nanoseconds timeout) override {
    auto got = events_.recv_timeout(timeout);
    if (got) return Next{Outcome::Event, std::move(*got)};
    if (got.error().kind == runtime::ErrorKind::timeout) return Next{Outcome::Timeout, {}};
    return Next{Outcome::Closed, {}};
  }

 private:
  runtime::Receiver<DeviceEvent> events_;
};

}  // namespace

namespace detail {

void Supervisor::run() {
  refresh_devices();
  mic_key_ = shared_.mic().key;
  wake_mono_ = now();
  wake_wall_ = ctx_.clock->wall_now();
  // Idle work runs on elapsed time: a steady trickle of events must not
  // hold off the wake check, retries and rerouting.
  Instant next_idle = now() + kTick;
  // Waited without an event since the last round of idle work: the
  // round is due after a tick of it, or of the clock.
  std::chrono::nanoseconds waited{0};
  while (!stopping()) {
    if (paused()) pause_seen_ = true;
    follow_mic_choice();
    rest_budget(mic_budget_);
    rest_budget(system_budget_);
    // The wait is cut into short slices so that a stop is seen at once:
    // the recording's stop waits for this thread.
    const auto wait = std::clamp<std::chrono::nanoseconds>(
        std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(next_idle - now()),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(kTick) - waited),
        std::chrono::nanoseconds::zero(), kStopCheck);
    auto got = ctx_.events->next(wait);
    if (got.outcome == EventSource::Outcome::Closed) return;
    if (got.outcome == EventSource::Outcome::Event) {
      handle(*got.event);
    } else {
      waited += wait;
    }
    // A stop that came meanwhile ends the thread here: a round of idle work
    // due now asks the sound server, and the stop would wait for it.
    if (stopping()) return;
    if (now() < next_idle && waited < kTick) continue;
    idle_tick();
    next_idle = now() + kTick;
    waited = std::chrono::nanoseconds::zero();
  }
}

void Supervisor::handle(const DeviceEvent& event) {
  if (std::holds_alternative<audio::VolumeChanged>(event.value)) {
    TAMSU_DEBUG(kLogTarget, "supervisor: {}", event);
  } else {
    TAMSU_INFO(kLogTarget, "supervisor: {}", event);
  }
  std::visit([this](const auto& e) { on(e); }, event.value);
}

void Supervisor::on(const audio::DeviceAdded& e) {
  // The profile switch is over once the headset is added again.
  if (downshifted_key_ == e.key.node_name) downshifted_key_.reset();
  if (!shared_.known_devices.contains(e.key.node_name)) {
    shared_.known_devices.insert(e.key.node_name, KnownDevice{std::nullopt, e.kind});
  }
  refresh_requested_ = true;
  if (system_lost_ && !ctx_.system_source_key.empty() &&
      e.key.node_name == ctx_.system_source_key) {
    system_back();
  }
  if (mic_lost_ && e.key.node_name == shared_.mic().key) {
    mic_back_pending_ = true;
    // A device just added settles its links first, as after a death; while
    // paused it is rebuilt at the resume (idle work).
    if (!paused() && settle(kRecoveryPause)) mic_back();
  }
}

void Supervisor::on(const audio::DeviceRemoved& e) {
  shared_.known_devices.remove(e.key.node_name);
  refresh_requested_ = true;
  if (!ctx_.system_source_key.empty() && e.key.node_name == ctx_.system_source_key)
    system_lost_ = true;
  if (e.key.node_name != shared_.mic().key) return;
  mic_back_pending_ = false;
  // Lost while paused too, though nothing is done then: back before the
  // resume, it is rebuilt at the resume, not left without a stream.
  mic_lost_ = true;
  if (paused()) return;
  if (switched_profile_of(e.key.node_name)) return;
  mic_vanished(e.key.node_name);
}

void Supervisor::on(const audio::DefaultInputChanged&) {}

void Supervisor::on(const audio::ProfileChanged&) { refresh_requested_ = true; }

void Supervisor::on(const audio::StreamDied& e) {
  if (paused()) return;
  if (e.track == CaptureTrack::Mic) {
    mic_lost_ = true;
    fail_over_mic(audio::debug_string(e.reason));
  } else {
    system_lost_ = true;
    sink_check_pending_ = true;
    restart_system(e.reason);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- shared records

std::optional<std::uint32_t> KnownDevices::node_id_of(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto found = devices_.find(key);
  if (found == devices_.end()) return std::nullopt;
  return found->second.node_id;
}

bool KnownDevices::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return devices_.find(key) != devices_.end();
}

void KnownDevices::insert(const std::string& key, KnownDevice device) {
  std::unique_lock lock(mutex_);
  devices_.insert_or_assign(key, device);
}

void KnownDevices::remove(std::string_view key) {
  std::unique_lock lock(mutex_);
  if (auto found = devices_.find(key); found != devices_.end()) devices_.erase(found);
}

std::map<std::string, KnownDevice, std::less<>> KnownDevices::snapshot() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

InputSource input_source_of(const audio::AudioSource& node) {
  InputSource source;
  source.key = node.key;
  source.name = node.node_name;
  source.description = node.description;
  source.node_id = node.id;
  source.kind = node.kind;
  return source;
}

void refresh_known_devices(KnownDevices& known, const std::vector<InputSource>& sources) {
  for (const InputSource& source : sources) {
    known.insert(source.key, KnownDevice{source.node_id, source.kind});
  }
}

void OwnVolumeWrites::append(OwnVolumeWrite write) {
  std::lock_guard lock(mutex_);
  const std::uint64_t newest = write.at_ms;
  writes_.push_back(write);
  while (!writes_.empty() && newest > writes_.front().at_ms &&
         newest - writes_.front().at_ms > kOwnVolumeWriteWindowMs) {
    writes_.pop_front();
  }
}

std::deque<OwnVolumeWrite> OwnVolumeWrites::snapshot() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool is_own_volume_write(const std::deque<OwnVolumeWrite>& writes, std::uint32_t node_id,
                         std::uint64_t now_ms, float volume, bool muted) {
  const OwnVolumeWrite* latest = nullptr;
  for (const OwnVolumeWrite& write : writes) {
    const std::uint64_t age = now_ms > write.at_ms ? now_ms - write.at_ms : 0;
    if (write.node_id != node_id || age > kOwnVolumeWriteWindowMs) continue;
    if (latest == nullptr || write.at_ms >= latest->at_ms) latest = &write;
    if (!muted && !write.muted && std::fabs(write.volume - volume) < kOwnVolumeTolerance)
      return true;
  }
  // A mute is Tamsu's own only while its last write left the mic muted: a
  // mute read after Tamsu's own unmute was made elsewhere.
  return muted && latest != nullptr && latest->muted;
}

CurrentMic SupervisorShared::mic() const {
  std::lock_guard lock(current_mic_mutex);
  return current_mic;
}

MutedMic SupervisorShared::muted() const {
  std::lock_guard lock(muted_mic_mutex);
  return muted_mic;
}

// ---------------------------------------------------------------- the thread

std::unique_ptr<EventSource> channel_event_source(runtime::Receiver<DeviceEvent> events) {
  return std::make_unique<ChannelEventSource>(std::move(events));
}

void supervisor_main(SupervisorContext context) {
  // Nothing may leave the thread; a supervisor that fails leaves the
  // recording running unsupervised.
  try {
    detail::Supervisor(context).run();
  } catch (const std::exception& error) {
    TAMSU_ERROR(kLogTarget, "supervisor: stopped by an error ({}); recording unsupervised",
                error.what());
  } catch (...) {
    TAMSU_ERROR(kLogTarget, "supervisor: stopped by an error; recording unsupervised");
  }
}

SupervisorHandle& SupervisorHandle::operator=(SupervisorHandle&& other) noexcept {
  if (this != &other) {
    stop();
    notices_ = std::move(other.notices_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void SupervisorHandle::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

SupervisorHandle spawn_supervisor(SupervisorContext context,
                                  runtime::Sender<AudioNotice> notice_sender,
                                  runtime::Receiver<AudioNotice> notice_receiver) {
  SupervisorHandle handle;
  handle.notices_ = std::move(notice_receiver);
  handle.stop_ = context.stop;
  context.notices = std::move(notice_sender);
  try {
    handle.thread_ = std::thread([context = std::move(context)]() mutable {
      runtime::set_current_thread_name("tamsu-supervisor");
      supervisor_main(std::move(context));
    });
  } catch (const std::system_error& error) {
    TAMSU_WARN(kLogTarget, "spawn supervisor thread failed ({}); recording goes on unsupervised",
               error.what());
  }
  return handle;
}

}  // namespace tamsu::recording
