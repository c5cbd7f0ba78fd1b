/*
 * Checks passphrase envelopes and multi-recipient envelopes, from key derivation up to the exact
 * error texts. Known answers pin Argon2id and PBKDF2, then come the rules a passphrase must meet
 * before sealing, then damaged copies of one sealed envelope. For the multi-recipient format,
 * make_envelope plays the sender and builds a JSON tree, a test edits that tree in place through
 * recipient, and text_of turns it into the bytes given to open_envelope_v2.
 */
#include "tamsu/sealfile/envelope.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "argon2id.hpp"
#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/sealfile/password_strength.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"

namespace tamsu::sealfile {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A passphrase the estimator scores 4, 21 characters long.
constexpr std::string_view kStrong21 = "vQ7#kd9!Lm2$zR8@wX4&p";
// kStrong21 with one more character, 22 in all. The two differ in nothing else, which ties the
// refusal of one and the acceptance of the other to length.
constexpr std::string_view kPassphrase = "vQ7#kd9!Lm2$zR8@wX4&pB";

// ------------------------------------------------------------ known answers

TEST(KeyDerivation, Argon2idMatchesRfc9106) {
  std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::array<std::uint8_t, 32> out{};
  // The numbers are memory in KiB, passes and lanes. 32 KiB for 4 lanes is exactly the Argon2
  // minimum of 8 KiB a lane.
  detail::Argon2idInput input{password, salt, secret, ad, 32, 3, 4};
  ASSERT_EQ(detail::argon2id(input, out), "");
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KeyDerivation, Pbkdf2MatchesRfc7914) {
  // 64 bytes is two SHA-256 outputs, so the second block and its counter are checked as well as
  // the first.
  std::array<std::uint8_t, 64> out{};
  detail::pbkdf2_sha256(bytes_of("passwd"), bytes_of("salt"), 1, out);
  EXPECT_EQ(hex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  detail::pbkdf2_sha256(bytes_of("Password"), bytes_of("NaCl"), 80000, out);
  EXPECT_EQ(hex(out),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(KeyDerivation, CostParametersAreCheckedInOrder) {
  struct Case {
    KdfParams params;
    std::string text;
  };
  // The rows fix which check wins when several would fail. Memory must be at least 8 KiB a lane,
  // so 31 is refused for 4 lanes, which need 32, and with all three costs zero memory is named
  // first. The row with 1 << 24 lanes needs 2^27 KiB and has more, so it passes the minimum; its
  // memory is also above the maximum, yet the thread count is what gets reported.
  const Case cases[] = {
      {{7, 3, 1}, "invalid params: memory cost is too small"},
      {{31, 3, 4}, "invalid params: memory cost is too small"},
      {{0, 0, 0}, "invalid params: memory cost is too small"},
      {{64, 0, 4}, "invalid params: time cost is too small"},
      {{64, 1, 0}, "invalid params: not enough threads"},
      {{0xFFFFFFFF, 1, 1u << 24}, "invalid params: too many threads"},
      {{1024, 1, 17}, "invalid params: too many threads"},
      {{1024 * 1024 + 1, 1, 1}, "invalid params: memory cost is too large"},
      {{64, 17, 1}, "invalid params: time cost is too large"},
  };
  std::vector<std::uint8_t> salt(16, 7);
  for (const Case& c : cases) {
    auto key = derive_passphrase_key("x", salt, c.params);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), EnvelopeError::kdf(c.text));
  }
  auto short_salt = derive_passphrase_key("x", std::vector<std::uint8_t>(7, 1), {64, 1, 1});
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(display_envelope_error(short_salt.error()),
            "kdf error: argon2 hash: salt is too short");
  EXPECT_TRUE(derive_passphrase_key("x", std::vector<std::uint8_t>(8, 1), {64, 1, 1}));
}

// ------------------------------------------------------------ passphrase rules

TEST(PassphraseEnvelope, LengthRuleCountsCharacters) {
  // With a lower score the strength rule could refuse the passphrase first, and the test would not
  // reach the length rule.
  ASSERT_EQ(estimate_password_strength(kStrong21).score, 4);
  auto short_one = seal_with_passphrase(bytes("x"), kStrong21);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), EnvelopeError::too_short(21, 22));
  EXPECT_EQ(display_envelope_error(short_one.error()),
            "passphrase is too short: 21 chars (minimum 22)");
  EXPECT_TRUE(seal_with_passphrase(bytes("x"), kPassphrase));

  // Two- and three-byte characters count once each.
  std::string wide;
  // Eleven pieces appended twice make 22 characters but 50 bytes: eight pieces take 2 bytes and
  // three take 3, so 25 a round.
  const char* pieces[] = {"ж", "漢", "é", "ß", "ф", "字", "ü", "ω", "ч", "語", "ñ"};
  for (int k = 0; k < 2; ++k) {
    for (const char* p : pieces) wide += p;
  }
  ASSERT_GE(estimate_password_strength(wide).score, 3);
  EXPECT_TRUE(seal_with_passphrase(bytes("x"), wide));
  // Cuts the last character by its byte size, so the text stays valid UTF-8. What remains is 21
  // characters in 48 bytes; a rule that counted bytes would let it through.
  std::string wide21 = wide.substr(0, wide.size() - std::string_view("ñ").size());
  auto refused = seal_with_passphrase(bytes("x"), wide21);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EnvelopeError::too_short(21, 22));
}

TEST(PassphraseEnvelope, StrengthRuleComesFirstWithTheEstimatorsWarning) {
  // Eight characters break the length rule too, so this also shows that strength is judged before
  // length.
  auto weak = seal_with_passphrase(bytes("x"), "password");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error(), EnvelopeError::too_weak("This is a top-10 common password.", 0));
  EXPECT_EQ(display_envelope_error(weak.error()),
            "passphrase too weak (score 0/4): This is a top-10 common password.");

  auto empty = seal_with_passphrase(bytes("x"), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), EnvelopeError::too_weak("", 0));
  EXPECT_EQ(display_envelope_error(empty.error()), "passphrase too weak (score 0/4): ");

  // Score 2 without a warning; also shorter than 22, yet weakness is reported.
  auto middling = seal_with_passphrase(bytes("x"), "Tr0ub4dour&3");
  ASSERT_FALSE(middling);
  EXPECT_EQ(middling.error(), EnvelopeError::too_weak("", 2));
  // A long phrase of repeated words is weak however long it is.
  auto repeated = seal_with_passphrase(bytes("x"), "abcabcabcabcabcabcabcabcabc");
  ASSERT_FALSE(repeated);
  // At 27 characters the length rule is met. Kind and text are compared apart because the score is
  // not fixed here.
  EXPECT_EQ(repeated.error().kind, EnvelopeErrorKind::PassphraseTooWeak);
  EXPECT_EQ(repeated.error().text,
            "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".");
}

// ------------------------------------------------------------ sealing and opening

class SealedEnvelope : public ::testing::Test {
 protected:
  // Sealing runs an Argon2id derivation over 64 MiB, so one envelope serves the whole suite. Tests
  // read it or change a copy; changing the shared one would affect whichever test runs next.
  static void SetUpTestSuite() {
    auto sealed = seal_with_passphrase(bytes("the vault's key set"), kPassphrase);
    ASSERT_TRUE(sealed);
    envelope_ = new Envelope(*sealed);
  }
  static void TearDownTestSuite() { delete envelope_; }
  static Envelope* envelope_;
};
Envelope* SealedEnvelope::envelope_ = nullptr;

TEST_F(SealedEnvelope, RoundTripsThroughJson) {
  const Envelope& e = *envelope_;
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.kdf, "argon2id");
  EXPECT_EQ(e.kdf_params, (KdfParams{65536, 3, 4}));
  // Base64 writes 4 characters for every 3 bytes begun: a 16-byte salt gives 24 with two padding
  // signs, a 12-byte nonce gives 16 with none.
  EXPECT_EQ(e.salt_b64.size(), 24u);
  EXPECT_EQ(e.nonce_b64.size(), 16u);

  auto text = json::write_json_compact(e, write_envelope);
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("{\"schema_version\":1,\"kdf\":\"argon2id\",\"kdf_params\":{\"memory_kib\":"
                        "65536,\"iterations\":3,"
                        "\"parallelism\":4},\"salt_b64\":\""));
  auto back = deserialize_envelope(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // Earlier derivations may already have been counted, so the test compares the difference across
  // one opening and not an absolute number.
  const std::uint64_t derivations = testing::argon2id_derivations();
  auto opened = open_with_passphrase(*back, kPassphrase);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "the vault's key set");
  EXPECT_EQ(testing::argon2id_derivations(), derivations + 1) << "one derivation an opening";

  // This text has a repeated member and also lacks kdf. The repeat is reported, since it is met
  // while members are still being read.
  auto duplicate = deserialize_envelope(R"({"schema_version":1,"schema_version":1})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, EnvelopeErrorKind::Json);
  EXPECT_NE(duplicate.error().text.find("duplicate field `schema_version`"), std::string::npos);
  auto missing = deserialize_envelope(R"({"schema_version":1, "other": 5})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("missing field `kdf`"), std::string::npos);
}

TEST_F(SealedEnvelope, RefusesWhatIsWrongInAFixedOrder) {
  const std::string auth_text = "authentication failed \u2014 wrong passphrase or corrupted vault";
  // The size counts bytes: the dash takes 3 in UTF-8 and the other 58 characters take one each.
  ASSERT_EQ(auth_text.size(), 61u);

  Envelope wrong_kdf = *envelope_;
  // Opening goes by the cost parameters and does not compare the name of the derivation, so this
  // copy opens as before.
  wrong_kdf.kdf = "scrypt";
  EXPECT_TRUE(open_with_passphrase(wrong_kdf, kPassphrase));

  auto wrong = open_with_passphrase(*envelope_, "vQ7#kd9!Lm2$zR8@wX4&pC");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(display_envelope_error(wrong.error()), auth_text);

  Envelope flipped = *envelope_;
  auto sealed = *common::base64_decode(flipped.ciphertext_b64);
  // Flips one bit after decoding, so the text stays valid base64 and the refusal has to come from
  // the authentication tag.
  sealed[0] ^= 1;
  flipped.ciphertext_b64 = common::base64_encode(sealed);
  auto flipped_open = open_with_passphrase(flipped, kPassphrase);
  ASSERT_FALSE(flipped_open);
  EXPECT_EQ(flipped_open.error(), EnvelopeError::authentication_failed());

  Envelope v2 = *envelope_;
  v2.schema_version = 2;
  // Version and salt are both wrong here. Reporting the version shows that it is judged before the
  // salt is decoded.
  v2.salt_b64 = "not base64";
  auto unsupported = open_with_passphrase(v2, kPassphrase);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(display_envelope_error(unsupported.error()),
            "vault format unsupported: schema_version=2");

  Envelope unpadded = *envelope_;
  // A 16-byte salt ends in two padding signs; the decoder refuses the 22 characters left without
  // them.
  unpadded.salt_b64.pop_back();
  unpadded.salt_b64.pop_back();
  auto bad_salt = open_with_passphrase(unpadded, kPassphrase);
  ASSERT_FALSE(bad_salt);
  EXPECT_EQ(bad_salt.error().kind, EnvelopeErrorKind::Base64);
  EXPECT_TRUE(display_envelope_error(bad_salt.error()).starts_with("base64 decode error: "));

  Envelope short_nonce = *envelope_;
  short_nonce.nonce_b64 = common::base64_encode(std::vector<std::uint8_t>(8, 1));
  auto nonce = open_with_passphrase(short_nonce, kPassphrase);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(display_envelope_error(nonce.error()), "cipher error: nonce length");

  Envelope truncated = *envelope_;
  // 15 bytes cannot hold the 16-byte GCM tag. That counts as failed authentication and has no
  // length error of its own.
  truncated.ciphertext_b64 = common::base64_encode(std::vector<std::uint8_t>(15, 0));
  EXPECT_EQ(open_with_passphrase(truncated, kPassphrase).error(),
            EnvelopeError::authentication_failed());

  // A tampered record asking for 4 GiB of memory is refused before deriving.
  Envelope greedy = *envelope_;
  greedy.kdf_params.memory_kib = 0xFFFFFFFF;
  EXPECT_EQ(open_with_passphrase(greedy, kPassphrase).error(),
            EnvelopeError::kdf("invalid params: memory cost is too large"));
}

TEST(PassphraseEnvelope, EmptyPayloadAndFreshRandomness) {
  auto a = seal_with_passphrase({}, kPassphrase);
  auto b = seal_with_passphrase({}, kPassphrase);
  ASSERT_TRUE(a && b);
  // An empty payload still carries its 16-byte tag, which is 24 characters in base64.
  EXPECT_EQ(a->ciphertext_b64.size(), 24u);
  // With a repeated salt the same passphrase would give the same key, and AES-GCM loses its
  // protection when a key and nonce pair is used twice.
  EXPECT_NE(a->salt_b64, b->salt_b64);
  EXPECT_NE(a->nonce_b64, b->nonce_b64);
  EXPECT_NE(a->ciphertext_b64, b->ciphertext_b64);
  auto opened = open_with_passphrase(*b, kPassphrase);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// ------------------------------------------------------------ multi-recipient

// A sender as a phone would be: one payload key, wrapped to each recipient.
struct TestRecipient {
  std::string id;
  std::array<std::uint8_t, 32> public_key{};
  std::string kind = "x25519";
  // How many bytes of the payload key to wrap, at most 32. Fewer gives a wrap that verifies but
  // holds a key too short to use.
  std::size_t payload_key_size = 32;
};

// Seals the payload once under a random key, then wraps that key for each recipient under a fresh
// ephemeral X25519 pair. The steps must mirror open_recipient_wrap: the same label, the same order
// of public keys and empty associated data, or the wrap would not verify.
json::JsonValue::Object make_envelope(std::string_view payload,
                                      const std::vector<TestRecipient>& recipients) {
  SecretKey32 payload_key = SecretKey32::random();
  Nonce nonce = random_nonce();
  json::JsonValue::Object envelope;
  envelope["schema_version"] = 2;
  envelope["cipher"] = "aes-256-gcm";
  envelope["nonce_b64"] = common::base64_encode(nonce);
  envelope["ciphertext_b64"] =
      common::base64_encode(aes_gcm_seal(payload_key, nonce, {}, bytes_of(payload)));
  json::JsonValue::List list;
  for (const TestRecipient& r : recipients) {
    SecretKey32 ephemeral = SecretKey32::random();
    auto ephemeral_pub = detail::x25519_public(ephemeral.bytes());
    DerivedKey shared;
    EXPECT_TRUE(detail::x25519_shared(ephemeral.bytes(), r.public_key, shared.mutable_bytes()));
    DerivedKey kek = derive_envelope_kek({shared, bytes_of(X25519_WRAP_LABEL), ephemeral_pub,
                                          std::span<const std::uint8_t, 32>(r.public_key)});
    Nonce wrap_nonce = random_nonce();
    json::JsonValue::Object entry;
    entry["kind"] = r.kind;
    entry["id"] = r.id;
    entry["ephemeral_pub_b64"] = common::base64_encode(ephemeral_pub);
    entry["nonce_b64"] = common::base64_encode(wrap_nonce);
    entry["wrapped_b64"] = common::base64_encode(
        aes_gcm_seal(kek, wrap_nonce, {}, payload_key.bytes().first(r.payload_key_size)));
    list.emplace_back(std::move(entry));
  }
  envelope["recipients"] = std::move(list);
  return envelope;
}

std::string text_of(const json::JsonValue::Object& envelope) {
  return json::write_json_compact(json::JsonValue(envelope));
}

// Returns a reference into the envelope, so an assignment changes the JSON that text_of writes
// later. Entry k must exist.
json::JsonValue::Object& recipient(json::JsonValue::Object& envelope, std::size_t k) {
  return *(*envelope["recipients"].as_list())[k].as_object();
}

class MultiRecipientEnvelope : public ::testing::Test {
 protected:
  // Runs for each test, so keys are not shared between tests. The secret of desktop-2 is dropped
  // at once, as just its public key is needed.
  MultiRecipientEnvelope() {
    ContentKeyPair pair = new_content_key_pair();
    secret_ = SecretKey32(pair.secret.bytes());
    me_ = TestRecipient{"desktop-1", pair.public_key.bytes};
    other_ = TestRecipient{"desktop-2", new_content_key_pair().public_key.bytes};
  }

  [[nodiscard]] std::expected<SecretBytes, EnvelopeError> open(
      const json::JsonValue::Object& envelope) {
    return open_envelope_v2(text_of(envelope), secret_, "desktop-1");
  }

  SecretKey32 secret_;
  TestRecipient me_;
  TestRecipient other_;
};

TEST_F(MultiRecipientEnvelope, OpensForItsRecipient) {
  // This machine comes second, so opening has to pass over an entry meant for another one.
  auto envelope = make_envelope("recording bytes", {other_, me_});
  // The cipher member must be present, but its value is not compared. Unknown members are skipped
  // in the envelope and in its entries.
  envelope["cipher"] = "anything at all";
  envelope["unknown"] = true;
  recipient(envelope, 1)["extra"] = 1;
  ASSERT_TRUE(is_envelope_v2(text_of(envelope)));
  auto payload = open(envelope);
  ASSERT_TRUE(payload) << display_envelope_error(payload.error());
  EXPECT_EQ(std::string(payload->span().begin(), payload->span().end()), "recording bytes");

  auto other_machine = open_envelope_v2(text_of(envelope), secret_, "desktop-3");
  ASSERT_FALSE(other_machine);
  EXPECT_EQ(display_envelope_error(other_machine.error()),
            "this machine is not a recipient of that file");
}

TEST_F(MultiRecipientEnvelope, RefusesRecipientsItCannotUse) {
  auto empty = make_envelope("x", {});
  EXPECT_TRUE(is_envelope_v2(text_of(empty)));
  EXPECT_EQ(open(empty).error(), EnvelopeError::not_a_recipient());

  TestRecipient upper = me_;
  upper.kind = "X25519";
  EXPECT_EQ(open(make_envelope("x", {upper})).error(), EnvelopeError::not_a_recipient());

  auto null_key = make_envelope("x", {me_});
  // Null and absent both read as no value: the entry becomes unusable, but the JSON is still
  // accepted.
  recipient(null_key, 0)["ephemeral_pub_b64"] = nullptr;
  EXPECT_EQ(open(null_key).error(), EnvelopeError::not_a_recipient());
  auto absent_key = make_envelope("x", {me_});
  recipient(absent_key, 0).erase("ephemeral_pub_b64");
  EXPECT_EQ(open(absent_key).error(), EnvelopeError::not_a_recipient());

  auto short_key = make_envelope("x", {me_});
  recipient(short_key, 0)["ephemeral_pub_b64"] =
      common::base64_encode(std::vector<std::uint8_t>(31, 9));
  EXPECT_EQ(open(short_key).error(), EnvelopeError::cipher("ephemeral public key length"));

  // The all-zero point makes an all-zero shared secret anyone could compute.
  auto zero_key = make_envelope("x", {me_});
  recipient(zero_key, 0)["ephemeral_pub_b64"] =
      common::base64_encode(std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(open(zero_key).error(), EnvelopeError::authentication_failed());

  TestRecipient short_payload_key = me_;
  // The wrap itself verifies, so the failure comes one step later, when 16 bytes are not accepted
  // as a 32-byte key.
  short_payload_key.payload_key_size = 16;
  EXPECT_EQ(open(make_envelope("x", {short_payload_key})).error(),
            EnvelopeError::cipher("data key length"));

  // Only the first entry for this machine is tried.
  auto twice = make_envelope("x", {me_, me_});
  auto unrelated = make_envelope("x", {me_});
  // The borrowed wrap was made under another ephemeral key and nonce, so its tag fails here. The
  // second entry is intact and would open, so the refusal proves that it was not tried.
  recipient(twice, 0)["wrapped_b64"] = recipient(unrelated, 0)["wrapped_b64"];
  EXPECT_EQ(open(twice).error(), EnvelopeError::authentication_failed());

  auto bad_nonce = make_envelope("x", {me_});
  // This is the payload's own nonce, whose length is checked after the key has been unwrapped.
  bad_nonce["nonce_b64"] = common::base64_encode(std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(open(bad_nonce).error(), EnvelopeError::cipher("nonce length"));
}

TEST_F(MultiRecipientEnvelope, ReadsTheVersionBeforeTheLayout) {
  // With the version as its sole member, reading the full layout first would report a missing
  // cipher instead.
  json::JsonValue::Object v1;
  v1["schema_version"] = 1;
  EXPECT_EQ(open(v1).error(), EnvelopeError::unsupported_schema(1));
  EXPECT_FALSE(is_envelope_v2(text_of(v1)));

  auto no_cipher = make_envelope("x", {me_});
  no_cipher.erase("cipher");
  EXPECT_FALSE(is_envelope_v2(text_of(no_cipher)));
  auto missing = open(no_cipher);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EnvelopeErrorKind::Json);
  EXPECT_TRUE(
      display_envelope_error(missing.error()).starts_with("json error: missing field `cipher`"));

  // Another machine's entry without its wrapped key spoils the whole file.
  auto broken_other = make_envelope("x", {other_, me_});
  recipient(broken_other, 0).erase("wrapped_b64");
  EXPECT_EQ(open(broken_other).error().kind, EnvelopeErrorKind::Json);

  // A complete envelope followed by more text is refused: nothing but the record may be present.
  std::string trailing = text_of(make_envelope("x", {me_})) + " x";
  EXPECT_FALSE(is_envelope_v2(trailing));
  EXPECT_EQ(open_envelope_v2(trailing, secret_, "desktop-1").error().kind, EnvelopeErrorKind::Json);
  EXPECT_FALSE(is_envelope_v2("plain file content"));
  EXPECT_EQ(open_envelope_v2("", secret_, "desktop-1").error().kind, EnvelopeErrorKind::Json);
}

}  // namespace
}  // namespace tamsu::sealfile
