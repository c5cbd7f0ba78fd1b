// Session audio as a seekable byte source, the same for every storage
// form: a sealed stream's plaintext (decrypted a segment at a time), a
// plain WAV file's data chunk, or any other plain file whole. The reader
// carries the PCM format from the stream header or the WAV format chunk
// (scan_wav_header),
// so sealed PCM (which has no WAV header) decodes like a WAV file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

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

// How many unfinished sealed streams this process has read as empty audio
// (each is also warned about, naming the file), in all and in one session
// folder.
std::uint64_t torn_streams_read_as_silence();
std::uint64_t torn_streams_read_as_silence(const std::filesystem::path& folder);

// Told of each unfinished sealed stream read as empty audio, on the thread
// that opened it and after its warning: the session folder, the file's
// path inside it, and the folder's count so far. One for the process; an
// empty one removes it. The layers that keep a session's metrics set it.
using TornStreamObserver = std::function<void(const std::filesystem::path& folder,
                                              std::string_view relative, std::uint64_t in_folder)>;
void set_torn_stream_observer(TornStreamObserver observer);

}  // namespace tamsu::sealfile
