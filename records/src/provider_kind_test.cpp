/*
 * Checks that each listed kind's text parses back to that kind, and that near misses are refused
 * with the given text in the message.
 */
#include "tamsu/records/provider_kind.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

TEST(ProviderKind, ParsesExactTextsOnly) {
  for (auto kind :
       {ProviderKind::Groq, ProviderKind::Openai, ProviderKind::Anthropic, ProviderKind::LmStudio,
        ProviderKind::Ollama, ProviderKind::TamsuGateway, ProviderKind::Local}) {
    EXPECT_EQ(parse_provider_kind(provider_kind_text(kind)), kind);
  }
  EXPECT_EQ(parse_provider_kind("lm_studio"), ProviderKind::LmStudio);
  // A hyphen, capitals, a trailing space and an empty text: nothing is trimmed or folded before
  // the comparison.
  for (const char* text : {"lm-studio", "LM_STUDIO", "lm_studio ", ""}) {
    auto kind = parse_provider_kind(text);
    ASSERT_FALSE(kind) << text;
    EXPECT_EQ(kind.error(), std::string("unknown provider: ") + text);
  }
}

}  // namespace
}  // namespace tamsu::records
