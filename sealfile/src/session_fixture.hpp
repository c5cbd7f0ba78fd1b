// A sealed profile (one unlocked content key, the active one) for every
// test, and helpers for the files of its session folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::sealfile::testing {

namespace fs = std::filesystem;

class SessionFixture : public ::testing::Test {
 protected:
  // A session folder, created.
  fs::path session(const std::string& id) const { return sealed_.session(id); }
  fs::path outside() const { return sealed_.outside(); }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
  }
  static std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  SealedProfile sealed_;
  const fs::path& profile_ = sealed_.root();
  const ContentKeyPair& content_ = sealed_.content_key();
};

}  // namespace tamsu::sealfile::testing
