/*
 * Checks the ids through their text: the shape and version digits of random ones, a known value
 * for name-based ones, and which spellings the parser refuses and with what error.
 */
#include "tamsu/common/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

bool has_uuid_shape(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Uuid, RandomIdsHaveVersion4AndVariantBitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_string();
    ASSERT_TRUE(has_uuid_shape(id)) << id;
    // Character 14 is the first digit of byte 6, which holds the version. Character 19 is the
    // first digit of byte 8, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, NameBasedIdsMatchKnownValue) {
  // The RFC 4122 name-based example, as Python's uuid.uuid5 computes it.
  EXPECT_EQ(uuid_v5_string(kUuidNamespaceDns, "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid_v5_string(kUuidNamespaceDns, "python.org"),
            uuid_v5_string(kUuidNamespaceDns, "python.org"));
  EXPECT_NE(uuid_v5_string(kUuidNamespaceDns, "python.org"),
            uuid_v5_string(kUuidNamespaceUrl, "python.org"));
  EXPECT_EQ(uuid_version(uuid_v5(kUuidNamespaceUrl, "x")), 5);
}

TEST(Uuid, ParseRoundTripsAndRefusesOtherSpellings) {
  Uuid id = new_uuid();
  EXPECT_EQ(parse_uuid(uuid_to_string(id)).value(), id);
  EXPECT_EQ(uuid_to_string(parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value()),
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  EXPECT_EQ(parse_uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").error().kind,
            DecodeErrorKind::BadCharacter);
  // All 32 digits are right, but without hyphens the length check refuses the text before any
  // digit is read.
  EXPECT_EQ(parse_uuid("6ba7b8109dad11d180b400c04fd430c8").error().kind,
            DecodeErrorKind::BadLength);
  // The underscore sits where the last hyphen belongs, and the error points at it.
  EXPECT_EQ(parse_uuid("6ba7b810-9dad-11d1-80b4_00c04fd430c8").error().position, 23u);
  // The brace replaces a digit, so the length is still 36 and the character check has to catch it.
  EXPECT_EQ(parse_uuid("{ba7b810-9dad-11d1-80b4-00c04fd430c8").error().kind,
            DecodeErrorKind::BadCharacter);
}

}  // namespace
}  // namespace tamsu::common
