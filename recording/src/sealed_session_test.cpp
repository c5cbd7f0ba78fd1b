#include <unistd.h>

#include <gtest/gtest.h>

#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// A profile whose sessions are sealed under a content key held in memory.
class SealedSession : public ::testing::Test {
 protected:
  fs::path profile() const { return sealed_.root(); }
  fs::path dir() const { return profile() / "sessions" / "s1"; }

  sealfile::testing::SealedProfile sealed_;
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
  auto locks = lock_session_records_of(dir());
  ASSERT_TRUE(write_session_meta(dir(), meta));
  EXPECT_EQ(testing::read_file(dir() / "meta.json").substr(0, 4), "TSS1");
  EXPECT_EQ(read_session_meta(dir()).title->value, "Edited");
  EXPECT_EQ(load_session_manifest(dir())->manifest.title, "Edited");
}

TEST_F(SealedSession, HeartbeatIsWrittenSealedAndReadBack) {
  fs::create_directories(dir());
  const auto path = dir() / "heartbeat";
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(write_heartbeat(path, clock));
  const std::string stored = testing::read_file(path);
  EXPECT_EQ(stored.substr(0, 4), "TSS1");
  EXPECT_EQ(stored.find("1700000000"), std::string::npos);
  auto read = read_heartbeat(path);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(read->ts, 1700000000u);

  // A sealed file whose lines do not hold what a heartbeat holds.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"4242\n", "missing ts line"}, {"pid\n1700000000\n", "missing pid line"}}) {
    auto sealed = sealfile::seal_bytes_for_path(path, syncsafe::as_bytes(text));
    ASSERT_TRUE(sealed && *sealed);
    ASSERT_TRUE(syncsafe::write_atomic(path, **sealed));
    auto bad = read_heartbeat(path);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().to_string(), "io error at " + path.string() + ": " + error);
  }
}

}  // namespace
}  // namespace tamsu::recording
