// How often a phone's merge seals the vault's key set: each seal derives a
// key from the passphrase (Argon2id), the costly part of a vault write, so
// a merge seals once when it changes the set and never when it does not.
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "profile_merge_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync {
namespace {

using tamsu::testing::mtime_ns;

// The phone's contacts: c2 is the desktop's c1 under another id, and
// gone-now, whose voiceprint the desktop holds, is deleted.
constexpr std::string_view kContactsChanging =
    R"({"contacts":[{"id":"c2","display_name":"Ann B","emails":[" A@X.ORG "],)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}],)"
    R"("deleted":[{"id":"gone-now","at":60}]})";
// The desktop's own contact again.
constexpr std::string_view kContactsSame =
    R"({"contacts":[{"id":"c1","display_name":"Ann","emails":["a@x.org"],)"
    R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
// A voice the desktop does not have.
constexpr std::string_view kVoicesChanging =
    R"({"schema_version":1,"voices":[{"id":"p","display_name":"Phone only",)"
    R"("created_at_unix_seconds":2,"samples":[]}],"removed":[]})";
// Stands for the desktop's own voices file, made from its vault.
constexpr std::string_view kVoicesSame = "same";
constexpr std::string_view kTags = R"({"tags":[]})";

struct SealCase {
  const char* name;
  std::string_view tags;
  std::string_view contacts;
  std::string_view voices;
  std::uint64_t derivations;
};

void PrintTo(const SealCase& c, std::ostream* out) { *out << c.name; }

class MergeSealsTest : public test::ProfileMergeTest,
                       public ::testing::WithParamInterface<SealCase> {
 protected:
  // One contact, c1, and two voiceprints: one of gone-now, one of c2, in
  // the order they were enrolled (not by id), as a vault holds them.
  void desktop(vault::VaultState& state) {
    test::write_text(profile_.root() / "contacts.json", kContactsSame);
    create_vault(state, [](records::DecryptedKeys& keys) {
      records::Voiceprint gone = test::voiceprint("vp-gone", std::nullopt, {}, 80);
      gone.contact_id = "gone-now";
      keys.voiceprints.push_back(gone);
      records::Voiceprint ann = test::voiceprint("vp-ann", std::nullopt, {}, 5);
      ann.contact_id = "c2";
      keys.voiceprints.push_back(ann);
    });
  }
};

TEST_P(MergeSealsTest, OneDerivationWhenTheKeySetChangesNoneOtherwise) {
  const SealCase& c = GetParam();
  vault::VaultState state;
  desktop(state);
  const std::pair<std::string_view, std::string_view> staged[] = {
      {"tags.json", c.tags}, {"contacts.json", c.contacts}, {"voices.json", c.voices}};
  std::set<std::string> readable;
  for (const auto& [name, text] : staged) {
    if (text.empty()) continue;
    inbox_.staged[std::string(name)] =
        text == kVoicesSame
            ? records::encode_voices_file(records::voices_file_from_vault(held(state)))
            : std::string(text);
    if (text != "not json") readable.insert(std::string(name));
  }
  const std::filesystem::path keys_file = vault::vault_file_path(profile_.root());
  const std::int64_t stamp = mtime_ns(keys_file);

  const std::uint64_t before = sealfile::testing::argon2id_derivations();
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  EXPECT_EQ(sealfile::testing::argon2id_derivations() - before, c.derivations);

  std::set<std::string> receipts;
  for (const auto& [name, receipt] : inbox_.receipts) receipts.insert(name);
  EXPECT_EQ(receipts, readable);
  EXPECT_TRUE(inbox_.staged.empty());
  const bool contacts_change = c.contacts == kContactsChanging;
  const bool voices_change = c.voices == kVoicesChanging;
  std::map<std::string, std::optional<std::string>> contact_of;
  for (const records::Voiceprint& v : held(state).voiceprints) contact_of[v.id] = v.contact_id;
  std::map<std::string, std::optional<std::string>> expected;
  if (!contacts_change) expected["vp-gone"] = "gone-now";
  expected["vp-ann"] = contacts_change ? "c1" : "c2";
  if (voices_change) expected["p"] = std::nullopt;
  EXPECT_EQ(contact_of, expected);
  if (c.derivations == 0) {
    EXPECT_EQ(mtime_ns(keys_file), stamp);
    return;
  }
  // What the vault holds is what was sealed.
  vault::VaultState reopened;
  auto lifecycle = reopened.lock_lifecycle();
  ASSERT_TRUE(vault::unlock_vault(lifecycle, profile_.root(), reopened, test::kMergePassphrase));
  EXPECT_TRUE(held(reopened) == held(state));
}

INSTANTIATE_TEST_SUITE_P(
    Merges, MergeSealsTest,
    ::testing::Values(
        SealCase{"VoicesChangingTheSet", {}, {}, kVoicesChanging, 1},
        SealCase{"ContactsPruningAndMovingVoiceprints", {}, kContactsChanging, {}, 1},
        SealCase{"AllThreeBothChangingTheSet", kTags, kContactsChanging, kVoicesChanging, 1},
        SealCase{"ContactsChangingVoicesNot", {}, kContactsChanging, kVoicesSame, 1},
        SealCase{"VoicesChangingContactsNot", {}, kContactsSame, kVoicesChanging, 1},
        SealCase{"ContactsChangingVoicesUnreadable", {}, kContactsChanging, "not json", 1},
        SealCase{"AllThreeChangingNothing", kTags, kContactsSame, kVoicesSame, 0}),
    [](const ::testing::TestParamInfo<SealCase>& param) { return std::string(param.param.name); });

// The contacts' vault change rides on the voices' transaction: when that
// fails, neither file is recorded merged, and the vault holds what it did.
TEST_F(MergeSealsTest, ASharedTransactionThatFailsRecordsNeitherFile) {
  vault::VaultState state;
  desktop(state);
  const std::filesystem::path keys_file = vault::vault_file_path(profile_.root());
  const std::string sealed = test::read_text(keys_file);
  const records::DecryptedKeys before = held(state);
  inbox_.staged["contacts.json"] = std::string(kContactsChanging);
  inbox_.staged["voices.json"] = std::string(kVoicesChanging);
  log::Capture logs;
  {
    syncsafe::testing::WriteFaults faults(keys_file, 1);
    EXPECT_FALSE(merge_phone_profile(merge(&state)));
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_TRUE(inbox_.receipts.empty());
  EXPECT_EQ(logs.count_containing("sync: profile contacts.json not merged"), 1);
  EXPECT_EQ(logs.count_containing("sync: profile voices.json not merged"), 1);
  EXPECT_TRUE(held(state) == before);
  EXPECT_EQ(test::read_text(keys_file), sealed);
  EXPECT_TRUE(inbox_.staged.empty());
}

}  // namespace
}  // namespace tamsu::phone_sync
