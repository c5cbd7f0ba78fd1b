// The steps re-wrapping, re-keying and re-sealing share: what is remembered
// of a source to notice a change behind the folder's lock, digests, the
// folder flush after a rename, and the copy-and-check of a stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "copy_hooks.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

using Sha256Digest = std::array<std::uint8_t, 32>;

// What re-keying remembers of its source to notice a change made behind the
// folder's lock.
struct FileSnapshot {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileSnapshot&) const = default;
};
[[nodiscard]] std::expected<FileSnapshot, syncsafe::IoError> snapshot_of(
    const syncsafe::File& file);

// SHA-256 of an open file's bytes from its position to its end.
[[nodiscard]] std::expected<Sha256Digest, syncsafe::IoError> sha256_of_file(syncsafe::File& file);
// SHA-256 of a reader's plaintext from its position to its end.
[[nodiscard]] std::expected<Sha256Digest, syncsafe::IoError> sha256_of_stream(MediaReader& reader);
// True only when the file still has the snapshot's size and modification
// time (to the nanosecond) and its bytes still have the digest; false on any
// error.
bool file_unchanged_with_digest(const std::filesystem::path& path, const FileSnapshot& snapshot,
                                const Sha256Digest& digest);
// Flushes the folder holding the path, so a rename into it survives a power
// loss. Nothing for a path without a file name or a parent folder.
[[nodiscard]] std::expected<void, syncsafe::IoError> sync_parent_dir(
    const std::filesystem::path& path);
// InvalidInput "not sealed: {source} -> {target}".
syncsafe::IoError not_sealed_error(const std::filesystem::path& source,
                                   const std::filesystem::path& target);

// The stream copying steps of the two operations.
enum class CopyOutcome { Replaced, NotReplaced };
struct RekeyCopy {
  MediaReader& source;
  std::filesystem::path temp;
  const SessionKey& key;
  std::string_view relative;
  std::filesystem::path source_path;
  FileSnapshot snapshot;
  Sha256Digest raw_digest{};
  const CopyHooks* hooks = nullptr;
};
// NotReplaced when the source changed; the caller removes the temporary
// file after NotReplaced or an error.
[[nodiscard]] std::expected<CopyOutcome, syncsafe::IoError> copy_for_rekey(const RekeyCopy& copy);

struct ResealCopy {
  MediaReader& source;
  std::filesystem::path temp;
  const SessionKey& key;
  std::string_view relative;  // the target's
  std::filesystem::path target;
  const CopyHooks* hooks = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // stops the copy between pieces
};
// The caller removes the temporary file after an error.
[[nodiscard]] std::expected<void, syncsafe::IoError> copy_for_reseal(const ResealCopy& copy);

}  // namespace tamsu::sealfile
