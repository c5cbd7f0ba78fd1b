// A temporary folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording::testing {

class TestFolder : public tamsu::testing::TempDir {
 public:
  TestFolder() : TempDir("tamsu-recording") {}
  const std::filesystem::path& root() const { return path(); }
};

// Creates missing parent folders and replaces old content. The unnamed stream is destroyed at the
// end of its statement, so the bytes are written out before the function returns.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tamsu::recording::testing
