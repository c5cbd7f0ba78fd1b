// Shared by the whole-file and record-file readers of session files.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

// The plaintext of a whole sealed stream of the folder held in memory: the
// folder's key first, then the candidate keys; the key lookup's error when
// it failed and no candidate opened the stream either.
[[nodiscard]] std::expected<SecretBytes, SealError> open_session_stream_bytes(
    const std::filesystem::path& folder, std::string_view relative, ByteView sealed);

}  // namespace tamsu::sealfile
