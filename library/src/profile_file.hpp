// What the stores share: reading and writing one of the profile's JSON
// files, and reading every session's manifest on the library's pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library {

// A missing file, or something else than a regular file in its place, reads
// as the empty record; Io when it cannot be read; Config "parse {name}: {}"
// when `decode` refuses it.
template <class T, class Decode>
Result<T> read_profile_file(const std::filesystem::path& path, Decode&& decode) {
  if (!syncsafe::is_regular(path)) return T{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(LibraryError::from_io(bytes.error()));
  auto record = decode(syncsafe::as_text(*bytes));
  if (!record) {
    return std::unexpected(LibraryError::config(fmt::format(
        "parse {}: {}", common::utf8_lossy(path.filename().string()), record.error().to_string())));
  }
  return std::move(*record);
}

// Replaced atomically and synced; Io with the system's text.
Result<void> write_profile_file(const std::filesystem::path& path, std::string_view bytes);

// `visit(i, manifest)` for every folder whose manifest reads, on the
// library's pool (visits of different folders run at once). Gives the
// indices, ascending, of the folders whose manifest did not read (a locked
// vault, a key not yet here, a damaged file): what they hold is unknown.
std::vector<std::size_t> for_each_manifest(
    const std::vector<std::filesystem::path>& folders,
    const std::function<void(std::size_t, const records::SessionManifest&)>& visit);

}  // namespace tamsu::library
