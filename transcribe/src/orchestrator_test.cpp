#include "tamsu/transcribe/orchestrator.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/audio/resample.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_sessions.hpp"

namespace tamsu::transcribe {
namespace {

using namespace testing;
using records::TranscriptTrack;

std::string manifest_text(const fs::path& dir) {
  auto bytes = sealfile::read_session_file(dir / "manifest.json");
  return std::string(syncsafe::as_text(*bytes));
}

TEST(SilenceCut, RunsOfThreeSilentSecondsAreLeftOutBesideOneSecond) {
  struct Case {
    const char* name;
    std::vector<bool> active;
    std::uint64_t duration_ms;
    std::vector<KeptSpan> spans;
  };
  const auto pattern = [](std::string_view text) {
    std::vector<bool> out;
    for (char c : text) out.push_back(c == 'x');
    return out;
  };
  const std::vector<Case> cases = {
      {"all speech", pattern("xxx"), 2500, {{0, 0, 2500}}},
      {"two silent seconds stay", pattern("x..x"), 4000, {{0, 0, 4000}}},
      {"three silent seconds lose the middle one",
       pattern("x...x"),
       5000,
       {{0, 0, 2000}, {3000, 2000, 2000}}},
      {"leading and trailing runs keep the second next to speech",
       pattern("....xx....."),
       10400,
       {{3000, 0, 4000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speech_spans(c.active, c.duration_ms), c.spans) << c.name;
  }

  std::vector<Segment> segments = {
      Segment{500, 12000, "a", {}, {}, {{"a", 10500, 11000}, {"b", 11000, 12000}}, {}}};
  map_to_track_time(segments, {{0, 0, 11000}, {69000, 11000, 11000}});
  EXPECT_EQ(segments[0].start_ms, 500U);
  EXPECT_EQ(segments[0].end_ms, 70000U);
  EXPECT_EQ(segments[0].words[0].end_ms, 11000U) << "an end on a span's end stays in it";
  EXPECT_EQ(segments[0].words[1].start_ms, 69000U);
}

TEST(OrchestratorTracks, SilenceIsNotDecodedAndTimesComeBackToTheTrack) {
  TempDir dir;
  const std::vector<std::int16_t> track = joined({tone(10), zeros(60), tone(10)});
  write_session(dir.path(), "s1", {{track, zeros(30)}});
  // The engine's floats: the track's samples over 32768, in the kept stretches.
  const auto floats = [&track](std::initializer_list<std::pair<std::size_t, std::size_t>> seconds) {
    std::vector<float> out;
    for (const auto& [from, to] : seconds) {
      for (std::size_t i = from * 16000; i < to * 16000; ++i)
        out.push_back(static_cast<float>(track[i]) / 32768.0F);
    }
    return out;
  };
  FakeBatchEngine engine(1, [](std::span<const float> samples) {
    return std::expected<std::vector<Segment>, EngineError>(std::vector<Segment>{
        Segment{12000, 13000, "later", {}, {}, {{"later", 12000, 13000}}, {}},
        Segment{0, static_cast<std::uint32_t>(samples.size() / 16), "all", {}, {}, {}, {}}});
  });
  const std::string text = manifest_text(dir.path());
  auto transcript = orchestrate_transcription(
      {.engine = engine, .session_folder = dir.path(), .manifest_text = text});
  ASSERT_TRUE(transcript) << transcript.error().display();
  // Only the microphone was sent: 0–11 s and 69–80 s.
  EXPECT_EQ(engine.call_seconds(), std::vector<double>{22.0});
  EXPECT_EQ(engine.calls().at(0), floats({{0, 11}, {69, 80}}));
  const auto& mic = transcript->chunks.at(0).tracks.at(0);
  ASSERT_EQ(mic.segments.size(), 2U);
  EXPECT_EQ(mic.segments[0].start_ms, 70000U);
  EXPECT_EQ(mic.segments[0].words[0].start_ms, 70000U);
  EXPECT_EQ(mic.segments[1].end_ms, 80000U);
  EXPECT_TRUE(transcript->chunks[0].tracks.at(1).segments.empty()) << "all-zero system track";

  // Without the cut the whole track goes to the engine.
  FakeBatchEngine whole(1);
  auto uncut = orchestrate_transcription(
      {.engine = whole, .session_folder = dir.path(), .manifest_text = text, .cut_silence = false});
  ASSERT_TRUE(uncut);
  EXPECT_EQ(whole.call_seconds(), std::vector<double>{80.0});
  EXPECT_EQ(whole.calls().at(0), floats({{0, 80}}));
}

// The recorder rotates chunks on time, so a file can start inside a word,
// which the engine then misreads, or reads as one of its stock lines and
// loses the words after it. Each edge between chunks recorded one after the
// other moves to the quietest 20 ms within a second of it, and each chunk is
// heard from split to split: chunk 1 is quiet 720 ms before its end and
// chunk 3 420 ms after its start, so the engine hears 3 s - 720 ms, 720 ms
// + 3 s + 420 ms and 3 s - 420 ms. Times come back to each chunk's own
// audio. Nothing moves across a pause, or between chunks opened apart.
TEST(OrchestratorTracks, EachChunkIsHeardFromTheQuietMomentsBesideItsEdges) {
  const std::vector<std::int16_t> first = joined({tone(2), zeros(0.3), tone(0.7)});
  const std::vector<std::int16_t> third = joined({tone(0.4), zeros(0.2), tone(2.4)});
  // Words at the start and the end of what the engine hears.
  FakeBatchEngine::Script script = [](std::span<const float> samples) {
    const auto ms = static_cast<std::uint32_t>(samples.size() / 16);
    return std::expected<std::vector<Segment>, EngineError>(std::vector<Segment>{
        Segment{0, ms, "first last", {}, {}, {{"first", 0, 100}, {"last", ms - 100, ms}}, {}}});
  };
  struct Case {
    const char* name;
    std::function<void(records::SessionManifest&)> change;
    std::vector<std::size_t> heard_ms;
    // Where each chunk's one segment lies on its own time.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;
    bool sealed = false;
  };
  const std::vector<Case> cases = {
      {"rotated", nullptr, {2280, 4140, 2580}, {{0, 2280}, {0, 3000}, {420, 3000}}},
      {"rotated, sealed", nullptr, {2280, 4140, 2580}, {{0, 2280}, {0, 3000}, {420, 3000}}, true},
      {"chunk 2 after a pause",
       [](records::SessionManifest& m) {
         m.recording_segments = {{1700000000, 1700000003, 1, 1, "pause", {}},
                                 {1700000003, std::nullopt, 2, std::nullopt, std::nullopt, {}}};
       },
       {3000, 3420, 2580},
       {{0, 3000}, {0, 3000}, {420, 3000}}},
      {"chunk 3 opened a minute later",
       [](records::SessionManifest& m) { m.chunks[2].started_at_unix_seconds += 60; },
       {2280, 3720, 3000},
       {{0, 2280}, {0, 3000}, {0, 3000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir plain;
    std::optional<sealfile::testing::SealedProfile> profile;
    if (c.sealed) profile.emplace();
    const fs::path folder = c.sealed ? profile->session("s1") : plain.path();
    auto manifest = write_session(
        folder, "s1", {{first, zeros(3)}, {tone(3), zeros(3)}, {third, zeros(3)}}, true);
    if (c.change) {
      c.change(manifest);
      auto bytes = records::encode_session_manifest_pretty(manifest);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(sealfile::write_session_bytes(
          folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    }
    FakeBatchEngine engine(1, script);
    const std::string text = manifest_text(folder);
    auto transcript = orchestrate_transcription(
        {.engine = engine, .session_folder = folder, .manifest_text = text});
    ASSERT_TRUE(transcript) << transcript.error().display();
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3U) << "the silent system tracks are skipped";
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(calls[k].size(), c.heard_ms[k] * 16) << k;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& segment = transcript->chunks.at(k).tracks.at(0).segments.at(0);
      EXPECT_EQ(std::pair(segment.start_ms, segment.end_ms), c.segments[k]) << k;
    }
    if (c.heard_ms[1] != 4140) continue;
    // Chunk 2 is heard from the end of chunk 1: its first word was said
    // before chunk 2's file begins, its last after it ends, so both are held
    // to its own audio. Chunk 3's first word is 420 ms into its file.
    std::vector<float> end_of_first;
    for (std::size_t i = first.size() - 720 * 16; i < first.size(); ++i)
      end_of_first.push_back(static_cast<float>(first[i]) / 32768.0F);
    EXPECT_TRUE(std::equal(end_of_first.begin(), end_of_first.end(), calls[1].begin()));
    const auto& second_words = transcript->chunks[1].tracks[0].segments[0].words;
    EXPECT_EQ(second_words, (std::vector<records::Word>{{"first", 0, 0}, {"last", 3000, 3000}}));
    const auto& third_words = transcript->chunks[2].tracks[0].segments[0].words;
    EXPECT_EQ(third_words, (std::vector<records::Word>{{"first", 420, 520}, {"last", 2900, 3000}}));
    const auto& first_words = transcript->chunks[0].tracks[0].segments[0].words;
    EXPECT_EQ(first_words, (std::vector<records::Word>{{"first", 0, 100}, {"last", 2180, 2280}}));
  }
}

TEST(OrchestratorTracks, AnotherRateIsResampledNotFatal) {
  TempDir dir;
  const std::vector<std::int16_t> mic = tone(2, 44100);
  write_session(dir.path(), "s1", {{mic, tone(1, 44100), 44100}});
  FakeBatchEngine engine(1);
  const std::string text = manifest_text(dir.path());
  auto transcript = orchestrate_transcription(
      {.engine = engine, .session_folder = dir.path(), .manifest_text = text});
  ASSERT_TRUE(transcript) << transcript.error().display();
  const auto calls = engine.call_seconds();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_NEAR(calls[0], 2.0, 0.01);
  EXPECT_NEAR(calls[1], 1.0, 0.01);
  // The microphone's samples over 32768, resampled.
  std::vector<float> floats;
  for (const std::int16_t s : mic) floats.push_back(static_cast<float>(s) / 32768.0F);
  auto expected = audio::resample_signal(floats, 44100, 16000);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(engine.calls().at(0), *expected);
}

TEST(OrchestratorTracks, MissingUnreadableAndMisnamedFilesAreSkipped) {
  TempDir dir;
  auto manifest = write_session(dir.path(), "s1", {{tone(1), tone(1)}, {tone(1), tone(1)}});
  fs::remove(dir.path() / "chunks/0001/system.wav");
  std::ofstream(dir.path() / "chunks/0002/mic.wav", std::ios::trunc) << "not a wav";
  // A path that climbs out of the folder is never joined.
  const std::string text =
      R"({"session_id":"s1","chunks":[)"
      R"({"index":1,"mic_wav_relative":"chunks/0001/mic.wav","system_wav_relative":"chunks/0001/system.wav","mic_aec_wav_relative":"chunks/0001/mic_aec.wav"},)"
      R"({"index":2,"mic_wav_relative":"chunks/0002/mic.wav","system_wav_relative":"../0002/system.wav"}]})";
  log::Capture capture;
  FakeBatchEngine engine(1);
  auto transcript = orchestrate_transcription(
      {.engine = engine, .session_folder = dir.path(), .manifest_text = text});
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_EQ(engine.call_seconds(), std::vector<double>{1.0}) << "only chunk 1's microphone";
  ASSERT_EQ(transcript->chunks.size(), 2U);
  EXPECT_EQ(transcript->chunks[0].tracks[0].track, TranscriptTrack::Mic);
  EXPECT_EQ(capture.count_containing("mic_aec missing"), 1);
  EXPECT_EQ(capture.count_containing("skipping unreadable mic track"), 1);
  EXPECT_EQ(capture.count_containing("refused track path"), 1);

  auto bad = orchestrate_transcription(
      {.engine = engine, .session_folder = dir.path(), .manifest_text = R"({"chunks":[]})"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "response decode error: missing field `session_id`");
}

TEST(OrchestratorCheckpoints, AChangedSourceTrackIsTranscribedAgain) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}});
  const std::string text = manifest_text(dir.path());
  FakeBatchEngine first(1);
  ASSERT_TRUE(orchestrate_transcription(
      {.engine = first, .session_folder = dir.path(), .manifest_text = text}));
  ASSERT_TRUE(fs::exists(dir.path() / "chunks/0001/transcript.json"));

  // Chunk 2's system track grows by a second after its checkpoint.
  write_wav(dir.path() / "chunks/0002/system.wav", tone(5));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  FakeBatchEngine second(1);
  auto again = orchestrate_transcription({.engine = second,
                                          .session_folder = dir.path(),
                                          .manifest_text = text,
                                          .resume = true,
                                          .progress = [&](std::uint64_t done, std::uint64_t total) {
                                            progress.emplace_back(done, total);
                                          }});
  ASSERT_TRUE(again);
  EXPECT_EQ(second.call_seconds(), (std::vector<double>{3.0, 5.0}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(again->chunks[1].tracks[1].segments[0].text, "heard 5000 ms");
}

// A run taken up after the speech model was changed hears every chunk with
// the new one: the words the old model left in checkpoints would make a
// transcript that names the new model but holds both.
TEST(OrchestratorCheckpoints, ChunksHeardByAnotherModelAreTranscribedAgain) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}});
  const std::string text = manifest_text(dir.path());
  // The first run ends at chunk 2's system track, after chunk 1 was kept.
  FakeBatchEngine first(1, [](std::span<const float> samples) {
    if (samples.size() == 4 * 16000)
      return std::expected<std::vector<Segment>, EngineError>(
          std::unexpected(EngineError{{}, "stopped"}));
    return std::expected<std::vector<Segment>, EngineError>(FakeBatchEngine::heard(samples.size()));
  });
  ASSERT_FALSE(orchestrate_transcription(
      {.engine = first, .session_folder = dir.path(), .manifest_text = text}));
  ASSERT_TRUE(fs::exists(dir.path() / "chunks/0001/transcript.json"));

  FakeBatchEngine same(1);
  auto resumed = orchestrate_transcription(
      {.engine = same, .session_folder = dir.path(), .manifest_text = text, .resume = true});
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(same.call_seconds(), (std::vector<double>{3.0, 4.0})) << "the same model resumes";

  FakeBatchEngine large(1, {}, "large-model");
  auto again = orchestrate_transcription(
      {.engine = large, .session_folder = dir.path(), .manifest_text = text, .resume = true});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(large.call_seconds(), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(again->model, "large-model");
}

TEST(OrchestratorWorkers, EveryTrackRunsOnceAndChunksKeepManifestOrder) {
  TempDir dir;
  std::vector<FixtureChunk> chunks;
  for (int c = 0; c < 10; ++c)
    chunks.push_back({tone(1 + c * 0.125), tone(1 + c * 0.125 + 0.0625)});
  write_session(dir.path(), "s1", chunks);
  const std::string text = manifest_text(dir.path());
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  FakeBatchEngine engine(4, [&](std::span<const float> samples) {
    std::lock_guard lock(mutex);
    if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
      threads.push_back(std::this_thread::get_id());
    return std::expected<std::vector<Segment>, EngineError>(FakeBatchEngine::heard(samples.size()));
  });
  std::uint64_t last_done = 0;
  auto transcript = orchestrate_transcription(
      {.engine = engine,
       .session_folder = dir.path(),
       .manifest_text = text,
       .progress = [&](std::uint64_t done, std::uint64_t) { last_done = done; }});
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_EQ(engine.call_seconds().size(), 20U);
  EXPECT_EQ(last_done, 10U);
  EXPECT_LE(threads.size(), 4U);
  EXPECT_EQ(std::find(threads.begin(), threads.end(), std::this_thread::get_id()), threads.end());
  ASSERT_EQ(transcript->chunks.size(), 10U);
  for (std::uint32_t c = 0; c < 10; ++c) {
    EXPECT_EQ(transcript->chunks[c].chunk_index, c + 1);
    EXPECT_EQ(transcript->chunks[c].tracks[0].segments[0].end_ms, 1000 + c * 125);
    EXPECT_EQ(transcript->chunks[c].tracks[1].segments[0].end_ms, 1000 + c * 125 + 62);
  }
}

// A chunk whose sealed audio is damaged part way (a bad sector, a torn
// write) keeps what reads before the damage; the chunks around it are
// transcribed whole, and the run does not fail for it.
TEST(OrchestratorTracks, ADamagedChunkKeepsWhatReadsAndTheRestIsTranscribed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::uint32_t kept_ms;
  };
  const auto flip_byte_at = [](std::uintmax_t offset) {
    return [offset](const fs::path& file) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(offset));
      char c = 0;
      f.get(c);
      f.seekp(static_cast<std::streamoff>(offset));
      f.put(static_cast<char>(c ^ 0x5a));
    };
  };
  const std::vector<Case> cases = {
      {"a bad byte in its third segment", flip_byte_at(24 + 2 * 16412 + 100), 1024},
      {"its last segments torn off",
       [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 20000); }, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sealfile::testing::SealedProfile profile;
    const fs::path dir = profile.session("s1");
    write_session(dir, "s1", {{tone(2), tone(2)}, {tone(3), tone(3)}, {tone(4), tone(4)}});
    c.damage(dir / "chunks/0002/mic.wav");
    FakeBatchEngine engine(1);
    auto transcript = orchestrate_transcription(
        {.engine = engine, .session_folder = dir, .manifest_text = manifest_text(dir)});
    ASSERT_TRUE(transcript) << transcript.error().display();
    ASSERT_EQ(transcript->chunks.size(), 3U);
    EXPECT_EQ(transcript->chunks[0].tracks[0].segments.at(0).end_ms, 2000U);
    EXPECT_EQ(transcript->chunks[2].tracks[0].segments.at(0).end_ms, 4000U);
    EXPECT_EQ(transcript->chunks[1].tracks[1].segments.at(0).end_ms, 3000U);
    const auto& damaged = transcript->chunks[1].tracks[0].segments;
    ASSERT_EQ(damaged.size(), 1U);
    // Whole segments of 16384 bytes, 512 ms each, up to the damage.
    EXPECT_EQ(damaged[0].end_ms, c.kept_ms);
  }
}

}  // namespace
}  // namespace tamsu::transcribe
