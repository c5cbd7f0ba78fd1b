// The session-file reads and writes the assistant's parts share: sealed or
// plain alike, whole files through the sealing layer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/assistant/context.hpp"
#include "tamsu/recording/session_locks.hpp"

namespace tamsu::assistant {

// While no content key is held, the folder's own key must be had (cached
// or unwrapped): VaultLocked otherwise, before anything is read.
[[nodiscard]] Result<void> require_folder_key(sealfile::SealingState& sealing,
                                              const std::filesystem::path& folder);

// The file's plaintext; none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, syncsafe::IoError> read_session_text(
    const std::filesystem::path& path);

// Replaces the file whole (atomic; sealed in a sealed session); Io when it
// fails.
[[nodiscard]] Result<void> write_session_text(const std::filesystem::path& path,
                                              std::string_view text);

// Held across every read-modify-write of the session's summary files
// (`summary.json`, `summary.md`, `chapters.json`), never across a model
// request: the folder's manifest lock, the one lock of a session's record
// files. Not re-entrant.
[[nodiscard]] recording::SessionLock lock_summary_files(const std::filesystem::path& folder);

// Where a test may step in: while the summary files' lock is held, between
// the read of a read-modify-write and its write ("read"), and once a
// generation has the model's answer, before it takes the lock ("answered").
void summary_step(std::string_view step);

// The current time in whole Unix seconds (0 before 1970).
std::int64_t now_unix_seconds(const profile::AppState& state);

}  // namespace tamsu::assistant
