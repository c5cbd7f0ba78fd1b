/*
 * Seals generated bytes, puts them on disk cut, damaged, extended or whole, and checks what the
 * readers make of them and how writers produce and continue them. Most checks compare two sides:
 * in-memory sealing or a session file writer yields the bytes, then a file reader or the
 * whole-file open must give back the same plain text or a definite error. The tests share a
 * fixture with a fresh directory and a random key. Plain text is cut into segments of 16384 bytes
 * that take 16412 when sealed, so most sizes and offsets below are chosen around those boundaries.
 */
#include "tamsu/sealfile/stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::IoErrorKind;

// Sealing and opening both take this string, and it need not match the file's real location: the
// tests store streams under names like "s" and still open them with this path.
constexpr std::string_view kPath = "chunks/1/audio.pcm";

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. Data
// appended to a stream therefore uses another seed, or misplaced bytes could pass for the right
// ones.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 7) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// A header of 24 bytes, 28 bytes of overhead on each segment, and always a final segment shorter
// than 16384 bytes. For n = 20000 that is 24 + 16412 + 3616 + 28 = 20080. For n = 16384 the final
// segment is empty but still costs its 28 bytes, giving 16464.
std::uint64_t sealed_size(std::uint64_t n) { return 24 + n / 16384 * 16412 + n % 16384 + 28; }

// Gives each test its own directory and key, plus helpers that go from bytes to a file to a
// reader.
class StreamTest : public ::testing::Test {
 protected:
  // Replaces a file of the same name, so a test that needs two files at once passes distinct
  // names. The temporary stream closes at the end of its statement, which puts the bytes in the
  // file before the path is returned.
  fs::path put(const std::vector<std::uint8_t>& bytes, const std::string& name = "s") const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static File open_file(const fs::path& path) {
    return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  static std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Goes through a real file named "s", with the fixture's key and kPath. A second call overwrites
  // the first one's file.
  [[nodiscard]] std::expected<MediaReader, SealError> open(
      const std::vector<std::uint8_t>& bytes) const {
    return open_stream_with_key(open_file(put(bytes)), key_, kPath);
  }
  // A failed read is recorded as a test failure and yields an empty vector, so the caller's own
  // comparison still runs without touching a missing value.
  static std::vector<std::uint8_t> read_all(MediaReader& reader) {
    auto all = read_to_end(reader);
    EXPECT_TRUE(all.has_value()) << all.error().display();
    if (!all) return {};
    return std::vector<std::uint8_t>(all->span().begin(), all->span().end());
  }

  // Must stay declared before dir_, whose initializer calls temp_.path(); members are initialized
  // in order of declaration.
  tamsu::testing::TempDir temp_{"tamsu-sealstream"};
  fs::path dir_ = temp_.path();
  SessionKey key_ = SessionKey(random_key().bytes());
};

TEST_F(StreamTest, SealedSizesAndRoundTrip) {
  // Empty, one byte, either side of a segment boundary, exactly on it, and several segments with
  // and without a partial tail. The exact multiples are the ones that end in an empty final
  // segment.
  for (std::size_t n : {0u, 1u, 16383u, 16384u, 16385u, 40000u, 3u * 16384u}) {
    const auto plain = pattern(n);
    const auto sealed = seal_bytes(key_, kPath, plain);
    EXPECT_EQ(sealed.size(), sealed_size(n)) << n;
    auto opened = open_sealed_bytes(std::span(&key_, 1), kPath, sealed);
    ASSERT_TRUE(opened) << n << ": " << opened.error().display();
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), plain);

    auto reader = open(sealed);
    ASSERT_TRUE(reader) << n;
    EXPECT_EQ(reader->total_len(), n);
    EXPECT_FALSE(reader->unfinished());
    EXPECT_EQ(read_all(*reader), plain);
  }
  // Fresh random header bytes and nonces every time.
  EXPECT_NE(seal_bytes(key_, kPath, pattern(100)), seal_bytes(key_, kPath, pattern(100)));
}

TEST_F(StreamTest, HeaderLayoutAndErrors) {
  const StreamHeader pcm = new_stream_header(PcmFormat{16000, 1, 16});
  EXPECT_EQ(std::string(pcm.begin(), pcm.begin() + 4), "TSS1");
  EXPECT_EQ(pcm[4], 1);
  EXPECT_EQ(pcm[5], 1);
  // Big-endian fields after the random bytes: 0x00003E80 is 16000 samples per second, 0x0001 one
  // channel, 0x0010 sixteen bits, then three reserved zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(pcm.begin() + 13, pcm.begin() + 24),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x3E, 0x80, 0x00, 0x01, 0x00, 0x10, 0, 0, 0}));
  auto info = parse_stream_header(pcm);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, StreamKind::Pcm);
  EXPECT_EQ(info->format, (PcmFormat{16000, 1, 16}));

  // Sealed without a format, so the kind byte is 0. The 1000 bytes make a single segment, so once
  // that fails to authenticate there is no earlier one to fall back to and the open itself must
  // fail.
  const auto sealed = seal_bytes(key_, kPath, pattern(1000));
  struct Case {
    std::size_t offset;
    // Xored into the byte, not stored: version 1 ^ 3 becomes 2 and kind 0 ^ 7 becomes 7, which are
    // the numbers the messages name.
    std::uint8_t value;
    const char* display;  // null: every segment fails to authenticate
  };
  // Magic, version and kind are checked as the header is parsed and give a Format error. The other
  // header bytes parse without complaint, but the segments are bound to the whole header, so
  // changing one shows up as an Auth error.
  const Case cases[] = {
      {0, 'X', "not a sealed file: no stream magic"},
      {4, 3, "not a sealed file: stream version 2"},
      {5, 7, "not a sealed file: stream kind 7"},
      {6, 0xFF, nullptr},   // random
      {15, 0x01, nullptr},  // format field of a kind-0 stream
      {22, 0x01, nullptr},  // reserved
  };
  for (const Case& c : cases) {
    auto damaged = sealed;
    damaged[c.offset] ^= c.value;
    auto opened = open(damaged);
    ASSERT_FALSE(opened) << c.offset;
    if (c.display == nullptr) {
      EXPECT_EQ(opened.error().kind(), SealErrorKind::Auth) << c.offset;
    } else {
      EXPECT_EQ(opened.error().kind(), SealErrorKind::Format) << c.offset;
      EXPECT_EQ(opened.error().display(), c.display);
    }
  }
  auto shorter = open(pattern(10));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().display(), "not a sealed file: shorter than a stream header");
}

// What a cut, damaged or extended stream opens as, through the file reader
// and through the whole-file read.
TEST_F(StreamTest, TruncationTable) {
  // Sealed, this is 24 + 6 * 16412 + 5028 = 103524 bytes, which leaves room to cut in the middle,
  // at a boundary and inside the final segment.
  const auto plain = pattern(6 * 16384 + 5000);  // 6 whole segments and a final one
  const auto whole = seal_bytes(key_, kPath, plain);
  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(whole.begin(),
                                     whole.begin() + static_cast<std::ptrdiff_t>(size));
  };
  auto flipped = whole;
  // Lands inside the final segment, which is 5028 bytes long, so the six whole segments before it
  // stay intact.
  flipped[whole.size() - 10] ^= 1;
  auto extended = whole;
  extended.insert(extended.end(), 40, 0xAB);
  auto small_extended = seal_bytes(key_, kPath, pattern(100));
  small_extended.push_back(0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
    std::uint64_t length;  // when it opens
    bool unfinished;
  };
  const std::size_t seg = 16412;
  // A stream opens as unfinished when its final segment is missing or bad but an earlier whole
  // segment authenticates. A bare header also opens, as zero bytes. Once anything follows the
  // header and no segment authenticates, nothing confirms the key and the open fails with Auth.
  // Tails of 1 and 27 bytes are shorter than the 28 bytes even an empty segment takes.
  const Case cases[] = {
      {"whole", whole, true, plain.size(), false},
      {"header only", cut(24), true, 0, true},
      {"inside final segment", cut(whole.size() - 100), true, 6 * 16384, true},
      {"final segment gone", cut(24 + 6 * seg), true, 6 * 16384, true},
      {"inside segment 5", cut(24 + 5 * seg + 300), true, 5 * 16384, true},
      {"tail of 27 bytes", cut(24 + 3 * seg + 27), true, 3 * 16384, true},
      {"tail of 1 byte", cut(24 + 3 * seg + 1), true, 3 * 16384, true},
      {"final segment flipped", flipped, true, 6 * 16384, true},
      {"bytes appended", extended, true, 6 * 16384, true},
      {"inside segment 0", cut(24 + 16000), false, 0, false},
      {"1 byte after header", cut(25), false, 0, false},
      {"appended to a single segment", small_extended, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open(c.bytes);
    if (!c.opens) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind(), SealErrorKind::Auth);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->total_len(), c.length);
    EXPECT_EQ(reader->unfinished(), c.unfinished);
    EXPECT_EQ(read_all(*reader),
              std::vector<std::uint8_t>(plain.begin(),
                                        plain.begin() + static_cast<std::ptrdiff_t>(c.length)));

    // The two ways of opening differ on purpose here: the file reader offers the whole segments of
    // an unfinished stream, while the whole-file read refuses it, so its caller never takes a part
    // for the whole.
    auto whole_read = open_sealed_bytes(std::span(&key_, 1), kPath, c.bytes);
    if (c.unfinished) {
      ASSERT_FALSE(whole_read);
      EXPECT_EQ(io_error_from_seal_error(whole_read.error()).kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(whole_read.error().display(), "sealed file is incomplete");
    } else {
      EXPECT_TRUE(whole_read);
    }

    // Reopened to append, the stream goes on from what a reader sees.
    const fs::path path = put(c.bytes, "append");
    // Opened for reading and writing, since the writer has to find where the readable data ends
    // before it goes on. Whatever follows that point, such as a torn segment or appended bytes,
    // must not survive.
    auto writer = reopen_sealed_stream_for_append(File(::open(path.c_str(), O_RDWR | O_CLOEXEC)),
                                                  key_, kPath);
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_EQ(writer->bytes_written(), c.length);
    const auto more = pattern(20000, 3);
    ASSERT_TRUE(writer_write_all(*writer, more));
    ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
    // The size must be that of a stream written in one go. For the cut inside segment 5, 81920
    // bytes are kept and 20000 added: 101920 is six whole segments and 3616 bytes, so 24 + 6 *
    // 16412 + 3644 = 102140.
    EXPECT_EQ(fs::file_size(path), sealed_size(c.length + more.size()));
    auto grown = open_stream_with_key(open_file(path), key_, kPath);
    ASSERT_TRUE(grown);
    EXPECT_FALSE(grown->unfinished());
    auto expected = std::vector<std::uint8_t>(
        plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.length));
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(read_all(*grown), expected);
  }
}

TEST_F(StreamTest, ReopeningNeedsTheStreamsKey) {
  const fs::path path = put(seal_bytes(key_, kPath, pattern(100)));
  // Reopening may cut or rewrite the end of a file, so a refusal for the wrong key has to come
  // before any change. The bytes are compared again after the failure.
  const auto before = file_bytes(path);
  const SessionKey other(random_key().bytes());
  auto writer =
      reopen_sealed_stream_for_append(File(::open(path.c_str(), O_RDWR | O_CLOEXEC)), other, kPath);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), SealErrorKind::Auth);
  EXPECT_EQ(file_bytes(path), before);
}

TEST_F(StreamTest, FullFinalSegmentIsAccepted) {
  // Writers end with a short final segment, but readers take a full one.
  const auto plain = pattern(16384);
  const StreamHeader header = new_stream_header(std::nullopt);
  const SegmentCipher cipher = new_segment_cipher(key_, bytes_of(kPath), header);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  // Built by hand because seal_bytes would not produce it: for 16384 bytes it emits a full segment
  // and then an empty final one. Here segment 0 is itself full and marked final, and the reader
  // must go by that mark, not by the segment's length.
  auto segment = seal_segment(cipher, 0, true, plain);
  ASSERT_TRUE(segment);
  bytes.insert(bytes.end(), segment->begin(), segment->end());
  ASSERT_EQ(bytes.size(), 24u + 16412u);
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->total_len(), 16384u);
  EXPECT_FALSE(reader->unfinished());
  EXPECT_EQ(read_all(*reader), plain);
}

TEST_F(StreamTest, ReadsStayInsideOneSegment) {
  const auto plain = pattern(40000);
  auto reader = open(seal_bytes(key_, kPath, plain));
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::size_t> counts;
  // A read stops at the end of the segment it starts in, even with room left in the buffer, and a
  // count of 0 means the end. Callers that want more have to loop: 40000 bytes arrive as 16384,
  // 16384 and 7232.
  while (true) {
    auto got = reader->read(buffer);
    ASSERT_TRUE(got);
    counts.push_back(*got);
    if (*got == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{16384, 16384, 7232, 0}));

  // Four bytes before the boundary, so a request for 100 gives 4, and the next one starts at 16384
  // in the following segment.
  reader->seek_to(16380);
  auto got = reader->read(std::span(buffer.data(), 100));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  got = reader->read(std::span(buffer.data(), 100));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, plain.begin() + 16384));
}

TEST_F(StreamTest, SeekingRules) {
  const auto plain = pattern(50000);
  auto reader = open(seal_bytes(key_, kPath, plain));
  ASSERT_TRUE(reader);
  reader->seek_to(33000);
  // 33000 - 33001 is one below zero. A refused seek must leave the position where it was, which
  // the later step back by 1000 to byte 32000 relies on.
  auto moved = reader->seek_by(-33001);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(moved.error().display(), "seek before the start");
  EXPECT_EQ(reader->position(), 33000u);
  // INT64_MIN has no positive counterpart in 64 bits, so an implementation that simply negates the
  // offset would overflow here.
  EXPECT_FALSE(reader->seek_by(INT64_MIN));
  ASSERT_TRUE(reader->seek_by(-1000));
  std::uint8_t byte = 0;
  ASSERT_EQ(reader->read(std::span(&byte, 1)).value(), 1u);
  EXPECT_EQ(byte, plain[32000]);

  // Seeking past the end is allowed; the read there reports the end instead of an error.
  reader->seek_to(plain.size() + 10);
  EXPECT_EQ(reader->read(std::span(&byte, 1)).value(), 0u);
  // Adding 10 would wrap past the largest 64-bit value and land near the start, so the seek is
  // refused and the position kept.
  reader->seek_to(UINT64_MAX - 5);
  EXPECT_FALSE(reader->seek_by(10));
  EXPECT_EQ(reader->position(), UINT64_MAX - 5);
}

TEST_F(StreamTest, DamagedMiddleSegmentFailsOnlyTheReadThatReachesIt) {
  const auto plain = pattern(4 * 16384 - 100);
  auto sealed = seal_bytes(key_, kPath, plain);
  // Inside segment 2, counting from 0. The final segment is untouched, so the stream opens as
  // usual and the damage appears when a read gets there.
  sealed[24 + 2 * 16412 + 500] ^= 0x10;
  auto reader = open(sealed);
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(16384);
  EXPECT_EQ(reader->read(buffer).value(), 16384u);
  EXPECT_EQ(reader->read(buffer).value(), 16384u);
  // Tried twice to show that the failure is stable: the position stays at 32768, so a retry
  // neither skips the damaged segment nor returns bytes from it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = reader->read(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(failed.error().display(), "sealed segment did not authenticate");
    EXPECT_EQ(reader->position(), 32768u);
  }
  // Segments authenticate independently, so a caller can seek past the bad one and still read the
  // last 16284 bytes.
  reader->seek_to(3 * 16384);
  EXPECT_EQ(reader->read(buffer).value(), 16384u - 100u);
}

TEST_F(StreamTest, TenMegabytesWithAByteFlippedInSegment300) {
  const auto plain = pattern(10 * 1024 * 1024);
  auto sealed = seal_bytes(key_, kPath, plain);
  // 10 MiB is 640 whole segments, so this damage sits well inside the file and the open still
  // reports the full length.
  sealed[24 + 300 * 16412 + 12 + 77] ^= 0x01;
  const fs::path path = put(sealed);
  auto reader = open_stream_with_key(open_file(path), key_, kPath);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->total_len(), plain.size());
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(65536);
  // Set when a read fails and left empty at a normal end, so the check after the loop can tell the
  // two apart.
  std::optional<syncsafe::IoError> error;
  while (true) {
    auto n = reader->read(buffer);
    if (!n) {
      error = n.error();
      break;
    }
    if (*n == 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "sealed segment did not authenticate");
  // Everything before the damaged segment is delivered, 300 * 16384 = 4915200 bytes, and none of
  // the segment itself.
  ASSERT_EQ(got.size(), 300u * 16384u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}

TEST_F(StreamTest, CandidateKeys) {
  const SessionKey wrong = random_key();
  const auto plain = pattern(20000);
  const auto sealed = seal_bytes(key_, kPath, plain);
  const fs::path path = put(sealed);

  std::vector<SessionKey> both;
  // The wrong key goes first, so the open succeeds only if it moves on to the next candidate after
  // a failed authentication.
  both.push_back(wrong.clone());
  both.push_back(key_.clone());
  auto reader = open_sealed_stream(open_file(path), both, kPath);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), plain);

  std::vector<SessionKey> only_wrong;
  only_wrong.push_back(wrong.clone());
  auto refused = open_sealed_stream(open_file(path), only_wrong, kPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SealErrorKind::Auth);
  auto none = open_sealed_stream(open_file(path), {}, kPath);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), SealErrorKind::Auth);
  // Three bytes are too short for a header, yet the error is Auth and not Format: with no keys the
  // call is refused before the bytes are judged.
  EXPECT_EQ(open_sealed_bytes({}, kPath, pattern(3)).error().kind(), SealErrorKind::Auth);

  // Bound to the relative path.
  auto moved = open_sealed_stream(open_file(path), both, "chunks/2/audio.pcm");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), SealErrorKind::Auth);

  // A header error ends the open before any further key is tried.
  auto v2 = sealed;
  v2[4] = 2;
  auto format = open_sealed_stream(open_file(put(v2, "v2")), both, kPath);
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().display(), "not a sealed file: stream version 2");

  // A cut stream has no final segment to probe; the walk back still finds
  // the right key.
  auto cut_path =
      put(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 24 + 16412 + 50), "cut");
  // What is left is segment 0 and 50 bytes of the final segment, so 16384 bytes remain readable.
  auto cut = open_sealed_stream(open_file(cut_path), both, kPath);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->total_len(), 16384u);
}

// Adds writers that start a new sealed stream. O_TRUNC empties an existing file, so a test can
// reuse a path, and the file is write-only, so creating and finishing a stream must work without
// reading it back.
class WriterTest : public StreamTest {
 protected:
  [[nodiscard]] std::expected<SessionFileWriter, syncsafe::IoError> sealed_writer(
      const fs::path& path, std::optional<PcmFormat> format = {}) {
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return create_stream_writer(std::move(file), key_, kPath, format);
  }
};

TEST_F(WriterTest, SegmentsGoOutAsSoonAsTheyFill) {
  const fs::path path = dir_ / "w";
  auto writer = sealed_writer(path);
  ASSERT_TRUE(writer);
  // The header is in the file as soon as the writer exists, before any data, so a writer that
  // stops here leaves a recognizable stream.
  EXPECT_EQ(fs::file_size(path), 24u);
  const auto plain = pattern(20000);
  ASSERT_TRUE(writer_write_all(*writer, std::span(plain).first(10000)));
  // 10000 bytes do not fill a segment, so they are held in memory and would be lost if the writer
  // stopped now.
  EXPECT_EQ(fs::file_size(path), 24u);
  ASSERT_TRUE(writer_write_all(*writer, std::span(plain).subspan(10000)));
  EXPECT_EQ(fs::file_size(path), 24u + 16412u);  // 3616 bytes still buffered
  ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
  EXPECT_EQ(fs::file_size(path), sealed_size(20000));
  auto reader = open_stream_with_key(open_file(path), key_, kPath);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader), plain);

  auto exact = sealed_writer(path);
  ASSERT_TRUE(exact);
  // Exactly one segment goes out at once as a non-final one, since the writer cannot know that
  // nothing follows. Finishing then has to add an empty final segment of 28 bytes.
  ASSERT_TRUE(writer_write_all(*exact, pattern(16384)));
  EXPECT_EQ(fs::file_size(path), 24u + 16412u);
  ASSERT_TRUE(finish_session_file_writer(std::move(*exact)));
  EXPECT_EQ(fs::file_size(path), 24u + 16412u + 28u);
}

TEST_F(WriterTest, WriterMatchesInMemorySealingForAnyChunking) {
  std::mt19937 gen(11);
  for (int round = 0; round < 5; ++round) {
    const auto plain = pattern(gen() % 100000, static_cast<std::uint32_t>(round));
    const fs::path path = dir_ / ("w" + std::to_string(round));
    auto writer = sealed_writer(path, PcmFormat{48000, 2, 16});
    ASSERT_TRUE(writer);
    std::size_t done = 0;
    while (done < plain.size()) {
      // Can be 0, so empty writes are covered too, and can exceed two segments, so one call may
      // have to send several. The loop still ends, because the generator moves on each time.
      const std::size_t n = std::min<std::size_t>(gen() % 40000, plain.size() - done);
      ASSERT_TRUE(writer_write_all(*writer, std::span(plain).subspan(done, n)));
      done += n;
    }
    ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
    EXPECT_EQ(fs::file_size(path), sealed_size(plain.size()));
    auto reader = open_stream_with_key(open_file(path), key_, kPath);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->kind(), StreamKind::Pcm);
    EXPECT_EQ(reader->format(), (PcmFormat{48000, 2, 16}));
    EXPECT_EQ(read_all(*reader), plain);
  }
}

// Closing unfinished and simply dropping the writer must leave the same result: three whole
// segments, no final one, and the 700 buffered bytes gone.
TEST_F(WriterTest, UnfinishedWritersLeaveReadableWholeSegments) {
  const auto plain = pattern(3 * 16384 + 700);
  const fs::path closed = dir_ / "closed";
  const fs::path dropped = dir_ / "dropped";
  {
    auto a = sealed_writer(closed);
    auto b = sealed_writer(dropped);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(writer_write_all(*a, plain));
    ASSERT_TRUE(writer_write_all(*b, plain));
    ASSERT_TRUE(close_writer_unfinished(std::move(*a)));
  }
  for (const fs::path& path : {closed, dropped}) {
    auto reader = open_stream_with_key(open_file(path), key_, kPath);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->unfinished());
    EXPECT_EQ(read_all(*reader),
              std::vector<std::uint8_t>(plain.begin(), plain.begin() + 3 * 16384));
  }
}

// A writer reopened on a finished stream that dies before it finishes (the
// process killed while it records) leaves every byte the stream held
// readable, whatever it managed to add.
TEST_F(WriterTest, AReopenedWriterThatDiesKeepsWhatTheStreamHeld) {
  struct Case {
    std::size_t held;
    std::size_t added;
  };
  // The added sizes leave the last segment partly filled, fill it exactly (100 + 16284 = 16384) or
  // run past it (5000 + 20000). Streams of 2 * 16384 bytes end in an empty final segment, so there
  // the new data starts a fresh one.
  const Case cases[] = {
      {100, 0},
      {100, 10},
      {100, 16284},
      {2 * 16384 + 5000, 0},
      {2 * 16384 + 5000, 10},
      {2 * 16384 + 5000, 20000},
      {2 * 16384, 0},
      {2 * 16384, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.added) + " added");
    const auto plain = pattern(c.held);
    const fs::path path = put(seal_bytes(key_, kPath, plain), "grown");
    {
      auto writer = reopen_sealed_stream_for_append(File(::open(path.c_str(), O_RDWR | O_CLOEXEC)),
                                                    key_, kPath);
      ASSERT_TRUE(writer) << writer.error().display();
      // A different seed, so new bytes sitting where old ones belong would be noticed.
      ASSERT_TRUE(writer_write_all(*writer, pattern(c.added, 5)));
    }  // dropped unfinished, as a killed process leaves it
    auto reader = open_stream_with_key(open_file(path), key_, kPath);
    ASSERT_TRUE(reader) << reader.error().display();
    // May be longer than what was held, since segments filled by the new data can be readable as
    // well. How much of the addition survives is left open, and only the held prefix is compared.
    // A writer that cut off the old partial segment on reopening would fail here: with 37768 held,
    // the last 5000 bytes would be gone.
    ASSERT_GE(reader->total_len(), plain.size());
    auto all = read_all(*reader);
    all.resize(plain.size());
    EXPECT_EQ(all, plain);
  }
}

TEST_F(WriterTest, PlainWavSizesAreSetOnFinishing) {
  const fs::path path = dir_ / "a.wav";
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto writer = SessionFileWriter::plain_wav(std::move(file), PcmFormat{16000, 1, 16});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer_write_all(*writer, pattern(3200)));
  ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
  const auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 3200u);
  auto le32 = [&](std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out its own 8-byte chunk header: 44 + 3200 - 8 = 3236.
  EXPECT_EQ(le32(4), 3236);
  EXPECT_EQ(le32(24), 16000);
  // 16000 samples * 1 channel * 2 bytes per sample.
  EXPECT_EQ(le32(28), 32000);                  // byte rate
  EXPECT_EQ(bytes[32] | (bytes[33] << 8), 2);  // block align
  EXPECT_EQ(le32(40), 3200);
}

TEST_F(WriterTest, PlainAppendKeepsTheDataChunkAndItsSizes) {
  // A header declaring more data than the file holds, then a trailing chunk
  // after 8 data bytes that must not end up inside the samples.
  auto bytes = std::vector<std::uint8_t>(44);
  const auto header = wav_header_bytes(PcmFormat{16000, 1, 16}, 36 + 1000, 1000);
  std::copy(header.begin(), header.end(), bytes.begin());
  const auto data = pattern(8);
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The explicit length is needed because the literal contains zero bytes, at which a plain string
  // conversion would stop. It counts a 4-byte tag, a 4-byte size and 4 bytes of content.
  const std::string_view trailer("LIST\x04\0\0\0abcd", 12);
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  const fs::path path = put(bytes, "grow.wav");

  File file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  auto chunk = probe_wav_data_chunk(file);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->data_offset, 44u);
  // The header claims 1000 bytes but 20 follow it, so the probe reports 20. It cannot tell samples
  // from the trailing chunk; that is why the real length of 8 is passed to the append below.
  EXPECT_EQ((*chunk)->data_len, 8u + trailer.size());  // what the file holds
  // Writing resumes at 44 + 8 = 52 and the 12 trailing bytes are dropped, so the file ends at 58
  // bytes with 14 of data.
  auto writer = open_plain_append(std::move(file), PlainDataChunk{44, 8});
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->bytes_written(), 8u);
  const auto more = pattern(6, 9);
  ASSERT_TRUE(writer_write_all(*writer, more));
  // Brings the header up to date while the writer stays open. Both sizes are below 256 here, so
  // checking the lowest byte of each is enough.
  ASSERT_TRUE(writer_update_wav_sizes(*writer));
  auto grown = file_bytes(path);
  ASSERT_EQ(grown.size(), 44u + 14u);
  EXPECT_EQ(grown[40], 14);
  EXPECT_EQ(grown[4], 36 + 14);
  EXPECT_TRUE(std::equal(more.begin(), more.end(), grown.begin() + 52));

  // Without a data chunk the file just grows at its end.
  const fs::path raw = put(pattern(10), "raw");
  auto plain_writer =
      open_plain_append(File(::open(raw.c_str(), O_RDWR | O_CLOEXEC)), std::nullopt);
  ASSERT_TRUE(plain_writer);
  EXPECT_EQ(plain_writer->bytes_written(), 10u);
  ASSERT_TRUE(writer_write_all(*plain_writer, more));
  ASSERT_TRUE(finish_session_file_writer(std::move(*plain_writer)));
  EXPECT_EQ(fs::file_size(raw), 16u);

  // 44 + UINT64_MAX does not fit in 64 bits. Unchecked, the sum would wrap to a small offset
  // inside the file.
  auto overflow = open_plain_append(File(::open(raw.c_str(), O_RDWR | O_CLOEXEC)),
                                    PlainDataChunk{44, UINT64_MAX});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), IoErrorKind::InvalidInput);
}

// A real failed write: a child process whose files may not grow past a
// limit (the kernel takes a write up to the limit, then refuses the rest;
// SIGXFSZ is ignored), as on a disk that fills up. Every write after the
// failed ones, once the limit is lifted, must continue exactly where the
// counted bytes end: nothing of a failed write stays, nothing written
// before is lost, and the file holds what bytes_written() says.
TEST_F(WriterTest, AFailedWriteLeavesNothingOfItselfAndWritingGoesOnWhenThereIsRoomAgain) {
  struct Case {
    const char* name;
    bool sealed;
    rlim_t limit;  // bytes the file may hold, mid-write for both
  };
  // The plain file holds 30 writes of 640 and has room for 333 bytes of the next. The sealed one
  // holds two segments and 5001 bytes of a third, which fills during write 76 counted from 0 (77 *
  // 640 = 49280, above 49152). Both therefore fail partway through a write and well before the
  // limit is lifted at write 100.
  for (const Case& c :
       {Case{"plain", false, 44 + 640 * 30 + 333}, Case{"sealed", true, 24 + 16412 * 2 + 5001}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      auto writer = c.sealed
                        ? create_stream_writer(std::move(file), key_, kPath, {})
                        : SessionFileWriter::plain_wav(std::move(file), PcmFormat{16000, 1, 16});
      if (!writer) ::_exit(2);
      // Lowers the soft limit and leaves the hard one unlimited, so the child may raise it again
      // later. It is set after the writer exists, and as it applies to the child alone, the
      // parent's own files are not affected.
      const rlimit low{c.limit, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(3);
      // One byte per write: whether it went in, then the count after it.
      for (std::uint8_t i = 0; i < 120; ++i) {
        if (i == 100) {
          const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
          if (::setrlimit(RLIMIT_FSIZE, &lifted) != 0) ::_exit(4);
        }
        // Each write has its own fill value and none is 0, so a lost, repeated or misplaced piece,
        // or a gap of zeros in the file, shows up in the final comparison.
        const std::vector<std::uint8_t> piece(640, static_cast<std::uint8_t>(i + 1));
        const std::uint8_t ok = writer_write_all(*writer, piece) ? 1 : 0;
        const std::uint64_t counted = writer->bytes_written();
        // The pipe is not a regular file, so the size limit does not stop these reports.
        if (::write(report[1], &ok, 1) != 1 ||
            ::write(report[1], &counted, sizeof counted) != sizeof counted) {
          ::_exit(5);
        }
      }
      ::_exit(finish_session_file_writer(std::move(*writer)) ? 0 : 6);
    }
    ::close(report[1]);
    std::vector<std::uint8_t> expected;
    std::vector<bool> went_in;
    for (std::uint8_t i = 0; i < 120; ++i) {
      std::uint8_t ok = 0;
      std::uint64_t counted = 0;
      // The parent has closed its write end, so if the child exits early this read returns 0 and
      // the test fails instead of waiting forever.
      ASSERT_EQ(::read(report[0], &ok, 1), 1);
      ASSERT_EQ(::read(report[0], &counted, sizeof counted), ssize_t(sizeof counted));
      if (ok == 1) expected.insert(expected.end(), 640, static_cast<std::uint8_t>(i + 1));
      went_in.push_back(ok == 1);
      // A failed write must not be counted even in part, although the kernel may have taken some
      // of its bytes.
      EXPECT_EQ(counted, expected.size()) << "write " << int(i);
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The first writes went in, some failed at the limit, and every one
    // after it was lifted went in.
    EXPECT_TRUE(went_in.front());
    // The two ranges split at write 100, where the limit is lifted: at least one failure before
    // it, none from it on.
    EXPECT_NE(std::find(went_in.begin(), went_in.begin() + 100, false), went_in.begin() + 100);
    EXPECT_EQ(std::find(went_in.begin() + 100, went_in.end(), false), went_in.end());

    if (c.sealed) {
      auto reader = open_stream_with_key(open_file(path), key_, kPath);
      ASSERT_TRUE(reader);
      EXPECT_FALSE(reader->unfinished());
      EXPECT_EQ(read_all(*reader), expected);
    } else {
      const auto bytes = file_bytes(path);
      // An exact size shows that the partly accepted bytes of the failed writes were removed and
      // not just left out of the count.
      ASSERT_EQ(bytes.size(), 44 + expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 44));
      EXPECT_EQ(bytes[40] | (bytes[41] << 8) | (bytes[42] << 16) | (bytes[43] << 24),
                static_cast<int>(expected.size()));
    }
  }
}

}  // namespace
}  // namespace tamsu::sealfile
