#pragma once

#include <filesystem>
#include <system_error>

namespace tamsu::finalize {

// Following links; false for anything that cannot be examined.
inline bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace tamsu::finalize
