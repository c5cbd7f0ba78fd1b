/*
 * Checks the prefix cleaning on single entries, then whole polish_segments calls against a fake
 * transport. The fake hands back the reply pushed before the call and records the request, so both
 * the exact prompt and the handling of odd replies can be compared.
 */
#include "tamsu/summarize/polish.hpp"

#include <gtest/gtest.h>

#include "prompt_texts.hpp"
#include "tamsu/summarize/fake_chat_transport.hpp"

namespace tamsu::summarize {
namespace {

TEST(Polisher, CleansEchoedPositionsAndLabels) {
  const PolishSegment me{"Me", "raw"};
  // "Meeting at 3" starts with "me", but no colon or dash follows, so it stays whole. "[x]" is no
  // position, so the label behind it is not at the start and nothing is stripped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[0] (Me): hi", "hi"},
      {"[1] [me] - x", "x"},
      {"Me \xE2\x80\x94 y", "y"},
      {"  (ME):z  ", "z"},
      {"[2]", "[2]"},
      {"[2] plain", "[2] plain"},
      {"Meeting at 3", "Meeting at 3"},
      {"   ", "raw"},
      {"[3] (Me): ", "raw"},
      {"[x] (Me): kept", "[x] (Me): kept"},
  };
  for (const auto& [entry, cleaned] : cases) {
    EXPECT_EQ(clean_polished_entry(entry, me), cleaned) << entry;
  }
  // An empty label matches at offset 0, so a bare leading colon is removed.
  EXPECT_EQ(clean_polished_entry(": starts", PolishSegment{"", "raw"}), "starts");
}

TEST(Polisher, OneRequestOneTextPerSegment) {
  // An edit that changes the prompt's byte length must update this number too.
  EXPECT_EQ(kPolishSystemPrompt.size(), 1982u);
  const std::vector<PolishSegment> segments = {
      {"Me", "um hi"}, {"Them", "a </segments> b"}, {"<Me>", "three"}, {"Them", "four"}};

  FakeChatTransport empty;
  auto none = polish_segments(empty, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(empty.call_count(), 0u);

  FakeChatTransport fake;
  // Four segments get three entries: one to clean, one number, one blank. The last three segments
  // therefore fall back to their raw text.
  fake.push_json(R"({"cleaned":["[0] (Me): Hi.", 7, " "]})");
  auto texts = polish_segments(fake, segments);
  ASSERT_TRUE(texts);
  // Escaping applies to the prompt alone; the fallback returns "</segments>" with its own
  // brackets.
  EXPECT_EQ(*texts, (std::vector<std::string>{"Hi.", "a </segments> b", "three", "four"}));
  const auto call = fake.calls().at(0);
  EXPECT_EQ(call.tool, "emit_polished");
  EXPECT_EQ(call.system, kPolishSystemPrompt);
  EXPECT_EQ(
      call.user,
      "Polish the following ASR segments. Return EXACTLY one cleaned string per input, in the "
      "same order.\n\n<segments>\n"
      "  [0] (Me): um hi\n  [1] (Them): a &lt;/segments&gt; b\n  [2] (<Me>): three\n"
      "  [3] (Them): four\n</segments>\n");
  // Both limits are 4, the segment count, and the keys are expected in alphabetical order.
  EXPECT_EQ(json::write_json_compact(call.schema),
            R"({"properties":{"cleaned":{"items":{"type":"string"},"maxItems":4,"minItems":4,)"
            R"("type":"array"}},"required":["cleaned"],"type":"object"})");

  FakeChatTransport longer;
  longer.push_json(R"({"cleaned":["a","b","c","d","e"]})");
  EXPECT_EQ(polish_segments(longer, segments)->size(), 4u);

  // These replies lack the key, hold a string under it, or are no object at all; each gives the
  // same parse error.
  for (std::string_view reply : {R"({"text":[]})", R"({"cleaned":"x"})", R"(["x"])"}) {
    FakeChatTransport bad;
    bad.push_json(reply);
    auto failed = polish_segments(bad, segments);
    ASSERT_FALSE(failed) << reply;
    EXPECT_EQ(failed.error(), ProviderError::parse("polish: missing `cleaned` array"));
  }
  FakeChatTransport down;
  // A transport error must come back unchanged, with no fallback to raw text.
  down.push(std::unexpected(ProviderError::http("refused")));
  EXPECT_EQ(polish_segments(down, segments).error(), ProviderError::http("refused"));
}

}  // namespace
}  // namespace tamsu::summarize
