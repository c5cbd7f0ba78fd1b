/*
 * Makes a decrypted copy of a session's recording in memory-backed storage, hands out a URL for it
 * and deletes it again. prepare_playback_copy checks the vault and the path, then has
 * PlaybackCopies stream the recording into a staging file, rename it and make it the one live
 * copy. A request comes back through playback_file_for_request, which gives a path only while its
 * name is that of the live copy. init_playback_dir has to run first: until then, or with no
 * suitable storage, playback_copies is null and the functions built on it refuse or do nothing.
 */
#include "tamsu/sessions/playback.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "tamsu/common/process_exists.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace {

using Kind = SessionError::Kind;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

constexpr std::string_view kTarget = "playback_file";
constexpr long kRamfsMagic = 0x858458f6;
constexpr long kTmpfsMagic = 0x01021994;

// For log and error text only: a path is raw bytes that need not be UTF-8, so the result may not
// name the same file.
std::string shown(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

// A file already gone counts as removed, because release_all and a write_copy in progress can both
// go for the same one. Any other failure is logged and not passed on.
void remove_playback_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int code = errno;
  TAMSU_WARN(kTarget, "playback file {}: not removed: {}", shown(path),
             IoError::from_errno(code).display());
}

// The token: 122 random bits as 32 lower-case hex digits.
std::string new_token() {
  std::string uuid = common::new_uuid_string();
  std::string token;
  // A UUID's 36 characters less its four hyphens leave the 32 that playback_file_for_request
  // insists on.
  for (char c : uuid)
    if (c != '-') token.push_back(c);
  return token;
}

// "+"? digits, fitting 32 bits.
std::optional<std::uint32_t> pid_name(std::string_view name) {
  // from_chars takes no plus sign, so one is dropped here: "+42" gives 42, "++42" fails the digit
  // check and "4294967296" is out of range. An entry whose name gives no number is no running
  // process's folder to sweep, which removes it.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// Some file systems leave d_type as DT_UNKNOWN, and only then is lstat asked. A symbolic link is
// not followed: it counts as no folder, so the link itself is unlinked and its target stays.
std::expected<void, IoError> remove_entry(const std::filesystem::path& path, unsigned char type) {
  bool folder = type == DT_DIR;
  if (type == DT_UNKNOWN) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
      return std::unexpected(IoError::from_errno(errno, path));
    folder = S_ISDIR(status.st_mode);
  }
  if (folder) return syncsafe::remove_dir_all_retrying(path);
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno, path));
  return {};
}

// Writes every byte, repeating interrupted writes; zero accepted is an error.
std::expected<void, IoError> write_piece(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(IoError::from_errno(errno));
    if (wrote == 0)
      return std::unexpected(
          IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // A short write is no failure: if 5000 of 8192 bytes were taken, the next pass offers the
    // remaining 3192.
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// Guards the global holder alone, not the PlaybackCopies in it, which locks its own mutex_.
std::mutex& global_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Set once; null inside means playback is off.
std::optional<std::unique_ptr<PlaybackCopies>>& global_copies() {
  static std::optional<std::unique_ptr<PlaybackCopies>> copies;
  return copies;
}

}  // namespace

// A path that statfs cannot examine counts as not memory-backed, so in doubt no decrypted audio is
// put there.
bool is_memory_backed(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  return static_cast<long>(info.f_type) == kRamfsMagic ||
         static_cast<long>(info.f_type) == kTmpfsMagic;
}

// Only picks the path and creates nothing. The runtime directory must be absolute, a real
// directory and not a link, owned by this user, with mode exactly 0700, and in memory:
// /run/user/1000 gives /run/user/1000/tamsu-media. If any of that fails, shm is tried. Other users
// share it, so the user id goes into the name: /dev/shm/tamsu-media-1000.
std::optional<std::filesystem::path> private_media_dir(
    const std::optional<std::string>& runtime_dir, const std::filesystem::path& shm) {
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') {
    struct stat status {};
    if (::lstat(runtime_dir->c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        (status.st_mode & 0777) == 0700 && status.st_uid == ::geteuid() &&
        is_memory_backed(*runtime_dir))
      return std::filesystem::path(*runtime_dir) / "tamsu-media";
  }
  struct stat status {};
  if (::lstat(shm.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && is_memory_backed(shm))
    return shm / fmt::format("tamsu-media-{}", ::geteuid());
  return std::nullopt;
}

// Accepts an existing directory only if it is this user's own, and sets its mode back to 0700.
// lstat makes a symbolic link fail the directory check, and that check has to come before the
// chmod, which would follow the link.
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno, path));
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
      if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno, path));
      return {};
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, path));
    // Another process made it first: judge what it made.
    if (::lstat(path.c_str(), &status) != 0)
      return std::unexpected(IoError::from_errno(errno, path));
  }
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(IoError::with_message(
        IoErrorKind::AlreadyExists, fmt::format("{} is not a directory", shown(path)), path));
  if (status.st_uid != ::geteuid())
    return std::unexpected(
        IoError::with_message(IoErrorKind::PermissionDenied,
                              fmt::format("{} belongs to another user", shown(path)), path));
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno, path));
  return {};
}

// dir_ is built from the member base_, as the parameter has been moved from by then, so the class
// must declare base_ before dir_. Each process writes in a folder named by its pid, which lets
// sweep tell whose copies are whose.
PlaybackCopies::PlaybackCopies(std::filesystem::path base, pid_t pid)
    : base_(std::move(base)), dir_(base_ / std::to_string(pid)), pid_(pid) {}

// Clears what ended processes left behind, and keeps only the folders of other processes that
// still run.
std::expected<void, IoError> PlaybackCopies::sweep() {
  std::lock_guard lock(mutex_);
  if (auto made = ensure_private_dir(base_); !made) return made;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base_.c_str()), &::closedir);
  if (!listing) return std::unexpected(IoError::from_errno(errno, base_));
  // One entry that cannot go does not keep the others, decrypted copies
  // among them, from going; the first failure is reported.
  std::optional<IoError> first_failure;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0 && !first_failure) first_failure = IoError::from_errno(errno, base_);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // This process's own pid is not spared: pids are reused, so a folder of that name may come
    // from an earlier process. write_copy makes the folder anew when it needs it.
    if (auto pid = pid_name(name);
        pid && *pid != static_cast<std::uint32_t>(pid_) && common::process_exists(*pid))
      continue;
    if (auto removed = remove_entry(base_ / std::string(name), entry->d_type);
        !removed && !first_failure)
      first_failure = removed.error();
  }
  // This process's folder was up for removal too, so a copy live until now may have lost its file
  // and is no longer handed out.
  current_.reset();
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

// The copying runs without mutex_, so a long recording does not hold up lookups or releases; the
// lock is taken only to make the finished file live. A refusal carries exactly one reason:
// vault_locked, source_gone or an io error.
std::expected<std::filesystem::path, CopyRefusal> PlaybackCopies::write_copy(
    std::string_view session_id, sealfile::MediaReader& stream,
    const std::function<bool()>& unlocked, const std::filesystem::path& source) {
  auto refuse = [](IoError error) {
    return std::unexpected(
        CopyRefusal{.vault_locked = false, .source_gone = false, .io = std::move(error)});
  };
  if (auto made = ensure_private_dir(base_); !made) return refuse(made.error());
  if (auto made = ensure_private_dir(dir_); !made) return refuse(made.error());
  const std::string token = new_token();
  const std::filesystem::path staging = dir_ / fmt::format(".{}.part", token);
  const std::filesystem::path final_path = dir_ / fmt::format("{}.opus", token);
  // O_EXCL and O_NOFOLLOW make this a new file or a failure, never a write into something already
  // there; 0600 keeps it to this user.
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(IoError::from_errno(errno, staging));
  syncsafe::File file(fd);
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto got = stream.read(buffer);
    if (!got) {
      (void)file.close();
      remove_playback_file(staging);
      return refuse(got.error());
    }
    if (*got == 0) break;
    if (auto wrote = write_piece(file.fd(), buffer.data(), *got); !wrote) {
      (void)file.close();
      remove_playback_file(staging);
      return refuse(wrote.error());
    }
  }
  // A write error can surface as late as the close, so the copy counts as complete only after it.
  if (auto closed = file.close(); !closed) {
    remove_playback_file(staging);
    return refuse(closed.error());
  }
  if (::rename(staging.c_str(), final_path.c_str()) != 0) {
    // Kept because removing the staging file can overwrite errno.
    const int code = errno;
    remove_playback_file(staging);
    // A lock took the staging file from under the copy.
    if (!unlocked())
      return std::unexpected(
          CopyRefusal{.vault_locked = true, .source_gone = false, .io = std::nullopt});
    return refuse(IoError::from_errno(code, final_path));
  }
  std::optional<std::filesystem::path> replaced;
  {
    std::lock_guard lock(mutex_);
    // Asked again under the mutex that release_all takes. If the vault counts as locked before
    // release_all is called, either this check sees the lock, or the copy goes live first and
    // release_all then removes it.
    if (!unlocked()) {
      remove_playback_file(final_path);
      return std::unexpected(
          CopyRefusal{.vault_locked = true, .source_gone = false, .io = std::nullopt});
    }
    // The same pattern for a session deleted during the copy: either its recording is seen to be
    // gone here, or a release_for_session that follows the deletion finds the copy live. An empty
    // source skips the check.
    if (!source.empty() && !syncsafe::is_regular(source)) {
      remove_playback_file(final_path);
      return std::unexpected(
          CopyRefusal{.vault_locked = false, .source_gone = true, .io = std::nullopt});
    }
    // One copy is live at a time, so the previous one goes whichever session it belonged to, and
    // its URL stops resolving. Of two copies made at once, the last to take the lock stays.
    if (current_) replaced = current_->path;
    current_ = Live{final_path, std::string(session_id)};
    if (replaced) remove_playback_file(*replaced);
  }
  return final_path;
}

bool PlaybackCopies::release_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // The whole URL is compared, so a late release of a replaced copy cannot remove the one that
  // took its place.
  if (!current_ || playback_file_url(current_->path) != url) return false;
  remove_playback_file(current_->path);
  current_.reset();
  return true;
}

bool PlaybackCopies::release_for_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->session_id != session_id) return false;
  remove_playback_file(current_->path);
  current_.reset();
  return true;
}

void PlaybackCopies::release_all() {
  std::lock_guard lock(mutex_);
  if (current_) remove_playback_file(current_->path);
  current_.reset();
  // A copy still being written goes too (a lock or the exit in the middle
  // of it): its staging file, or its final file not yet made live. Only
  // copies live in this process's folder.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir_.c_str()), &::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Unlinking a staging file does not stop its writer, but the rename in write_copy then fails,
    // and write_copy asks whether a lock was the cause.
    remove_playback_file(dir_ / std::string(name));
  }
}

// The path returned is the stored one, never built from the requested name. It is no hold on the
// file: a release may unlink it once the mutex is free.
std::optional<std::filesystem::path> PlaybackCopies::file_for_name(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->path.filename().native() != name) return std::nullopt;
  return current_->path;
}

std::string playback_file_url(const std::filesystem::path& copy) {
  // The name is the token and ".opus": nothing in it needs escaping.
  return std::string(kPlaybackUrlPrefix) + copy.filename().string();
}

Result<std::filesystem::path> resolve_playback_audio_path(
    const std::filesystem::path& sessions_root, std::string_view session_id) {
  auto config = [](std::string text) {
    return std::unexpected(SessionError::of(Kind::Config, std::move(text)));
  };
  // The id becomes part of a path, so it is checked before any path is built. The message quotes
  // at most 120 bytes of it.
  if (!is_valid_session_id(session_id))
    return config(fmt::format("invalid session id: {}", session_id.substr(0, 120)));
  const std::filesystem::path folder = sessions_root / std::string(session_id);
  const std::filesystem::path file = folder / "meeting.opus";
  if (!syncsafe::is_regular(file)) return config("meeting.opus not found");
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (ec) return config("canonicalize playback path: " + ec.message());
  // The root is made canonical as well, so a root reached through a link still matches. With the
  // root resolving to /data/s, session a must give /data/s/a/meeting.opus; a link to session b's
  // file gives /data/s/b/meeting.opus and is refused.
  const std::filesystem::path root = std::filesystem::canonical(sessions_root, ec);
  if (ec) return config("canonicalize sessions root: " + ec.message());
  // Only the session's own recording: a link to another session's file (or
  // a session folder that is itself a link) would hand that recording out
  // under this id.
  struct stat folder_status {};
  // A failed lstat counts as a link, so a folder that has vanished in the meantime is refused too.
  const bool folder_is_link =
      ::lstat(folder.c_str(), &folder_status) != 0 || S_ISLNK(folder_status.st_mode);
  if (folder_is_link || canonical != root / std::string(session_id) / "meeting.opus")
    return config("playback path escapes the sessions directory (symlink?)");
  return canonical;
}

void init_playback_dir(const std::optional<std::filesystem::path>& base) {
  PlaybackCopies* copies = nullptr;
  {
    std::lock_guard lock(global_mutex());
    auto& global = global_copies();
    // The first call decides for the life of the process: a later one cannot change the base or
    // turn playback on. It does sweep again, which also ends a copy that is live.
    if (!global) {
      global.emplace(base ? std::make_unique<PlaybackCopies>(*base, ::getpid()) : nullptr);
    }
    copies = global->get();
  }
  if (copies == nullptr) {
    TAMSU_WARN(kTarget,
               "playback: neither XDG_RUNTIME_DIR nor /dev/shm is private memory-backed storage; "
               "playback is off");
    return;
  }
  // Runs after the global lock is released, as removing leftovers can take a while. A failed sweep
  // is only logged and playback stays on.
  if (auto swept = copies->sweep(); !swept)
    TAMSU_WARN(kTarget, "playback directory {}: {}", shown(copies->base()),
               swept.error().display());
}

// Callers use the pointer after the lock is gone. That holds because the instance is never
// replaced once set; code that reset it would leave them a dangling pointer.
PlaybackCopies* playback_copies() {
  std::lock_guard lock(global_mutex());
  auto& global = global_copies();
  return global ? global->get() : nullptr;
}

Result<std::string> prepare_playback_copy(const std::filesystem::path& sessions_root,
                                          std::string_view session_id,
                                          const std::function<bool()>& vault_unlocked) {
  // Asked first, so a locked vault gives the same answer whether or not the session exists.
  // write_copy asks again, since the vault may lock during the copy.
  if (!vault_unlocked()) return std::unexpected(SessionError::of(Kind::VaultLocked, {}));
  auto file = resolve_playback_audio_path(sessions_root, session_id);
  if (!file) return std::unexpected(file.error());
  PlaybackCopies* copies = playback_copies();
  if (copies == nullptr)
    return std::unexpected(SessionError::of(
        Kind::Config,
        "playback needs memory-backed storage (XDG_RUNTIME_DIR or /dev/shm); export the audio to "
        "listen"));
  auto playback_error = [](const IoError& error) {
    return std::unexpected(SessionError::of(Kind::Config, "playback audio: " + error.display()));
  };
  // The checked path, so the file read is the one that passed the check.
  auto stream = sealfile::open_media_reader(*file);
  if (!stream) return playback_error(stream.error());
  auto copy = copies->write_copy(session_id, *stream, vault_unlocked, *file);
  if (!copy) {
    if (copy.error().vault_locked) return std::unexpected(SessionError::of(Kind::VaultLocked, {}));
    if (copy.error().source_gone)
      return std::unexpected(SessionError::of(Kind::Config, "meeting.opus not found"));
    // io is set whenever neither flag is, which this dereference relies on; a new kind of refusal
    // needs its own branch above.
    return playback_error(*copy.error().io);
  }
  return playback_file_url(*copy);
}

bool release_playback_url(std::string_view url) {
  PlaybackCopies* copies = playback_copies();
  return copies != nullptr && copies->release_url(url);
}

bool release_playback_copy_for_session(std::string_view session_id) {
  PlaybackCopies* copies = playback_copies();
  return copies != nullptr && copies->release_for_session(session_id);
}

void release_all_playback_files() {
  if (PlaybackCopies* copies = playback_copies()) copies->release_all();
}

std::optional<std::filesystem::path> playback_file_for_name(std::string_view name) {
  PlaybackCopies* copies = playback_copies();
  if (copies == nullptr) return std::nullopt;
  return copies->file_for_name(name);
}

bool is_playback_request(std::string_view url_path) { return url_path.starts_with("/playback/"); }

std::optional<std::filesystem::path> playback_file_for_request(std::string_view url_path) {
  if (!is_playback_request(url_path)) return std::nullopt;
  std::string_view name = url_path.substr(std::string_view("/playback/").size());
  // 32 token characters and the five of ".opus" make 37. With the digit check below, this keeps
  // out slashes, further dots, upper-case letters and the staging names, which start with a dot
  // and end in ".part".
  if (name.size() != 32 + 5 || !name.ends_with(".opus")) return std::nullopt;
  for (char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return playback_file_for_name(name);
}

}  // namespace tamsu::sessions
