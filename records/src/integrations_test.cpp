#include "tamsu/records/integrations.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tamsu/records/key_set.hpp"

namespace tamsu::records {
namespace {

json::JsonValue parsed_value(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::JsonValue{});
}

json::Result<DecryptedKeys> key_set_holding_integrations(std::string_view integrations) {
  std::string text =
      R"({"schema_version":4,"providers":{},"integrations":)" + std::string(integrations) + "}";
  return deserialize_decrypted_keys(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

constexpr std::string_view kHeaderIntegration =
    R"({"id":"a1","name":"Ops","enabled":true,"kind":{"kind":"webhook","url":"https://h.example/x",)"
    R"("auth":{"type":"header","name":"X-Api-Key","value":"s3"}},)"
    R"("payloads":{"summary":true,"notes":false,"transcript":true}})";

TEST(IntegrationRecords, StoredRecordReadsWithDefaultsAndWritesInMemberOrder) {
  auto minimal = integration_from_value(parsed_value(
      R"({"id":"i","name":"n","kind":{"auth":{"type":"none"},"url":"u","kind":"webhook"}})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_TRUE(minimal->enabled);
  EXPECT_EQ(minimal->payloads, PayloadSelection{});
  EXPECT_EQ(minimal->kind.url, "u");

  auto keys = key_set_holding_integrations("[" + std::string(kHeaderIntegration) + "]");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  ASSERT_EQ(keys->integrations.size(), 1u);
  auto text = serialize_decrypted_keys(*keys);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(std::string(R"("integrations":[)") + std::string(kHeaderIntegration) + "]"),
            std::string::npos)
      << *text;

  auto view = integration_view_json(integration_view_of(keys->integrations[0]));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, R"({"id":"a1","name":"Ops","enabled":true,"kind":"webhook",)"
                   R"("webhook_url":"https://h.example/x","auth_kind":"header",)"
                   R"("auth_header_name":"X-Api-Key","payloads":{"summary":true,"notes":false,)"
                   R"("transcript":true}})");
}

TEST(IntegrationRecords, StoredRecordFailures) {
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      {R"(["i","n"])", "invalid length 3, expected struct Integration with 5 elements"},
      {R"({"id":"i","name":"n","kind":{"kind":"webhook","url":"u","auth":{"type":"basic"}}})",
       "unknown variant `basic`, expected one of `none`, `header`, `bearer`"},
      {R"({"id":"i","name":"n","kind":{"kind":"webhook","auth":{"type":"none"}}})",
       "missing field `url`"},
      {R"({"name":"n","kind":{"kind":"webhook","url":"u","auth":{"type":"none"}}})",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto read = integration_from_value(parsed_value(c.input));
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.input << " → " << read.error().message;
  }
}

// An entry that does not read neither locks the vault nor is lost when the
// set is written back.
TEST(IntegrationRecords, AnEntryThatDoesNotReadIsKeptAsItCame) {
  constexpr std::string_view kOther = R"({"id":"b","name":"B","kind":{"kind":"chatroom"}})";
  auto keys = key_set_holding_integrations("[" + std::string(kHeaderIntegration) + "," +
                                           std::string(kOther) + "]");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  ASSERT_EQ(keys->integrations.size(), 1u);
  ASSERT_EQ(keys->other_integrations.size(), 1u);
  auto text = serialize_decrypted_keys(*keys);
  ASSERT_TRUE(text.has_value());
  auto written = parsed_value(*text);
  const json::JsonValue* list = written.find("integrations");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->as_list()->size(), 2u);
  EXPECT_EQ((*list->as_list())[0], parsed_value(kHeaderIntegration));
  EXPECT_EQ((*list->as_list())[1], parsed_value(kOther));
}

TEST(IntegrationRecords, AuthInputForms) {
  using Type = WebhookAuthInput::Type;
  const struct {
    std::string_view input;
    std::string_view failure;  // empty: reads
    Type type = Type::Keep;
    std::string_view name = {};
    std::string_view value = {};
  } cases[] = {
      {R"(["keep",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["header","X"])",
       "invalid length 1, expected struct variant WebhookAuthInput::Header with 2 elements"},
      {R"(["bearer"])",
       "invalid length 0, expected struct variant WebhookAuthInput::Bearer with 1 element"},
      {R"(["bearer","t","u"])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `type`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum WebhookAuthInput"},
      // What was found is named as every other record's reader names it.
      {"1.0", "invalid type: floating point `1.0`, expected internally tagged enum"},
      {R"("a\tb")", "invalid type: string \"a\\tb\", expected internally tagged enum"},
      {R"({"type":7})", "expected variant identifier"},
      {R"({"type":"basic"})", "unknown variant `basic`, expected one of `keep`, `none`"},
      {R"({"type":"bearer"})", "missing field `token`"},
      {R"({"type":"keep","x":1})", "", Type::Keep},
      {R"({"type":"none","token":"t"})", "", Type::None},
      {R"(["bearer","tok"])", "", Type::Bearer, "", "tok"},
      {R"({"type":"header","name":" X-Key ","value":"  v "})", "", Type::Header, " X-Key ", "  v "},
  };
  for (const auto& c : cases) {
    auto read = webhook_auth_input_from_value(parsed_value(c.input));
    if (!c.failure.empty()) {
      ASSERT_FALSE(read.has_value()) << c.input;
      EXPECT_NE(read.error().message.find(c.failure), std::string::npos)
          << c.input << " → " << read.error().message;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.input << " → " << read.error().message;
    EXPECT_EQ(read->type, c.type) << c.input;
    EXPECT_EQ(read->name, c.name) << c.input;
    EXPECT_EQ(read->value, c.value) << c.input;
  }
}

TEST(IntegrationRecords, PayloadSelectionFromValue) {
  auto one = payload_selection_from_value(parsed_value("[true]"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (PayloadSelection{true, false, false}));
  auto empty = payload_selection_from_value(parsed_value("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PayloadSelection{});
  auto four = payload_selection_from_value(parsed_value("[true,false,true,true]"));
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message, "invalid length 4, expected fewer elements in array");
  auto number = payload_selection_from_value(parsed_value(R"({"summary":1})"));
  ASSERT_FALSE(number.has_value());
  EXPECT_NE(number.error().message.find("expected a boolean"), std::string::npos)
      << number.error().message;
}

TEST(IntegrationRecords, HistoryLinesRoundTripAndDamagedLinesAreSkipped) {
  IntegrationHistoryEntry entry;
  entry.at_unix_seconds = -5;
  entry.session_id = "s";
  entry.integration_id = "i";
  entry.integration_name = "Ops";
  entry.kind = "webhook";
  entry.payloads_sent = {"notes"};
  entry.status = "ok";
  auto line = history_entry_line(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"at_unix_seconds":-5,"session_id":"s","meeting_id":"","meeting_title":null,)"
                   R"("integration_id":"i","integration_name":"Ops","kind":"webhook",)"
                   R"("payloads_sent":["notes"],"status":"ok"})"
                   "\n");
  EXPECT_EQ(history_entry_from_line(*line), entry);
  entry.run_id = "r1";
  EXPECT_EQ(history_entry_from_line(history_entry_line(entry).value()), entry);

  for (std::string_view damaged : {
           R"({"at_unix_seconds":1,"session_id":"s","meeting_id":"","integration_id":"i",)"
           R"("integration_name":"n","kind":"webhook","payloads_sent":[]})",
           R"({"at_unix_seconds":1.5,"session_id":"s","meeting_id":"","integration_id":"i",)"
           R"("integration_name":"n","kind":"webhook","payloads_sent":[],"status":"ok"})",
           R"({"at_unix_seconds":1,"session_id":"s")",
       }) {
    EXPECT_FALSE(history_entry_from_line(damaged).has_value()) << damaged;
  }
}

}  // namespace
}  // namespace tamsu::records
