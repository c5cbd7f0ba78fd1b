/*
 * Walks one gate through its states in order: two writers inside, none, a refusal from the
 * callback, closed, and open again. Each step relies on the tokens of the step before having been
 * destroyed.
 */
#include "tamsu/common/writer_gate.hpp"

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

TEST(WriterGate, AMoveAndAWriterNeverOverlap) {
  WriterGate gate;
  {
    auto first = gate.enter("a transcription is running");
    auto second = gate.enter("a meeting is being cut");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate.close().error(), "a transcription is running") << "the oldest is named";
    { auto gone = std::move(*first); }
    // The moved-to pass ended with its small block and took the first writer out, although the
    // emptied first is still in scope.
    EXPECT_EQ(gate.close().error(), "a meeting is being cut");
  }
  EXPECT_EQ(gate.first_writer(), std::nullopt);

  // A writer that keeps its own account is asked under the same lock.
  EXPECT_EQ(
      gate.close([] { return std::optional<std::string>("a recording is in progress"); }).error(),
      "a recording is in progress");
  {
    // An empty answer from the callback means no objection, so the gate closes.
    auto closed = gate.close([] { return std::optional<std::string>(); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(gate.enter("an AI task is running").error(), WriterGate::kClosedText);
    EXPECT_EQ(gate.close().error(), WriterGate::kClosedText) << "one move at a time";
  }
  auto after = gate.enter("an AI task is running");
  ASSERT_TRUE(after) << "open again once the move is over";
  EXPECT_EQ(gate.first_writer(), "an AI task is running");
}

}  // namespace
}  // namespace tamsu::common
