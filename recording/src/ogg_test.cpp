/*
 * Holds the checksum, the page writer and the packet reader against libogg in both directions,
 * then feeds the reader damaged, foreign and cut streams. write_stream turns a plan of packets
 * into bytes and notes where each page starts, and those starts let later tests damage or cut a
 * chosen page. read_with_ours collects packets until a clean end or the first error. Packet
 * contents come from packet_of, so expected values are known without stored data.
 */
#include "tamsu/recording/ogg.hpp"

#include <ogg/ogg.h>

#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "libogg_oracle.hpp"

namespace tamsu::recording {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values wrap at 256: size 300 with seed 1 gives 1 to 255, then 0, then 1 to 44.
Bytes packet_of(std::size_t size, std::uint8_t seed) {
  Bytes p(size);
  std::iota(p.begin(), p.end(), seed);
  return p;
}

// page_starts has one offset into bytes for each call of the writer's sink, which gets one whole
// page at a time.
struct Written {
  Bytes bytes;
  std::vector<std::size_t> page_starts;
};

struct PacketPlan {
  Bytes packet;
  std::int64_t granule;
  OggPacketEnd end;
};

Written write_stream(const std::vector<PacketPlan>& plan, std::uint32_t serial = 0x1234) {
  Written out;
  OggPageWriter writer(
      serial, [&out](std::span<const std::uint8_t> page) -> std::expected<void, syncsafe::IoError> {
        out.page_starts.push_back(out.bytes.size());
        out.bytes.insert(out.bytes.end(), page.begin(), page.end());
        return {};
      });
  for (const auto& p : plan) EXPECT_TRUE(writer.write_packet(p.packet, p.granule, p.end));
  return out;
}

// The source returns 0 once the bytes run out, which the reader takes as the end. With 7 bytes at
// most a call, the 23 header bytes after the pattern come as 7, 7, 7 and 2.
std::expected<std::vector<Bytes>, OggReadError> read_with_ours(const Bytes& bytes) {
  std::size_t at = 0;
  OggPacketReader reader(
      [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, syncsafe::IoError> {
        // Small reads, so pages arrive in pieces.
        const std::size_t n = std::min({buffer.size(), bytes.size() - at, std::size_t{7}});
        if (n > 0) std::memcpy(buffer.data(), bytes.data() + at, n);
        at += n;
        return n;
      });
  std::vector<Bytes> packets;
  for (;;) {
    auto packet = reader.next_packet();
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) return packets;
    packets.push_back(std::move(**packet));
  }
}

TEST(OggCrc, MatchesLibogg) {
  // libogg computes the checksum of a page whose CRC field is zeroed; ours
  // over the same bytes must agree.
  const Written written = write_stream({{packet_of(300, 1), 960, OggPacketEnd::Stream}});
  Bytes page = written.bytes;
  // 300 bytes lace as 255 and 45, so the header here is 27 + 2 bytes and the body the remaining
  // 300.
  ogg_page oracle{page.data(), 27 + page[26], page.data() + 27 + page[26],
                  static_cast<long>(page.size()) - 27 - page[26]};
  // Copied first, because libogg writes its checksum over the same four bytes.
  const Bytes stored(page.begin() + 22, page.begin() + 26);
  ogg_page_checksum_set(&oracle);
  EXPECT_EQ(Bytes(page.begin() + 22, page.begin() + 26), stored);
  std::memset(page.data() + 22, 0, 4);
  const std::uint32_t ours = ogg_crc32(page);
  EXPECT_EQ(ours, static_cast<std::uint32_t>(stored[0] | stored[1] << 8 | stored[2] << 16 |
                                             stored[3] << 24));

  // Bodies of every length around the eight bytes taken at a time, and
  // long ones, starting at every offset within eight.
  Bytes noise(5000 + 8);
  std::uint32_t state = 7;
  for (std::uint8_t& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  // 0 to 17 with the 27-byte header cover every remainder of eight: length 5 makes 32 bytes and
  // leaves no tail, length 0 leaves three.
  std::vector<std::size_t> lengths(18);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {255, 4097, 5000});
  for (const std::size_t length : lengths) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      Bytes header(written.bytes.begin(), written.bytes.begin() + 27);
      // With a lacing count of 0 the header is just 27 bytes. The checksum runs over bytes alone,
      // so the body need not match the count.
      header[26] = 0;
      Bytes body(noise.begin() + static_cast<std::ptrdiff_t>(offset),
                 noise.begin() + static_cast<std::ptrdiff_t>(offset + length));
      ogg_page any{header.data(), 27, body.data(), static_cast<long>(body.size())};
      ogg_page_checksum_set(&any);
      const std::uint32_t theirs = static_cast<std::uint32_t>(header[22] | header[23] << 8 |
                                                              header[24] << 16 | header[25] << 24);
      std::memset(header.data() + 22, 0, 4);
      Bytes whole = header;
      whole.insert(whole.end(), body.begin(), body.end());
      EXPECT_EQ(ogg_crc32(whole), theirs) << length << " bytes at " << offset;
      EXPECT_EQ(ogg_crc32(std::span(whole).subspan(27), ogg_crc32(std::span(whole).first(27))),
                theirs)
          << length << " bytes at " << offset << ", in two parts";
    }
  }
}

TEST(OggPageWriter, LacesAndPagesAsLiboggReadsThem) {
  // Header packets alone on their pages; then 300 small packets, more than
  // one page's 255 lacing values; a 600-byte packet lacing as 255, 255, 90
  // across a page boundary; a packet of exactly 510 bytes (a trailing 0).
  std::vector<PacketPlan> plan = {{packet_of(19, 0), 0, OggPacketEnd::Page},
                                  {packet_of(21, 5), 0, OggPacketEnd::Page}};
  // One lacing value each, so 253 of the page's 255 places are taken when the 600-byte packet
  // comes.
  for (int k = 1; k <= 253; ++k)
    plan.push_back({packet_of(40, static_cast<std::uint8_t>(k)), 960 * k, OggPacketEnd::None});
  plan.push_back({packet_of(600, 7), 960 * 254, OggPacketEnd::None});
  plan.push_back({packet_of(510, 9), 960 * 255, OggPacketEnd::None});
  for (int k = 256; k <= 300; ++k)
    plan.push_back({packet_of(40, static_cast<std::uint8_t>(k)), 960 * k, OggPacketEnd::None});
  plan.back().end = OggPacketEnd::Stream;
  // 287995, five below the 288000 that 960 a packet would give, so the last page shows whether the
  // given granule is stored as it is.
  plan.back().granule = 3 * 300 * 320 - 5;
  const Written written = write_stream(plan);

  const auto view = testing::read_with_libogg(written.bytes);
  ASSERT_EQ(view.packets.size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(view.packets[i], plan[i].packet) << i;
  // Two header pages, the full page, and a last one with 1 + 3 + 45 = 49 lacing values.
  ASSERT_EQ(view.pages.size(), 4u);
  // Page 2 holds 253 packets and the first two lacing values of the
  // 600-byte one; no packet ends last on it but the 253rd.
  EXPECT_TRUE(view.pages[0].first);
  EXPECT_EQ(view.pages[0].segments, 1);
  EXPECT_EQ(view.pages[1].granule, 0);
  EXPECT_EQ(view.pages[2].segments, 255);
  EXPECT_EQ(view.pages[2].granule, 960 * 253);
  EXPECT_FALSE(view.pages[2].continued);
  EXPECT_TRUE(view.pages[3].continued);
  EXPECT_TRUE(view.pages[3].last);
  EXPECT_EQ(view.pages[3].granule, 3 * 300 * 320 - 5);
  for (std::size_t i = 0; i < view.pages.size(); ++i)
    EXPECT_EQ(view.pages[i].sequence, static_cast<long>(i));

  auto ours = read_with_ours(written.bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, view.packets);
}

TEST(OggPacketReader, ReadsWhatLiboggWrites) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, 77);
  std::vector<Bytes> packets;
  // The first size is 0, so an empty packet is read back too; the others spread below 700 bytes,
  // some lacing over several values.
  for (int i = 0; i < 40; ++i)
    packets.push_back(
        packet_of(static_cast<std::size_t>(i * 97 % 700), static_cast<std::uint8_t>(i)));
  Bytes bytes;
  // libogg's page points into the stream's own buffers, so its bytes are copied before the next
  // call.
  auto drain = [&](int (*out)(ogg_stream_state*, ogg_page*)) {
    ogg_page page;
    while (out(&stream, &page) != 0) {
      bytes.insert(bytes.end(), page.header, page.header + page.header_len);
      bytes.insert(bytes.end(), page.body, page.body + page.body_len);
    }
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ogg_packet p{
        packets[i].data(),       static_cast<long>(packets[i].size()), i == 0,
        i + 1 == packets.size(), static_cast<ogg_int64_t>(i),          static_cast<ogg_int64_t>(i)};
    ogg_stream_packetin(&stream, &p);
    drain(ogg_stream_pageout);
  }
  // pageout may hold packets back until a page is worth sending; flush forces out what remains.
  drain(ogg_stream_flush);
  ogg_stream_clear(&stream);
  auto ours = read_with_ours(bytes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, packets);
}

TEST(OggPacketReader, RefusesDamagedOrForeignBytes) {
  const Written written = write_stream({{packet_of(19, 0), 0, OggPacketEnd::Page},
                                        {packet_of(21, 1), 0, OggPacketEnd::Page},
                                        {packet_of(90, 2), 960, OggPacketEnd::Stream}});
  auto damaged = [&](std::size_t at, std::uint8_t value) {
    Bytes b = written.bytes;
    b[at] = value;
    return b;
  };
  // The same, with the page's CRC made to fit again.
  auto resealed = [&](std::size_t page, std::size_t offset, std::uint8_t value) {
    // Without a fitting checksum, the reader would stop at HashMismatch before it looked at the
    // continued flag.
    Bytes b = damaged(written.page_starts[page] + offset, value);
    const std::size_t start = written.page_starts[page];
    const std::size_t end =
        page + 1 < written.page_starts.size() ? written.page_starts[page + 1] : b.size();
    std::memset(b.data() + start + 22, 0, 4);
    const std::uint32_t crc = ogg_crc32(std::span(b).subspan(start, end - start));
    for (std::size_t i = 0; i < 4; ++i)
      b[start + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return b;
  };
  // The third page has a 28-byte header, so offset 40 is index 12 of its 90-byte body.
  const std::size_t third = written.page_starts[2];
  auto riff = Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'};
  struct Case {
    const char* name;
    Bytes bytes;
    OggReadError error;
  };
  // The cut leaves 80 of the last 90 body bytes. The continued flag is set on the second page,
  // whose predecessor ended its 19-byte packet, so nothing is open to continue.
  const std::vector<Case> cases = {
      {"flipped body byte",
       damaged(third + 40, static_cast<std::uint8_t>(written.bytes[third + 40] ^ 0x10)),
       OggReadError::HashMismatch},
      {"a WAV file", riff, OggReadError::NoCapturePattern},
      {"version 1", resealed(1, 4, 1), OggReadError::NonZeroVersion},
      {"cut inside a page", Bytes(written.bytes.begin(), written.bytes.end() - 10),
       OggReadError::ReadFailed},
      {"continuation without a packet", resealed(1, 5, 0x01), OggReadError::ConstraintViolated},
  };
  for (const auto& c : cases) {
    auto read = read_with_ours(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name << ": " << ogg_read_error_text(read.error());
  }
  EXPECT_EQ(ogg_read_error_text(OggReadError::HashMismatch), "CRC32 hash mismatch");
  EXPECT_EQ(ogg_read_error_text(OggReadError::NoCapturePattern), "No Ogg capture pattern found");
  // No bytes at all is a clean end, not a missing capture pattern.
  auto empty = read_with_ours({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// What a reader of a whole file learns of its end: the last page's granule,
// and whether the bytes stopped inside a packet.
TEST(OggPacketReader, TellsTheLastGranuleAndATornPacket) {
  // 70000 bytes need 275 lacing values: 255 of them, or 65025 bytes, fill the second page, and 20
  // with 4975 bytes go on the third.
  const Written written = write_stream({{packet_of(19, 0), 0, OggPacketEnd::Page},
                                        {packet_of(70000, 1), 480, OggPacketEnd::Page},
                                        {packet_of(90, 2), 960, OggPacketEnd::Stream}});
  // Reads to the end or the first error and drops the packets, since the two getters are asked
  // afterwards.
  auto last_of = [](const Bytes& bytes) {
    std::size_t at = 0;
    OggPacketReader reader(
        [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, syncsafe::IoError> {
          const std::size_t n = std::min(buffer.size(), bytes.size() - at);
          if (n > 0) std::memcpy(buffer.data(), bytes.data() + at, n);
          at += n;
          return n;
        });
    for (auto packet = reader.next_packet(); packet && *packet; packet = reader.next_packet()) {
    }
    return std::pair(reader.last_granule(), reader.ended_inside_packet());
  };
  EXPECT_EQ(last_of(written.bytes), std::pair(std::int64_t{960}, false));
  // The long packet spans two pages; stopping after the first of them
  // leaves it unfinished.
  ASSERT_GE(written.page_starts.size(), 4u);
  const Bytes torn(written.bytes.begin(),
                   written.bytes.begin() + static_cast<std::ptrdiff_t>(written.page_starts[2]));
  // No packet ends on the last page read, so its granule is -1; the cut falls between pages, so
  // reading it gives no error.
  EXPECT_EQ(last_of(torn), std::pair(std::int64_t{-1}, true));
}

}  // namespace
}  // namespace tamsu::recording
