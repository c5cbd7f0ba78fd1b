/*
 * Runs the chunk files, the span routing and the whole echo stage against real files in temporary
 * folders, then reads the WAVs back and compares them sample by sample. Input is mostly rising
 * ramps, so a lost, repeated or shifted sample shows up as a wrong value. The first tests drive
 * LiveAecFile directly; later ones feed LiveEchoCore 320-sample frames with the placement capture
 * would report, with and without a canceller and across a pause. Files are mostly finished before
 * being read; the offset test reads after a flush instead.
 */
#include "live_aec_file.hpp"

#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "live_aec.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/samples_in_place.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::live {
namespace {

namespace fs = std::filesystem;

// Consecutive values make each sample tell its own index. `from + count - 1` has to fit in 16
// bits: 40000 samples from -20000 end at 19999.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t from) {
  std::vector<std::int16_t> samples(count);
  std::iota(samples.begin(), samples.end(), from);
  return samples;
}

// A failed read is recorded and gives an empty vector, since ASSERT_TRUE cannot be used in a
// function that returns a value; the caller's comparison then runs against no samples.
std::vector<std::int16_t> read_back(const fs::path& path) {
  auto read = audio::read_wav_samples(path);
  EXPECT_TRUE(read) << read.error().to_string();
  return read ? read->samples : std::vector<std::int16_t>{};
}

fs::path make_chunks(const fs::path& session, std::initializer_list<std::uint32_t> indexes) {
  for (std::uint32_t index : indexes)
    fs::create_directories(records::chunk_dir_path(session, index));
  return session;
}

// The stage passing the microphone through (no routing asks for the
// canceller), writing into `session`'s chunks.
LiveAecContext pass_through(const fs::path& session) {
  LiveAecContext c;
  // A shared flag: a test can still turn cancellation on through the returned context, as the
  // canceller test does.
  c.aec_wanted = std::make_shared<std::atomic<bool>>(false);
  c.mic_voice_processed = std::make_shared<std::atomic<bool>>(false);
  c.history = std::make_shared<LevelHistory>();
  c.anchor = std::make_shared<SessionClockAnchor>();
  c.live_aec_dir = session;
  return c;
}

TEST(LiveAecFile, WritesAtTheirOffsetsWithoutEverOverwriting) {
  tamsu::testing::TempDir dir("tamsu-live-aec-file");
  const fs::path session = make_chunks(dir.path(), {3});
  struct Case {
    const char* name;
    std::size_t held;
    std::uint64_t offset;
    std::size_t count;
    std::vector<std::int16_t> expected_tail;  // after the samples held
  };
  const auto run = ramp(300, 1000);
  // The cases sit on either side of the file's end: offset 1000 against 800 held leaves 200 zeros,
  // 500 against 700 skips the first 200 of the run, 100 against 700 skips all 300, and 700 against
  // 700 neither pads nor skips.
  const Case cases[] = {
      {"gap filled with silence", 800, 1000, 300,
       [&] {
         std::vector<std::int16_t> tail(200, 0);
         tail.insert(tail.end(), run.begin(), run.end());
         return tail;
       }()},
      {"overlap skipped", 700, 500, 300, std::vector<std::int16_t>(run.begin() + 200, run.end())},
      {"all held already", 700, 100, 300, {}},
      {"right at the end", 700, 700, 300, run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses chunk 3 with a writer of its own; the previous one has been destroyed, and
    // its file closed, before the file is removed.
    LiveAecFile file(session);
    fs::remove(file.chunk_path(3));
    const auto first = ramp(c.held, -5000);
    ASSERT_TRUE(file.write_frames(3, 0, first));
    file.close();  // the second write reopens the file
    // The length now comes from the file on disk, not from a count kept since the first write.
    ASSERT_TRUE(file.write_frames(3, c.offset, run));
    ASSERT_TRUE(file.flush());
    auto expected = first;
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    // The header is true after the flush, with the file still open.
    EXPECT_EQ(read_back(file.chunk_path(3)), expected);
  }
}

TEST(LiveAecFile, RefusesWhatItCannotAppendTo) {
  tamsu::testing::TempDir dir("tamsu-live-aec-file");
  const fs::path session = make_chunks(dir.path(), {0, 1});
  LiveAecFile file(session);
  ASSERT_TRUE(file.write_frames(0, 0, ramp(800, 0)));
  // One sample over the limit: the file holds 800, so the gap is 28,800,001.
  auto far = file.write_frames(0, 800 + 28'800'001, ramp(10, 0));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind(), syncsafe::IoErrorKind::InvalidInput);
  EXPECT_EQ(far.error().display(), "offset 28800801 is 28800001 samples past the end");

  const fs::path records = file.chunk_path(1);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // write. reopen judges the file by the first four of them.
  std::ofstream(records) << "TSR1\n";
  // The first attempt also closes chunk 0, as the index changes. The second shows that a refused
  // open leaves nothing behind: it goes through open_chunk again and gets the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = file.write_frames(1, 0, ramp(10, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "not an appendable stream: " + records.string());
    EXPECT_FALSE(file.is_open());
  }
}

TEST(LiveAecFile, RoutesARunToTheChunksItsSamplesWereStoredIn) {
  tamsu::testing::TempDir dir("tamsu-live-aec-file");
  const fs::path session = make_chunks(dir.path(), {3, 4});
  LiveAecFile file(session);
  // Timeline 1000..1400 went to chunk 3 from offset 50, 1400..1600 to chunk
  // 4 from 0; 1600..1700 was never stored.
  std::deque<ChunkSpan> spans{{1000, 400, 3, 50}, {1400, 200, 4, 0}};
  // 700 samples cover 1000..1700, so the last 100 lie past both spans and must appear in neither
  // file.
  const auto run = ramp(700, 1);
  ASSERT_TRUE(route_live_aec_output(spans, 1000, run, file));
  // Moving on to chunk 4 already finished chunk 3; this finishes chunk 4, so both headers are
  // complete when read.
  file.close();
  EXPECT_TRUE(spans.empty());
  // Nothing was written before offset 50, so write_frames fills those 50 samples with silence.
  auto chunk3 = std::vector<std::int16_t>(50, 0);
  chunk3.insert(chunk3.end(), run.begin(), run.begin() + 400);
  EXPECT_EQ(read_back(file.chunk_path(3)), chunk3);
  EXPECT_EQ(read_back(file.chunk_path(4)),
            std::vector<std::int16_t>(run.begin() + 400, run.begin() + 600));
}

TEST(LiveAecFile, StaysAlignedWithTheMicrophoneAcrossAChunkBoundary) {
  tamsu::testing::TempDir dir("tamsu-live-aec-file");
  const fs::path session = make_chunks(dir.path(), {3, 4});
  // What capture wrote: chunk 3 holds 1.5 s from timeline 8000 on, chunk 4
  // the next second; frames of 320 samples.
  const auto mic = ramp(40000, -20000);
  // 24000 samples are exactly 75 frames of 320, so the chunk boundary falls between two frames and
  // each frame has a single placement.
  std::vector<std::int16_t> mic3(mic.begin(), mic.begin() + 24000);
  std::vector<std::int16_t> mic4(mic.begin() + 24000, mic.end());
  {
    // With no canceller the stage has to hand the microphone on unchanged, so the files can be
    // compared with the input itself.
    LiveEchoCore core(pass_through(session), std::nullopt);
    for (std::size_t at = 0; at < mic.size(); at += 320) {
      const FramePlacement placement =
          at < 24000 ? FramePlacement{3, at} : FramePlacement{4, at - 24000};
      (void)core.on_mic_frame(8000 + at, 0, std::span(mic).subspan(at, 320), placement);
    }
    core.on_end();
  }
  // Used for its paths alone; it opens no file.
  LiveAecFile names(session);
  EXPECT_EQ(read_back(names.chunk_path(3)), mic3);
  EXPECT_EQ(read_back(names.chunk_path(4)), mic4);
}

// The canceller hands each frame back a few milliseconds late; the file
// still holds every microphone sample in its place, in and around the
// stretches it cancels, and none is lost at the end.
TEST(LiveAecFile, StaysAlignedWithTheMicrophoneWhileTheCancellerRuns) {
  tamsu::testing::TempDir dir("tamsu-live-aec-file");
  const fs::path session = make_chunks(dir.path(), {1});
  const auto track = tamsu::testing::two_far_end_stretches();
  std::size_t fed_to_transcriber = 0;
  {
    LiveAecContext context = pass_through(session);
    // Set before the context is moved into the core; mic_voice_processed stays false, so routing
    // asks for cancellation from the first frame.
    context.aec_wanted->store(true);
    auto canceller = audio::EchoCanceller::create();
    ASSERT_TRUE(canceller) << canceller.error().to_string();
    LiveEchoCore core(std::move(context), std::move(*canceller));
    // The far end goes in before the microphone frame of the same position, so the reference for
    // that stretch is already there when the frame is processed.
    for (std::size_t at = 0; at < track.mic.size(); at += 320) {
      (void)core.on_system_frame(at, 0, std::span(track.far).subspan(at, 320));
      if (auto block = core.on_mic_frame(at, 0, std::span(track.mic).subspan(at, 320),
                                         FramePlacement{1, at}))
        fed_to_transcriber += block->samples.size();
    }
    core.on_end();
  }
  // Blocks returned by on_system_frame are discarded, so the microphone frames alone must account
  // for every sample, although the canceller's output is late.
  EXPECT_EQ(fed_to_transcriber, track.mic.size());
  // Under the first far end a fresh canceller, which has learned nothing
  // yet, takes the microphone for echo: that stretch's first frame is not
  // compared.
  const auto out = read_back(LiveAecFile(session).chunk_path(1));
  for (const auto& problem : tamsu::testing::out_of_place(track, out, 48000))
    ADD_FAILURE() << problem;
}

TEST(LiveAecFile, SealedFileClosedByAPauseIsReopenedAndReadsBackInOrder) {
  // Declared first and therefore destroyed last, after the core and any file it still has open.
  sealfile::testing::SealedProfile profile;
  const fs::path session = make_chunks(profile.session("tamsu-1700000000"), {1});
  const auto before = ramp(16000, -8000);
  const auto after = ramp(8000, 3000);
  LiveEchoCore core(pass_through(session), std::nullopt);
  for (std::size_t at = 0; at < before.size(); at += 320)
    (void)core.on_mic_frame(at, 0, std::span(before).subspan(at, 320), FramePlacement{1, at});
  // Frames have arrived since the start, so this tick counts as active and leaves the file open;
  // the next one finds no new frames.
  core.on_tick();
  EXPECT_TRUE(core.file_open());
  // Two seconds without microphone frames: the file is finished.
  core.on_tick();
  core.on_tick();
  EXPECT_FALSE(core.file_open());
  LiveAecFile names(session);
  EXPECT_EQ(read_back(names.chunk_path(1)), before);

  // Timeline position and chunk offset both continue at 16000, the length of the reopened file. A
  // wrong length there would show up as added silence or as missing samples at the seam.
  const std::uint64_t resume = before.size();
  for (std::size_t at = 0; at < after.size(); at += 320) {
    (void)core.on_mic_frame(resume + at, 0, std::span(after).subspan(at, 320),
                            FramePlacement{1, resume + at});
  }
  core.on_end();
  auto both = before;
  both.insert(both.end(), after.begin(), after.end());
  EXPECT_EQ(read_back(names.chunk_path(1)), both);
}

TEST(LiveAecFile, AStubInASessionFolderIsMadeAnew) {
  sealfile::testing::SealedProfile profile;
  const fs::path session = make_chunks(profile.session("tamsu-1700000001"), {2});
  LiveAecFile file(session);
  // Ten bytes are under the 24-byte stub limit, so reopen asks for a new file instead of reporting
  // an error.
  std::ofstream(file.chunk_path(2)) << "0123456789";
  const auto run = ramp(640, 7);
  ASSERT_TRUE(file.write_frames(2, 0, run));
  file.close();
  // The new file starts at length 0, so all 640 samples are written and nothing of the ten bytes
  // remains.
  EXPECT_EQ(read_back(file.chunk_path(2)), run);
}

}  // namespace
}  // namespace tamsu::live
