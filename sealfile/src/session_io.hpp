// Shared by the readers of session files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {

// The plaintext of a whole sealed stream of the folder held in memory: the
// folder's key first, then the candidate keys; the key lookup's error when
// it failed and no candidate opened the stream either.
[[nodiscard]] std::expected<SecretBytes, SealError> open_session_stream_bytes(
    const std::filesystem::path& folder, std::string_view relative, ByteView sealed);
// The same into the caller's buffers (`buffers.plain`).
[[nodiscard]] std::expected<void, SealError> open_session_stream_bytes_into(
    const std::filesystem::path& folder, std::string_view relative, ByteView sealed,
    OpenedBytesBuffers& buffers);

// Fills `out` from the offset without moving the file's position; false at
// the end of the file or on a read error (interrupted reads are repeated).
bool pread_exact(const syncsafe::File& file, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace tamsu::sealfile
