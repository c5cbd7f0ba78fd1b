// The 8-hour cap on imported audio, met before the audio is decoded.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "import_audio_fixture.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/recording/ogg.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

using namespace testing;

// A file source that counts the bytes the decoder takes from it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const fs::path& path)
      : file_(*syncsafe::open_retrying(path)), size_(fs::file_size(path)) {}
  std::expected<std::size_t, syncsafe::IoError> read(std::span<std::uint8_t> buffer) override {
    auto got = file_.read_at(position_, buffer);
    if (got) {
      position_ += *got;
      read_ += *got;
    }
    return got;
  }
  std::expected<void, syncsafe::IoError> seek(std::uint64_t position) override {
    position_ = position;
    return {};
  }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }
  std::uint64_t bytes_read() const { return read_; }

 private:
  syncsafe::File file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t read_ = 0;
};

void write_wav_header(const fs::path& path, std::uint32_t data_bytes) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string h = "RIFF";
  le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  for (auto [v, n] :
       {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {16000u, 4}, {32000u, 4}, {2u, 2}, {16u, 2}})
    le(h, v, n);
  h += "data";
  le(h, data_bytes, 4);
  std::ofstream(path, std::ios::binary) << h;
}

// The Ogg file's audio pages repeated `copies` times behind its headers, as
// one stream: granule positions and page numbers run on, one end of stream.
void repeat_ogg_audio(const fs::path& from, const fs::path& to, int copies) {
  std::ifstream in(from, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::vector<std::uint8_t>> pages;
  for (std::size_t at = 0; at + 27 <= bytes.size();) {
    std::size_t body = 0;
    for (std::size_t i = 0; i < bytes[at + 26]; ++i) body += bytes[at + 27 + i];
    const std::size_t length = 27 + bytes[at + 26] + body;
    pages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  auto granule = [](const std::vector<std::uint8_t>& page) {
    std::int64_t g = 0;
    std::memcpy(&g, page.data() + 6, 8);
    return g;
  };
  std::size_t headers = 0;
  while (headers < pages.size() && granule(pages[headers]) == 0) ++headers;
  const std::int64_t length = granule(pages.back());
  std::ofstream out(to, std::ios::binary);
  std::uint32_t sequence = 0;
  auto put = [&](std::vector<std::uint8_t> page, std::int64_t shift, bool last) {
    if (const std::int64_t g = granule(page); g != -1) {
      const std::int64_t moved = g + shift;
      std::memcpy(page.data() + 6, &moved, 8);
    }
    std::memcpy(page.data() + 18, &sequence, 4);
    ++sequence;
    page[5] = static_cast<std::uint8_t>(last ? page[5] | 4 : page[5] & ~4);
    std::memset(page.data() + 22, 0, 4);
    const std::uint32_t crc = ogg_crc32(page);
    std::memcpy(page.data() + 22, &crc, 4);
    out.write(reinterpret_cast<const char*>(page.data()),
              static_cast<std::streamsize>(page.size()));
  };
  for (std::size_t i = 0; i < headers; ++i) put(pages[i], 0, false);
  for (int k = 0; k < copies; ++k)
    for (std::size_t i = headers; i < pages.size(); ++i)
      put(pages[i], k * length, k + 1 == copies && i + 1 == pages.size());
}

// Hours that the file says it holds, and believably (its bytes could hold
// them), are refused before they are decoded: the decoder reads the
// headers and no further, or, where the length is only guessed from the
// bit rate (MP3 without a frame count), the packets once without decoding
// them. A header that says hours over a second of samples, or a guess
// that a quiet start makes eight times too long, is no reason to refuse:
// those files import with what they hold.
TEST_F(ImportAudio, AFileThatSaysItRunsPastEightHoursIsRefusedBeforeItIsDecoded) {
  const std::uint32_t past = (8 * 3600 + 1) * 32000;
  write_wav_header(path("sparse.wav"), past);
  fs::resize_file(path("sparse.wav"), 44 + std::uint64_t{past});
  auto mp3 = [&](const std::string& source, const char* rate, const std::string& name) {
    return ffmpeg(source,
                  {"-c:a", "libmp3lame", "-b:a", rate, "-write_xing", "0", "-id3v2_version", "0"},
                  name);
  };
  auto join = [&](const std::vector<std::pair<std::string, int>>& parts, const std::string& name) {
    std::ofstream out(path(name), std::ios::binary);
    for (const auto& [part, times] : parts) {
      std::ifstream in(path(part), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      for (int i = 0; i < times; ++i) out << bytes;
    }
  };
  // Ten minutes of MP3 at 8 kbit/s without a header of its own, 49 times.
  ASSERT_TRUE(mp3("sine=frequency=440:sample_rate=8000:duration=600", "8k", "ten.mp3"));
  join({{"ten.mp3", 49}}, "long.mp3");
  // Twenty minutes of Vorbis, 25 times.
  ASSERT_TRUE(
      ffmpeg("anullsrc=r=8000:cl=mono:d=1200", {"-c:a", "libvorbis", "-q:a", "-1"}, "twenty.ogg"));
  repeat_ogg_audio(path("twenty.ogg"), path("long.ogg"), 25);
  const std::pair<const char*, std::uint64_t> refused[] = {
      {"sparse.wav", 1 << 20},
      {"long.ogg", 1 << 20},
      {"long.mp3", fs::file_size(path("long.mp3")) + (1 << 20)},
  };
  for (const auto& [name, most] : refused) {
    SCOPED_TRACE(name);
    CountingSource source(path(name));
    auto audio = decode_conditioned_stream(source, extension_hint(name));
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().to_string(),
              std::string(kDecodeFailure) + "limit reached: audio over 8 hours is not imported");
    EXPECT_LT(source.bytes_read(), most);
  }
  fs::remove(path("sparse.wav"));

  std::vector<std::int16_t> second(16000, 1000);
  ASSERT_TRUE(sealfile::write_session_file_atomic({path("claims.wav"), second, 16000}));
  {
    std::fstream wav(path("claims.wav"), std::ios::in | std::ios::out | std::ios::binary);
    wav.seekp(40);
    wav.write(reinterpret_cast<const char*>(&past), 4);
  }
  auto claims = decode_audio_file(path("claims.wav"));
  ASSERT_TRUE(claims) << claims.error().to_string();
  EXPECT_EQ(claims->samples.size(), second.size());
  // Twenty quiet seconds at 8 kbit/s, then seventy minutes at 64.
  ASSERT_TRUE(mp3("anullsrc=r=8000:cl=mono:d=20", "8k", "quiet.mp3"));
  ASSERT_TRUE(mp3("sine=frequency=440:sample_rate=8000:duration=600", "64k", "loud.mp3"));
  join({{"quiet.mp3", 1}, {"loud.mp3", 7}}, "quiet-start.mp3");
  auto quiet_start = decode_audio_file(path("quiet-start.mp3"));
  ASSERT_TRUE(quiet_start) << quiet_start.error().to_string();
  EXPECT_NEAR(quiet_start->duration_secs, 20 + 7 * 600, 2);
}

}  // namespace
}  // namespace tamsu::recording
