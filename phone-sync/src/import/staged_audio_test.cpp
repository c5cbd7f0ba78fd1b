#include "tamsu/phone_sync/staged_audio.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_test_env.hpp"

namespace tamsu::phone_sync {
namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(TAMSU_PHONE_SYNC_TESTDATA) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Passes as a version 2 envelope, but opening reads its version as a record.
constexpr std::string_view kArrayForm = R"([2,"aes-256-gcm","AAAAAAAAAAAAAAAA","AAAA",[]])";

class StagedAudioTest : public ::testing::Test {
 protected:
  test::ImportEnv env_;
  std::vector<std::string> digests_;
};

TEST_F(StagedAudioTest, OutcomeTable) {
  env_.stage(test::kPhoneA, test::kTamsu5, "sealed.wav", env_.for_another(fixture("tone.wav")));
  env_.stage(test::kPhoneA, test::kTamsu5, "array.wav", kArrayForm);
  for (const char* name : {"noise.WAV", "noise.M4a", "noise.ogg", "noise", "a.b/noise"}) {
    env_.stage(test::kPhoneA, test::kTamsu5, name, "not audio at all");
  }
  struct Case {
    const char* path;
    ImportError outcome;
  };
  const Case cases[] = {
      {"missing.wav", ImportError::Missing},   {"../keys.vault.json", ImportError::Missing},
      {"/etc/passwd", ImportError::Missing},   {"sealed.wav", ImportError::Sealed},
      {"array.wav", ImportError::Unsupported}, {"noise.WAV", ImportError::Undecodable},
      {"noise.M4a", ImportError::Undecodable}, {"noise.ogg", ImportError::Unsupported},
      {"noise", ImportError::Unsupported},     {"a.b/noise", ImportError::Unsupported},
  };
  const auto staged = env_.staged(test::kPhoneA, test::kTamsu5);
  for (const Case& c : cases) {
    auto opened = open_staged_phone_audio(staged, c.path, digests_);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.outcome) << c.path;
  }
  // Only the files that were read and opened were fingerprinted.
  EXPECT_EQ(digests_.size(), 5u);
}

TEST_F(StagedAudioTest, DecodesInFoldersAndEnvelopesInOrderAndStopsAtTheFirstFailure) {
  const std::string tone = fixture("tone.wav");
  env_.stage(test::kPhoneA, test::kTamsu5, "chunks/0001/one.wav", tone);
  env_.stage(test::kPhoneA, test::kTamsu5, "two.ogg", "broken");
  env_.stage(test::kPhoneA, test::kTamsu5, "chunks/0003/three.wav", env_.for_me(tone));
  const auto staged = env_.staged(test::kPhoneA, test::kTamsu5);
  const std::vector<std::string> paths{"chunks/0001/one.wav", "two.ogg", "chunks/0003/three.wav"};
  auto opened = open_staged_phone_audio_files(staged, paths, digests_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ImportError::Unsupported);
  EXPECT_EQ(digests_.size(), 2u);

  digests_.clear();
  const std::vector<std::string> good{"chunks/0001/one.wav", "chunks/0003/three.wav"};
  auto decoded = open_staged_phone_audio_files(staged, good, digests_);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].samples.size(), 4000u);
  EXPECT_EQ((*decoded)[0].samples, (*decoded)[1].samples);
  // The digest is the opened content's, the same with or without envelope.
  const std::string tone_digest =
      "sha256:f60b67c64270b4a4dd3264648ed51721bbb6b988c8d91dcdd97bb48dea359370";
  EXPECT_EQ(digests_, (std::vector<std::string>{tone_digest, tone_digest}));
}

}  // namespace
}  // namespace tamsu::phone_sync
