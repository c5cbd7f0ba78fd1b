#include "tamsu/profile/profile_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tamsu::profile::move";
constexpr std::string_view kLockFile = "tamsu.lock";

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  fs::path given = path.lexically_normal();
  if (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
  return given;
}

// Inside `root` or `root` itself, component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<void, std::string> sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0)
    return std::unexpected(fmt::format("sync {}: {}", path.string(), errno_text(errno)));
  return {};
}

std::expected<void, std::string> sync_dir(const fs::path& dir) {
  if (auto synced = syncsafe::sync_folder_retrying(dir); !synced)
    return std::unexpected(fmt::format("sync {}: {}", dir.string(), synced.error().display()));
  return {};
}

// One regular file: opened without following a link (it was a regular file
// when listed, but may have been swapped since), written to a new 0600 file,
// synced, and its size compared with what the source held when opened.
std::expected<std::uint64_t, std::string> copy_regular_file(const fs::path& from,
                                                            const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(fmt::format("open {}: {}", from.string(), errno_text(errno)));
  syncsafe::File source(in);
  struct stat info {};
  if (::fstat(in, &info) != 0)
    return std::unexpected(fmt::format("stat {}: {}", from.string(), errno_text(errno)));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(fmt::format("{} is no longer a regular file", from.string()));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(fmt::format("create {}: {}", to.string(), errno_text(errno)));
  syncsafe::File target(out);
  (void)::fchmod(out, 0600);
  std::uint64_t copied = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(fmt::format("read {}: {}", from.string(), errno_text(errno)));
    }
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("write {}: {}", to.string(), errno_text(errno)));
      }
      done += put;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  if (auto synced = sync_fd(out, to); !synced) return std::unexpected(synced.error());
  if (auto closed = target.close(); !closed)
    return std::unexpected(fmt::format("close {}: {}", to.string(), closed.error().display()));
  // A file that grew or shrank during the copy is copied as far as it was
  // read; what the copy holds must still be what was read.
  struct stat written {};
  if (::stat(to.c_str(), &written) != 0 || static_cast<std::uint64_t>(written.st_size) != copied) {
    return std::unexpected(
        fmt::format("{}: the copy's size differs from the bytes read", to.string()));
  }
  return copied;
}

std::expected<void, std::string> copy_counted(const fs::path& from, const fs::path& to,
                                              CopyReport& report) {
  auto copied = copy_regular_file(from, to);
  if (!copied) return std::unexpected(copied.error());
  report.files += 1;
  report.bytes += *copied;
  return {};
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(errno)));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("create {}: not a folder", dir.string()));
  (void)::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<void, std::string> copy_dir(const fs::path& from, const fs::path& to,
                                          const fs::path& relative, bool top, CopyReport& report) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(fmt::format("read {}: {}", from.string(), ec.message()));
  // The top's marker files, copied once all the rest is.
  std::vector<fs::path> markers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("read {}: {}", from.string(), ec.message()));
    const fs::path name = it->path().filename();
    if (top && name == kLockFile) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("stat {}: {}", it->path().string(), ec.message()));
    const fs::path target = to / name;
    switch (status.type()) {
      case fs::file_type::directory: {
        if (auto made = make_dir(target); !made) return made;
        if (auto inner = copy_dir(it->path(), target, relative / name, false, report); !inner)
          return inner;
        break;
      }
      case fs::file_type::regular:
        if (top &&
            std::ranges::find(kProfileMarkerFiles, name.native()) != kProfileMarkerFiles.end()) {
          markers.push_back(name);
          break;
        }
        if (auto copied = copy_counted(it->path(), target, report); !copied) return copied;
        break;
      case fs::file_type::symlink:
        // A folder kept elsewhere (sessions or models on another disk, say)
        // is part of the profile: a move without it would look complete and
        // leave it behind.
        if (fs::is_directory(fs::status(it->path(), ec))) {
          return std::unexpected(
              fmt::format("{} is a link to a folder; a move copies no linked folder",
                          (relative / name).string()));
        }
        [[fallthrough]];
      default:
        report.skipped.push_back(relative / name);
        TAMSU_WARN(kTarget, "profile move: skipped {} (not a regular file or folder)",
                   (relative / name).string());
        break;
    }
  }
  // A read that fails ends the walk as its end would: only `ec` tells them
  // apart.
  if (ec) return std::unexpected(fmt::format("read {}: {}", from.string(), ec.message()));
  for (const fs::path& name : markers) {
    if (auto copied = copy_counted(from / name, to / name, report); !copied) return copied;
  }
  return sync_dir(to);
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  return canonical_or_given(a) == canonical_or_given(b);
}

std::expected<CopyReport, std::string> copy_profile_tree(const fs::path& from, const fs::path& to) {
  CopyReport report;
  if (auto copied = copy_dir(from, to, fs::path(), true, report); !copied)
    return std::unexpected(copied.error());
  return report;
}

std::expected<CopyReport, std::string> move_profile_dir(const MoveRequest& request) {
  const fs::path current = canonical_or_given(request.current);
  const fs::path destination = canonical_or_given(request.destination);
  if (current == destination)
    return std::unexpected(std::string("destination is the same as the current profile directory"));
  // A destination not made yet is judged by the folders of it that exist,
  // so a link on the way cannot hide that it lies inside the profile.
  std::error_code weak;
  fs::path resolved = fs::weakly_canonical(request.destination, weak);
  if (weak) resolved = destination;
  if (is_within(destination, current) || is_within(resolved, current))
    return std::unexpected(std::string("destination is inside the current profile directory"));
  // The destination and each folder made on the way to it, whose entries
  // live in their parents.
  std::error_code ec;
  const fs::path absolute = fs::absolute(request.destination, ec);
  std::vector<fs::path> entries = {ec ? request.destination : absolute};
  for (fs::path at = entries.front().parent_path();
       !at.empty() && at != at.parent_path() &&
       fs::symlink_status(at, ec).type() == fs::file_type::not_found;
       at = at.parent_path()) {
    entries.push_back(at);
  }
  if (fs::symlink_status(request.destination, ec).type() == fs::file_type::not_found) {
    if (auto made = syncsafe::create_dir_all_retrying(request.destination); !made) {
      return std::unexpected(fmt::format("create {}: {}",
                                         common::echoed_text(request.destination.string()),
                                         made.error().display()));
    }
  }
  fs::directory_iterator listing(request.destination, ec);
  if (ec) {
    return std::unexpected(fmt::format(
        "read {}: {}", common::echoed_text(request.destination.string()), ec.message()));
  }
  if (listing != fs::directory_iterator()) {
    return std::unexpected(fmt::format("destination {} is not empty; choose an empty folder",
                                       request.destination.string()));
  }
  // The folder may have existed with looser bits; it now holds a profile.
  (void)::chmod(request.destination.c_str(), 0700);
  auto copied = copy_profile_tree(request.current, request.destination);
  if (!copied) return std::unexpected(fmt::format("copy failed: {}", copied.error()));
  // The copy is on the disk, but the destination's own entry may not be: a
  // power loss after the bootstrap names it could leave no folder there,
  // and the next start would make it afresh, empty.
  for (const fs::path& entry : entries) {
    if (auto synced = sync_dir(entry.parent_path()); !synced)
      return std::unexpected(fmt::format("copy failed: {}", synced.error()));
  }
  if (auto written = request.write_bootstrap(request.destination); !written)
    return std::unexpected(fmt::format("update bootstrap: {}", written.error()));
  return copied;
}

}  // namespace tamsu::profile
