#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "copy_hooks.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Rewrap : public ::testing::Test {
 protected:
  Rewrap() {
    folder_ = root_ / "sessions" / "2024-05-01_10-00-00";
    fs::create_directories(folder_);
    state_.hold_content_key(old_.secret.clone());
    state_.set_active_content_key(old_.public_key);
    auto key = state_.ensure_session_key(folder_);
    EXPECT_TRUE(key);
    session_key_ = std::move(*key);
    sealed_ = seal_bytes(session_key_, "audio.opus", bytes_of("old recording"));
  }

  void switch_to_new_key() {
    state_.hold_content_key(new_.secret.clone());
    state_.set_active_content_key(new_.public_key);
  }

  tamsu::testing::TempDir dir_{"tamsu-rewrap"};
  fs::path root_ = dir_.path();
  fs::path folder_;
  SealingState state_;
  ContentKeyPair old_ = new_content_key_pair();
  ContentKeyPair new_ = new_content_key_pair();
  SessionKey session_key_;
  std::vector<std::uint8_t> sealed_;
};

TEST_F(Rewrap, MovesKeyJsonToTheActiveKeyAndOldFilesStillOpen) {
  EXPECT_FALSE(session_key_file_needs_rewrap(state_, folder_));
  auto nothing = rewrap_session_keys(state_, folder_);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  switch_to_new_key();
  EXPECT_TRUE(session_key_file_needs_rewrap(state_, folder_));
  auto done = rewrap_session_keys(state_, folder_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(fs::exists(folder_ / "key.json.rewrap.tmp"));
  EXPECT_FALSE(session_key_file_needs_rewrap(state_, folder_));

  auto bytes = read_file(folder_ / KEY_FILE_NAME);
  auto wrapped_to = decode_key_file(bytes);
  ASSERT_TRUE(wrapped_to);
  EXPECT_EQ(*wrapped_to, new_.public_key);
  auto unwrapped = read_key_file(new_.secret, bytes);
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(unwrapped->equals(session_key_));

  // A fresh state holding only the new key opens the old file.
  SealingState later;
  later.hold_content_key(new_.secret.clone());
  auto key = later.session_key_for_folder(folder_);
  ASSERT_TRUE(key);
  std::vector<SessionKey> keys;
  keys.push_back(std::move(*key));
  auto plain = open_sealed_bytes(keys, "audio.opus", sealed_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), "old recording");
}

TEST_F(Rewrap, LeavesFoldersItCannotOrNeedNotRewrap) {
  // Wrapped to an old key whose secret is not held.
  SealingState other;
  other.hold_content_key(new_.secret.clone());
  other.set_active_content_key(new_.public_key);
  auto before = read_file(folder_ / KEY_FILE_NAME);
  EXPECT_FALSE(session_key_file_needs_rewrap(other, folder_));
  auto result = rewrap_session_keys(other, folder_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(read_file(folder_ / KEY_FILE_NAME), before);

  // No active key, no key.json, or one that does not parse.
  SealingState no_active;
  no_active.hold_content_key(old_.secret.clone());
  EXPECT_FALSE(session_key_file_needs_rewrap(no_active, folder_));
  switch_to_new_key();
  fs::create_directories(root_ / "sessions" / "empty");
  EXPECT_FALSE(session_key_file_needs_rewrap(state_, root_ / "sessions" / "empty"));
  ASSERT_TRUE(syncsafe::write_atomic(folder_ / KEY_FILE_NAME, bytes_of("{not json")));
  EXPECT_FALSE(session_key_file_needs_rewrap(state_, folder_));
}

TEST_F(Rewrap, RefusesAWrapTheActiveKeyCannotOpen) {
  // The active key is one whose secret this state does not hold.
  state_.set_active_content_key(new_.public_key);
  auto before = read_file(folder_ / KEY_FILE_NAME);
  ASSERT_TRUE(session_key_file_needs_rewrap(state_, folder_));
  auto result = rewrap_session_keys(state_, folder_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SealErrorKind::Format);
  EXPECT_EQ(result.error().display(),
            "not a sealed file: the rewrapped key.json does not unwrap to the session key");
  EXPECT_FALSE(fs::exists(folder_ / "key.json.rewrap.tmp"));
  EXPECT_EQ(read_file(folder_ / KEY_FILE_NAME), before);
}

// The copy is what replaces key.json, so the copy itself is checked: a
// damaged wrap, or a sound wrap of some other session key, is caught.
TEST_F(Rewrap, ACopyThatDoesNotUnwrapToTheSessionKeyIsCaught) {
  switch_to_new_key();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"wrapped key altered",
       [](const fs::path& temp) {
         auto bytes = read_file(temp);
         auto file = deserialize_key_file(bytes);
         ASSERT_TRUE(file);
         file->wrapped_b64[3] = file->wrapped_b64[3] == 'A' ? 'B' : 'A';
         std::ofstream(temp, std::ios::binary | std::ios::trunc) << serialize_key_file(*file);
       }},
      {"another session key",
       [this](const fs::path& temp) {
         std::ofstream(temp, std::ios::binary | std::ios::trunc)
             << *write_key_file(new_.public_key, random_key());
       }},
      {"emptied", [](const fs::path& temp) { fs::resize_file(temp, 0); }},
  };
  const auto before = read_file(folder_ / KEY_FILE_NAME);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rewrap_session_keys(state_, folder_, CopyHooks{c.damage});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SealErrorKind::Format);
    EXPECT_FALSE(fs::exists(folder_ / "key.json.rewrap.tmp"));
    EXPECT_EQ(read_file(folder_ / KEY_FILE_NAME), before);
  }
  auto done = rewrap_session_keys(state_, folder_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
}

// A file-sync tool may put another machine's key.json in place after the
// folder's key was cached: the re-wrap keeps the key the file holds, as the
// files sealed under it have no other way in.
TEST_F(Rewrap, KeepsTheKeyKeyJsonHoldsNotTheCachedOne) {
  const SessionKey theirs = random_key();
  auto replaced = write_key_file(old_.public_key, theirs);
  ASSERT_TRUE(replaced);
  std::ofstream(folder_ / KEY_FILE_NAME, std::ios::binary | std::ios::trunc) << *replaced;
  switch_to_new_key();

  auto done = rewrap_session_keys(state_, folder_);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  auto now = read_key_file(new_.secret, read_file(folder_ / KEY_FILE_NAME));
  ASSERT_TRUE(now) << now.error().display();
  EXPECT_TRUE(now->equals(theirs));
  EXPECT_FALSE(now->equals(session_key_));
}

}  // namespace
}  // namespace tamsu::sealfile
