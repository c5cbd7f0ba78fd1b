/*
 * Keeps the clock baseline and published snapshot of the recording in the handle's slot, counts
 * recordings still being torn down, and holds the key pins of finished sessions in a process-wide
 * table. A displayed time is a stored duration plus the wall time since it was read. Both snapshot
 * functions take the handle's lock first and then only try the chunk lock, so a chunk rotation
 * never makes them wait. Their result is also published under a separate mutex, which lets readers
 * get the last snapshot without the handle's lock.
 */
#include "tamsu/recording/active_recording.hpp"

#include <map>
#include <utility>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "commands::recording";

using common::unix_now_ms;

}  // namespace

// ---- teardown count ----------------------------------------------------------

void PendingTeardowns::note() {
  std::lock_guard lock(mutex_);
  ++count_;
}

// An end without a matching note leaves the count at zero instead of wrapping the unsigned value.
void PendingTeardowns::end() {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
  }
  changed_.notify_all();
}

std::uint32_t PendingTeardowns::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// The budget runs on the given clock. A zero count succeeds even with no budget left, while a zero
// budget with teardowns pending fails at once.
bool PendingTeardowns::wait_for_zero(const common::Clock& clock, std::chrono::nanoseconds budget) {
  std::unique_lock lock(mutex_);
  if (count_ == 0) return true;
  const auto started = clock.monotonic_now();
  while (count_ != 0) {
    if (clock.monotonic_now() - started >= budget) return false;
    // Short real waits, so an injected clock's budget is noticed too.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

// The order matters: the count drops last, so whoever waits for zero resumes only after the
// recorder, the profile restore and the key pin have been let go.
ActiveRecording::~ActiveRecording() {
  recorder.reset();
  bt_profile_restore = nullptr;
  session_key_pin.reset();
  if (teardowns) teardowns->end();
}

// Trailing slashes are cut first because filename() of "/a/b/" is empty; with the cut it gives
// "b". The root keeps its single slash and yields no id.
std::optional<std::string> folder_session_id(const fs::path& folder) {
  std::string native = folder.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::string name = fs::path(native).filename().native();
  if (name.empty() || name == ".." || name == "/" || !common::is_valid_utf8(name))
    return std::nullopt;
  return name;
}

bool is_recording_session(ActiveRecordingHandle& handle, std::string_view session_id) {
  auto lock = handle.lock();
  const auto& slot = handle.slot();
  // A folder without a usable id compares as an empty optional, which equals no session id, not
  // even an empty one.
  return slot && folder_session_id(slot->session_dir) == session_id;
}

// ---- snapshot ----------------------------------------------------------------

records::RecordingSnapshot build_recording_snapshot(const ActiveRecording& active) {
  records::RecordingSnapshot snapshot;
  snapshot.state = active.recorder ? active.recorder->state() : records::RecorderState::Stopped;
  if (active.recorder) snapshot.session_root = active.recorder->session_dir();
  snapshot.started_at_unix_seconds = static_cast<std::int64_t>(active.created_at_unix_seconds);
  snapshot.recorded_ms = active.recorded_ms;
  snapshot.clock_held = !active.clock_running_since_unix_ms.has_value();
  // No running-since time means the clock stands still at recorded_ms; the read time is then 0 and
  // carries no meaning.
  snapshot.recorded_ms_read_at_unix_ms =
      static_cast<std::int64_t>(active.clock_running_since_unix_ms.value_or(0));
  snapshot.live_mode_label = active.live_mode_label;
  snapshot.single_local_speaker = active.single_local_speaker;
  return snapshot;
}

void ActiveRecordingHandle::publish(std::optional<records::RecordingSnapshot> snapshot) {
  std::lock_guard lock(published_mutex_);
  published_ = std::move(snapshot);
}

std::optional<records::RecordingSnapshot> ActiveRecordingHandle::published() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}

std::optional<records::RecordingSnapshot> active_recording_snapshot(ActiveRecordingHandle& handle,
                                                                    const common::Clock& clock) {
  auto lock = handle.lock();
  ActiveRecording* active = handle.slot().get();
  if (active == nullptr || !active->recorder) return std::nullopt;
  // A rotation in progress changes the chunks: the baseline stays as it
  // was, and the snapshot counts on from it.
  auto chunks = handle.try_lock_chunks();
  // Without the chunk lock the duration is not read again; only the recorder's state and the old
  // baseline go into the snapshot.
  if (!chunks.owns_lock()) {
    records::RecordingSnapshot snapshot = build_recording_snapshot(*active);
    handle.publish(snapshot);
    return snapshot;
  }
  const std::uint64_t now = unix_now_ms(clock);
  active->recorded_ms = recorded_duration_ms(*active->recorder);
  if (active->recorder->state() == records::RecorderState::Recording) {
    active->clock_running_since_unix_ms = now;
  } else {
    active->clock_running_since_unix_ms.reset();
  }
  records::RecordingSnapshot snapshot = build_recording_snapshot(*active);
  handle.publish(snapshot);
  return snapshot;
}

// Returns a snapshot only when the shown time had to be corrected. With a baseline of 10000 ms
// taken 5000 ms ago, 15000 is shown: 12000 ms of audio holds the clock at 12000, 17500 restarts it
// from 17500, and 14000 is within the 2000 ms tolerance and changes nothing.
std::optional<records::RecordingSnapshot> check_recording_clock(ActiveRecordingHandle& handle,
                                                                const common::Clock& clock) {
  auto lock = handle.lock();
  ActiveRecording* active = handle.slot().get();
  if (active == nullptr || !active->recorder ||
      active->recorder->state() != records::RecorderState::Recording) {
    return std::nullopt;
  }
  // Checked again on the next tick when the chunks are being changed.
  auto chunks = handle.try_lock_chunks();
  if (!chunks.owns_lock()) return std::nullopt;
  const std::uint64_t now = unix_now_ms(clock);
  const std::uint64_t rec = recorded_duration_ms(*active->recorder);
  std::uint64_t shown = active->recorded_ms;
  std::optional<std::uint64_t> running;
  std::string_view verdict;
  if (active->clock_running_since_unix_ms) {
    const std::uint64_t since = *active->clock_running_since_unix_ms;
    // A wall clock set back adds nothing, where the unsigned subtraction would give a huge time.
    shown += now > since ? now - since : 0;
    if (shown > rec + 2000) {
      verdict = "holds";
    } else if (rec > shown + 2000) {
      verdict = "runs";
      running = now;
    } else {
      return std::nullopt;
    }
  } else {
    // A held clock needs no tolerance: any audio beyond the shown time sets it running again.
    if (rec <= shown) return std::nullopt;
    verdict = "runs";
    running = now;
  }
  TAMSU_INFO(kTarget, "recording clock: {} at {} ms of audio (showed {} ms)", verdict, rec, shown);
  active->clock_running_since_unix_ms = running;
  active->recorded_ms = rec;
  records::RecordingSnapshot snapshot = build_recording_snapshot(*active);
  handle.publish(snapshot);
  return snapshot;
}

// ---- finished recordings -------------------------------------------------------

namespace {

struct FinishedPins {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<KeyPin>> pins;
};

FinishedPins& finished_pins() {
  // Allocated once and never destroyed, so the table stays usable while static objects are torn
  // down at exit.
  static FinishedPins* pins = new FinishedPins();
  return *pins;
}

}  // namespace

void unpin_finished_session(const std::string& session_id, std::unique_ptr<KeyPin> pin) {
  // Declared before the lock, so a pin displaced by a second call for the same session is
  // destroyed after the mutex is released.
  std::unique_ptr<KeyPin> replaced;
  if (pin) pin->park();
  FinishedPins& table = finished_pins();
  std::lock_guard lock(table.mutex);
  replaced = std::exchange(table.pins[session_id], std::move(pin));
}

bool release_finished_session_pin(const std::string& session_id) {
  std::unique_ptr<KeyPin> released;
  FinishedPins& table = finished_pins();
  {
    std::lock_guard lock(table.mutex);
    auto it = table.pins.find(session_id);
    if (it == table.pins.end()) return false;
    // Moved out so that the pin's destructor runs on return, outside the table's lock.
    released = std::move(it->second);
    table.pins.erase(it);
  }
  return true;
}

bool has_finished_session_pin(const std::string& session_id) {
  FinishedPins& table = finished_pins();
  std::lock_guard lock(table.mutex);
  return table.pins.contains(session_id);
}

}  // namespace tamsu::recording
