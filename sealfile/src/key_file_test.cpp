#include "tamsu/sealfile/key_file.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

std::string key_json(const std::string& content, const std::string& ephemeral,
                     const std::string& nonce, const std::string& v, const std::string& wrapped) {
  return "{\"content_pub_b64\":\"" + content + "\",\"ephemeral_pub_b64\":\"" + ephemeral +
         "\",\"nonce_b64\":\"" + nonce + "\",\"v\":" + v + ",\"wrapped_b64\":\"" + wrapped + "\"}";
}

std::string format_text(const SealError& error) {
  EXPECT_EQ(error.kind(), SealErrorKind::Format) << error.debug();
  return error.format_text();
}

class KeyFileTest : public ::testing::Test {
 protected:
  ContentKeyPair content = new_content_key_pair();
  SessionKey session = random_key();
};

// The list form a record may also take: the values in declaration order.
TEST_F(KeyFileTest, ReadsTheListFormOfFiveValues) {
  auto text = write_key_file(content.public_key, session);
  ASSERT_TRUE(text);
  auto tree = json::parse_json(*text);
  ASSERT_TRUE(tree);
  json::JsonValue::List values;
  for (const char* key : {"content_pub_b64", "ephemeral_pub_b64", "nonce_b64", "v", "wrapped_b64"})
    values.push_back(*tree->find(key));
  const std::string listed = json::write_json_compact(json::JsonValue(values));
  auto read = deserialize_key_file(bytes_of(listed));
  ASSERT_TRUE(read) << read.error().debug();
  auto object = deserialize_key_file(bytes_of(*text));
  ASSERT_TRUE(object);
  EXPECT_EQ(read->wrapped_b64, object->wrapped_b64);

  values.pop_back();
  auto short_list =
      deserialize_key_file(bytes_of(json::write_json_compact(json::JsonValue(values))));
  ASSERT_FALSE(short_list);
  EXPECT_NE(format_text(short_list.error())
                .find("invalid length 4, expected struct KeyFile with 5 elements"),
            std::string::npos)
      << format_text(short_list.error());
}

TEST_F(KeyFileTest, WritesTheFixedFormAndReadsBack) {
  auto text = write_key_file(content.public_key, session);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 251u);
  auto tree = json::parse_json(*text);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->as_object()->size(), 5u);
  // Members in the stored order, compact.
  std::size_t last = 0;
  for (std::string_view member :
       {"content_pub_b64", "ephemeral_pub_b64", "nonce_b64", "v", "wrapped_b64"}) {
    std::size_t at = text->find("\"" + std::string(member) + "\":");
    ASSERT_NE(at, std::string::npos) << member;
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_TRUE(text->starts_with("{\"content_pub_b64\":\"" + b64(content.public_key.bytes) + "\""));
  EXPECT_EQ(text->find(' '), std::string::npos);

  auto back = read_key_file(content.secret, bytes_of(*text));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(session));
  auto pub = decode_key_file(bytes_of(*text));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, content.public_key);

  ContentKeyPair other = new_content_key_pair();
  auto refused = read_key_file(other.secret, bytes_of(*text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SealErrorKind::OtherContentKey);
}

TEST_F(KeyFileTest, ReportsTheFirstFaultInFileOrder) {
  auto good = deserialize_key_file(bytes_of(*write_key_file(content.public_key, session)));
  ASSERT_TRUE(good);
  const std::string c = good->content_pub_b64, e = good->ephemeral_pub_b64, n = good->nonce_b64,
                    w = good->wrapped_b64;
  std::vector<std::uint8_t> sixteen(16, 1);
  ContentKeyPair other = new_content_key_pair();
  const std::string other_c = b64(other.public_key.bytes);
  std::string unpadded = c;
  unpadded.pop_back();

  struct Case {
    std::string name, text, expected;
  };
  const Case cases[] = {
      {"v 2", key_json(c, e, n, "2", w), "key.json version 2"},
      {"v 2 beats a bad key", key_json("x", e, n, "2", w), "key.json version 2"},
      {"unpadded content key", key_json(unpadded, e, n, "1", w), "content_pub_b64: not 32 bytes"},
      {"bad content key beats bad nonce", key_json("AAAA", e, "?", "1", w),
       "content_pub_b64: not 32 bytes"},
      {"bad ephemeral", key_json(c, "AAAA", n, "1", w), "ephemeral_pub_b64: not 32 bytes"},
      {"16-byte nonce", key_json(c, e, b64(sixteen), "1", w), "nonce_b64: not 12 bytes"},
      {"nonce not base64", key_json(c, e, "!!!!", "1", w), "nonce_b64: not 12 bytes"},
  };
  for (const Case& k : cases) {
    auto result = read_key_file(content.secret, bytes_of(k.text));
    ASSERT_FALSE(result) << k.name;
    EXPECT_EQ(format_text(result.error()), k.expected) << k.name;
  }

  // Another content key is told before anything else of the wrap is looked at.
  auto other_key =
      read_key_file(content.secret, bytes_of(key_json(other_c, "AAAA", "?", "1", "?")));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().kind(), SealErrorKind::OtherContentKey);

  auto bad_wrapped = read_key_file(content.secret, bytes_of(key_json(c, e, n, "1", "ab=c")));
  ASSERT_FALSE(bad_wrapped);
  EXPECT_TRUE(format_text(bad_wrapped.error()).starts_with("wrapped_b64: "))
      << bad_wrapped.error().debug();

  // decode_key_file only needs the content key.
  auto only_content = decode_key_file(bytes_of(key_json(c, "x", "?", "1", "?")));
  ASSERT_TRUE(only_content);
  EXPECT_EQ(*only_content, content.public_key);
}

TEST_F(KeyFileTest, JsonFaultsCarryTheReaderMessage) {
  auto text = *write_key_file(content.public_key, session);
  auto parsed = deserialize_key_file(bytes_of(*write_key_file(content.public_key, session)));
  ASSERT_TRUE(parsed);
  const KeyFile& f = *parsed;

  std::string missing = "{\"content_pub_b64\":\"" + f.content_pub_b64 +
                        "\",\"ephemeral_pub_b64\":\"" + f.ephemeral_pub_b64 +
                        "\",\"nonce_b64\":\"" + f.nonce_b64 + "\",\"wrapped_b64\":\"" +
                        f.wrapped_b64 + "\"}";
  auto r1 = read_key_file(content.secret, bytes_of(missing));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(format_text(r1.error()).starts_with("key.json: missing field `v`"))
      << r1.error().display();
  EXPECT_TRUE(r1.error().display().starts_with("not a sealed file: key.json: missing field `v`"));

  std::string twice = text;
  twice.insert(1, "\"nonce_b64\":\"" + f.nonce_b64 + "\",");
  auto r2 = read_key_file(content.secret, bytes_of(twice));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(format_text(r2.error()).starts_with("key.json: duplicate field `nonce_b64`"))
      << r2.error().display();

  std::string extra = text;
  extra.insert(1, "\"note\":[1,2],");
  auto r3 = read_key_file(content.secret, bytes_of(extra));
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->equals(session));

  auto r4 = read_key_file(content.secret, bytes_of(std::string_view("{\"v\":")));
  ASSERT_FALSE(r4);
  EXPECT_TRUE(format_text(r4.error()).starts_with("key.json: "));
}

TEST_F(KeyFileTest, AlteredWrapFailsAuthentication) {
  auto parsed = *deserialize_key_file(bytes_of(*write_key_file(content.public_key, session)));
  for (int field = 0; field < 2; ++field) {
    KeyFile changed = parsed;
    std::string& target = field == 0 ? changed.wrapped_b64 : changed.ephemeral_pub_b64;
    auto raw = *common::base64_decode(target);
    raw[0] ^= 1;
    target = b64(raw);
    auto result = read_key_file(content.secret, bytes_of(serialize_key_file(changed)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SealErrorKind::Auth);
  }
  // A wrap of the wrong length is refused after it authenticates.
  auto wrapped = wrap_to_public_key(content.public_key, bytes_of(SESSION_KEY_WRAP_LABEL),
                                    std::vector<std::uint8_t>(31, 7));
  KeyFile short_key = parsed;
  short_key.ephemeral_pub_b64 = b64(wrapped->ephemeral_pub);
  short_key.nonce_b64 = b64(wrapped->nonce);
  short_key.wrapped_b64 = b64(wrapped->wrapped);
  auto result = read_key_file(content.secret, bytes_of(serialize_key_file(short_key)));
  ASSERT_FALSE(result);
  EXPECT_EQ(format_text(result.error()), "session key length");
}

TEST(DecodeB64Field32, OnlyCanonicalThirtyTwoBytes) {
  std::vector<std::uint8_t> k32(32, 3), k31(31, 3), k33(33, 3);
  EXPECT_TRUE(decode_b64_field32(b64(k32), "f"));
  for (const std::string& text :
       {b64(k31), b64(k33), std::string(), b64(k32).insert(5, "*"), b64(k32) + "\n"}) {
    auto result = decode_b64_field32(text, "content_pub_b64");
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(format_text(result.error()), "content_pub_b64: not 32 bytes");
  }
}

TEST(KeyFileSealedEnvelope, SealsOpensAndRefuses) {
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  auto empty = seal_to_public_key(a.public_key, bytes_of("inbox/x"), {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 97u);
  auto opened = open_sealed_envelope(a.secret, bytes_of("inbox/x"), *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  std::string payload = "phone audio";
  auto sealed = *seal_to_public_key(a.public_key, bytes_of("inbox/x"), bytes_of(payload));
  EXPECT_EQ(sealed.size(), payload.size() + 97);
  auto back = open_sealed_envelope(a.secret, bytes_of("inbox/x"), sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->span().begin(), back->span().end()), payload);

  auto kind_of = [](const std::expected<SecretBytes, SealError>& r) { return r.error().kind(); };
  EXPECT_EQ(kind_of(open_sealed_envelope(a.secret, bytes_of("inbox/y"), sealed)),
            SealErrorKind::Auth);
  EXPECT_EQ(kind_of(open_sealed_envelope(b.secret, bytes_of("inbox/x"), sealed)),
            SealErrorKind::OtherContentKey);

  std::vector<std::uint8_t> cut(empty->begin(), empty->end() - 1);
  auto short_one = open_sealed_envelope(a.secret, bytes_of("inbox/x"), cut);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(format_text(short_one.error()), "not a sealed file");
  std::vector<std::uint8_t> v2 = *empty;
  v2[4] = 2;
  auto version = open_sealed_envelope(a.secret, bytes_of("inbox/x"), v2);
  ASSERT_FALSE(version);
  EXPECT_EQ(format_text(version.error()), "sealed file version 2");
  std::vector<std::uint8_t> magic = *empty;
  magic[0] = 'X';
  EXPECT_EQ(format_text(open_sealed_envelope(a.secret, bytes_of("inbox/x"), magic).error()),
            "not a sealed file");
}

// Opened where it lies, an envelope gives what the copying opener gives,
// and refuses the same envelopes with the same errors: another key leaves
// the body as it was, any other refusal wipes it.
TEST(KeyFileSealedEnvelope, OpenedInPlaceAsTheCopyingOpenerDoes) {
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  std::vector<std::uint8_t> payload((std::size_t{1} << 20) + 3);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const auto sealed = *seal_to_public_key(a.public_key, bytes_of("inbox/x"), payload);
  const auto empty = *seal_to_public_key(a.public_key, bytes_of("inbox/x"), {});
  auto altered = sealed;
  altered[200] ^= 1;
  auto tag_altered = sealed;
  tag_altered.back() ^= 1;
  auto v2 = sealed;
  v2[4] = 2;
  const std::vector<std::uint8_t> cut(empty.begin(), empty.end() - 1);
  struct Case {
    const char* name;
    const ContentSecret* secret;
    const char* context;
    const std::vector<std::uint8_t>* envelope;
  };
  const Case cases[] = {
      {"whole", &a.secret, "inbox/x", &sealed},
      {"empty payload", &a.secret, "inbox/x", &empty},
      {"altered", &a.secret, "inbox/x", &altered},
      {"tag altered", &a.secret, "inbox/x", &tag_altered},
      {"context", &a.secret, "inbox/y", &sealed},
      {"other key", &b.secret, "inbox/x", &sealed},
      {"version", &a.secret, "inbox/x", &v2},
      {"cut", &a.secret, "inbox/x", &cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteView envelope(*c.envelope);
    auto copied = open_sealed_envelope(*c.secret, bytes_of(c.context), envelope);
    const ByteView header = envelope.first(std::min(envelope.size(), kSealedEnvelopeHeader));
    SecretBytes body = SecretBytes::copy_of(envelope.subspan(header.size()));
    auto in_place = open_sealed_envelope_in_place(*c.secret, bytes_of(c.context), header, body);
    ASSERT_EQ(in_place.has_value(), copied.has_value());
    if (copied) {
      EXPECT_TRUE(std::equal(body.span().begin(), body.span().end(), copied->span().begin(),
                             copied->span().end()));
      continue;
    }
    EXPECT_EQ(in_place.error().display(), copied.error().display());
    const bool untouched = copied.error().kind() != SealErrorKind::Auth;
    EXPECT_EQ(body.size(), untouched ? envelope.size() - header.size() : 0u);
  }
}

TEST(KeyFileSealedEnvelope, StreamedEnvelopeOpensAsTheWholeOneDoes) {
  ContentKeyPair a = new_content_key_pair();
  // Two whole pieces and a part, so every piece boundary is crossed.
  std::vector<std::uint8_t> payload((std::size_t{2} << 20) + 5);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  for (const std::size_t size : {std::size_t{0}, payload.size()}) {
    std::vector<std::uint8_t> sealed;
    std::size_t largest = 0;
    auto done = seal_to_public_key_streamed(
        a.public_key, bytes_of("inbox/x"), ByteView(payload).first(size),
        [&](ByteView piece) -> std::expected<void, syncsafe::IoError> {
          largest = std::max(largest, piece.size());
          sealed.insert(sealed.end(), piece.begin(), piece.end());
          return {};
        });
    ASSERT_TRUE(done);
    EXPECT_EQ(sealed.size(), size + 97);
    EXPECT_LE(largest, std::size_t{1} << 20);
    auto back = open_sealed_envelope(a.secret, bytes_of("inbox/x"), sealed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->span().begin(), back->span().end(), payload.begin(),
                           payload.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  auto refused =
      seal_to_public_key_streamed(a.public_key, bytes_of("inbox/x"), payload,
                                  [](ByteView) -> std::expected<void, syncsafe::IoError> {
                                    return std::unexpected(syncsafe::IoError::from_errno(ENOSPC));
                                  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SealErrorKind::Io);
}

// A payload handed over in pieces of any size (an upload as it arrives)
// makes an envelope that opens to the whole payload.
TEST(KeyFileSealedEnvelope, PiecesHandedOverOneByOneOpenAsTheWhole) {
  ContentKeyPair a = new_content_key_pair();
  std::vector<std::uint8_t> payload((std::size_t{3} << 20) + 11);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> sealed;
  std::size_t largest = 0;
  const SealSink keep = [&](ByteView piece) -> std::expected<void, syncsafe::IoError> {
    largest = std::max(largest, piece.size());
    sealed.insert(sealed.end(), piece.begin(), piece.end());
    return {};
  };
  auto sealer = PublicKeyStreamSealer::begin(a.public_key, bytes_of("inbox/y"), keep);
  ASSERT_TRUE(sealer);
  EXPECT_EQ(sealed.size(), kSealedEnvelopeHeader);
  const ByteView all(payload);
  for (std::size_t at = 0, size = 1; at < all.size(); at += size, size = size * 4 + 3) {
    ASSERT_TRUE(sealer->update(all.subspan(at, std::min(size, all.size() - at)), keep));
  }
  ASSERT_TRUE(sealer->finish(keep));
  EXPECT_EQ(sealed.size(), payload.size() + 97);
  EXPECT_LE(largest, std::size_t{1} << 20);
  auto back = open_sealed_envelope(a.secret, bytes_of("inbox/y"), sealed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->span().begin(), back->span().end(), payload.begin(), payload.end()));
  EXPECT_FALSE(open_sealed_envelope(a.secret, bytes_of("inbox/z"), sealed));
}

TEST(ConflictCopies, ReadsEachCopyOnceAndNeverKeyJson) {
  tamsu::testing::TempDir temp("tamsu-conflict");
  const fs::path dir = temp.path();
  std::ofstream(dir / "key.json") << "primary";
  std::ofstream(dir / "key (conflicted copy 2026-01-02).json") << "copy";
  std::ofstream(dir / "notes.json") << "other";

  std::vector<std::string> found;
  fs::directory_iterator listing(dir);
  while (auto bytes = read_key_json_conflict_copy(listing, dir)) {
    found.emplace_back(bytes->begin(), bytes->end());
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "copy");
}

TEST(CandidateKeys, RefusesThePrimaryAndRepeats) {
  SessionKey k1 = random_key();
  SessionKey k2 = random_key();
  CandidateKeys list;
  push_candidate_key(list, k1.clone(), k1.clone());
  EXPECT_TRUE(list.empty());
  push_candidate_key(list, k1.clone(), k2.clone());
  push_candidate_key(list, k1.clone(), k2.clone());
  push_candidate_key(list, std::nullopt, k1.clone());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].equals(k2));
  EXPECT_TRUE(list[1].equals(k1));
}

}  // namespace
}  // namespace tamsu::sealfile
