/*
 * Checks how chunk timelines are laid out from a session manifest, and how a manifest on disk is
 * condensed into a probe result. The timeline tests build manifests in memory, leaving unset the
 * fields a rule should not see; the probe test writes JSON into a temporary folder and compares
 * whole results.
 */
#include "tamsu/recording/manifest_probe.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

records::ChunkManifest probe_chunk(std::uint32_t index, std::int64_t started) {
  records::ChunkManifest c;
  c.index = index;
  c.started_at_unix_seconds = started;
  return c;
}

TEST(ChunkTimeline, ExamplesOfTheDurationRules) {
  records::SessionManifest m;
  m.sample_rate = 16000;
  // Added out of order to show sorting by index. Its length depends on the timeline: 176000 /
  // 16000 gives 11000 ms on the full one, 160000 / 16000 gives 10000 ms on the mic one.
  auto two = probe_chunk(2, 0);
  two.mic_samples = 160000;
  two.system_samples = 176000;
  auto one = probe_chunk(1, 0);
  one.audio_samples = 480000;
  m.chunks = {two, one};
  EXPECT_EQ(chunk_timeline(m), (std::vector<TimelineEntry>{{1, 0, 30000}, {2, 30000, 11000}}));
  EXPECT_EQ(mic_chunk_timeline(m), (std::vector<TimelineEntry>{{1, 0, 30000}, {2, 30000, 10000}}));
  EXPECT_EQ(total_timeline_ms(m), 41000u);
  EXPECT_EQ(index_manifest_chunks(m).at(2), 30000u);

  // Gaps between starts, an earlier next start, and the last chunk.
  m.chunks = {probe_chunk(1, 1000), probe_chunk(2, 1300), probe_chunk(3, 1200),
              probe_chunk(4, 1500)};
  // Without sample counts a chunk lasts until the next start: 1300 - 1000 gives 300 s. Chunk 2
  // gets 0 because chunk 3 starts earlier, and chunk 4 has no successor.
  EXPECT_EQ(chunk_timeline(m),
            (std::vector<TimelineEntry>{
                {1, 0, 300000}, {2, 300000, 0}, {3, 300000, 300000}, {4, 600000, 0}}));
  EXPECT_EQ(mic_chunk_start_offsets(m), index_manifest_chunks(m));

  // A rate of 0 counts as 1, so 5 samples last 5 s.
  m.sample_rate = 0;
  auto five = probe_chunk(1, 0);
  five.audio_samples = 5;
  m.chunks = {five};
  EXPECT_EQ(chunk_timeline(m)[0].duration_ms, 5000u);
}

TEST(ChunkTimeline, EndsAfterSevenDays) {
  records::SessionManifest m;
  m.sample_rate = 16000;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    auto c = probe_chunk(i, 0);
    c.duration_seconds = 3 * 86400;
    m.chunks.push_back(c);
  }
  // Converting this many seconds to milliseconds would overflow 64 bits; the entry must still come
  // out as 0.
  m.chunks[3].duration_seconds = std::numeric_limits<std::uint64_t>::max();
  const auto timeline = chunk_timeline(m);
  // Two three-day chunks use 518400000 ms of the 604800000 ms cap, leaving chunk 3 one day.
  EXPECT_EQ(timeline[2], (TimelineEntry{3, 518400000, 86400000}));
  EXPECT_EQ(timeline[3], (TimelineEntry{4, kTimelineCapMs, 0}));
  EXPECT_EQ(total_timeline_ms(m), kTimelineCapMs);
}

TEST(ChunkTimeline, SpeakerNamesLaterLabelWins) {
  records::SessionManifest m;
  m.speaker_map.resize(2);
  m.speaker_map[0].cluster_id = 4;
  m.speaker_map[0].display_name = "a";
  m.speaker_map[1].cluster_id = 4;
  m.speaker_map[1].display_name = "b";
  EXPECT_EQ(speaker_names_by_cluster(m).at(4), "b");
}

TEST(ManifestProbe, Table) {
  testing::TestFolder folder;
  EXPECT_EQ(probe_session_manifest(folder.root()), ManifestProbe{});

  // A missing or null single_local_speaker reads as true, and trailing text discards the whole
  // result.
  const std::pair<const char*, ManifestProbe> cases[] = {
      {R"({"chunks":[]})", {std::nullopt, true, VoiceProcessing::False}},
      {R"({"single_local_speaker":null,"chunks":[{"mic_voice_processed":true},{"mic_voice_processed":true},{"mic_voice_processed":false}]})",
       {std::nullopt, true, VoiceProcessing::Mixed}},
      {R"({"mic_source_description":"Mic","single_local_speaker":false,"chunks":[{"mic_voice_processed":true}]})",
       {"Mic", false, VoiceProcessing::True}},
      {R"({"chunks":[]} trailing)", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    testing::write_file(folder.root() / "manifest.json", text);
    EXPECT_EQ(probe_session_manifest(folder.root()), expected);
  }
}

}  // namespace
}  // namespace tamsu::recording
