// Session audio as a seekable byte source, the same for every storage
// form: a sealed stream's plaintext (decrypted a segment at a time), a
// plain WAV file's data chunk, or any other plain file whole. The reader
// carries the PCM format from the stream header or the WAV format chunk,
// so sealed PCM (which has no WAV header) decodes like a WAV file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <variant>

#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

struct WavInfo {
  PcmFormat format;               // from the first "fmt " chunk
  std::uint64_t data_offset = 0;  // first byte of the "data" chunk
  std::uint64_t data_len = 0;     // the chunk's size, cut to the file
};
struct NotWav {};

// Walks the RIFF chunks of an open file. Anything that is not a well-formed
// WAV file (short, no "RIFF"/"WAVE", a "fmt " under 16 bytes, "data" before
// "fmt ", a read failure while walking) is NotWav; a failed size lookup is
// the I/O error.
[[nodiscard]] std::expected<std::variant<WavInfo, NotWav>, syncsafe::IoError> probe_wav_file(
    const syncsafe::File& file);

// No lock is taken; a file still being written reads as it was at the
// open, unfinished. A sealed stream cut by a crash opens and reads to its
// last whole segment (unfinished()). Errors: InvalidData "not a stream:
// {path}" for a sealed record file, "sealed file outside a session: {path}"
// for a sealed stream outside every session, InvalidData when no key opens
// the stream, PermissionDenied when the content key is locked or missing.
// An audio stream whose first segment was torn (header, then fewer than
// 16412 bytes no key opens) opens empty, but only when the folder's own key
// is known: with a wrong or missing key it is an error, never silent
// empty audio.
[[nodiscard]] std::expected<MediaReader, syncsafe::IoError> open_media_reader(
    const std::filesystem::path& path);

}  // namespace tamsu::sealfile
