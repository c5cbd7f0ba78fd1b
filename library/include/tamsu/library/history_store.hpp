// An append-only history of records in a folder of the profile, one compact
// JSON object per line: `current.jsonl` takes new records and is set aside
// as "0001.jsonl", "0002.jsonl", … once it reaches 400 KiB; the four newest
// of those are kept. Readers get the newest records first.
//
//   jsonl_store_append(dir / "workflow_history", run, encode_run);
//   auto page = jsonl_store_read<Run>(dir / "workflow_history", 50, 0, decode_run);
//
// The files are plain text, not sealed: put in them only what may lie in the
// clear in the profile (ids, status, times, addresses cut to
// scheme://host[:port]); never titles, meeting text, names or secrets.
// Appends to one folder are serialised within the process (the line-end
// check, the write and the roll under one lock per folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/library.hpp"

namespace tamsu::library {

inline constexpr std::string_view kCurrentHistoryFile = "current.jsonl";
// `current.jsonl` is set aside once it holds this many bytes.
inline constexpr std::uint64_t kHistoryRollBytes = 409600;
inline constexpr std::size_t kKeptRolledFiles = 4;

// Appends one encoded record (compact JSON, no line feed) as a line; a last
// line left without its line feed is ended first, after what a crash left
// of a character at its end is taken off.
[[nodiscard]] Result<void> jsonl_store_append_line(const std::filesystem::path& folder,
                                                   std::string_view line);
// Sets `current.jsonl` aside under the next number and prunes to the kept
// files; nothing when there is no `current.jsonl` (or it is no file).
[[nodiscard]] Result<void> jsonl_store_roll(const std::filesystem::path& folder);
// Flushes the store's files and its folder to the disk: appends are not,
// so a caller that lets go of what it copied into the store (an older file
// it replaces) calls this first. Nothing when the folder is missing.
[[nodiscard]] Result<void> jsonl_store_sync(const std::filesystem::path& folder);
// The rolled files, highest number first, as "{number:04}.jsonl".
std::vector<std::filesystem::path> jsonl_store_rolled_files(const std::filesystem::path& folder);

// The store's files newest first, each as its lines; a file that is missing,
// unreadable or not UTF-8 gives nothing, but one that only ends inside a
// character (its last record torn by a crash) gives the lines before that
// character. A roll while `current.jsonl` is
// read makes it read again with the rolled files listed anew. `visit(line)` is called newest line
// first and returns false to stop.
void jsonl_store_visit_lines(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view)>& visit);

template <class T, class Encode>
[[nodiscard]] Result<void> jsonl_store_append(const std::filesystem::path& folder, const T& record,
                                              Encode&& encode) {
  // encode(record) gives json::Result<std::string>.
  auto line = encode(record);
  if (!line) return std::unexpected(LibraryError::from_json(line.error()));
  return jsonl_store_append_line(folder, *line);
}

// The newest `limit` records that decode, after skipping the `skip` newest;
// decode(line) gives an optional or expected of T.
template <class T, class Decode>
std::vector<T> jsonl_store_read(const std::filesystem::path& folder, std::size_t limit,
                                std::size_t skip, Decode&& decode) {
  std::vector<T> out;
  if (limit == 0) return out;
  out.reserve(limit);
  jsonl_store_visit_lines(folder, [&](std::string_view line) {
    auto record = decode(line);
    if (!record) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    out.push_back(std::move(*record));
    return out.size() < limit;
  });
  return out;
}

// The numbers of the folder's rolled files in listing order: names of an
// unsigned 32-bit decimal number (optional "+", leading zeros allowed)
// followed by ".jsonl".
std::vector<std::uint32_t> jsonl_rolled_numbers(const std::filesystem::path& folder);
std::optional<std::uint32_t> jsonl_rolled_number(std::string_view file_name);

}  // namespace tamsu::library
