/*
 * Stores bytes or PCM samples as a header followed by separately sealed segments and reads them
 * back; the same writer and reader types also handle plain and WAV files. A sealed writer buffers
 * plaintext, seals each full segment as a middle one and ends the stream with one final segment,
 * which may be empty. Opening goes through locate, which finds the final segment from the length
 * or falls back to the last whole segment that opens. The reader takes over its cipher and final
 * plaintext, and opens middle segments only as they are read.
 */
#include "tamsu/sealfile/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "byte_order.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/wav_header.hpp"

namespace tamsu::sealfile {

using syncsafe::File;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

constexpr std::uint64_t kPlain = kSegmentPlaintext;
constexpr std::uint64_t kSealed = kSegmentSealed;
constexpr std::size_t kWindowSize = 65536;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Big-endian, as the stream header stores its numbers; the WAV size fields use put_le32 instead.
// 16000 becomes 00 00 3E 80.
void put_be32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void put_be16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t get_be32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

std::uint16_t get_be16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

IoError unexpected_eof() {
  return IoError::with_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError segment_not_authentic() {
  return IoError::with_message(IoErrorKind::InvalidData, std::string(kSegmentNotAuthenticText));
}

// Where the opener takes a stream's bytes from: an open file or memory.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> length() = 0;
  // Exactly out.size() bytes, or UnexpectedEof.
  [[nodiscard]] virtual std::expected<void, IoError> read_exact(std::uint64_t offset,
                                                                std::span<std::uint8_t> out) = 0;
};

// Holds a reference, so the File must outlive it. The functions that open a stream move the File
// away only after the source has done its last read.
class FileSource final : public Source {
 public:
  explicit FileSource(const File& file) : file_(file) {}
  [[nodiscard]] std::expected<std::uint64_t, IoError> length() override { return file_.size(); }
  [[nodiscard]] std::expected<void, IoError> read_exact(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) override {
    // Positioned reads: the caller's own offset stays where it was.
    auto got = file_.read_at(offset, out);
    if (!got) return std::unexpected(got.error());
    if (*got < out.size()) return std::unexpected(unexpected_eof());
    return {};
  }

 private:
  const File& file_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  [[nodiscard]] std::expected<std::uint64_t, IoError> length() override { return bytes_.size(); }
  [[nodiscard]] std::expected<void, IoError> read_exact(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) override {
    // The offset is compared first, so the subtraction cannot wrap. With 100 bytes, offset 90 and
    // 20 wanted, 100 - 90 = 10 is less than 20 and the read fails before the copy.
    if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
      return std::unexpected(unexpected_eof());
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  ByteView bytes_;
};

// Works without an index table because every segment before the final one has the full sealed
// size. Segment 3 starts at kStreamHeaderSize + 3 * kSealed.
std::uint64_t segment_offset(std::uint64_t index) { return kStreamHeaderSize + index * kSealed; }

struct Header {
  StreamHeader bytes{};
  StreamHeaderInfo info;
};

[[nodiscard]] std::expected<Header, SealError> read_header(Source& source) {
  auto length = source.length();
  if (!length) return std::unexpected(SealError::io(length.error()));
  if (*length < kStreamHeaderSize) {
    return std::unexpected(SealError::format("shorter than a stream header"));
  }
  Header header;
  if (auto read = source.read_exact(0, header.bytes); !read) {
    // The file may have shrunk since its length was taken. That gives the same format error as a
    // short file, while other read errors stay I/O errors.
    if (read.error().kind() == IoErrorKind::UnexpectedEof) {
      return std::unexpected(SealError::format("shorter than a stream header"));
    }
    return std::unexpected(SealError::io(read.error()));
  }
  auto info = parse_stream_header(header.bytes);
  if (!info) return std::unexpected(info.error());
  header.info = *info;
  return header;
}

// A stream located: which segment is final and its plaintext.
struct Located {
  Header header;
  SegmentCipher cipher;
  std::uint64_t final_index = 0;
  // Plaintext of the final segment, already opened. Empty when unfinished is true, but a finished
  // stream can have an empty tail too.
  SecretBytes tail;
  bool unfinished = false;

  std::uint64_t total_len() const { return final_index * kPlain + tail.size(); }
};

// size is the sealed size, overhead included: kSealed for a middle segment, possibly less for the
// final one. A failed read comes back as an Io error, which locate uses to tell it from a segment
// that does not open.
[[nodiscard]] std::expected<void, SealError> open_at_into(Source& source,
                                                          const SegmentCipher& cipher,
                                                          std::uint64_t index, std::uint64_t size,
                                                          bool final, SecretBytes& out) {
  std::vector<std::uint8_t> sealed(size);
  if (auto read = source.read_exact(segment_offset(index), sealed); !read) {
    return std::unexpected(SealError::io(read.error()));
  }
  return open_segment_into(cipher, index, final, sealed, out);
}

[[nodiscard]] std::expected<SecretBytes, SealError> open_at(Source& source,
                                                            const SegmentCipher& cipher,
                                                            std::uint64_t index, std::uint64_t size,
                                                            bool final) {
  SecretBytes plain;
  if (auto opened = open_at_into(source, cipher, index, size, final, plain); !opened)
    return std::unexpected(opened.error());
  return plain;
}

// `tail` is the buffer the final segment opens into (a caller's reused
// one, or a new one); the located stream holds it.
[[nodiscard]] std::expected<Located, SealError> locate(Source& source, const SecretKey32& key,
                                                       std::string_view relative_path,
                                                       SecretBytes tail = {}) {
  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  auto length = source.length();
  if (!length) return std::unexpected(SealError::io(length.error()));
  Located located{
      *header, new_segment_cipher(key, bytes_of(relative_path), header->bytes), 0, {}, false};
  const std::uint64_t body = *length - kStreamHeaderSize;
  const std::uint64_t whole = body / kSealed;
  const std::uint64_t rest = body % kSealed;

  std::optional<std::uint64_t> final_index;
  // A rest of at least the overhead can be a final segment, even one with empty plaintext; a
  // smaller rest cannot. Three whole segments and a rest of kSegmentOverhead + 500 give index 3
  // with a 500-byte tail. Three whole segments and no rest give index 2 with size kSealed.
  if (rest >= kSegmentOverhead) {
    final_index = whole;
  } else if (rest == 0 && whole >= 1) {
    final_index = whole - 1;
  }
  if (final_index) {
    const std::uint64_t size = *final_index == whole ? rest : kSealed;
    auto opened = open_at_into(source, located.cipher, *final_index, size, true, tail);
    if (opened) {
      located.final_index = *final_index;
      located.tail = std::move(tail);
      return located;
    }
    // Only a segment that fails to open leads to the search below. A read error says nothing about
    // the contents, so it ends the call instead of making the stream look cut.
    if (opened.error().kind() == SealErrorKind::Io) return std::unexpected(opened.error());
  }

  // With less than one whole segment there is no middle segment to fall back on. A bare header
  // counts as an unfinished, empty stream; other bytes have failed to open or were too few to try,
  // and give an Auth error.
  if (body < kSealed) {
    if (body != 0) return std::unexpected(SealError::auth());
    located.unfinished = true;
    return located;
  }
  // Cut or damaged end: the stream ends after the last whole segment that
  // opens as a middle segment.
  for (std::uint64_t m = whole; m-- > 0;) {
    auto segment = open_at(source, located.cipher, m, kSealed, false);
    if (segment) {
      located.final_index = m + 1;
      located.unfinished = true;
      return located;
    }
    if (segment.error().kind() == SealErrorKind::Io) return std::unexpected(segment.error());
  }
  return std::unexpected(SealError::auth());
}

// Which key opens segment 0, trying it as final and, when a whole segment
// is there, as a middle one. Header errors end the search.
[[nodiscard]] std::expected<std::optional<std::size_t>, SealError> probe_key(
    Source& source, std::span<const SessionKey> keys, std::string_view relative_path) {
  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  auto length = source.length();
  if (!length) return std::unexpected(SealError::io(length.error()));
  const std::uint64_t body = *length - kStreamHeaderSize;
  // There is no segment to try, so key 0 is reported although nothing was tested. The key list
  // must not be empty here; both callers check that first.
  if (body == 0) return std::optional<std::size_t>(0);
  std::vector<std::uint8_t> first(std::min(body, kSealed));
  if (auto read = source.read_exact(kStreamHeaderSize, first); !read) {
    return std::unexpected(SealError::io(read.error()));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SegmentCipher cipher =
        new_segment_cipher(keys[i], bytes_of(relative_path), header->bytes);
    if (open_segment(cipher, 0, true, first)) return std::optional<std::size_t>(i);
    // Middle segments are full size, so a shorter body is tried only as final.
    if (body >= kSealed && open_segment(cipher, 0, false, first)) {
      return std::optional<std::size_t>(i);
    }
  }
  return std::optional<std::size_t>();
}

[[nodiscard]] std::expected<Located, SealError> locate_with_keys(Source& source,
                                                                 std::span<const SessionKey> keys,
                                                                 std::string_view relative_path,
                                                                 SecretBytes tail = {}) {
  if (keys.empty()) return std::unexpected(SealError::auth());
  // One key: the probe would open segment 0 only to try the same key next.
  if (keys.size() == 1) return locate(source, keys.front(), relative_path, std::move(tail));
  auto chosen = probe_key(source, keys, relative_path);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) return locate(source, keys[**chosen], relative_path, std::move(tail));
  // No key opened segment 0, but a later segment may still open. Each key gets its own locate, and
  // only an Auth error moves on to the next key. The caller's tail buffer is left out because it
  // can be moved into one call only.
  for (const SessionKey& key : keys) {
    auto located = locate(source, key, relative_path);
    if (located || located.error().kind() != SealErrorKind::Auth) return located;
  }
  return std::unexpected(SealError::auth());
}

}  // namespace

class StreamOpener {
 public:
  static MediaReader sealed(File file, Located located) {
    MediaReader reader;
    reader.file_ = std::move(file);
    reader.kind_ = located.header.info.kind;
    reader.format_ = located.header.info.format;
    // Has to come before located.tail is moved out, because total_len reads the tail's size.
    reader.total_len_ = located.total_len();
    reader.unfinished_ = located.unfinished;
    reader.final_index_ = located.final_index;
    reader.tail_ = std::move(located.tail);
    reader.cipher_.emplace(std::move(located.cipher));
    return reader;
  }
};

// The magic is in bytes 0 to 3, the version in 4, the kind in 5 and the salt from 6. A PCM stream
// then has its sample rate at 13, channels at 17 and bits per sample at 19; for kind 0 those bytes
// are not looked at.
std::expected<StreamHeaderInfo, SealError> parse_stream_header(StreamHeaderBytes header) {
  if (std::memcmp(header.data(), "TSS1", 4) != 0) {
    return std::unexpected(SealError::format("no stream magic"));
  }
  if (header[4] != 1)
    return std::unexpected(SealError::format(fmt::format("stream version {}", header[4])));
  if (header[5] == 0) return StreamHeaderInfo{StreamKind::Bytes, std::nullopt};
  if (header[5] == 1) {
    return StreamHeaderInfo{StreamKind::Pcm, PcmFormat{get_be32(&header[13]), get_be16(&header[17]),
                                                       get_be16(&header[19])}};
  }
  return std::unexpected(SealError::format(fmt::format("stream kind {}", header[5])));
}

StreamHeader new_stream_header(const std::optional<PcmFormat>& format) {
  StreamHeader header{};
  std::memcpy(header.data(), "TSS1", 4);
  header[4] = 1;
  header[5] = format ? 1 : 0;
  // The salt is part of the header that the cipher is built from, so two streams with the same key
  // and path still start from different input.
  const auto salt = random_stream_salt();
  std::copy(salt.begin(), salt.end(), header.begin() + 6);
  if (format) {
    put_be32(&header[13], format->sample_rate);
    put_be16(&header[17], format->channels);
    put_be16(&header[19], format->bits_per_sample);
  }
  return header;
}

// Writer.

SessionFileWriter SessionFileWriter::plain(File file) {
  SessionFileWriter writer;
  writer.file_ = std::move(file);
  return writer;
}

std::expected<SessionFileWriter, IoError> SessionFileWriter::plain_wav(File file,
                                                                       const PcmFormat& format) {
  // The sizes are those of a WAV without samples: for a 44-byte header, 44 - 8 = 36. set_wav_sizes
  // puts the real ones in later.
  const WavHeaderBytes header = wav_header_bytes(format, 36, 0);
  if (auto written = file.write_all(header); !written) return std::unexpected(written.error());
  SessionFileWriter writer;
  writer.file_ = std::move(file);
  writer.wav_ = true;
  writer.data_offset_ = kWavHeaderSize;
  return writer;
}

SessionFileWriter::~SessionFileWriter() { release_ref(); }

SessionFileWriter::SessionFileWriter(SessionFileWriter&& other) noexcept
    : file_(std::move(other.file_)),
      cipher_(std::move(other.cipher_)),
      buffer_(std::move(other.buffer_)),
      next_index_(other.next_index_),
      wav_(other.wav_),
      data_offset_(other.data_offset_),
      written_(other.written_),
      held_(std::move(other.held_)) {
  // The moved-from writer must keep no folder reference: its destructor calls release_ref, which
  // would give the same reference back a second time.
  other.cipher_.reset();
  other.held_.reset();
}

SessionFileWriter& SessionFileWriter::operator=(SessionFileWriter&& other) noexcept {
  // Assigning a writer to itself must do nothing, since release_ref would drop the reference it is
  // meant to keep. For any other writer the old reference goes back first, before held_ is
  // overwritten.
  if (this != &other) {
    release_ref();
    file_ = std::move(other.file_);
    cipher_ = std::move(other.cipher_);
    other.cipher_.reset();
    buffer_ = std::move(other.buffer_);
    next_index_ = other.next_index_;
    wav_ = other.wav_;
    data_offset_ = other.data_offset_;
    written_ = other.written_;
    held_ = std::move(other.held_);
    other.held_.reset();
  }
  return *this;
}

void SessionFileWriter::hold_folder_ref(const std::filesystem::path& path) {
  release_ref();
  held_ = acquire_folder_ref(path);
}

void SessionFileWriter::release_ref() {
  if (!held_) return;
  release_folder_ref(*held_);
  held_.reset();
}

// Needs cipher_ to be set. It leaves next_index_ and buffer_ alone; callers change them only once
// the write has succeeded.
std::expected<void, IoError> SessionFileWriter::write_segment(std::uint64_t index, bool final,
                                                              ByteView plaintext) {
  auto segment = seal_segment(*cipher_, index, final, plaintext);
  if (!segment) return std::unexpected(segment.error());
  return file_.write_all(*segment);
}

std::expected<void, IoError> SessionFileWriter::set_wav_sizes() {
  // The RIFF size counts everything after its own first 8 bytes. With data_offset_ 44 and 32000
  // bytes written it is 44 + 32000 - 8 = 32036. The test keeps a sum below 8 from wrapping, and
  // both size fields stop at kU32Max once the file outgrows 32 bits.
  const std::uint64_t riff = data_offset_ + written_ >= 8 ? data_offset_ + written_ - 8 : 0;
  std::uint8_t field[4];
  put_le32(field, static_cast<std::uint32_t>(std::min<std::uint64_t>(riff, kU32Max)));
  if (::pwrite(file_.fd(), field, 4, 4) != 4) return std::unexpected(IoError::from_errno(errno));
  put_le32(field, static_cast<std::uint32_t>(std::min<std::uint64_t>(written_, kU32Max)));
  // The data chunk's size sits in the four bytes before its samples, at offset 40 when they start
  // at 44.
  if (::pwrite(file_.fd(), field, 4, static_cast<off_t>(data_offset_ - 4)) != 4) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::lseek(file_.fd(), static_cast<off_t>(data_offset_ + written_), SEEK_SET) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Runs after a failed write. Its own errors are dropped because the caller is already returning
// the one from the write.
void SessionFileWriter::drop_torn_tail() {
  // A write cut short (a full disk, a file-size limit) leaves part of its
  // bytes; the next write would land after them and shift every sample
  // that follows, or seal a segment where readers look for another. The
  // file goes back to the end of what the writer counts as written.
  const std::uint64_t end = is_sealed() ? segment_offset(next_index_) : data_offset_ + written_;
  (void)file_.truncate(end);
  (void)::lseek(file_.fd(), static_cast<off_t>(end), SEEK_SET);
}

// For a sealed stream this counts the plaintext of whole segments, without header, overhead or
// buffered bytes. With next_index_ at 3 and 100 bytes in buffer_ it gives 3 * kSegmentPlaintext.
std::uint64_t SessionFileWriter::bytes_on_disk() const {
  if (!is_sealed()) return written_;
  return next_index_ * kSegmentPlaintext;
}

std::expected<SessionFileWriter, IoError> create_stream_writer(
    File file, const SecretKey32& key, std::string_view relative_path,
    const std::optional<PcmFormat>& format) {
  const StreamHeader header = new_stream_header(format);
  if (auto written = file.write_all(header); !written) return std::unexpected(written.error());
  SessionFileWriter writer;
  writer.file_ = std::move(file);
  writer.cipher_.emplace(new_segment_cipher(key, bytes_of(relative_path), header));
  writer.buffer_.reserve(kSegmentPlaintext);
  return writer;
}

// In a sealed writer written_ equals next_index_ * kSegmentPlaintext plus the buffered bytes, also
// after a failure. With P for kSegmentPlaintext, P - 10 bytes buffered and 2P + 30 coming in, 10
// bytes complete the buffered segment, two more segments are written directly, and the last 20
// bytes stay in the buffer.
std::expected<void, IoError> writer_write_all(SessionFileWriter& writer, ByteView bytes) {
  if (!writer.is_sealed()) {
    if (auto written = writer.file_.write_all(bytes); !written) {
      writer.drop_torn_tail();
      return written;
    }
    writer.written_ += bytes.size();
    return {};
  }
  std::size_t used = 0;
  if (!writer.buffer_.empty()) {
    const std::size_t buffered = writer.buffer_.size();
    used = std::min(bytes.size(), kSegmentPlaintext - buffered);
    writer.buffer_.append(bytes.first(used));
    if (writer.buffer_.size() == kSegmentPlaintext) {
      if (auto done = writer.write_segment(writer.next_index_, false, writer.buffer_.span());
          !done) {
        // Nothing of this call went in: the buffer is as it was.
        writer.buffer_.resize(buffered);
        writer.drop_torn_tail();
        return done;
      }
      ++writer.next_index_;
      writer.buffer_.clear();
    }
  }
  // buffer_ is empty whenever this loop runs: either it was flushed above or it held nothing. Full
  // segments can therefore be sealed straight from the caller's bytes.
  while (bytes.size() - used >= kSegmentPlaintext) {
    if (auto done =
            writer.write_segment(writer.next_index_, false, bytes.subspan(used, kSegmentPlaintext));
        !done) {
      // What went into whole segments before stays written and counted.
      writer.written_ += used;
      writer.drop_torn_tail();
      return done;
    }
    ++writer.next_index_;
    used += kSegmentPlaintext;
  }
  writer.buffer_.append(bytes.subspan(used));
  writer.written_ += bytes.size();
  return {};
}

// A sealed stream gets its final segment even when buffer_ is empty, because that segment is what
// shows locate that the stream was finished. The writer is taken by value, so on an error return
// its destructor still releases the folder reference.
std::expected<File, IoError> finish_session_file_writer(SessionFileWriter writer) {
  if (writer.is_sealed()) {
    auto done = writer.write_segment(writer.next_index_, true, writer.buffer_.span());
    writer.buffer_.clear();
    if (!done) return std::unexpected(done.error());
  } else if (writer.wav_) {
    if (auto done = writer.set_wav_sizes(); !done) return std::unexpected(done.error());
  }
  writer.release_ref();
  return std::move(writer.file_);
}

std::expected<void, IoError> writer_update_wav_sizes(SessionFileWriter& writer) {
  if (writer.is_sealed() || !writer.wav_) return {};
  return writer.set_wav_sizes();
}

namespace {

// Cuts the file to `length` and puts its offset there, where the next write
// goes.
std::expected<void, IoError> cut_and_seek(const File& file, std::uint64_t length) {
  if (auto cut = file.truncate(length); !cut) return std::unexpected(cut.error());
  if (::lseek(file.fd(), static_cast<off_t>(length), SEEK_SET) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<SessionFileWriter, SealError> reopen_sealed_stream_for_append(
    File file, const SecretKey32& key, std::string_view relative_path) {
  FileSource source(file);
  auto located = locate(source, key, relative_path);
  if (!located) return std::unexpected(located.error());
  // The writer goes on at the final segment's place and writes its
  // plaintext again with the new bytes. A finished stream keeps its final
  // segment on disk until the writer's next segment covers it (that one is
  // never shorter, holding the same plaintext and more), so a writer that
  // dies before then leaves the stream as it was. The torn bytes after the
  // last whole segment of an unfinished stream hold nothing and are cut.
  const std::uint64_t resume = segment_offset(located->final_index);
  if (located->unfinished) {
    if (auto cut = cut_and_seek(file, resume); !cut) {
      return std::unexpected(SealError::io(cut.error()));
    }
  } else if (::lseek(file.fd(), static_cast<off_t>(resume), SEEK_SET) < 0) {
    return std::unexpected(SealError::io(IoError::from_errno(errno)));
  }
  SessionFileWriter writer;
  writer.file_ = std::move(file);
  writer.cipher_.emplace(std::move(located->cipher));
  writer.buffer_.reserve(kSegmentPlaintext);
  writer.next_index_ = located->final_index;
  writer.written_ = located->final_index * kPlain;
  // A tail shorter than a segment only goes back into buffer_, and nothing is written. A full one
  // is sealed at once as a middle segment with the same index. written_ grows by the tail either
  // way: final_index 2 and a 500-byte tail give 2 * kPlain + 500.
  if (auto kept = writer_write_all(writer, located->tail.span()); !kept) {
    return std::unexpected(SealError::io(kept.error()));
  }
  return writer;
}

std::expected<SessionFileWriter, IoError> open_plain_append(File file,
                                                            std::optional<PlainDataChunk> data) {
  SessionFileWriter writer;
  if (data) {
    // Tests for overflow without forming start + length, which would already have wrapped.
    if (data->start > std::numeric_limits<std::uint64_t>::max() - data->length) {
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidInput, "WAV data chunk ends past 2^64"));
    }
    // Whatever follows the data chunk would sit inside the samples once
    // they grow past it.
    if (auto cut = cut_and_seek(file, data->start + data->length); !cut) {
      return std::unexpected(cut.error());
    }
    writer.wav_ = true;
    writer.data_offset_ = data->start;
    writer.written_ = data->length;
  } else {
    // Without a data chunk the whole file counts as written, and the offset is left at its end for
    // the next write.
    const off_t end = ::lseek(file.fd(), 0, SEEK_END);
    if (end < 0) return std::unexpected(IoError::from_errno(errno));
    writer.written_ = static_cast<std::uint64_t>(end);
  }
  writer.file_ = std::move(file);
  return writer;
}

// Gives up the plaintext still in buffer_, less than one segment, and writes no final segment. A
// plain WAV still gets its sizes, so its header matches the samples on disk.
std::expected<File, IoError> close_writer_unfinished(SessionFileWriter writer) {
  writer.buffer_.clear();
  if (!writer.is_sealed() && writer.wav_) {
    if (auto done = writer.set_wav_sizes(); !done) return std::unexpected(done.error());
  }
  writer.release_ref();
  return std::move(writer.file_);
}

std::vector<std::uint8_t> seal_bytes(const SecretKey32& key, std::string_view relative_path,
                                     ByteView plaintext) {
  const StreamHeader header = new_stream_header(std::nullopt);
  const SegmentCipher cipher = new_segment_cipher(key, bytes_of(relative_path), header);
  const std::size_t whole = plaintext.size() / kSegmentPlaintext;
  std::vector<std::uint8_t> out;
  out.reserve(kStreamHeaderSize + kSegmentOverhead + plaintext.size() + kSegmentOverhead * whole);
  out.assign(header.begin(), header.end());
  // Runs whole + 1 times, so there is always a final segment. A plaintext of exactly 2 *
  // kSegmentPlaintext gives middle segments 0 and 1 and an empty final segment 2; an empty
  // plaintext gives just the empty final segment 0.
  for (std::size_t i = 0; i <= whole; ++i) {
    const std::size_t start = i * kSegmentPlaintext;
    const bool final = i == whole;
    const std::size_t size = final ? plaintext.size() - start : kSegmentPlaintext;
    // Past 2^32 segments a buffer is beyond 2^46 bytes, which memory cannot
    // hold, so the index always fits.
    auto segment = seal_segment(cipher, i, final, plaintext.subspan(start, size));
    out.insert(out.end(), segment->begin(), segment->end());
  }
  return out;
}

// Reader.

MediaReader MediaReader::plain(File file, std::uint64_t base, std::uint64_t length,
                               std::optional<PcmFormat> format) {
  MediaReader reader;
  reader.file_ = std::move(file);
  reader.base_ = base;
  reader.total_len_ = length;
  reader.format_ = format;
  reader.kind_ = format ? StreamKind::Pcm : StreamKind::Bytes;
  return reader;
}

// For a stream known only by its header. It is marked unfinished and no segment is read, so the
// cipher is built without the caller's key.
MediaReader MediaReader::empty_sealed(File file, const StreamHeader& header,
                                      std::optional<PcmFormat> format) {
  MediaReader reader;
  reader.file_ = std::move(file);
  reader.format_ = format;
  reader.kind_ = format ? StreamKind::Pcm : StreamKind::Bytes;
  reader.cipher_.emplace(SecretKey32(), std::vector<std::uint8_t>(header.begin(), header.end()));
  reader.unfinished_ = true;
  return reader;
}

std::expected<std::size_t, IoError> MediaReader::read(std::span<std::uint8_t> buffer) {
  // seek_by may leave the position past the end; reading there gives 0, not an error. The check
  // also lets read_plain subtract the position from the length without wrapping.
  if (position_ >= total_len_ || buffer.empty()) return 0;
  return is_sealed() ? read_sealed(buffer) : read_plain(buffer);
}

std::expected<std::size_t, IoError> MediaReader::read_sealed(std::span<std::uint8_t> buffer) {
  const std::uint64_t index = position_ / kPlain;
  const std::uint64_t offset = position_ % kPlain;
  const SecretBytes* segment = &tail_;
  // The final segment was opened when the stream was located, so only middle ones are read from
  // disk. Position 2 * kPlain + 100 with final_index_ 5 means segment 2, offset 100, and reads
  // within that segment reuse cached_.
  if (index != final_index_) {
    if (cached_index_ != index) {
      sealed_.resize(kSealed);
      // Cleared before cached_ is overwritten, so that a failed read or open cannot leave old or
      // partial bytes marked as a valid segment.
      cached_index_.reset();
      auto got = file_.read_at(segment_offset(index), sealed_);
      if (!got) return std::unexpected(got.error());
      if (*got < sealed_.size()) return std::unexpected(unexpected_eof());
      if (!open_segment_into(*cipher_, index, false, sealed_, cached_))
        return std::unexpected(segment_not_authentic());
      cached_index_ = index;
    }
    segment = &cached_;
  }
  if (offset >= segment->size()) return 0;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(segment->size() - offset, buffer.size()));
  std::memcpy(buffer.data(), segment->data() + offset, count);
  position_ += count;
  return count;
}

std::expected<std::size_t, IoError> MediaReader::read_plain(std::span<std::uint8_t> buffer) {
  // The first comparison guards the subtraction, which would wrap after a seek to before the
  // window.
  const bool in_window = position_ >= window_start_ && position_ - window_start_ < window_.size();
  if (!in_window) {
    // Stops at the end of the data, so that whatever follows it in the file is never returned.
    // With total_len_ 100000 and position_ 70000 it asks for 30000 bytes; a base_ of 44 puts that
    // read at 70044.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(total_len_ - position_, kWindowSize));
    window_.resize(want);
    auto got = file_.read_at(base_ + position_, window_);
    if (!got) {
      // The window was already resized for the new read while window_start_ is still the old one.
      // Emptying it makes the next call read again.
      window_.clear();
      return std::unexpected(got.error());
    }
    window_.resize(*got);
    window_start_ = position_;
    // The file ends before the length given to the reader, and this is reported as a normal end.
    if (*got == 0) return 0;
  }
  const std::size_t offset = static_cast<std::size_t>(position_ - window_start_);
  const std::size_t count = std::min(window_.size() - offset, buffer.size());
  std::memcpy(buffer.data(), window_.data() + offset, count);
  position_ += count;
  return count;
}

std::expected<std::uint64_t, IoError> MediaReader::seek_by(std::int64_t offset) {
  std::uint64_t target = 0;
  bool fits = false;
  if (offset < 0) {
    // -(offset + 1) + 1 is the magnitude without overflowing at INT64_MIN.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    fits = back <= position_;
    // May wrap when the move does not fit; the value is then thrown away at the fits test and
    // position_ stays unchanged.
    target = position_ - back;
  } else {
    const std::uint64_t ahead = static_cast<std::uint64_t>(offset);
    fits = ahead <= std::numeric_limits<std::uint64_t>::max() - position_;
    target = position_ + ahead;
  }
  if (!fits) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "seek before the start"));
  }
  position_ = target;
  return target;
}

std::expected<SecretBytes, IoError> read_to_end(MediaReader& reader) {
  SecretBytes out;
  if (reader.total_len() > reader.position()) {
    out.reserve(static_cast<std::size_t>(reader.total_len() - reader.position()));
  }
  std::array<std::uint8_t, kSegmentPlaintext> chunk{};
  while (true) {
    auto got = reader.read(chunk);
    if (!got) {
      // The stack buffer has held plaintext from earlier reads, so it is wiped on this exit as
      // well as on the normal one.
      wipe_bytes(chunk.data(), chunk.size());
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    out.append(std::span<const std::uint8_t>(chunk.data(), *got));
  }
  wipe_bytes(chunk.data(), chunk.size());
  return out;
}

// A cut stream still opens here, with the reader's unfinished_ set and its length ending at the
// last segment that opened. open_sealed_bytes_into refuses such a stream.
std::expected<MediaReader, SealError> open_sealed_stream(File file,
                                                         std::span<const SessionKey> keys,
                                                         std::string_view relative_path) {
  FileSource source(file);
  auto located = locate_with_keys(source, keys, relative_path);
  if (!located) return std::unexpected(located.error());
  return StreamOpener::sealed(std::move(file), std::move(*located));
}

std::expected<std::optional<std::size_t>, SealError> probe_stream_key(
    const File& file, std::span<const SessionKey> keys, std::string_view relative_path) {
  // Returns before the header is read, so with no keys even a malformed file gives an empty result
  // and not an error.
  if (keys.empty()) return std::optional<std::size_t>();
  FileSource source(file);
  return probe_key(source, keys, relative_path);
}

std::expected<MediaReader, SealError> open_stream_with_key(File file, const SecretKey32& key,
                                                           std::string_view relative_path) {
  FileSource source(file);
  auto located = locate(source, key, relative_path);
  if (!located) return std::unexpected(located.error());
  return StreamOpener::sealed(std::move(file), std::move(*located));
}

SealError incomplete_stream_error() {
  return SealError::io(
      IoError::with_message(IoErrorKind::InvalidData, std::string(kSealedIncompleteText)));
}

// buffers.plain holds the whole plaintext on success and is empty after an error, never a part.
// locate has already opened the final segment, so the loop opens only those before it: with
// final_index 2 it appends segments 0 and 1, then the tail.
std::expected<void, SealError> open_sealed_bytes_into(std::span<const SessionKey> keys,
                                                      std::string_view relative_path,
                                                      ByteView sealed,
                                                      OpenedBytesBuffers& buffers) {
  buffers.plain.resize(0);
  MemorySource source(sealed);
  auto located = locate_with_keys(source, keys, relative_path, std::move(buffers.tail));
  if (!located) return std::unexpected(located.error());
  if (located->unfinished) return std::unexpected(incomplete_stream_error());
  buffers.plain.reserve(static_cast<std::size_t>(located->total_len()));
  const auto fail = [&](IoError error) -> std::expected<void, SealError> {
    buffers.plain.resize(0);
    return std::unexpected(SealError::io(std::move(error)));
  };
  for (std::uint64_t i = 0; i < located->final_index; ++i) {
    const std::uint64_t offset = segment_offset(i);
    if (offset + kSealed > sealed.size()) return fail(unexpected_eof());
    if (!open_segment_into(located->cipher, i, false,
                           sealed.subspan(static_cast<std::size_t>(offset), kSealed),
                           buffers.segment))
      return fail(segment_not_authentic());
    buffers.plain.append(buffers.segment.span());
  }
  buffers.plain.append(located->tail.span());
  buffers.segment.resize(0);
  located->tail.resize(0);
  // Hands the buffer that was moved into locate back to the caller, so the next call can open into
  // it again.
  buffers.tail = std::move(located->tail);
  return {};
}

std::expected<SecretBytes, SealError> open_sealed_bytes(std::span<const SessionKey> keys,
                                                        std::string_view relative_path,
                                                        ByteView sealed) {
  OpenedBytesBuffers buffers;
  if (auto opened = open_sealed_bytes_into(keys, relative_path, sealed, buffers); !opened)
    return std::unexpected(opened.error());
  return std::move(buffers.plain);
}

}  // namespace tamsu::sealfile
