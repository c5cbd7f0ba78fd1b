// A profile in a temporary folder with one unlocked content key set as the
// active one, and helpers for the files of its session folders. The
// process-wide sealing state is reset for every test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile::testing {

namespace fs = std::filesystem;

class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    fs::create_directories(profile_ / "sessions");
    SealingState& state = sealing_state();
    state.set_sealing_profile(profile_, "content.test.active");
    state.clear_sealing_keys();
    state.clear_active_content_key();
    content_ = new_content_key_pair();
    std::ofstream(profile_ / ("content." + content_key_id(content_.public_key) + ".pub"))
        << common::base64_encode(content_.public_key.bytes) << "\n";
    state.hold_content_key(content_.secret.clone());
    state.set_active_content_key(content_.public_key);
  }
  ~SessionFixture() override {
    sealing_state().clear_sealing_keys();
    sealing_state().clear_active_content_key();
  }

  // A session folder, created.
  fs::path session(const std::string& id) const {
    fs::path folder = profile_ / "sessions" / id;
    fs::create_directories(folder);
    return folder;
  }
  fs::path outside() const {
    fs::path folder = profile_ / "elsewhere";
    fs::create_directories(folder);
    return folder;
  }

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

  tamsu::testing::TempDir dir_{"tamsu-session-files"};
  fs::path profile_ = dir_.path();
  ContentKeyPair content_;
};

}  // namespace tamsu::sealfile::testing
