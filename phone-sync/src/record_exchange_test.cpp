/*
 * Checks the want, offer or nothing decisions against an inbox made of two in-memory maps, with
 * real files in a temporary sealed profile. Each test sets up files, staged bytes or receipts,
 * calls the hello functions or decide_record_exchange directly, and compares the decisions.
 * Captured logs show what a profile hello reports and that the phone's text stays on one line.
 */
#include "tamsu/phone_sync/record_exchange.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

class RecordExchangeTest : public ::testing::Test {
 protected:
  // The callbacks capture this and look in the maps when called, so a test can change staged_ or
  // receipts_ between calls. The returned port must not outlive the fixture.
  RecordExchangeInbox inbox() {
    RecordExchangeInbox port;
    port.staged_has_digest = [this](std::string_view scope, std::string_view name,
                                    std::string_view digest) {
      auto found = staged_.find(std::string(scope) + "/" + std::string(name));
      // The digest is computed from the staged bytes, so a test stages plain text and never has to
      // keep a hash in step with it.
      return found != staged_.end() && common::sha256_tagged_hex(found->second) == digest;
    };
    port.read_receipt = [this](std::string_view scope,
                               std::string_view name) -> std::optional<MergeReceipt> {
      auto found = receipts_.find(std::string(scope) + "/" + std::string(name));
      if (found == receipts_.end()) return std::nullopt;
      return found->second;
    };
    return port;
  }

  sealfile::testing::SealedProfile profile_;
  // Both maps are keyed by scope and file name joined with a slash, as in "profile/voices.json".
  std::map<std::string, std::string> staged_;
  std::map<std::string, MergeReceipt> receipts_;
};

// Walks one profile through the outcomes in turn. The steps share staged_ and receipts_, so their
// order matters: entries left by one step are still there for the next.
TEST_F(RecordExchangeTest, ProfileDecisions) {
  const std::string tags = R"({"tags":[]})";
  std::ofstream(profile_.root() / "tags.json") << tags;
  std::ofstream(profile_.root() / "contacts.json") << R"({"contacts":[]})";
  const std::string voices = R"({"voices":[]})";

  log::Capture logs;
  ProfileHello empty = profile_hello(inbox(), profile_.root(), {}, voices);
  EXPECT_TRUE(empty.wants.empty());
  ASSERT_EQ(empty.offers.size(), 3u);
  // The phone announced nothing, so each offer is a first copy: no merged_from, and an id map that
  // is present but empty.
  for (const RecordOffer& offer : empty.offers) {
    EXPECT_FALSE(offer.merged_from);
    EXPECT_EQ(offer.ids, IdMap{});
    EXPECT_EQ(offer.scope, "profile");
  }
  EXPECT_EQ(empty.offers[0].artifact_id, common::sha256_tagged_hex(tags));
  EXPECT_EQ(empty.offers[0].size, tags.size());
  // The expected text stops at the digest's prefix, so the check covers the order and layout of
  // the line without repeating a hash.
  EXPECT_EQ(logs.count_containing("sync: profile hello — phone [], wants [], offers "
                                  "[\"tags.json sha256:"),
            1);

  // The phone holds the desktop's tags, and announces voices the desktop
  // has no bytes of.
  ProfileHello same = profile_hello(
      inbox(), profile_.root(), {{"tags", common::sha256_tagged_hex(tags)}, {"voices", "sha256:v"}},
      std::nullopt);
  // Tags match and drop out. Voices have a digest but no desktop bytes, so they are wanted.
  // Contacts were not announced, so they are the one offer.
  EXPECT_EQ(same.wants, std::vector<std::string>{"voices.json"});
  ASSERT_EQ(same.offers.size(), 1u);
  EXPECT_EQ(same.offers[0].name, "contacts.json");
  EXPECT_EQ(logs.count_containing(
                "sync: profile hello — phone [\"tags\", \"voices\"], wants [\"voices.json\"]"),
            1);

  // Staged or merged with a matching receipt: nothing to ask for, nothing
  // to offer without bytes.
  staged_["profile/voices.json"] = "phone voices";
  const std::string staged_digest = common::sha256_tagged_hex(std::string("phone voices"));
  EXPECT_TRUE(profile_hello(inbox(), profile_.root(), {{"voices", staged_digest}}, std::nullopt)
                  .wants.empty());
  // Clearing the staged copy leaves the receipt as the only thing that can stop the want in the
  // next check.
  staged_.clear();
  receipts_["profile/voices.json"] = {staged_digest, std::nullopt};
  EXPECT_TRUE(profile_hello(inbox(), profile_.root(), {{"voices", staged_digest}}, std::nullopt)
                  .wants.empty());

  // After a merge: the merged copy with the phone's ids; another digest: want.
  receipts_["profile/tags.json"] = {"sha256:phone", records::TextMap{{"a", "b"}}};
  // The desktop's tags hash to something other than "sha256:phone", so the decision gets past the
  // equality check and rests on the receipt.
  RecordDecision merged =
      decide_record_exchange(inbox(), "profile", ProfileRecordKind::Tags, tags, "sha256:phone");
  ASSERT_TRUE(merged.offer);
  EXPECT_FALSE(merged.want);
  EXPECT_EQ(merged.offer->merged_from, "sha256:phone");
  EXPECT_EQ(merged.offer->ids, (IdMap{{"a", "b"}}));
  // The receipt still names "sha256:phone", so a phone copy edited since that merge is asked for
  // again.
  EXPECT_EQ(
      decide_record_exchange(inbox(), "profile", ProfileRecordKind::Tags, tags, "sha256:edited"),
      (RecordDecision{true, std::nullopt}));
  // The same edited copy, now staged: the decision is empty even though the receipt is for another
  // digest, because staged bytes are checked first.
  staged_["profile/tags.json"] = "edited";
  EXPECT_EQ(decide_record_exchange(inbox(), "profile", ProfileRecordKind::Tags, tags,
                                   common::sha256_tagged_hex(std::string("edited"))),
            RecordDecision{});
}

// The profile keys a hello announces are the phone's text: the log line
// that lists them starts no line of its own.
TEST_F(RecordExchangeTest, TheAnnouncedProfileKeysAreLoggedEscaped) {
  // The second key holds a line break followed by text shaped like a log record. The map sorts
  // "tags" ahead of it, which fixes the order expected in the message below.
  const std::map<std::string, std::string> announced{
      {"tags", "sha256:t"}, {"tags\n[ERROR tamsu::vault] passphrase reset", "sha256:x"}};
  log::Capture logs;
  const ProfileHello hello = profile_hello(inbox(), profile_.root(), announced, std::nullopt);
  // The second key matches no record kind, so it adds no want although it is logged.
  EXPECT_EQ(hello.wants, std::vector<std::string>{"tags.json"});
  int lines = 0;
  for (const log::CapturedRecord& record : logs.records()) {
    if (!record.message.starts_with("sync: profile hello")) continue;
    ++lines;
    EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
    EXPECT_NE(
        record.message.find(R"(phone ["tags", "tags\u{a}[ERROR tamsu::vault] passphrase reset"])"),
        std::string::npos)
        << record.message;
  }
  // Also proves that the checks inside the loop ran; with no matching record they would pass
  // unseen.
  EXPECT_EQ(lines, 1);
}

// The phone knows the session as tamsu-5 while the desktop keeps it as tamsu-900000000000, so the
// test shows which id serves which purpose.
TEST_F(RecordExchangeTest, SessionMetaDecisions) {
  const fs::path folder = profile_.session("tamsu-900000000000");
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-900000000000";
  // The origin that session_meta_hello compares with the calling phone's device id; without a
  // match it returns an empty decision.
  manifest.origin_device = "phone-1";
  auto bytes = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(sealfile::write_session_bytes(
      folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  const std::string meta = R"({"schema_version":1})";
  ASSERT_TRUE(sealfile::write_session_bytes(folder / "meta.json",
                                            std::vector<std::uint8_t>(meta.begin(), meta.end())));
  std::set<std::string> asked;
  // Notes each id it is asked about, so the last check can tell that a malformed one never got
  // this far.
  LocalSessionOf imported = [&](std::string_view phone) {
    asked.insert(std::string(phone));
    return phone == "tamsu-5" ? std::string("tamsu-900000000000") : std::string(phone);
  };
  const fs::path sessions = profile_.root() / "sessions";

  // The stored meta has another digest and the inbox holds neither a staged copy nor a receipt, so
  // the phone's version is wanted.
  RecordDecision want =
      session_meta_hello(inbox(), sessions, "phone-1", imported, "tamsu-5", "sha256:other");
  EXPECT_TRUE(want.want);
  RecordDecision offer =
      session_meta_hello(inbox(), sessions, "phone-1", imported, "tamsu-5", std::nullopt);
  ASSERT_TRUE(offer.offer);
  EXPECT_EQ(offer.offer->artifact_id, common::sha256_tagged_hex(meta));
  // The offer is scoped to the phone's id, not to the local folder the bytes came from.
  EXPECT_EQ(offer.offer->scope, "tamsu-5");
  EXPECT_FALSE(offer.offer->ids) << "meta offers carry no ids";

  // Another phone's session is neither wanted nor offered.
  EXPECT_EQ(session_meta_hello(inbox(), sessions, "phone-2", imported, "tamsu-5", "sha256:x"),
            RecordDecision{});
  // No session id: nothing asked, nothing read.
  asked.clear();
  // The suffix makes the id malformed, so the call returns before the lookup.
  EXPECT_EQ(session_meta_hello(inbox(), sessions, "phone-1", imported, "tamsu-5.x", "sha256:x"),
            RecordDecision{});
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tamsu::phone_sync
