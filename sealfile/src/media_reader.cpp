#include "tamsu/sealfile/media_reader.hpp"

#include <cstring>

#include <fmt/format.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

// The largest file that is a header and a first segment cut short.
constexpr std::uint64_t kTornLimit = kStreamHeaderSize + kSegmentSealed - 1;

bool read_exact_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto got = file.read_at(offset, out);
  return got && *got == out.size();
}

std::uint32_t le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
         (std::uint32_t{in[3]} << 24);
}

std::uint16_t le16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// A recording stopped while its first segment was being written: no key can
// authenticate it, and it holds no whole segment of audio to give back.
std::optional<MediaReader> torn_audio_reader(File& file) {
  StreamHeader header{};
  if (!read_exact_at(file, 0, header)) return std::nullopt;
  auto info = parse_stream_header(header);
  if (!info || info->kind != StreamKind::Pcm) return std::nullopt;
  auto size = file.size();
  if (!size || *size <= kStreamHeaderSize || *size > kTornLimit) return std::nullopt;
  return MediaReader::empty_sealed(std::move(file), header, info->format);
}

}  // namespace

std::expected<std::variant<WavInfo, NotWav>, IoError> probe_wav_file(const File& file) {
  auto file_size = file.size();
  if (!file_size) return std::unexpected(file_size.error());
  const std::uint64_t size = *file_size;
  std::uint8_t riff[12];
  if (size < sizeof riff || !read_exact_at(file, 0, riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return NotWav{};
  }
  std::optional<PcmFormat> format;
  std::uint64_t offset = sizeof riff;
  while (offset + 8 <= size) {
    std::uint8_t chunk[8];
    if (!read_exact_at(file, offset, chunk)) return NotWav{};
    const std::uint64_t chunk_size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !format) {
      std::uint8_t fmt_bytes[16];
      if (chunk_size < 16 || !read_exact_at(file, offset + 8, fmt_bytes)) return NotWav{};
      format = PcmFormat{le32(fmt_bytes + 4), le16(fmt_bytes + 2), le16(fmt_bytes + 14)};
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return NotWav{};
      const std::uint64_t data_offset = offset + 8;
      const std::uint64_t room = size > data_offset ? size - data_offset : 0;
      return WavInfo{*format, data_offset, std::min(chunk_size, room)};
    }
    offset += 8 + chunk_size + (chunk_size & 1);
  }
  return NotWav{};
}

std::expected<MediaReader, IoError> open_media_reader(const fs::path& path) {
  auto sniffed = sniff_file_kind(path);
  if (!sniffed) return std::unexpected(sniffed.error());
  File file = std::move(sniffed->file);

  if (sniffed->kind == syncsafe::FileKind::Plain) {
    auto probed = probe_wav_file(file);
    if (!probed) return std::unexpected(probed.error().at(path));
    if (const auto* wav = std::get_if<WavInfo>(&*probed)) {
      return MediaReader::plain(std::move(file), wav->data_offset, wav->data_len, wav->format);
    }
    auto size = file.size();
    if (!size) return std::unexpected(size.error().at(path));
    return MediaReader::plain(std::move(file), 0, *size, std::nullopt);
  }
  if (sniffed->kind == syncsafe::FileKind::SealedRecord) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidData, fmt::format("not a stream: {}", path.string()), path));
  }

  auto where = syncsafe::session_folder_of(path);
  if (!where) return std::unexpected(sealed_outside_session_error(path));
  auto reader = open_session_stream(where->folder, file, where->relative);
  if (reader) return std::move(*reader);
  // Only with the folder's own key in hand does a failure to authenticate
  // mean a torn first segment; with a wrong or missing key it would turn
  // someone else's audio into silence.
  if (reader.error().kind() == SealErrorKind::Auth &&
      sealing_state().session_key_for_folder(where->folder)) {
    if (auto empty = torn_audio_reader(file)) return std::move(*empty);
  }
  return std::unexpected(io_error_from_seal_error(reader.error()).at(path));
}

}  // namespace tamsu::sealfile
