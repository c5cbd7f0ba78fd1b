// What the session view's tests share: session files written as the
// program writes them, a file's bytes as they lie on disk, and the
// process's playback copies for this test program, set once under a
// temporary folder of the program's own so every test meets the same ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions::testing {

// Sealed inside a sealed session, plain elsewhere.
inline void put_session_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

inline std::string raw_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline PlaybackCopies& test_playback_copies() {
  static tamsu::testing::TempDir parent("tamsu-playback-test");
  // Once: a later init would sweep the copies made since.
  static bool initialised = [] {
    init_playback_dir(parent / "media");
    return true;
  }();
  (void)initialised;
  return *playback_copies();
}

}  // namespace tamsu::sessions::testing
