/*
 * Frames packets into Ogg pages and takes them apart again, checking each page by its CRC-32. On
 * the way out, write_packet gathers lacing values and body bytes until a page is full or the
 * caller ends it, and flush builds the page and hands it to the sink. On the way in, read_page
 * checks one page and queues the packets that finish on it, and next_packet hands them out one at
 * a time. Both sides keep the state of a packet that crosses pages, so pages have to pass in
 * stream order.
 */
#include "tamsu/recording/ogg.hpp"

#include <array>
#include <cstring>

namespace tamsu::recording {
namespace {

// Bytes before the lacing table: pattern 4, version 1, flags 1, granule 8, serial 4, sequence 4,
// checksum 4, lacing count 1.
constexpr std::size_t kHeaderSize = 27;
constexpr std::size_t kMaxLacing = 255;
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kBeginning = 0x02;
constexpr std::uint8_t kEnd = 0x04;

// Each entry is the remainder of one byte shifted through the polynomial, top bit first. For byte
// 1, seven shifts bring the bit to the top and the eighth drops it, leaving 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// kCrcSlices[k][b]: the checksum of byte b followed by k zero bytes, so
// that eight bytes go in one step of eight lookups (a whole meeting.opus is
// checked page by page whenever its length is read back).
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_slices() {
  std::array<std::array<std::uint32_t, 256>, 8> slices{};
  slices[0] = kCrcTable;
  for (std::size_t k = 1; k < slices.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t before = slices[k - 1][i];
      slices[k][i] = (before << 8) ^ kCrcTable[before >> 24];
    }
  }
  return slices;
}
constexpr auto kCrcSlices = make_crc_slices();

void put_le(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(le32(at)) | static_cast<std::uint64_t>(le32(at + 4)) << 32;
}

}  // namespace

// The crc argument is the checksum of the bytes before these, so a run may be split anywhere and
// chained. The result is neither inverted nor reflected.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  const auto& t = kCrcSlices;
  for (; left >= 8; left -= 8, at += 8) {
    // The running checksum mixes into just the first four of the eight bytes. at[0] has seven
    // bytes after it and so uses t[7], while at[7] has none and uses t[0].
    const std::uint32_t high = crc ^ (std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 |
                                      std::uint32_t{at[2]} << 8 | std::uint32_t{at[3]});
    crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^
          t[4][high & 0xFF] ^ t[3][at[4]] ^ t[2][at[5]] ^ t[1][at[6]] ^ t[0][at[7]];
  }
  for (; left > 0; --left, ++at) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ *at) & 0xFF];
  return crc;
}

OggPageWriter::OggPageWriter(std::uint32_t serial, Sink sink)
    : serial_(serial), sink_(std::move(sink)) {}

std::expected<void, syncsafe::IoError> OggPageWriter::write_packet(
    std::span<const std::uint8_t> packet, std::int64_t granule, OggPacketEnd end) {
  // A packet of L bytes takes L ÷ 255 values of 255 and a last value below
  // 255 (0 when L is a multiple of 255).
  const std::size_t values = packet.size() / 255 + 1;
  std::size_t offset = 0;
  for (std::size_t v = 0; v < values; ++v) {
    const bool last = v + 1 == values;
    // A 600-byte packet gives 255, 255 and 90; an empty packet gives a single 0.
    const std::size_t length = last ? packet.size() - offset : 255;
    lacing_.push_back(static_cast<std::uint8_t>(length));
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    // A page carries the granule of the last packet that ends on it, so a packet still open here
    // leaves the field alone.
    if (last) granule_ = granule;
    if (lacing_.size() == kMaxLacing) {
      if (auto done = flush(last && end == OggPacketEnd::Stream); !done) return done;
      // This has to follow flush, which clears the flag for the next page.
      continued_ = !last;
      // The page just written already ended with this packet, so the flush below would add an
      // empty one.
      if (last) return {};
    }
  }
  if (end != OggPacketEnd::None) return flush(end == OggPacketEnd::Stream);
  return {};
}

std::expected<void, syncsafe::IoError> OggPageWriter::flush(bool end_of_stream) {
  // The vector starts as zeros, so the checksum field counts as zero when the page is summed
  // below.
  std::vector<std::uint8_t> page(kHeaderSize + lacing_.size() + body_.size());
  std::memcpy(page.data(), "OggS", 4);
  page[4] = 0;
  page[5] =
      static_cast<std::uint8_t>((continued_ ? kContinued : 0) | (sequence_ == 0 ? kBeginning : 0) |
                                (end_of_stream ? kEnd : 0));
  put_le(page.data() + 6, static_cast<std::uint64_t>(granule_), 8);
  put_le(page.data() + 14, serial_, 4);
  put_le(page.data() + 18, sequence_, 4);
  page[26] = static_cast<std::uint8_t>(lacing_.size());
  std::memcpy(page.data() + kHeaderSize, lacing_.data(), lacing_.size());
  if (!body_.empty())
    std::memcpy(page.data() + kHeaderSize + lacing_.size(), body_.data(), body_.size());
  put_le(page.data() + 22, ogg_crc32(page), 4);
  ++sequence_;
  // The state is reset before the sink runs, so a page whose sink call fails is not offered again
  // by the next flush.
  lacing_.clear();
  body_.clear();
  granule_ = -1;
  continued_ = false;
  return sink_(page);
}

std::string_view ogg_read_error_text(OggReadError error) {
  switch (error) {
    case OggReadError::NoCapturePattern:
      return "No Ogg capture pattern found";
    case OggReadError::NonZeroVersion:
      return "A non zero stream structure version was passed";
    case OggReadError::HashMismatch:
      return "CRC32 hash mismatch";
    case OggReadError::ReadFailed:
      return "I/O error";
    case OggReadError::ConstraintViolated:
      break;
  }
  return "Constraint violated";
}

OggPacketReader::OggPacketReader(Source source) : source_(std::move(source)) {}

// False means the source ended before the first byte. An end after some bytes is ReadFailed, and
// an empty buffer gives true without a read.
std::expected<bool, OggReadError> OggPacketReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    auto got = source_(buffer.subspan(have));
    if (!got) return std::unexpected(OggReadError::ReadFailed);
    if (*got == 0) {
      if (have == 0) return false;
      return std::unexpected(OggReadError::ReadFailed);
    }
    have += *got;
  }
  return true;
}

std::expected<bool, OggReadError> OggPacketReader::read_page() {
  std::array<std::uint8_t, kHeaderSize> header{};
  // The capture pattern first: whatever stands where a page must begin and
  // is not "OggS" is no Ogg data, however short.
  std::size_t have = 0;
  while (have < 4) {
    auto got = source_(std::span(header).subspan(have, 4 - have));
    if (!got) return std::unexpected(OggReadError::ReadFailed);
    if (*got == 0) break;
    have += *got;
  }
  if (have == 0) return false;
  if (have < 4 || std::memcmp(header.data(), "OggS", 4) != 0)
    return std::unexpected(OggReadError::NoCapturePattern);
  auto rest = read_exact(std::span(header).subspan(4));
  if (!rest) return std::unexpected(rest.error());
  if (!*rest) return std::unexpected(OggReadError::ReadFailed);
  if (header[4] != 0) return std::unexpected(OggReadError::NonZeroVersion);

  // One buffer for every page of the stream: its room grows once.
  std::vector<std::uint8_t>& page = page_;
  page.assign(header.begin(), header.end());
  page.resize(kHeaderSize + header[26]);
  if (header[26] > 0) {
    auto table = read_exact(std::span(page).subspan(kHeaderSize));
    if (!table) return std::unexpected(table.error());
    if (!*table) return std::unexpected(OggReadError::ReadFailed);
  }
  std::size_t body_size = 0;
  // At most 255 × 255 = 65025 bytes, which bounds how far a header can make the page buffer grow.
  for (std::size_t i = 0; i < header[26]; ++i) body_size += page[kHeaderSize + i];
  const std::size_t body_at = page.size();
  page.resize(body_at + body_size);
  if (body_size > 0) {
    auto body = read_exact(std::span(page).subspan(body_at));
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::unexpected(OggReadError::ReadFailed);
  }
  // The checksum was made with its own field zeroed, so it is saved before the field is cleared.
  const std::uint32_t stored = le32(page.data() + 22);
  std::memset(page.data() + 22, 0, 4);
  if (ogg_crc32(page) != stored) return std::unexpected(OggReadError::HashMismatch);

  // A continued page must follow an unfinished packet, and an unfinished
  // packet must be continued.
  last_granule_ = static_cast<std::int64_t>(le64(page.data() + 6));
  const bool continued = (header[5] & kContinued) != 0;
  if (continued != in_packet_) return std::unexpected(OggReadError::ConstraintViolated);
  std::size_t offset = body_at;
  for (std::size_t i = 0; i < header[26]; ++i) {
    const std::size_t length = page[kHeaderSize + i];
    partial_.insert(partial_.end(), page.begin() + static_cast<std::ptrdiff_t>(offset),
                    page.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    // A value below 255, 0 included, closes the packet; 255 means more follows, perhaps on the
    // next page.
    if (length < 255) {
      ready_.push_back(std::move(partial_));
      partial_.clear();
      in_packet_ = false;
    } else {
      in_packet_ = true;
    }
  }
  return true;
}

std::expected<std::optional<std::vector<std::uint8_t>>, OggReadError>
OggPacketReader::next_packet() {
  // A page may finish no packet at all, so pages are read until one does or the stream ends.
  while (next_ready_ >= ready_.size()) {
    ready_.clear();
    next_ready_ = 0;
    auto page = read_page();
    if (!page) return std::unexpected(page.error());
    // This is also the answer when the stream stops between two pages of an open packet;
    // in_packet_ then stays true.
    if (!*page) return std::nullopt;
  }
  return std::move(ready_[next_ready_++]);
}

}  // namespace tamsu::recording
