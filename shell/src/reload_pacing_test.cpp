#include "tamsu/shell/reload_pacing.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tamsu::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct End {
  // When the web process ended, and how long its reload waits.
  milliseconds at;
  milliseconds wait;
};

void expect_waits(const std::vector<End>& ends) {
  ReloadPacing pacing;
  const ReloadPacing::TimePoint start{};
  for (const End& end : ends) {
    EXPECT_EQ(pacing.next_reload(start + end.at), end.wait) << "end at " << end.at.count() << " ms";
  }
}

TEST(ReloadPacing, ThreeReloadsAMinuteAtMost) {
  // A process that ends at once at every load: three quick reloads, the
  // fourth a minute after the first, then two more at once (their minute
  // is over), and the next a minute after the delayed one.
  expect_waits({{seconds(0), seconds(0)},
                {seconds(1), seconds(0)},
                {seconds(2), seconds(0)},
                {seconds(3), seconds(57)},
                {seconds(61), seconds(0)},
                {seconds(62), seconds(0)},
                {seconds(63), seconds(57)}});
  // Ends further apart than the span never wait; a burst after them counts
  // only its own reloads.
  expect_waits({{seconds(0), seconds(0)},
                {seconds(70), seconds(0)},
                {seconds(140), seconds(0)},
                {seconds(210), seconds(0)},
                {seconds(280), seconds(0)},
                {milliseconds(280'500), seconds(0)},
                {seconds(281), seconds(0)},
                {milliseconds(281'500), milliseconds(58'500)}});
}

}  // namespace
}  // namespace tamsu::shell
