// Copying a whole profile to a new, empty folder: the work of the profile
// move. The source is left untouched; the caller rewrites `bootstrap.json`
// through `write_bootstrap` once the copy is complete, so a failed move
// never changes which folder the next start uses.
//
//   profile::MoveRequest request{current, destination, write_bootstrap};
//   auto moved = profile::move_profile_dir(request);
//
// Only regular files and folders are copied. Symbolic links are skipped
// (never followed, so a planted link cannot pull a file from outside the
// profile into it), as are FIFOs, sockets and devices, and the
// single-instance lock `tamsu.lock`; a link to a folder fails the move, as
// the folder would be left behind. Folders are created 0700 and files
// 0600; every copied file reaches the disk and its size is compared with
// the source before the bootstrap is written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::profile {

// The files by which a folder is taken for a profile (the profile probe
// looks for either). The copy writes them last, once everything else is
// copied: a move that fails or is killed part way leaves a folder that does
// not pass for a profile.
inline constexpr std::array<std::string_view, 2> kProfileMarkerFiles = {"keys.vault.json",
                                                                        "settings.json"};

struct CopyReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // Paths relative to the profile: links and special files passed over.
  std::vector<std::filesystem::path> skipped;
};

struct MoveRequest {
  std::filesystem::path current;
  std::filesystem::path destination;
  // Names the destination, as given, in `bootstrap.json`; its error text is reported
  // as "update bootstrap: {}".
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> write_bootstrap;
};

// Same folder: canonical forms equal component by component; a path that
// cannot be made canonical takes part as written (a trailing separator
// dropped).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the tree under `from` into the existing folder `to`, the marker
// files at its top last. Fails with the text of the first failure; what was
// copied stays.
[[nodiscard]] std::expected<CopyReport, std::string> copy_profile_tree(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Refuses the current folder ("destination is the same as the current
// profile directory"), a folder inside it ("destination is inside the
// current profile directory"), a destination that cannot be created
// ("create {}: {}") or read ("read {}: {}") or is not empty ("destination {}
// is not empty; choose an empty folder"); then copies ("copy failed: {}")
// and writes the bootstrap ("update bootstrap: {}").
[[nodiscard]] std::expected<CopyReport, std::string> move_profile_dir(const MoveRequest& request);

}  // namespace tamsu::profile
