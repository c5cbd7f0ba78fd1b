#pragma once

#include <string>
#include <string_view>

namespace tamsu::common {

// An import writes its session into ".{id}.importing" beside the library's
// folders and renames it into place once whole.
inline constexpr std::string_view kImportStagingSuffix = ".importing";

// Whether a folder name is an import's staging folder: a dot, an id of at
// least one byte and the suffix, so ".importing" alone is not one.
constexpr bool is_import_staging_name(std::string_view name) {
  return name.size() >= 12 && name.starts_with('.') && name.ends_with(kImportStagingSuffix);
}

// The staging folder's name of session `id`.
inline std::string import_staging_name(std::string_view id) {
  std::string name = ".";
  name += id;
  name += kImportStagingSuffix;
  return name;
}

}  // namespace tamsu::common
