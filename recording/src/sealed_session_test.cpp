#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tamsu/common/base64.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// A profile whose sessions are sealed under a content key held in memory.
class SealedSession : public ::testing::Test {
 protected:
  SealedSession() {
    fs::create_directories(profile() / "sessions");
    sealfile::SealingState& state = sealfile::sealing_state();
    state.set_sealing_profile(profile(), "content.test.active");
    state.clear_sealing_keys();
    state.clear_active_content_key();
    auto content = sealfile::new_content_key_pair();
    std::ofstream(profile() / ("content." + sealfile::content_key_id(content.public_key) + ".pub"))
        << common::base64_encode(content.public_key.bytes) << "\n";
    state.hold_content_key(content.secret.clone());
    state.set_active_content_key(content.public_key);
  }
  ~SealedSession() override {
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().clear_active_content_key();
  }

  fs::path profile() const { return folder_.root() / "profile"; }
  fs::path dir() const { return profile() / "sessions" / "s1"; }

  testing::TestFolder folder_;
};

TEST_F(SealedSession, ManifestAndMetaAreWrittenSealed) {
  records::SessionManifest manifest;
  manifest.session_id = "s1";
  manifest.meeting_id = "m";
  manifest.title = "Private title";
  auto handle = write_initial_manifest(dir(), manifest);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::string stored = testing::read_file(dir() / "manifest.json");
  EXPECT_EQ(stored.substr(0, 4), "TSS1");
  EXPECT_EQ(stored.find("Private title"), std::string::npos);

  auto loaded = load_session_manifest(dir());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->manifest.title, "Private title");
  // The comparison is of plaintexts: an unchanged update writes nothing.
  auto same = update_session_manifest(*loaded, [](records::SessionManifest&) {});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(testing::read_file(dir() / "manifest.json"), stored);

  records::SessionMeta meta;
  meta.title = records::Cell{"Edited", 5, {}};
  auto lock = lock_session_records();
  ASSERT_TRUE(write_session_meta(dir(), meta));
  EXPECT_EQ(testing::read_file(dir() / "meta.json").substr(0, 4), "TSS1");
  EXPECT_EQ(read_session_meta(dir()).title->value, "Edited");
  EXPECT_EQ(load_session_manifest(dir())->manifest.title, "Edited");
}

}  // namespace
}  // namespace tamsu::recording
