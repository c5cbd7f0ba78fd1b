/*
 * Reads, writes, renames and removes files through Linux system calls, turning a failed call into
 * an IoError. The public functions wrap single-attempt helpers such as open_file,
 * write_whole_file, read_once and sync_folder in with_retries, so such a helper must be able to
 * start over after a failure part way. Replacing a file goes through a temporary sibling: it is
 * written, flushed if asked for, renamed onto the target, and then the folder is flushed; the
 * order is what keeps the target whole. Helpers that see just a descriptor return errors without a
 * path, and callers that know the path add it with `at`.
 */
#include "tamsu/syncsafe/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fault_hook.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "temp_names.hpp"

namespace tamsu::syncsafe {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamsu::syncsafe";
// Owner-only access for new files and, below, new folders. The process's umask can narrow these
// modes further but not widen them.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Reads errno, so it has to come straight after the failed call, before another call can overwrite
// the number.
IoError last_os_error(const fs::path& path) { return IoError::from_errno(errno, path); }

// The kernel takes a path up to its first zero byte, so a path holding one
// would name some other file.
[[nodiscard]] std::expected<const char*, IoError> c_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte", path));
  }
  // The pointer is into the path's own storage: the caller's path must outlive it and stay
  // unchanged while it is used.
  return text.c_str();
}

// O_CLOEXEC keeps the descriptor out of programs this process starts. The mode counts only when
// the flags hold O_CREAT and the file is new.
[[nodiscard]] std::expected<File, IoError> open_file(const fs::path& path, int flags) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  const int fd = ::open(*name, flags | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(last_os_error(path));
  return File(fd);
}

// The kernel may take fewer bytes than offered: if 10 are offered and 4 taken, the next call
// offers the 6 from offset 4. After an error, the bytes already taken stay in the file.
[[nodiscard]] std::expected<void, IoError> write_fully(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before a byte was taken, so the same range is offered again without using up
      // one of the caller's retries.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error({}));
    }
    // Taking nothing without an error would leave `done` where it is and the loop would never end.
    if (n == 0) {
      return std::unexpected(
          IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The file created or emptied and the bytes written, not yet flushed; the
// caller flushes it when `step` is Write.
[[nodiscard]] std::expected<File, IoError> write_into_new_file(const fs::path& path, ByteView bytes,
                                                               detail::FileStep step) {
  // Asked before the open, so an injected failure leaves an existing file as it was instead of
  // emptied.
  if (auto fault = detail::injected_fault(step, path)) return std::unexpected(*fault);
  // O_TRUNC is what makes a retry possible: bytes left by an attempt that failed half way are
  // dropped before the new ones go in.
  auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  // Its fault, if any, was the step's above.
  if (auto written = write_fully(file->fd(), bytes); !written) {
    return std::unexpected(written.error());
  }
  return file;
}

[[nodiscard]] std::expected<void, IoError> write_whole_file(const fs::path& path, ByteView bytes,
                                                            bool synced) {
  auto file = write_into_new_file(
      path, bytes, synced ? detail::FileStep::Write : detail::FileStep::UnsyncedWrite);
  if (!file) return std::unexpected(file.error());
  // The flush needs the open descriptor, so it comes before the close. On an early return the
  // File's destructor closes it.
  if (synced) {
    if (auto flushed = file->sync(); !flushed) return flushed;
  }
  // The close is checked too, since a file system may report a delayed write error only there.
  return file->close();
}

void remove_quietly(const fs::path& path) {
  // unlink would stop at the zero byte: for "a", a zero byte and "b" it would remove the unrelated
  // file "a".
  if (path.native().find('\0') != std::string::npos) return;
  ::unlink(path.c_str());
}

[[nodiscard]] std::expected<void, IoError> sync_folder(const fs::path& folder) {
  auto dir = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  if (auto flushed = dir->sync(); !flushed) return flushed;
  // Asked after the flush, so an injector sees the folder's entries once they have been flushed,
  // and a failure it returns leaves them in place.
  if (auto fault = detail::injected_fault(detail::FileStep::FolderSync, folder))
    return std::unexpected(*fault);
  return dir->close();
}

fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare name such as "notes.json" has an empty parent, which cannot be opened; its folder is
  // the current one.
  if (parent.empty()) return ".";
  return parent;
}

[[nodiscard]] std::expected<void, IoError> replace_atomically(const fs::path& target,
                                                              ByteView bytes, bool synced,
                                                              Sleeper& sleeper) {
  // One name serves all attempts: each retry empties and refills the same sibling, and one unlink
  // is enough to clean up.
  const fs::path temp = temp_sibling_path(target);
  auto written = with_retries([&] { return write_whole_file(temp, bytes, synced); }, sleeper);
  if (!written) {
    remove_quietly(temp);
    // The error is renamed to the target, since the sibling's name would mean nothing to the
    // caller.
    return std::unexpected(written.error().at(target));
  }
  auto renamed = rename_retrying(temp, target, sleeper);
  if (!renamed) {
    remove_quietly(temp);
    return std::unexpected(renamed.error().at(target));
  }
  // The target holds the new bytes from here on. An error from the folder flush below therefore
  // means "replaced, but perhaps not durable", not "left as it was".
  if (!synced) return {};
  // The rename lives in the folder's entries: without this a power loss can
  // bring back the old file, or no file at all for a new one.
  return with_retries([&] { return sync_folder(folder_of(target)); }, sleeper);
}

// Tries the deepest folder first, so an existing parent costs one mkdir. With only "a" present,
// "a/b/c" fails with ENOENT, the recursion makes "a/b", and the second mkdir makes "c".
[[nodiscard]] std::expected<void, IoError> create_dir_all_once(const fs::path& path) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  if (path.empty()) return {};
  if (::mkdir(*name, kDirMode) == 0) return {};
  // Kept at once, because the stat below may change errno.
  const int code = errno;
  if (code == EEXIST) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as the folder; a plain file of that name
    // keeps the EEXIST error.
    if (::stat(*name, &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(IoError::from_errno(code, path));
  }
  if (code != ENOENT) return std::unexpected(IoError::from_errno(code, path));
  const fs::path parent = path.parent_path();
  // Ends the recursion: a one-part relative path has no parent, and the root is its own parent.
  if (parent.empty() || parent == path) return std::unexpected(IoError::from_errno(code, path));
  if (auto made = create_dir_all_once(parent); !made) return made;
  if (::mkdir(*name, kDirMode) == 0) return {};
  // Another thread or process may have made the folder since the first mkdir, which is as good as
  // having made it here.
  if (errno == EEXIST) {
    struct stat info {};
    if (::stat(*name, &info) == 0 && S_ISDIR(info.st_mode)) return {};
    // The stat may have overwritten errno, and last_os_error below must report the mkdir's
    // failure.
    errno = EEXIST;
  }
  return std::unexpected(last_os_error(path));
}

// Removes a folder with all it holds, or just the link when `path` is itself a link. A missing
// path is an error, and so is a plain file. What a failed attempt already removed stays removed,
// so a retry goes on with the rest.
[[nodiscard]] std::expected<void, IoError> remove_tree_once(const fs::path& path) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  struct stat info {};
  // lstat looks at the link itself; stat would look through it, and the folder it points to would
  // be emptied.
  if (::lstat(*name, &info) != 0) return std::unexpected(last_os_error(path));
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(*name) != 0) return std::unexpected(last_os_error(path));
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, path));
  // A writer that does not hold the caller's locks (a keep-alive's status
  // file, an encoder's temporary file) can still create an entry after the
  // pass has gone by: the folder is then not empty at the end, and one more
  // pass takes what came, rather than leave the folder half emptied.
  constexpr int kPasses = 4;
  for (int pass = 1;; ++pass) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // The entries are listed in full before the first one is removed, so the removals cannot
    // disturb the iteration.
    for (fs::directory_iterator at(path, ec), end; !ec && at != end; at.increment(ec))
      entries.push_back(at->path());
    if (ec) return std::unexpected(IoError::from_errno(ec.value(), path));
    // remove_all never follows a symbolic link it meets inside the tree.
    for (const fs::path& entry : entries) {
      // An entry that has vanished since the listing is no error to remove_all, so a second
      // remover at work does not fail this pass.
      fs::remove_all(entry, ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value(), path));
    }
    (void)detail::injected_fault(detail::FileStep::FolderRemoval, path);
    if (::rmdir(*name) == 0) return {};
    const int code = errno;
    // Systems may report a folder that is not empty with either number. The fourth pass returns
    // that error instead of going round again; other errors end the loop at once.
    if ((code != ENOTEMPTY && code != EEXIST) || pass == kPasses)
      return std::unexpected(IoError::from_errno(code, path));
  }
}

// Calls `read_some(into, length, done)` (a read or pread) until the buffer
// is full or the file ends; a call cut short by a signal is repeated.
template <typename ReadSome>
[[nodiscard]] std::expected<std::size_t, IoError> read_fully(std::span<std::uint8_t> buffer,
                                                             ReadSome&& read_some) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = read_some(buffer.data() + done, buffer.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error({}));
    }
    // The end of the file is no error: the caller learns of it from a count smaller than its
    // buffer.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

[[nodiscard]] std::expected<Bytes, IoError> read_once(const fs::path& path) {
  if (auto fault = detail::injected_fault(detail::FileStep::Read, path)) {
    return std::unexpected(*fault);
  }
  auto file = open_file(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  Bytes bytes;
  // Only a hint for the buffer: the file may still grow or shrink.
  if (auto size = file->size(); size && *size > 0) bytes.reserve(static_cast<std::size_t>(*size));
  std::uint8_t chunk[16384];
  while (true) {
    auto got = file->read_up_to(chunk);
    if (!got) return std::unexpected(got.error().at(path));
    // `*got` is the length actually read, so the stale tail of the chunk is never copied.
    bytes.insert(bytes.end(), chunk, chunk + *got);
    // A short chunk means the end. A file of 20000 bytes gives 16384 and then 3616; one of exactly
    // 16384 needs a second round that reads 0.
    if (*got < sizeof chunk) return bytes;
  }
}

}  // namespace

// A close error is lost here; a writer that needs to know of it calls close() first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a File onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The caller owns the descriptor from here on and has to close it.
int File::release() { return std::exchange(fd_, -1); }

std::expected<void, IoError> File::close() {
  // The descriptor is forgotten before the close, so neither a second close() nor the destructor
  // can close that number again. Closing a File that holds none succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR; closing
  // again could close a descriptor another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error({}));
  return {};
}

std::expected<void, IoError> File::write_all(ByteView bytes) {
  if (auto fault = detail::injected_append_fault(fd_)) return std::unexpected(*fault);
  return write_fully(fd_, bytes);
}

// Reads from the current position and moves it on. Less than a full buffer is returned only at the
// end of the file.
std::expected<std::size_t, IoError> File::read_up_to(std::span<std::uint8_t> buffer) {
  return read_fully(buffer, [&](std::uint8_t* into, std::size_t length, std::size_t) {
    return ::read(fd_, into, length);
  });
}

std::expected<std::size_t, IoError> File::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer) const {
  // pread leaves the file's position alone. `done` moves the offset past what has arrived: if a
  // read at 100 brings 30 bytes, the next one starts at 130.
  return read_fully(buffer, [&](std::uint8_t* into, std::size_t length, std::size_t done) {
    return ::pread(fd_, into, length, static_cast<off_t>(offset + done));
  });
}

std::expected<std::uint64_t, IoError> File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_os_error({}));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, IoError> File::truncate(std::uint64_t length) const {
  // A larger length would not fit off_t and could turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "file too large"));
  }
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error({}));
  }
  return {};
}

std::expected<void, IoError> File::sync() {
  if (auto fault = detail::injected_append_fault(fd_, detail::FileStep::Sync))
    return std::unexpected(*fault);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error({}));
  }
  return {};
}

FileKind kind_of_first_bytes(ByteView first_bytes) {
  // An empty file, or one cut off inside its marker, counts as Plain.
  if (first_bytes.size() < 4) return FileKind::Plain;
  if (std::memcmp(first_bytes.data(), "TSS1", 4) == 0) return FileKind::SealedStream;
  if (std::memcmp(first_bytes.data(), "TSR1", 4) == 0) return FileKind::SealedRecord;
  return FileKind::Plain;
}

// Tests for this program's own siblings, then names ending in ".tmp", then a file-sync tool's two
// prefixes. The bare ".tmp" and the bare prefixes count as well.
bool is_temp_name(std::string_view name) {
  if (detail::temp_sibling_pid_digits(name)) return true;
  if (name.size() >= 4 && name.ends_with(".tmp")) return true;
  return name.size() >= 11 && (name.starts_with(".syncthing.") || name.starts_with("~syncthing~"));
}

// Gives a new name on each call, in the target's own folder because a rename cannot cross file
// systems. The process id keeps running processes apart and the counter keeps calls within one
// apart: "notes.json" may become "notes.json.tmp.4242.0".
fs::path temp_sibling_path(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: the number only has to be unique and guards no other data.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const std::string suffix = fmt::format(".tmp.{}.{}", ::getpid(), n);

  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // Such a target has no name to extend ("/" or ".."), so the sibling is put inside it under the
  // suffix alone.
  if (name.empty() || name == "." || name == "..") return target / suffix;
  // A name near the file system's limit of 255 bytes would leave no room
  // for the suffix: the sibling then carries only the name's start, cut at
  // a character's start, and its own suffix keeps it apart from others.
  constexpr std::size_t kNameMax = 255;
  if (name.size() + suffix.size() <= kNameMax) return fs::path(text + suffix);
  // With the 11-byte suffix ".tmp.4242.0" there is room for 244 bytes of the name. A 250-byte name
  // is cut to 244, or a little less when the cut would split a character.
  const std::string_view kept = common::utf8_prefix_within(name, kNameMax - suffix.size());
  return fs::path(text.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(kept) +
                  suffix);
}

std::expected<void, IoError> write_atomic(const fs::path& target, ByteView bytes,
                                          Sleeper& sleeper) {
  return replace_atomically(target, bytes, false, sleeper);
}

std::expected<void, IoError> write_atomic_synced(const fs::path& target, ByteView bytes,
                                                 Sleeper& sleeper) {
  return replace_atomically(target, bytes, true, sleeper);
}

// Calls `in_place` once, after a failure. True means the failure can be passed over, and it is
// logged here; false means it stands and nothing is logged.
bool made_though_failed(const fs::path& target, std::string_view error,
                        const std::function<bool()>& in_place) {
  if (!in_place()) return false;
  TAMSU_WARN(kTarget, "syncsafe: {} is in place though {}",
             common::utf8_lossy(target.filename().string()), error);
  return true;
}

std::expected<void, IoError> write_atomic_synced_or_in_place(const fs::path& target, ByteView bytes,
                                                             Sleeper& sleeper) {
  auto written = write_atomic_synced(target, bytes, sleeper);
  if (written) return {};
  const bool made = made_though_failed(target, written.error().display(), [&] {
    // Success here means the target now reads back as exactly `bytes`, whoever wrote them; it does
    // not say that the folder was flushed. If the read fails the target counts as not in place,
    // and the first error is returned.
    auto now = read_retrying(target, sleeper);
    return now && std::ranges::equal(*now, bytes);
  });
  if (made) return {};
  return written;
}

// `spread` must have finished every index before it returns: the callers' work uses their local
// variables by reference, and the next step reads its results.
void for_each_index(const ForEachIndex& spread, std::size_t count,
                    const std::function<void(std::size_t)>& work) {
  if (spread) {
    spread(count, work);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) work(i);
}

std::vector<std::expected<void, IoError>> write_atomic_synced_all(
    std::span<const AtomicWrite> writes, Sleeper& sleeper, const ForEachIndex& spread) {
  // Each slot starts as success, and a failed step turns it into an error that makes the later
  // steps skip that file. Threads write only to the slot of their own index, so no lock is needed.
  std::vector<std::expected<void, IoError>> results(writes.size());
  std::vector<fs::path> temps(writes.size());
  std::vector<File> files(writes.size());
  // Each index is touched by one thread at a time.
  auto fail = [&](std::size_t i, const IoError& error) {
    remove_quietly(temps[i]);
    results[i] = std::unexpected(error.at(writes[i].target));
  };
  // Every sibling is written and its write-back started before any flush
  // is waited on, so the disk takes them together and a flush mostly finds
  // the others' data already on its way, where write_atomic_synced waits
  // for each file in turn.
  for_each_index(spread, writes.size(), [&](std::size_t i) {
    temps[i] = temp_sibling_path(writes[i].target);
    auto file = with_retries(
        [&] { return write_into_new_file(temps[i], writes[i].bytes, detail::FileStep::Write); },
        sleeper);
    if (!file) {
      fail(i, file.error());
      return;
    }
    // Only a hint: the flush below is what the rename waits for.
    (void)::sync_file_range(file->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    files[i] = std::move(*file);
  });
  // Each sibling reaches the disk before it replaces its target, or a power
  // loss could leave the target empty or torn.
  for_each_index(spread, writes.size(), [&](std::size_t i) {
    // No open file here means that the first step failed and has already recorded its error.
    if (!files[i].is_open()) return;
    auto flushed = files[i].sync();
    if (flushed) flushed = files[i].close();
    if (flushed) return;
    // Closes the descriptor if the flush failed and left it open, before the sibling is opened
    // again for the rewrite.
    files[i] = File();
    // A failed flush may have let go of the pages it could not write: as
    // write_atomic_synced retries its whole write, the sibling is written
    // and flushed afresh.
    if (is_transient_io_error(flushed.error())) {
      flushed =
          with_retries([&] { return write_whole_file(temps[i], writes[i].bytes, true); }, sleeper);
    }
    if (!flushed) fail(i, flushed.error());
  });
  // In the order given, on this thread.
  std::vector<fs::path> folders;
  // Runs parallel to `folders` and holds the indexes of the files renamed into each. Targets
  // "a/x", "b/y" and "a/z" give the folders "a" and "b" with the lists {0, 2} and {1}.
  std::vector<std::vector<std::size_t>> renamed_into;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!results[i]) continue;
    // A failure passes down a chain: if write 0 fails, a marked write 1 takes over its error, and
    // a marked write 2 then finds write 1 failed. The mark means nothing on the first write.
    if (writes[i].after_previous && i > 0 && !results[i - 1]) {
      remove_quietly(temps[i]);
      // The error keeps the path of the write that failed first, not this file's own.
      results[i] = std::unexpected(results[i - 1].error());
      continue;
    }
    if (auto moved = rename_retrying(temps[i], writes[i].target, sleeper); !moved) {
      fail(i, moved.error());
      continue;
    }
    const fs::path folder = folder_of(writes[i].target);
    auto known = std::find(folders.begin(), folders.end(), folder);
    if (known == folders.end()) {
      folders.push_back(folder);
      renamed_into.push_back({i});
    } else {
      renamed_into[static_cast<std::size_t>(known - folders.begin())].push_back(i);
    }
  }
  // Each folder once, after all of its renames.
  for_each_index(spread, folders.size(), [&](std::size_t f) {
    auto flushed = with_retries([&] { return sync_folder(folders[f]); }, sleeper);
    if (flushed) return;
    // One flush covers all the renames in the folder, so its failure is reported for each of those
    // files, though their new content is in place.
    for (std::size_t i : renamed_into[f])
      results[i] = std::unexpected(flushed.error().at(writes[i].target));
  });
  return results;
}

std::expected<void, IoError> write_retrying(const fs::path& target, ByteView bytes,
                                            Sleeper& sleeper) {
  // Writes straight into the target, without a sibling or a flush: a reader may find it empty or
  // half written meanwhile, and a failure can leave it so. write_atomic is for files that must
  // stay whole.
  auto written = with_retries([&] { return write_whole_file(target, bytes, false); }, sleeper);
  if (!written) return std::unexpected(written.error().at(target));
  return {};
}

std::expected<Bytes, IoError> read_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return read_once(path); }, sleeper);
}

std::expected<std::string, IoError> read_to_string_retrying(const fs::path& path,
                                                            Sleeper& sleeper) {
  return with_retries(
      [&]() -> std::expected<std::string, IoError> {
        auto bytes = read_once(path);
        if (!bytes) return std::unexpected(bytes.error());
        std::string text(bytes->begin(), bytes->end());
        if (!common::is_valid_utf8(text)) {
          // Bad text is InvalidData without an OS number, which is not transient, so it is
          // reported at once instead of being read again.
          return std::unexpected(IoError::with_message(IoErrorKind::InvalidData,
                                                       "stream did not contain valid UTF-8", path));
        }
        return text;
      },
      sleeper);
}

std::expected<File, IoError> open_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return open_file(path, O_RDONLY); }, sleeper);
}

std::expected<File, IoError> open_without_waiting_retrying(const fs::path& path, Sleeper& sleeper) {
  // With O_NONBLOCK, opening a named pipe that has no writer returns at once instead of waiting
  // for one. The flag stays set on the descriptor.
  return with_retries([&] { return open_file(path, O_RDONLY | O_NONBLOCK); }, sleeper);
}

std::expected<File, IoError> create_file_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC); }, sleeper);
}

std::expected<AppendFile, IoError> open_append_retrying(const fs::path& path, Sleeper& sleeper) {
  // Opened for reading too, so that the file's kind can be looked up. O_APPEND sends each write to
  // the end, wherever those reads leave the position.
  auto file = with_retries([&] { return open_file(path, O_RDWR | O_APPEND | O_CREAT); }, sleeper);
  if (!file) return std::unexpected(file.error());
  std::uint8_t first[4];
  std::size_t got = 0;
  while (got < sizeof first) {
    // Deliberately not repeated on EINTR: the kind is read once, outside
    // the retry loop, and any failure of it fails the call.
    const ssize_t n = ::read(file->fd(), first + got, sizeof first - got);
    if (n < 0) return std::unexpected(last_os_error(path));
    // A file of fewer than four bytes, a newly created one included, ends here and is reported as
    // Plain.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return AppendFile{std::move(*file), kind_of_first_bytes(ByteView(first, got))};
}

std::expected<File, IoError> open_read_write_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return open_file(path, O_RDWR); }, sleeper);
}

std::expected<void, IoError> remove_file_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries(
      [&]() -> std::expected<void, IoError> {
        auto name = c_path(path);
        if (!name) return std::unexpected(name.error());
        // A file that is already gone is reported as NotFound; a caller that does not mind has to
        // check for it.
        if (::unlink(*name) != 0) return std::unexpected(last_os_error(path));
        return {};
      },
      sleeper);
}

std::expected<void, IoError> remove_dir_all_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return remove_tree_once(path); }, sleeper);
}

std::expected<void, IoError> sync_folder_retrying(const fs::path& folder, Sleeper& sleeper) {
  return with_retries([&] { return sync_folder(folder); }, sleeper);
}

namespace {

// One retried rename of `from` onto `to`; renameat2's flags, or none for a
// plain rename.
std::expected<void, IoError> rename_with_retries(const fs::path& from, const fs::path& to,
                                                 unsigned int flags, Sleeper& sleeper) {
  return with_retries(
      [&]() -> std::expected<void, IoError> {
        // Asked again on each attempt and named by the destination, whereas an OS error below
        // names the source.
        if (auto fault = detail::injected_fault(detail::FileStep::Rename, to)) {
          return std::unexpected(*fault);
        }
        auto source = c_path(from);
        if (!source) return std::unexpected(source.error());
        auto target = c_path(to);
        if (!target) return std::unexpected(target.error());
        const int done = flags == 0 ? ::rename(*source, *target)
                                    : ::renameat2(AT_FDCWD, *source, AT_FDCWD, *target, flags);
        if (done != 0) return std::unexpected(last_os_error(from));
        return {};
      },
      sleeper);
}

}  // namespace

std::expected<void, IoError> rename_retrying(const fs::path& from, const fs::path& to,
                                             Sleeper& sleeper) {
  return rename_with_retries(from, to, 0, sleeper);
}

// Fails with EEXIST when `to` exists. The kernel checks and renames in one step, so a file created
// at the last moment is not overwritten.
std::expected<void, IoError> rename_new_retrying(const fs::path& from, const fs::path& to,
                                                 Sleeper& sleeper) {
  return rename_with_retries(from, to, RENAME_NOREPLACE, sleeper);
}

// Swaps the two names in one step, so neither is missing at any moment; both must exist.
std::expected<void, IoError> exchange_retrying(const fs::path& first, const fs::path& second,
                                               Sleeper& sleeper) {
  return rename_with_retries(first, second, RENAME_EXCHANGE, sleeper);
}

// Moves a damaged file to a backup name, then makes sure that what it moved is what the caller had
// read. `read` must be the full bytes the caller judged, or the move is undone.
std::expected<fs::path, IoError> keep_aside(const fs::path& path, std::int64_t unix_seconds,
                                            const Bytes& read) {
  // For "manifest.json" at 1700000000 this gives "manifest.json.corrupt-1700000000"; if that is
  // taken, "-2" is added, then "-3". A dangling link counts as taken, since symlink_status does
  // not follow it.
  const std::string base = fmt::format("{}.corrupt-{}", path.filename().string(), unix_seconds);
  fs::path backup = path.parent_path() / base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(backup, ec).type() != fs::file_type::not_found && !ec; ++n)
    backup = path.parent_path() / fmt::format("{}-{}", base, n);
  if (auto moved = rename_retrying(path, backup); !moved) return std::unexpected(moved.error());
  auto kept = read_retrying(backup);
  // Another writer may have put a new file in place between the caller's read and the rename, and
  // that file must not be set aside as corrupt.
  if (kept && *kept == read) return backup;
  // Puts the file back without replacing anything. EEXIST means a newer file already has the name:
  // that one stays, and the moved one remains under the backup name.
  if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, backup));
  }
  return std::unexpected(
      IoError::with_message(IoErrorKind::Other, "replaced while being set aside", path));
}

std::expected<void, IoError> create_dir_all_retrying(const fs::path& path, Sleeper& sleeper) {
  return with_retries([&] { return create_dir_all_once(path); }, sleeper);
}

std::expected<NextChunkDir, IoError> create_next_chunk_dir(const NextChunkRequest& request,
                                                           Sleeper& sleeper) {
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t index = 1;
  if (!request.chunk_indexes.empty()) {
    const std::uint32_t largest =
        *std::max_element(request.chunk_indexes.begin(), request.chunk_indexes.end());
    // Adding one would wrap round to 0.
    if (largest == kLast) {
      return std::unexpected(IoError::with_message(
          IoErrorKind::Other, fmt::format("no chunk index left after {}", kLast),
          request.chunk_dir(kLast)));
    }
    // One past the largest, so gaps are not filled: indexes 1, 2 and 5 lead to 6. Without any
    // index the first folder is 1.
    index = largest + 1;
  }
  while (true) {
    const fs::path dir = request.chunk_dir(index);
    bool taken = false;
    auto made = with_retries(
        [&]() -> std::expected<void, IoError> {
          // Only the parents may exist already. A failure here leaves `taken` false, so a plain
          // file in a parent's place ends the search instead of sending it through index after
          // index.
          if (auto parent = create_dir_all_once(dir.parent_path()); !parent) return parent;
          auto name = c_path(dir);
          if (!name) return std::unexpected(name.error());
          // A bare mkdir, because success has to mean that this call made the folder;
          // create_dir_all_once would also accept an existing one and two callers could share it.
          if (::mkdir(*name, kDirMode) == 0) return {};
          // EEXIST is not transient, so with_retries returns at once and the loop moves on to the
          // next index.
          taken = errno == EEXIST;
          return std::unexpected(last_os_error(dir));
        },
        sleeper);
    // Not flushed here: a rotation must not wait for the disk. The tracks'
    // writer flushes the new folder's entry when it closes them.
    if (made) return NextChunkDir{index, dir};
    // A folder left by a crashed run may still hold that chunk's audio.
    if (!taken) return std::unexpected(made.error().at(dir));
    if (index == kLast) {
      return std::unexpected(IoError::with_message(
          IoErrorKind::Other, fmt::format("no chunk index left after {}", kLast), dir));
    }
    ++index;
  }
}

}  // namespace tamsu::syncsafe
