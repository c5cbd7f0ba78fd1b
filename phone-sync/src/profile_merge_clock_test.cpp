// The profile merge against a phone whose clock runs ahead of the desktop's.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profile_merge_fixture.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace std::chrono_literals;
using test::ProfileMergeTest;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;

// A tag the phone renamed with its clock ten years ahead. The phone takes
// the merged file back; a rename made here an hour later then wins when
// the phone's copy comes again, as nothing the merge stored lies further
// ahead than the phone's slack.
TEST_F(ProfileMergeTest, APhoneClockAheadDoesNotOutrankLaterEditsHere) {
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
  PhoneProfileMerge m = merge();
  m.library.clock = &clock;
  records::CreateTagRequest create;
  create.name = "Work";
  create.color_hex = "#00ff00";
  auto work = library::create_tag(m.library, create);
  ASSERT_TRUE(work);
  const std::int64_t ahead = kNow + kTenYears;
  const std::string phone =
      fmt::format(R"({{"tags":[{{"id":"{}","name":"Phone","color_hex":"#000000","use_count":0,)"
                  R"("created_at_unix_seconds":{},"updated_at_unix_seconds":{}}}],)"
                  R"("deleted":[{{"id":"gone","at":{}}}]}})",
                  work->id, ahead, ahead, ahead);
  // Merges what the phone sent and gives the one tag stored here.
  auto merge_in = [&](const std::string& sent) {
    inbox_.staged["tags.json"] = sent;
    EXPECT_TRUE(merge_phone_profile(m));
    auto stored = library::read_tags_file(profile_.root() / "tags.json");
    EXPECT_TRUE(stored && stored->tags.size() == 1u);
    return stored && stored->tags.size() == 1u ? *stored : records::TagsFile{};
  };
  const records::TagsFile merged = merge_in(phone);
  ASSERT_EQ(merged.tags.size(), 1u);
  EXPECT_EQ(merged.tags[0].name, "Phone");
  const std::int64_t limit = phone_time_limit(kNow);
  EXPECT_LE(merged.tags[0].created_at_unix_seconds, limit);
  EXPECT_LE(merged.tags[0].updated_at_unix_seconds.value_or(0), limit);
  ASSERT_EQ(merged.deleted.size(), 1u);
  EXPECT_LE(merged.deleted[0].at, limit);

  const std::string phone_took = test::read_text(profile_.root() / "tags.json");
  clock.advance(1h);
  records::UpdateTagRequest rename;
  rename.id = work->id;
  rename.name = "Desk";
  ASSERT_TRUE(library::update_tag(m.library, rename));
  const records::TagsFile again = merge_in(phone_took);
  ASSERT_EQ(again.tags.size(), 1u);
  EXPECT_EQ(again.tags[0].name, "Desk");
}

// The phone's voices, their samples, its removed samples and deletions are
// held to the same limit in the key set the merge stores.
TEST_F(ProfileMergeTest, APhoneClockAheadDoesNotOutrankLaterVoiceSamplesHere) {
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
  vault::VaultState state;
  create_vault(state, [](records::DecryptedKeys&) {});
  PhoneProfileMerge m = merge(&state);
  m.library.clock = &clock;
  const std::int64_t ahead = kNow + kTenYears;
  inbox_.staged["voices.json"] =
      fmt::format(R"({{"schema_version":1,"voices":[{{"id":"v1","display_name":"Dana",)"
                  R"("created_at_unix_seconds":{0},"updated_at_unix_seconds":{0},"samples":[)"
                  R"({{"session":"tamsu-1","speaker":1,"model":"m","v":"AAAAAA==","at":{0}}}]}}],)"
                  R"("removed":[{{"voice":"v1","session":"tamsu-2","speaker":1,"at":{0}}}],)"
                  R"("deleted":[{{"id":"v9","at":{0}}}]}})",
                  ahead);
  ASSERT_TRUE(merge_phone_profile(m));

  const std::int64_t limit = phone_time_limit(kNow);
  records::DecryptedKeys keys = held(state);
  ASSERT_EQ(keys.voiceprints.size(), 1u);
  const records::Voiceprint& voice = keys.voiceprints[0];
  EXPECT_LE(voice.created_at_unix_seconds, limit);
  EXPECT_LE(voice.updated_at_unix_seconds.value_or(0), limit);
  ASSERT_EQ(voice.samples.size(), 1u);
  EXPECT_LE(voice.samples[0].at, limit);
  ASSERT_EQ(keys.voice_removed.size(), 1u);
  EXPECT_LE(keys.voice_removed[0].at, limit);
  ASSERT_EQ(keys.voice_deleted.size(), 1u);
  EXPECT_LE(keys.voice_deleted[0].at, limit);
}

}  // namespace
}  // namespace tamsu::phone_sync
