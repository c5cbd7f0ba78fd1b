#include "tamsu/phone_sync/inbox_passes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/staging_name.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassesLog = "tamsu::phone_sync";

// ------------------------------------------------------------ sealing pass

struct StagedFile {
  fs::path path;
  std::string relative;
};

// The regular files below a unit folder, at any depth, without following
// a link anywhere; every folder listed through `list`.
template <typename List>
std::vector<StagedFile> files_below(const fs::path& unit, List&& list) {
  std::vector<StagedFile> files;
  std::vector<std::pair<fs::path, std::string>> stack{{unit, ""}};
  while (!stack.empty()) {
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    for (auto& entry : list(folder)) {
      struct stat info {};
      if (::lstat(entry.path.c_str(), &info) != 0) continue;
      std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      if (S_ISREG(info.st_mode)) {
        files.push_back({std::move(entry.path), std::move(relative)});
      } else if (S_ISDIR(info.st_mode)) {
        stack.emplace_back(std::move(entry.path), std::move(relative));
      }
    }
  }
  std::sort(files.begin(), files.end(), [](const StagedFile& a, const StagedFile& b) {
    return std::tie(a.path, a.relative) < std::tie(b.path, b.relative);
  });
  return files;
}

bool is_transient_file_name(std::string_view name) {
  return detail::is_inbox_temp_name(name) || name.starts_with(".syncthing.") ||
         name.starts_with("~syncthing~");
}

bool same_file_as(const fs::path& path, const struct stat& before) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
         now.st_dev == before.st_dev && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

std::expected<bool, syncsafe::IoError> starts_with_magic(const fs::path& path) {
  auto file = syncsafe::open_retrying(path);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 4> head{};
  auto got = file->read_up_to(head);
  if (!got) return std::unexpected(got.error());
  return detail::starts_sealed(std::span<const std::uint8_t>(head.data(), *got));
}

// The failure's text begins with its kind, as the migrations show errors.
std::string io_failure(const syncsafe::IoError& error) {
  return fmt::format("io: {}", error.display());
}

// The flushes are what a pass spends most of its time on: one for each
// sealed copy and one for its folder after the rename. Copies are made a
// batch at a time, each written back as soon as it is written, so the
// flush of each then finds its bytes on the disk already; a folder is
// flushed once after the batch's renames in it, not after each. A rename
// lost to a power cut before that flush leaves the plain file whole and
// its ".seal.tmp" copy, which the next pass removes and makes anew. The
// batch is bounded so that the copies waiting for their rename take little
// room beside the staged files.
constexpr std::size_t kBatchFiles = 64;
constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

class SealPass {
 public:
  SealPass(sealfile::SealingState& sealing, const SealPassHooks& hooks)
      : sealing_(sealing), hooks_(hooks) {}

  // The folder's entries; a listing that fails, at once or part way, is
  // the pass's failure, while the entries read until then are sealed.
  std::vector<DirName> list(const fs::path& folder) {
    std::error_code failure;
    std::vector<DirName> names = list_dir_names(folder, &failure);
    if (failure) {
      TAMSU_WARN(kPassesLog, "sync: inbox seal: list {}: {}", folder.string(), failure.message());
      ++unlisted_;
    }
    return names;
  }

  void unit(const fs::path& folder, std::string_view label_prefix, std::string_view unit_name,
            bool records) {
    for (const StagedFile& file :
         files_below(folder, [this](const fs::path& below) { return list(below); })) {
      if (records && !is_staged_record(unit_name, file.relative)) continue;
      Copy copy;
      copy.unit = std::string(unit_name);
      copy.relative = file.relative;
      copy.label = fmt::format("{}/{}", label_prefix, file.relative);
      auto done = prepare(file.path, copy);
      if (!done) {
        failed(copy, done.error());
      } else if (*done) {
        batch_bytes_ += copy.size;
        batch_.push_back(std::move(copy));
        if (batch_.size() >= kBatchFiles || batch_bytes_ >= kBatchBytes) finish_batch();
      }
    }
    finish_batch();
  }

  std::expected<std::size_t, std::string> result() const {
    if (failed_ == 0 && unlisted_ == 0) return sealed_;
    if (unlisted_ == 0)
      return std::unexpected(
          fmt::format("{} staged file(s) did not seal ({} sealed)", failed_, sealed_));
    if (failed_ == 0)
      return std::unexpected(
          fmt::format("{} inbox folder(s) did not list ({} sealed)", unlisted_, sealed_));
    return std::unexpected(
        fmt::format("{} staged file(s) did not seal and {} inbox folder(s) did not list ({} "
                    "sealed)",
                    failed_, unlisted_, sealed_));
  }

 private:
  // A file whose sealed copy is written and proven, waiting for its flush
  // and rename.
  struct Copy {
    std::string unit;
    std::string relative;
    std::string label;
    fs::path path;
    fs::path temp;
    syncsafe::File file;
    struct stat before {};
    std::size_t size = 0;
  };

  static bool is_staged_record(std::string_view unit, std::string_view relative) {
    return inbox_record_kind(unit, relative).has_value() || relative.ends_with(".seal.tmp");
  }

  void failed(const Copy& copy, const std::string& error) {
    TAMSU_WARN(kPassesLog, "sync: inbox seal {}/{}: {}", copy.unit, copy.relative, error);
    ++failed_;
  }

  void drop(Copy& copy, const std::string& error) {
    copy.file = syncsafe::File();
    (void)syncsafe::remove_file_retrying(copy.temp);
    failed(copy, error);
  }

  // Whether the file needs sealing; when it does, its sealed copy is
  // written beside it (not yet flushed) and read back as the file.
  std::expected<bool, std::string> prepare(const fs::path& path, Copy& copy) {
    const std::string name = path.filename().string();
    if (name.ends_with(".seal.tmp")) {
      auto removed = syncsafe::remove_file_retrying(path);
      if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
        return std::unexpected(io_failure(removed.error()));
      return false;
    }
    if (name.ends_with(".plaintext") || is_transient_file_name(name)) return false;
    if (::stat(path.c_str(), &copy.before) != 0)
      return std::unexpected(io_failure(syncsafe::IoError::from_errno(errno, path)));
    // The pass runs at every unlock: a file sealed already is told by its
    // first bytes, without reading it whole.
    if (auto sealed_already = starts_with_magic(path); !sealed_already) {
      return std::unexpected(io_failure(sealed_already.error()));
    } else if (*sealed_already) {
      return false;
    }
    auto bytes = syncsafe::read_retrying(path);
    if (!bytes) return std::unexpected(io_failure(bytes.error()));
    if (detail::starts_sealed(*bytes) || sealfile::is_envelope_v2(syncsafe::as_text(*bytes)))
      return false;
    const std::string& label = copy.label;
    auto sealed = sealing_.seal_to_active_content_key(syncsafe::as_bytes(label), *bytes);
    if (!sealed)
      return std::unexpected(fmt::format("config: seal {}: {}", label, sealed.error().display()));

    copy.path = path;
    copy.temp = path;
    copy.temp += ".seal.tmp";
    copy.size = bytes->size();
    auto fail = [&copy](std::string text) -> std::expected<bool, std::string> {
      copy.file = syncsafe::File();
      (void)syncsafe::remove_file_retrying(copy.temp);
      return std::unexpected(std::move(text));
    };
    auto file = syncsafe::create_file_retrying(copy.temp);
    if (!file) return fail(io_failure(file.error()));
    copy.file = std::move(*file);
    if (auto wrote = copy.file.write_all(*sealed); !wrote) return fail(io_failure(wrote.error()));
    // Written back now, while the next files are sealed.
    detail::start_writeback(copy.file.fd());
    auto back = syncsafe::read_retrying(copy.temp);
    if (!back) return fail(io_failure(back.error()));
    auto opened = sealing_.open_with_held_content_keys(syncsafe::as_bytes(label), *back);
    if (!opened) return fail(fmt::format("config: seal {}: {}", label, opened.error().display()));
    if (!std::equal(opened->span().begin(), opened->span().end(), bytes->begin(), bytes->end()))
      return fail(fmt::format("config: {}: the sealed copy does not read back as the file", label));
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    return true;
  }

  // Flushes the batch's copies, replaces each file that is still the one
  // read by its copy, and flushes the folders they lie in.
  void finish_batch() {
    struct Folder {
      fs::path path;
      std::vector<const Copy*> replaced;
    };
    std::vector<Folder> folders;
    for (Copy& copy : batch_) {
      if (auto synced = copy.file.sync(); !synced) {
        drop(copy, io_failure(synced.error()));
        continue;
      }
      if (auto closed = copy.file.close(); !closed) {
        drop(copy, io_failure(closed.error()));
        continue;
      }
      if (hooks_.before_replace) hooks_.before_replace(copy.path);
      {
        // An upload renames its file in under the same lock, so the check
        // and the rename see one state of the file.
        std::lock_guard replace(detail::staged_file_replace_mutex());
        if (!same_file_as(copy.path, copy.before)) {
          drop(copy, fmt::format("config: {} changed while it was sealed", copy.label));
          continue;
        }
        if (auto renamed = syncsafe::rename_retrying(copy.temp, copy.path); !renamed) {
          drop(copy, io_failure(renamed.error()));
          continue;
        }
      }
      const fs::path parent = copy.path.parent_path();
      auto folder = std::find_if(folders.begin(), folders.end(),
                                 [&](const Folder& f) { return f.path == parent; });
      if (folder == folders.end()) folder = folders.insert(folders.end(), Folder{parent, {}});
      folder->replaced.push_back(&copy);
    }
    for (const Folder& folder : folders) {
      if (auto synced = syncsafe::sync_folder_retrying(folder.path); !synced) {
        for (const Copy* copy : folder.replaced) failed(*copy, io_failure(synced.error()));
      } else {
        sealed_ += folder.replaced.size();
      }
    }
    batch_.clear();
    batch_bytes_ = 0;
  }

  sealfile::SealingState& sealing_;
  const SealPassHooks& hooks_;
  std::vector<Copy> batch_;
  std::size_t batch_bytes_ = 0;
  std::size_t sealed_ = 0;
  std::size_t failed_ = 0;
  std::size_t unlisted_ = 0;
};

// ------------------------------------------------------------ cut short

// Whether the entry's own time lets its staging folder go: valid, not in
// the future and at least `max_age` old.
bool is_old(const struct stat& info, std::chrono::system_clock::time_point now,
            std::chrono::nanoseconds max_age) {
  if (info.st_mtim.tv_nsec < 0 || info.st_mtim.tv_nsec >= 1'000'000'000) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (changed > now) return false;
  return now - changed >= max_age;
}

bool is_cut_short(const fs::path& candidate, std::chrono::system_clock::time_point now,
                  std::chrono::nanoseconds max_age) {
  std::vector<fs::path> stack{candidate};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !is_old(info, now, max_age)) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) != 0) return false;
      if (S_ISDIR(entry.st_mode)) {
        stack.push_back(it->path());
      } else if (!is_old(entry, now, max_age)) {
        return false;
      }
    }
    // A read that fails ends the walk as its end would: only `ec` tells
    // them apart, and the entries it did not list may be young.
    if (ec) return false;
  }
  return true;
}

// ------------------------------------------------------------ layout migration

syncsafe::IoError with_text(const syncsafe::IoError& error, std::string text) {
  return syncsafe::IoError::with_message(error.kind(), std::move(text));
}

// The phone an old import record belongs to: its library manifest's
// `origin_device`; none when the library has no such session or the
// manifest names no phone.
std::expected<std::optional<std::string>, syncsafe::IoError> origin_of(
    const fs::path& sessions, const std::string& library_session) {
  auto bytes = sealfile::read_session_file(sessions / library_session / "manifest.json");
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(with_text(
        bytes.error(),
        fmt::format("read the origin of {}: {}", library_session, bytes.error().display())));
  }
  auto manifest = json::parse_json(syncsafe::as_text(*bytes));
  if (!manifest) return std::nullopt;
  const json::JsonValue* origin = manifest->find("origin_device");
  if (origin == nullptr || origin->as_string() == nullptr || origin->as_string()->empty())
    return std::nullopt;
  return *origin->as_string();
}

}  // namespace

std::expected<std::size_t, std::string> seal_inbox_staged_files(const fs::path& inbox,
                                                                sealfile::SealingState& sealing,
                                                                const SealPassHooks& hooks) {
  SealPass pass(sealing, hooks);
  for (const std::string_view top : {"sessions", "records"}) {
    for (const auto& phone : pass.list(inbox / std::string(top))) {
      if (!detail::is_real_folder(phone.path)) continue;
      for (const auto& unit : pass.list(phone.path)) {
        if (!detail::is_real_folder(unit.path)) continue;
        pass.unit(unit.path, fmt::format("{}/{}/{}", top, phone.name, unit.name), unit.name,
                  top == "records");
      }
    }
  }
  // Old flat staged sessions kept by the layout migration: nothing reads
  // them, but they hold a phone's recordings all the same.
  for (const auto& unit : pass.list(inbox / "legacy" / "sessions")) {
    if (!detail::is_real_folder(unit.path)) continue;
    pass.unit(unit.path, fmt::format("legacy/sessions/{}", unit.name), unit.name, false);
  }
  return pass.result();
}

std::size_t clean_cut_short_imports(const fs::path& sessions, std::chrono::nanoseconds max_age,
                                    const common::Clock& clock) {
  auto lifecycle = recording::lock_session_lifecycle();
  std::size_t removed = 0;
  const auto now = clock.wall_now();
  for (const auto& entry : list_dir_names(sessions)) {
    if (!common::is_import_staging_name(entry.name) || !detail::is_real_folder(entry.path))
      continue;
    if (!is_cut_short(entry.path, now, max_age)) continue;
    auto gone = syncsafe::remove_dir_all_retrying(entry.path);
    if (!gone) {
      TAMSU_WARN(kPassesLog, "sync: import cut short {} not removed: {}", entry.name,
                 gone.error().display());
      continue;
    }
    TAMSU_INFO(kPassesLog, "sync: removed an import cut short: {}", entry.name);
    ++removed;
    // An audio import holds its session's name with an empty folder until
    // the staging folder takes its place: the name goes with the import.
    // Only an empty real folder is removed; a session is never empty.
    const std::string_view id =
        std::string_view(entry.name)
            .substr(1, entry.name.size() - 1 - common::kImportStagingSuffix.size());
    const fs::path held = sessions / std::string(id);
    struct stat status {};
    if (id != "." && id != ".." && ::lstat(held.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      (void)::rmdir(held.c_str());
  }
  return removed;
}

std::expected<std::size_t, syncsafe::IoError> prune_phone_inbox(const fs::path& inbox,
                                                                const fs::path& sessions) {
  std::size_t kept = 0;
  for (const auto& entry : list_dir_names(inbox / "sessions")) {
    if (!is_session_name(entry.name)) continue;
    auto moved = move_inbox_entry(entry.path, inbox / "legacy" / "sessions" / entry.name);
    if (!moved) return std::unexpected(moved.error());
    ++kept;
  }
  if (kept > 0) TAMSU_INFO(kPassesLog, "sync: {} old staged session(s) kept under legacy/", kept);

  std::size_t moved_records = 0;
  for (const auto& entry : list_inbox_entries(inbox / "imported")) {
    auto origin = origin_of(sessions, entry.name);
    if (!origin) return std::unexpected(origin.error());
    if (!*origin) {
      if (auto dropped = remove_file_or_dir(entry.path); !dropped)
        return std::unexpected(dropped.error());
      continue;
    }
    const fs::path to =
        inbox / "imported" / phone_folder_name(**origin) / fmt::format("{}.json", entry.name);
    if (auto moved = move_inbox_entry(entry.path, to); !moved)
      return std::unexpected(moved.error());
    ++moved_records;
  }
  for (const auto& entry : list_inbox_entries(inbox / "refused")) {
    auto text = syncsafe::read_to_string_retrying(entry.path);
    std::optional<records::Refusal> refusal;
    if (text) {
      if (auto decoded = records::deserialize_refusal(*text)) refusal = std::move(*decoded);
    }
    if (!refusal) {
      if (auto dropped = remove_file_or_dir(entry.path); !dropped)
        return std::unexpected(dropped.error());
      continue;
    }
    const fs::path to = inbox / "refused" / phone_folder_name(refusal->device_id) /
                        fmt::format("{}.json", entry.name);
    if (auto moved = move_inbox_entry(entry.path, to); !moved)
      return std::unexpected(moved.error());
    ++moved_records;
  }
  return moved_records;
}

std::expected<void, syncsafe::IoError> drop_inbox_profile_stage(const fs::path& inbox) {
  if (auto dropped = remove_file_or_dir(inbox / "profile"); !dropped) return dropped;
  return remove_file_or_dir(inbox / "meta");
}

}  // namespace tamsu::phone_sync
