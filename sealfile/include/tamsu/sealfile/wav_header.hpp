// WAV headers of session audio, read without decoding a sample. One reader
// serves every caller: the media reader (a plain WAV file's sample data as a
// raw stream), the recorder's chunk measurements, the denoiser and the
// sample readers built on top.
//
//   if (auto frames = read_wav_header(dir / "chunks/0001/mic.wav")) ...  // plain or sealed
//
//   auto stream = WavStream::open(path);         // the file as a WAV reader sees it
//   auto header = read_wav_stream_header(*stream);
//   // stream now stands at the first sample; header->data_len bytes follow
//
// A sealed stream of raw samples (a session track) has no RIFF header on
// disk; it is presented behind a canonical 44-byte header built from the
// format in its stream header, so it reads like the plain file it replaces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

inline constexpr std::size_t kWavHeaderSize = 44;
using WavHeaderBytes = std::array<std::uint8_t, kWavHeaderSize>;

// The canonical header of integer PCM (format tag 1): block align =
// ceil(bits / 8) × channels, byte rate = rate × block align.
WavHeaderBytes wav_header_bytes(const PcmFormat& format, std::uint32_t riff_size,
                                std::uint32_t data_size);

// What `scan_wav_header` learns of a plain file: the format kept from the
// "fmt " chunk and where the sample data lies.
struct WavFacts {
  PcmFormat format;
  std::uint64_t data_offset = 0;  // first byte of the "data" chunk's body
  std::uint64_t data_len = 0;     // declared size, cut to what the file holds
  bool operator==(const WavFacts&) const = default;
};

// Walks the RIFF chunks of an open plain file (odd sizes padded, the RIFF
// size not checked) up to "data". Nothing when the file is no usable WAV:
// short, no "RIFF"/"WAVE", a "fmt " under 16 bytes, "data" before "fmt ", a
// read failure while walking. A failing seek is the I/O error.
[[nodiscard]] std::expected<std::optional<WavFacts>, syncsafe::IoError> scan_wav_header(
    const syncsafe::File& file);

// Where a plain file that is to grow keeps its samples: the walk of
// scan_wav_header, as open_plain_append takes it.
[[nodiscard]] std::expected<std::optional<WavFacts>, syncsafe::IoError> probe_wav_data_chunk(
    const syncsafe::File& file);

// The bytes of a session WAV file as a WAV reader sees them: a plain file
// from its first byte; a sealed raw-sample stream behind a canonical header
// whose data size is its length cut to whole blocks (at most 4,294,967,259
// bytes, also cut to whole blocks) and whose RIFF size is that plus 36; any
// other sealed stream's plaintext as it stands.
class WavStream {
 public:
  // Errors: those of open_media_reader ("not a stream: {}" for a sealed
  // record file, a locked or missing key, ...) and of opening the file.
  [[nodiscard]] static std::expected<WavStream, syncsafe::IoError> open(
      const std::filesystem::path& path);

  // Up to buffer.size() bytes; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, syncsafe::IoError> read(std::span<std::uint8_t> buffer);
  // Reads until the buffer is full or the stream ends; the bytes read.
  [[nodiscard]] std::expected<std::size_t, syncsafe::IoError> read_up_to(
      std::span<std::uint8_t> buffer);
  // Fills the buffer; false when the stream ends first.
  [[nodiscard]] std::expected<bool, syncsafe::IoError> read_exact(std::span<std::uint8_t> buffer);
  // Moves past `count` bytes; reads past the end give 0.
  void skip(std::uint64_t count);
  // The bytes left from the position to the end as the stream stood when
  // opened: a bound on what a read can give, whatever a header claims.
  std::uint64_t remaining() const;
  // Whether the file is a sealed stream.
  bool is_sealed() const { return reader_.is_sealed(); }

 private:
  explicit WavStream(MediaReader reader) : reader_(std::move(reader)) {}

  MediaReader reader_;
  std::optional<WavHeaderBytes> prefix_;
  std::size_t prefix_used_ = 0;
};

// A WAV header as the strict reader accepts it.
struct WavHeader {
  std::uint16_t format_tag = 1;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
  bool is_float = false;         // IEEE float samples (tag 3, or the extensible float sub-format)
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;  // block align ÷ channels
  std::uint64_t data_len = 0;          // as declared
  std::uint64_t frames = 0;            // data_len ÷ bytes per sample ÷ channels
};

// Reads the header up to the "data" chunk's body, where it leaves the
// stream. The rules: "RIFF", size, "WAVE"; chunks walked (unpadded) until
// "data", with "fmt " before it; channels ≠ 0; bytes per sample (block
// align ÷ channels) below 8192 and holding the bits; block align × rate =
// byte rate; bits a non-zero multiple of 8; tag 1 (a fmt chunk of 16, 18 or
// 40 bytes, the last two with 8, 16 or 24 bits only), 3 (32 bits) or 0xFFFE
// (a 22-byte extension naming PCM or IEEE float); a data size that is whole
// frames. The error is a message for the user ("no RIFF tag found", ...);
// I/O errors of the stream come as their display.
[[nodiscard]] std::expected<WavHeader, std::string> read_wav_stream_header(WavStream& stream);

// The number of sample frames a session WAV file (plain or sealed) holds by
// its header, or nothing when it cannot be read as a WAV for any reason.
// The declared size is not compared with the file's length.
std::optional<std::uint64_t> read_wav_header(const std::filesystem::path& path);

}  // namespace tamsu::sealfile
