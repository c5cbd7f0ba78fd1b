/*
 * Checks the display text of every error kind the factories make, and the numbers that two of them
 * carry.
 */
#include "tamsu/summarize/provider.hpp"

#include <gtest/gtest.h>

namespace tamsu::summarize {
namespace {

TEST(ProviderErrorTest, DisplayTexts) {
  struct Case {
    ProviderError error;
    const char* text;
  };
  const Case cases[] = {
      {ProviderError::missing_env_var("GROQ_API_KEY"), "missing env var GROQ_API_KEY"},
      {ProviderError::http("Connection refused"), "http error: Connection refused"},
      {ProviderError::failed("emit_summary failed: the provider timed out", 408),
       "emit_summary failed: the provider timed out"},
      {ProviderError::parse("content json: expected value"),
       "could not parse provider response: content json: expected value"},
      {ProviderError::validation("summary is empty"),
       "model output failed validation after retries: summary is empty"},
      {ProviderError::context_too_small(2048, 3650),
       "the model's context length (2048 tokens) is too small for a summary request: about "
       "3650 tokens are needed. Raise the context length in the provider's settings."},
      {ProviderError::built_in("worker exited"), "Built-in model failed: worker exited"},
  };
  // The fmt formatter must give the same words as to_string, since messages are built either way.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // The indexes point into the table above: entry 2 is the failed call with status 408 and entry 5
  // the context error. Keep them in step when adding cases; the status does not appear in the
  // text, so only this line checks it.
  EXPECT_EQ(cases[2].error.status(), 408);
  EXPECT_EQ(cases[5].error.context(), 2048u);
  EXPECT_EQ(cases[5].error.needed(), 3650u);
}

}  // namespace
}  // namespace tamsu::summarize
