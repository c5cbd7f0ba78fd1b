// File operations of the profile, each run under the retry policy of
// retry.hpp. Whole files are replaced through a temporary sibling so a
// reader never meets a half-written file; files are created 0600 and
// folders 0700, since the profile holds a user's private recordings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"
#include "tamsu/syncsafe/retry.hpp"

namespace tamsu::syncsafe {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// The same bytes seen as text, or text seen as bytes, without a copy.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A regular file, following links; false for anything that cannot be
// examined.
inline bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// An open file descriptor, closed when the handle goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  // Closes now, reporting what close(2) says.
  [[nodiscard]] std::expected<void, IoError> close();

  // Writes every byte, repeating writes cut short by a signal; a write that
  // takes nothing fails with WriteZero.
  [[nodiscard]] std::expected<void, IoError> write_all(ByteView bytes);
  // Reads up to buffer.size() bytes, fewer only at the end of the file;
  // returns how many arrived.
  [[nodiscard]] std::expected<std::size_t, IoError> read_up_to(std::span<std::uint8_t> buffer);
  // The same at a position, leaving the file's own offset alone, so a
  // reader and the file's owner never disturb each other.
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) const;
  // The size in bytes now.
  [[nodiscard]] std::expected<std::uint64_t, IoError> size() const;
  // Cuts (or extends) the file to `length` bytes, repeating a call cut
  // short by a signal; the file's offset is left where it was.
  [[nodiscard]] std::expected<void, IoError> truncate(std::uint64_t length) const;
  // Flushes data and metadata to stable storage.
  [[nodiscard]] std::expected<void, IoError> sync();

 private:
  int fd_ = -1;
};

// What a file holds, told by its first four bytes.
enum class FileKind { SealedStream, SealedRecord, Plain };

// "TSS1" a sealed stream, "TSR1" a sealed record file, anything else (or
// fewer than four bytes) plain.
FileKind kind_of_first_bytes(ByteView first_bytes);

// The target's name followed by ".tmp.{pid}.{counter}", in the target's
// folder; the counter is process-wide, so no two calls share a name.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);
// Whether a file name is a temporary one: temp_sibling_path's (".tmp.{digits}.
// {digits}" at its end), any name ending in ".tmp", or a file-sync tool's
// (".syncthing." or "~syncthing~" and more).
bool is_temp_name(std::string_view name);

// Replaces the target by a temporary sibling and a rename. On any failure
// the target keeps its old content and the sibling is removed. The target's
// folder must exist.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                                        ByteView bytes,
                                                        Sleeper& sleeper = system_sleeper());
// As write_atomic, and the new content and the rename reach stable storage
// before it returns (the file is synced, then its folder).
[[nodiscard]] std::expected<void, IoError> write_atomic_synced(const std::filesystem::path& target,
                                                               ByteView bytes,
                                                               Sleeper& sleeper = system_sleeper());
// Whether a write of `target` that reported `error` is made all the same,
// as `in_place` tells from what the file now holds: its rename may have
// landed with only the folder's flush after it failing, and every reader
// then finds the change. A caller told it failed would make the change
// again (a second copy, a retry refused by the first, a step redone); a
// made one is logged as a warning naming the file.
[[nodiscard]] bool made_though_failed(const std::filesystem::path& target, std::string_view error,
                                      const std::function<bool()>& in_place);
// As write_atomic_synced, and a failed write whose target reads back as
// `bytes` is made (made_though_failed): for a change the user or a later
// step would otherwise repeat. Where a later write must wait for this one
// to last, the plain write_atomic_synced is the one.
[[nodiscard]] std::expected<void, IoError> write_atomic_synced_or_in_place(
    const std::filesystem::path& target, ByteView bytes, Sleeper& sleeper = system_sleeper());
// Calls `work(i)` for every i below `count`, in any order and on any
// threads, and returns when all are done; `work` does not throw. A caller
// that has a pool of threads hands one in; empty means in order, here.
using ForEachIndex =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;
void for_each_index(const ForEachIndex& spread, std::size_t count,
                    const std::function<void(std::size_t)>& work);

// One file of a batch for write_atomic_synced_all.
struct AtomicWrite {
  std::filesystem::path target;
  ByteView bytes;
  // Replaces its target only when the write before it in the batch did
  // (else it fails with that write's error): a copy that must never hold
  // what its file does not.
  bool after_previous = false;
};
// write_atomic_synced for each target, the waits for the disk shared by the
// batch: every temporary sibling is written and flushed, then all are
// renamed in order, then each folder is flushed once. The writes, flushes
// and folder flushes are spread over `spread`'s threads (so `sleeper` must
// then take calls from several threads); the renames stay on this thread.
// One result per write, in order; a success has reached stable storage, a
// failure keeps its target's old content (unless only its folder's flush
// failed) and does not stop the others.
[[nodiscard]] std::vector<std::expected<void, IoError>> write_atomic_synced_all(
    std::span<const AtomicWrite> writes, Sleeper& sleeper = system_sleeper(),
    const ForEachIndex& spread = {});
// Writes the target in place: readers may see it empty or partial while it
// runs or after it fails. Only for caches that can be rebuilt.
[[nodiscard]] std::expected<void, IoError> write_retrying(const std::filesystem::path& target,
                                                          ByteView bytes,
                                                          Sleeper& sleeper = system_sleeper());

[[nodiscard]] std::expected<Bytes, IoError> read_retrying(const std::filesystem::path& path,
                                                          Sleeper& sleeper = system_sleeper());
// As read_retrying; bytes that are not UTF-8 give InvalidData.
[[nodiscard]] std::expected<std::string, IoError> read_to_string_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
[[nodiscard]] std::expected<File, IoError> open_retrying(const std::filesystem::path& path,
                                                         Sleeper& sleeper = system_sleeper());
// As open_retrying, without waiting for a writer: the open of a named pipe
// returns at once instead of blocking until another program opens it, so
// the caller can look at what it opened (fstat) before it reads.
[[nodiscard]] std::expected<File, IoError> open_without_waiting_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
// Write-only, created when absent, truncated when present.
[[nodiscard]] std::expected<File, IoError> create_file_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());

struct AppendFile {
  File file;
  FileKind kind = FileKind::Plain;
};
// Read and append, created when absent; the kind comes from the first bytes.
[[nodiscard]] std::expected<AppendFile, IoError> open_append_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
// Read and write an existing file, not in append mode, so positioned writes
// (a header's sizes) land where they are aimed.
[[nodiscard]] std::expected<File, IoError> open_read_write_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
[[nodiscard]] std::expected<void, IoError> remove_file_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
// Removes a folder and everything beneath it; a symbolic link is removed
// itself, never what it points to.
[[nodiscard]] std::expected<void, IoError> remove_dir_all_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());
[[nodiscard]] std::expected<void, IoError> rename_retrying(const std::filesystem::path& from,
                                                           const std::filesystem::path& to,
                                                           Sleeper& sleeper = system_sleeper());
// The same, only while nothing has the name `to`: where a plain rename
// would replace an entry there (an empty folder, which another writer may
// have just made to fill), this fails with AlreadyExists.
[[nodiscard]] std::expected<void, IoError> rename_new_retrying(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               Sleeper& sleeper = system_sleeper());
// Sets aside a damaged file whose bytes were `read` as
// "{name}.corrupt-{unix_seconds}" beside it, with "-2", "-3", ... after it
// when a file of that name is there already, so an older kept copy is never
// replaced; the kept copy's path. A writer may have replaced the file since
// (having set the bad one aside itself): the rename then took a good file
// away, so it goes back, unless yet another file has taken the place, which
// is newer still; either way an error ("replaced while being set aside").
[[nodiscard]] std::expected<std::filesystem::path, IoError> keep_aside(
    const std::filesystem::path& path, std::int64_t unix_seconds, const Bytes& read);
// Swaps two existing entries in one step: each name then holds what the
// other held, with no moment where either name is missing.
[[nodiscard]] std::expected<void, IoError> exchange_retrying(const std::filesystem::path& first,
                                                             const std::filesystem::path& second,
                                                             Sleeper& sleeper = system_sleeper());
// Flushes a folder's entries to stable storage, so renames and removals in
// it survive a power loss.
[[nodiscard]] std::expected<void, IoError> sync_folder_retrying(
    const std::filesystem::path& folder, Sleeper& sleeper = system_sleeper());
// Creates the folder and its missing parents; an existing folder is fine.
[[nodiscard]] std::expected<void, IoError> create_dir_all_retrying(
    const std::filesystem::path& path, Sleeper& sleeper = system_sleeper());

struct NextChunkRequest {
  // Indexes of the chunks the session already has, in any order.
  std::span<const std::uint32_t> chunk_indexes;
  // The folder of the chunk with an index (the recorder's own layout).
  std::function<std::filesystem::path(std::uint32_t)> chunk_dir;
};

struct NextChunkDir {
  std::uint32_t index = 0;
  std::filesystem::path dir;
};

// Creates the folder of the recording's next chunk: one past the largest
// index, or further on when that folder already exists, so a chunk never
// shares a folder with an older one; the new folder's entry is flushed
// before it returns. Running out of indexes is an error.
// The error's path names the folder that could not be made.
[[nodiscard]] std::expected<NextChunkDir, IoError> create_next_chunk_dir(
    const NextChunkRequest& request, Sleeper& sleeper = system_sleeper());

}  // namespace tamsu::syncsafe
