#include "tamsu/vault/staged_set.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/lines.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplace = "replace ";
constexpr std::string_view kRemove = "remove ";

syncsafe::IoError bad_marker(const fs::path& marker, std::string_view why) {
  return syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                         fmt::format("commit marker unreadable: {}", why), marker);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_listed_name(std::string_view name) {
  return is_plain_name(name) || name == kNestedSetFileName;
}

bool exists_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The marker's listing: one line per file, "replace {name}" or "remove
// {name}", names of the profile folder only.
struct MarkerLine {
  bool replace = true;
  std::string name;
};

std::expected<std::vector<MarkerLine>, syncsafe::IoError> parse_marker(const fs::path& marker,
                                                                       std::string_view text) {
  std::vector<MarkerLine> lines;
  for (const std::string_view line : common::split_lines(text)) {
    if (line.empty()) continue;
    MarkerLine entry;
    if (line.starts_with(kReplace)) {
      entry.name = std::string(line.substr(kReplace.size()));
    } else if (line.starts_with(kRemove)) {
      entry.replace = false;
      entry.name = std::string(line.substr(kRemove.size()));
    } else {
      return std::unexpected(bad_marker(marker, "unknown step"));
    }
    if (!is_listed_name(entry.name) || entry.name == kCommitMarkerName) {
      return std::unexpected(bad_marker(marker, "not a file of the profile"));
    }
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Puts every listed sibling in place and drops every listed removal; steps
// already done are passed over, so this runs as often as it must.
std::expected<void, syncsafe::IoError> apply_listing(const fs::path& dir,
                                                     const std::vector<MarkerLine>& lines) {
  for (const MarkerLine& line : lines) {
    const fs::path target = dir / line.name;
    if (line.replace) {
      const fs::path staged = staged_sibling_path(target);
      if (!exists_entry(staged)) continue;
      if (auto moved = syncsafe::rename_retrying(staged, target); !moved) return moved;
    } else if (exists_entry(target)) {
      if (auto removed = syncsafe::remove_file_retrying(target); !removed) return removed;
    }
  }
  const bool nested = std::ranges::any_of(
      lines, [](const MarkerLine& line) { return line.name == kNestedSetFileName; });
  if (nested) {
    const fs::path folder = (dir / kNestedSetFileName).parent_path();
    if (auto synced = syncsafe::sync_folder_retrying(folder); !synced) return synced;
  }
  if (auto synced = syncsafe::sync_folder_retrying(dir); !synced) return synced;
  // Once the renames are on disk the marker has done its work; a marker
  // whose removal is lost is applied again harmlessly.
  return syncsafe::remove_file_retrying(dir / kCommitMarkerName);
}

// Sets are committed and finished one at a time in the process: a writer
// finishing a set beside its commit would otherwise race its renames, or
// land the next set's staged files before that set's marker. Taken last,
// around file steps only.
std::mutex& set_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<bool, syncsafe::IoError> roll_forward_locked(const fs::path& profile_dir) {
  const fs::path marker = profile_dir / kCommitMarkerName;
  auto text = syncsafe::read_to_string_retrying(marker);
  if (!text) {
    if (text.error().kind() == syncsafe::IoErrorKind::NotFound) return false;
    return std::unexpected(text.error());
  }
  auto lines = parse_marker(marker, *text);
  if (!lines) return std::unexpected(lines.error());
  if (auto applied = apply_listing(profile_dir, *lines); !applied)
    return std::unexpected(applied.error());
  return true;
}

}  // namespace

std::expected<void, syncsafe::IoError> commit_file_set(const fs::path& profile_dir,
                                                       const std::vector<SetFile>& files) {
  std::vector<MarkerLine> lines;
  std::string listing;
  for (const SetFile& file : files) {
    const bool nested = file.path == profile_dir / kNestedSetFileName;
    const std::string name =
        nested ? std::string(kNestedSetFileName) : file.path.filename().string();
    // Directly in the folder, however it is named: a profile named with a
    // trailing separator (TAMSU_PROFILE_DIR=~/Tamsu/) has the parent of its
    // files written without one.
    if (!nested && (file.path != profile_dir / name || !is_plain_name(name))) {
      return std::unexpected(
          syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidInput,
                                          "staged file outside the profile folder", file.path));
    }
    lines.push_back({file.bytes.has_value(), name});
    listing += fmt::format("{}{}\n", file.bytes ? kReplace : kRemove, name);
  }
  std::lock_guard lock(set_mutex());
  // One marker at a time: a set left by an earlier failure lands first.
  if (auto rolled = roll_forward_locked(profile_dir); !rolled) {
    return std::unexpected(rolled.error());
  }
  // Each sibling reaches the disk before the marker does, so the marker
  // never names a sibling that a power loss could still take back.
  for (const SetFile& file : files) {
    if (!file.bytes) continue;
    if (auto staged = syncsafe::write_atomic_synced(staged_sibling_path(file.path), *file.bytes);
        !staged) {
      return staged;
    }
  }
  const fs::path marker = profile_dir / kCommitMarkerName;
  if (auto marked = syncsafe::write_atomic_synced(marker, syncsafe::as_bytes(listing)); !marked) {
    return marked;
  }
  auto applied = apply_listing(profile_dir, lines);
  if (applied) return applied;
  // The set is committed: one more go now, so that nothing written before
  // the next roll-forward (a key-set save, say) is overtaken by a sibling
  // that was waiting.
  if (apply_listing(profile_dir, lines)) return {};
  return applied;
}

bool file_set_pending(const fs::path& profile_dir) {
  return exists_entry(profile_dir / kCommitMarkerName);
}

std::expected<bool, syncsafe::IoError> roll_forward_file_set(const fs::path& profile_dir) {
  std::lock_guard lock(set_mutex());
  return roll_forward_locked(profile_dir);
}

std::expected<void, syncsafe::IoError> finish_set_naming(const fs::path& profile_dir,
                                                         const fs::path& target) {
  std::lock_guard lock(set_mutex());
  const fs::path marker = profile_dir / kCommitMarkerName;
  // A marker that cannot be read or parsed names nothing for certain: only
  // a copy staged beside the target makes it a reason to refuse.
  const bool staged = exists_entry(staged_sibling_path(target));
  auto text = syncsafe::read_to_string_retrying(marker);
  if (!text) {
    if (text.error().kind() == syncsafe::IoErrorKind::NotFound || !staged) return {};
    return std::unexpected(text.error());
  }
  auto lines = parse_marker(marker, *text);
  if (!lines) {
    if (!staged) return {};
    return std::unexpected(lines.error());
  }
  const bool names = std::ranges::any_of(*lines, [&](const MarkerLine& line) {
    if (profile_dir / line.name != target) return false;
    return !line.replace || staged;
  });
  if (!names) return {};
  return apply_listing(profile_dir, *lines);
}

}  // namespace tamsu::vault
