/*
 * Tells the interface that the audio sources changed, once per burst of device changes. A
 * subscription on the topology hub feeds a channel, and one thread reads it, waits for a quiet
 * period and emits the event. The subscription holds the channel's sender, so dropping it is what
 * ends the thread. The handle owns the hub, the subscription and the thread, and the hub stays
 * usable after the feed is stopped.
 */
#include "tamsu/app/recording/topology_feed.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

// Volume and default-input events answer false: they neither start a burst nor prolong one.
bool is_device_change(const audio::DeviceEvent& event) {
  return std::holds_alternative<audio::DeviceAdded>(event.value) ||
         std::holds_alternative<audio::DeviceRemoved>(event.value);
}

// Ends when every sender is gone: the feed's subscription is the only one,
// and stop() drops it.
void forward_topology_changes(ShellPort& shell, runtime::Receiver<audio::DeviceEvent> events,
                              std::chrono::milliseconds quiet) {
  runtime::set_current_thread_name("tamsu-ui-topology");
  for (;;) {
    auto event = events.recv_blocking();
    if (!event) return;
    if (!is_device_change(*event)) continue;
    // Wait until the burst has been quiet for `quiet`; only device changes
    // restart the wait.
    auto deadline = std::chrono::steady_clock::now() + quiet;
    bool closed = false;
    for (;;) {
      // With a quiet time of 300 ms and changes at 0, 100 and 200 ms, the deadline moves to 500 ms
      // and one event is sent then.
      auto next = events.recv_timeout(deadline - std::chrono::steady_clock::now());
      if (!next) {
        // Both a timeout and a closed channel end the wait. The close is remembered so that the
        // pending event is still sent before the thread leaves.
        closed = next.error().kind == runtime::ErrorKind::closed;
        break;
      }
      if (is_device_change(*next)) deadline = std::chrono::steady_clock::now() + quiet;
    }
    emit_audio_sources_changed(shell);
    if (closed) return;
  }
}

}  // namespace

TopologyHubHandle::TopologyHubHandle(std::unique_ptr<audio::TopologyHub> hub)
    : hub_(std::move(hub)) {}

TopologyHubHandle::~TopologyHubHandle() { stop(); }

// The subscription must go before the join: while it lives the thread keeps waiting for events and
// the join would never return. A second call finds nothing to do.
void TopologyHubHandle::stop() {
  feed_.reset();
  if (forwarder_.joinable()) forwarder_.join();
}

bool TopologyHubHandle::start_feed(ShellPort& shell, std::chrono::milliseconds quiet) {
  if (!hub_ || forwarder_.joinable()) return false;
  auto [to_feed, feed_inbox] = runtime::unbounded_channel<audio::DeviceEvent>();
  // Subscribed before the thread starts, so changes in between queue up in the channel and are not
  // missed.
  std::optional<audio::TopologySubscription> subscription =
      audio::subscribe_topology_events(*hub_, std::move(to_feed));
  try {
    // The shell is captured by reference, so it must outlive the thread, that is, until stop() or
    // the destructor has joined it.
    forwarder_ = std::thread([&shell, inbox = std::move(feed_inbox), quiet]() mutable {
      forward_topology_changes(shell, std::move(inbox), quiet);
    });
  } catch (const std::system_error& e) {
    // Nobody would read the feed: unsubscribe rather than let it pile up.
    TAMSU_ERROR(kTarget, "spawn ui topology thread: {}", e.what());
    return false;
  }
  feed_ = std::move(subscription);
  return true;
}

std::shared_ptr<TopologyHubHandle> start_topology_feed(ShellPort& shell,
                                                       std::unique_ptr<audio::TopologyHub> hub,
                                                       std::chrono::milliseconds quiet) {
  auto handle = std::make_shared<TopologyHubHandle>(std::move(hub));
  (void)handle->start_feed(shell, quiet);
  // Returned even if the feed did not start, so the hub can still be reached through the handle.
  return handle;
}

}  // namespace tamsu::app
