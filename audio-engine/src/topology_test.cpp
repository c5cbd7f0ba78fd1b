/*
 * Checks how TopologyHub passes device events from one channel on to its subscribers. A test sends
 * into the feed, the hub's thread hands each event to the subscribed senders, and the test reads
 * their inboxes with timeouts. The thread lasts as long as the feed's sending side, so the order
 * in which feed and hub go decides whether it can be joined at once.
 */
#include "tamsu/audio/topology.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/runtime/late_join.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;
using Inbox = runtime::Receiver<DeviceEvent>;

DeviceEvent added(std::string key) {
  return DeviceEvent{DeviceAdded{DeviceKey{std::move(key)}, DeviceKind::Mic}};
}

// Each event gets its own 2 s. On a timeout the shorter list is returned, so a lost event shows as
// a failed comparison and not as a hang.
std::vector<DeviceEvent> receive(Inbox& inbox, std::size_t count) {
  std::vector<DeviceEvent> events;
  while (events.size() < count) {
    auto event = inbox.recv_timeout(2s);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

struct Feed {
  explicit Feed(std::pair<runtime::Sender<DeviceEvent>, Inbox> channel =
                    runtime::unbounded_channel<DeviceEvent>())
      : hub(std::make_unique<TopologyHub>(std::move(channel.second))),
        to_hub(std::move(channel.first)) {}
  // The feed goes first, so the hub thread has ended when the hub goes.
  std::unique_ptr<TopologyHub> hub;
  // Members are destroyed in reverse order of declaration, so this one must stay below `hub`.
  runtime::Sender<DeviceEvent> to_hub;
};

TEST(TopologyHub, EverySubscriberGetsEveryEventInOrder) {
  Feed feed;
  auto [a_send, a_inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto [b_send, b_inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto a = subscribe_topology_events(*feed.hub, a_send);
  auto b = subscribe_topology_events(*feed.hub, b_send);
  EXPECT_EQ(a.id(), 0U);
  EXPECT_EQ(b.id(), 1U);
  std::vector<DeviceEvent> sent;
  for (int i = 0; i < 50; ++i) sent.push_back(added("mic" + std::to_string(i)));
  sent.push_back(DeviceEvent{SinkInputAdded{7}});
  // Both subscriptions exist before the first send, so each inbox must hold all 51 events: 50
  // microphones and one sink input.
  for (const DeviceEvent& event : sent) ASSERT_TRUE(feed.to_hub.try_send(event));
  EXPECT_EQ(receive(a_inbox, sent.size()), sent);
  EXPECT_EQ(receive(b_inbox, sent.size()), sent);
}

TEST(TopologyHub, GoneReceiversAndDroppedSubscriptionsLeave) {
  Feed feed;
  auto [shared_send, shared_inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto [gone_send, gone_inbox] = runtime::unbounded_channel<DeviceEvent>();
  // The same channel twice, under two ids.
  auto first = subscribe_topology_events(*feed.hub, shared_send);
  auto second = subscribe_topology_events(*feed.hub, shared_send);
  auto gone = subscribe_topology_events(*feed.hub, gone_send);
  // Only the receiver goes; the subscription object `gone` lives on, so the hub has to cope with a
  // sender nobody reads.
  gone_inbox.close();

  ASSERT_TRUE(feed.to_hub.try_send(added("one")));
  EXPECT_EQ(receive(shared_inbox, 2), (std::vector<DeviceEvent>{added("one"), added("one")}));

  { auto dropped = std::move(second); }
  ASSERT_TRUE(feed.to_hub.try_send(added("two")));
  // With `second` destroyed, the shared channel gets one copy where it got two before; the silence
  // that follows rules out another.
  EXPECT_EQ(receive(shared_inbox, 1), (std::vector<DeviceEvent>{added("two")}));
  EXPECT_FALSE(shared_inbox.recv_timeout(100ms));

  // Ids keep growing; none is reused.
  auto later = subscribe_topology_events(*feed.hub, shared_send);
  // Ids 0, 1 and 2 were given out above, and neither the dropped 1 nor the closed 2 comes back.
  EXPECT_EQ(later.id(), 3U);
}

TEST(TopologyHub, LateSubscribersSeeOnlyLaterEvents) {
  Feed feed;
  ASSERT_TRUE(feed.to_hub.try_send(added("before")));
  // Gives the hub's thread time to take "before" while nobody is subscribed; still queued, it
  // could reach the new subscriber.
  std::this_thread::sleep_for(50ms);
  auto [send, inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto subscription = subscribe_topology_events(*feed.hub, send);
  ASSERT_TRUE(feed.to_hub.try_send(added("after")));
  EXPECT_EQ(receive(inbox, 1), (std::vector<DeviceEvent>{added("after")}));
  EXPECT_FALSE(inbox.recv_timeout(100ms));
}

TEST(TopologyHub, EndsWhenItsFeedsAreGone) {
  Feed feed;
  // Drops the only sender, which ends the channel the hub's thread reads.
  feed.to_hub.reset();
  // The thread has ended; subscribing still works and simply stays silent.
  auto [send, inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto subscription = subscribe_topology_events(*feed.hub, send);
  EXPECT_FALSE(inbox.recv_timeout(100ms));
  const auto started = std::chrono::steady_clock::now();
  feed.hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A hub dropped while a feed still holds its thread waits a bounded time,
// then leaves the thread to the late joiner, which joins it once the feed
// goes.
TEST(TopologyHub, AThreadStillFedAtTheEndIsJoinedWhenItsFeedGoes) {
  Feed feed;
  const auto started = std::chrono::steady_clock::now();
  // `to_hub` is still open here, so the thread can't end and the hub's destructor runs into its
  // time limit.
  feed.hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(runtime::threads_awaiting_join(), 1U);
  feed.to_hub.reset();
  // The join happens on another thread, so the count is polled, for at least 500 * 2 ms = 1 s
  // before giving up.
  for (int i = 0; i < 500 && runtime::threads_awaiting_join() != 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runtime::threads_awaiting_join(), 0U);
}

}  // namespace
}  // namespace tamsu::audio
