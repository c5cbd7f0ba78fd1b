/*
 * Tests the opening of staged audio with an in-memory inbox in place of a real one. The fixture's
 * reader serves files from a map and logs each name it is asked for, so a test can tell a refusal
 * before the read from a failure after it. The tests cover the outcome for each kind of input, the
 * names refused outright, and the order and early stop of a list.
 */
#include "tamsu/vault/staged_audio.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::vault {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::filesystem::path(TAMSU_VAULT_TESTDATA) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A well-formed envelope whose only recipient is another machine.
constexpr std::string_view kForAnotherMachine =
    R"({"schema_version":2,"cipher":"aes-256-gcm","nonce_b64":"AAAAAAAAAAAAAAAA",)"
    R"("ciphertext_b64":"AAAAAAAAAAAAAAAAAAAAAA==","recipients":[{"kind":"x25519","id":"other",)"
    R"("ephemeral_pub_b64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce_b64":"AAAAAAAAAAAAAAAA",)"
    R"("wrapped_b64":"AAAA"}]})";
// Passes as a version 2 envelope, but opening reads its version as a record.
constexpr std::string_view kArrayForm = R"([2,"aes-256-gcm","AAAAAAAAAAAAAAAA","AAAA",[]])";

// The reader captures this fixture and looks at its members at call time, so a test can add files
// or lower the size limit after construction.
class StagedAudioTest : public ::testing::Test {
 protected:
  StagedAudioTest() {
    context_.device_id = "desktop-1";
    context_.secret_key = &secret_;
    context_.open_inbox_file =
        [this](std::string_view name,
               std::size_t max_bytes) -> std::expected<std::vector<std::uint8_t>, std::string> {
      // Logged before the lookup, so that requests for missing files are seen as well.
      reads_.emplace_back(name);
      EXPECT_EQ(max_bytes, context_.max_file_bytes);
      auto it = files_.find(std::string(name));
      if (it == files_.end()) return std::unexpected("No such file or directory (os error 2)");
      return it->second;
    };
  }

  // A fresh random key is enough, because no test opens an envelope successfully.
  sealfile::SecretKey32 secret_ = sealfile::SecretKey32::random();
  StagedAudioContext context_;
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::vector<std::string> reads_;
  std::vector<std::string> digests_;
};

TEST_F(StagedAudioTest, OutcomeTable) {
  files_["sealed.wav"] = bytes_of(kForAnotherMachine);
  files_["array.wav"] = bytes_of(kArrayForm);
  // The two mixed-case names show that the extension is compared without regard to case; the same
  // bytes under .ogg or no extension give a different outcome.
  files_["noise.WAV"] = bytes_of("not audio at all");
  files_["noise.M4a"] = bytes_of("not audio at all");
  files_["noise.ogg"] = bytes_of("not audio at all");
  files_["noise"] = bytes_of("not audio at all");
  files_["big.wav"] = std::vector<std::uint8_t>(64, 0);
  struct Case {
    const char* name;
    StagedAudioFailure outcome;
  };
  const Case cases[] = {
      {"missing.wav", StagedAudioFailure::Read},
      {"sealed.wav", StagedAudioFailure::Sealed},
      {"array.wav", StagedAudioFailure::Unsupported},
      {"noise.WAV", StagedAudioFailure::Undecodable},
      {"noise.M4a", StagedAudioFailure::Undecodable},
      {"noise.ogg", StagedAudioFailure::Unsupported},
      {"noise", StagedAudioFailure::Unsupported},
  };
  // Four of the seven cases reach the fingerprint, the ones named noise. The missing file fails at
  // the read, and the two envelopes fail before there is any content to digest.
  for (const Case& c : cases) {
    auto opened = open_staged_phone_audio(context_, c.name, digests_);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(static_cast<int>(opened.error()), static_cast<int>(c.outcome)) << c.name;
  }
  // Only the files that were read and opened were fingerprinted.
  EXPECT_EQ(digests_.size(), 4u);

  // A reader that gives more than it was allowed counts as unreadable.
  context_.max_file_bytes = 10;
  // The file has 64 bytes and the limit is now 10; the fixture's reader ignores the limit, so the
  // check after the read must catch it.
  EXPECT_EQ(open_staged_phone_audio(context_, "big.wav", digests_).error(),
            StagedAudioFailure::Read);
}

TEST_F(StagedAudioTest, NamesThatAreNotPlainAreRefusedBeforeAnyRead) {
  // The last name needs its length of 7 spelled out, or the view would end at the NUL and be the
  // plain name "a".
  const std::string_view names[] = {
      "../keys.vault.json", "a/b.wav", "", "..", ".", "a\\b.wav", std::string_view("a\0b.wav", 7)};
  for (std::string_view name : names) {
    EXPECT_EQ(open_staged_phone_audio(context_, name, digests_).error(), StagedAudioFailure::Read)
        << name;
  }
  // The error alone would not prove this, since a missing file also gives Read.
  EXPECT_TRUE(reads_.empty());
}

TEST_F(StagedAudioTest, DecodesInOrderAndStopsAtTheFirstFailure) {
  files_["one.wav"] = fixture("tone.wav");
  files_["two.ogg"] = bytes_of("broken");
  files_["three.wav"] = fixture("tone.wav");
  const std::vector<std::string> names{"one.wav", "two.ogg", "three.wav"};
  auto opened = open_staged_phone_audio_files(context_, names, digests_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), StagedAudioFailure::Unsupported);
  // The third file is valid but is not even read, because the second one ended the list.
  EXPECT_EQ(reads_, (std::vector<std::string>{"one.wav", "two.ogg"}));

  // The failed run left the digests of the first two files here; the final comparison needs just
  // those of the good run.
  digests_.clear();
  const std::vector<std::string> good{"one.wav"};
  auto decoded = open_staged_phone_audio_files(context_, good, digests_);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].name, "one.wav");
  EXPECT_EQ((*decoded)[0].audio.samples.size(), 4000u);
  // The fixture is not an envelope, so this is the digest of the file's own bytes.
  EXPECT_EQ(digests_,
            (std::vector<std::string>{
                "sha256:f60b67c64270b4a4dd3264648ed51721bbb6b988c8d91dcdd97bb48dea359370"}));
}

}  // namespace
}  // namespace tamsu::vault
