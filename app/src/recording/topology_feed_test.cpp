#include "tamsu/app/recording/topology_feed.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/in_memory_shell.hpp"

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

TEST(TopologyFeed, TheEventFollowsTheLastChangeByTheQuietTime) {
  Feed feed(300ms);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    last = std::chrono::steady_clock::now();
    ASSERT_TRUE(feed.watchers->try_send(added("mic" + std::to_string(i))));
  }
  while (sources_changed(feed.shell) == 0 && std::chrono::steady_clock::now() - last < 2s)
    std::this_thread::sleep_for(5ms);
  const auto after = std::chrono::steady_clock::now() - last;
  EXPECT_EQ(sources_changed(feed.shell), 1u);
  EXPECT_GE(after, 200ms);
  EXPECT_LE(after, 400ms);
}

TEST(TopologyFeed, APendingEventIsSentWhenTheFeedCloses) {
  Feed feed(10s);
  ASSERT_TRUE(feed.watchers->try_send(added("mic")));
  // Within the quiet time: only the close ends the wait.
  std::this_thread::sleep_for(50ms);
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
