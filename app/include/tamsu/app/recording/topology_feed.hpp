// The sound system's device changes, fed to the windows. The topology hub
// is made once at the program's set-up and lives until it ends; the
// interface's device list subscribes to it here, and every recording's
// capture supervisor subscribes to the same hub. A burst of devices coming
// or going becomes one "audio-sources-changed" event, sent once the burst
// has been quiet for `quiet` (the sources are read again then).
//
//   auto feed = start_topology_feed(shell, audio::spawn_topology_hub());
//   shell.states().manage(feed);
// or, the hub registered first and the feed started later:
//   auto feed = std::make_shared<TopologyHubHandle>(audio::spawn_topology_hub());
//   shell.states().manage(feed);
//   feed->start_feed(shell);
//   ...
//   feed->stop();  // before the shell goes
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/audio/topology.hpp"

namespace tamsu::app {

class TopologyHubHandle {
 public:
  static constexpr std::string_view state_name = "TopologyHubHandle";

  explicit TopologyHubHandle(std::unique_ptr<audio::TopologyHub> hub);
  ~TopologyHubHandle();
  TopologyHubHandle(const TopologyHubHandle&) = delete;
  TopologyHubHandle& operator=(const TopologyHubHandle&) = delete;

  // Null when the hub could not be made; recordings then run without device
  // watching.
  audio::TopologyHub* hub() const { return hub_.get(); }
  // Subscribes the windows' feed and starts its thread "tamsu-ui-topology",
  // which emits "audio-sources-changed" through `shell`. Once, on the thread
  // that owns the handle; false when there is no hub or the thread could not
  // be started (logged).
  bool start_feed(ShellPort& shell,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Ends the windows' feed and joins its thread; the hub itself stays for
  // the recordings. Idempotent.
  void stop();

 private:
  std::unique_ptr<audio::TopologyHub> hub_;
  std::optional<audio::TopologySubscription> feed_;
  std::thread forwarder_;
};

// Subscribes the windows' feed to `hub` and starts its thread
// "tamsu-ui-topology", which emits "audio-sources-changed" through `shell`.
// A thread that cannot be started leaves the hub without the feed (logged).
std::shared_ptr<TopologyHubHandle> start_topology_feed(
    ShellPort& shell, std::unique_ptr<audio::TopologyHub> hub,
    std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

}  // namespace tamsu::app
