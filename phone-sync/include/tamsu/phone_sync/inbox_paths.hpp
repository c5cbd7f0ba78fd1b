// Where the phone inbox lives and the small file operations the inbox, the
// import and the sync commands share. Every text from a phone that becomes
// part of a path passes `records::is_phone_session_id` or
// `records::is_safe_relative_path` first, so nothing a phone sends can leave
// the inbox or a session folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::phone_sync {

// "sync.{slug}.inbox" in the profile: one inbox per machine, shared by every
// paired phone.
std::filesystem::path phone_inbox_dir(const profile::AppState& state);

struct DirName {
  std::string name;
  std::filesystem::path path;
  bool operator==(const DirName&) const = default;
};

// The folder's entries in the order the file system lists them; names that
// are not UTF-8 and entries that cannot be read are left out, and a folder
// that cannot be listed gives nothing. A read that fails part way gives the
// entries read until then; with `failure`, the error of a listing that
// failed, at once or part way, is set there (a missing folder lists as
// empty, without one), and cleared otherwise.
std::vector<DirName> list_dir_names(const std::filesystem::path& folder,
                                    std::error_code* failure = nullptr);

// The names of the entries directly in `folder` that are folders, not links
// (the type the listing gives, else the entry's own status), and that pass
// `keep` (every name when none), in listing order. The same names are left
// out as by `list_dir_names`; a folder that is a link itself or cannot be
// listed gives nothing. No path is made and no status read per entry, which
// a listing of thousands of sessions feels.
std::vector<std::string> list_folder_names(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& keep = nullptr);

// The regular files (links followed) named "tamsu-" and 1 to 12 digits, then
// ".json", each under its name without ".json". The number is not checked
// against the phone range: renumbered import records are listed too.
std::vector<DirName> list_inbox_entries(const std::filesystem::path& folder);

// Makes the parent of `to` ("create {}: {}"), then renames ("move {}: {}").
[[nodiscard]] std::expected<void, syncsafe::IoError> move_inbox_entry(
    const std::filesystem::path& from, const std::filesystem::path& to);

// A folder with all it holds, or one file; a link, even to a folder, goes as
// a link. A missing path is fine; other failures are "drop {}: {}".
[[nodiscard]] std::expected<void, syncsafe::IoError> remove_file_or_dir(
    const std::filesystem::path& path);

// The `mic_wav_relative` texts of the manifest's `chunks` that are safe
// relative paths, in chunk order.
std::vector<std::string> safe_chunk_mic_paths(const json::JsonValue& manifest);

// The chunk's folder part followed by "/mic.wav"; "mic.wav" without a folder.
// Two chunks may map to one target: the import refuses that.
std::string chunk_mic_wav_path(std::string_view mic_path);

}  // namespace tamsu::phone_sync
