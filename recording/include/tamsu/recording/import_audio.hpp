// Audio that did not come from the recorder (a file the user imports, a
// phone's chunks, old recordings a migration converts) decoded to mono
// floats and conditioned to the recorder's 16 kHz mono 16-bit form, with a
// short verdict on its quality.
//
//   auto audio = decode_audio_file(path);   // ConditionedAudio or AudioImportError
//   if (!audio) return show(audio.error().to_string());
//   write the track from audio->samples; report audio->quality_note, ...
//
// Only local bytes are read, by the demuxers of the formats listed below
// (ADTS AAC, FLAC, MP4/M4A, MP3, WAV, Ogg) and the decoders of AAC, ALAC,
// FLAC, MP3, Opus, PCM and Vorbis; anything else, a playlist or a file that
// points elsewhere included, is refused. Files over 2 GiB and audio over
// 8 hours are refused too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

// Mono samples at the decoded track's rate (16000 when it declares none):
// the rate of its first frames; a part of the stream at another rate (a
// chained Ogg file, MP3 files joined end to end) is converted to it.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};

// The recorder's form: 16 kHz mono 16-bit.
struct ConditionedAudio {
  std::vector<std::int16_t> samples;
  // Empty when nothing is wrong; else "source audio looks rough ({})".
  std::string quality_note;
  float duration_secs = 0;
  bool quality_ok = false;
};

class AudioImportError {
 public:
  enum class Kind : std::uint8_t { Io, Decode, NoAudio, NotAFile };

  // "io: {}"
  static AudioImportError io(syncsafe::IoError error);
  // "could not decode this audio (unsupported or corrupt file): {}"
  static AudioImportError decode(std::string text);
  // "the file contains no audio"
  static AudioImportError no_audio();
  // "only a file can be imported, and this is {what}": a named pipe, a
  // folder, a device or a socket, refused before anything is read from it.
  static AudioImportError not_a_file(std::string what);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const syncsafe::IoError& io_error() const { return io_error_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::NoAudio;
  std::string text_;
  syncsafe::IoError io_error_;
};

// Where the decoder reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buffer.size() bytes from the position; 0 at the end.
  [[nodiscard]] virtual std::expected<std::size_t, syncsafe::IoError> read(
      std::span<std::uint8_t> buffer) = 0;
  // Moves to an absolute position.
  [[nodiscard]] virtual std::expected<void, syncsafe::IoError> seek(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
};

// The text after the last dot of the path's last component, when there is
// one that is not the component's first character and it is UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path);

// Opens the file (with the retries of durable file access) and decodes it.
// Anything but a regular file (after links) is refused as NotAFile before
// it is opened or read: a named pipe would hold the import until another
// program wrote to it, a device would never end.
[[nodiscard]] std::expected<DecodedAudio, AudioImportError> open_and_decode_audio(
    const std::filesystem::path& path);
// Decodes the first audio track. AAC alone is trimmed for the encoder's
// priming: by the iTunSMPB tag when it has one, else by 2112 samples; the
// decoder's own trimming is off, so nothing is cut twice. Opus is the one
// codec the decoder trims itself, by the pre-skip and end the stream
// states. NoAudio only for
// a file that is one of the formats by its bytes and holds no samples;
// damage without a sample kept, or bytes that only the name's reader
// took, are refused as undecodable.
[[nodiscard]] std::expected<DecodedAudio, AudioImportError> decode_audio_stream(
    ByteSource& source, const std::optional<std::string>& hint);
// Decoded and conditioned in one pass: the decoded samples go through the
// resampler as they come, so the track is never held at its own rate (15
// minutes at 48 kHz would be 173 MB of floats); a part at another rate
// goes through a resampler of its own, so every part keeps its length and
// pitch. For a stream of one rate the result is sample for sample
// condition_imported_audio(decode_audio_stream(...)).
[[nodiscard]] std::expected<ConditionedAudio, AudioImportError> decode_conditioned_stream(
    ByteSource& source, const std::optional<std::string>& hint);
// decode_conditioned_stream over the file or the bytes.
[[nodiscard]] std::expected<ConditionedAudio, AudioImportError> decode_audio_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<ConditionedAudio, AudioImportError> decode_audio_bytes(
    std::span<const std::uint8_t> bytes, const std::optional<std::string>& hint);
// To 16 kHz mono 16-bit, exactly round(n × 16000 / rate) samples, with the
// quality notes "very quiet", "clipping/distortion" and "low source sample
// rate", in that order.
ConditionedAudio condition_imported_audio(const DecodedAudio& audio);

// The priming delay and total length an iTunSMPB value states: the second
// and fourth of its whitespace-separated hexadecimal fields (a total of 0
// is none); nothing when a field does not parse or there are fewer than
// four.
struct GaplessInfo {
  std::uint64_t delay = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const GaplessInfo&) const = default;
};
std::optional<GaplessInfo> parse_itunsmpb(std::string_view value);

}  // namespace tamsu::recording
