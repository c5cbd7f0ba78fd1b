/*
 * Sorts each read of a session's record into present, not there, or there but unreadable. The JSON
 * readers take their text from read_record_checked and pass it to a decoder, and a failed read or
 * decode ends in UnreadSessions::add. The count gathers in the object the caller hands in, and
 * finish turns it into the pass's outcome, so finish comes last.
 */
#include "session_walk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";

}  // namespace

// A failure here has already been logged and counted, so the caller has nothing left to report. An
// empty optional is a normal answer and adds nothing to the count.
std::expected<std::optional<std::string>, std::monostate> read_record_checked(
    const fs::path& path, UnreadSessions& unread) {
  if (!syncsafe::is_regular(path)) return std::nullopt;
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    unread.add(path, bytes.error().display());
    return std::unexpected(std::monostate{});
  }
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::vector<fs::path>, MigrationError> session_folders(const fs::path& profile) {
  // A missing root lists as empty.
  auto folders = sessions::list_session_dirs(profile / "sessions");
  if (!folders) return std::unexpected(MigrationError::from_io(folders.error()));
  return std::move(*folders);
}

// Adds one per call without comparing folders, so a caller must leave a session at its first bad
// record for the number to mean sessions.
void UnreadSessions::add(const fs::path& file, std::string_view why) {
  ++count_;
  TAMSU_WARN(kTarget, "migration: {} does not read: {}", file.string(), why);
}

// With a count of 2 and one failure "x" the error reads "x; 2 session(s) could not be read".
Outcome UnreadSessions::finish(std::vector<std::string> failures) const {
  if (count_ > 0) failures.push_back(fmt::format("{} session(s) could not be read", count_));
  if (failures.empty()) return {};
  return std::unexpected(MigrationError::config(fmt::format("{}", fmt::join(failures, "; "))));
}

std::expected<std::optional<records::SessionMeta>, std::monostate> read_meta_checked(
    const fs::path& folder, UnreadSessions& unread) {
  return read_decoded_checked(folder / "meta.json", unread, [](std::string_view text) {
    return records::deserialize_session_meta(text);
  });
}

std::expected<std::optional<records::SpeakersFile>, std::monostate> read_speakers_checked(
    const fs::path& folder, UnreadSessions& unread) {
  return read_decoded_checked(folder / "speakers.json", unread, [](std::string_view text) {
    return records::decode_speakers_file(text);
  });
}

// Has no separate answer for a missing manifest: an empty result means the failure was counted.
std::optional<recording::ManifestHandle> load_manifest_checked(const fs::path& folder,
                                                               UnreadSessions& unread) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) {
    unread.add(folder / "manifest.json", handle.error().to_string());
    return std::nullopt;
  }
  return std::move(*handle);
}

// The checks run first and their decoded values are dropped; they only prove that the source
// reads. A regular speakers.json settles it alone, and the manifest is then not looked at.
std::expected<std::optional<std::string>, std::monostate> readable_run_id(const fs::path& folder,
                                                                          UnreadSessions& unread) {
  if (syncsafe::is_regular(folder / "speakers.json")) {
    if (!read_speakers_checked(folder, unread)) return std::unexpected(std::monostate{});
  } else if (!load_manifest_checked(folder, unread)) {
    return std::unexpected(std::monostate{});
  }
  return recording::read_session_run_id(folder);
}

}  // namespace tamsu::migrations
