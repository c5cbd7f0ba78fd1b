/*
 * Pins the JSON text form of a key set and what becomes of a set in memory once it is cloned,
 * moved or wiped. Most cases read a literal text, compare the set with what is expected, write it
 * and compare the result to the byte, so a change in member order or in what is left out shows up
 * here. The error cases hold the reader to exact messages. The last two tests work on the object
 * itself, down to the bytes its lists keep in their buffers.
 */
#include "tamsu/records/key_set.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// The span points into the given text and copies nothing, so that text has to outlive every use of
// the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

json::Result<DecryptedKeys> read_key_set(std::string_view text) {
  return deserialize_decrypted_keys(bytes_of(text));
}

// EXPECT does not end the test, so a failed write hands back an empty string, and the caller's own
// comparison then fails too instead of an empty result being dereferenced.
std::string write(const DecryptedKeys& keys) {
  auto text = serialize_decrypted_keys(keys);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(KeySet, SmallestContentReadsWithEverythingElseEmpty) {
  auto keys = read_key_set(R"({"schema_version":4,"providers":{}})");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  EXPECT_EQ(*keys, DecryptedKeys{});
  // Four members that the input lacks are written all the same, as empty lists or null. The
  // workflow folders and the voice data lists are not among them; two tests below cover those.
  EXPECT_EQ(write(*keys),
            R"({"schema_version":4,"providers":{},"integrations":[],"voiceprints":[],)"
            R"("calendar_subscriptions":[],"mcp_token":null})");
}

TEST(KeySet, UnknownMembersAndAnOlderVersionRoundTrip) {
  // A provider kind and a configuration member of a newer program ride
  // along too: written back after what this build knows.
  const std::string_view stored =
      R"({"schema_version":3,"providers":{"zed":{"api_key":"zk-1","tier":"pro"},)"
      R"("openai":{"org":"o-1","api_key":"sk-1","model":"m","base_url":null,)"
      R"("context_tokens":8192}},"zeta":[1,{"b":2,"a":1}],"integrations":[{"id":"i","url":"u"}],)"
      R"("install_privkey":"k","voiceprints":[],"mcp_token":"tok"})";
  auto keys = read_key_set(stored);
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // The stored version is kept as it came: reading or writing does not raise 3 to 4.
  EXPECT_EQ(keys->schema_version, 3u);
  // Only openai is counted, as zed is no known kind and is held apart from the map.
  EXPECT_EQ(keys->providers.size(), 1u);
  // Known members come first in the writer's own order, then the others sorted by name:
  // install_privkey before zeta, and org after context_tokens. Sorting reaches into nested values
  // as well, so {"b":2,"a":1} comes back as {"a":1,"b":2}.
  EXPECT_EQ(write(*keys),
            R"({"schema_version":3,"providers":{"openai":{"api_key":"sk-1","model":"m",)"
            R"("base_url":null,"context_tokens":8192,"org":"o-1"},)"
            R"("zed":{"api_key":"zk-1","tier":"pro"}},"integrations":[{"id":"i","url":"u"}],)"
            R"("voiceprints":[],"calendar_subscriptions":[],"mcp_token":"tok",)"
            R"("install_privkey":"k","zeta":[1,{"a":1,"b":2}]})");
  // The first write reorders members, so the check is on equal sets, not on a text equal to the
  // stored one.
  auto again = read_key_set(write(*keys));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *keys);
}

TEST(KeySet, WorkflowOutputFoldersOnlyWhenThereAreAny) {
  const std::string_view without =
      R"({"schema_version":4,"providers":{},"integrations":[],"voiceprints":[],)"
      R"("calendar_subscriptions":[],"mcp_token":null})";
  auto keys = read_key_set(without);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(write(*keys), without);
  keys->workflow_output_dirs = {"/home/u/out", "/srv/b"};
  const std::string with = write(*keys);
  // Both texts agree up to the closing brace of the shorter one. Cutting at its size less one
  // therefore starts at the comma that brings in the new member.
  EXPECT_EQ(with.substr(without.size() - 1),
            R"(,"workflow_output_dirs":["/home/u/out","/srv/b"]})");
  auto again = read_key_set(with);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *keys);
  EXPECT_EQ(again->clone().workflow_output_dirs, keys->workflow_output_dirs);
}

TEST(KeySet, VoiceDataMembersOnlyWhenNotEmpty) {
  // The name z stands twice in voices_extra on purpose: in this free-form map the later value
  // wins, while a repeated declared member such as providers is an error (see ReaderErrors).
  auto keys = read_key_set(
      R"({"schema_version":4,"providers":{},"voices_extra":{"z":1,"a":{"y":0,"b":0},"z":2},)"
      R"("voice_removed":[{"voice":"v","legacy":1,"at":5}],"voice_deleted":[{"id":"d","at":6}],)"
      R"("voiceprints":[{"id":"v","display_name":"n","created_at_unix_seconds":1,)"
      R"("vectors":[[0.7,-1.5]]}]})");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  EXPECT_EQ(keys->voices_extra.at("z"), json::JsonValue(2));
  // The voice lists have a fixed place between voiceprints and calendar_subscriptions. The
  // voiceprint gains the members it lacked, as null or an empty list, and 0.7 has to come back as
  // 0.7, not as a longer decimal.
  EXPECT_EQ(
      write(*keys),
      R"({"schema_version":4,"providers":{},"integrations":[],"voiceprints":[{"id":"v",)"
      R"("display_name":"n","email":null,"vectors":[[0.7,-1.5]],"samples":[],)"
      R"("created_at_unix_seconds":1,"session_ids":[],"contact_id":null}],)"
      R"("voice_removed":[{"voice":"v","legacy":1,"at":5}],"voice_deleted":[{"id":"d","at":6}],)"
      R"("voices_extra":{"a":{"b":0,"y":0},"z":2},"calendar_subscriptions":[],"mcp_token":null})");
}

TEST(KeySet, ReaderErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Null is not the same as absent: voices_extra may be missing, as in the first test, but null is
  // refused. The list form [4,{}] is refused too, even though its values stand in the order of the
  // members.
  const Case cases[] = {
      {R"({"schema_version":4,"voiceprints":[],"mcp_token":null})", "missing field `providers`"},
      {R"({"providers":{}})", "missing field `schema_version`"},
      {R"({"schema_version":4,"providers":{},"providers":{}})", "duplicate field `providers`"},
      {R"({"schema_version":4,"providers":{},"voices_extra":null})",
       "invalid type: null, expected a map"},
      {R"({"schema_version":-1,"providers":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":4,"providers":{}} x)", "trailing characters"},
      {R"("keys")", "invalid type: string \"keys\", expected struct DecryptedKeys"},
      {R"([4,{}])", "invalid type: sequence, expected struct DecryptedKeys"},
  };
  for (const Case& c : cases) {
    auto keys = read_key_set(c.input);
    ASSERT_FALSE(keys.has_value()) << c.input;
    EXPECT_EQ(keys.error().message, c.message) << c.input;
    // No input has a line break, so the line is 1 throughout, which also shows that lines count
    // from one.
    EXPECT_EQ(keys.error().line, 1u) << c.input;
  }
}

TEST(KeySet, CloneIsIndependentAndAMoveLeavesNoSecretsBehind) {
  DecryptedKeys keys;
  keys.providers[ProviderKind::Groq].api_key = "gsk-short";
  keys.mcp_token = "token";
  DecryptedKeys copy = clone_decrypted_keys(keys);
  copy.providers[ProviderKind::Groq].api_key = "other";
  EXPECT_EQ(keys.providers[ProviderKind::Groq].api_key, "gsk-short");

  DecryptedKeys moved = std::move(keys);
  EXPECT_EQ(moved.mcp_token, "token");
  // The language promises little about a moved-from object, and a plain move of an optional would
  // leave it engaged. These two checks hold the set to more: its source ends up empty.
  EXPECT_TRUE(keys.providers.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(keys.mcp_token);         // NOLINT(bugprone-use-after-move)
  moved.wipe();
  EXPECT_EQ(moved, DecryptedKeys{});
}

// The texts a set held as it came are overwritten, not only let go: the
// set's own buffers hold none of them after a wipe.
TEST(KeySet, WipeOverwritesWhatTheSetHeldAsItCame) {
  auto keys = read_key_set(
      R"({"schema_version":4,"providers":{},"integrations":["hook-secret-1","hook-secret-2"],)"
      R"("calendar_subscriptions":["cal-secret-3"],"install_privkey":"priv-secret-4"})");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // Short texts live inside the elements, so inside the list's buffer,
  // which the emptied list keeps.
  auto buffer_of = [](const std::vector<json::JsonValue>& list) {
    // The view spans the capacity, not the size, so it still covers the bytes of elements that a
    // wipe has removed.
    return std::string_view(reinterpret_cast<const char*>(list.data()),
                            list.capacity() * sizeof(json::JsonValue));
  };
  const std::string_view integrations = buffer_of(keys->other_integrations);
  const std::string_view calendars = buffer_of(keys->calendar_subscriptions);
  // Shows that the search can find a secret in this buffer at all; otherwise the checks after the
  // wipe could pass for a text that never lived there.
  ASSERT_NE(integrations.find("hook-secret-1"), std::string_view::npos);

  keys->wipe();
  EXPECT_EQ(*keys, DecryptedKeys{});
  // The same buffers, still held by the lists.
  ASSERT_EQ(static_cast<const void*>(keys->other_integrations.data()), integrations.data());
  // With address and capacity unchanged, the view taken before the wipe still covers memory the
  // list owns. ASSERT ends the test otherwise, before the searches below could read a freed block.
  ASSERT_EQ(buffer_of(keys->other_integrations).size(), integrations.size());
  ASSERT_EQ(static_cast<const void*>(keys->calendar_subscriptions.data()), calendars.data());
  for (std::string_view secret : {"hook-secret-1", "hook-secret-2"}) {
    EXPECT_EQ(integrations.find(secret), std::string_view::npos) << secret;
  }
  EXPECT_EQ(calendars.find("cal-secret-3"), std::string_view::npos);
}

}  // namespace
}  // namespace tamsu::records
