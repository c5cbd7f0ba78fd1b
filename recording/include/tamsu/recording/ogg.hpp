// The Ogg container (RFC 3533) as `meeting.opus` uses it: one logical
// stream written page by page, and packets read back in order.
//
//   OggPageWriter writer(serial, sink);
//   writer.write_packet(head, 0, OggPacketEnd::Page);        // alone on page 0
//   writer.write_packet(audio, granule, OggPacketEnd::None);  // gathered into pages
//   writer.write_packet(last, granule, OggPacketEnd::Stream); // closes the last page
//
//   OggPacketReader reader(source);
//   while (auto packet = reader.next_packet(); packet && *packet) use(**packet);
//
// A page is written once its segment table holds 255 lacing values; a packet
// that does not fit continues on the next page (continuation flag). The
// reader checks every page's capture pattern, version and CRC; it does not
// look at serial numbers, granule positions or page order.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

// CRC-32 of RFC 3533: polynomial 0x04C11DB7, initial value 0, no
// reflection, no final inversion.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

enum class OggPacketEnd : std::uint8_t {
  None,    // more packets may share the page
  Page,    // the packet closes its page
  Stream,  // the packet closes the last page (end-of-stream flag)
};

class OggPageWriter {
 public:
  // Takes each finished page; an error stops the writer.
  using Sink = std::function<std::expected<void, syncsafe::IoError>(std::span<const std::uint8_t>)>;

  OggPageWriter(std::uint32_t serial, Sink sink);

  // The page's granule position is that of the last packet ending on it (-1
  // when none does). The first page carries the beginning-of-stream flag.
  [[nodiscard]] std::expected<void, syncsafe::IoError> write_packet(
      std::span<const std::uint8_t> packet, std::int64_t granule, OggPacketEnd end);

 private:
  [[nodiscard]] std::expected<void, syncsafe::IoError> flush(bool end_of_stream);

  std::uint32_t serial_;
  Sink sink_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
  std::int64_t granule_ = -1;
  bool continued_ = false;  // the page starts with the rest of a packet
};

// Why reading failed; the texts are those users see after "ogg read: ".
enum class OggReadError : std::uint8_t {
  NoCapturePattern,    // "No Ogg capture pattern found"
  NonZeroVersion,      // "A non zero stream structure version was passed"
  HashMismatch,        // "CRC32 hash mismatch"
  ReadFailed,          // "I/O error"
  ConstraintViolated,  // "Constraint violated"
};
std::string_view ogg_read_error_text(OggReadError error);

class OggPacketReader {
 public:
  // Up to buffer.size() bytes; 0 at the end.
  using Source =
      std::function<std::expected<std::size_t, syncsafe::IoError>(std::span<std::uint8_t>)>;

  explicit OggPacketReader(Source source);

  // The next whole packet; nothing at the end of the stream (the end of the
  // bytes at a page boundary).
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, OggReadError> next_packet();

  // The granule position of the last page read (-1 before the first, and
  // for a page on which no packet ends), and whether the bytes ended with a
  // whole packet: together they tell how much of a stream read back.
  std::int64_t last_granule() const { return last_granule_; }
  bool ended_inside_packet() const { return in_packet_; }

 private:
  // Fills the buffer; false at the end before its first byte.
  [[nodiscard]] std::expected<bool, OggReadError> read_exact(std::span<std::uint8_t> buffer);
  [[nodiscard]] std::expected<bool, OggReadError> read_page();

  Source source_;
  // Packets completed by the pages read so far, not yet handed out.
  std::vector<std::vector<std::uint8_t>> ready_;
  std::size_t next_ready_ = 0;
  std::vector<std::uint8_t> partial_;
  std::vector<std::uint8_t> page_;
  bool in_packet_ = false;
  std::int64_t last_granule_ = -1;
};

}  // namespace tamsu::recording
