#include "tamsu/phone_sync/staged.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../inbox_test_files.hpp"
#include "import_test_env.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/records/sync_claim.hpp"

namespace tamsu::phone_sync {
namespace {

const std::vector<std::string> kThree{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a",
                                      "chunks/0003/mic_0003.wav"};

class StagedTest : public ::testing::Test {
 protected:
  void stage(std::string_view name, std::string_view body) {
    env_.stage(test::kPhoneA, test::kTamsu5, name, body);
  }
  void claim(const records::Claim& claim) {
    ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), test::kPhoneA, test::kTamsu5, claim));
  }
  StagedContext staged() const { return env_.staged(test::kPhoneA, test::kTamsu5); }

  test::ImportEnv env_;
};

TEST_F(StagedTest, Readiness) {
  records::Claim held;
  held.held_audio = "sha256:audio";
  records::Claim named;
  named.inputs = {{"transcript", "t"}, {"speakers", "s"}};
  named.kept = {"speakers"};
  records::Claim live;
  live.inputs = {{"live_transcript", "l"}};
  records::Claim live_only = live;
  live_only.live_only = true;
  records::Claim wants_notes;
  wants_notes.inputs = {{"notes", "n"}};

  // One staged chunk and its audio, under the claim.
  auto one_chunk = [&](const records::Claim& with) {
    stage("manifest.json", test::phone_manifest("tamsu-5", {kThree[0]}));
    stage(kThree[0], "a");
    claim(with);
  };
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool ready;
  };
  const std::vector<Case> cases{
      {"no manifest yet", [] {}, false},
      {"a manifest enveloped to another desktop",
       [&] { stage("manifest.json", env_.for_another(test::phone_manifest("tamsu-5", kThree))); },
       true},
      {"3 safe chunks, one not staged",
       [&] {
         stage("manifest.json", test::phone_manifest("tamsu-5", kThree));
         stage(kThree[0], "a");
         stage(kThree[1], "b");
       },
       false},
      {"the same with held_audio",
       [&] {
         stage("manifest.json", test::phone_manifest("tamsu-5", kThree));
         claim(held);
       },
       true},
      {"claim names transcript and speakers, speakers kept, transcript staged",
       [&] {
         stage("manifest.json", env_.for_me(test::phone_manifest("tamsu-5", {kThree[0]})));
         stage(kThree[0], "a");
         claim(named);
         stage("transcript.json", "{}");
       },
       true},
      {"the same before transcript.json", [&] { one_chunk(named); }, false},
      {"claim names live_transcript, live_only false", [&] { one_chunk(live); }, true},
      {"claim names live_transcript, live_only true, nothing live staged",
       [&] { one_chunk(live_only); }, false},
      {"claim file 8 days old, named inputs missing",
       [&] {
         one_chunk(wants_notes);
         test::set_mtime(
             *records::claim_file_path(env_.inbox().dir(), test::kPhoneA, test::kTamsu5),
             std::chrono::system_clock::now() - std::chrono::hours(24 * 8));
       },
       true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(drop_staged_session(env_.inbox(), test::kPhoneA, test::kTamsu5));
    c.setup();
    EXPECT_EQ(staged_session_ready(staged()), c.ready) << c.what;
  }
}

TEST_F(StagedTest, MissingChunkAudioNamesWhatIsNotStagedInManifestOrder) {
  EXPECT_EQ(missing_chunk_audio(staged()).error(), ImportError::Missing);
  stage("manifest.json", test::phone_manifest("tamsu-5", {"../up.wav", "/abs.wav"}));
  EXPECT_EQ(missing_chunk_audio(staged()).error(), ImportError::Unsupported);
  stage("manifest.json", env_.for_another(test::phone_manifest("tamsu-5", kThree)));
  EXPECT_EQ(missing_chunk_audio(staged()).error(), ImportError::Sealed);
  stage("manifest.json", env_.for_me(test::phone_manifest("tamsu-5", kThree)));
  stage(kThree[1], "b");
  EXPECT_EQ(*missing_chunk_audio(staged()), (std::vector<std::string>{kThree[0], kThree[2]}));
}

TEST_F(StagedTest, RefusalHoldsTheDigestsOfWhatWasStaged) {
  const std::string manifest = test::phone_manifest("tamsu-5", kThree);
  stage("manifest.json", manifest);
  stage("notes.json", "{\"notes\":1}");
  stage("live_transcript.jsonl", "{}\n");
  ASSERT_TRUE(refuse_staged_session(env_.inbox(), test::kPhoneA, test::kTamsu5,
                                    records::RefusalReason::Unsupported));
  auto refusal = read_refusal(env_.inbox(), test::kPhoneA, test::kTamsu5);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->device_id, test::kPhoneA);
  EXPECT_EQ(refusal->reason, records::RefusalReason::Unsupported);
  EXPECT_EQ(refusal->inputs,
            (records::TextMap{{"manifest", common::sha256_tagged_hex(manifest)},
                              {"notes", common::sha256_tagged_hex("{\"notes\":1}")}}));
  EXPECT_FALSE(env_.inbox().open_inbox_file(test::kPhoneA, test::kTamsu5, "manifest.json"));
}

TEST_F(StagedTest, AudioProgressAndTitle) {
  EXPECT_EQ(staged_audio_progress(staged()), std::nullopt);
  stage("manifest.json", env_.for_another(test::phone_manifest("tamsu-5", kThree)));
  EXPECT_EQ(staged_audio_progress(staged()), std::nullopt);
  EXPECT_EQ(staged_session_title(staged()), std::nullopt);

  stage("manifest.json", env_.for_me(test::phone_manifest("tamsu-5", kThree)));
  stage(kThree[0], "a");
  stage(kThree[2], "c");
  using Progress = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(staged_audio_progress(staged()), (Progress{2, 3}));
  records::Claim held;
  held.held_audio = "sha256:audio";
  claim(held);
  EXPECT_EQ(staged_audio_progress(staged()), (Progress{3, 3}));

  // No meta title: the manifest's.
  EXPECT_EQ(staged_session_title(staged()), "Standup");
  auto store_meta = [&](std::string_view body) {
    ASSERT_TRUE(store_inbox_record(env_.inbox(), test::kPhoneA, test::kTamsu5, "meta.json",
                                   common::sha256_tagged_hex(body), syncsafe::as_bytes(body)));
  };
  store_meta(R"({"schema_version":1})");
  EXPECT_EQ(staged_session_title(staged()), "Standup");
  store_meta(
      R"({"schema_version":1,"title":{"value":"  Weekly\u2069 ","updated_at_unix_seconds":5}})");
  EXPECT_EQ(staged_session_title(staged()), "Weekly");
  // A meta title of bidi marks and spaces, over a manifest title of the same.
  store_meta(
      R"({"schema_version":1,"title":{"value":" \u200f\u202a ","updated_at_unix_seconds":5}})");
  stage("manifest.json", test::phone_manifest("tamsu-5", kThree, 2, "\u200e \u2067"));
  EXPECT_EQ(staged_session_title(staged()), std::nullopt);
}

}  // namespace
}  // namespace tamsu::phone_sync
