// The capture supervisor: one thread per recording ("tamsu-supervisor")
// that keeps both captured tracks alive while devices change under them. It
// reads the device events of the topology watchers and the capture side,
// recovers or replaces the microphone, restarts the system-output stream
// within a budget of three attempts per track, follows the default output
// (echo canceller on loudspeakers, loopback repointed), routes new playback
// streams into the capture sink, tells the program's own microphone volume
// writes from changes made outside it, and restarts both streams after the
// machine wakes. It tells the user what happened through AudioNotice values.
//
// It owns no capture resource: every action goes through the callbacks in
// SupervisorCallbacks (the recorder wires them to the capture thread, the
// device snapshot and the sound-server commands), and every shared record
// lives in SupervisorShared. Time comes from the injected clock and sleeper.
//
//   auto [notice_tx, notice_rx] = runtime::unbounded_channel<AudioNotice>();
//   SupervisorContext context{.events = channel_event_source(std::move(event_rx)), ...};
//   SupervisorHandle supervisor = spawn_supervisor(std::move(context), notice_tx,
//   std::move(notice_rx));
//   ...
//   supervisor.stop();  // sets the flag and joins (also on destruction)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/recording/audio_notice.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::recording {

// A device seen by enumeration (with its node id) or by DeviceAdded
// (without).
struct KnownDevice {
  std::optional<std::uint32_t> node_id;
  audio::DeviceKind kind = audio::DeviceKind::Mic;
  bool operator==(const KnownDevice&) const = default;
};

// A capture source as one enumeration of the sound server lists it.
struct InputSource {
  std::string key;          // node name
  std::string name;         // the server's short name; not read here
  std::string description;  // shown to the user
  std::uint32_t node_id = 0;
  audio::DeviceKind kind = audio::DeviceKind::Mic;
  bool excluded = false;  // never a failover target
  bool operator==(const InputSource&) const = default;
};

// A node of the sound server's graph as the supervisor lists it.
InputSource input_source_of(const audio::AudioSource& node);

// The microphone in use.
struct CurrentMic {
  std::string key;
  // The microphone before the last switch to a different source.
  std::optional<std::string> previous_key;
  std::uint32_t node_id = 0;
  bool operator==(const CurrentMic&) const = default;
};

// A microphone volume the auto-gain stage set, or a mute or unmute the
// user asked for in Tamsu.
struct OwnVolumeWrite {
  std::uint32_t node_id = 0;
  float volume = 0;
  std::uint64_t at_ms = 0;  // since the recording's start
  bool muted = false;       // the mute state the write left
};

// How long an own volume write is remembered, and how near a volume has to
// be to it to count as that write coming back.
inline constexpr std::uint64_t kOwnVolumeWriteWindowMs = 2000;
inline constexpr float kOwnVolumeTolerance = 0.17f;
// A volume that moved less than this from where it was is noise, not a
// change made outside Tamsu.
inline constexpr float kExternalVolumeDeadband = 0.05f;

// The devices known by key, under a reader-writer lock.
class KnownDevices {
 public:
  std::optional<std::uint32_t> node_id_of(std::string_view key) const;
  bool contains(std::string_view key) const;
  void insert(const std::string& key, KnownDevice device);
  void remove(std::string_view key);
  std::map<std::string, KnownDevice, std::less<>> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, KnownDevice, std::less<>> devices_;
};

// The auto-gain stage's recent volume writes, oldest first.
class OwnVolumeWrites {
 public:
  // Appends, then forgets the writes older than the window.
  void append(OwnVolumeWrite write);
  std::deque<OwnVolumeWrite> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<OwnVolumeWrite> writes_;
};

// Whether a volume change is one of the program's own writes coming back: a
// write to the same node at most 2000 ms before `now_ms` that left the same
// mute state and, unless it muted, a volume less than 0.17 away (a mute
// leaves whatever volume the node had). A mute counts only while the last
// such write left the node muted: one Tamsu has since undone is not its own.
bool is_own_volume_write(const std::deque<OwnVolumeWrite>& writes, std::uint32_t node_id,
                         std::uint64_t now_ms, float volume, bool muted = false);

// The node a mute made in Tamsu holds muted at the sound server, and the
// volume it had: what an unmute or the recording's end gives back. No node
// while nothing is muted there.
struct MutedMic {
  std::uint32_t node = 0;
  std::optional<float> volume;
  // The unmute's calls run without the recording, so its write of `volume`
  // may land after the stop's auto-gain put the user's level back. Set
  // while that write is under way; the stop then leaves the record to it
  // (`given_back`), and once the write has landed after the recording
  // ended (`unmute_landed`) the stop writes the level again itself.
  bool unmuting = false;
  bool unmute_landed = false;
  bool given_back = false;
};

// Records the supervisor shares with the recorder, the live pipeline and the
// auto-gain stage. It never holds two of the locks at once, nor one while it
// calls back.
struct SupervisorShared {
  KnownDevices known_devices;
  mutable std::mutex current_mic_mutex;
  CurrentMic current_mic;
  OwnVolumeWrites own_volume_writes;
  // Set by the recorder while the recording is paused: no stream recovery.
  std::atomic<bool> paused{false};
  // Read by the live echo canceller.
  std::atomic<bool> live_aec_engaged{false};
  // Set, never cleared, once the default output was found not to be
  // headphones.
  std::atomic<bool> speakers_routed{false};
  std::atomic<bool> voice_processed{false};
  // Set by the recorder while the user has the microphone muted: the
  // auto-gain leaves the volume alone then.
  std::atomic<bool> mic_muted{false};
  // Written by the recorder's mute and by its failover hook, which moves
  // the mute to the microphone capture went over to; the supervisor never
  // reads it.
  mutable std::mutex muted_mic_mutex;
  MutedMic muted_mic;

  // A copy of current_mic, read under its lock.
  CurrentMic mic() const;
  // A copy of muted_mic, read under its lock.
  MutedMic muted() const;
};

// Inserts or replaces every listed source with its node id and kind; devices
// no longer listed stay.
void refresh_known_devices(KnownDevices& known, const std::vector<InputSource>& sources);

// What the supervisor does to capture. Each is called on the supervisor
// thread only and may block; an empty function does nothing (false, an
// empty list, none).
struct SupervisorCallbacks {
  // Move the microphone capture to a source; whether capture built its
  // stream on it.
  std::function<bool(const InputSource&)> switch_mic;
  // Rebuild the system-output capture stream; whether capture built it.
  std::function<bool()> reopen_system;
  // Point the capture loopback at the default output and re-sweep streams.
  std::function<void()> reroute_output;
  // Route a new playback stream into the capture sink.
  std::function<void(std::uint32_t)> route_stream;
  // Make the capture sink the system track records again when the sound
  // server lost it (a restart): whether it is in place (there already, or
  // made again); false when the server could not be asked or refused.
  std::function<bool()> restore_capture_sink;
  // One enumeration of the server's sources; empty when it failed.
  std::function<std::vector<InputSource>()> list_sources;
  // The system's default input source name.
  std::function<std::optional<std::string>()> default_input;
  // Tell the recorder's listeners the current microphone again.
  std::function<void()> announce_mic;
  // Switch a Bluetooth headset whose microphone this is to its narrowband
  // profile: whether it switched, or why it could not try.
  std::function<std::expected<bool, audio::AudioError>(const std::string& key)>
      downshift_bt_mic_codec;
  // The Bluetooth device part of a node name, if it is a Bluetooth node.
  std::function<std::optional<std::string>(const std::string& key)> bluez_device_stem;
};

// Where the supervisor waits for events: the recording's event channel, or a
// script in tests.
class EventSource {
 public:
  enum class Outcome : std::uint8_t { Event, Timeout, Closed };
  struct Next {
    Outcome outcome = Outcome::Closed;
    std::optional<audio::DeviceEvent> event;
  };
  virtual ~EventSource() = default;
  // The next event, waiting at most `timeout`; Closed once every sender is
  // gone and nothing is left.
  virtual Next next(std::chrono::nanoseconds timeout) = 0;
};

std::unique_ptr<EventSource> channel_event_source(runtime::Receiver<audio::DeviceEvent> events);

struct SupervisorContext {
  std::unique_ptr<EventSource> events;
  // The recording's start: the time base of OwnVolumeWrite::at_ms.
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<SupervisorShared> shared;
  SupervisorCallbacks callbacks;
  // The recording's echo cancellation is forced on or off, not automatic.
  bool aec_forced = false;
  std::optional<runtime::Sender<AudioNotice>> notices;
  // Capture's per-track counters: a rise of a track's overflow becomes a
  // "capture-fell-behind" notice, at most one a minute per track; a track
  // whose file refuses its frames a "capture-write-failed" one, once until
  // every track writes again ("capture-write-resumed").
  std::shared_ptr<const audio::TrackCounters> mic_counters;
  std::shared_ptr<const audio::TrackCounters> system_counters;
  // The session folder, named in the write notice.
  std::filesystem::path session_dir;
  // The node name of the source the system track records (an output's
  // monitor, "{sink}.monitor"): a system stream lost with its device is
  // rebuilt when a device of that name is added again. Empty: never.
  std::string system_source_key;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  const common::Clock* clock = &common::real_clock();
  common::Sleeper* sleeper = &common::real_sleeper();
};

// The thread body: runs until `stop` is set or the event source closes.
void supervisor_main(SupervisorContext context);

// Owns the supervisor thread.
class SupervisorHandle {
 public:
  SupervisorHandle() = default;
  SupervisorHandle(SupervisorHandle&&) = default;
  SupervisorHandle& operator=(SupervisorHandle&& other) noexcept;
  ~SupervisorHandle() { stop(); }

  runtime::Receiver<AudioNotice>& notices() { return *notices_; }
  bool running() const { return thread_.joinable(); }
  // Sets the stop flag and waits for the thread: at most its current event
  // and 20 ms of waiting for the next.
  void stop();

 private:
  friend SupervisorHandle spawn_supervisor(SupervisorContext context,
                                           runtime::Sender<AudioNotice> notice_sender,
                                           runtime::Receiver<AudioNotice> notice_receiver);
  std::optional<runtime::Receiver<AudioNotice>> notices_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts "tamsu-supervisor". When the thread cannot start, the recording
// goes on unsupervised: a warning is logged and the handle has no thread.
SupervisorHandle spawn_supervisor(SupervisorContext context,
                                  runtime::Sender<AudioNotice> notice_sender,
                                  runtime::Receiver<AudioNotice> notice_receiver);

}  // namespace tamsu::recording
