/*
 * Replays scripted steps against the meeting end decision, with computed times in place of the
 * real clock. A script step holds both the input and the expected answer; the runner feeds in the
 * input and writes the actual answer in the same notation, so a scenario passes when both lists
 * are equal. A second test calls the decision directly to check the exact five second edge and the
 * state after a reset.
 */
#include "tamsu/desktop/meeting_end.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::desktop {
namespace {

// One step of the loop as "apps quiet [answer]": the applications on the
// microphone joined by "," ("-" for none), "Q" when the far end was quiet
// or "L" when it made sound, and the name the step must answer, if any.
struct MeetingScenario {
  const char* name;
  std::vector<std::string> steps;
};

// An empty text gives no parts, and a separator at the very end adds no empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Steps 2 s apart, as the loop ticks; the answers in the steps' notation.
std::vector<std::string> run_scenario(const std::vector<std::string>& steps) {
  // State and time start afresh for each scenario, so no armed application carries over into the
  // next one.
  MeetingEndState state;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> answers;
  for (const std::string& step : steps) {
    // Only the first two fields drive the step. A third one is the expected answer and matters
    // only when the lists are compared.
    auto fields = split(step, ' ');
    std::vector<std::string> mic =
        fields[0] == "-" ? std::vector<std::string>{} : split(fields[0], ',');
    auto answer = detect_meeting_end(state, mic, fields[1] == "Q", now);
    answers.push_back(fields[0] + " " + fields[1] + (answer ? " " + *answer : ""));
    now += std::chrono::seconds(2);
  }
  return answers;
}

TEST(MeetingEnd, StepsAtTheLoopsCadence) {
  // In the second scenario "zoom" is first seen at 0 s and armed at 6 s, the first step with five
  // whole seconds behind it. It is gone at 8 s, which opens the quiet window, and the step at 14 s
  // fires. In the scenario with "meet", that name appears at 20 s, after the firing, is armed at
  // 26 s, leaves at 28 s and is answered at 34 s.
  const std::vector<MeetingScenario> scenarios = {
      {"short hold never arms", {"zoom Q", "zoom Q", "- Q", "- Q", "- Q", "- Q", "- Q"}},
      {"armed at the fourth step, fires at the fourth quiet step",
       {"zoom L", "zoom L", "zoom L", "zoom L", "- Q", "- Q", "- Q", "- Q zoom"}},
      {"one loud step closes the window",
       {"zoom L", "zoom L", "zoom L", "zoom L", "- Q", "- Q", "- Q", "- L", "- Q", "- Q", "- Q",
        "- Q zoom"}},
      {"an armed app back on the mic closes the window",
       {"zoom L", "zoom L", "zoom L", "zoom L", "- Q", "- Q", "zoom Q", "- Q", "- Q", "- Q",
        "- Q zoom"}},
      {"two armed apps leaving together: the prompt names the first by name",
       {"zoom,teams L", "zoom,teams L", "zoom,teams L", "zoom,teams L", "- Q", "- Q", "- Q",
        "- Q teams"}},
      {"two armed apps: the window waits for both, the prompt names the last one there",
       {"zoom,teams L", "zoom,teams L", "zoom,teams L", "zoom,teams L", "zoom Q", "zoom Q", "- Q",
        "- Q", "- Q", "- Q zoom"}},
      {"after firing nothing until a new 5 s hold, which arms at once",
       {"zoom L", "zoom L", "zoom L", "zoom L", "- Q", "- Q", "- Q", "- Q zoom", "- Q", "- Q",
        "meet Q", "meet Q", "meet Q", "meet Q", "- Q", "- Q", "- Q", "- Q meet"}},
      {"a duplicate name counts once",
       {"zoom,zoom L", "zoom L", "zoom,zoom L", "zoom L", "- Q", "- Q", "- Q", "- Q zoom"}},
  };
  for (const MeetingScenario& scenario : scenarios) {
    EXPECT_EQ(run_scenario(scenario.steps), scenario.steps) << scenario.name;
  }
}

TEST(MeetingEnd, ArmsOnlyAfterWholeFiveSecondsAndResetEmpties) {
  MeetingEndState state;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> zoom{"zoom"};
  detect_meeting_end(state, zoom, false, t0);
  // 4999 ms are cut down to 4 whole seconds, so one millisecond less than the limit must not arm.
  // The far end is loud in all these steps, which shows that arming does not depend on quiet.
  detect_meeting_end(state, zoom, false, t0 + std::chrono::milliseconds(4999));
  EXPECT_TRUE(state.armed.empty());
  detect_meeting_end(state, zoom, false, t0 + std::chrono::seconds(5));
  EXPECT_EQ(state.armed.count("zoom"), 1u);
  // The name is noted as soon as the application is armed, long before a prompt could fire.
  EXPECT_EQ(state.prompt_app, "zoom");

  reset_meeting_end(state);
  EXPECT_TRUE(state.first_seen.empty());
  EXPECT_TRUE(state.armed.empty());
  EXPECT_FALSE(state.prompt_app);
  EXPECT_FALSE(state.quiet_since);
  EXPECT_FALSE(state.fired);
}

}  // namespace
}  // namespace tamsu::desktop
