/*
 * Exercises the manifest store on real files in a temporary folder. Several tests let the store
 * write a manifest, then edit or replace its text by hand to reach states the store would not
 * write itself, and check the returned result as well as what is left on disk. The last two tests
 * cover two threads updating one session and the form of new ids.
 */
#include "tamsu/recording/manifest_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

using tamsu::testing::mtime_ns;

namespace fs = std::filesystem;

// The schema version keeps its default, which the store must accept. The meeting id is new on each
// call, so two manifests made with the same session id still differ.
records::SessionManifest new_manifest(std::string session_id) {
  records::SessionManifest m;
  m.session_id = std::move(session_id);
  m.created_at_unix_seconds = 100;
  m.sample_rate = 16000;
  m.channels = 1;
  m.meeting_id = new_uuid_string();
  return m;
}

TEST(ManifestStore, WritesLoadsAndRefusesExistingFolders) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  // Held in an optional so that reset() can end the watch before the rest of the test writes files
  // of its own.
  std::optional<syncsafe::testing::WriteFaults> watch(std::in_place, folder.root(), SIZE_MAX);
  auto handle = write_initial_manifest(dir, new_manifest("s1"));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir / "chunks"));
  // The new folder is on the disk with its manifest: its entry among the
  // sessions as well as its own entries.
  const std::vector<fs::path> flushed = watch->flushed_folders();
  EXPECT_NE(std::ranges::find(flushed, folder.root()), flushed.end());
  EXPECT_NE(std::ranges::find(flushed, dir), flushed.end());
  EXPECT_EQ(watch->unsynced_writes(), std::vector<fs::path>{});
  watch.reset();
  EXPECT_EQ(testing::read_file(dir / "manifest.json"), *encode_session_manifest(handle->manifest));

  auto loaded = load_session_manifest(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->manifest, handle->manifest);

  // The link's target is never created. mkdir must refuse the link's name itself, as it does for a
  // folder or a plain file, with the same error for all three.
  fs::create_directory_symlink(folder.root() / "elsewhere", folder.root() / "dangling");
  for (const fs::path& taken : {dir, folder.root() / "plain-file", folder.root() / "dangling"}) {
    testing::write_file(folder.root() / "plain-file", "x");
    auto again = write_initial_manifest(taken, new_manifest("s1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "session directory already exists: " + taken.string());
  }

  // Following the link would have created this folder.
  EXPECT_FALSE(fs::exists(folder.root() / "elsewhere"));

  auto not_dir = load_session_manifest(folder.root() / "plain-file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(),
            "session directory not found: " + (folder.root() / "plain-file").string());

  // An existing folder passes the directory check, so the error comes from reading and names
  // manifest.json, not the folder.
  fs::create_directory(folder.root() / "empty");
  auto no_manifest = load_session_manifest(folder.root() / "empty");
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().kind(), RecordingError::Kind::Io);
  EXPECT_EQ(no_manifest.error().path(), folder.root() / "empty" / "manifest.json");
}

TEST(ManifestStore, UpdateWritesOnlyChangedBytesAndKeepsUnknownMembers) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  ASSERT_TRUE(write_initial_manifest(dir, new_manifest("s1")));
  // Another build added a member the record does not know.
  std::string text = testing::read_file(dir / "manifest.json");
  // The text ends with a newline and the closing brace, so two characters before the end is right
  // behind the last member; the leading comma keeps the JSON valid.
  text.insert(text.size() - 2, ",\n  \"zz_future\": 1");
  testing::write_file(dir / "manifest.json", text);
  const auto before = mtime_ns(dir / "manifest.json");

  auto handle = load_session_manifest(dir);
  ASSERT_TRUE(handle);
  // The file has no title. An update that changes nothing must drop this one from the handle and
  // leave the file alone, which also requires the unknown member to be encoded back exactly as it
  // was read, or the bytes would differ.
  handle->manifest.title = "stale copy, not written";
  auto same = update_session_manifest(*handle, [](records::SessionManifest&) {});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(mtime_ns(dir / "manifest.json"), before);
  EXPECT_FALSE(handle->manifest.title);

  auto changed =
      update_session_manifest(*handle, [](records::SessionManifest& m) { m.title = "T"; });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // A fresh load shows what reached the disk: the new title, with the unknown member still there
  // after a real rewrite.
  auto reloaded = load_session_manifest(dir);
  EXPECT_EQ(reloaded->manifest.title, "T");
  EXPECT_TRUE(reloaded->manifest.extra.contains("zz_future"));
}

TEST(ManifestStore, NewerLayoutIsRefusedAndKept) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto manifest = new_manifest("s1");
  // Creating a manifest does not check its version, so the store itself can put the newer layout
  // on disk: 4 + 1 gives the v5 in the message below.
  manifest.schema_version = records::kManifestSchemaVersion + 1;
  ASSERT_TRUE(write_initial_manifest(dir, manifest));
  const std::string stored = testing::read_file(dir / "manifest.json");

  auto loaded = load_session_manifest(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "session s1: manifest schema v5 unsupported (expected v4)");
  // Loading refuses this file, so the handle is built by hand. The update must fail on the file it
  // rereads, before the title is changed or anything is written.
  ManifestHandle handle{dir, manifest};
  auto updated =
      update_session_manifest(handle, [](records::SessionManifest& m) { m.title = "x"; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), RecordingError::Kind::UnsupportedSchema);
  EXPECT_EQ(testing::read_file(dir / "manifest.json"), stored);
}

TEST(ManifestStore, UndecodableManifestIsNeverOverwritten) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  ASSERT_TRUE(write_initial_manifest(dir, new_manifest("s1")));
  // The text stops after 19 characters with its object still open, hence column 19 in the expected
  // error.
  testing::write_file(dir / "manifest.json", "{\"schema_version\":4");
  ManifestHandle handle{dir, new_manifest("s1")};
  auto updated =
      update_session_manifest(handle, [](records::SessionManifest& m) { m.title = "x"; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().to_string(),
            "manifest decode/encode error: EOF while parsing an object at line 1 column 19");
  EXPECT_EQ(testing::read_file(dir / "manifest.json"), "{\"schema_version\":4");
}

TEST(ManifestStore, DuplicateChunkWithAudioOnDiskIsKept) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto manifest = new_manifest("s1");
  records::ChunkManifest with_audio;
  with_audio.index = 1;
  with_audio.started_at_unix_seconds = 5;
  with_audio.mic_wav_relative = "chunks/0001/mic.wav";
  manifest.chunks = {with_audio};
  ASSERT_TRUE(write_initial_manifest(dir, manifest));
  // With this file on disk the first entry has its audio; the second, added below, points to a
  // file that does not exist.
  testing::write_file(dir / "chunks" / "0001" / "mic.wav", "RIFF");
  // A second, later entry for chunk 1 whose audio is not on disk.
  std::string text = testing::read_file(dir / "manifest.json");
  // Cuts the first chunk object out of the text by its indentation. The 6 is the length of the
  // closing match, a newline, four spaces and a brace, so end lies just behind the brace.
  const auto start = text.find("    {", text.find("\"chunks\": ["));
  const auto end = text.find("\n    }", start) + 6;
  std::string second = text.substr(start, end - start);
  // The 19 and 28 are the lengths of the replaced texts. The index stays 1, which makes the copy a
  // duplicate with another path and a later start.
  second.replace(second.find("chunks/0001/mic.wav"), 19, "chunks/0009/mic.wav");
  second.replace(second.find("\"started_at_unix_seconds\": 5"), 28,
                 "\"started_at_unix_seconds\": 9");
  text.insert(end, ",\n" + second);
  testing::write_file(dir / "manifest.json", text);

  // Capturing starts before the load because the dropped entry is logged while the manifest is
  // loaded.
  log::Capture capture;
  auto loaded = load_session_manifest(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->manifest.chunks.size(), 1u);
  EXPECT_EQ(loaded->manifest.chunks[0].mic_wav_relative, "chunks/0001/mic.wav");
  EXPECT_EQ(capture.count("manifest s1: a second chunk 1 dropped"), 1);
}

// Each thread loads its handle once, so the record in it falls behind as the other thread writes.
// The additions survive only because every update rereads the file under the lock.
TEST(ManifestStore, ConcurrentUpdatesLoseNothing) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  ASSERT_TRUE(write_initial_manifest(dir, new_manifest("s1")));
  constexpr int kPerThread = 500;
  auto worker = [&](const std::string& prefix) {
    auto handle = load_session_manifest(dir);
    ASSERT_TRUE(handle);
    for (int i = 0; i < kPerThread; ++i) {
      auto updated = update_session_manifest(*handle, [&](records::SessionManifest& m) {
        // The prefix keeps the ids of the two threads apart, a0 from b0.
        m.tag_ids.push_back(prefix + std::to_string(i));
      });
      ASSERT_TRUE(updated) << updated.error().to_string();
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  auto loaded = load_session_manifest(dir);
  ASSERT_TRUE(loaded);
  // Two threads with 500 additions each must leave 1000 ids; a single overwritten update would
  // lower the count.
  EXPECT_EQ(loaded->manifest.tag_ids.size(), 2u * kPerThread);
}

// A UUID's text has 32 hex digits and 4 hyphens, 36 characters. Position 14 holds the version and
// position 19 the variant, whose top bits 10 leave 8, 9, a or b. Twenty rounds matter because an
// unset variant digit would pass by chance in about one of four.
TEST(ManifestStore, NewUuidsAreVersionFour) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = new_uuid_string();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

}  // namespace
}  // namespace tamsu::recording
