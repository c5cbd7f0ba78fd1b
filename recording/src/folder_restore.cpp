#include "tamsu/recording/folder_restore.hpp"

#include <fmt/format.h>

#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// The records a recording's start writes into a folder that already held a
// session, and the live speaker overlays its naming replaces whole.
constexpr const char* kRestoredRecords[] = {"manifest.json", "meta.json", "notes.md",
                                            "live_speakers.mic.json", "live_speakers.system.json"};
// The line files a recording appends to: the live transcript and the
// diagnostics.
constexpr const char* kAppendedRecords[] = {"live_transcript.jsonl", "metrics.jsonl",
                                            "telemetry.jsonl"};

// A listing that fails, at its start or part way, is an error: the names
// left out would pass for ones the recording added, and a restore removes
// those.
std::expected<void, std::string> add_names(const fs::path& dir, const std::string& prefix,
                                           std::set<std::string>& names) {
  std::error_code ec;
  for (fs::directory_iterator at(dir, ec), end; !ec && at != end; at.increment(ec))
    names.insert(prefix + at->path().filename().string());
  if (ec) return std::unexpected(fmt::format("list {}: {}", dir.string(), ec.message()));
  return {};
}

// Cuts the file to `length` when it grew past it.
std::expected<void, syncsafe::IoError> cut_back(const fs::path& path, std::uint64_t length,
                                                common::Sleeper& sleeper) {
  auto file = syncsafe::open_read_write_retrying(path, sleeper);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size <= length) return {};
  if (auto cut = file->truncate(length); !cut) return cut;
  return file->sync();
}

}  // namespace

std::expected<std::optional<FolderBefore>, std::string> take_folder_before(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  FolderBefore before;
  if (auto listed = add_names(folder, "", before.entries); !listed)
    return std::unexpected(listed.error());
  if (fs::is_directory(fs::symlink_status(folder / "chunks", ec))) {
    if (auto listed = add_names(folder / "chunks", "chunks/", before.entries); !listed)
      return std::unexpected(listed.error());
  }
  for (const char* name : kRestoredRecords) {
    if (!fs::is_regular_file(fs::symlink_status(folder / name, ec))) continue;
    auto bytes = syncsafe::read_retrying(folder / name);
    if (!bytes) return std::unexpected(fmt::format("read {}: {}", name, bytes.error().display()));
    before.records.emplace(name, std::move(*bytes));
  }
  for (const char* name : kAppendedRecords) {
    if (!fs::is_regular_file(fs::symlink_status(folder / name, ec))) continue;
    const std::uintmax_t length = fs::file_size(folder / name, ec);
    if (ec) return std::unexpected(fmt::format("size of {}: {}", name, ec.message()));
    before.lengths.emplace(name, length);
  }
  return before;
}

std::expected<void, std::string> restore_folder_before(const fs::path& folder,
                                                       const FolderBefore& before,
                                                       common::Sleeper& sleeper) {
  std::vector<std::string> failures;
  {
    auto locks = lock_session_records_of(folder);
    for (const auto& [name, bytes] : before.records) {
      // The stored bytes go back as they are, sealed or not, under the
      // folder's lock like every other write of its records.
      auto hold = sealfile::session_sealing().lock_for_path(folder / name);
      if (auto written = syncsafe::write_atomic_synced(folder / name, bytes, sleeper); !written)
        failures.push_back(fmt::format("restore {}: {}", name, written.error().display()));
    }
    // Each line is written (sealed or not) after the ones before it, so the
    // old length holds the old lines and nothing of the recording's.
    for (const auto& [name, length] : before.lengths) {
      auto hold = sealfile::session_sealing().lock_for_path(folder / name);
      auto cut = cut_back(folder / name, length, sleeper);
      if (!cut) failures.push_back(fmt::format("restore {}: {}", name, cut.error().display()));
    }
  }
  // What was listed of a listing that failed still goes: the failure
  // stands for the rest.
  std::set<std::string> now;
  if (auto listed = add_names(folder, "", now); !listed) failures.push_back(listed.error());
  std::error_code ec;
  if (before.entries.contains("chunks") &&
      fs::is_directory(fs::symlink_status(folder / "chunks", ec))) {
    if (auto listed = add_names(folder / "chunks", "chunks/", now); !listed)
      failures.push_back(listed.error());
  }
  for (const std::string& name : now) {
    if (before.entries.contains(name)) continue;
    const fs::path path = folder / name;
    auto removed = fs::is_directory(fs::symlink_status(path, ec))
                       ? syncsafe::remove_dir_all_retrying(path, sleeper)
                       : syncsafe::remove_file_retrying(path, sleeper);
    if (!removed) {
      failures.push_back(fmt::format("remove {}: {}", name, removed.error().display()));
    }
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const std::string& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  return std::unexpected(std::move(joined));
}

}  // namespace tamsu::recording
