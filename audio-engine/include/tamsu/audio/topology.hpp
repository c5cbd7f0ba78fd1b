// The topology hub: the one place where changes of the sound system, as
// device events, are handed to everyone who wants them. The application
// creates it once at set-up; creating it starts the topology watchers
// (topology_linux.hpp), and its thread "tamsu-topology-hub" copies each
// event they post to every current subscriber, in subscription order.
// Nothing is coalesced, filtered or replayed: a subscriber sees the events
// that arrive while it is subscribed, in the order they were posted.
//
//   auto hub = spawn_topology_hub();
//   auto [to_me, inbox] = runtime::unbounded_channel<DeviceEvent>();
//   TopologySubscription subscription = subscribe_topology_events(*hub, to_me);
//   auto event = inbox.recv_timeout(std::chrono::seconds(1));
//   // dropping `subscription` unsubscribes
#pragma once

#include <cstdint>
#include <memory>

#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/topology_linux.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::audio {

namespace detail {
struct SubscriberList;
struct HubThread;
}  // namespace detail

// A registration; dropping it removes the subscriber.
class TopologySubscription {
 public:
  TopologySubscription(std::shared_ptr<detail::SubscriberList> list, std::uint64_t id)
      : list_(std::move(list)), id_(id) {}
  TopologySubscription(TopologySubscription&&) noexcept = default;
  TopologySubscription& operator=(TopologySubscription&& other) noexcept;
  TopologySubscription(const TopologySubscription&) = delete;
  TopologySubscription& operator=(const TopologySubscription&) = delete;
  ~TopologySubscription();

  std::uint64_t id() const { return id_; }

 private:
  void release();

  std::shared_ptr<detail::SubscriberList> list_;
  std::uint64_t id_ = 0;
};

class TopologyHub {
 public:
  // A hub fed by `events` alone, without watchers: for tests, and for any
  // other source of device events.
  explicit TopologyHub(runtime::Receiver<DeviceEvent> events,
                       std::unique_ptr<TopologyWatcher> watcher = nullptr);
  // Stops the watchers; the hub thread ends once every sender is gone.
  ~TopologyHub();
  TopologyHub(const TopologyHub&) = delete;
  TopologyHub& operator=(const TopologyHub&) = delete;

  // Ids start at 0 and grow by one per subscription; they are never reused.
  [[nodiscard]] TopologySubscription subscribe(runtime::Sender<DeviceEvent> subscriber);

 private:
  std::shared_ptr<detail::SubscriberList> subscribers_;
  std::unique_ptr<TopologyWatcher> watcher_;
  std::shared_ptr<detail::HubThread> thread_;
};

// Creates the hub channel, starts the watchers on it and the hub thread.
std::unique_ptr<TopologyHub> spawn_topology_hub(const TopologyWatchOptions& options = {});

[[nodiscard]] TopologySubscription subscribe_topology_events(
    TopologyHub& hub, runtime::Sender<DeviceEvent> subscriber);

}  // namespace tamsu::audio
