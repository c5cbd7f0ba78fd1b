// Whether a path names anything at all, a dangling link included.
#pragma once

#include <filesystem>
#include <system_error>

namespace tamsu::profile {

inline bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace tamsu::profile
