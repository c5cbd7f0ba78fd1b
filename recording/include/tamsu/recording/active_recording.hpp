// The one active recording of the process: `ActiveRecordingHandle` (state
// "ActiveRecordingHandle") is a mutex over an optional `ActiveRecording`.
// A microphone switch holds the lock for the whole change; pause and resume
// hold it only to change the recorder's state and to look again at the end,
// not across the chunk they close or open and the files they write; a mute
// holds it only around its own steps, not across the sound server's
// programs; stop and cancel hold it only to take the record out and tear
// it down on a thread of their own. Background tasks never wait or emit
// while holding it.
//
// The window thread never takes the lock: it reads the last snapshot that
// was made (`published()`), which everything that makes one, fills the
// slot or empties it publishes.
//
// The recorder's chunks have a lock of their own, `lock_chunks()`: the
// watch task rotates under it alone, so a chunk folder or a manifest write
// that the disk holds up keeps neither a mute, a switch nor a snapshot
// waiting. Pause and resume hold it for their whole change (they close or
// open a chunk themselves, and write the segments, under it alone), and
// every stop and cancel takes the record out under it, so a rotation, pause
// or resume that runs never outlives its recorder.
//
// Lock order: `lock_chunks()` and `lock_devices()` (one microphone change
// at a time, held across the sound server's programs; never both) before
// `lock()`, before the published snapshot's own lock.
//
// Starts are serialised by an atomic gate rather than by the lock, and a
// start waits for the teardown of the previous recording (`PendingTeardowns`),
// so the devices and the session key of the old one are released first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/folder_restore.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/records/payloads.hpp"

namespace tamsu::recording {

// Held while the session's key must stay cached; releasing it unpins.
class KeyPin {
 public:
  virtual ~KeyPin() = default;
  // The work that took the pin ended but the pin waits for more (a stopped
  // recording's, for its finalization): it keeps the key cached, though not
  // across a lock.
  virtual void park() {}
};

// Counts started recordings whose teardown has not finished. A start waits
// for zero.
class PendingTeardowns {
 public:
  void note();
  // The one decrement; wakes every waiter.
  void end();
  std::uint32_t count() const;
  // Waits for zero until `budget` has passed on `clock` (measured from the
  // first wait); false when the budget ran out.
  bool wait_for_zero(const common::Clock& clock, std::chrono::nanoseconds budget);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t count_ = 0;
};

// The record of the running recording. Dropping it drops the recorder,
// releases the Bluetooth record and the key pin and ends the pending
// teardown, in that order.
struct ActiveRecording {
  ActiveRecording() = default;
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;
  ~ActiveRecording();

  std::unique_ptr<Recorder> recorder;
  // Its session key outlives a lock of the vault.
  std::filesystem::path session_dir;
  // The clock baseline the snapshot reports.
  std::optional<std::uint64_t> clock_running_since_unix_ms;
  std::uint64_t recorded_ms = 0;
  std::string live_mode_label;
  // Restores the headset's previous Bluetooth profile; empty when the start
  // switched none.
  std::function<void()> bt_profile_restore;
  std::unique_ptr<KeyPin> session_key_pin;
  std::uint64_t created_at_unix_seconds = 0;
  bool single_local_speaker = true;
  // What the folder held before this recording; none when the recording
  // created it. Cancel puts such a folder back as it was.
  std::optional<FolderBefore> folder_before;
  // Tells the tasks of one recording apart from those of the next.
  std::uint64_t generation = 0;
  std::shared_ptr<PendingTeardowns> teardowns;
};

class ActiveRecordingHandle {
 public:
  static constexpr std::string_view state_name = "ActiveRecordingHandle";

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Under `lock()`.
  std::unique_ptr<ActiveRecording>& slot() { return slot_; }
  std::unique_lock<std::mutex> lock_devices() { return std::unique_lock(devices_mutex_); }
  std::unique_lock<std::mutex> lock_chunks() { return std::unique_lock(chunks_mutex_); }
  // Under `lock()`: whether the chunk lock is held by someone, so a reader
  // of the chunks can make do with what it knew instead of waiting.
  std::unique_lock<std::mutex> try_lock_chunks() {
    return std::unique_lock(chunks_mutex_, std::try_to_lock);
  }

  // The recording as last seen; none when nothing records.
  void publish(std::optional<records::RecordingSnapshot> snapshot);
  std::optional<records::RecordingSnapshot> published() const;

  std::atomic<bool> starting{false};
  std::shared_ptr<PendingTeardowns> teardowns = std::make_shared<PendingTeardowns>();
  std::atomic<std::uint64_t> next_generation{1};
  // The generation of the record in the slot; 0 when empty. Read without
  // the lock by tasks that only want to know whether they are stale.
  std::atomic<std::uint64_t> active_generation{0};

 private:
  std::mutex mutex_;
  std::unique_ptr<ActiveRecording> slot_;
  std::mutex devices_mutex_;
  std::mutex chunks_mutex_;
  mutable std::mutex published_mutex_;
  std::optional<records::RecordingSnapshot> published_;
};

// The last component of the folder path; none when it has none or it is not
// UTF-8.
std::optional<std::string> folder_session_id(const std::filesystem::path& folder);
// Whether the recording in the handle's slot is the session's; takes
// `lock()`.
bool is_recording_session(ActiveRecordingHandle& handle, std::string_view session_id);

// ---- snapshot ---------------------------------------------------------------

// Reads the baseline without changing it; the caller holds the lock.
records::RecordingSnapshot build_recording_snapshot(const ActiveRecording& active);
// Resets the baseline to now and publishes the snapshot; none when nothing
// is recording.
std::optional<records::RecordingSnapshot> active_recording_snapshot(
    ActiveRecordingHandle& handle, const common::Clock& clock = common::real_clock());
// The watch task's clock check: a snapshot (published) when the clock was
// started, stopped or corrected, none otherwise.
std::optional<records::RecordingSnapshot> check_recording_clock(
    ActiveRecordingHandle& handle, const common::Clock& clock = common::real_clock());

// ---- finished recordings ------------------------------------------------------

// The table of finished recordings: a stopped recording parks its session
// key pin here under the session id, so the key stays cached until
// finalization releases it or the vault is locked. A second pin for the
// same id replaces the first.
void unpin_finished_session(const std::string& session_id, std::unique_ptr<KeyPin> pin);
// Drops the parked pin; false when none was parked.
bool release_finished_session_pin(const std::string& session_id);
bool has_finished_session_pin(const std::string& session_id);

}  // namespace tamsu::recording
