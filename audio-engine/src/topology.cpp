#include "tamsu/audio/topology.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::audio {

namespace detail {

struct SubscriberList {
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, runtime::Sender<DeviceEvent>>> entries;
};

// Tells the hub's owner when the thread has finished, so that dropping the
// hub can wait for it with a limit.
struct HubThread {
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread thread;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "audio_engine::topology";
// Once the watchers are gone the thread sees the channel closed at once;
// only a sender held elsewhere (a test's) can keep it longer.
constexpr auto kThreadEndLimit = std::chrono::seconds(2);

void run_topology_hub(runtime::Receiver<DeviceEvent> events,
                      const std::shared_ptr<detail::SubscriberList>& list) {
  while (true) {
    auto event = events.recv_blocking();
    if (!event) return;  // every sender is gone
    std::lock_guard lock(list->mutex);
    auto& entries = list->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      // Subscriber channels are unbounded: a send never waits, it only
      // fails when the receiving end is gone.
      if (!it->second.try_send(*event)) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

TopologySubscription& TopologySubscription::operator=(TopologySubscription&& other) noexcept {
  if (this != &other) {
    release();
    list_ = std::move(other.list_);
    id_ = other.id_;
  }
  return *this;
}

TopologySubscription::~TopologySubscription() { release(); }

void TopologySubscription::release() {
  if (!list_) return;
  std::vector<std::pair<std::uint64_t, runtime::Sender<DeviceEvent>>> removed;
  {
    std::lock_guard lock(list_->mutex);
    auto& entries = list_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first == id_) {
        removed.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  list_.reset();
}

TopologyHub::TopologyHub(runtime::Receiver<DeviceEvent> events,
                         std::unique_ptr<TopologyWatcher> watcher)
    : subscribers_(std::make_shared<detail::SubscriberList>()),
      watcher_(std::move(watcher)),
      thread_(std::make_shared<detail::HubThread>()) {
  try {
    thread_->thread =
        std::thread([events = std::move(events), list = subscribers_, state = thread_]() mutable {
          runtime::set_current_thread_name("tamsu-topology-hub");
          run_topology_hub(std::move(events), list);
          {
            std::lock_guard lock(state->mutex);
            state->finished = true;
          }
          state->finished_changed.notify_all();
        });
  } catch (const std::system_error& error) {
    TAMSU_ERROR(kTarget, "spawn topology hub thread: {}", error.what());
    std::abort();
  }
}

TopologyHub::~TopologyHub() {
  watcher_.reset();
  std::unique_lock lock(thread_->mutex);
  const bool finished =
      thread_->finished_changed.wait_for(lock, kThreadEndLimit, [&] { return thread_->finished; });
  lock.unlock();
  // A thread still waiting holds only shared state; it ends by itself when
  // its last sender goes, and is joined then.
  if (finished) {
    thread_->thread.join();
  } else {
    runtime::join_when_ended(std::move(thread_->thread));
  }
}

TopologySubscription TopologyHub::subscribe(runtime::Sender<DeviceEvent> subscriber) {
  const std::uint64_t id = subscribers_->next_id.fetch_add(1);
  {
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->entries.emplace_back(id, std::move(subscriber));
  }
  return TopologySubscription(subscribers_, id);
}

std::unique_ptr<TopologyHub> spawn_topology_hub(const TopologyWatchOptions& options) {
  auto [events, inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto watcher = spawn_topology_watcher(std::move(events), options);
  return std::make_unique<TopologyHub>(std::move(inbox), std::move(watcher));
}

TopologySubscription subscribe_topology_events(TopologyHub& hub,
                                               runtime::Sender<DeviceEvent> subscriber) {
  return hub.subscribe(std::move(subscriber));
}

}  // namespace tamsu::audio
