// The sealed stream: the at-rest form of every session file written whole or
// as a stream (recorded audio, manifests). A 24-byte header, then segments
// of at most 16384 plaintext bytes, each sealed by itself, so a file can be
// written as it grows, read from any position, and read back up to its last
// whole segment when the writer died.
//
//   offset  width  field
//   0       4      "TSS1"
//   4       1      version 1
//   5       1      kind: 0 bytes, 1 PCM audio
//   6       7      random, fresh per stream
//   13      4      sample rate (kind 1, else 0), big-endian
//   17      2      channels (kind 1, else 0), big-endian
//   19      2      bits per sample (kind 1, else 0), big-endian
//   21      3      zero
//   24      ...    segment i at 24 + i * 16412: nonce, ciphertext, tag
//
// Every segment but the last holds 16384 bytes; the last (the final
// segment, marked in its associated data) holds 0 to 16383, and readers
// accept a full one too. A stream without a final segment is unfinished.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

// The texts of the InvalidData errors of a damaged sealed file: a segment
// that does not authenticate, a stream whose end was torn off.
inline constexpr std::string_view kSegmentNotAuthenticText = "sealed segment did not authenticate";
inline constexpr std::string_view kSealedIncompleteText = "sealed file is incomplete";

inline constexpr std::size_t kSegmentPlaintext = 16384;
inline constexpr std::size_t kSegmentSealed = kSegmentPlaintext + kSegmentOverhead;  // 16412

// Raw PCM samples of a kind-1 stream carry no container header; a reader
// that needs WAV builds one from these.
struct PcmFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  bool operator==(const PcmFormat&) const = default;
};

enum class StreamKind : std::uint8_t { Bytes = 0, Pcm = 1 };

struct StreamHeaderInfo {
  StreamKind kind = StreamKind::Bytes;
  std::optional<PcmFormat> format;  // kind Pcm only
};

using StreamHeader = std::array<std::uint8_t, kStreamHeaderSize>;

// "TSS1" sealed stream, "TSR1" sealed record file, anything else (fewer
// than four bytes too) plain.
inline syncsafe::FileKind sniff_sealed_kind(ByteView first_bytes) {
  return syncsafe::kind_of_first_bytes(first_bytes);
}

// Format "no stream magic", "stream version {}" or "stream kind {}". The
// random, reserved and (kind 0) format bytes are bound by the associated
// data instead of being checked.
[[nodiscard]] std::expected<StreamHeaderInfo, SealError> parse_stream_header(
    StreamHeaderBytes header);
// A fresh header: kind Pcm with a format, Bytes without.
StreamHeader new_stream_header(const std::optional<PcmFormat>& format);

// Where a plain WAV file's sample data lies: its first byte and length.
struct PlainDataChunk {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Writes a session file: a sealed stream, or a plain file (a WAV file whose
// sizes are set on finishing, when it holds audio). Owns its file; its
// plaintext buffer is wiped whenever it empties and when it goes. Dropping
// a writer unfinished leaves a stream without its final segment, which
// readers take as unfinished.
class SessionFileWriter {
 public:
  // A plain file written as it comes.
  static SessionFileWriter plain(syncsafe::File file);
  // A plain WAV file: writes the 44-byte header, sizes set on finishing.
  [[nodiscard]] static std::expected<SessionFileWriter, syncsafe::IoError> plain_wav(
      syncsafe::File file, const PcmFormat& format);

  ~SessionFileWriter();
  SessionFileWriter(SessionFileWriter&& other) noexcept;
  SessionFileWriter& operator=(SessionFileWriter&& other) noexcept;
  SessionFileWriter(const SessionFileWriter&) = delete;
  SessionFileWriter& operator=(const SessionFileWriter&) = delete;

  bool is_sealed() const { return cipher_.has_value(); }
  // Registers the path in folder_refs() until the writer is finished,
  // closed or dropped (one path per writer; a second replaces the first).
  void hold_folder_ref(const std::filesystem::path& path);
  const std::optional<std::filesystem::path>& held_path() const { return held_; }
  // Plain: the data bytes written so far. Sealed: the plaintext bytes.
  std::uint64_t bytes_written() const { return written_; }
  // Of those, what the file holds now: a sealed stream's buffered
  // plaintext reaches it only with its segment (or the final one).
  std::uint64_t bytes_on_disk() const;

 private:
  friend std::expected<SessionFileWriter, syncsafe::IoError> create_stream_writer(
      syncsafe::File file, const SecretKey32& key, std::string_view relative_path,
      const std::optional<PcmFormat>& format);
  friend std::expected<void, syncsafe::IoError> writer_write_all(SessionFileWriter& writer,
                                                                 ByteView bytes);
  friend std::expected<syncsafe::File, syncsafe::IoError> finish_session_file_writer(
      SessionFileWriter writer);
  friend std::expected<syncsafe::File, syncsafe::IoError> close_writer_unfinished(
      SessionFileWriter writer);
  friend std::expected<void, syncsafe::IoError> writer_update_wav_sizes(SessionFileWriter& writer);
  friend std::expected<SessionFileWriter, SealError> reopen_sealed_stream_for_append(
      syncsafe::File file, const SecretKey32& key, std::string_view relative_path);
  friend std::expected<SessionFileWriter, syncsafe::IoError> open_plain_append(
      syncsafe::File file, std::optional<PlainDataChunk> data_chunk);

  SessionFileWriter() = default;
  [[nodiscard]] std::expected<void, syncsafe::IoError> write_segment(std::uint64_t index,
                                                                     bool final,
                                                                     ByteView plaintext);
  [[nodiscard]] std::expected<void, syncsafe::IoError> set_wav_sizes();
  void drop_torn_tail();
  void release_ref();

  syncsafe::File file_;
  std::optional<SegmentCipher> cipher_;
  SecretBytes buffer_;  // sealed: pending plaintext, under 16384 bytes
  std::uint64_t next_index_ = 0;
  bool wav_ = false;
  std::uint64_t data_offset_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::filesystem::path> held_;
};

// Writes the header at once. On failure the file is closed.
[[nodiscard]] std::expected<SessionFileWriter, syncsafe::IoError> create_stream_writer(
    syncsafe::File file, const SecretKey32& key, std::string_view relative_path,
    const std::optional<PcmFormat>& format);
// Whole 16384-byte segments go out as soon as they fill; large writes are
// sealed straight from the caller's bytes. Past 2^32 segments: Other,
// "sealed stream exceeds its segment count". A write that fails (a full
// disk) leaves nothing of itself in the file, but for whole segments it
// sealed before the failure, which bytes_written() then counts: the file
// ends where the counted bytes end, and the next write goes on from there.
[[nodiscard]] std::expected<void, syncsafe::IoError> writer_write_all(SessionFileWriter& writer,
                                                                      ByteView bytes);
// Sealed: writes the final segment (possibly empty). Plain WAV: sets the
// RIFF and data sizes. Releases the held path; gives the file back.
[[nodiscard]] std::expected<syncsafe::File, syncsafe::IoError> finish_session_file_writer(
    SessionFileWriter writer);
// A plain WAV file's RIFF and data sizes brought up to what was written,
// so a copy taken now (or the file left by a crash) is a valid WAV file;
// the next write continues at the end of the data. Nothing for other
// writers.
[[nodiscard]] std::expected<void, syncsafe::IoError> writer_update_wav_sizes(
    SessionFileWriter& writer);
// A stream written before, opened again to take more at its end; the file
// must be open for reading and writing (not in append mode). A finished
// stream's final segment, whose plaintext the writer takes back (a full one
// is sealed again as a middle segment), stays on disk until the writer's
// next segment covers it, so a writer that dies first leaves the stream as
// it was; a cut or damaged end is cut off after the last whole segment, as
// a reader would stop there.
// bytes_written() counts the plaintext the stream already held. Errors: the
// opening's (Auth when the key does not open it), and I/O errors of cutting.
[[nodiscard]] std::expected<SessionFileWriter, SealError> reopen_sealed_stream_for_append(
    syncsafe::File file, const SecretKey32& key, std::string_view relative_path);
// A plain file opened again to append (open for reading and writing, not in
// append mode, since the WAV sizes are written in place). With a data chunk
// the file is cut to the chunk's end, which the writer then keeps in the
// header (writer_update_wav_sizes); without one, writing goes on at the end
// and no header is kept. A chunk whose end overflows: InvalidInput.
[[nodiscard]] std::expected<SessionFileWriter, syncsafe::IoError> open_plain_append(
    syncsafe::File file, std::optional<PlainDataChunk> data_chunk);
// As finish, without the final segment: what is buffered is dropped, so the
// stream stays unfinished (copies of unfinished streams).
[[nodiscard]] std::expected<syncsafe::File, syncsafe::IoError> close_writer_unfinished(
    SessionFileWriter writer);

// A whole finished kind-0 stream, byte for byte what the writer makes.
std::vector<std::uint8_t> seal_bytes(const SecretKey32& key, std::string_view relative_path,
                                     ByteView plaintext);

// A readable, seekable view of a session file's content: a sealed stream's
// plaintext, decrypted a segment at a time (the final segment kept, one
// other cached), or a byte range of a plain file read through a window.
// Used by one thread at a time; plaintext is wiped when replaced or
// released.
class MediaReader {
 public:
  // A plain reader over [base, base + length) of the file.
  static MediaReader plain(syncsafe::File file, std::uint64_t base, std::uint64_t length,
                           std::optional<PcmFormat> format);
  // A sealed reader with no content (an audio file whose first segment was
  // torn): every read gives 0.
  static MediaReader empty_sealed(syncsafe::File file, const StreamHeader& header,
                                  std::optional<PcmFormat> format);

  MediaReader(MediaReader&&) noexcept = default;
  MediaReader& operator=(MediaReader&&) noexcept = default;
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  bool is_sealed() const { return cipher_.has_value(); }
  StreamKind kind() const { return kind_; }
  const std::optional<PcmFormat>& format() const { return format_; }
  std::uint64_t total_len() const { return total_len_; }
  std::uint64_t position() const { return position_; }
  // A sealed stream without its final segment (the writer never finished,
  // or the end was torn off); it reads up to its last whole segment.
  bool unfinished() const { return unfinished_; }

  // Up to buffer.size() bytes from the position, never across a segment
  // boundary; 0 at or past the end. A segment that does not authenticate:
  // InvalidData "sealed segment did not authenticate" (the reader stays
  // usable); a file shrunk since opening: UnexpectedEof.
  [[nodiscard]] std::expected<std::size_t, syncsafe::IoError> read(std::span<std::uint8_t> buffer);
  // Any position; reads at or past the end give 0.
  void seek_to(std::uint64_t position) { position_ = position; }
  // Moves by a signed offset; a target before 0 (or past 2^64) fails with
  // InvalidInput "seek before the start" and leaves the position.
  [[nodiscard]] std::expected<std::uint64_t, syncsafe::IoError> seek_by(std::int64_t offset);

 private:
  friend class StreamOpener;
  MediaReader() = default;

  [[nodiscard]] std::expected<std::size_t, syncsafe::IoError> read_sealed(
      std::span<std::uint8_t> buffer);
  [[nodiscard]] std::expected<std::size_t, syncsafe::IoError> read_plain(
      std::span<std::uint8_t> buffer);

  syncsafe::File file_;
  StreamKind kind_ = StreamKind::Bytes;
  std::optional<PcmFormat> format_;
  std::uint64_t total_len_ = 0;
  std::uint64_t position_ = 0;
  bool unfinished_ = false;
  // Sealed form.
  std::optional<SegmentCipher> cipher_;
  std::uint64_t final_index_ = 0;
  SecretBytes tail_;
  std::optional<std::uint64_t> cached_index_;
  SecretBytes cached_;
  std::vector<std::uint8_t> sealed_;  // the segment being opened, ciphertext only
  // Plain form.
  std::uint64_t base_ = 0;
  std::uint64_t window_start_ = 0;
  std::vector<std::uint8_t> window_;
};

[[nodiscard]] inline std::expected<std::size_t, syncsafe::IoError> read_sealed_stream(
    MediaReader& reader, std::span<std::uint8_t> buffer) {
  return reader.read(buffer);
}
// Everything from the position to the end.
[[nodiscard]] std::expected<SecretBytes, syncsafe::IoError> read_to_end(MediaReader& reader);

// Opens with the first key that fits: a probe of segment 0 picks the key,
// else the first key whose whole opening succeeds. A header error ends the
// open at once; no key (or an empty list) gives Auth. Takes the file and
// closes it on failure; a caller that keeps its own handle passes a
// duplicate.
[[nodiscard]] std::expected<MediaReader, SealError> open_sealed_stream(
    syncsafe::File file, std::span<const SessionKey> keys, std::string_view relative_path);
// Which of the keys opens the stream's first segment (as final, or as a
// middle one when a whole segment is there); none when no key does. A
// stream with an empty body answers the first key. Header errors are
// errors. Reads through the file's descriptor without moving its offset.
[[nodiscard]] std::expected<std::optional<std::size_t>, SealError> probe_stream_key(
    const syncsafe::File& file, std::span<const SessionKey> keys, std::string_view relative_path);
[[nodiscard]] std::expected<MediaReader, SealError> open_stream_with_key(
    syncsafe::File file, const SecretKey32& key, std::string_view relative_path);
// The whole plaintext of a sealed stream held in memory, by the same rules.
// A stream that is not finished (its final segment missing or torn) fails
// with an Io error of kind InvalidData, "sealed file is incomplete": a whole
// file read never hands back part of a file as if it were all of it.
[[nodiscard]] std::expected<SecretBytes, SealError> open_sealed_bytes(
    std::span<const SessionKey> keys, std::string_view relative_path, ByteView sealed);
// The buffers a reader of many files keeps between them: once grown, a
// file opens with no locked allocation of its own, none per segment.
struct OpenedBytesBuffers {
  SecretBytes plain;  // the last file's plaintext
  SecretBytes segment;
  SecretBytes tail;
};
// The same into `buffers.plain`; on a failure it holds nothing.
[[nodiscard]] std::expected<void, SealError> open_sealed_bytes_into(
    std::span<const SessionKey> keys, std::string_view relative_path, ByteView sealed,
    OpenedBytesBuffers& buffers);

// The error open_sealed_bytes gives for an unfinished stream.
SealError incomplete_stream_error();

}  // namespace tamsu::sealfile
