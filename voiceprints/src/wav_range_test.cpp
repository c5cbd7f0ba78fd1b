/*
 * Checks range reads against known samples, for sealed and plain files, several sample formats and
 * each kind of error. write_wav makes files in formats of the test's choosing, while ramp and
 * slice give the samples and the part of them a read should return. Expected ranges are written as
 * sample indices, 16 to the millisecond.
 */
#include "tamsu/voiceprints/wav_range.hpp"

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::voiceprints {
namespace {

namespace fs = std::filesystem;

// A plain integer-PCM WAV file of the given format holding these samples.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
               const std::vector<std::int64_t>& samples) {
  const std::size_t width = bits / 8U;
  std::vector<std::uint8_t> data;
  for (std::int64_t v : samples) {
    // WAV data is little-endian, so the low byte goes first: 1000 in 16 bits is E8 03. Shifting a
    // negative value keeps its sign bits, so −1 in 24 bits is FF FF FF.
    for (std::size_t b = 0; b < width; ++b) data.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  const auto size = static_cast<std::uint32_t>(data.size());
  // The RIFF size counts everything after its own first 8 bytes: the other 36 bytes of a 44-byte
  // header, plus the data.
  const auto header = sealfile::wav_header_bytes({rate, channels, bits}, size + 36, size);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> out(n);
  // Values run from −10000 to 9999 and neighbours always differ, so a read that starts one sample
  // off does not match.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i * 37) % 20000) - 10000;
  return out;
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& all, std::size_t from,
                                std::size_t to) {
  // The end is clamped first and the start then to the end, so the two iterators can't cross.
  to = std::min(to, all.size());
  from = std::min(from, to);
  return {all.begin() + static_cast<std::ptrdiff_t>(from),
          all.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(ReadWavRange, ASealedRawStreamReadsLikeThePlainFile) {
  sealfile::testing::SealedProfile profile;
  // The extra 123 samples make the file end within a millisecond, at about 3007.7 ms, so a read up
  // to the end must not round to whole milliseconds.
  const auto samples = ramp(16000 * 3 + 123);
  const fs::path sealed = profile.session("s1") / "chunks" / "0001" / "system.wav";
  fs::create_directories(sealed.parent_path());
  ASSERT_TRUE(sealfile::write_session_file_atomic({sealed, samples, 16000}));
  // The same writer gets the same samples for both files; only the place differs, inside a session
  // or outside the profile.
  const fs::path plain = profile.outside() / "system.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic({plain, samples, 16000}));

  struct Case {
    // Milliseconds, as passed to the call; from and to are the sample indices expected back. For
    // 1000 to 2500 ms with a max of 500, the end becomes 1500 ms, or sample 24000.
    std::uint32_t start, end, max;
    std::size_t from, to;
  };
  const std::vector<Case> cases = {
      {0, 60000, 60000, 0, samples.size()},  // the whole file, shorter than the minute
      {1000, 2500, 6000, 16000, 40000},
      {1000, 2500, 500, 16000, 24000},  // max_ms limits the end
      {2990, 9000, 9000, 47840, samples.size()},
      {5000, 6000, 1000, 0, 0},  // past the end: nothing, no error
      {std::numeric_limits<std::uint32_t>::max() - 5, std::numeric_limits<std::uint32_t>::max(),
       std::numeric_limits<std::uint32_t>::max(), 0, 0},  // start + max saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    for (const fs::path& path : {sealed, plain}) {
      auto read = read_wav_range(path, c.start, c.end, c.max);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, slice(samples, c.from, c.to));
    }
  }
}

TEST(ReadWavRange, ChannelsMixDownAndSampleFormatsConvertLikeTheTrackReader) {
  tamsu::testing::TempDir dir("tamsu-wav-range");
  const fs::path stereo = dir.path() / "stereo.wav";
  write_wav(stereo, 16000, 2, 16, {1000, -1000, 3, 4, -3, -4});
  // Each frame becomes the mean of its channels, cut towards zero: 3 and 4 give 3, −3 and −4 give
  // −3. One millisecond asks for 16 frames, and the file's 3 come back.
  EXPECT_EQ(read_wav_range(stereo, 0, 1, 1).value(), (std::vector<std::int16_t>{0, 3, -3}));

  struct Case {
    std::uint16_t channels, bits;
    std::vector<std::int64_t> samples;
  };
  // Each file holds at most 4 frames, fewer than the 16 in a millisecond, so the range read covers
  // the whole file and can be compared with the whole-file reader. 8-bit WAV samples are unsigned
  // with 128 as silence; the 24-bit case includes both extremes.
  const std::vector<Case> cases = {
      {1, 8, {0, 128, 255, 17}},
      {2, 8, {0, 255, 200, 201}},
      {1, 24, {-8388608, 8388607, 12345, -1}},
      {3, 16, {1, 2, 4, -7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // One path serves all cases, as opening it for writing truncates the previous file.
    const fs::path path = dir.path() / "format.wav";
    write_wav(path, 16000, c.channels, c.bits, c.samples);
    auto whole = audio::read_wav_samples(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(read_wav_range(path, 0, 1, 1).value(), whole->samples);
  }

  const fs::path ten_seconds = dir.path() / "ten.wav";
  write_wav(ten_seconds, 16000, 1, 16, std::vector<std::int64_t>(160000, 5));
  // A minute is asked for and the ten seconds present are returned.
  EXPECT_EQ(read_wav_range(ten_seconds, 0, 60000, 60000).value().size(), 160000U);
}

TEST(ReadWavRange, ErrorsNameTheirKind) {
  sealfile::testing::SealedProfile profile;
  const fs::path dir = profile.outside();
  const fs::path cd = dir / "cd.wav";
  write_wav(cd, 44100, 1, 16, {1, 2, 3});
  const fs::path text = dir / "notes.wav";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(text) << "RIFX not audio at all";
  const fs::path records = profile.session("s2") / "lines.jsonl";
  {
    // The inner scope destroys the appender before the file is read as a WAV.
    auto appender = sealfile::open_record_file_append(records);
    ASSERT_TRUE(appender);
  }
  const fs::path sealed = profile.session("s3") / "mic.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic({sealed, ramp(100), 16000}));
  const fs::path stray = dir / "stray.wav";
  // The bytes are those of a valid sealed file, but the copy lies outside any session, and that
  // alone makes the read fail.
  fs::copy_file(sealed, stray);

  struct Case {
    fs::path path;
    std::uint32_t start, end;
    VoiceprintErrorKind kind;
    // Left empty, only the kind of error is checked.
    std::string display;
  };
  const std::vector<Case> cases = {
      {cd, 0, 100, VoiceprintErrorKind::Decode,
       "decode: " + cd.string() + ": sample rate 44100 != 16000"},
      // An empty range still opens the file and checks its rate.
      {cd, 7, 7, VoiceprintErrorKind::Decode,
       "decode: " + cd.string() + ": sample rate 44100 != 16000"},
      {text, 0, 100, VoiceprintErrorKind::Wav, "wav: no RIFF tag found"},
      {records, 0, 100, VoiceprintErrorKind::Io, "io: not a stream: " + records.string()},
      {stray, 0, 100, VoiceprintErrorKind::Io,
       "io: " + sealfile::sealed_outside_session_error(stray).display()},
      {dir / "missing.wav", 0, 100, VoiceprintErrorKind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_wav_range(c.path, c.start, c.end, 60000);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(read.error().display(), c.display);
    }
  }
  // On a good file an empty range succeeds with no samples.
  EXPECT_EQ(read_wav_range(sealed, 3, 3, 10).value(), std::vector<std::int16_t>{});
}

}  // namespace
}  // namespace tamsu::voiceprints
