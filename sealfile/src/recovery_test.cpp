/*
 * Exercises recovery of a content key from a typed five-word phrase: the word list, the matching
 * and normalising of typed words, the PBKDF2 derivation, and the JSON record that holds the
 * wrapped secret. The fixture writes one record with a fixed salt, nonce and time and shares it
 * among its tests, which read it or alter copies of it. A live CheapKdf lowers the rounds from
 * 600000 to 1000, and a record is expected to open only while its own count is in force, so the
 * scope of that object decides what a record test can expect.
 */
#include "tamsu/sealfile/recovery.hpp"

#include <set>

#include <gtest/gtest.h>

#include "bip39_english.hpp"
#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/secret_text.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::sealfile {
namespace {

using testing::secret_text;

TEST(Bip39Wordlist, IsTheStandardList) {
  EXPECT_EQ(detail::kBip39EnglishSize, 13116u);
  const auto& words = bip39_wordlist();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  std::set<std::string_view> prefixes;
  for (std::string_view word : words) {
    EXPECT_GE(word.size(), 3u);
    EXPECT_LE(word.size(), 8u);
    prefixes.insert(word.substr(0, 4));
  }
  // No two words share their first four letters (a three-letter word goes in whole).
  // match_recovery_word rests on this when it accepts four typed letters as enough to name one
  // word.
  EXPECT_EQ(prefixes.size(), 2048u);
}

TEST(RecoveryPhrase, GeneratedWordsComeFromTheList) {
  const auto& words = bip39_wordlist();
  for (int i = 0; i < 50; ++i) {
    for (std::string_view word : generate_recovery_phrase()) {
      EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;
    }
  }
}

// A whole word wins before any prefix is tried, so "act" matches although "action" and "actor"
// also begin with it. "aba" is refused for its length alone, even though only "abandon" starts
// that way, and "abandons" fails because an entry must begin with the typed text, not the other
// way round.
TEST(RecoveryPhrase, MatchesWords) {
  EXPECT_EQ(match_recovery_word("zoo"), "zoo");
  EXPECT_EQ(match_recovery_word("aban"), "abandon");
  EXPECT_EQ(match_recovery_word("abando"), "abandon");
  EXPECT_EQ(match_recovery_word("aba"), std::nullopt);  // too short for a prefix
  EXPECT_EQ(match_recovery_word("act"), "act");         // a whole word
  EXPECT_EQ(match_recovery_word("abandons"), std::nullopt);
  EXPECT_EQ(match_recovery_word("qqqq"), std::nullopt);
}

TEST(RecoveryPhrase, NormalisesWhatUsersType) {
  const std::string canonical = "abandon ability able about zoo";
  struct Case {
    std::string typed;
    // Empty when the typed text must be refused.
    std::optional<std::string> expected;
  };
  // Anything that is not a letter separates words, so list numbers, commas, hyphens and line ends
  // drop out. "ab0ut" becomes "ab" and "ut", which makes six words and fails the count of five;
  // "zooé" stays one word that no entry begins with; "abo" is neither a whole word nor long enough
  // for a prefix.
  const Case cases[] = {
      {canonical, canonical},
      {"ABANDON Ability ABLE about ZOO", canonical},
      {"  abandon   ability\nable\r\n about,zoo  ", canonical},
      {"abandon-ability-able-about-zoo", canonical},
      {"1. abandon 2. ability 3. able 4. about 5. zoo", canonical},
      {"aban abil able abou zoo", canonical},
      {"abandon ability able about", std::nullopt},
      {"abandon ability able about zoo zoo", std::nullopt},
      {"abandon ability able ab0ut zoo", std::nullopt},   // the digit splits a word
      {"abandon ability able about zooé", std::nullopt},  // accented letters are letters
      {"abandon ability able abo zoo", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SecretBytes> got = normalize_recovery_phrase(c.typed);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.typed;
      continue;
    }
    ASSERT_TRUE(got) << c.typed;
    EXPECT_EQ(secret_text(*got), *c.expected) << c.typed;
  }
  // Full case mapping: the capital sharp s lower-cases to "ß", a letter.
  EXPECT_FALSE(normalize_recovery_phrase("abandon ability able about zooẞ"));
  // Letters of other scripts are word characters.
  EXPECT_FALSE(normalize_recovery_phrase("abandon ability able about zooλ"));
}

// The construction of the wrapping key, checked with fewer iterations
// against the published PBKDF2-HMAC-SHA256 values.
TEST(Pbkdf2, KnownAnswers) {
  std::array<std::uint8_t, 32> out{};
  detail::pbkdf2_sha256(bytes_of("password"), bytes_of("salt"), 1, out);
  EXPECT_EQ(common::hex_encode(out),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  // The second count makes the rounds matter: an implementation that ran a single round whatever
  // it was asked would pass the first check and fail here.
  detail::pbkdf2_sha256(bytes_of("password"), bytes_of("salt"), 4096, out);
  EXPECT_EQ(common::hex_encode(out),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

// The record's layout and its refusals at the lower rounds of tests; the
// program's count is checked where a record is created.
class RecoveryFileTest : public ::testing::Test {
 protected:
  // The CheapKdf must come first and outlive all tests of the suite, since the record is written
  // with 1000 iterations and restoring accepts only the count in force. The fixed salt, nonce and
  // time make the start of the record predictable; the key pair is new on each run, so the wrapped
  // bytes are not.
  static void SetUpTestSuite() {
    cheap_ = new tamsu::sealfile::testing::CheapKdf();
    pair_ = new ContentKeyPair(new_content_key_pair());
    RecoveryRecordInput input{"abandon ability able about zoo", pair_->secret};
    input.salt.fill(0x11);
    input.nonce.fill(0x22);
    input.created_unix_seconds = 1770000000;
    input.iterations = 1000;
    record_ = new std::string(write_recovery_file(input));
  }
  // The cheap rounds are lifted last, after everything that was made under them is gone.
  static void TearDownTestSuite() {
    delete pair_;
    delete record_;
    delete cheap_;
  }
  // Gives a copy of the shared record with one value replaced as raw JSON text, so a string value
  // must bring its own quotes. The value is taken to run from the colon to the next comma or
  // closing brace, which holds only while no value contains either; the member must be present.
  // For "iterations" and "1001", the text 1000 between colon and comma is swapped and the rest
  // stays as it was.
  static std::string with_member(std::string_view member, std::string_view value) {
    std::string text = *record_;
    std::size_t at = text.find("\"" + std::string(member) + "\":");
    std::size_t start = text.find(':', at) + 1;
    std::size_t end = text.find_first_of(",}", start);
    text.replace(start, end - start, value);
    return text;
  }
  static inline tamsu::sealfile::testing::CheapKdf* cheap_ = nullptr;
  static inline ContentKeyPair* pair_ = nullptr;
  static inline std::string* record_ = nullptr;
};

// The members stand in alphabetical order, which the list form below repeats. The base64 lengths
// pin the sizes of the binary values: 16 characters hold at most 12 bytes, and 64 at most 48.
TEST_F(RecoveryFileTest, HoldsTheSevenMembersInOrder) {
  const std::string expected_prefix =
      "{\"created_unix_seconds\":1770000000,\"iterations\":1000,\"kdf\":\"pbkdf2-sha256\","
      "\"nonce_b64\":\"";
  EXPECT_TRUE(record_->starts_with(expected_prefix)) << *record_;
  auto tree = json::parse_json(*record_);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_object()->size(), 7u);
  EXPECT_EQ(tree->find("nonce_b64")->as_string()->size(), 16u);
  EXPECT_EQ(tree->find("salt_b64")->as_string()->size(), 24u);
  EXPECT_EQ(tree->find("wrapped_b64")->as_string()->size(), 64u);
  EXPECT_EQ(tree->find("v")->as_u64(), 1u);
  EXPECT_LT(record_->find("\"salt_b64\""), record_->find("\"v\""));
}

TEST_F(RecoveryFileTest, RestoresWithTheTypedPhrase) {
  // Capitals, a comma, a shortened word and a line end all normalise away before the key is
  // derived, so this opens the record written for the plain phrase.
  auto secret = restore_from_recovery_file("Abandon, Abil ABLE about zoo\n", bytes_of(*record_));
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->equals(pair_->secret));

  // "zone" is itself a list word, so the phrase normalises and the refusal comes from the key it
  // derives, not from the spelling.
  auto wrong = restore_from_recovery_file("abandon ability able about zone", bytes_of(*record_));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SealErrorKind::Auth);
}

TEST_F(RecoveryFileTest, OpensFromTheListFormOfSevenValues) {
  auto tree = json::parse_json(*record_);
  ASSERT_TRUE(tree);
  json::JsonValue::List values;
  // Without names, position alone tells the values apart, so they must be pushed in this order.
  for (const char* key :
       {"created_unix_seconds", "iterations", "kdf", "nonce_b64", "salt_b64", "v", "wrapped_b64"})
    values.push_back(*tree->find(key));
  const std::string phrase = "abandon ability able about zoo";
  auto secret = restore_from_recovery_file(
      phrase, bytes_of(json::write_json_compact(json::JsonValue(values))));
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->equals(pair_->secret));
  // Dropping the last value, wrapped_b64, leaves six, and a list of six is refused.
  values.pop_back();
  EXPECT_FALSE(restore_from_recovery_file(
      phrase, bytes_of(json::write_json_compact(json::JsonValue(values)))));
}

// Each altered record fails with the same Auth kind as a wrong phrase. Even 600000, the program's
// own count, is refused here because the fixture keeps 1000 in force. The replaced nonce is valid
// base64 but decodes to 16 bytes, more than the record's nonce has, while "***" is not base64 at
// all.
TEST_F(RecoveryFileTest, RefusesAnythingButTheExactParameters) {
  const std::string phrase = "abandon ability able about zoo";
  const std::string refused[] = {
      with_member("iterations", "1001"),
      with_member("iterations", "600000"),
      with_member("v", "2"),
      with_member("kdf", "\"pbkdf2-sha512\""),
      with_member("nonce_b64",
                  "\"" + common::base64_encode(std::vector<std::uint8_t>(16, 0x22)) + "\""),
      with_member("salt_b64", "\"***\""),
      "{}",
      "not json",
  };
  for (const std::string& record : refused) {
    auto result = restore_from_recovery_file(phrase, bytes_of(record));
    ASSERT_FALSE(result) << record;
    EXPECT_EQ(result.error().kind(), SealErrorKind::Auth) << record;
  }
  // A phrase of two words does not normalise, and is reported no differently from a wrong one.
  EXPECT_EQ(restore_from_recovery_file("abandon ability", bytes_of(*record_)).error().kind(),
            SealErrorKind::Auth);
}

TEST(RecoveryRecord, FreshRecordsDifferAndAreStamped) {
  ContentKeyPair pair = new_content_key_pair();
  common::FakeClock clock;
  std::string first;
  std::string second;
  {
    // The cheap rounds end with this block; the record made further down must see the program's
    // count.
    const tamsu::sealfile::testing::CheapKdf cheap;
    first = create_recovery_record("abandon ability able about zoo", pair.secret, clock);
    second = create_recovery_record("abandon ability able about zoo", pair.secret, clock);
  }
  auto a = json::parse_json(first).value();
  auto b = json::parse_json(second).value();
  // Phrase, secret and clock are the same for both records, so a difference here can come only
  // from a salt and nonce drawn afresh for each.
  for (std::string_view member : {"nonce_b64", "salt_b64", "wrapped_b64"}) {
    EXPECT_NE(*a.find(member), *b.find(member)) << member;
  }
  auto expected_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  EXPECT_EQ(a.find("created_unix_seconds")->as_i64(), expected_seconds);

  // The program's rounds.
  common::FakeClock before_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  auto early = json::parse_json(create_recovery_record("abandon ability able about zoo",
                                                       pair.secret, before_epoch))
                   .value();
  // A clock five seconds before the epoch is stored as 0, not as -5.
  EXPECT_EQ(early.find("created_unix_seconds")->as_i64(), 0);
  EXPECT_EQ(early.find("iterations")->as_u64(), 600000u);
}

// Test programs that create many keys lower the rounds: the record says
// so, and opens only while the lower count is in force, so a cheap record
// never passes for the program's.
TEST(RecoveryRecord, CheapRoundsAreStoredAndOpenOnlyWhileInForce) {
  const std::string phrase = "abandon ability able about zoo";
  ContentKeyPair pair = new_content_key_pair();
  std::string cheap_record;
  {
    const tamsu::sealfile::testing::CheapKdf cheap;
    cheap_record = create_recovery_record(phrase, pair.secret);
    EXPECT_EQ(json::parse_json(cheap_record)->find("iterations")->as_u64(), 1000u);
    auto restored = restore_from_recovery_file(phrase, bytes_of(cheap_record));
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->equals(pair.secret));
  }
  // The same phrase and record opened a moment ago; only the count in force has changed, so the
  // stored 1000 no longer matches.
  auto refused = restore_from_recovery_file(phrase, bytes_of(cheap_record));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SealErrorKind::Auth);
}

TEST(ContentKeyFileSuffix, KnowsTheFour) {
  for (const char* suffix : {"pub", "vault.json", "recovery.json", "words.vault.json"}) {
    EXPECT_TRUE(is_content_key_file_suffix(suffix)) << suffix;
  }
  // The match is exact: a trailing space or an empty suffix is refused.
  for (const char* suffix : {"archived", "active", "pub ", ""}) {
    EXPECT_FALSE(is_content_key_file_suffix(suffix)) << suffix;
  }
}

}  // namespace
}  // namespace tamsu::sealfile
