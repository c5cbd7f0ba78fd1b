/*
 * Tests one-shot AES-256-GCM sealing with fixed vectors and with tampered inputs, then the sealing
 * of numbered stream segments. Small helpers turn hex and text into byte vectors and into typed
 * keys and nonces, so a case can be altered as plain bytes before it is converted. The segment
 * tests share a fixture with a random key, a stream header and a cipher bound to one relative
 * path. Opening with a changed input is expected to fail with the Auth kind, while sealing past
 * the index limit gives an I/O error.
 */
#include "tamsu/sealfile/cipher.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::sealfile {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "0f10" gives 15 and 16. The bound i + 1 < size() drops an odd
// last digit and lets an empty string give an empty vector, which the cases below use for absent
// associated data and plaintext.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Dereferences the result without a check, so the input must have a length from_bytes accepts; the
// tests pass 32 bytes.
SecretKey32 key_of(const Bytes& bytes) { return *SecretKey32::from_bytes(bytes); }

// The copy is bounded by the input alone, so bytes must not be longer than Nonce. A shorter input
// would leave zeros at the end.
Nonce nonce_of(const Bytes& bytes) {
  Nonce nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// Copies the secret content into an ordinary vector, which EXPECT_EQ can compare and print.
Bytes plain(const SecretBytes& bytes) { return Bytes(bytes.span().begin(), bytes.span().end()); }

// The AES-256 cases (13-16) of the published GCM test vectors.
TEST(AesGcm, KnownAnswers) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* associated;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
  };
  // The cases keep only the c_str() pointers of these two strings, so both must outlive the loop.
  // p16 is 60 bytes long, three full 16-byte blocks and one of 12, which covers a partial last
  // block.
  const std::string k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p16 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k16.c_str(), "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       p16.c_str(),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const SecretKey32 key = key_of(from_hex(c.key));
    const Nonce nonce = nonce_of(from_hex(c.nonce));
    const Bytes associated = from_hex(c.associated);
    Bytes expected = from_hex(c.ciphertext);
    const Bytes tag = from_hex(c.tag);
    // aes_gcm_seal returns ciphertext and tag in one buffer, so the expected value is built the
    // same way: for the 60-byte case, 60 + 16 = 76 bytes.
    expected.insert(expected.end(), tag.begin(), tag.end());

    const Bytes sealed = aes_gcm_seal(key, nonce, associated, from_hex(c.plaintext));
    EXPECT_EQ(sealed, expected) << c.tag;
    auto opened = aes_gcm_open(key, nonce, associated, sealed);
    ASSERT_TRUE(opened.has_value()) << c.tag;
    EXPECT_EQ(plain(*opened), from_hex(c.plaintext));
  }
}

TEST(AesGcm, AnyChangedBitFailsWithAuth) {
  const Bytes key_bytes(32, 0x11);
  const Bytes nonce_bytes(12, 0x22);
  const Bytes associated = text("chunks/1/mic.wav");
  const Bytes sealed = aes_gcm_seal(key_of(key_bytes), nonce_of(nonce_bytes), associated,
                                    text("the meeting starts at ten"));

  // ASSERT_FALSE returns from the lambda only: error() is not read on a result that holds a value,
  // and the remaining cases still run.
  auto expect_auth = [](const std::expected<SecretBytes, SealError>& result, const char* what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().kind(), SealErrorKind::Auth) << what;
  };
  // Bit 100 is byte 12 with mask 0x10, and bit 255 is byte 31 with mask 0x80, the last bit of the
  // key.
  for (std::size_t bit : {0u, 7u, 100u, 255u}) {
    Bytes key = key_bytes;
    key[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_auth(aes_gcm_open(key_of(key), nonce_of(nonce_bytes), associated, sealed), "key");
  }
  // Bit 95 is the top bit of byte 11, the last one of the 96-bit nonce.
  for (std::size_t bit : {0u, 95u}) {
    Bytes nonce = nonce_bytes;
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_auth(aes_gcm_open(key_of(key_bytes), nonce_of(nonce), associated, sealed), "nonce");
  }
  Bytes other_associated = associated;
  // Turns the final 'v' of the path into 'w', leaving the length as it was, so only the content
  // can give the change away.
  other_associated.back() ^= 1;
  expect_auth(aes_gcm_open(key_of(key_bytes), nonce_of(nonce_bytes), other_associated, sealed),
              "associated data");
  // The text has 25 bytes and sealed has 41, which makes these offsets 0, 25 and 40.
  for (std::size_t at : {std::size_t{0}, sealed.size() - 16, sealed.size() - 1}) {
    Bytes altered = sealed;
    altered[at] ^= 0x80;  // ciphertext, first tag byte, last tag byte
    expect_auth(aes_gcm_open(key_of(key_bytes), nonce_of(nonce_bytes), associated, altered),
                "sealed bytes");
  }
  const Bytes truncated(sealed.begin(), sealed.end() - 1);
  expect_auth(aes_gcm_open(key_of(key_bytes), nonce_of(nonce_bytes), associated, truncated),
              "truncated");
  // One byte less than a tag, so there is no room for one. It must come back as Auth and not as a
  // length that wraps below zero.
  expect_auth(aes_gcm_open(key_of(key_bytes), nonce_of(nonce_bytes), associated, Bytes(15)),
              "15 bytes");
}

// GCM adds no padding, so nothing but the 16-byte tag comes out. Opening gives a result that is
// present but empty, which callers must tell apart from a failure.
TEST(AesGcm, EmptyPlaintextIsTheTagAlone) {
  const SecretKey32 key = SecretKey32::random();
  const Nonce nonce = random_nonce();
  const Bytes sealed = aes_gcm_seal(key, nonce, text("ad"), {});
  EXPECT_EQ(sealed.size(), 16u);
  auto opened = aes_gcm_open(key, nonce, text("ad"), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// GoogleTest builds a new fixture for each test, so each one gets its own random key, and no test
// can depend on segments sealed in another.
class SegmentCipherTest : public ::testing::Test {
 protected:
  // Two headers made with different arguments differ in byte 6 alone; the bytes after it are zero
  // from the aggregate initialisation.
  static std::array<std::uint8_t, kStreamHeaderSize> header(std::uint8_t random_byte) {
    std::array<std::uint8_t, kStreamHeaderSize> bytes{'T', 'S', 'S', '1', 1, 0};
    bytes[6] = random_byte;
    return bytes;
  }

  SecretKey32 key = SecretKey32::random();
  std::array<std::uint8_t, kStreamHeaderSize> head = header(7);
  // Must stay below key and head: members are initialised in the order of declaration, and this
  // one reads both.
  SegmentCipher cipher = new_segment_cipher(key, text("chunks/1/mic.wav"), head);
};

// Seals one segment at index 3 as the final one, then changes a single condition per case. A
// failure therefore points at the one input that is not bound to the segment.
TEST_F(SegmentCipherTest, SegmentOpensOnlyWhereItWasSealed) {
  const Bytes data = text("sixteen kilobytes at most");
  auto segment = seal_segment(cipher, 3, true, data);
  ASSERT_TRUE(segment.has_value());
  // The 25 bytes of data become 25 + 28 = 53.
  EXPECT_EQ(segment->size(), data.size() + kSegmentOverhead);

  auto opened = open_segment(cipher, 3, true, *segment);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(plain(*opened), data);

  const SegmentCipher other_path = new_segment_cipher(key, text("chunks/1/sys.wav"), head);
  const SegmentCipher other_header = new_segment_cipher(key, text("chunks/1/mic.wav"), header(8));
  const SegmentCipher other_key =
      new_segment_cipher(SecretKey32::random(), text("chunks/1/mic.wav"), head);
  struct Case {
    const SegmentCipher* cipher;
    std::uint64_t index;
    bool final;
    const char* what;
  };
  // 3 + 2^32 has the same low 32 bits as 3, so a cipher that cut the index down to 32 bits would
  // wrongly open that case.
  const Case cases[] = {
      {&cipher, 3, false, "sealed as final, opened as not final"},
      {&cipher, 2, true, "another index"},
      {&cipher, 3 + (std::uint64_t{1} << 32), true, "index past 32 bits"},
      {&other_path, 3, true, "another relative path"},
      {&other_header, 3, true, "another stream header"},
      {&other_key, 3, true, "another key"},
  };
  for (const Case& c : cases) {
    auto result = open_segment(*c.cipher, c.index, c.final, *segment);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), SealErrorKind::Auth) << c.what;
  }

  // The other direction of the final flag. If a middle segment opened as final, a stream cut off
  // right after it would look complete.
  auto not_final = seal_segment(cipher, 0, false, data);
  ASSERT_TRUE(not_final.has_value());
  EXPECT_FALSE(open_segment(cipher, 0, true, *not_final).has_value());
  EXPECT_TRUE(open_segment(cipher, 0, false, *not_final).has_value());
}

TEST_F(SegmentCipherTest, IndexLimitsAndSizes) {
  // 2^32 is the first index that is refused. Sealing reports it as an IoError, whereas opening
  // reports a SealError.
  auto past = seal_segment(cipher, std::uint64_t{1} << 32, false, text("x"));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), syncsafe::IoErrorKind::Other);
  EXPECT_EQ(past.error().display(), "sealed stream exceeds its segment count");

  // 4294967295 is the highest index accepted, and it has to work both for sealing and for opening.
  const std::uint64_t last = (std::uint64_t{1} << 32) - 1;
  auto at_last = seal_segment(cipher, last, true, {});
  ASSERT_TRUE(at_last.has_value());
  // With no data only the overhead is left: 12 bytes of nonce and 16 of tag.
  EXPECT_EQ(at_last->size(), 28u);
  auto opened = open_segment(cipher, last, true, *at_last);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // One byte below the overhead cannot hold a nonce and a tag. It is reported as Auth, just like
  // altered data.
  const Bytes short_segment(at_last->begin(), at_last->begin() + 27);
  auto too_short = open_segment(cipher, last, true, short_segment);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind(), SealErrorKind::Auth);
}

// Key, index, flag and data are the same in both calls, so only the nonce can make the results
// differ. Repeating a GCM nonce under one key would reveal the XOR of the two plaintexts and help
// in forging tags.
TEST_F(SegmentCipherTest, FreshNonceForEverySeal) {
  const Bytes data(16384, 0x42);
  auto first = seal_segment(cipher, 0, false, data);
  auto second = seal_segment(cipher, 0, false, data);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  // The nonce leads the segment, so it is compared on its own. Since it travels with the segment,
  // both copies can be opened below without passing it in.
  EXPECT_NE(Bytes(first->begin(), first->begin() + 12),
            Bytes(second->begin(), second->begin() + 12));
  EXPECT_EQ(plain(*open_segment(cipher, 0, false, *first)), data);
  EXPECT_EQ(plain(*open_segment(cipher, 0, false, *second)), data);
}

}  // namespace
}  // namespace tamsu::sealfile
