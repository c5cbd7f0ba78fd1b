#include "tamsu/migrations/seal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "session_walk.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/retry.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/vault/seal_progress.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";
constexpr std::int64_t kLeftoverAgeSecs = 3600;
constexpr std::string_view kSealTemp = ".seal.tmp";

// Names written and read plain by design: the finalize status is read
// while the vault is locked, and recovery must see that it gave up.
constexpr std::array<std::string_view, 5> kPlainNames = {"desktop.ini", ".DS_Store", "Thumbs.db",
                                                         records::kFinalizeStatusFileName,
                                                         records::kFinalizeRecoveryFileName};

std::string_view file_name_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

SealOutcome waits(std::string reason) {
  return {SealOutcome::Kind::Waits, std::move(reason), std::nullopt};
}
SealOutcome stopped(MigrationError error) {
  return {SealOutcome::Kind::Stopped, {}, std::move(error)};
}

MigrationError key_error(const sealfile::SealError& error) {
  return MigrationError::config(fmt::format("session key: {}", error.display()));
}

// The manifest as the seal needs it: readable and of a layout that places
// its chunks (schema 2 or later).
std::optional<records::SessionManifest> ready_manifest(const fs::path& folder) {
  auto manifest = recording::try_load_session_manifest(folder);
  if (!manifest || manifest->schema_version <= 1) return std::nullopt;
  return manifest;
}

enum class Probe { Nothing, Plain, Unreadable };

// What the file asks of the seal, by its name and its first bytes. The
// file is `name` in the folder open as `dir_fd` (or AT_FDCWD with the
// whole path): a walk opens each file beside its listed folder, which
// saves looking up the folders of its path again for every file.
Probe probe_at(int dir_fd, const char* name, const fs::path& path, std::string_view relative,
               const common::Clock& clock) {
  if (is_never_sealed(relative) || is_leftover_temp(path, relative, clock)) return Probe::Nothing;
  auto file = syncsafe::with_retries([&]() -> std::expected<syncsafe::File, syncsafe::IoError> {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(syncsafe::IoError::from_errno(errno, path));
    return syncsafe::File(fd);
  });
  if (!file) return Probe::Unreadable;
  std::array<std::uint8_t, 4> head{};
  auto filled = file->read_up_to(head);
  if (!filled) return Probe::Unreadable;
  if (*filled == 0) return Probe::Nothing;
  if (syncsafe::kind_of_first_bytes(syncsafe::ByteView(head.data(), *filled)) !=
      syncsafe::FileKind::Plain)
    return Probe::Nothing;
  return Probe::Plain;
}

Probe probe_file(const fs::path& path, std::string_view relative, const common::Clock& clock) {
  return probe_at(AT_FDCWD, path.c_str(), path, relative, clock);
}

// Called for each regular file while its folder is open as `dir_fd`;
// false ends the walk.
using FileVisitor = std::function<bool(int dir_fd, const char* name, SessionFileEntry entry)>;

syncsafe::File open_dir(int at, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return syncsafe::File(fd);
}

// Every regular file under the folder, in listing order. One listing per
// folder gives the entries with their types; only an entry whose type the
// file system does not report has its status read. The sub-folders are
// opened from the session folder, not from the root of the file system.
// False when a folder could not be listed (the others are still walked).
bool walk_session_files(const fs::path& folder, const FileVisitor& visit) {
  const syncsafe::File root = open_dir(AT_FDCWD, folder.c_str(), 0);
  if (!root.is_open()) return false;
  bool listed = true;
  alignas(struct dirent64) std::array<char, 32 * 1024> buffer{};
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string inside = std::move(pending.back());
    pending.pop_back();
    // A folder swapped for a link after it was listed is not walked
    // through the link.
    const syncsafe::File sub =
        inside.empty() ? syncsafe::File() : open_dir(root.fd(), inside.c_str(), O_NOFOLLOW);
    const int fd = inside.empty() ? root.fd() : sub.fd();
    if (fd < 0) {
      listed = false;
      continue;
    }
    const fs::path dir = inside.empty() ? folder : folder / inside;
    for (;;) {
      const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) listed = false;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat info {};
          if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
          pending.push_back(inside.empty() ? std::string(name)
                                           : fmt::format("{}/{}", inside, name));
        } else if (type == DT_REG) {
          fs::path path = dir / name;
          auto where = syncsafe::session_folder_of(path);
          if (!where) continue;
          if (!visit(fd, entry->d_name, {std::move(path), std::move(where->relative)}))
            return listed;
        }
      }
    }
  }
  return listed;
}

struct FolderSeal {
  const fs::path& folder;
  const SealOptions& options;
  sealfile::SealingState& state = sealfile::sealing_state();
  bool skipped = false;
  // A file or folder that could not be read: the folder is not done.
  bool unread = false;
};

// Seals one file; none when it is done (sealed or skipped for its writer).
std::optional<SealOutcome> seal_one(FolderSeal& seal, const sealfile::SessionKey& key,
                                    const SessionFileEntry& entry) {
  if (!seal.state.has_content_keys()) return stopped(MigrationError::vault_locked());
  sealfile::PlainSealRequest request;
  request.path = entry.path;
  request.relative = entry.relative;
  request.key = &key;
  request.after_copy_written = seal.options.hooks.after_copy_written;
  // A session deleted meanwhile stays deleted: the rename would bring
  // back a file of it.
  request.around_commit = [&](const std::function<void()>& commit) {
    auto live = recording::lock_live_session(seal.folder);
    if (!live) return false;
    commit();
    return true;
  };
  auto sealed = sealfile::seal_plain_session_file(request);
  // Deleted while its copy was written or read back: nothing is left to
  // seal, and nothing went wrong.
  if (std::error_code ec; !sealed && !fs::is_directory(seal.folder, ec))
    return waits("its folder is gone");
  if (!sealed) {
    switch (sealed.error().kind) {
      case sealfile::PlainSealError::Kind::Changed:
        return stopped(
            MigrationError::config(fmt::format("{} changed while it was sealed", entry.relative)));
      case sealfile::PlainSealError::Kind::Mismatch:
        return stopped(MigrationError::config(
            fmt::format("{}: the sealed copy does not read back as the file", entry.relative)));
      case sealfile::PlainSealError::Kind::Io:
        return stopped(MigrationError::from_io(*sealed.error().io));
    }
  }
  switch (*sealed) {
    case sealfile::PlainSealOutcome::Sealed:
      return std::nullopt;
    case sealfile::PlainSealOutcome::HeldByWriter:
      seal.skipped = true;
      return std::nullopt;
    case sealfile::PlainSealOutcome::FolderGone:
      return waits("its folder is gone");
  }
  return std::nullopt;
}

SealOutcome finished(const FolderSeal& seal) {
  if (seal.skipped) return waits("a writer holds a file open");
  if (seal.unread) return waits("a file cannot be read");
  return {};
}

// Files under a stand-by key move onto the session's, and key.json onto
// the active content key.
SealOutcome seal_tail(FolderSeal& seal) {
  if (!seal.state.session_key_for_folder(seal.folder)) return finished(seal);
  if (!seal.state.resolve_session_key(seal.folder).empty()) {
    for (const SessionFileEntry& entry : list_session_files(seal.folder)) {
      if (is_never_sealed(entry.relative) ||
          is_leftover_temp(entry.path, entry.relative, *seal.options.clock))
        continue;
      auto moved = sealfile::rekey_session_file(entry.path);
      if (!moved) return stopped(MigrationError::from_io(moved.error()));
      if (*moved) TAMSU_INFO(kTarget, "seal: {} moved onto the session's key", entry.path.string());
      // Left for its writer, it moves at a later run.
      if (!*moved && sealfile::folder_is_referenced(entry.path)) seal.skipped = true;
    }
  }
  if (auto rewrapped = sealfile::rewrap_session_keys(seal.state, seal.folder); !rewrapped)
    return stopped(key_error(rewrapped.error()));
  return finished(seal);
}

bool has_standby_files(sealfile::SealingState& state, const fs::path& folder,
                       const std::vector<SessionFileEntry>& files, const common::Clock& clock) {
  if (state.resolve_session_key(folder).empty()) return false;
  return std::ranges::any_of(files, [&](const SessionFileEntry& entry) {
    return !is_never_sealed(entry.relative) &&
           !is_leftover_temp(entry.path, entry.relative, clock) &&
           sealfile::file_needs_rekey(entry.path);
  });
}

// Whether the run has anything to do in the folder: it stops at the
// first file that asks for it.
bool wants_sealing(const fs::path& folder, const common::Clock& clock) {
  std::vector<SessionFileEntry> files;
  bool wanted = false;
  const bool listed =
      walk_session_files(folder, [&](int dir_fd, const char* name, SessionFileEntry entry) {
        if (probe_at(dir_fd, name, entry.path, entry.relative, clock) != Probe::Nothing ||
            is_leftover_temp(entry.path, entry.relative, clock)) {
          wanted = true;
          return false;
        }
        files.push_back(std::move(entry));
        return true;
      });
  if (wanted || !listed) return true;
  sealfile::SealingState& state = sealfile::sealing_state();
  if (!state.session_key_for_folder(folder)) return false;
  return sealfile::session_key_file_needs_rewrap(state, folder) ||
         has_standby_files(state, folder, files, clock);
}

// The folders that want the seal, in listed order. The questions only
// read, and cost mostly system calls, so a second thread asks half of them
// beside the run's own. A folder whose question failed is selected: its
// seal looks at it again.
std::vector<fs::path> select_folders(const std::vector<fs::path>& folders,
                                     const common::Clock& clock, const std::stop_token& stop) {
  std::vector<std::uint8_t> wanted(folders.size(), 1);
  std::atomic<std::size_t> next{0};
  auto ask = [&]() noexcept {
    try {
      for (std::size_t i = next++; i < folders.size() && !stop.stop_requested(); i = next++)
        wanted[i] = wants_sealing(folders[i], clock) ? 1 : 0;
    } catch (...) {
      // Left selected, with every folder not asked yet.
    }
  };
  {
    std::optional<std::jthread> helper;
    if (folders.size() > 1) {
      try {
        helper.emplace([&] {
          runtime::set_current_thread_name("seal-selection");
          ask();
        });
      } catch (const std::system_error&) {
        // No second thread: this one asks them all.
      }
    }
    ask();
  }
  std::vector<fs::path> selected;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (wanted[i] != 0) selected.push_back(folders[i]);
  }
  return selected;
}

}  // namespace

std::vector<SessionFileEntry> list_session_files(const fs::path& folder, bool* unlisted) {
  std::vector<SessionFileEntry> files;
  const bool listed = walk_session_files(folder, [&](int, const char*, SessionFileEntry entry) {
    files.push_back(std::move(entry));
    return true;
  });
  if (!listed && unlisted != nullptr) *unlisted = true;
  std::ranges::sort(files, [](const SessionFileEntry& a, const SessionFileEntry& b) {
    return std::tie(a.path, a.relative) < std::tie(b.path, b.relative);
  });
  return files;
}

bool is_never_sealed(std::string_view relative) {
  const std::string_view name = file_name_of(relative);
  if (name == sealfile::KEY_FILE_NAME ||
      syncsafe::is_conflict_copy_of(name, sealfile::KEY_FILE_NAME))
    return true;
  if (syncsafe::is_temp_name(name)) return true;
  return std::ranges::find(kPlainNames, name) != kPlainNames.end();
}

bool is_leftover_temp(const fs::path& path, std::string_view relative, const common::Clock& clock) {
  if (relative.ends_with(kSealTemp)) return true;
  if (relative.find('/') == std::string_view::npos && relative.starts_with(".gap-patch."))
    return true;
  const std::string_view name = file_name_of(relative);
  if (!syncsafe::is_temp_name(name) || name.starts_with(".syncthing.") ||
      name.starts_with("~syncthing~"))
    return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::int64_t modified = info.st_mtim.tv_sec;
  if (modified > now) return false;
  return now - modified >= kLeftoverAgeSecs;
}

bool needs_sealing(const fs::path& path, std::string_view relative, const common::Clock& clock) {
  return probe_file(path, relative, clock) == Probe::Plain;
}

void remove_leftover(const fs::path& path) {
  auto removed = syncsafe::remove_file_retrying(path);
  if (removed) {
    TAMSU_INFO(kTarget, "seal: removed leftover {}", path.string());
    return;
  }
  if (removed.error().kind() == syncsafe::IoErrorKind::NotFound) return;
  TAMSU_WARN(kTarget, "seal: leftover {}: {}", path.string(), removed.error().display());
}

std::optional<std::string> seal_blocker(const fs::path& folder,
                                        const records::SessionManifest& manifest) {
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    if (!chunk.ended_at_unix_seconds) return "a chunk is still open";
  }
  if (manifest.finalized_at_unix_seconds) return std::nullopt;
  // Given up by recovery, the session will not finish by itself: kept
  // plain, it would make every run fail.
  if (records::read_finalize_recovery(folder).failed) return std::nullopt;
  auto status = records::read_finalize_status(folder);
  if (status && *status && ((*status)->stage == "error" || (*status)->stage == "awaiting-labels"))
    return std::nullopt;
  return "its finalize has not finished";
}

SealOutcome seal_session_folder(const fs::path& folder, const SealOptions& options) {
  const auto manifest = ready_manifest(folder);
  if (!manifest) return waits("its manifest does not read");
  if (auto blocker = seal_blocker(folder, *manifest)) return waits(std::move(*blocker));
  // The folder a split cut short before its commit is the integrity
  // sweep's to take back: the plain chunk folders it holds go back to the
  // source by a rename, and sealed here under this folder's key they would
  // land there in a key the source does not have. The split names its
  // source before it writes the manifest, so a folder read without the
  // name is no split's under way.
  if (syncsafe::is_regular(folder / sessions::kSplitSourceFile))
    return waits("a split into it was cut short");
  const common::Clock& clock = *options.clock;
  {
    sealfile::SessionFolderLock lock = sealfile::lock_session_folder(folder);
    for (const SessionFileEntry& entry : list_session_files(folder)) {
      if (is_leftover_temp(entry.path, entry.relative, clock)) remove_leftover(entry.path);
    }
  }
  FolderSeal seal{folder, options};
  std::vector<SessionFileEntry> to_seal;
  for (SessionFileEntry& entry : list_session_files(folder, &seal.unread)) {
    const Probe probe = probe_file(entry.path, entry.relative, clock);
    if (probe == Probe::Unreadable) seal.unread = true;
    if (probe == Probe::Plain) to_seal.push_back(std::move(entry));
  }
  if (!to_seal.empty()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return waits("its folder is gone");
    auto key = seal.state.ensure_session_key(folder);
    if (!key) return stopped(key_error(key.error()));
    for (const SessionFileEntry& entry : to_seal) {
      if (auto ended = seal_one(seal, *key, entry)) return std::move(*ended);
    }
  }
  return seal_tail(seal);
}

std::expected<std::uint64_t, MigrationError> migrate_seal_sessions(const SealRun& run,
                                                                   const std::stop_token& stop) {
  sealfile::SealingState& state = sealfile::sealing_state();
  if (!state.has_content_keys()) return std::unexpected(MigrationError::vault_locked());
  remove_leftover(run.profile / ".calibrate.tmp.wav");
  if (run.clean_cut_short_imports) run.clean_cut_short_imports();
  std::uint64_t sealed = 0;
  std::uint64_t waited = 0;
  std::uint64_t failed = 0;
  if (run.seal_staged_uploads) {
    auto staged = run.seal_staged_uploads();
    if (!staged) {
      TAMSU_WARN(kTarget, "seal: staged uploads: {}", staged.error());
      failed = 1;
    } else if (*staged > 0) {
      TAMSU_INFO(kTarget, "seal: {} staged upload(s) sealed", *staged);
    }
  }
  auto folders = session_folders(run.profile);
  if (!folders) return std::unexpected(folders.error());
  const std::vector<fs::path> selected = select_folders(*folders, *run.clock, stop);
  if (stop.stop_requested()) return sealed;
  const std::uint64_t total = selected.size();
  auto report = [&](std::uint64_t done) {
    vault::seal_progress_table().report(run.profile, done, total, run.on_progress);
  };
  report(0);
  const SealOptions options{run.clock, run.hooks};
  for (std::uint64_t i = 0; i < total; ++i) {
    if (stop.stop_requested()) return sealed;
    if (!state.has_content_keys()) {
      TAMSU_INFO(kTarget, "seal: the vault locked with {} session(s) to seal", total - i);
      return std::unexpected(MigrationError::vault_locked());
    }
    const fs::path& folder = selected[i];
    const SealOutcome outcome = seal_session_folder(folder, options);
    switch (outcome.kind) {
      case SealOutcome::Kind::Sealed:
        ++sealed;
        break;
      case SealOutcome::Kind::Waits:
        TAMSU_INFO(kTarget, "seal: {} waits: {}", folder.string(), outcome.reason);
        ++waited;
        break;
      case SealOutcome::Kind::Stopped:
        TAMSU_WARN(kTarget, "seal: {} stopped: {}", folder.string(), outcome.error->display());
        ++failed;
        break;
    }
    report(i + 1);
  }
  if (waited + failed > 0)
    return std::unexpected(MigrationError::config(fmt::format(
        "{} session(s) wait to be sealed, {} stopped ({} sealed)", waited, failed, sealed)));
  return sealed;
}

}  // namespace tamsu::migrations
