#include "tamsu/library/file_cache.hpp"

#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

using testing::set_mtime;
using testing::stand;
using testing::write_plain;

constexpr std::string_view kOneTag =
    R"({"tags":[{"id":"a","name":"One","color_hex":"#fff","created_at_unix_seconds":1,"use_count":0}]})";
constexpr std::string_view kTwoTags =
    R"({"tags":[{"id":"a","name":"One","color_hex":"#fff","created_at_unix_seconds":1,"use_count":0},)"
    R"({"id":"b","name":"Two","color_hex":"#fff","created_at_unix_seconds":1,"use_count":0}]})";

class FileCacheTest : public ::testing::Test {
 protected:
  tamsu::testing::TempDir dir_{"tamsu-file-cache"};
  fs::path tags() const { return dir_.path() / "tags.json"; }
  std::size_t loaded_tags() {
    auto file = load_tags(dir_.path());
    EXPECT_TRUE(file) << file.error().text;
    return file ? file->tags.size() : 0;
  }
};

TEST_F(FileCacheTest, UnchangedFileParsesOnceAndATouchReadsAgain) {
  write_plain(tags(), kOneTag);
  stand(dir_.path());
  const std::uint64_t before = file_cache().reads();
  EXPECT_EQ(loaded_tags(), 1u);
  EXPECT_EQ(loaded_tags(), 1u);
  EXPECT_EQ(file_cache().reads(), before + 1);
  set_mtime(tags(), 1'000'000);
  EXPECT_EQ(loaded_tags(), 1u);
  EXPECT_EQ(file_cache().reads(), before + 2);
}

TEST_F(FileCacheTest, AWriteIsSeenEvenWithItsTimeSetBack) {
  write_plain(tags(), kOneTag);
  set_mtime(tags(), 1'000'000);
  EXPECT_EQ(loaded_tags(), 1u);
  LibraryContext ctx;
  ctx.profile_dir = dir_.path();
  ASSERT_TRUE(create_tag(ctx, {"Two", "#000", {}, {}}));
  // The same time as the entry's stamp: only the writer's invalidation can
  // make the next load read the file.
  set_mtime(tags(), 1'000'000);
  EXPECT_EQ(loaded_tags(), 2u);
}

// A load that read the old file, then the tag store's rename-replaces and
// their invalidations within one tick (the tick stood in for by the first
// file's time given back), then the load's store: the second replacement
// takes the first file's freed inode at the same size, so the stamp the
// stale record would be stored under is the new file's. A file that young
// is not stored.
TEST_F(FileCacheTest, ALoadThatReadBeforeARewriteIsNotServedAfterIt) {
  LibraryContext ctx;
  ctx.profile_dir = dir_.path();
  auto made = create_tag(ctx, {"One", "#ffffff", {}, {}});
  ASSERT_TRUE(made) << made.error().text;
  struct stat first {};
  ASSERT_EQ(::stat(tags().c_str(), &first), 0);
  bool replaced = false;
  auto held = [&](const fs::path& path) {
    auto old = read_tags_file(path);
    replaced = tamsu::testing::replaced_onto_the_same_inode(path, first, [&](bool second) {
      records::UpdateTagRequest rename;
      rename.id = made->id;
      rename.name = second ? "Eno" : "Neo";
      ASSERT_TRUE(update_tag(ctx, rename));
    });
    return old;
  };
  auto stale = cached_load<records::TagsFile>(tags(), held);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->tags.at(0).name, "One");
  if (!replaced) GTEST_SKIP() << "this file system gives no freed inode back";
  auto fresh = load_tags(dir_.path());
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->tags.at(0).name, "Eno");
}

// A file system that keeps whole seconds: a rewrite in place within the
// second, at the same size, leaves device, inode, size and time alike.
TEST_F(FileCacheTest, ARewriteInPlaceWithinTheSameSecondIsSeen) {
  constexpr std::string_view kRenamed =
      R"({"tags":[{"id":"a","name":"Eno","color_hex":"#fff","created_at_unix_seconds":1,"use_count":0}]})";
  static_assert(kRenamed.size() == kOneTag.size());
  constexpr std::int64_t kSecond = 1'000'000;
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(kSecond)) +
                          std::chrono::milliseconds(400));
  FileCache cache(clock);
  auto name_in_cache = [&] {
    auto file = cache.load<records::TagsFile>(tags(), read_tags_file);
    return file && !file->tags.empty() ? file->tags.at(0).name : std::string("(failed)");
  };
  auto rewrite_in_place = [&](std::string_view text) {
    ASSERT_TRUE(syncsafe::write_retrying(tags(), syncsafe::as_bytes(text)));
    set_mtime(tags(), kSecond);
  };
  rewrite_in_place(kOneTag);
  EXPECT_EQ(name_in_cache(), "One");
  rewrite_in_place(kRenamed);
  EXPECT_EQ(name_in_cache(), "Eno");
  rewrite_in_place(kOneTag);
  EXPECT_EQ(name_in_cache(), "One");

  // Once the second lies three behind, the file is cached as any other.
  clock.advance(std::chrono::seconds(3));
  const std::uint64_t before = cache.reads();
  EXPECT_EQ(name_in_cache(), "One");
  EXPECT_EQ(name_in_cache(), "One");
  EXPECT_EQ(cache.reads(), before + 1);
}

TEST_F(FileCacheTest, ABadFileFailsEveryLoadAndStoresNothing) {
  write_plain(tags(), "{\"tags\":[}");
  const std::uint64_t before = file_cache().reads();
  for (int i = 0; i < 2; ++i) {
    auto file = load_tags(dir_.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, LibraryError::Kind::Config);
    EXPECT_TRUE(file.error().text.starts_with("parse tags.json: ")) << file.error().text;
  }
  EXPECT_EQ(file_cache().reads(), before);
  write_plain(tags(), kTwoTags);
  EXPECT_EQ(loaded_tags(), 2u);
}

TEST_F(FileCacheTest, PathFormsAreOneEntry) {
  write_plain(tags(), kOneTag);
  stand(dir_.path());
  const fs::path doubled = fs::path(dir_.path().string() + "//tags.json");
  const fs::path dotted = dir_.path() / "." / "tags.json";
  EXPECT_EQ(path_key(doubled), path_key(tags()));
  EXPECT_EQ(path_key(dotted), path_key(tags()));
  const std::pair<const char*, const char*> forms[] = {
      {"/a/b", "/a/b"},    {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/b/", "/a/b"},
      {"/a/b/.", "/a/b"},  {"./a", "a"},      {"a/b", "a/b"},     {"a/../b", "a/../b"},
      {".", ""},           {"/", "/"},        {"", ""},           {"//a", "/a"},
      {"/.a/b.", "/.a/b."}};
  for (const auto& [form, key] : forms) EXPECT_EQ(path_key(form), key) << form;
  const std::uint64_t before = file_cache().reads();
  ASSERT_TRUE(load_tags(dir_.path()));
  ASSERT_TRUE(cached_load<records::TagsFile>(doubled, read_tags_file));
  EXPECT_EQ(file_cache().reads(), before + 1);
  invalidate_cached_file(doubled);
  ASSERT_TRUE(load_tags(dir_.path()));
  EXPECT_EQ(file_cache().reads(), before + 2);
}

TEST_F(FileCacheTest, AMissingFileIsCachedEmptyUntilItAppears) {
  const std::uint64_t before = file_cache().reads();
  for (int i = 0; i < 2; ++i) {
    auto contacts = load_contacts(dir_.path());
    ASSERT_TRUE(contacts);
    EXPECT_TRUE(contacts->empty());
  }
  EXPECT_EQ(file_cache().reads(), before + 1);
  write_plain(dir_.path() / "contacts.json",
              R"({"contacts":[{"id":"c","display_name":"Ann","created_at_unix_seconds":1}]})");
  auto contacts = load_contacts(dir_.path());
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ(contacts->front().display_name, "Ann");
}

}  // namespace
}  // namespace tamsu::library
