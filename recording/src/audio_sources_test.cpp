/*
 * Runs the source lookups against a fake audio graph whose entries, failures and snapshot count
 * the tests control. The count tells an answer from the cache apart from one that needed the
 * graph, which the returned values alone could not show.
 */
#include "tamsu/recording/audio_sources.hpp"

#include <gtest/gtest.h>

#include "tamsu/recording/testing/fake_audio_graph.hpp"

namespace tamsu::recording {
namespace {

using testing::FakeAudioGraph;
using testing::mic;
using testing::monitor;

// The graph has to be declared before the sources, because members are initialised in that order
// and the sources are built from it. The tests keep their own handle to change entries mid-test.
struct Fixture {
  std::shared_ptr<FakeAudioGraph> graph = std::make_shared<FakeAudioGraph>();
  AudioSources sources{graph};
};

// Settings with a key and no id, the state in which a lookup takes place.
records::MachineSettings with_key(std::string key) {
  records::MachineSettings settings;
  settings.default_mic_key = std::move(key);
  return settings;
}

// Nodes 40 and 41 share the key usb-1, so the result 40 shows that the first match in graph order
// wins.
TEST(AudioSources, ResolvesTheFirstCaptureNodeAndCachesIt) {
  Fixture f;
  f.graph->set_entries({mic(40, "usb-1"), mic(41, "usb-1"), mic(42, "usb-2")});
  records::MachineSettings settings = with_key("usb-1");
  f.sources.resolve_default_mic_source_id(settings);
  EXPECT_EQ(settings.default_mic_source_id, 40u);
  EXPECT_EQ(f.sources.default_mic_cache_get(), (DefaultMicPair{"usb-1", 40}));

  // The cache answers the next read; after a clear the graph is asked again.
  records::MachineSettings again = with_key("usb-1");
  f.sources.resolve_default_mic_source_id(again);
  EXPECT_EQ(again.default_mic_source_id, 40u);
  // Still one snapshot after two lookups: the second was answered by the cache.
  EXPECT_EQ(f.graph->snapshots(), 1);
  f.sources.default_mic_cache_clear();
  // The same device now has a new node id. Without the clear above, the cached 40 would still be
  // returned.
  f.graph->set_entries({mic(77, "usb-1")});
  records::MachineSettings moved = with_key("usb-1");
  f.sources.resolve_default_mic_source_id(moved);
  EXPECT_EQ(moved.default_mic_source_id, 77u);
  EXPECT_EQ(f.graph->snapshots(), 2);

  // A record whose id is set already is left alone without a lookup.
  records::MachineSettings set = with_key("usb-2");
  // The id 5 matches no node in the graph, so finding it unchanged shows that a preset id is not
  // checked or corrected.
  set.default_mic_source_id = 5;
  f.sources.resolve_default_mic_source_id(set);
  EXPECT_EQ(set.default_mic_source_id, 5u);
  EXPECT_EQ(f.graph->snapshots(), 2);
}

TEST(AudioSources, AMonitorNeverBecomesTheDefaultMicrophone) {
  Fixture f;
  // The monitor of a headset output carries the headset's key and comes
  // first in the graph.
  f.graph->set_entries({monitor(10, "headset"), mic(11, "headset"), monitor(12, "hdmi")});
  records::MachineSettings settings = with_key("headset");
  f.sources.resolve_default_mic_source_id(settings);
  EXPECT_EQ(settings.default_mic_source_id, 11u);

  // Emptied first, so that the empty cache expected below proves neither monitor lookup stored a
  // pair.
  f.sources.default_mic_cache_clear();
  EXPECT_EQ(f.sources.device_key_for_node(12), std::nullopt);
  EXPECT_EQ(f.sources.device_key_for_node(10), std::nullopt);
  EXPECT_EQ(f.sources.default_mic_cache_get(), std::nullopt);

  // Only monitors carry the key: no microphone, and nothing is cached.
  f.graph->set_entries({monitor(12, "hdmi")});
  records::MachineSettings hdmi = with_key("hdmi");
  f.sources.resolve_default_mic_source_id(hdmi);
  EXPECT_EQ(hdmi.default_mic_source_id, std::nullopt);
  EXPECT_EQ(f.sources.default_mic_cache_get(), std::nullopt);
}

// Covers a node with a key, one without, and an id the graph does not have. The last two both give
// no key and must leave the pair cached for node 1 in place.
TEST(AudioSources, DeviceKeyForNode) {
  Fixture f;
  f.graph->set_entries(
      {mic(1, "a"), AudioSourceEntry{std::nullopt, "keyless", "Keyless", 2, false}});
  EXPECT_EQ(f.sources.device_key_for_node(1), "a");
  EXPECT_EQ(f.sources.default_mic_cache_get(), (DefaultMicPair{"a", 1}));
  EXPECT_EQ(f.sources.device_key_for_node(2), std::nullopt);
  EXPECT_EQ(f.sources.device_key_for_node(99), std::nullopt);
  EXPECT_EQ(f.sources.default_mic_cache_get(), (DefaultMicPair{"a", 1}));
  // Cached: no snapshot for the same id.
  int before = f.graph->snapshots();
  EXPECT_EQ(f.sources.device_key_for_node(1), "a");
  EXPECT_EQ(f.graph->snapshots(), before);

  // With the pair for node 1 still cached, both lookups below would succeed without noticing that
  // the graph fails.
  f.sources.default_mic_cache_clear();
  f.graph->fail_with("no server");
  EXPECT_EQ(f.sources.device_key_for_node(1), std::nullopt);
  records::MachineSettings settings = with_key("a");
  // A failed snapshot is not reported here; the id simply stays unset.
  f.sources.resolve_default_mic_source_id(settings);
  EXPECT_EQ(settings.default_mic_source_id, std::nullopt);
}

// The ids 3, 4, 2 are out of order on purpose, so sorting by id would fail the test. Unlike the
// default microphone lookup, the list includes monitors, marked by their kind.
TEST(AudioSources, EnumerationKeepsOrderAndKinds) {
  Fixture f;
  f.graph->set_entries({mic(3, "m"), monitor(4, "o"), mic(2, "n")});
  auto list = f.sources.enumerate_audio_sources();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (AudioSourceListItem{"alsa_input.3", "Mic 3", "mic", 3}));
  EXPECT_EQ((*list)[1],
            (AudioSourceListItem{"alsa_output.4.monitor", "Monitor of 4", "monitor", 4}));
  EXPECT_EQ((*list)[2].id, 2u);

  f.graph->fail_with("connection refused");
  auto failed = f.sources.enumerate_audio_sources();
  ASSERT_FALSE(failed);
  // Enumeration does pass the graph's error on, with a prefix naming the operation.
  EXPECT_EQ(failed.error(), "list sources: connection refused");
}

}  // namespace
}  // namespace tamsu::recording
