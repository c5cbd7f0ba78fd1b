#include "tamsu/phone_sync/staged_audio.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// Each file reaches the sink before the next one is read, so the import
// holds one chunk's samples at a time (what that saves is measured by the
// import benchmark's peak resident memory); a failure, the reader's or the
// sink's, stops the reading there.
TEST_F(StagedAudioTest, HandsEachFileOnBeforeReadingTheNextAndStopsAtTheFirstFailure) {
  const std::string tone = fixture("tone.wav");
  env_.stage(test::kPhoneA, test::kTamsu5, "chunks/0001/one.wav", tone);
  env_.stage(test::kPhoneA, test::kTamsu5, "two.ogg", "broken");
  env_.stage(test::kPhoneA, test::kTamsu5, "chunks/0003/three.wav", env_.for_me(tone));
  const auto staged = env_.staged(test::kPhoneA, test::kTamsu5);
  struct Handed {
    std::string path;
    // Files read when this one was handed on.
    std::size_t read;
    std::vector<std::int16_t> samples;
  };
  std::vector<Handed> handed;
  std::optional<std::string> refuse;
  const StagedAudioSink sink =
      [&](const std::string& path,
          recording::ConditionedAudio& audio) -> std::expected<void, ImportError> {
    handed.push_back({path, digests_.size(), std::move(audio.samples)});
    if (refuse == path) return std::unexpected(ImportError::Io);
    return {};
  };
  auto run = [&](const std::vector<std::string>& paths) {
    handed.clear();
    digests_.clear();
    return for_each_staged_phone_audio(staged, paths, digests_, sink);
  };

  // The reader's failure: the first file was handed on, the third not read.
  auto read = run({"chunks/0001/one.wav", "two.ogg", "chunks/0003/three.wav"});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ImportError::Unsupported);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].read, 1u);
  EXPECT_EQ(digests_.size(), 2u);

  // Two good files, a plain one and an envelope: each handed on when it
  // alone had been read since the last.
  const std::vector<std::string> good{"chunks/0001/one.wav", "chunks/0003/three.wav"};
  ASSERT_TRUE(run(good).has_value());
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].path, good[0]);
  EXPECT_EQ(handed[0].read, 1u);
  EXPECT_EQ(handed[1].path, good[1]);
  EXPECT_EQ(handed[1].read, 2u);
  EXPECT_EQ(handed[0].samples.size(), 4000u);
  EXPECT_EQ(handed[0].samples, handed[1].samples);
  // The digest is the opened content's, the same with or without envelope.
  const std::string tone_digest =
      "sha256:f60b67c64270b4a4dd3264648ed51721bbb6b988c8d91dcdd97bb48dea359370";
  EXPECT_EQ(digests_, (std::vector<std::string>{tone_digest, tone_digest}));

  // The sink's failure: the second file is never read.
  refuse = good[0];
  read = run(good);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ImportError::Io);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(digests_.size(), 1u);
}

}  // namespace
}  // namespace tamsu::phone_sync
