/*
 * Appends 16-bit samples to one WAV file per chunk, plain or sealed, and keeps every sample at the
 * index it was asked for. route_live_aec_output cuts a run along the spans and hands the pieces to
 * write_frames, which switches files on a new chunk index, pads a gap with zeros and drops what
 * the file already holds. open_chunk continues an existing regular file through reopen and
 * otherwise creates one. Writes set dirty_, flush patches the sizes and clears it, and close gives
 * up the writer so that a later write opens the file again.
 */
#include "live_aec_file.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "stages.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::live {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

// Thirty minutes of silence is the most a write fills in before its
// samples; a larger gap means the offsets are wrong, not that time passed.
constexpr std::uint64_t kMaxGapSamples = 28'800'000;
// In bytes, and even, so a piece of silence ends on a sample boundary: 8192 bytes are 4096
// samples.
constexpr std::size_t kZeroPiece = 8192;
// Shorter than a sealed stream's header: a file cut off while it was made.
constexpr std::uint64_t kStubBytes = 24;

// 16 kHz, mono, 16 bits. The divisions and multiplications by 2 in write_frames and the 30-minute
// limit in samples depend on this format.
constexpr sealfile::PcmFormat kFormat{16000, 1, 16};

IoError not_appendable(const fs::path& path) {
  return IoError::with_message(IoErrorKind::InvalidData,
                               fmt::format("not an appendable stream: {}", path.string()), path);
}

// WAV stores PCM samples low byte first, whatever the host's byte order. Going through uint16_t
// makes the shift work on the bit pattern: -2 is 0xFFFE and becomes FE, FF.
std::vector<std::uint8_t> little_endian(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(value);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

// An existing file opened to grow, or none when it is to be made anew.
std::expected<std::optional<sealfile::SessionFileWriter>, IoError> reopen(const fs::path& path) {
  // Taken before the file is opened and held until the function returns, so the size, the kind and
  // the append position are all determined under it. It can come back empty: plain files are still
  // appended to then, sealed ones are refused.
  auto lock = sealfile::lock_session_for_path(path);
  auto file = syncsafe::open_read_write_retrying(path);
  if (!file) return std::unexpected(file.error().at(path));
  auto size = file->size();
  if (!size) return std::unexpected(size.error().at(path));
  std::array<std::uint8_t, 4> first{};
  std::size_t got = 0;
  // A file of fewer than four bytes leaves `got` at 0, and the sniffing below sees an empty span.
  if (*size >= first.size()) {
    auto read = file->read_at(0, first);
    if (!read) return std::unexpected(read.error().at(path));
    got = *read;
  }
  const auto kind = sealfile::sniff_sealed_kind(std::span(first.data(), got));
  if (kind == syncsafe::FileKind::SealedRecord) return std::unexpected(not_appendable(path));
  if (kind == syncsafe::FileKind::SealedStream) {
    // Continuing a sealed stream takes both the session lock and the session's key; lacking either
    // is an error, so the existing file is not replaced by a new one.
    if (!lock) return std::unexpected(not_appendable(path));
    auto context = sealfile::session_cipher_for_path(path);
    if (!context) return std::unexpected(context.error());
    if (!*context) return std::unexpected(not_appendable(path));
    auto writer = sealfile::reopen_sealed_stream_for_append(std::move(*file), (*context)->key,
                                                            (*context)->relative);
    if (!writer)
      return std::unexpected(sealfile::io_error_from_seal_error(writer.error()).at(path));
    return std::optional(std::move(*writer));
  }
  // The empty optional is not a failure: it tells open_chunk to create the file afresh. Without a
  // lock a short file goes on to the WAV probe instead.
  if (lock && *size < kStubBytes) return std::optional<sealfile::SessionFileWriter>();
  auto chunk = sealfile::probe_wav_data_chunk(*file);
  if (!chunk) return std::unexpected(chunk.error().at(path));
  std::optional<sealfile::PlainDataChunk> data;
  if (*chunk) data = sealfile::PlainDataChunk{(*chunk)->data_offset, (*chunk)->data_len};
  auto writer = sealfile::open_plain_append(std::move(*file), data);
  if (!writer) return std::unexpected(writer.error().at(path));
  return std::optional(std::move(*writer));
}

}  // namespace

LiveAecFile::LiveAecFile(fs::path session_dir) : session_dir_(std::move(session_dir)) {}

LiveAecFile::~LiveAecFile() { close(); }

fs::path LiveAecFile::chunk_path(std::uint32_t chunk_index) const {
  return records::chunk_dir_path(session_dir_, chunk_index) / std::string(kLiveAecFileName);
}

std::expected<void, IoError> LiveAecFile::open_chunk(std::uint32_t chunk_index) {
  const fs::path path = chunk_path(chunk_index);
  std::optional<sealfile::SessionFileWriter> writer;
  // With an error code symlink_status does not throw; a missing file simply has another type and
  // falls through to creation.
  std::error_code ec;
  // A symbolic link is no regular file: it is replaced, never followed.
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
    auto reopened = reopen(path);
    // An existing file that cannot be continued ends the open here, before the creation below
    // could replace it.
    if (!reopened) return std::unexpected(reopened.error());
    writer = std::move(*reopened);
  }
  if (!writer) {
    auto created = sealfile::create_session_file_locked(path, path, kFormat);
    if (!created) return std::unexpected(created.error());
    writer = std::move(*created);
  }
  writer->hold_folder_ref(path);
  // Set last, so a failed open leaves no writer and the next write_frames tries again.
  writer_ = std::move(writer);
  chunk_index_ = chunk_index;
  return {};
}

std::expected<void, IoError> LiveAecFile::write_frames(std::uint32_t chunk_index,
                                                       std::uint64_t offset,
                                                       std::span<const std::int16_t> samples) {
  if (writer_ && chunk_index_ != chunk_index) close();
  if (!writer_) {
    if (auto opened = open_chunk(chunk_index); !opened) return opened;
  }
  // In samples, including those a reopened file held before.
  const std::uint64_t length = writer_->bytes_written() / 2;
  if (offset > length) {
    const std::uint64_t gap = offset - length;
    // Checked before anything is written, so a refused offset leaves the file's length as it was.
    // Exactly 28,800,000 samples still pass.
    if (gap > kMaxGapSamples) {
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidInput,
                                fmt::format("offset {} is {} samples past the end", offset, gap)));
    }
    static const std::vector<std::uint8_t> zeros(kZeroPiece, 0);
    // Counts bytes: a gap of 5000 samples is 10000 bytes, written as 8192 and then 1808. dirty_ is
    // set per piece, so if a later piece fails, flush still records the silence already written.
    for (std::uint64_t left = gap * 2; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroPiece));
      if (auto written = sealfile::writer_write_all(*writer_, std::span(zeros).first(piece));
          !written) {
        return written;
      }
      dirty_ = true;
      left -= piece;
    }
  }
  // A file is never overwritten: what it holds already stays.
  const std::uint64_t held = length > offset ? length - offset : 0;
  // With 700 samples in the file, 300 at offset 500 have 200 held and the last 100 are written; at
  // offset 100, 600 are held and nothing is. After a filled gap `held` is 0.
  if (held >= samples.size()) return {};
  const auto bytes = little_endian(samples.subspan(static_cast<std::size_t>(held)));
  if (auto written = sealfile::writer_write_all(*writer_, bytes); !written) return written;
  dirty_ = true;
  return {};
}

std::expected<void, IoError> LiveAecFile::flush() {
  if (!writer_ || !dirty_) return {};
  // Returning before dirty_ is cleared is what lets the next flush retry.
  if (auto patched = sealfile::writer_update_wav_sizes(*writer_); !patched) return patched;
  dirty_ = false;
  return {};
}

void LiveAecFile::close() {
  dirty_ = false;
  if (!writer_) return;
  // The writer is moved out and the member reset before finishing, so even a failed finish leaves
  // is_open() false and the next write opens the file again.
  sealfile::SessionFileWriter writer = std::move(*writer_);
  writer_.reset();
  auto finished = sealfile::finish_session_file_writer(std::move(writer));
  if (!finished) {
    TAMSU_WARN("recording::live_aec_wav", "live AEC mic: close chunk {}: {}", chunk_index_,
               finished.error().display());
  }
}

std::expected<void, IoError> route_live_aec_output(std::deque<ChunkSpan>& spans,
                                                   std::uint64_t position,
                                                   std::span<const std::int16_t> samples,
                                                   LiveAecFile& file) {
  const std::uint64_t end = position + samples.size();
  std::expected<void, IoError> result;
  for (const ChunkSpan& span : spans) {
    // Relies on the spans being in rising order of position: none after this one can overlap the
    // run either.
    if (span.position >= end) break;
    const std::uint64_t from = std::max(position, span.position);
    const std::uint64_t to = std::min(span.position + span.length, end);
    // A span that ends before the run begins is passed over; this also keeps the unsigned `to -
    // from` below from wrapping.
    if (from >= to) continue;
    // For a span at 1000 stored from offset 50, a run starting at 1100 is written from offset 50 +
    // 100 = 150.
    auto written = file.write_frames(span.chunk_index, span.offset + (from - span.position),
                                     samples.subspan(static_cast<std::size_t>(from - position),
                                                     static_cast<std::size_t>(to - from)));
    if (!written) result = std::move(written);
  }
  while (!spans.empty() && end >= spans.front().position + spans.front().length) spans.pop_front();
  // Spans are dropped by position alone, even if their write failed, so a failed piece is not
  // tried again. A span the run covers in part stays for the next run: one of 1000..1400 survives
  // a run ending at 1160.
  return result;
}

}  // namespace tamsu::live
