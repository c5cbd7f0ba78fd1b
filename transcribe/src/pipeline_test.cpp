#include "tamsu/transcribe/pipeline.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_sessions.hpp"

namespace tamsu::transcribe {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return "<" + bytes.error().display() + ">";
  return std::string(syncsafe::as_text(*bytes));
}

PipelineContext context_with(const fs::path& dir, const FakeBatchEngine& engine) {
  PipelineContext context{dir};
  context.select_engine = [&engine](const std::optional<std::string>&,
                                    const std::vector<std::string>&) {
    return std::expected<EngineHandle, TranscribeError>(
        EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(),
                     &engine));  // borrowed: the test owns the engine
  };
  return context;
}

bool await_log(const log::Capture& capture, std::string_view text) {
  for (int i = 0; i < 2000; ++i) {
    if (capture.count_containing(text) > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

constexpr const char* kChunkOneGolden =
    R"({"chunk_index":1,"tracks":[)"
    R"({"track":"mic","source_wav_relative":"chunks/0001/mic.wav","segments":[)"
    R"({"start_ms":0,"end_ms":1000,"text":"heard 1000 ms","confidence":null,"speaker_id":null}]},)"
    R"({"track":"system","source_wav_relative":"chunks/0001/system.wav","segments":[)"
    R"({"start_ms":0,"end_ms":2000,"text":"heard 2000 ms","confidence":null,"speaker_id":null}]}],)"
    R"("sources":[{"source_wav_relative":"chunks/0001/mic.wav","bytes":32044,"samples":16000},)"
    R"({"source_wav_relative":"chunks/0001/system.wav","bytes":64044,"samples":32000}],)"
    R"("provider":"fake","model":"fake-model"})";

// Three chunks whose tracks last 1 to 6 s, so the engine can tell them
// apart by length; chunk 2's system track (4 s) fails.
TEST(TranscribePipeline, AFailedTrackLeavesCheckpointsThatAResumeFinishes) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}, {tone(5), tone(6)}});
  log::Capture capture;
  // Every track but chunk 1's microphone waits until the failure has been
  // taken in, so the worker that finishes first is the one that meets it
  // and chunk 3 cannot complete before the run stops.
  FakeBatchEngine failing(3, [&](std::span<const float> samples) {
    const auto seconds = samples.size() / 16000;
    if (seconds == 4) {
      return std::expected<std::vector<Segment>, EngineError>(
          std::unexpected(EngineError{EngineError::Kind::Recording, "decoder broke"}));
    }
    if (seconds != 1) {
      EXPECT_TRUE(await_log(capture, "track failed"));
    }
    return std::expected<std::vector<Segment>, EngineError>(FakeBatchEngine::heard(samples.size()));
  });
  auto failed =
      run_transcribe_pipeline({"s1", std::nullopt, false}, context_with(dir.path(), failing), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TranscribeError::of(TranscribeError::Kind::Provider, "decoder broke"));
  EXPECT_EQ(read_text(dir.path() / "chunks/0001/transcript.json"), kChunkOneGolden);
  EXPECT_FALSE(fs::exists(dir.path() / "chunks/0002/transcript.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "chunks/0003/transcript.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "transcript.json"));

  FakeBatchEngine working(3);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto done = run_transcribe_pipeline(
      {"s1", std::nullopt, true}, context_with(dir.path(), working),
      [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, 6U);
  auto calls = working.call_seconds();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<double>{3, 4, 5, 6})) << "chunk 1 came from its checkpoint";
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  auto transcript =
      records::deserialize_session_transcript(read_text(dir.path() / "transcript.json"));
  ASSERT_TRUE(transcript);
  ASSERT_EQ(transcript->chunks.size(), 3U);
  for (std::uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(transcript->chunks[c].chunk_index, c + 1);
    EXPECT_EQ(transcript->chunks[c].tracks[1].segments.at(0).end_ms, 2000 * (c + 1));
  }
  EXPECT_EQ(transcript->provider, "fake");
  for (const char* chunk : {"0001", "0002", "0003"}) {
    EXPECT_FALSE(fs::exists(dir.path() / "chunks" / chunk / "transcript.json")) << chunk;
  }
}

TEST(TranscribePipeline, NoSpeechNeverReplacesATranscriptWithSpeech) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(1)}});
  FakeBatchEngine speaking(1);
  ASSERT_TRUE(run_transcribe_pipeline({"s1"}, context_with(dir.path(), speaking), {}));
  const std::string before = read_text(dir.path() / "transcript.json");

  FakeBatchEngine mute(1, [](std::span<const float>) {
    return std::expected<std::vector<Segment>, EngineError>(std::vector<Segment>{});
  });
  auto kept = run_transcribe_pipeline({"s1"}, context_with(dir.path(), mute), {});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), TranscribeError::of(TranscribeError::Kind::Config, kNoSpeechKept));
  EXPECT_EQ(read_text(dir.path() / "transcript.json"), before);

  // Without a transcript with speech, an empty one is written.
  fs::remove(dir.path() / "transcript.json");
  auto empty = run_transcribe_pipeline({"s1"}, context_with(dir.path(), mute), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0U);
  EXPECT_TRUE(fs::exists(dir.path() / "transcript.json"));

  auto missing = run_transcribe_pipeline({"gone"}, context_with(dir.path() / "gone", mute), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TranscribeError::of(TranscribeError::Kind::SessionNotFound, "gone"));
}

// The session of two chunks as its raw audio is cleared: meeting.opus of
// 3 s, two channels, and every chunk WAV removed.
void keep_only_the_archive(const fs::path& dir) {
  std::vector<std::int16_t> interleaved;
  const auto mic = tone(3);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    interleaved.push_back(mic[i]);
    interleaved.push_back(static_cast<std::int16_t>(mic[i] / 2));
  }
  ASSERT_TRUE(recording::encode_ogg_opus(interleaved, 2, 16000, 24, dir / "opus.tmp",
                                         dir / "meeting.opus"));
  fs::rename(dir / "opus.tmp", dir / "meeting.opus");
  for (const char* chunk : {"0001", "0002"}) {
    fs::remove(dir / "chunks" / chunk / "mic.wav");
    fs::remove(dir / "chunks" / chunk / "system.wav");
  }
}

// What a pass over that session must leave: chunk 1 with both
// tracks, the manifest's only chunk, of the archive's 3 s; the tracks the
// archive's two channels sample for sample.
void expect_rebuilt_from_archive(const fs::path& dir) {
  auto decoded = recording::decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(decoded);
  const auto [mic, system] = recording::split_meeting_tracks(decoded->channels, decoded->samples);
  auto mic_wav = audio::read_wav_samples(dir / "chunks/0001/mic.wav");
  auto system_wav = audio::read_wav_samples(dir / "chunks/0001/system.wav");
  ASSERT_TRUE(mic_wav && system_wav);
  EXPECT_EQ(mic_wav->samples, mic);
  EXPECT_EQ(system_wav->samples, system);
  auto manifest = records::decode_session_manifest(read_text(dir / "manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->chunks.size(), 1U);
  EXPECT_EQ(manifest->chunks[0].index, 1U);
  EXPECT_EQ(manifest->chunks[0].system_wav_relative, "chunks/0001/system.wav");
  EXPECT_EQ(manifest->chunks[0].duration_seconds, 3U);
}

TEST(TranscribePipeline, ChunkAudioComesBackFromTheArchive) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(2), tone(2)}, {tone(2), tone(2)}});
  // A checkpoint of the old chunk 1, which the rebuilt chunk must not reuse.
  FakeBatchEngine old(1);
  const std::string old_manifest = read_text(dir.path() / "manifest.json");
  ASSERT_TRUE(orchestrate_transcription(
      {.engine = old, .session_folder = dir.path(), .manifest_text = old_manifest}));
  ASSERT_TRUE(fs::exists(dir.path() / "chunks/0001/transcript.json"));
  keep_only_the_archive(dir.path());

  FakeBatchEngine engine(1);
  auto done =
      run_transcribe_pipeline({"s1", std::nullopt, true}, context_with(dir.path(), engine), {});
  ASSERT_TRUE(done) << done.error().text;
  expect_rebuilt_from_archive(dir.path());
  EXPECT_EQ(engine.call_seconds().size(), 2U) << "the stale checkpoint was not reused";
  auto transcript =
      records::deserialize_session_transcript(read_text(dir.path() / "transcript.json"));
  ASSERT_TRUE(transcript);
  ASSERT_EQ(transcript->chunks.size(), 1U);
  EXPECT_GE(transcript->chunks[0].tracks[0].segments.at(0).end_ms, 3000U);
}

// The disk fills at each step of the rebuild in turn (every write and
// rename from that one on fails): the pass says it did not rebuild, and once
// there is room again the next pass rebuilds the chunk whole, both tracks
// and the manifest, instead of taking a track it left for the chunk's audio.
TEST(TranscribePipeline, ARebuildTheDiskCutShortIsDoneWholeOnceThereIsRoom) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    write_session(dir.path(), "s1", {{tone(2), tone(2)}, {tone(2), tone(2)}});
    keep_only_the_archive(dir.path());
    bool rebuilt = false;
    bool fired = false;
    {
      syncsafe::testing::WriteFaults full(dir.path(), n);
      rebuilt = rehydrate_from_archive(dir.path(), "s1");
      fired = full.fired();
    }
    if (!fired) {
      ASSERT_TRUE(rebuilt);
      expect_rebuilt_from_archive(dir.path());
      break;
    }
    EXPECT_FALSE(rebuilt);
    EXPECT_TRUE(rehydrate_from_archive(dir.path(), "s1"));
    expect_rebuilt_from_archive(dir.path());
  }
}

// The session is deleted, as `delete_session` does it, while its second
// chunk is decoded: nothing of it comes back.
TEST(TranscribePipeline, ASessionDeletedWhileItIsTranscribedStaysDeleted) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path dir = profile.session("s1");
  write_session(dir, "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}, {tone(5), tone(6)}});
  FakeBatchEngine deleting(1, [&](std::span<const float> samples) {
    if (samples.size() / 16000 == 3) {
      auto lifecycle = recording::lock_session_lifecycle();
      EXPECT_TRUE(sessions::remove_session_dir(root, dir));
    }
    return std::expected<std::vector<Segment>, EngineError>(FakeBatchEngine::heard(samples.size()));
  });
  auto ran = run_transcribe_pipeline({"s1"}, context_with(dir, deleting), {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), TranscribeError::of(TranscribeError::Kind::SessionNotFound, "s1"));
  EXPECT_FALSE(fs::exists(dir)) << "no checkpoint, key.json or transcript made it again";
}

// The session is deleted, as `delete_session` does it, at each read of its
// manifest in turn (the echo canceller's, the rebuild's look, the pass's
// own): the pass ends as SessionNotFound, never as the disk error of the
// file that went, and nothing of the session comes back.
TEST(TranscribePipeline, ASessionDeletedAtAnyManifestReadIsNotFound) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    sealfile::testing::SealedProfile profile;
    const fs::path root = profile.root() / "sessions";
    const fs::path dir = profile.session("s1");
    write_session(dir, "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}});
    bool deleted = false;
    syncsafe::testing::LateEntry deleting(
        dir / "manifest.json",
        [&] {
          // A read under the lifecycle lock: no deletion comes between.
          if (common::held_rank_after(common::LockRank::Engine)) return;
          auto lifecycle = recording::lock_session_lifecycle();
          deleted = sessions::remove_session_dir(root, dir).has_value();
        },
        syncsafe::testing::LateEntry::At::FileRead, n);
    FakeBatchEngine engine(1);
    auto ran = run_transcribe_pipeline({"s1"}, context_with(dir, engine), {});
    if (!deleting.fired()) {
      ASSERT_TRUE(ran) << ran.error().text;
      ASSERT_GT(n, 1U) << "the pass read no manifest";
      break;
    }
    if (!deleted) continue;
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), TranscribeError::of(TranscribeError::Kind::SessionNotFound, "s1"))
        << ran.error().text;
    EXPECT_FALSE(fs::exists(dir)) << "the pass wrote into the deleted session";
  }
}

// Stopped after its first chunk, as the program's exit stops it: no
// transcript, the finished chunk checkpointed, and the next run goes on
// from there.
TEST(TranscribePipeline, ACancelledPassResumesFromItsCheckpoints) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}});
  runtime::CancellationToken exit;
  FakeBatchEngine stopping(1, [&](std::span<const float> samples) {
    if (samples.size() / 16000 == 2) exit.cancel();
    return std::expected<std::vector<Segment>, EngineError>(FakeBatchEngine::heard(samples.size()));
  });
  PipelineContext context = context_with(dir.path(), stopping);
  context.cancel = exit;
  auto cut = run_transcribe_pipeline({"s1", std::nullopt, true}, context, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            TranscribeError::of(TranscribeError::Kind::Provider, kTranscriptionCancelled));
  EXPECT_EQ(stopping.call_seconds(), (std::vector<double>{1, 2}));
  EXPECT_FALSE(fs::exists(dir.path() / "transcript.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "chunks/0001/transcript.json"));

  FakeBatchEngine rest(2);
  auto done =
      run_transcribe_pipeline({"s1", std::nullopt, true}, context_with(dir.path(), rest), {});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, 4U);
  auto calls = rest.call_seconds();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<double>{3, 4}));
}

// The chunks' listing fails part way as the checkpoints go once the
// transcript is written: the pass is done, and says so, with the
// checkpoints it could not reach left for the next pass to sweep.
TEST(TranscribePipeline, ACheckpointSweepWhoseListingFailsLeavesThePassDone) {
  TempDir dir;
  write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}, {tone(5), tone(6)}});
  FakeBatchEngine engine(2);
  std::expected<std::uint64_t, TranscribeError> done;
  {
    tamsu::testing::DirReadFault fault(dir.path() / "chunks", 1);
    EXPECT_NO_THROW(done = run_transcribe_pipeline({"s1", std::nullopt, false},
                                                   context_with(dir.path(), engine), {}));
    EXPECT_TRUE(fault.fired());
  }
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, 6U);
  auto transcript =
      records::deserialize_session_transcript(read_text(dir.path() / "transcript.json"));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->chunks.size(), 3U);
}

// The engine stops inside a track at the exit's token: the pass ends as
// cancelled with the finished chunk checkpointed, not as a failed track,
// on one thread and on several.
TEST(TranscribePipeline, ATrackTheEngineStopsAtTheTokenFailsNothing) {
  for (const std::size_t parallel : {1U, 2U}) {
    SCOPED_TRACE(parallel);
    TempDir dir;
    write_session(dir.path(), "s1", {{tone(1), tone(2)}, {tone(3), tone(4)}});
    runtime::CancellationToken exit;
    FakeBatchEngine stopping(
        parallel,
        [&](std::span<const float> samples) -> std::expected<std::vector<Segment>, EngineError> {
          if (samples.size() / 16000 != 3) return FakeBatchEngine::heard(samples.size());
          exit.cancel();
          return std::unexpected(EngineError{EngineError::Kind::Recording,
                                             std::string(providers_local::kDecodeCancelled)});
        });
    PipelineContext context = context_with(dir.path(), stopping);
    context.cancel = exit;
    log::Capture capture;
    auto cut = run_transcribe_pipeline({"s1", std::nullopt, true}, context, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              TranscribeError::of(TranscribeError::Kind::Provider, kTranscriptionCancelled));
    EXPECT_EQ(capture.count_containing("track failed"), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "transcript.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "chunks/0001/transcript.json"));
  }
}

TEST(TranscribePipeline, HintTermsReachTheEngineChoice) {
  TempDir dir;
  auto manifest = write_session(dir.path(), "s1", {{tone(1), tone(1)}});
  FakeBatchEngine engine(1);
  PipelineContext context = context_with(dir.path(), engine);
  std::vector<std::string> seen;
  context.hint_terms = [](const records::SessionManifest& m) {
    return std::vector<std::string>{m.session_id, "OKR"};
  };
  context.select_engine = [&](const std::optional<std::string>& model,
                              const std::vector<std::string>& hints) {
    seen = hints;
    EXPECT_EQ(model, std::optional<std::string>("ggml-tiny.bin"));
    return std::expected<EngineHandle, TranscribeError>(
        std::unexpected(TranscribeError::of(TranscribeError::Kind::ModelMissing, "ggml-tiny.bin")));
  };
  auto failed = run_transcribe_pipeline({"s1", "ggml-tiny.bin"}, context, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TranscribeError::Kind::ModelMissing);
  EXPECT_EQ(seen, (std::vector<std::string>{"s1", "OKR"}));
}

}  // namespace
}  // namespace tamsu::transcribe
