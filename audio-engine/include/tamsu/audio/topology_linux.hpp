// The two watchers behind the topology hub (topology.hpp):
//
// - "tamsu-topology-watch" keeps a PipeWire connection and turns graph
//   changes into device events: sources and output monitors appearing and
//   going (`DeviceAdded`, `DeviceRemoved`), new playback streams
//   (`SinkInputAdded`), default input and output changes, Bluetooth profile
//   changes. It also keeps `capture_app_registry` (the audio capture streams
//   other applications hold open) and the `topology_watcher_connected` flag.
// - "tamsu-volume-watch" runs `pactl subscribe` and posts `VolumeChanged`
//   for every change of a capture source's volume or mute state.
//
// Both reconnect with back-off when the server is missing or goes away (the
// PipeWire connection is re-made, `pactl subscribe` re-spawned), and both
// stop when the `TopologyWatcher` goes. A lost connection reports every
// source it knew as `DeviceRemoved`; the new one announces what is there.
//
//   auto [events, inbox] = runtime::unbounded_channel<DeviceEvent>();
//   auto watcher = spawn_topology_watcher(std::move(events));
//   auto event = inbox.recv_blocking();   // DeviceAdded { key: ..., kind: Mic } ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/audio/capturing_apps.hpp"
#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::audio {

struct TopologyWatchOptions {
  // Back-off between reconnection attempts: doubles from `first_retry` up to
  // `max_retry`, and starts over once a connection has held.
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds max_retry{5000};
  // How long starting the watchers waits for `pactl subscribe` to be spawned.
  std::chrono::milliseconds ready_limit{5000};
};

// Owns both watcher threads. Dropping it stops them: the PipeWire loop
// quits, `pactl subscribe` is killed, and both threads are joined.
class TopologyWatcher {
 public:
  TopologyWatcher(runtime::Sender<DeviceEvent> events, const TopologyWatchOptions& options);
  ~TopologyWatcher();
  TopologyWatcher(const TopologyWatcher&) = delete;
  TopologyWatcher& operator=(const TopologyWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts "tamsu-volume-watch" (returning once `pactl subscribe` has been
// spawned, has failed, or `ready_limit` passed) and "tamsu-topology-watch".
std::unique_ptr<TopologyWatcher> spawn_topology_watcher(runtime::Sender<DeviceEvent> events,
                                                        const TopologyWatchOptions& options = {});

// Whether the PipeWire watcher holds a live connection now.
bool topology_watcher_connected();

// `capture_app_registry`: node id → the application holding that capture
// stream, in id order.
std::vector<std::pair<std::uint32_t, CaptureApp>> capture_app_registry_entries();
void clear_capture_app_registry();

}  // namespace tamsu::audio
