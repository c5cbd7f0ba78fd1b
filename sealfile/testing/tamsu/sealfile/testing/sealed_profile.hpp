// For tests: a profile in a temporary folder whose session folders are
// sealed, with one content key held in memory and set as the active one.
// The process-wide sealing state is set up for it and cleared when it goes,
// so only one lives at a time.
//
//   tamsu::sealfile::testing::SealedProfile profile;
//   auto mic = profile.session("s1") / "chunks" / "0001" / "mic.wav";  // written sealed
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile::testing {

class SealedProfile {
 public:
  SealedProfile() : dir_("tamsu-sealed-profile") {
    std::filesystem::create_directories(root() / "sessions");
    SealingState& state = sealing_state();
    state.set_sealing_profile(root(), "content.test.active");
    state.clear_sealing_keys();
    state.clear_active_content_key();
    content_ = new_content_key_pair();
    std::ofstream(root() / ("content." + content_key_id(content_.public_key) + ".pub"))
        << common::base64_encode(content_.public_key.bytes) << "\n";
    state.hold_content_key(content_.secret.clone());
    state.set_active_content_key(content_.public_key);
  }
  ~SealedProfile() {
    sealing_state().clear_sealing_keys();
    sealing_state().clear_active_content_key();
  }
  SealedProfile(const SealedProfile&) = delete;
  SealedProfile& operator=(const SealedProfile&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // A session folder, created; files written into it are sealed.
  std::filesystem::path session(const std::string& id) const {
    std::filesystem::path folder = root() / "sessions" / id;
    std::filesystem::create_directories(folder);
    return folder;
  }
  // A folder outside every session, created; files there stay plain.
  std::filesystem::path outside() const {
    std::filesystem::path folder = root() / "elsewhere";
    std::filesystem::create_directories(folder);
    return folder;
  }
  const ContentKeyPair& content_key() const { return content_; }

 private:
  tamsu::testing::TempDir dir_;
  ContentKeyPair content_;
};

}  // namespace tamsu::sealfile::testing
