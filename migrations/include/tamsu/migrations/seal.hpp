// Sealing the library at rest: every file of a finished session folder
// becomes a sealed file of its kind (JSON lines a record file, a canonical
// WAV a PCM stream, the rest a byte stream), files under a stand-by key move
// onto the session's key, and key.json is wrapped to the active content key.
// Each file is copied and checked without a lock and committed by a rename
// under the session's lifecycle lock and its folder lock, only while no
// writer holds it and it is unchanged (sealfile::seal_plain_session_file).
//
//   SealRun run{.profile = dir, .on_progress = announce};
//   auto sealed = migrate_seal_sessions(run, stop);   // after every unlock
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/migrations/outcome.hpp"

namespace tamsu::records {
struct SessionManifest;
}

namespace tamsu::migrations {

struct SealOutcome {
  enum class Kind { Sealed, Waits, Stopped };
  Kind kind = Kind::Sealed;
  // Waits: why ("a chunk is still open", ...).
  std::string reason;
  // Stopped: what failed.
  std::optional<MigrationError> error;
};

struct SealHooks {
  // Called once a file's copy is written and flushed, before it is read
  // back and committed.
  std::function<void(const std::filesystem::path& copy)> after_copy_written;
};

struct SessionFileEntry {
  std::filesystem::path path;
  // Inside the session folder, '/'-separated: what a sealed file is bound to.
  std::string relative;
  bool operator==(const SessionFileEntry&) const = default;
};

// Every regular file under the folder (links and other kinds left out),
// sorted by path. A folder that cannot be listed is skipped and noted in
// `unlisted`.
std::vector<SessionFileEntry> list_session_files(const std::filesystem::path& folder,
                                                 bool* unlisted = nullptr);

// key.json and its conflict copies, temporary names, and the finalization
// sidecars (read plain while the vault is locked) and the desktop's own
// files: never sealed.
bool is_never_sealed(std::string_view relative);
// A ".seal.tmp" of any age, a top-level ".gap-patch." working file, or a
// temporary name (not a file-sync tool's) an hour old or older.
bool is_leftover_temp(const std::filesystem::path& path, std::string_view relative,
                      const common::Clock& clock);
// A file that is neither of the above and whose first bytes are not a
// sealed file's; an empty file is not. One that cannot be read is not
// either, but its folder waits "a file cannot be read".
bool needs_sealing(const std::filesystem::path& path, std::string_view relative,
                   const common::Clock& clock);
// Removes the file, logging what became of it.
void remove_leftover(const std::filesystem::path& path);

// Why the session cannot be sealed yet, if it cannot: "a chunk is still
// open" or "its finalize has not finished". A session whose finalization
// stopped in error, waits for labels, or was given up by recovery is
// finished.
std::optional<std::string> seal_blocker(const std::filesystem::path& folder,
                                        const records::SessionManifest& manifest);

struct SealOptions {
  const common::Clock* clock = &common::real_clock();
  SealHooks hooks;
};
SealOutcome seal_session_folder(const std::filesystem::path& folder, const SealOptions& options);

struct SealRun {
  std::filesystem::path profile;
  const common::Clock* clock = &common::real_clock();
  // Called with (done, total) after the table has the pair.
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
  // The phone inbox's ports: seals the staged uploads (how many), and
  // clears imports cut short; none: skipped.
  std::function<std::expected<std::uint64_t, std::string>()> seal_staged_uploads;
  std::function<void()> clean_cut_short_imports;
  SealHooks hooks;
};
// The number of folders sealed, or Config "the content key is not open",
// "the vault locked with {n} session(s) to seal", "{w} session(s) wait to
// be sealed, {s} stopped ({n} sealed)"; Io when the library cannot be
// listed.
[[nodiscard]] std::expected<std::uint64_t, MigrationError> migrate_seal_sessions(
    const SealRun& run, const std::stop_token& stop);

}  // namespace tamsu::migrations
