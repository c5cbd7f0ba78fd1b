// Sealed profiles with sessions for the library's tests: manifests,
// session files and a session whose key this process does not hold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/library/library.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library::testing {

namespace fs = std::filesystem;

// A session file, sealed inside a session folder.
inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written =
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(written) << written.error().display_with_path();
}

// A plain profile file.
inline void write_plain(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(text));
  ASSERT_TRUE(written) << written.error().display_with_path();
}

inline std::string read_text(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return {};
  return std::string(syncsafe::as_text(*bytes));
}

// Sets a file's modification time, whole seconds.
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Puts every file in `folder` ten seconds back, so that the caches keyed
// on their stamps keep what they read of them (a file changed just before
// is read again at every look).
inline void stand(const fs::path& folder) {
  const auto stood = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const auto& file : fs::directory_iterator(folder)) {
    if (file.is_regular_file()) fs::last_write_time(file.path(), stood);
  }
}

// A session whose one speaker is named as a contact.
inline records::SessionManifest spoken_by(const std::string& id, const std::string& contact_id) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  records::SpeakerLabel label;
  label.contact_id = contact_id;
  manifest.speaker_map = {label};
  return manifest;
}

class LibraryProfile {
 public:
  LibraryProfile() { invalidate_library_index(); }
  ~LibraryProfile() { invalidate_library_index(); }

  const fs::path& root() const { return profile_.root(); }
  fs::path sessions() const { return root() / "sessions"; }
  LibraryContext ctx() const {
    LibraryContext context;
    context.profile_dir = root();
    return context;
  }
  const sealfile::testing::SealedProfile& sealed() const { return profile_; }

  // A session folder with a sealed manifest; gives the folder.
  fs::path session(const records::SessionManifest& manifest) const {
    const fs::path folder = profile_.session(manifest.session_id);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    EXPECT_TRUE(bytes);
    write_file(folder / "manifest.json", bytes.value_or(""));
    return folder;
  }
  fs::path session(const std::string& id, std::int64_t created,
                   std::vector<std::string> tags = {}) const {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = created;
    manifest.tag_ids = std::move(tags);
    return session(manifest);
  }

  // While one lives, new sessions are sealed to a content key this process
  // then forgets: their files no longer open here.
  class ForeignKey {
   public:
    explicit ForeignKey(const sealfile::testing::SealedProfile& profile) : profile_(profile) {
      sealfile::SealingState& state = sealfile::sealing_state();
      state.hold_content_key(other_.secret.clone());
      state.set_active_content_key(other_.public_key);
    }
    ~ForeignKey() {
      sealfile::SealingState& state = sealfile::sealing_state();
      std::vector<sealfile::ContentSecret> kept;
      kept.push_back(profile_.content_key().secret.clone());
      state.set_held_content_keys(std::move(kept));
      state.set_active_content_key(profile_.content_key().public_key);
    }
    ForeignKey(const ForeignKey&) = delete;
    ForeignKey& operator=(const ForeignKey&) = delete;

   private:
    const sealfile::testing::SealedProfile& profile_;
    sealfile::ContentKeyPair other_ = sealfile::new_content_key_pair();
  };
  ForeignKey foreign_key() const { return ForeignKey(profile_); }

  fs::path foreign_session(const std::string& folder_name) const {
    ForeignKey foreign(profile_);
    return session(folder_name, 5);
  }

 private:
  sealfile::testing::SealedProfile profile_;
};

}  // namespace tamsu::library::testing
