#include "tamsu/app/recording/topology_feed.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;

std::size_t sources_changed(const InMemoryShell& shell) {
  std::size_t count = 0;
  for (const auto& event : shell.events())
    if (event.name == "audio-sources-changed") ++count;
  return count;
}

audio::DeviceEvent added(std::string name) {
  return audio::DeviceEvent{audio::DeviceAdded{audio::DeviceKey{std::move(name)}}};
}

// A hub fed by the test instead of the watchers.
struct Feed {
  explicit Feed(std::chrono::milliseconds quiet) {
    auto [sender, receiver] = runtime::unbounded_channel<audio::DeviceEvent>();
    watchers = std::move(sender);
    handle = start_topology_feed(shell, std::make_unique<audio::TopologyHub>(std::move(receiver)),
                                 quiet);
  }
  InMemoryShell shell;
  std::optional<runtime::Sender<audio::DeviceEvent>> watchers;
  std::shared_ptr<TopologyHubHandle> handle;
};

TEST(TopologyFeed, ABurstOfDeviceChangesIsOneEventOnceQuiet) {
  Feed feed(300ms);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(feed.watchers->try_send(added("mic" + std::to_string(i))));
    std::this_thread::sleep_for(30ms);
  }
  // Still within the burst's quiet time after the last one.
  EXPECT_EQ(sources_changed(feed.shell), 0u);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sources_changed(feed.shell), 1u);

  ASSERT_TRUE(feed.watchers->try_send(audio::DeviceEvent{audio::DeviceRemoved{{"mic3"}}}));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sources_changed(feed.shell), 2u);
}

// The instants the feed sends its events, taken on the feed's own thread as
// it sends them: how late the test looks does not count.
struct SentTimes {
  void listen(InMemoryShell& shell) {
    shell.listen("audio-sources-changed", [this](std::string_view) {
      std::lock_guard lock(mutex);
      times.push_back(std::chrono::steady_clock::now());
    });
  }
  std::vector<std::chrono::steady_clock::time_point> taken() {
    std::lock_guard lock(mutex);
    return times;
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
};

TEST(TopologyFeed, TheEventFollowsTheLastChangeByTheQuietTime) {
  using Clock = std::chrono::steady_clock;
  SentTimes sent;
  Feed feed(300ms);
  sent.listen(feed.shell);
  std::vector<Clock::time_point> changes;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    changes.push_back(Clock::now());
    ASSERT_TRUE(feed.watchers->try_send(added("mic" + std::to_string(i))));
  }
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] {
        const auto times = sent.taken();
        return !times.empty() && times.back() > changes.back();
      },
      2s));
  const auto times = sent.taken();
  // Each event comes the quiet time after the change before it, the last
  // one after the last change, and not much later.
  for (const Clock::time_point at : times) {
    const auto next = std::upper_bound(changes.begin(), changes.end(), at);
    ASSERT_NE(next, changes.begin());
    const Clock::time_point before = *std::prev(next);
    EXPECT_GE(at - before, 200ms);
    EXPECT_LE(at - before, 400ms);
  }
  // One event for the burst. Only a test held up for the quiet time
  // between two of its changes (a loaded machine) makes a second burst of
  // them; each such pause may end one.
  std::size_t pauses = 0;
  for (std::size_t i = 1; i < changes.size(); ++i)
    if (changes[i] - changes[i - 1] >= 250ms) ++pauses;
  EXPECT_GE(times.size(), 1u);
  EXPECT_LE(times.size(), 1u + pauses);
}

TEST(TopologyFeed, APendingEventIsSentWhenTheFeedCloses) {
  Feed feed(10s);
  // The hub hands each event to its subscribers in one pass, in the order
  // they came: once a witness subscribed after the feed has the event, the
  // feed has it too, however late a busy machine runs the hub's thread.
  auto [witness_tx, witness_rx] = runtime::unbounded_channel<audio::DeviceEvent>();
  auto witness = audio::subscribe_topology_events(*feed.handle->hub(), std::move(witness_tx));
  ASSERT_TRUE(feed.watchers->try_send(added("mic")));
  ASSERT_TRUE(witness_rx.recv_timeout(10s).has_value());
  // Within the quiet time: only the close ends the wait.
  feed.handle->stop();
  EXPECT_EQ(sources_changed(feed.shell), 1u);
}

TEST(TopologyFeed, OtherDeviceEventsSendNothing) {
  Feed feed(50ms);
  ASSERT_TRUE(
      feed.watchers->try_send(audio::DeviceEvent{audio::VolumeChanged{{"mic"}, 0.5f, false}}));
  ASSERT_TRUE(feed.watchers->try_send(audio::DeviceEvent{audio::DefaultInputChanged{}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sources_changed(feed.shell), 0u);
  EXPECT_NE(feed.handle->hub(), nullptr);
}

TEST(TopologyFeed, StopEndsTheFeedAndKeepsTheHub) {
  Feed feed(50ms);
  feed.handle->stop();
  feed.handle->stop();
  ASSERT_TRUE(feed.watchers->try_send(added("late")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sources_changed(feed.shell), 0u);
  // Recordings can still subscribe.
  auto [to_me, inbox] = runtime::unbounded_channel<audio::DeviceEvent>();
  auto subscription = audio::subscribe_topology_events(*feed.handle->hub(), std::move(to_me));
  ASSERT_TRUE(feed.watchers->try_send(added("for a recording")));
  EXPECT_TRUE(inbox.recv_timeout(2s));
}

}  // namespace
}  // namespace tamsu::app
