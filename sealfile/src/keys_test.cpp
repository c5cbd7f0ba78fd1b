/*
 * Pins the primitives, the key ids and the session key derivation to fixed values, since a change
 * in any of them would orphan existing files. The wrapping tests then use fresh random keys and
 * check that a change to any input is refused with an Auth error. The folder tests write files by
 * name into a ProfileDir and compare what the listing and the entry helpers make of them.
 */
#include "tamsu/sealfile/keys.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

// value() throws on malformed hex, so a typing error in a vector fails the test instead of
// yielding wrong bytes.
std::vector<std::uint8_t> hex(std::string_view text) { return common::hex_decode(text).value(); }

// The text may hold at most N bytes, as the copy follows the input's length: 64 digits fill an
// array of 32. Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto bytes = hex(text);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

ContentSecret secret_from_hex(std::string_view text) {
  return ContentSecret(std::span<const std::uint8_t, 32>(hex_array<32>(text)));
}

// A temporary profile folder that files are written into by name.
class ProfileDir : public tamsu::testing::TempDir {
 public:
  ProfileDir() : tamsu::testing::TempDir("tamsu-keys") {}
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // return. Binary mode writes the text byte for byte.
  void write(const std::string& name, std::string_view text) const {
    std::ofstream(path() / name, std::ios::binary) << text;
  }
};

// RFC 7748 section 5.2 and the Diffie-Hellman example of section 6.1.
TEST(X25519, KnownAnswers) {
  struct Case {
    std::string_view scalar, u, out;
  };
  // The scalars are given unclamped, as in the RFC: the first one begins with a5, and X25519
  // itself clears the low three bits to make it a0. The third row is the section 6.1 exchange,
  // whose u is the public key of the second secret checked below the loop.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(detail::x25519_shared(hex_array<32>(c.scalar), hex_array<32>(c.u), out));
    EXPECT_EQ(common::hex_encode(out), c.out);
  }
  EXPECT_EQ(
      common::hex_encode(
          public_key_of(
              secret_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"))
              .bytes),
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(
      common::hex_encode(
          public_key_of(
              secret_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"))
              .bytes),
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// RFC 5869 test case 1 (SHA-256).
TEST(Hkdf, KnownAnswer) {
  std::vector<std::uint8_t> ikm(22, 0x0b);
  std::vector<std::uint8_t> salt = hex("000102030405060708090a0b0c");
  std::vector<std::uint8_t> info = hex("f0f1f2f3f4f5f6f7f8f9");
  // 42 bytes are more than one SHA-256 output, so the expansion has to run a second round: 32
  // bytes from the first and 10 from the second.
  std::vector<std::uint8_t> okm(42);
  detail::hkdf_sha256({salt, ikm, info}, okm);
  EXPECT_EQ(common::hex_encode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Labels enter the derivation as raw bytes, so a length off by one, such as a counted terminating
// zero, would change every key derived with that label.
TEST(Labels, HaveTheirFixedLengths) {
  EXPECT_EQ(ENVELOPE_LABEL.size(), 17u);
  EXPECT_EQ(SESSION_KEY_WRAP_LABEL.size(), 18u);
  EXPECT_EQ(SESSION_KEY_LABEL.size(), 20u);
}

// The derivation is part of the file format: a folder's key must come out the
// same in every version, so the label and the construction are pinned here by
// a value computed independently (Python's hmac).
TEST(DeriveSessionKek, PinnedValueAndDeterminism) {
  std::array<std::uint8_t, 32> raw{};
  // The bytes run from 01 to 20 in hex, all different, so a reordered or shortened secret cannot
  // give the pinned value.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  ContentSecret secret{std::span<const std::uint8_t, 32>(raw)};
  SessionKey key = derive_session_kek(secret, "abc");
  EXPECT_EQ(common::hex_encode(key.bytes()),
            "43cfb58013ec842198fdc195e9c4cfd01b629cd0d9f00dd4c025c32dc4338b2a");
  EXPECT_TRUE(derive_session_kek(secret, "abc").equals(key));
  // One changed letter in the session id must be enough for another key.
  EXPECT_FALSE(derive_session_kek(secret, "abd").equals(key));
}

TEST(ContentKeyId, KnownAnswersAndValidity) {
  ContentPublicKey zeros;
  EXPECT_EQ(content_key_id(zeros), "66687aadf862bd77");
  ContentPublicKey nine;
  // Keys are little-endian, so a 9 in byte 0 is the number 9, the X25519 base point.
  nine.bytes[0] = 9;
  EXPECT_EQ(content_key_id(nine), "34ec81dbdaf91485");
  EXPECT_TRUE(is_valid_content_key_id("0123456789abcdef"));
  // The three refusals each break one rule: upper case, 15 digits, and a letter past f.
  EXPECT_FALSE(is_valid_content_key_id("0123456789ABCDEF"));
  EXPECT_FALSE(is_valid_content_key_id("0123456789abcde"));
  EXPECT_FALSE(is_valid_content_key_id("0123456789abcdeg"));
}

// Starts from one good wrap and varies one thing at a time, so each refusal can be put down to
// that change alone.
TEST(WrapToPublicKey, OpensOnlyWithTheRightSecretAndPurpose) {
  ContentKeyPair recipient = new_content_key_pair();
  ContentKeyPair other = new_content_key_pair();
  std::array<std::uint8_t, 32> plaintext{};
  plaintext.fill(0x5a);
  auto wrapped = wrap_to_public_key(recipient.public_key, bytes_of("purpose"), plaintext);
  ASSERT_TRUE(wrapped);
  // The 32 plaintext bytes and the 16-byte AES-GCM tag.
  EXPECT_EQ(wrapped->wrapped.size(), 48u);

  auto opened = unwrap_with_secret_key(recipient.secret, bytes_of("purpose"), *wrapped);
  ASSERT_TRUE(opened);
  // The form with four iterators also fails on a difference in length.
  EXPECT_TRUE(
      std::equal(opened->span().begin(), opened->span().end(), plaintext.begin(), plaintext.end()));

  // A failed ASSERT leaves only this lambda, which is enough to keep error() from being read on a
  // result that holds a value.
  auto expect_auth = [&](const ContentSecret& secret, std::string_view purpose,
                         const WrappedKey& w) {
    auto result = unwrap_with_secret_key(secret, bytes_of(purpose), w);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SealErrorKind::Auth);
  };
  expect_auth(other.secret, "purpose", *wrapped);
  expect_auth(recipient.secret, "purposf", *wrapped);
  for (int field = 0; field < 3; ++field) {
    // A fresh copy in each round, so the changes do not add up.
    WrappedKey changed = *wrapped;
    if (field == 0) changed.wrapped[5] ^= 1;
    if (field == 1) changed.nonce[0] ^= 0x80;
    // This alters both the shared secret and the info of the derivation, so the key comes out
    // different and the tag does not match.
    if (field == 2) changed.ephemeral_pub[3] ^= 1;
    expect_auth(recipient.secret, "purpose", changed);
  }
  // Unlike the changes above, this one is refused at the key agreement, before any decryption; the
  // caller sees the same error kind.
  WrappedKey zero_ephemeral = *wrapped;
  zero_ephemeral.ephemeral_pub.fill(0);
  expect_auth(recipient.secret, "purpose", zero_ephemeral);

  // The same input wrapped again must share nothing with the first result, as each call draws a
  // new ephemeral key and nonce.
  auto second = wrap_to_public_key(recipient.public_key, bytes_of("purpose"), plaintext);
  ASSERT_TRUE(second);
  EXPECT_NE(second->ephemeral_pub, wrapped->ephemeral_pub);
  EXPECT_NE(second->nonce, wrapped->nonce);
  EXPECT_NE(second->wrapped, wrapped->wrapped);
}

// Points of small order make every shared secret zero: a wrap to one would
// be readable by anybody.
TEST(WrapToPublicKey, RefusesLowOrderPublicKeys) {
  // Little-endian encodings of 0, 1, two points of order 8, and p - 1. With p = 2^255 - 19 the
  // lowest byte of p is ed, so that of p - 1 is ec.
  const std::string_view low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  std::array<std::uint8_t, 32> plaintext{};
  for (std::string_view point : low_order) {
    ContentPublicKey key{hex_array<32>(point)};
    auto wrapped = wrap_to_public_key(key, bytes_of("purpose"), plaintext);
    ASSERT_FALSE(wrapped) << point;
    EXPECT_EQ(wrapped.error().kind(), SealErrorKind::Auth);
  }
}

TEST(ListContentPublicKeys, FindsAndOrdersKeys) {
  ProfileDir dir;
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  std::string id_a = content_key_id(a.public_key);
  std::string id_b = content_key_id(b.public_key);
  // The ids of random keys can fall in either order. Swapping pairs and ids together makes id_a
  // the smaller, which fixes the expected positions below.
  if (id_b < id_a) {
    std::swap(a, b);
    std::swap(id_a, id_b);
  }
  // The larger id is written first, and with a newline: neither the order of creation nor trailing
  // white space may affect the result.
  dir.write("content." + id_b + ".pub", common::base64_encode(b.public_key.bytes) + "\n");
  // A second file for the key of the next line; the two must give one entry.
  dir.write("content." + id_a + ".vault.json", "{}");
  dir.write("content." + id_a + ".pub", common::base64_encode(a.public_key.bytes));
  // The same key under the legacy name stays an entry of its own, sorted right after the named
  // one.
  dir.write("content.pub", common::base64_encode(a.public_key.bytes));
  // None of these four may add an entry: an upper-case id, an id of 15 digits, an archive marker
  // with no key file, and a name without the prefix.
  dir.write("content.0123456789ABCDEF.pub", "x");
  dir.write("content.0123456789abcde.pub", "x");
  dir.write("content.fedcba9876543210.archived", "");
  dir.write("other.txt", "");

  auto listed = list_content_public_keys(dir.path());
  ASSERT_TRUE(listed);
  const std::vector<ContentKeyEntry>& keys = *listed;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key_id, id_a);
  EXPECT_EQ(keys[0].public_key, a.public_key);
  EXPECT_EQ(keys[1].key_id, std::nullopt);  // legacy entry sits at its key's id
  EXPECT_EQ(keys[1].public_key, a.public_key);
  EXPECT_EQ(keys[2].key_id, id_b);
  EXPECT_EQ(keys[2].public_key, b.public_key);
}

// A listing that fails part way is an error, not a shorter list: a key it
// did not reach would otherwise look absent.
TEST(ListContentPublicKeys, AFolderReadFailingPartWayIsAnError) {
  ProfileDir dir;
  ContentKeyPair a = new_content_key_pair();
  dir.write("content." + content_key_id(a.public_key) + ".pub",
            common::base64_encode(a.public_key.bytes));
  dir.write("other.txt", "");
  tamsu::testing::DirReadFault fault(dir.path(), 1);
  auto listed = list_content_public_keys(dir.path());
  // Asserted first, so that a fault that was never reached is told apart from one the listing
  // swallowed.
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(listed);
  // The system's error number must come through unchanged.
  EXPECT_EQ(listed.error().raw_os_error(), EIO);
}

TEST(ListContentPublicKeys, EdgeCases) {
  // A profile not made yet lists nothing; that is no error.
  EXPECT_TRUE(list_content_public_keys("/nonexistent/tamsu/profile").value().empty());
  {
    ProfileDir dir;
    // An archive marker alone, legacy or named, does not make a key.
    dir.write("content.archived", "");
    dir.write("content.0123456789abcdef.archived", "");
    EXPECT_TRUE(list_content_public_keys(dir.path()).value().empty());
  }
  {
    // A pub file whose key hashes to another id is listed without a key.
    ProfileDir dir;
    ContentKeyPair a = new_content_key_pair();
    // The id is well formed but is not the hash of this key, so only the comparison of ids can
    // catch it.
    dir.write("content.0123456789abcdef.pub", common::base64_encode(a.public_key.bytes));
    auto keys = list_content_public_keys(dir.path()).value();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key_id, "0123456789abcdef");
    EXPECT_FALSE(keys[0].public_key);
  }
  {
    // A legacy key without a readable public key comes last.
    ProfileDir dir;
    // Written first, and with no pub file, so this entry has no id to sort by and must still end
    // up behind the named one.
    dir.write("content.vault.json", "{}");
    dir.write("content.fedcba9876543210.vault.json", "{}");
    auto keys = list_content_public_keys(dir.path()).value();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key_id, "fedcba9876543210");
    EXPECT_FALSE(keys[1].key_id);
    EXPECT_FALSE(keys[1].public_key);
  }
}

// Covers the three kinds of entry: one with id and public key, one with an id only, and a legacy
// one with neither.
TEST(ContentKeyFiles, PathsArchiveAndSecretMatching) {
  ProfileDir dir;
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  ContentKeyEntry entry = content_key_entry_for_public_key(dir.path(), a.public_key);
  EXPECT_EQ(content_key_file_path(entry, "pub"),
            dir.path() / ("content." + *entry.key_id + ".pub"));
  ContentKeyEntry legacy{dir.path(), std::nullopt, std::nullopt};
  EXPECT_EQ(content_key_file_path(legacy, "pub"), dir.path() / "content.pub");

  EXPECT_FALSE(content_key_is_archived(entry));
  fs::create_directory(content_key_file_path(entry, "archived"));
  EXPECT_FALSE(content_key_is_archived(entry));  // a folder is no marker
  // The folder has to go before a file can be written under the same name.
  fs::remove(content_key_file_path(entry, "archived"));
  dir.write("content." + *entry.key_id + ".archived", "");
  EXPECT_TRUE(content_key_is_archived(entry));

  EXPECT_TRUE(secret_matches_content_key(entry, a.secret));
  EXPECT_FALSE(secret_matches_content_key(entry, b.secret));
  // Without a public key the match has to go through the id, so the secret's public key is derived
  // and hashed.
  ContentKeyEntry by_id{dir.path(), entry.key_id, std::nullopt};
  EXPECT_TRUE(secret_matches_content_key(by_id, a.secret));
  EXPECT_FALSE(secret_matches_content_key(by_id, b.secret));
  // Nothing in this entry can contradict a secret, so even an unrelated one is accepted.
  EXPECT_TRUE(secret_matches_content_key(legacy, b.secret));
}

}  // namespace
}  // namespace tamsu::sealfile
