/*
 * Tests WAV header parsing on files built byte by byte and on files made by the session writers.
 * The plain cases go from a WavSpec through wav_file to disk and are read back by path, so header,
 * chunk walk and frame count are checked together. The sealed cases check that a header appears in
 * front of stored samples, that a sealed WAV file keeps its own, and that the stream is left at
 * the first sample.
 */
#include "tamsu/sealfile/wav_header.hpp"

#include <fcntl.h>

#include <cstring>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;

// Writes the low byte first: 32000 in 4 bytes becomes 00 7D 00 00. At most 8 bytes may be asked
// for, as the shift must stay below 64.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The defaults describe one second of 16-bit mono: 32000 bytes / 2 = 16000 frames. The declared
// and present sizes are separate so that a case can make the header disagree with the file.
struct WavSpec {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::uint32_t declared = 32000;  // the data chunk's size field
  std::size_t present = 32000;     // data bytes really in the file
  std::string fmt_extra = {};      // bytes after the 16-byte fmt body
  std::string between = {};        // chunks between "fmt " and "data"
  bool data_first = false;
};

std::string wav_file(const WavSpec& spec) {
  // The division rounds down, so 12 bits give a block of 1 byte. The reader then refuses the file,
  // because 12 bits do not fit in 8.
  const std::uint32_t block = spec.bits / 8u * spec.channels;
  std::string fmt_chunk = "fmt ";
  append_le(fmt_chunk, 16 + spec.fmt_extra.size(), 4);
  append_le(fmt_chunk, spec.tag, 2);
  append_le(fmt_chunk, spec.channels, 2);
  append_le(fmt_chunk, spec.rate, 4);
  append_le(fmt_chunk, std::uint64_t{spec.rate} * block, 4);
  append_le(fmt_chunk, block, 2);
  append_le(fmt_chunk, spec.bits, 2);
  fmt_chunk += spec.fmt_extra;
  std::string data_chunk = "data";
  append_le(data_chunk, spec.declared, 4);
  data_chunk += std::string(spec.present, '\x01');
  std::string body = "WAVE";
  // With data_first set, the chunks in between are left out.
  body += spec.data_first ? data_chunk + fmt_chunk : fmt_chunk + spec.between + data_chunk;
  std::string out = "RIFF";
  append_le(out, body.size(), 4);
  return out + body;
}

// The 22-byte extension of WAVE_FORMAT_EXTENSIBLE naming a sub-format.
std::string extensible(std::uint8_t sub_format) {
  std::string ext;
  // The 22 counts what follows the length field: 2 + 4 + 16 bytes. With the field itself the text
  // is 24 bytes long, which brings the fmt body to 40.
  append_le(ext, 22, 2);
  append_le(ext, 16, 2);
  append_le(ext, 4, 4);
  ext.push_back(static_cast<char>(sub_format));
  // The explicit length is needed because the bytes contain zeros, at which a string built from
  // the bare literal would end.
  ext += std::string("\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 15);
  return ext;
}

class WavHeaderTest : public SessionFixture {};

// Each accepted row expects the declared size divided by bytes per sample and channels, for
// example 32000 / 2 / 2 = 8000 for stereo. The row that declares 64000 bytes expects 32000 frames,
// since read_wav_header does not look at how much data is present.
TEST_F(WavHeaderTest, FrameCountsOfPlainFiles) {
  struct Case {
    const char* name;
    WavSpec spec;
    std::optional<std::uint64_t> frames;
  };
  const Case cases[] = {
      {"32000 data bytes, mono", {}, 16000},
      {"32000 data bytes, stereo", {.channels = 2}, 8000},
      {"32001 data bytes", {.declared = 32001, .present = 32001}, std::nullopt},
      {"data before fmt", {.data_first = true}, std::nullopt},
      {"declares more than the file holds", {.declared = 64000}, 32000},
      {"ADPCM", {.tag = 2}, std::nullopt},
      {"8 bits", {.bits = 8}, 32000},
      {"24 bits", {.bits = 24, .declared = 30000, .present = 30000}, 10000},
      {"12 bits", {.bits = 12}, std::nullopt},
      {"IEEE float", {.tag = 3, .bits = 32}, 8000},
      {"float of 16 bits", {.tag = 3}, std::nullopt},
      {"PCM with an 18-byte fmt", {.fmt_extra = std::string(2, '\0')}, 16000},
      {"PCM with a 20-byte fmt", {.fmt_extra = std::string(4, '\0')}, std::nullopt},
      {"extensible PCM", {.tag = 0xFFFE, .fmt_extra = extensible(1)}, 16000},
      {"extensible float", {.tag = 0xFFFE, .bits = 32, .fmt_extra = extensible(3)}, 8000},
      {"extensible ADPCM", {.tag = 0xFFFE, .fmt_extra = extensible(2)}, std::nullopt},
      {"no channels", {.channels = 0}, std::nullopt},
      {"a LIST chunk before data", {.between = std::string("LIST\x04\0\0\0abcd", 12)}, 16000},
      {"an odd LIST chunk and its pad byte before data",
       {.between = std::string("LIST\x03\0\0\0abc\0", 12)},
       16000},
  };
  const fs::path path = outside() / "t.wav";
  for (const Case& c : cases) {
    write_text(path, wav_file(c.spec));
    // The same path is rewritten for each row, so the row's name is what identifies a failure.
    EXPECT_EQ(read_wav_header(path), c.frames) << c.name;
  }
  // The first two texts are too short for the 12-byte RIFF header; the third is long enough and
  // fails on its tag.
  for (std::string_view text : {std::string_view(""), std::string_view("RIF"),
                                std::string_view("RIFX\x24\0\0\0WAVE", 12)}) {
    write_text(path, text);
    EXPECT_EQ(read_wav_header(path), std::nullopt) << text.size();
  }
  EXPECT_EQ(read_wav_header(outside() / "missing.wav"), std::nullopt);
}

// Covers three kinds of sealed file: PCM samples, which get a built header; a byte stream, which
// brings its own; and a record file, which is no stream at all.
TEST_F(WavHeaderTest, SealedFiles) {
  const fs::path raw = session("s1") / "mic.wav";
  {
    auto writer = create_session_file_writer(raw, raw, PcmFormat{16000, 1, 16});
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->is_sealed());
    ASSERT_TRUE(writer_write_all(*writer, std::vector<std::uint8_t>(32001, 7)));
    ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
  }
  // The odd byte is dropped by the rounding to whole blocks.
  EXPECT_EQ(read_wav_header(raw), 16000u);

  // A sealed byte stream is read as the WAV file it holds.
  const fs::path whole = session("s1") / "copy.wav";
  // Stereo makes the result tell the headers apart: 32000 / 4 = 8000 frames can only come from the
  // header stored inside the file.
  const std::string plain = wav_file({.channels = 2});
  ASSERT_TRUE(write_session_bytes(whole, bytes(plain)));
  // Shows that the bytes on disk are sealed, so the frame count below is not read from a plain
  // copy.
  ASSERT_EQ(read_text(whole).substr(0, 4), "TSS1");
  EXPECT_EQ(read_wav_header(whole), 8000u);

  const fs::path records = session("s1") / "lines.jsonl";
  {
    auto appender = open_record_file_append(records);
    ASSERT_TRUE(appender);
    ASSERT_TRUE(append_record_line(*appender, bytes("{}")));
  }
  // read_wav_header hides the reason, so the stream is opened directly as well to check the error
  // text.
  EXPECT_EQ(read_wav_header(records), std::nullopt);
  auto stream = WavStream::open(records);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "not a stream: " + records.string());
}

TEST_F(WavHeaderTest, ScanGivesTheDataCutToTheFile) {
  const fs::path path = outside() / "t.wav";
  auto scan = [&] {
    syncsafe::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return scan_wav_header(file);
  };
  // An odd LIST chunk is skipped with its pad byte.
  write_text(path,
             wav_file({.declared = 64000, .between = std::string("LIST\x03\0\0\0abc\0", 12)}));
  auto facts = scan();
  ASSERT_TRUE(facts);
  ASSERT_TRUE(*facts);
  // The samples start after 12 bytes of RIFF header, 24 of fmt chunk, 12 of padded LIST chunk and
  // 8 of data chunk header, at 56. The length is the 32000 bytes present, not the 64000 declared.
  EXPECT_EQ(**facts, (WavFacts{{16000, 1, 16}, 12 + 24 + 12 + 8, 32000}));

  write_text(path, wav_file({.data_first = true}));
  // The outer result holds a value while the inner one is empty: a file that is no usable WAV is
  // not an I/O error.
  ASSERT_TRUE(scan());
  EXPECT_EQ(*scan(), std::nullopt);
  write_text(path, "RIFF");
  EXPECT_EQ(*scan(), std::nullopt);

  // Nothing has been opened in this File, so the scan's first seek fails and the error outcome is
  // reached.
  syncsafe::File closed;
  EXPECT_FALSE(scan_wav_header(closed));
}

TEST_F(WavHeaderTest, StreamStopsAtTheSamples) {
  const fs::path path = session("s2") / "mic.wav";
  const std::vector<std::int16_t> samples = {1, -2, 3, -32768, 32767};
  ASSERT_TRUE(write_session_file_atomic({path, samples, 48000}));
  auto stream = WavStream::open(path);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_TRUE(stream->is_sealed());
  auto header = read_wav_stream_header(*stream);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->sample_rate, 48000u);
  EXPECT_EQ(header->frames, samples.size());
  std::vector<std::int16_t> back(samples.size());
  // Ten bytes are the five 16-bit samples. They arrive intact only if header parsing consumed the
  // header and nothing more.
  ASSERT_TRUE(
      stream->read_exact(std::span(reinterpret_cast<std::uint8_t*>(back.data()), 10)).value());
  EXPECT_EQ(back, samples);

  write_text(outside() / "bad.wav", std::string("RIFF\0\0\0\0WAVX", 12));
  // Opening succeeds because a plain file's content is not checked as WAV at that point; the wrong
  // tag is found by the parser.
  auto bad = WavStream::open(outside() / "bad.wav");
  ASSERT_TRUE(bad);
  EXPECT_EQ(read_wav_stream_header(*bad).error(), "no WAVE tag found");
}

TEST_F(WavHeaderTest, PlainWriterHeaderCanBeBroughtUpToDate) {
  const fs::path path = outside() / "w.wav";
  auto writer = create_session_file_writer(path, path, PcmFormat{16000, 1, 16});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer_write_all(*writer, std::vector<std::uint8_t>(640, 1)));
  // The samples are in the file, but its header still states no data until writer_update_wav_sizes
  // is called.
  EXPECT_EQ(read_wav_header(path), 0u);
  ASSERT_TRUE(writer_update_wav_sizes(*writer));
  EXPECT_EQ(read_wav_header(path), 320u);
  ASSERT_TRUE(writer_write_all(*writer, std::vector<std::uint8_t>(2, 1)));
  ASSERT_TRUE(writer_update_wav_sizes(*writer));
  // The sizes can be updated repeatedly while writing goes on: (640 + 2) / 2 = 321 frames.
  EXPECT_EQ(read_wav_header(path), 321u);
  // The updates rewrite the header in place; the file grows by the samples alone.
  EXPECT_EQ(fs::file_size(path), 44u + 642u);
}

}  // namespace
}  // namespace tamsu::sealfile
