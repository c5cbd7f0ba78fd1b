// A change of several vault files that lands whole or not at all.
//
// Every new file is first written beside its target as "{name}.next" and
// flushed with the folder; then a commit marker listing the set is written
// and flushed; then every sibling is renamed over its target (and every
// file the set drops is removed); then the marker goes. A crash before the
// marker leaves the old files in force; a crash after it is finished by
// `roll_forward_file_set`, which start-up and unlock run before they read
// the vault. So a restart never finds half of a passphrase change.
//
//   std::vector<SetFile> set = {{dir / "keys.vault.json", sealed_bytes},
//                               {dir / "keys.vault.owner", std::nullopt}};
//   auto done = commit_file_set(dir, set);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::vault {

inline constexpr std::string_view kCommitMarkerName = "keys.vault.commit";
// The one file below the profile folder a set may name: the calendar's
// cache, sealed under the passphrase like the key set.
inline constexpr std::string_view kNestedSetFileName = "calendar/events.json";

struct SetFile {
  // A file directly inside the profile folder, or `kNestedSetFileName`.
  std::filesystem::path path;
  // The new content; nothing removes the file.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Stages, marks, renames and clears, as above. Every path must lie directly
// in `profile_dir`, but for `kNestedSetFileName`. A set an earlier failure left is finished first.
// A failure before the marker is written leaves every live file as it was; a failure after it
// leaves the set committed (`file_set_pending`), finished by the next roll-forward.
[[nodiscard]] std::expected<void, syncsafe::IoError> commit_file_set(
    const std::filesystem::path& profile_dir, const std::vector<SetFile>& files);

// Finishes a set whose marker is still there: renames the siblings that are
// left, removes the files it drops, then the marker. True when there was a
// marker. A marker naming anything but a plain file name of the folder is
// refused, and left for a person to look at (`kNestedSetFileName` aside).
[[nodiscard]] std::expected<bool, syncsafe::IoError> roll_forward_file_set(
    const std::filesystem::path& profile_dir);

// Finishes a pending set that would later put its staged copy over
// `target` or remove it, so that what is written there next stays; any
// other pending set is left to whoever committed it.
[[nodiscard]] std::expected<void, syncsafe::IoError> finish_set_naming(
    const std::filesystem::path& profile_dir, const std::filesystem::path& target);

// A committed set is waiting to be finished (its marker is there).
bool file_set_pending(const std::filesystem::path& profile_dir);

}  // namespace tamsu::vault
