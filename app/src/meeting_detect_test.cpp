/*
 * Drives detect_meeting_end with an invented clock and checks when it names the app whose meeting
 * has ended. The first test replays scenarios step by step, carrying one MeetingEndState through
 * each, and compares the whole list of answers. The second pins the exact moment an app becomes
 * armed and what a reset leaves behind. In both, an app must first hold the microphone long enough
 * to arm; the answer comes only after armed apps have left it and the far end has stayed quiet for
 * a while.
 */
#include "tamsu/app/meeting_detect.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

// One step of the loop: who holds the microphone, whether the far end was
// quiet, and what the detector must answer ("" for nothing).
struct MeetingStep {
  std::vector<std::string> mic;
  bool quiet;
  std::string expect;
};

struct MeetingScenario {
  const char* name;
  std::vector<MeetingStep> steps;
};

// Steps 2 s apart, as the loop ticks.
std::vector<std::string> run_scenario(const std::vector<MeetingStep>& steps) {
  // A fresh state for each scenario, so nothing armed or fired in one leaks into the next.
  MeetingEndState state;
  // The time is passed in and nothing sleeps, so the 2 s steps cost no real time.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> answers;
  for (const MeetingStep& step : steps) {
    auto answer = detect_meeting_end(state, step.mic, step.quiet, now);
    // No answer becomes "", which lets expected and actual answers be compared as plain lists.
    answers.push_back(answer.value_or(""));
    now += std::chrono::seconds(2);
  }
  return answers;
}

const std::vector<std::string> kZoom{"zoom"};
const std::vector<std::string> kNone{};

// With steps at 0, 2, 4 and 6 s, zoom arms at 6 s, the first step at least 5 s after it was first
// seen. The quiet steps follow at 8, 10, 12 and 14 s; the answer comes at 14 s, as 4 s of quiet is
// too short and 6 s is enough. A loud step at 14 s instead starts the count again at 16 s, which
// moves the answer to 22 s.
TEST(MeetingEnd, StepsAtTheLoopsCadence) {
  // An armed app that returns for a single step stays armed: with zoom back at 12 s, the quiet
  // count restarts at 14 s and the answer comes at 20 s, with no new 5 s hold.
  const std::vector<MeetingScenario> scenarios = {
      {"short hold never arms",
       {{kZoom, true, ""},
        {kZoom, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""}}},
      {"armed at the fourth step, fires at the fourth quiet step",
       {{kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"}}},
      {"one loud step closes the window",
       {{kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"}}},
      {"an armed app back on the mic closes the window",
       {{kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kZoom, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"}}},
      {"two armed apps leaving together: the prompt names the first by name",
       {{{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "teams"}}},
      {"two armed apps: the window waits for both, the prompt names the last one there",
       {{{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {{"zoom", "teams"}, false, ""},
        {{"zoom"}, true, ""},
        {{"zoom"}, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"}}},
      {"after firing nothing until a new 5 s hold, which arms at once",
       {{kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kZoom, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"},
        {kNone, true, ""},
        {kNone, true, ""},
        {{"meet"}, true, ""},
        {{"meet"}, true, ""},
        {{"meet"}, true, ""},
        {{"meet"}, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "meet"}}},
      {"a duplicate name counts once",
       {{{"zoom", "zoom"}, false, ""},
        {{"zoom"}, false, ""},
        {{"zoom", "zoom"}, false, ""},
        {{"zoom"}, false, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, ""},
        {kNone, true, "zoom"}}},
  };
  for (const MeetingScenario& scenario : scenarios) {
    std::vector<std::string> expected;
    for (const MeetingStep& step : scenario.steps) expected.push_back(step.expect);
    // Comparing every step catches an answer that comes too early or twice, not just one that is
    // missing.
    EXPECT_EQ(run_scenario(scenario.steps), expected) << scenario.name;
  }
}

TEST(MeetingEnd, ArmsOnlyAfterWholeFiveSecondsAndResetEmpties) {
  MeetingEndState state;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> zoom{"zoom"};
  detect_meeting_end(state, zoom, false, t0);
  // One millisecond short of the hold: nothing may be armed yet.
  detect_meeting_end(state, zoom, false, t0 + std::chrono::milliseconds(4999));
  EXPECT_TRUE(state.armed.empty());
  // Exactly 5 s after the first sighting is enough, so the bound is inclusive; arming also sets
  // the app the prompt will name.
  detect_meeting_end(state, zoom, false, t0 + std::chrono::seconds(5));
  EXPECT_EQ(state.armed.count("zoom"), 1u);
  EXPECT_EQ(state.prompt_app, "zoom");

  // The app armed above and its prompt name are still set here, so the checks below show the reset
  // clearing them.
  reset_meeting_end(state);
  EXPECT_TRUE(state.first_seen.empty());
  EXPECT_TRUE(state.armed.empty());
  EXPECT_FALSE(state.prompt_app);
  EXPECT_FALSE(state.quiet_since);
  EXPECT_FALSE(state.fired);
}

}  // namespace
}  // namespace tamsu::app
