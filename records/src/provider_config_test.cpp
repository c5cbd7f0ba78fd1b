/*
 * Checks how provider maps are read and written, which errors a wrong member gives, and how a kind
 * or a config is read from an already parsed value.
 */
#include "tamsu/records/provider_config.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

std::string write_map(const ProviderMap& providers) {
  return *json::write_json_compact(providers, write_provider_map);
}

// The input names ollama first, yet groq is written first. "Groq" is an unknown kind because case
// counts, and its api_key must not end up in the groq entry.
TEST(ProviderConfig, MapDropsUnknownKindsAndWritesInKindOrder) {
  auto providers = deserialize_provider_config(R"({
    "ollama": {"base_url": "http://127.0.0.1:11434", "enabled": true},
    "groq": {"model": "llama-3.1-8b"},
    "Groq": {"api_key": "misspelt"}
  })");
  ASSERT_TRUE(providers) << providers.error().to_string();
  ASSERT_EQ(providers->size(), 2u);
  EXPECT_EQ(providers->at(ProviderKind::Groq).model, "llama-3.1-8b");
  EXPECT_EQ(providers->at(ProviderKind::Groq).api_key, std::nullopt);
  // Every member is written, null where nothing is held; the extra member of
  // ollama is gone.
  EXPECT_EQ(
      write_map(*providers),
      R"({"groq":{"api_key":null,"model":"llama-3.1-8b","base_url":null,"context_tokens":null},)"
      R"("ollama":{"api_key":null,"model":null,"base_url":"http://127.0.0.1:11434","context_tokens":null}})");
}

// A repeated kind is accepted, whereas a repeated member inside one config is refused, as the
// "duplicate field" case below shows.
TEST(ProviderConfig, LaterEntryOfARepeatedKindWins) {
  auto providers =
      deserialize_provider_config(R"({"local": {"model": "a"}, "local": {"model": "b"}})");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->at(ProviderKind::Local).model, "b");
}

TEST(ProviderConfig, MemberErrors) {
  struct Case {
    std::string config;
    std::string result;
  };
  // Columns count from the start of the whole document and point at the last character of the
  // refused token. The wrapper added in the loop takes 11 columns, so in the 4294967296 case the
  // number fills columns 31 to 40. That number is one more than the largest u32, which the case
  // before it accepts.
  const Case cases[] = {
      {R"({"context_tokens": 0})", "ok"},
      {R"({"context_tokens": 4294967295})", "ok"},
      {R"({"context_tokens": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"context_tokens": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"context_tokens": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 33"},
      {R"({"model": "a", "model": "b"})", "duplicate field `model` at line 1 column 33"},
      {R"({"api_key": 7})", "invalid type: integer `7`, expected a string at line 1 column 24"},
      {R"("key")",
       "invalid type: string \"key\", expected struct ProviderConfig at line 1 column 16"},
  };
  for (const Case& c : cases) {
    auto providers = deserialize_provider_config(R"({"openai": )" + c.config + "}");
    EXPECT_EQ(providers ? "ok" : providers.error().to_string(), c.result) << c.config;
  }
}

TEST(ProviderConfig, CommandArgumentsNameAKind) {
  struct Case {
    json::JsonValue value;
    std::string result;
  };
  // A kind can also be given as a map with that kind as its single key and null as the value. A
  // second key or a value other than null is refused.
  json::JsonValue::Object local{{"local", nullptr}};
  json::JsonValue::Object two{{"groq", nullptr}, {"local", nullptr}};
  json::JsonValue::Object with_value{{"local", 1}};
  const Case cases[] = {
      {"tamsu_gateway", "tamsu_gateway"},
      {local, "local"},
      {"Groq",
       "unknown variant `Groq`, expected one of `groq`, `openai`, `anthropic`, `lm_studio`, "
       "`ollama`, "
       "`tamsu_gateway`, `local`"},
      {two, "invalid value: map, expected map with a single key"},
      {with_value, "invalid type: integer `1`, expected unit"},
      {5, "invalid type: integer `5`, expected string or map"},
  };
  for (const Case& c : cases) {
    auto kind = provider_kind_from_value(c.value);
    EXPECT_EQ(kind ? std::string(provider_kind_text(*kind)) : kind.error(), c.result);
  }

  json::JsonValue::Object config{{"model", "m"}, {"context_tokens", 8192}, {"extra", true}};
  auto read = provider_config_from_value(config);
  ASSERT_TRUE(read) << read.error();
  // The "extra" member is accepted without an error, and the unset api_key and base_url stay
  // empty.
  EXPECT_EQ(*read, (ProviderConfig{std::nullopt, "m", std::nullopt, 8192}));
}

}  // namespace
}  // namespace tamsu::records
