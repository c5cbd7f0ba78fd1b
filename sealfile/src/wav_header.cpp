/*
 * Reads and writes the RIFF/WAVE header around PCM audio, for plain files and for sealed ones.
 * WavStream makes both look like one run of bytes: a plain file is served as stored, while a
 * sealed PCM stream that has a format gets a 44-byte header built in memory in front of its
 * samples. read_wav_stream_header walks the chunks of such a stream, checks the format and stops
 * at the first sample, so a caller reads samples next. scan_wav_header works on an open plain file
 * by offsets, checks less, and cuts the data size to what the file holds.
 */
#include "tamsu/sealfile/wav_header.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "byte_order.hpp"
#include "session_io.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::IoError;

namespace {

// The largest data size a canonical header can state (RIFF size = data + 36
// must fit in 32 bits).
constexpr std::uint64_t kMaxPresentedData = 4'294'967'259;

// Bits are rounded up to whole bytes before the channels are multiplied in: 12 bits and 2 channels
// give 19 / 8 * 2 = 4. Zero channels or zero bits give 0, which presented_header has to allow for.
std::uint16_t block_align_of(const PcmFormat& format) {
  return static_cast<std::uint16_t>((format.bits_per_sample + 7u) / 8u * format.channels);
}

// Builds the header shown in front of a sealed PCM stream. The sizes come from the stream's
// length, cut down to whole blocks: 32001 raw bytes with a block of 2 give a data size of 32000
// and a RIFF size of 32036.
WavHeaderBytes presented_header(const PcmFormat& format, std::uint64_t raw_len) {
  const std::uint64_t block = block_align_of(format);
  std::uint64_t limit = kMaxPresentedData;
  std::uint64_t data = raw_len;
  // A block of 0 would make the remainders below a division by zero, so the sizes then stay
  // unrounded.
  if (block != 0) {
    // The limit is rounded too, so that a clamped length still ends on a whole block: with a block
    // of 4 it drops from 4294967259 to 4294967256.
    limit -= limit % block;
    data -= data % block;
  }
  data = std::min(data, limit);
  return wav_header_bytes(format, static_cast<std::uint32_t>(data + 36),
                          static_cast<std::uint32_t>(data));
}

// The two sub-formats of WAVE_FORMAT_EXTENSIBLE the reader takes: their
// GUIDs differ only in the first byte (1 PCM, 3 IEEE float).
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Checks a fmt chunk whose plain fields are already in header, and fills in bytes_per_sample and
// is_float. The caller passes a body of 16 to 40 bytes; fields past the first 16 are touched after
// the size has been checked.
std::expected<void, std::string> check_format(WavHeader& header, std::span<const std::uint8_t> body,
                                              std::uint32_t byte_rate, std::uint16_t block_align) {
  if (header.channels == 0) return std::unexpected("invalid fmt chunk: no channels");
  // This is the width of one sample as stored, taken from the block align: 4 / 2 channels = 2
  // bytes. The no-channels check has to come first because of the division.
  const std::uint32_t bytes_per_sample = block_align / header.channels;
  // Refusing 0 here also protects read_wav_stream_header, which later divides the data size by
  // this value.
  if (bytes_per_sample >= 8192 || bytes_per_sample == 0 ||
      header.bits_per_sample > 8 * bytes_per_sample) {
    return std::unexpected("invalid fmt chunk: bits per sample do not fit the block align");
  }
  // The product is taken in 64 bits, so a rate too large for the 32-bit field fails the comparison
  // instead of wrapping round to a match.
  if (std::uint64_t{block_align} * header.sample_rate != byte_rate) {
    return std::unexpected("invalid fmt chunk: byte rate does not match the block align");
  }
  if (header.bits_per_sample == 0 || header.bits_per_sample % 8 != 0) {
    return std::unexpected(fmt::format("unsupported bits per sample: {}", header.bits_per_sample));
  }
  header.bytes_per_sample = static_cast<std::uint16_t>(bytes_per_sample);
  const std::size_t size = body.size();
  switch (header.format_tag) {
    case 1:
      if (size != 16 && size != 18 && size != 40) {
        return std::unexpected(fmt::format("invalid fmt chunk size for PCM: {}", size));
      }
      // With an 18- or 40-byte body plain PCM is limited to 8, 16 or 24 bits, so 32-bit integer
      // samples pass only with the 16-byte body.
      if (size != 16 && header.bits_per_sample != 8 && header.bits_per_sample != 16 &&
          header.bits_per_sample != 24) {
        return std::unexpected(
            fmt::format("unsupported bits per sample: {}", header.bits_per_sample));
      }
      return {};
    case 3:
      if (header.bits_per_sample != 32) {
        return std::unexpected(
            fmt::format("unsupported float bits per sample: {}", header.bits_per_sample));
      }
      header.is_float = true;
      return {};
    case 0xFFFE: {
      // The size is tested first because body[16] does not exist in a 16-byte body. The
      // extension's own length must be 22, which is the 40 bytes less the 16 common ones and the
      // 2-byte length field.
      if (size < 40 || get_le16(&body[16]) != 22) {
        return std::unexpected("invalid WAVE_FORMAT_EXTENSIBLE extension");
      }
      // The sub-format follows the 2-byte extension length, 2 bytes of valid bits and a 4-byte
      // channel mask, so it starts at 16 + 8 = 24 and ends exactly at byte 40.
      const std::uint8_t* guid = &body[24];
      if (get_le16(guid) != 1 && get_le16(guid) != 3)
        return std::unexpected("unsupported sub-format");
      if (std::memcmp(guid + 2, kSubFormatTail, sizeof kSubFormatTail) != 0) {
        return std::unexpected("unsupported sub-format");
      }
      header.is_float = get_le16(guid) == 3;
      if (header.is_float && header.bits_per_sample != 32) {
        return std::unexpected(
            fmt::format("unsupported float bits per sample: {}", header.bits_per_sample));
      }
      return {};
    }
    default:
      return std::unexpected(fmt::format("unsupported format tag: {:#06x}", header.format_tag));
  }
}

}  // namespace

// Lays out the 44-byte header with a 16-byte PCM fmt chunk. Both sizes are written as given; for a
// consistent file riff_size is data_size + 36, that is 4 bytes of "WAVE", 24 of fmt chunk and 8 of
// data chunk header.
WavHeaderBytes wav_header_bytes(const PcmFormat& format, std::uint32_t riff_size,
                                std::uint32_t data_size) {
  const std::uint16_t block_align = block_align_of(format);
  WavHeaderBytes header{};
  std::memcpy(&header[0], "RIFF", 4);
  put_le32(&header[4], riff_size);
  std::memcpy(&header[8], "WAVE", 4);
  std::memcpy(&header[12], "fmt ", 4);
  put_le32(&header[16], 16);
  put_le16(&header[20], 1);
  put_le16(&header[22], format.channels);
  put_le32(&header[24], format.sample_rate);
  put_le32(&header[28],
           static_cast<std::uint32_t>(std::uint64_t{format.sample_rate} * block_align));
  put_le16(&header[32], block_align);
  put_le16(&header[34], format.bits_per_sample);
  std::memcpy(&header[36], "data", 4);
  put_le32(&header[40], data_size);
  return header;
}

// The result has three outcomes: an IoError when a seek fails, nullopt when no usable fmt and data
// chunks are found, and otherwise the facts. The format is reported as stored, without the checks
// of check_format, so a compressed format tag is not noticed here.
std::expected<std::optional<WavFacts>, IoError> scan_wav_header(const File& file) {
  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) return std::unexpected(IoError::from_errno(errno));
  // Finding the size moved the descriptor's position to the end; this puts it back to the start.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  const auto size = static_cast<std::uint64_t>(end);
  std::uint8_t riff[12];
  if (!pread_exact(file, 0, riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::optional<PcmFormat> format;
  std::uint64_t offset = sizeof riff;
  for (;;) {
    std::uint8_t chunk[8];
    if (!pread_exact(file, offset, chunk)) return std::nullopt;
    const std::uint64_t chunk_size = get_le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::uint8_t body[16];
      // Sixteen bytes hold the fields needed here. An extension is not read, and the step at the
      // end of the loop passes over it by the chunk's full size.
      if (chunk_size < 16 || !pread_exact(file, offset + 8, body)) return std::nullopt;
      format = PcmFormat{get_le32(body + 4), get_le16(body + 2), get_le16(body + 14)};
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::nullopt;
      const std::uint64_t data_offset = offset + 8;
      // The comparison keeps the unsigned subtraction from wrapping. A chunk that declares 64000
      // bytes with 32000 left in the file is reported as 32000.
      const std::uint64_t room = size > data_offset ? size - data_offset : 0;
      return WavFacts{*format, data_offset, std::min(chunk_size, room)};
    }
    // The step covers the 8-byte chunk header, the body and the pad byte after an odd body: a
    // 3-byte chunk at 36 leads to 36 + 8 + 3 + 1 = 48. The sum is 64-bit, so a huge 32-bit size
    // cannot wrap it back to an earlier chunk.
    offset += 8 + chunk_size + (chunk_size & 1);
  }
}

std::expected<std::optional<WavFacts>, IoError> probe_wav_data_chunk(const File& file) {
  return scan_wav_header(file);
}

// Decides where the header comes from. A plain file is read from offset 0, its own header
// included. Otherwise the path is opened again through open_media_reader, and a prefix is added
// just for PCM with a known format; a sealed byte stream holds its own header and gets none.
std::expected<WavStream, IoError> WavStream::open(const fs::path& path) {
  auto sniffed = sniff_file_kind(path);
  if (!sniffed) return std::unexpected(sniffed.error());
  if (sniffed->kind == syncsafe::FileKind::Plain) {
    auto size = sniffed->file.size();
    if (!size) return std::unexpected(size.error().at(path));
    return WavStream(MediaReader::plain(std::move(sniffed->file), 0, *size, std::nullopt));
  }
  auto reader = open_media_reader(path);
  if (!reader) return std::unexpected(reader.error());
  std::optional<WavHeaderBytes> prefix;
  if (reader->kind() == StreamKind::Pcm && reader->format()) {
    prefix = presented_header(*reader->format(), reader->total_len());
  }
  WavStream stream(std::move(*reader));
  stream.prefix_ = prefix;
  return stream;
}

// Serves the built header first and the reader afterwards, without mixing the two in one call.
// With 4 header bytes left, a 100-byte buffer receives 4, so a short count does not mean the end;
// read_up_to loops for that reason.
std::expected<std::size_t, IoError> WavStream::read(std::span<std::uint8_t> buffer) {
  if (prefix_ && prefix_used_ < prefix_->size()) {
    const std::size_t n = std::min(buffer.size(), prefix_->size() - prefix_used_);
    std::memcpy(buffer.data(), prefix_->data() + prefix_used_, n);
    prefix_used_ += n;
    return n;
  }
  return reader_.read(buffer);
}

// Uses up what is left of the header before moving the reader: with 12 of 44 bytes used, skipping
// 40 takes 32 from the header and 8 from the reader. The end of the stream is not checked here.
void WavStream::skip(std::uint64_t count) {
  if (prefix_ && prefix_used_ < prefix_->size()) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, prefix_->size() - prefix_used_));
    prefix_used_ += n;
    count -= n;
  }
  reader_.seek_to(reader_.position() + count);
}

// A skip may have asked for a position past the end, hence the guard on the subtraction. The count
// uses the reader's full length, including a trailing part block that the built header leaves out
// of its data size.
std::uint64_t WavStream::remaining() const {
  const std::uint64_t prefix = prefix_ ? prefix_->size() - prefix_used_ : 0;
  const std::uint64_t total = reader_.total_len();
  const std::uint64_t at = reader_.position();
  return prefix + (at < total ? total - at : 0);
}

// Reads until the buffer is full or a read gives 0 bytes. A short count therefore means the end of
// the stream; on an error the bytes already copied are not reported.
std::expected<std::size_t, IoError> WavStream::read_up_to(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = read(buffer.subspan(done));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// False means the stream ended early. The bytes before the end have been consumed by then, so the
// call cannot simply be repeated.
std::expected<bool, IoError> WavStream::read_exact(std::span<std::uint8_t> buffer) {
  auto got = read_up_to(buffer);
  if (!got) return std::unexpected(got.error());
  return *got == buffer.size();
}

// Parses forward without seeking back and returns right after the data chunk's header, which
// leaves the stream at the first sample. The data size is taken as declared and not compared with
// the bytes present, unlike in scan_wav_header.
std::expected<WavHeader, std::string> read_wav_stream_header(WavStream& stream) {
  constexpr std::string_view kShort = "failed to read enough bytes";
  auto fill = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    auto got = stream.read_exact(out);
    if (!got) return std::unexpected(got.error().display());
    if (!*got) return std::unexpected(std::string(kShort));
    return {};
  };
  std::uint8_t riff[12];
  if (auto ok = fill(riff); !ok) return std::unexpected(ok.error());
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected("no WAVE tag found");

  std::optional<WavHeader> format;
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint8_t chunk[8];
    if (auto ok = fill(chunk); !ok) return std::unexpected(ok.error());
    const std::uint32_t chunk_size = get_le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::unexpected("missing fmt chunk before the data chunk");
      WavHeader header = *format;
      header.data_len = chunk_size;
      // The data must be whole samples and whole frames: 32001 bytes of 16-bit mono are refused.
      // Neither divisor can be 0, because check_format has accepted the format.
      if (header.data_len % header.bytes_per_sample != 0 ||
          header.data_len / header.bytes_per_sample % header.channels != 0) {
        return std::unexpected("invalid data chunk length");
      }
      // For example 30000 bytes of 24-bit mono give 30000 / 3 / 1 = 10000 frames.
      header.frames = header.data_len / header.bytes_per_sample / header.channels;
      return header;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (chunk_size < 16) return std::unexpected("invalid fmt chunk size");
      // Bounded by what the checks accept (40 bytes); a larger chunk is
      // refused after reading no more than that.
      if (chunk_size > 40)
        return std::unexpected(fmt::format("invalid fmt chunk size: {}", chunk_size));
      body.assign(chunk_size, 0);
      if (auto ok = fill(body); !ok) return std::unexpected(ok.error());
      WavHeader header;
      header.format_tag = get_le16(&body[0]);
      header.channels = get_le16(&body[2]);
      header.sample_rate = get_le32(&body[4]);
      header.bits_per_sample = get_le16(&body[14]);
      if (auto checked = check_format(header, body, get_le32(&body[8]), get_le16(&body[12]));
          !checked) {
        return std::unexpected(checked.error());
      }
      // Stored after the check, so a data chunk can only meet a format whose bytes_per_sample and
      // is_float are set.
      format = header;
      continue;
    }
    // A chunk of odd size is followed by a pad byte.
    stream.skip(std::uint64_t{chunk_size} + (chunk_size & 1));
  }
}

// Folds every failure into nullopt: a file that cannot be opened, one that is no stream and one
// with a refused header look the same. A valid header with no data gives 0 instead.
std::optional<std::uint64_t> read_wav_header(const fs::path& path) {
  auto stream = WavStream::open(path);
  if (!stream) return std::nullopt;
  auto header = read_wav_stream_header(*stream);
  if (!header) return std::nullopt;
  return header->frames;
}

}  // namespace tamsu::sealfile
