// The profile state and file reads the phone-sync tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tamsu/common/clock.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::phone_sync::test {

// Only the clock's address goes into the options, so a clock a test passes in must outlive the
// state.
inline std::unique_ptr<profile::AppState> state_in(
    const std::filesystem::path& dir, const common::Clock& clock = common::real_clock()) {
  profile::AppState::Options options;
  options.profile_dir = dir;
  options.host_name = "Desk One";
  options.clock = &clock;
  return std::make_unique<profile::AppState>(std::move(options));
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails instead of throwing.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tamsu::phone_sync::test
