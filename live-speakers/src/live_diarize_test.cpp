#include "tamsu/live_speakers/live_diarize.hpp"

#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::live_speakers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voiceprints::testing::tone_track;

void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples,
               std::uint32_t rate = 16000) {
  fs::create_directories(path.parent_path());
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{rate, 1, 16}, bytes + 36, bytes);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

records::ChunkManifest chunk(std::uint32_t index, std::string system_relative) {
  records::ChunkManifest c;
  c.index = index;
  c.system_wav_relative = std::move(system_relative);
  c.ended_at_unix_seconds = 1700000000;
  return c;
}

void write_manifest(const fs::path& dir, std::vector<records::ChunkManifest> chunks) {
  records::SessionManifest manifest;
  manifest.chunks = std::move(chunks);
  auto text = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(text);
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << *text;
}

TEST(LiveSpanKey, RoundsCapsAndRefusesShortSpans) {
  struct Case {
    double start, end;
    std::optional<SpanKey> key;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {1.0, 1.499, std::nullopt},         // 499 ms: never embedded
      {1.0, 1.5, SpanKey{3, 1000, 500}},  // 500 ms: tried
      {2.0, 14.0, SpanKey{3, 2000, 8000}},
      {1.0625, 1.5625, SpanKey{3, 1063, 500}},  // both ends round half away from zero
      {-2.0, 0.6, SpanKey{3, 0, 600}},          // before the chunk: clamped to its start
      {5.0, 4.0, std::nullopt},
      {nan, 4.0, std::nullopt},
      {1.0, nan, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_span_key(3, c.start, c.end), c.key) << c.start << " " << c.end;
  }
}

TEST(Wakeup, AWakeUpWhileBusyEndsTheNextWaitOnce) {
  Wakeup wake;
  wake.notify();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(wake.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(wake.wait_for(1ms));
}

TEST(LiveResultMatchesAudio, ComparesEveryChunkWithWhatThePassConsumed) {
  tamsu::testing::TempDir dir("tamsu-live-match");
  const fs::path s = dir.path();
  write_wav(s / "chunks/0001/system.wav", std::vector<std::int16_t>(16000));
  write_wav(s / "chunks/0002/system.wav", std::vector<std::int16_t>(8000), 44100);
  const auto with = [](std::map<std::uint32_t, std::uint64_t> frames) {
    LiveDiarizeResult result;
    for (auto [index, n] : frames) result.chunk_turns[index].frames = n;
    return result;
  };
  struct Case {
    const char* what;
    std::vector<records::ChunkManifest> chunks;
    LiveDiarizeResult result;
    bool matches;
  };
  const Case cases[] = {
      {"no chunks", {}, with({}), true},
      {"same length", {chunk(1, "chunks/0001/system.wav")}, with({{1, 16000}}), true},
      {"appended after the pass", {chunk(1, "chunks/0001/system.wav")}, with({{1, 8000}}), false},
      {"chunk the pass never saw", {chunk(1, "chunks/0001/system.wav")}, with({{7, 16000}}), false},
      {"nothing seen of a readable chunk", {chunk(1, "chunks/0001/system.wav")}, with({}), false},
      {"nothing seen, nothing readable",
       {chunk(2, "chunks/0002/system.wav"), chunk(3, "chunks/0003/system.wav")},
       with({}),
       true},
      {"unreadable at finish", {chunk(2, "chunks/0002/system.wav")}, with({{2, 5}}), true},
      {"path leaving the folder", {chunk(1, "../x/system.wav")}, with({}), true},
  };
  for (const Case& c : cases) {
    write_manifest(s, c.chunks);
    EXPECT_EQ(live_result_matches_audio(c.result, s), c.matches) << c.what;
  }
  fs::remove(s / "manifest.json");
  EXPECT_FALSE(live_result_matches_audio(with({}), s));
  std::ofstream(s / "manifest.json") << "{";
  EXPECT_FALSE(live_result_matches_audio(with({}), s));
}

TEST(IntoLivePass, TurnsGoToTheSystemSideAndTheMicIsSegmentedAgain) {
  LiveDiarizeResult result;
  result.chunk_turns[2] = {{{0.5, 3.0}}, {{1.0, 1.5}}, 48000};
  result.chunk_turns[1] = {{}, {}, 0};
  result.span_embeddings[{2, 500, 2500}] = {1.0F, 0.0F};
  const LivePass pass = into_live_pass(std::move(result));
  EXPECT_EQ(pass.system.turns, (voiceprints::ChunkSpans{{1, {}}, {2, {{0.5, 3.0}}}}));
  EXPECT_EQ(pass.system.overlaps, (voiceprints::ChunkSpans{{1, {}}, {2, {{1.0, 1.5}}}}));
  EXPECT_TRUE(pass.mic.turns.empty());
  EXPECT_TRUE(pass.mic.overlaps.empty());
  EXPECT_EQ(pass.embeddings.size(), 1U);
  EXPECT_TRUE(pass.mic_turns_unusable);
  EXPECT_FALSE(pass.on_session);
}

// Workers that stand in for the real one: each records what it saw and can
// be told to ignore its flags until the test lets it go.
struct StandIn {
  std::atomic<int> started{0};
  std::atomic<int> saw_cancel{0};
  std::atomic<bool> ignore_flags{false};
  std::atomic<bool> released{false};
  std::uint64_t frames = 0;

  LiveDiarizeRegistry::Body body() {
    return [this](const fs::path&, const std::string&,
                  LiveDiarizeFlags& flags) -> std::optional<LiveDiarizeResult> {
      started.fetch_add(1);
      while (!released.load()) {
        if (!ignore_flags.load() && (flags.stop.load() || flags.cancel.load())) break;
        flags.wake.wait_for(5ms);
      }
      if (flags.cancel.load()) {
        saw_cancel.fetch_add(1);
        return std::nullopt;
      }
      LiveDiarizeResult result;
      result.chunk_turns[1] = {{{0.5, 2.0}}, {}, frames};
      return result;
    };
  }
};

LiveDiarizeTiming quick_timing() {
  LiveDiarizeTiming timing;
  timing.poll = 10ms;
  timing.join_step = 2ms;
  timing.finish_limit = 300ms;
  timing.cancel_limit = 300ms;
  return timing;
}

// The real worker loads two models before its first pass: on a loaded
// machine that takes longer than the stand-ins' limits.
LiveDiarizeTiming worker_timing() {
  LiveDiarizeTiming timing = quick_timing();
  timing.finish_limit = 60s;
  return timing;
}

class LiveDiarizeControl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_wav(dir_.path() / "chunks/0001/system.wav", std::vector<std::int16_t>(32000));
    write_manifest(dir_.path(), {chunk(1, "chunks/0001/system.wav")});
    stand_in_.frames = 32000;
  }
  void TearDown() override {
    stand_in_.released.store(true);
    registry_.cancel_all(5s);
    runtime::join_late_threads(5s);
  }

  tamsu::testing::TempDir dir_{"tamsu-live-control"};
  StandIn stand_in_;
  LiveDiarizeRegistry registry_{quick_timing(), stand_in_.body()};
};

TEST_F(LiveDiarizeControl, StopKeepsTheWorkerAndFinishCollectsItsTurns) {
  EXPECT_FALSE(registry_.finish("none", dir_.path()));  // no entry: nothing, at once
  registry_.stop("none");
  registry_.cancel("none");

  registry_.start("a", dir_.path());
  registry_.start("b", dir_.path());
  registry_.stop("a");
  EXPECT_EQ(registry_.running(), 2U);
  auto a = registry_.finish("a", dir_.path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->system.turns.at(1), (Spans{{0.5, 2.0}}));
  EXPECT_TRUE(a->mic_turns_unusable);
  // Finish without an earlier stop stops the worker itself.
  EXPECT_TRUE(registry_.finish("b", dir_.path()));
  EXPECT_EQ(registry_.running(), 0U);
  EXPECT_EQ(stand_in_.saw_cancel.load(), 0);
}

TEST_F(LiveDiarizeControl, AudioChangedAfterThePassIsNotUsed) {
  stand_in_.frames = 16000;  // the file holds 1 s more than the pass consumed
  log::Capture capture;
  registry_.start("s1", dir_.path());
  EXPECT_FALSE(registry_.finish("s1", dir_.path()));
  EXPECT_EQ(
      capture.count("live diarize s1: chunk audio changed after the live pass; it is not used"), 1);
}

TEST_F(LiveDiarizeControl, AWorkerPastTheLimitIsCancelledAndJoinedLater) {
  stand_in_.ignore_flags.store(true);
  log::Capture capture;
  registry_.start("s1", dir_.path());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(registry_.finish("s1", dir_.path()));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(capture.count("live diarize s1: not finished after 300ms; finalize segments the system "
                          "track"),
            1);
  EXPECT_EQ(registry_.running(), 0U);
  EXPECT_EQ(runtime::threads_awaiting_join(), 1U);
  // Once it lets go it sees the cancel, and the late joiner takes it.
  stand_in_.released.store(true);
  EXPECT_EQ(runtime::join_late_threads(5s), 0U);
  EXPECT_EQ(stand_in_.saw_cancel.load(), 1);

  stand_in_.released.store(false);
  registry_.start("s2", dir_.path());
  registry_.cancel("s2");
  EXPECT_EQ(capture.count("live diarize s2: worker still running after cancel"), 1);
}

TEST_F(LiveDiarizeControl, CancelAllWaitsOnceForEveryWorker) {
  stand_in_.ignore_flags.store(true);
  for (const char* id : {"a", "b", "c"}) registry_.start(id, dir_.path());
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return stand_in_.started.load() == 3; }, 5000ms));
  const auto before = std::chrono::steady_clock::now();
  registry_.cancel_all(1s);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 1s);
  // One shared deadline, not one per worker (3 s); the margin is for a
  // loaded machine's scheduling.
  EXPECT_LT(waited, 2200ms);
  EXPECT_EQ(registry_.running(), 0U);
}

TEST_F(LiveDiarizeControl, ASecondStartOrARacingCancelLeavesNoStrayWorker) {
  registry_.start("s1", dir_.path());
  registry_.start("s1", dir_.path());  // the first is cancelled and joined before
  EXPECT_EQ(stand_in_.saw_cancel.load(), 1);
  EXPECT_EQ(registry_.running(), 1U);
  registry_.cancel("s1");
  EXPECT_EQ(stand_in_.saw_cancel.load(), 2);

  // A cancel sent while the start is still under way either finds the entry
  // or comes before it; it never leaves a worker registered behind it.
  for (int round = 0; round < 20; ++round) {
    std::latch go(2);
    std::thread starter([&] {
      go.arrive_and_wait();
      registry_.start("race", dir_.path());
    });
    go.arrive_and_wait();
    while (registry_.running() == 0 && stand_in_.started.load() < 3 + round) {
      std::this_thread::yield();
    }
    registry_.cancel("race");
    starter.join();
    registry_.cancel("race");
    EXPECT_EQ(registry_.running(), 0U);
  }
  EXPECT_EQ(stand_in_.saw_cancel.load(), 22);
}

// The real worker over the stand-in models: energy segmentation and the
// pitch embedder.
class LiveDiarizeWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new tamsu::testing::TempDir("tamsu-live-diarize-models");
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        models_->path(),
        {{"pitch", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  tamsu::testing::ScopedEnv models_env_{"TAMSU_VOICEPRINT_DIR", models_->path().c_str()};
  tamsu::testing::TempDir dir_{"tamsu-live-diarize"};
  static tamsu::testing::TempDir* models_;
};
tamsu::testing::TempDir* LiveDiarizeWorker::models_ = nullptr;

TEST_F(LiveDiarizeWorker, FinishGivesEachChunksTurnsAndTheirVectors) {
  const fs::path s = dir_.path() / "s1";
  write_wav(s / "chunks/0001/system.wav", tone_track(12000, {{1000, 4000}, {6000, 10000}}));
  // A chunk stored under a path of its own: the vectors are read where the
  // manifest says.
  write_wav(s / "audio/second.wav",
            tone_track(6000, {{2000, 5000, voiceprints::testing::kHighVoice}}));
  write_manifest(s, {chunk(1, "chunks/0001/system.wav"), chunk(2, "audio/second.wav")});

  LiveDiarizeRegistry registry(worker_timing());
  registry.start("s1", s);
  registry.stop("s1");
  auto pass = registry.finish("s1", s);
  ASSERT_TRUE(pass);
  ASSERT_EQ(pass->system.turns.size(), 2U);
  ASSERT_EQ(pass->system.turns.at(1).size(), 2U);
  ASSERT_EQ(pass->system.turns.at(2).size(), 1U);
  EXPECT_NEAR(pass->system.turns.at(2)[0].first, 2.0, 0.5);
  EXPECT_NEAR(pass->system.turns.at(2)[0].second, 5.0, 0.5);
  std::set<std::uint32_t> chunks;
  for (const auto& [key, vector] : pass->embeddings) {
    chunks.insert(std::get<0>(key));
    EXPECT_LE(std::get<2>(key), kLongestLiveSpanMs);
    EXPECT_FALSE(vector.empty());
  }
  EXPECT_EQ(chunks, (std::set<std::uint32_t>{1, 2}));
  EXPECT_TRUE(pass->mic.turns.empty());
  EXPECT_TRUE(pass->mic_turns_unusable);
}

// The turns a pass hands over, one pass after another: an open chunk's
// turn that still grows is tried again once its end has moved, under a key
// of its own beside the first, whose vector stays; a turn tried before with
// the same ends is never embedded again.
TEST_F(LiveDiarizeWorker, ATurnWhoseEndMovesLaterIsEmbeddedAgainUnderAKeyOfItsOwn) {
  const fs::path wav = dir_.path() / "system.wav";
  write_wav(wav, tone_track(12000, {{1000, 4000}, {4000, 9000, voiceprints::testing::kHighVoice}}));
  auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
  ASSERT_TRUE(encoder) << encoder.error().display();
  struct Pass {
    const char* what;
    Spans turns;
    std::vector<SpanKey> embedded;
  };
  const Pass passes[] = {
      {"open", {{1.0, 3.0}}, {{2, 1000, 2000}}},
      {"no new audio", {{1.0, 3.0}}, {}},
      {"its end moved, and a turn after it",
       {{1.0, 6.0}, {7.0, 8.5}, {9.0, 9.4}},
       {{2, 1000, 5000}, {2, 7000, 1500}}},
      {"the chunk ended as it was", {{1.0, 6.0}, {7.0, 8.5}, {9.0, 9.4}}, {}},
  };
  LiveDiarizeFlags flags;
  SpanEmbeddings spans;
  std::set<SpanKey> seen;
  std::optional<std::vector<float>> first;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    const std::uint64_t before = flags.work.spans_embedded.load();
    ASSERT_TRUE(embed_turn_spans(2, pass.turns, wav, *encoder, spans, flags));
    EXPECT_EQ(flags.work.spans_embedded.load() - before, pass.embedded.size());
    seen.insert(pass.embedded.begin(), pass.embedded.end());
    std::set<SpanKey> stored;
    for (const auto& [key, vector] : spans.vectors) {
      EXPECT_FALSE(vector.empty());
      stored.insert(key);
    }
    EXPECT_EQ(stored, seen);
    if (!first) first = spans.vectors.at({2, 1000, 2000});
    EXPECT_EQ(spans.vectors.at({2, 1000, 2000}), *first);
  }
  EXPECT_NE(spans.vectors.at({2, 1000, 5000}), *first);

  // Cancelled: the pass ends before its next span.
  flags.cancel.store(true);
  EXPECT_FALSE(embed_turn_spans(2, {{10.0, 11.0}}, wav, *encoder, spans, flags));
  EXPECT_FALSE(spans.attempted.contains({2, 10000, 1000}));
}

// One voice from the recording's first second to its end is one turn,
// whatever the phase of its bursts, at the level it is written with and at
// the lower one a sound server's round trip may leave: where fewer than four
// of the segmenter's windows overlap, a window that starts inside the
// speech must not read as a change of voice.
TEST_F(LiveDiarizeWorker, OneVoiceFromTheFirstSecondIsOneTurn) {
  for (const double level : {8000.0, 5000.0}) {
    for (const std::uint32_t lead_ms : {0U, 100U, 200U, 300U, 400U}) {
      SCOPED_TRACE(fmt::format("level {}, {} ms of silence first", level, lead_ms));
      const fs::path s = dir_.path() / fmt::format("s-{}-{}", level, lead_ms);
      std::vector<std::int16_t> track(std::size_t{lead_ms} * 16, 0);
      const auto voice = tone_track(11700, {{0, 11700, voiceprints::testing::kLowVoice, level}});
      track.insert(track.end(), voice.begin(), voice.end());
      write_wav(s / "chunks/0001/system.wav", track);
      write_manifest(s, {chunk(1, "chunks/0001/system.wav")});
      LiveDiarizeRegistry registry(worker_timing());
      registry.start("s1", s);
      registry.stop("s1");
      auto pass = registry.finish("s1", s);
      ASSERT_TRUE(pass);
      const auto& turns = pass->system.turns.at(1);
      ASSERT_EQ(turns.size(), 1U);
      EXPECT_NEAR(turns[0].first, lead_ms / 1000.0, 0.3);
      EXPECT_NEAR(turns[0].second, 11.7 + lead_ms / 1000.0, 0.3);
    }
  }
}

TEST_F(LiveDiarizeWorker, EndsWithoutResultWhenCancelledOrUnableToRead) {
  const fs::path s = dir_.path() / "s1";
  fs::create_directories(s);
  {
    log::Capture capture;
    LiveDiarizeFlags flags;
    flags.cancel.store(true);
    EXPECT_FALSE(live_diarize_thread_main(s, "s1", flags, 10ms));
    EXPECT_EQ(capture.count_containing("no live turns"), 0);
  }
  {
    // No manifest at the stop: the final read fails.
    log::Capture capture;
    LiveDiarizeFlags flags;
    flags.stop.store(true);
    EXPECT_FALSE(live_diarize_thread_main(s, "s1", flags, 10ms));
    EXPECT_EQ(capture.count_containing("live diarize: reading the recording failed at Stop: "), 1);
    EXPECT_EQ(capture.count("live diarize s1: no live turns; finalize segments the system track"),
              1);
  }
  {
    // A recording without chunks gives an empty result.
    write_manifest(s, {});
    LiveDiarizeFlags flags;
    flags.stop.store(true);
    auto result = live_diarize_worker(s, flags, 10ms);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->chunk_turns.empty());
    EXPECT_TRUE(result->span_embeddings.empty());
  }
  {
    tamsu::testing::TempDir empty("tamsu-no-models");
    tamsu::testing::ScopedEnv no_models("TAMSU_VOICEPRINT_DIR", empty.path().c_str());
    log::Capture capture;
    LiveDiarizeFlags flags;
    flags.stop.store(true);
    EXPECT_FALSE(live_diarize_worker(s, flags, 10ms));
    EXPECT_EQ(capture.count_containing("live diarize: segmentation model: "), 1);
  }
}

TEST_F(LiveDiarizeWorker, AChunkStillBeingWrittenIsFollowedUntilItEnds) {
  const fs::path s = dir_.path() / "s1";
  const auto track = tone_track(20000, {{1000, 4000}, {12000, 16000}});
  const std::vector<std::int16_t> first(track.begin(), track.begin() + 16000 * 8);
  write_wav(s / "chunks/0001/system.wav", first);
  auto open_chunk = chunk(1, "chunks/0001/system.wav");
  open_chunk.ended_at_unix_seconds.reset();
  write_manifest(s, {open_chunk});

  LiveDiarizeRegistry registry(worker_timing());
  registry.start("s1", s);
  std::this_thread::sleep_for(100ms);  // a few passes over the open chunk
  write_wav(s / "chunks/0001/system.wav", track);
  write_manifest(s, {chunk(1, "chunks/0001/system.wav")});
  registry.stop("s1");
  auto pass = registry.finish("s1", s);
  ASSERT_TRUE(pass);
  // Both bursts, the second written after the worker had started.
  ASSERT_EQ(pass->system.turns.at(1).size(), 2U);
  EXPECT_NEAR(pass->system.turns.at(1)[1].first, 12.0, 0.5);
}

// Bursts of 2 s every 4 s, the voices taking turns.
std::vector<std::int16_t> bursts(std::uint32_t length_ms) {
  std::vector<voiceprints::testing::ToneSpan> spans;
  const double voices[] = {voiceprints::testing::kLowVoice, voiceprints::testing::kHighVoice};
  for (std::uint32_t at = 1000, k = 0; at + 2000 <= length_ms; at += 4000, ++k) {
    spans.push_back({at, at + 2000, voices[k % 2]});
  }
  return tone_track(length_ms, spans);
}

// A second chunk that grows 10 s between passes behind a finished first
// one: each pass reads the new samples and looks at the turns they gave,
// never again at the first chunk's or the earlier ones, and the result is
// the one a single pass over the finished files gives.
TEST_F(LiveDiarizeWorker, APassReadsTheNewAudioAndWalksOnlyTheNewTurns) {
  const fs::path s = dir_.path() / "s1";
  const auto second = bursts(80000);
  auto second_until = [&](std::uint32_t seconds) {
    write_wav(s / "chunks/0002/system.wav",
              std::vector<std::int16_t>(second.begin(), second.begin() + 16000 * seconds));
  };
  write_wav(s / "chunks/0001/system.wav", bursts(60000));
  second_until(10);
  auto open_chunk = chunk(2, "chunks/0002/system.wav");
  open_chunk.ended_at_unix_seconds.reset();
  write_manifest(s, {chunk(1, "chunks/0001/system.wav"), open_chunk});

  LiveDiarizeFlags flags;
  std::optional<LiveDiarizeResult> live;
  std::thread worker([&] { live = live_diarize_worker(s, flags, 1h); });
  auto pass = [&](std::uint64_t n) {
    return tamsu::testing::wait_until([&] { return flags.work.passes.load() >= n; }, 60000ms);
  };
  ASSERT_TRUE(pass(1));
  EXPECT_EQ(flags.work.samples_read.load(), 16000U * 70);
  for (std::uint32_t seconds = 20; seconds <= 80; seconds += 10) {
    const std::uint64_t samples = flags.work.samples_read.load();
    const std::uint64_t walked = flags.work.turns_walked.load();
    const std::uint64_t windows = flags.work.windows.load();
    second_until(seconds);
    flags.wake.notify();
    ASSERT_TRUE(pass(seconds / 10));
    SCOPED_TRACE(::testing::Message() << "second chunk at " << seconds << " s");
    EXPECT_EQ(flags.work.samples_read.load() - samples, 16000U * 10);
    EXPECT_EQ(flags.work.windows.load() - windows, 10U);  // one a second
    // The first chunk ends in the second pass, which looks at its 15 turns
    // once; after it, 10 s give at most 3 bursts, one of them unsettled.
    if (seconds > 20) {
      EXPECT_LE(flags.work.turns_walked.load() - walked, 4U);
    }
  }
  write_manifest(s, {chunk(1, "chunks/0001/system.wav"), chunk(2, "chunks/0002/system.wav")});
  flags.stop.store(true);
  flags.wake.notify();
  worker.join();
  ASSERT_TRUE(live);

  LiveDiarizeFlags once;
  once.stop.store(true);
  const auto whole = live_diarize_worker(s, once, 1h);
  ASSERT_TRUE(whole);
  EXPECT_EQ(once.work.passes.load(), 1U);
  EXPECT_EQ(live->chunk_turns, whole->chunk_turns);
  EXPECT_EQ(live->chunk_turns.at(1).turns.size(), 15U);
  EXPECT_EQ(live->chunk_turns.at(2).turns.size(), 20U);
  for (const auto& [key, vector] : whole->span_embeddings) {
    const auto found = live->span_embeddings.find(key);
    ASSERT_NE(found, live->span_embeddings.end());
    EXPECT_EQ(found->second, vector);
  }
}

}  // namespace
}  // namespace tamsu::live_speakers
