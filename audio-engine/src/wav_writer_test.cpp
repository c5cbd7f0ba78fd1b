/*
 * Drives WavFrameWriter over a memory buffer and over real files, and compares the track it leaves
 * with one the test builds by hand. Time comes from a fake clock, and stamps are that clock's
 * nanoseconds plus whole sample periods, so the expected silence can be stated to the sample. The
 * memory tests cover alignment, refusals and closing; the file tests read the track back in plain
 * or sealed form. The full-disk test runs the writer in a forked child, which reports its counts
 * over a pipe while the parent keeps the model of the time line.
 */
#include "tamsu/audio/wav_writer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "wav_silence.hpp"

namespace tamsu::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One sample period is a whole number of nanoseconds, so a position turned into a stamp comes back
// from align_by_stamp without rounding: 3200 samples are 200,000,000 ns, and × 16000 /
// 1,000,000,000 gives 3200 again. The threshold cases depend on this.
constexpr std::uint64_t kNsPerSample = 62'500;  // 1 / 16000 s

// A rising ramp, so a lost, repeated or shifted sample shows up in a comparison. The default runs
// from 1 to 320 and holds no zero, which keeps it distinct from silence.
std::vector<std::int16_t> frame(std::int16_t first = 1) {
  std::vector<std::int16_t> samples(WavFrameWriter::kFrameSamples);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(first + static_cast<int>(i));
  return samples;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the value from the highest byte down: 80 02 00 00 becomes 2, then 0x280 = 640. The cast
// to uint8_t matters where char is signed, since 0x80 would otherwise set all the upper bits. The
// caller must make sure four bytes exist at `at`.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// Every sample of a session track, plain or sealed.
std::vector<std::int16_t> read_track(const fs::path& path) {
  // A failed read is recorded and gives an empty track, so the caller goes on to its own
  // comparison. gtest evaluates the streamed error() only when the expectation fails.
  auto track = sealfile::testing::read_session_track(path);
  EXPECT_TRUE(track) << track.error();
  return track ? track->samples : std::vector<std::int16_t>{};
}

// gtest builds a new fixture for each test, so clock and buffer start fresh. Writers keep a
// pointer to clock_; being locals of the test bodies, they are gone before it is.
class WavWriterTest : public ::testing::Test {
 protected:
  // The same conversion the writer applies to its open stamp: while the clock stands still after
  // an open, this value equals that stamp.
  std::uint64_t now_ns() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          clock_.monotonic_now().time_since_epoch())
                                          .count());
  }
  // Each writer opened here appends to the one buffer_, and samples_written() then counts the
  // whole buffer, including what an earlier writer of the same test put in.
  WavFrameWriter open_memory() {
    auto writer = WavFrameWriter::open(buffer_, 16000, clock_);
    EXPECT_TRUE(writer);
    return std::move(*writer);
  }
  // Copies under the mutex the writer takes for its appends. The fixture's own reference keeps the
  // buffer alive after close() drops the writer's.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->samples;
  }

  common::FakeClock clock_;
  std::shared_ptr<SampleBuffer> buffer_ = std::make_shared<SampleBuffer>();
  sealfile::testing::SealedProfile profile_;
};

TEST_F(WavWriterTest, StampsAlignTheTrack) {
  log::Capture logs;
  // The first frame, stamped 150 ms after the open, starts at 2400 samples.
  auto writer = open_memory();
  // The clock has not moved since the open, so this is the writer's open stamp and offsets from it
  // are positions in the track.
  const std::uint64_t open = now_ns();
  ASSERT_TRUE(writer.write_frame(frame(), open + 150'000'000));
  // 150,000,000 ns × 16000 / 1,000,000,000 = 2400 samples of silence, then the 320 of the frame.
  // Before the first frame a gap of one sample is already enough to be filled.
  EXPECT_EQ(writer.samples_written(), 2720u);
  auto track = samples();
  EXPECT_EQ(std::count(track.begin(), track.begin() + 2400, 0), 2400);
  EXPECT_EQ(track[2400], 1);

  struct Case {
    const char* name;
    std::int64_t gap;  // samples between the track's end and the frame's stamp
    std::uint64_t filled;
  };
  // Both limits are inclusive: 3200 is filled and 3199 is not, 28,800,000 (1800 s) is filled and
  // one sample more is not filled at all, rather than cut to the cap. The filled maximum comes
  // last, as it makes the buffer large.
  const Case cases[] = {
      {"gap of 3199 samples", 3199, 0},
      {"gap of 3200 samples", 3200, 3200},
      {"gap of 28,800,001 samples", 28'800'001, 0},
      {"frame stamped before the track's end", -1000, 0},
      {"gap of 28,800,000 samples", 28'800'000, 28'800'000},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = writer.samples_written();
    // Counted from the present end of the track, so a gap left unfilled does not carry into the
    // next case. With 2720 samples written and a gap of 3199, the stamp stands for position 5919.
    // The sum is signed because one gap is negative.
    const std::uint64_t stamp =
        open + static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + c.gap) * kNsPerSample;
    ASSERT_TRUE(writer.write_frame(frame(), stamp)) << c.name;
    EXPECT_EQ(writer.samples_written(), before + c.filled + 320) << c.name;
  }
  const auto records = logs.records();
  auto count = [&](log::Level level, std::string_view message) {
    return std::count_if(records.begin(), records.end(), [&](const log::CapturedRecord& r) {
      return r.level == level && r.message == message && r.target == "audio_engine::wav";
    });
  };
  EXPECT_EQ(count(log::Level::Debug,
                  "wav: padding 2400 samples (0.15s) of leading silence to align track start"),
            1);
  EXPECT_EQ(
      count(log::Level::Info, "wav: filling 3200 samples (0.20s) of silence for a capture gap"), 1);
  // 28,800,001 / 16000 is just over 1800 s and prints as 1800 without decimals, hence a message in
  // which both numbers look equal.
  EXPECT_EQ(count(log::Level::Warn,
                  "wav: stamp gap 1800s exceeds 1800s cap — not padding (clock glitch?)"),
            1);
  EXPECT_EQ(count(log::Level::Info,
                  "wav: filling 28800000 samples (1800.00s) of silence for a capture gap"),
            1);
}

TEST_F(WavWriterTest, FirstFrameAtTheOpenStampIsNotPadded) {
  auto writer = open_memory();
  ASSERT_TRUE(writer.write_frame(frame(), now_ns()));
  // Started: a later gap under 200 ms is left alone.
  ASSERT_TRUE(writer.write_frame(frame(), now_ns() + 3000 * kNsPerSample));
  // The second stamp is at position 3000 and the track ends at 320, a gap of 2680. Had the
  // unpadded first frame not marked the track as started, the threshold would still be 1 and that
  // gap would be filled.
  EXPECT_EQ(writer.samples_written(), 640u);
}

TEST_F(WavWriterTest, WithoutStampsOnlyTheFirstFrameIsAligned) {
  auto writer = open_memory();
  clock_.advance(500ms);
  // A stamp of 0 means none, which sends the writer to its clock: 500 ms after the open give 8000
  // samples of silence. The 10 s that pass before the next frame add nothing, since the clock is
  // used for the first frame only.
  ASSERT_TRUE(writer.write_frame(frame(), 0));
  EXPECT_EQ(writer.samples_written(), 8000u + 320u);
  clock_.advance(10s);
  ASSERT_TRUE(writer.write_frame(frame(), 0));
  EXPECT_EQ(writer.samples_written(), 8000u + 640u);

  log::Capture logs;
  // This writer shares the buffer with the one above, so the check is on the log and not on a
  // sample count.
  auto late = open_memory();
  clock_.advance(1801s);
  ASSERT_TRUE(late.write_frame(frame(), 0));
  EXPECT_EQ(
      logs.count(
          "wav: first frame 1801s after open exceeds 1800s cap — not padding (clock glitch?)"),
      1);
}

TEST_F(WavWriterTest, RefusedFramesAndClosing) {
  auto writer = open_memory();
  // The length is checked before any alignment, so a refused frame neither writes the 100 ms of
  // silence its stamp asks for nor marks the track as started.
  auto short_frame = writer.write_frame(std::vector<std::int16_t>(319), now_ns() + 100'000'000);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().to_string(), "invalid frame: frame must be 320 samples; got 319");
  EXPECT_EQ(writer.samples_written(), 0u);
  // The next good frame is still the first one: it is aligned from the start.
  ASSERT_TRUE(writer.write_frame(frame(), now_ns() + 100'000'000));
  EXPECT_EQ(writer.samples_written(), 1600u + 320u);

  ASSERT_TRUE(writer.close());
  // A second close finds the writer closed and no file left to sync, and succeeds without doing
  // anything.
  ASSERT_TRUE(writer.close());
  auto after = writer.write_frame(frame(), 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "invalid frame: writer closed");

  const fs::path path = profile_.outside() / "fast.wav";
  // The rate is checked before the target is touched, which is why no file may exist afterwards.
  auto fast = WavFrameWriter::open(path, 48000, clock_);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().kind(), AudioError::Kind::InvalidFrame);
  EXPECT_EQ(fast.error().to_string(),
            "invalid frame: WavFrameWriter only supports 16 kHz; got 48000");
  EXPECT_FALSE(fs::exists(path));

  // open() does not make missing parent folders; the failed creation comes back as an I/O error.
  auto nowhere =
      WavFrameWriter::open(profile_.outside() / "no" / "such" / "mic.wav", 16000, clock_);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), AudioError::Kind::Io);
  EXPECT_TRUE(nowhere.error().to_string().starts_with("audio I/O: "))
      << nowhere.error().to_string();
}

TEST_F(WavWriterTest, SilenceIsWrittenInPiecesOfAtMost8192Bytes) {
  std::vector<std::size_t> pieces;
  auto done = write_zero_pieces(
      10'000, [&](std::span<const std::uint8_t> piece) -> std::expected<void, int> {
        pieces.push_back(piece.size());
        EXPECT_EQ(std::count(piece.begin(), piece.end(), 0),
                  static_cast<std::ptrdiff_t>(piece.size()));
        return {};
      });
  EXPECT_TRUE(done);
  // 10,000 samples are 20,000 bytes: two full pieces leave 20,000 − 16,384 = 3616.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{8192, 8192, 3616}));

  pieces.clear();
  auto failed = write_zero_pieces(
      10'000, [&](std::span<const std::uint8_t> piece) -> std::expected<void, int> {
        pieces.push_back(piece.size());
        return std::unexpected(5);
      });
  EXPECT_EQ(failed.error(), 5);
  EXPECT_EQ(pieces.size(), 1u);
}

TEST_F(WavWriterTest, PlainHeaderIsValidAfterEveryFrame) {
  const fs::path path = profile_.outside() / "mic.wav";
  auto writer = WavFrameWriter::open(path, 16000, clock_);
  ASSERT_TRUE(writer) << writer->samples_written();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::uint64_t open = now_ns();
  std::vector<std::int16_t> expected;
  for (int i = 0; i < 5; ++i) {
    // The third frame comes after a 300 ms hole.
    const std::uint64_t position = expected.size() + (i == 2 ? 4800 : 0);
    // 4800 samples are 300 ms, above the 3200 at which a hole is filled, so the model gets zeros
    // there before the frame.
    if (i == 2) expected.resize(expected.size() + 4800, 0);
    // The ramps start at −32767 and stay negative in all five frames, which tests how the sign bit
    // is split into bytes.
    const auto f = frame(static_cast<std::int16_t>(i * 1000 - 32768 + 1));
    ASSERT_TRUE(writer->write_frame(f, open + position * kNsPerSample));
    expected.insert(expected.end(), f.begin(), f.end());

    const fs::path copy = profile_.outside() / "copy.wav";
    // Copied while the writer is still open, so the header has to match the data now and not only
    // after the close.
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    const std::string bytes = read_bytes(copy);
    const std::uint64_t data = bytes.size() - 44;
    EXPECT_EQ(data, expected.size() * 2);
    // The RIFF size leaves out its own 8 leading bytes, hence 44 − 8 = 36 plus the data. After the
    // first frame the file has 684 bytes, with 640 at offset 40 and 676 at offset 4.
    EXPECT_EQ(le32_at(bytes, 4), 36 + data) << i;
    EXPECT_EQ(le32_at(bytes, 40), data) << i;
    EXPECT_EQ(read_track(copy), expected) << i;
  }
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(read_track(path), expected);
}

TEST_F(WavWriterTest, SealedSessionTrack) {
  const fs::path path = profile_.session("s1") / "mic.wav";
  auto writer = WavFrameWriter::open(path, 16000, clock_);
  ASSERT_TRUE(writer);
  std::vector<std::int16_t> expected;
  // Enough frames to seal several 16384-byte segments on the way.
  for (int i = 0; i < 120; ++i) {
    const auto f = frame(static_cast<std::int16_t>(i * 7));
    ASSERT_TRUE(writer->write_frame(f, 0));
    expected.insert(expected.end(), f.begin(), f.end());
    // 120 frames are 76,800 bytes, four whole segments and part of a fifth. The count must step by
    // 320 even when a frame ends inside a segment.
    EXPECT_EQ(writer->samples_written(), expected.size());
  }
  ASSERT_TRUE(writer->close());
  EXPECT_EQ(read_bytes(path).substr(0, 4), "TSS1");
  EXPECT_EQ(read_track(path), expected);
  EXPECT_EQ(sealfile::read_wav_header(path), expected.size());
}

// A closed track is the recording until it is compressed: its folder's
// entries, and that folder's own entry in the chunks' folder, are flushed
// at the close (the file's own bytes just before, which strace shows as an
// fsync of the file), never while frames go in.
TEST_F(WavWriterTest, ClosingFlushesTheTracksFolder) {
  for (const fs::path& folder :
       {profile_.session("s3") / "chunks" / "0001", profile_.outside() / "chunks" / "0001"}) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    syncsafe::testing::WriteFaults watch(folder.parent_path(), SIZE_MAX);
    auto writer = WavFrameWriter::open(folder / "mic.wav", 16000, clock_);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(writer->write_frame(frame(), 0));
    EXPECT_EQ(watch.flushed_folders(), std::vector<fs::path>{});
    ASSERT_TRUE(writer->close());
    // The order matters too: first the folder that holds the track's name, then the one that holds
    // the folder's.
    EXPECT_EQ(watch.flushed_folders(), (std::vector<fs::path>{folder, folder.parent_path()}));
    EXPECT_EQ(read_track(folder / "mic.wav").size(), 60u * 320u);
  }
}

TEST_F(WavWriterTest, DroppingAWriterFinishesItsFile) {
  const fs::path path = profile_.session("s2") / "system.wav";
  {
    auto writer = WavFrameWriter::open(path, 16000, clock_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(frame(), 0));
    // Moved between two frames: the file goes along, and the moved-from writer counts as closed,
    // so its destructor leaves the file alone. The destructor of `moved` finishes it.
    WavFrameWriter moved = std::move(*writer);
    ASSERT_TRUE(moved.write_frame(frame(), 0));
  }
  EXPECT_EQ(read_track(path).size(), 640u);
}

// A real full disk: a child process whose files may not grow past a limit
// (SIGXFSZ ignored, so a write past it fails with EFBIG after taking what
// fits). The frames that fail keep their place as silence once the limit is
// lifted, every frame written before and after stays where it belongs, and
// the writer's count is what the file holds, plain and sealed.
TEST_F(WavWriterTest, FramesThatCannotBeWrittenKeepTheirPlaceAsSilence) {
  struct Case {
    const char* name;
    fs::path path;
    rlim_t limit;
    // The frame before which the limit is lifted; at the last, only the
    // close finds room again, and writes the silence owed.
    int lifted;
  };
  const fs::path plain_dir = profile_.root() / "plain-session";
  fs::create_directories(plain_dir);
  // The plain limit is the header, 40 whole frames and 101 bytes of the next; being odd, it falls
  // inside a sample.
  for (const Case& c :
       {Case{"plain", plain_dir / "mic.wav", 44 + 640 * 40 + 101, 150},
        Case{"sealed", profile_.session("full") / "mic.wav", 24 + 16412 * 3 + 999, 150},
        Case{"plain, room again at the close", plain_dir / "late.wav", 44 + 640 * 40 + 101, 200}}) {
    SCOPED_TRACE(c.name);
    constexpr int kFrames = 200;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      // Opened before the limit is set, so only the writing of frames runs into it.
      auto writer = WavFrameWriter::open(c.path, 16000, clock_);
      if (!writer) ::_exit(2);
      // The hard limit stays unlimited, or an unprivileged child could not raise the soft one
      // again. The limit applies to regular files, so the reports through the pipe still get out.
      const rlimit low{c.limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(3);
      const auto lift = [] {
        const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &lifted) != 0) ::_exit(4);
      };
      for (int i = 0; i < kFrames; ++i) {
        if (i == c.lifted) lift();
        const std::uint8_t ok =
            writer->write_frame(frame(static_cast<std::int16_t>(i * 100 + 1)), 0) ? 1 : 0;
        const std::uint64_t counts[2] = {writer->samples_written(), writer->samples_owed()};
        if (::write(report[1], &ok, 1) != 1 || ::write(report[1], counts, sizeof counts) != 16) {
          ::_exit(5);
        }
      }
      // With `lifted` equal to kFrames the loop never lifts the limit, and close() is the first
      // call to find room.
      if (c.lifted == kFrames) lift();
      ::_exit(writer->close() ? 0 : 6);
    }
    ::close(report[1]);
    std::vector<std::int16_t> expected;
    int failed = 0;
    for (int i = 0; i < kFrames; ++i) {
      std::uint8_t ok = 0;
      std::uint64_t counts[2] = {};
      ASSERT_EQ(::read(report[0], &ok, 1), 1);
      ASSERT_EQ(::read(report[0], counts, sizeof counts), 16);
      const auto f = frame(static_cast<std::int16_t>(i * 100 + 1));
      if (ok == 1) {
        expected.insert(expected.end(), f.begin(), f.end());
      } else {
        ++failed;
        // A failed frame takes 320 zeros in the model, so after frame 50 it holds 51 × 320 =
        // 16,320 samples whatever failed, and written plus owed must add up to that.
        expected.insert(expected.end(), f.size(), 0);
      }
      // Written and owed together are always the whole time line.
      EXPECT_EQ(counts[0] + counts[1], expected.size()) << "frame " << i;
      if (i >= c.lifted) {
        EXPECT_EQ(ok, 1) << "frame " << i;
      }
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code names the step that failed in the child, such as 2 for the open or 6 for the
    // close. The child leaves through _exit, so it does not run the parent's remaining tests or
    // exit handlers.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Guards against a limit that never took effect, with which every other check would pass.
    EXPECT_GT(failed, 10);
    EXPECT_EQ(read_track(c.path), expected);
  }
}

}  // namespace
}  // namespace tamsu::audio
