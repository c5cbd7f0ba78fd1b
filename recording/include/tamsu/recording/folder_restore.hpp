// A session folder as it was before a recording went into it, so that a
// cancelled recording can leave it as it found it: the records the start
// and the live speaker naming rewrite get their old bytes back (sealed ones
// stay sealed, since the bytes are kept as stored), the line files it
// appends to are cut back to their old length, and whatever the recording
// added goes.
//
//   auto before = take_folder_before(folder);   // none: the folder is new
//   ... the recording runs and is cancelled ...
//   if (before) auto restored = restore_folder_before(folder, *before);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"

namespace tamsu::recording {

struct FolderBefore {
  // Names of the folder's entries and of those in its "chunks" folder (as
  // "chunks/{name}").
  std::set<std::string> entries;
  // The stored bytes of manifest.json, meta.json, notes.md and the live
  // speaker overlays, where they were regular files.
  std::map<std::string, std::vector<std::uint8_t>> records;
  // The lengths of live_transcript.jsonl, metrics.jsonl and telemetry.jsonl,
  // where they were regular files.
  std::map<std::string, std::uint64_t> lengths;
};

// None when the folder does not exist (or is no folder); an error when a
// record that is there cannot be read, since it could not be put back, or
// when the folder or its chunks cannot be listed whole, since what was left
// out would be taken for the recording's.
[[nodiscard]] std::expected<std::optional<FolderBefore>, std::string> take_folder_before(
    const std::filesystem::path& folder);

// Writes the kept records back and cuts the line files to their lengths
// (under the session record lock, then the folder's manifest lock) and
// removes every entry that was not there, each step with the file retries. Goes on past a failure;
// the failures, joined by "; ", when any.
[[nodiscard]] std::expected<void, std::string> restore_folder_before(
    const std::filesystem::path& folder, const FolderBefore& before,
    common::Sleeper& sleeper = common::real_sleeper());

}  // namespace tamsu::recording
