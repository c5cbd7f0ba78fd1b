/*
 * Checks how the sync identity is read, refused and written back. Two constants hold the members
 * of a valid identity and a valid phone without their braces, and each case adds or cuts text
 * around them. The expected output is built from the same pieces, so it pins the order of members
 * as well as their values.
 */
#include "tamsu/records/sync_identity.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// Ends without a comma, so text passed to identity_with must begin with one. Values such as "x"
// pass because decoding doesn't check the base64.
constexpr std::string_view kIdentityHead =
    R"("schema_version":2,"device_id":"dev","ed25519_seed_b64":"s","x25519_secret_b64":"x",)"
    R"("tls_key_der_b64":"k","tls_cert_der_b64":"c")";
constexpr std::string_view kPhoneBody =
    R"("device_id":"p","name":"Pixel","platform":"android","ed25519_pub_b64":"e",)"
    R"("tls_cert_der_b64":"t","pairing_key_b64":"pk","service_uuid":"s1","wake_uuid":"w1",)"
    R"("address_uuid":"a1","paired_at_unix":-5)";

std::string identity_with(std::string_view rest) {
  return "{" + std::string(kIdentityHead) + std::string(rest) + "}";
}

TEST(SyncIdentityRecord, ReadsAndWritesBackInItsOrder) {
  auto bare = decode_sync_identity(identity_with(""));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE(bare->paired.empty());
  EXPECT_TRUE(bare->extra.empty());
  // The missing list is read as empty and then written out as [].
  EXPECT_EQ(*encode_sync_identity(*bare), identity_with(R"(,"paired":[])"));

  // The first phone has an unknown member ahead of a null display name, the second an empty
  // display name.
  const std::string full = identity_with(
      R"(,"paired":[{)" + std::string(kPhoneBody) + R"(,"zz":"later","display_name":null},{)" +
      std::string(kPhoneBody) + R"(,"display_name":""}],"a_new":{"b":[1]})");
  auto read = decode_sync_identity(full);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->paired.size(), 2u);
  EXPECT_EQ(read->paired[0].display_name, std::nullopt);
  EXPECT_EQ(read->paired[1].display_name, "");
  EXPECT_EQ(read->paired[0].paired_at_unix, -5);
  // The null name is gone, the empty one is kept, and both unknown members come back after the
  // known ones.
  EXPECT_EQ(*encode_sync_identity(*read),
            identity_with(R"(,"paired":[{)" + std::string(kPhoneBody) + R"(,"zz":"later"},{)" +
                          std::string(kPhoneBody) + R"(,"display_name":""}],"a_new":{"b":[1]})"));
}

TEST(SyncIdentityRecord, RefusesWhatTheLoaderCannotUse) {
  // Each message is a fragment to look for, as the error's full text may hold more, such as a
  // position. Cutting 19 characters removes exactly "schema_version":2 and its comma.
  const std::pair<std::string, std::string_view> cases[] = {
      {identity_with(R"(,"paired":null)"), "invalid type: null, expected a sequence"},
      {"{" + std::string(kIdentityHead).substr(19) + "}", "missing field `schema_version`"},
      {R"({"schema_version":2})", "missing field `device_id`"},
      {identity_with(R"(,"paired":[{"device_id":"p"}])"), "missing field `name`"},
      {identity_with(R"(,"device_id":"again")"), "duplicate field `device_id`"},
      {"[]", "expected struct SyncIdentity"},
      {identity_with(R"(,"paired":[[]])"), "expected struct PairedPhone"},
      {R"({"schema_version":-1})", "u32"},
      {identity_with("") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, message] : cases) {
    auto read = decode_sync_identity(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().to_string().find(message), std::string::npos)
        << text << " → " << read.error().to_string();
  }
  // Replaces the version just after the opening brace. A newer schema must decode, with its number
  // reported unchanged.
  auto newer = decode_sync_identity(identity_with("").replace(
      1, std::string_view(R"("schema_version":2)").size(), R"("schema_version":3)"));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->schema_version, 3u);
}

}  // namespace
}  // namespace tamsu::records
