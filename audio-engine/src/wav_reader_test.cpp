/*
 * Checks the WAV readers against small files built byte by byte in temporary directories, plus
 * sealed files written through the session file writer. The helpers at the top encode samples and
 * headers, and can make a header claim more data than follows, which is how the truncation cases
 * arise. Most formats are run as tables of cases, with the same file read through more than one
 * reader so that their results can be compared. Log captures count the truncation warnings.
 */
#include "tamsu/audio/wav_reader.hpp"

#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

namespace fs = std::filesystem;

// Writes the lowest byte first. Negative numbers arrive as two's complement in 64 bits, so cutting
// them to `bytes` keeps their value: -384 in 3 bytes is 80 FE FF.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A plain WAV file: the canonical PCM header, or a float one (tag 3); the
// data chunk may claim more bytes than follow.
void write_wav(const fs::path& path, std::uint16_t channels, std::uint16_t bits, bool is_float,
               const std::vector<std::uint8_t>& data, std::uint32_t claimed = 0) {
  // 0 stands for the true size, so this helper cannot write a header that declares no data in
  // front of some.
  const std::uint32_t data_size = claimed != 0 ? claimed : static_cast<std::uint32_t>(data.size());
  std::vector<std::uint8_t> bytes;
  if (!is_float) {
    auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{16000, channels, bits},
                                             data_size + 36, data_size);
    bytes.assign(header.begin(), header.end());
  } else {
    // The float header is always 32 bits wide, whatever `bits` says.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * 4);
    for (char c : std::string("RIFF")) bytes.push_back(static_cast<std::uint8_t>(c));
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's head make the 36.
    put_le(bytes, data_size + 36, 4);
    for (char c : std::string("WAVEfmt ")) bytes.push_back(static_cast<std::uint8_t>(c));
    put_le(bytes, 16, 4);
    put_le(bytes, 3, 2);
    put_le(bytes, channels, 2);
    put_le(bytes, 16000, 4);
    put_le(bytes, 16000u * align, 4);
    put_le(bytes, align, 2);
    put_le(bytes, 32, 2);
    for (char c : std::string("data")) bytes.push_back(static_cast<std::uint8_t>(c));
    put_le(bytes, data_size, 4);
  }
  // Only the real bytes are appended, so a larger `claimed` leaves the file shorter than its
  // header says.
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The temporary stream closes at the end of this statement, so the file is complete when a test
  // opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// `width` is the sample size in bytes; higher bytes of a value are dropped.
std::vector<std::uint8_t> ints(std::initializer_list<std::int64_t> values, std::size_t width) {
  std::vector<std::uint8_t> out;
  for (auto v : values) put_le(out, static_cast<std::uint64_t>(v), width);
  return out;
}

std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out;
  for (float v : values) put_le(out, std::bit_cast<std::uint32_t>(v), 4);
  return out;
}

// Covers the integer path, the float path and the mixing of channels in one table, and reads each
// file as 16-bit samples and as floats.
TEST(ReadWavSamples, ConvertsEveryFormatToMono16Bit) {
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint16_t bits;
    bool is_float;
    std::vector<std::uint8_t> data;
    std::vector<std::int16_t> expected;
    std::uint32_t claimed = 0;  // a data size beyond the bytes present
  };
  // The expected values pin down the rounding. 24-bit 384 is 1.5 steps of 16 bits and becomes 2,
  // -384 becomes -2, and 127 is just under half a step and becomes 0. The float 0.00001526 is just
  // over half a step and becomes 1. 8-bit 255 is 127/128 of full scale, 32512. The 16-bit stereo
  // means are cut instead: -1 / 2 gives 0 and -5 / 2 gives -2.
  const std::vector<Case> cases = {
      {"16-bit mono", 1, 16, false, ints({5, -7, 32767, -32768}, 2), {5, -7, 32767, -32768}},
      {"16-bit stereo, truncated means", 2, 16, false, ints({-3, 2, -3, -2}, 2), {0, -2}},
      // Cut inside a frame: the lone last sample is its own mean.
      {"16-bit stereo, cut mid-frame", 2, 16, false, ints({10, 20, -9}, 2), {15, -9}, 8},
      {"32-bit float",
       1,
       32,
       true,
       floats({1.0f, -1.0f, 0.5f, 0.00001526f}),
       {32767, -32768, 16384, 1}},
      {"8-bit", 1, 8, false, {128, 255, 0}, {0, 32512, -32768}},
      {"24-bit", 1, 24, false, ints({384, -384, 127}, 3), {2, -2, 0}},
      {"32-bit integer", 1, 32, false, ints({65536 * 3, -65536 * 5}, 4), {3, -5}},
      {"float stereo mean", 2, 32, true, floats({0.5f, 0.25f}), {12288}},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / (std::string(c.name) + ".wav");
    write_wav(path, c.channels, c.bits, c.is_float, c.data, c.claimed);
    auto read = read_wav_samples(path);
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(read->samples, c.expected) << c.name;
    EXPECT_EQ(read->sample_rate, 16000u) << c.name;
    // The float reader sees the same file, mixed down the same way.
    auto track = load_wav_track(path);
    ASSERT_TRUE(track) << c.name << ": " << track.error().to_string();
    EXPECT_EQ(track->sample_rate, 16000u) << c.name;
    // Must stop the test on a mismatch, as the loop below indexes both vectors by the expected
    // size.
    ASSERT_EQ(track->samples.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // A full step of tolerance is needed: 1.0 stays 32768 as a float but is clamped to 32767 as
      // an integer, and the float mean of -3 and 2 is -0.5 where the integer one is 0.
      EXPECT_NEAR(track->samples[i] * 32768.0f, c.expected[i], 1.0f) << c.name << " at " << i;
    }
  }
}

TEST(ReadWavSamples, ReadsSamplesInContainersWiderThanEightBytes) {
  // A PCM header may state a block far wider than its bits (a damaged or
  // odd file): 16-bit samples each in a 10-byte container, the value in the
  // container's top bytes.
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  const fs::path path = dir.path() / "wide.wav";
  std::vector<std::uint8_t> data;
  for (const std::int64_t sample : {12345, -12345, 0}) {
    // Eight zero bytes, then the value in the top two. sample_as_float takes the top 8 of the 10
    // bytes, which hold the sample times 2^48; divided by 2^63 that is the sample / 32768 again.
    put_le(data, 0, 8);
    put_le(data, static_cast<std::uint64_t>(sample), 2);
  }
  std::vector<std::uint8_t> bytes;
  const auto tag = [&bytes](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
  tag("RIFF");
  // Unlike write_wav, this header is written by hand because its block align has to disagree with
  // its bits.
  put_le(bytes, 36 + data.size(), 4);
  tag("WAVE");
  tag("fmt ");
  put_le(bytes, 16, 4);
  put_le(bytes, 1, 2);           // PCM
  put_le(bytes, 1, 2);           // one channel
  put_le(bytes, 16000, 4);       // rate
  put_le(bytes, 16000 * 10, 4);  // byte rate
  put_le(bytes, 10, 2);          // block align
  put_le(bytes, 16, 2);          // bits
  tag("data");
  put_le(bytes, data.size(), 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto read = read_wav_samples(path);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->samples, (std::vector<std::int16_t>{12345, -12345, 0}));
  // A second stream, since read_wav_frames goes on from the stream's position. At this width
  // mono_frame takes its float path, which must give back the same integers.
  auto stream = sealfile::WavStream::open(path);
  ASSERT_TRUE(stream);
  auto header = sealfile::read_wav_stream_header(*stream);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(read_wav_frames(*stream, *header, 3), (std::vector<std::int16_t>{12345, -12345, 0}));
}

TEST(LoadWavTrack, KeepsFullPrecisionAndNamesTheFileOnFailure) {
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  const fs::path path = dir.path() / "stereo.wav";
  // The means are 3 / 2 = 1.5 and -1 / 2 = -0.5. Both are exact in binary once divided by 32768,
  // so the floats can be compared for equality.
  write_wav(path, 2, 16, false, ints({1, 2, 100, -101}, 2));
  auto track = load_wav_track(path);
  ASSERT_TRUE(track);
  // Means as floats, not truncated to whole 16-bit steps.
  EXPECT_EQ(track->samples, (std::vector<float>{1.5f / 32768.0f, -0.5f / 32768.0f}));

  const fs::path cut = dir.path() / "cut.wav";
  // Claims 400 bytes where 4 follow: the two samples are kept and one warning is logged.
  write_wav(cut, 1, 16, false, ints({4, 5}, 2), 400);
  log::Capture capture;
  auto kept = load_wav_track(cut);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->samples.size(), 2u);
  EXPECT_EQ(capture.count_containing("truncated tail"), 1);

  // A record file is no audio: both readers name it.
  const fs::path record = dir.path() / "metrics.wav";
  // Has no RIFF header, so both readers must refuse it, and to_string must carry the path.
  std::ofstream(record) << "TSR1 1\n{\"a\":1}\n";
  for (const auto& text :
       {load_wav_track(record).error().to_string(), read_wav_samples(record).error().to_string()}) {
    EXPECT_NE(text.find(record.string()), std::string::npos) << text;
  }

  const fs::path missing = dir.path() / "absent.wav";
  auto failed = load_wav_track(missing);
  ASSERT_FALSE(failed);
  // The path comes back as its own value, and the message is the bare one without the path that
  // to_string would add.
  const auto [where, io] = wav_error_to_io_error(failed.error());
  EXPECT_EQ(where, missing);
  EXPECT_EQ(io.display(), failed.error().message);
}

TEST(ReadWavSamples, KeepsWhatPrecedesATruncatedTail) {
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  const fs::path cut = dir.path() / "cut.wav";
  // 6 bytes of the 2000 claimed are there. The read after them returns nothing, which gives the
  // reason quoted in the warning.
  write_wav(cut, 1, 16, false, ints({1, 2, 3}, 2), 2000);
  log::Capture capture;
  auto read = read_wav_samples(cut);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->samples, (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(
      capture.count_containing("truncated tail (Failed to read enough bytes.); kept 3 samples"), 1);

  // Nothing before the damage: an error naming the file.
  const fs::path empty_tail = dir.path() / "one-byte.wav";
  // One byte of a two-byte sample: it is carried over, the next read finds the end, and no sample
  // was kept. That makes it an error and not a warning.
  write_wav(empty_tail, 1, 16, false, {0x01}, 2);
  auto none = read_wav_samples(empty_tail);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "wav " + empty_tail.string() + ": Failed to read enough bytes.");

  const fs::path text = dir.path() / "notes.wav";
  std::ofstream(text) << "not audio at all, just some words";
  auto refused = read_wav_samples(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, text);
}

TEST(ReadWavSamples, ReadsSealedTracksOfTheSession) {
  sealfile::testing::SealedProfile profile;
  const fs::path path = profile.session("s1") / "chunks" / "0001" / "mic.wav";
  fs::create_directories(path.parent_path());
  const std::vector<std::int16_t> samples = {100, -200, 300, -400, 500};
  ASSERT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
  std::ifstream in(path, std::ios::binary);
  std::string magic(4, '\0');
  in.read(magic.data(), 4);
  // Proves that the file on disk is in the sealed format. Without this, a plain WAV file written
  // here would pass the rest of the test too.
  ASSERT_EQ(magic, "TSS1");
  // The same call as for a plain file; the caller does not have to know which kind it is.
  auto read = read_wav_samples(path);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->samples, samples);
  EXPECT_EQ(read->sample_rate, 16000u);
}

// A track's samples are read into room made once: as many as the header
// declares, but never more than the file holds, however much the header
// claims (up to 4 GB). Every reader, plain and sealed files.
TEST(ReadWavSamples, RoomIsMadeOnceAndNeverBeyondTheFile) {
  sealfile::testing::SealedProfile profile;
  const fs::path dir = profile.session("s1") / "chunks" / "0001";
  fs::create_directories(dir);
  // 200000 bytes, more than three full pieces of 64 KiB, so samples cross piece borders and a
  // vector without reserved room would have to grow several times.
  std::vector<std::int16_t> samples(100000);
  // The product wraps around the 16-bit range, so neighbouring samples differ and a lost, repeated
  // or shifted piece shows up in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919);
  std::vector<std::uint8_t> data;
  for (const std::int16_t s : samples) put_le(data, static_cast<std::uint16_t>(s), 2);
  struct Case {
    const char* name;
    std::uint32_t claimed;  // 0: the data's own size; 1: sealed
  };
  // With 0xFFFFFFFE the RIFF size in write_wav wraps to 34 in its 32 bits, so this case also needs
  // a reader that does not limit the data by that field.
  const std::vector<Case> cases = {
      {"honest header", 0},
      {"data size twice the file", static_cast<std::uint32_t>(2 * data.size())},
      {"data size near 4 GB", 0xFFFFFFFEu},
      {"sealed track", 1},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (std::string(c.name) + ".wav");
    // The marker 1 is never used as a data size; the writer of session files makes its own header.
    if (c.claimed == 1) {
      ASSERT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
    } else {
      write_wav(path, 1, 16, false, data, c.claimed);
    }
    log::Capture capture;
    auto read = read_wav_samples(path);
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(read->samples, samples) << c.name;
    // Capacity equal to size shows that the room was reserved exactly: room for the claimed size
    // would be larger, and so, as a rule, would room gained by growing.
    EXPECT_EQ(read->samples.capacity(), samples.size()) << c.name;
    auto track = load_wav_track(path);
    ASSERT_TRUE(track) << c.name << ": " << track.error().to_string();
    ASSERT_EQ(track->samples.size(), samples.size()) << c.name;
    EXPECT_EQ(track->samples.capacity(), samples.size()) << c.name;
    EXPECT_EQ(track->samples.back(), static_cast<float>(samples.back()) / 32768.0F) << c.name;
    auto stream = sealfile::WavStream::open(path);
    ASSERT_TRUE(stream) << c.name;
    auto header = sealfile::read_wav_stream_header(*stream);
    ASSERT_TRUE(header) << c.name << ": " << header.error();
    // Goes through a different reserve, bounded by what the stream still holds.
    const auto frames = read_wav_frames(*stream, *header, header->frames);
    EXPECT_EQ(frames, samples) << c.name;
    EXPECT_EQ(frames.capacity(), samples.size()) << c.name;
    // One warning each from read_wav_samples and load_wav_track; read_wav_frames stops short
    // without logging. The honest file and the sealed one must log nothing.
    EXPECT_EQ(capture.count_containing("truncated tail"), c.claimed > 1 ? 2 : 0) << c.name;
  }
}

TEST(SessionWav, FramesAndSamplesFromAnOffset) {
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  const fs::path stereo = dir.path() / "system.wav";
  // Three stereo frames with the means 200, -300 and 8. Reading from frame 1 with room for 5
  // returns the last two.
  write_wav(stereo, 2, 16, false, ints({100, 300, -200, -400, 8, 8}, 2));
  EXPECT_EQ(session_wav_frames(stereo), std::optional<std::uint64_t>(3));
  std::vector<float> out{9.0f};  // appended to, not replaced
  auto read = read_session_wav_samples(stereo, 1, 5, out);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, 2u);
  EXPECT_EQ(out, (std::vector<float>{9.0f, -300.0f / 32768.0f, 8.0f / 32768.0f}));

  // A 48 kHz header counts as missing, and reading it names the rate.
  const fs::path fast = dir.path() / "fast.wav";
  // 4 data bytes, two 16-bit samples, and 36 + 4 = 40 for the RIFF size. Only the rate is unusual.
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{48000, 1, 16}, 40, 4);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), {1, 0, 2, 0});
  std::ofstream(fast, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(session_wav_frames(fast), std::nullopt);
  auto refused = read_session_wav_samples(fast, 0, 10, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), fast.string() + " is 48000 Hz");
  EXPECT_EQ(session_wav_frames(dir.path() / "absent.wav"), std::nullopt);
}

// The session reader hands on the data chunk and nothing else: a chunk
// after it (a tag list a tool appended, junk of odd size) is no audio, and
// a data chunk that claims more than the file holds ends with the file.
// Other formats and chunks before the data (padded to even sizes) read the
// same way.
TEST(SessionWavReader, ReadsTheDataChunkAndNothingAfterIt) {
  // Each case is read twice, once in blocks until nothing more comes and once through the offset
  // function, because both depend on the count of bytes left in the chunk.
  tamsu::testing::TempDir dir("tamsu-wav-reader");
  // Copies exactly four characters, so shorter names need their trailing space, as in "id3 ".
  const auto tag = [](std::vector<std::uint8_t>& out, const char* text) {
    out.insert(out.end(), text, text + 4);
  };
  // A RIFF file of one `fmt ` chunk, `before` and `after` (whole chunks)
  // around the data chunk, which declares `claimed` bytes (0: its own).
  const auto file = [&](std::uint16_t channels, std::uint16_t bits, bool is_float,
                        const std::vector<std::uint8_t>& data,
                        const std::vector<std::uint8_t>& before,
                        const std::vector<std::uint8_t>& after, std::uint32_t claimed) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
    std::vector<std::uint8_t> bytes;
    tag(bytes, "RIFF");
    // Counts the bytes really present, even when the data chunk claims more.
    put_le(bytes, 36 + before.size() + data.size() + after.size(), 4);
    tag(bytes, "WAVE");
    tag(bytes, "fmt ");
    put_le(bytes, 16, 4);
    put_le(bytes, is_float ? 3 : 1, 2);
    put_le(bytes, channels, 2);
    put_le(bytes, 16000, 4);
    put_le(bytes, 16000u * align, 4);
    put_le(bytes, align, 2);
    put_le(bytes, bits, 2);
    bytes.insert(bytes.end(), before.begin(), before.end());
    tag(bytes, "data");
    put_le(bytes, claimed != 0 ? claimed : data.size(), 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    return bytes;
  };
  // A chunk of `size` bytes of 0x7f, with its pad byte when the size is odd.
  const auto chunk = [&](const char* id, std::size_t size) {
    std::vector<std::uint8_t> out;
    tag(out, id);
    put_le(out, size, 4);
    // The size field keeps the odd number while the pad byte follows: 3333 declared, 3334 written.
    // Two of these bytes read as a sample would be 32639, nowhere near the expected 100.
    out.insert(out.end(), size + (size & 1), 0x7f);
    return out;
  };
  std::vector<std::uint8_t> second;  // one second of 16-bit samples of 100
  for (int i = 0; i < 16000; ++i) put_le(second, 100, 2);
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint16_t bits;
    bool is_float;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
    std::uint32_t claimed;
    std::vector<float> expected;  // empty: 16000 frames of 100 / 32768
  };
  // The 64000 claimed are twice the 32000 bytes present. In the 24-bit case the first mean is
  // (25600 + 76800) / 2 = 51200, which over 2^23 equals 200 / 32768; the second is -25600, or -100
  // / 32768.
  const std::vector<Case> cases = {
      {"a tag list after the data", 1, 16, false, second, {}, chunk("LIST", 4000), 0, {}},
      {"junk of odd size after the data", 1, 16, false, second, {}, chunk("junk", 3333), 0, {}},
      {"an odd chunk before the data", 1, 16, false, second, chunk("LIST", 27), {}, 0, {}},
      {"a data chunk claiming more than the file", 1, 16, false, second, {}, {}, 64000, {}},
      {"24-bit stereo, then a tag list",
       2,
       24,
       false,
       ints({256 * 100, 256 * 300, -256 * 50, -256 * 150}, 3),
       {},
       chunk("LIST", 6),
       0,
       {200.0f / 32768.0f, -100.0f / 32768.0f}},
      {"float, then a tag list",
       1,
       32,
       true,
       floats({0.5f, -0.25f}),
       {},
       chunk("id3 ", 9),
       0,
       {0.5f, -0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "mic.wav";
    const auto bytes = file(c.channels, c.bits, c.is_float, c.data, c.before, c.after, c.claimed);
    // All cases share one path, so what an earlier, longer case wrote must be cut off.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const std::vector<float> expected =
        c.expected.empty() ? std::vector<float>(16000, 100.0f / 32768.0f) : c.expected;

    auto reader = SessionWavReader::open(path);
    ASSERT_TRUE(reader) << reader.error().debug();
    std::vector<float> all;
    std::vector<float> block;
    // 16000 frames come as three blocks of 5000 and one of 1000, then 0 ends the loop. The block
    // is cleared each time because read_mono appends.
    while (true) {
      block.clear();
      if (reader->read_mono(5000, block) == 0) break;
      all.insert(all.end(), block.begin(), block.end());
    }
    // The loop also stops on a failed read, so the end has to be told apart from an error.
    EXPECT_FALSE(reader->read_error());
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_EQ(all, expected);

    // From an offset, and asked for more than is left.
    std::vector<float> tail;
    // One frame is left after the skip. In the case with the false claim, 64000 - 31998 = 32002
    // bytes still count as unread, and it is the end of the stream that stops the read.
    auto read = read_session_wav_samples(path, expected.size() - 1, 100000, tail);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(tail, std::vector<float>{expected.back()});
  }
}

}  // namespace
}  // namespace tamsu::audio
