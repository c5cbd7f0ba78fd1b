/*
 * Plays suspend and wake events to the sleep reaction against a scripted recording. A table lists
 * each case's setup, events, expected calls and payload; one loop runs them all, with a new target
 * for each case and one memory of the pause shared by its steps. Two smaller tests check the log
 * lines and the exact JSON text.
 */
#include "tamsu/desktop/sleep_reaction.hpp"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::desktop {
namespace {

using system_sleep::PowerEvent;
using Kind = SleepReaction::Kind;

// A recording as the reaction sees it, with scripted failures.
struct ScriptedTarget final : SleepWatchTarget {
  // Empty means no recording. `pause` and `resume` dereference it without a check, so the reaction
  // may call them only while a recording is there.
  std::optional<SleepWatchSnapshot> state;
  bool pause_fails = false;
  // Reports an error although the recording does become paused, the case the reaction can tell
  // from a real failure only by a second snapshot.
  bool pause_fails_but_pauses = false;
  bool resume_fails = false;
  // A start in progress, in the slot once it has settled.
  std::optional<SleepWatchSnapshot> starting;
  // Calls in the order they came. `snapshot` adds no entry, so the cases do not fix how often the
  // reaction looks.
  std::vector<std::string> calls;

  std::optional<SleepWatchSnapshot> snapshot() override { return state; }
  void settle_start() override {
    // Returns before the entry is added, so cases without a pending start need no "settle" in
    // their lists.
    if (!starting) return;
    calls.push_back("settle");
    // The exchange empties `starting`, so a later suspend cannot put the same start back into the
    // slot.
    state = std::exchange(starting, std::nullopt);
  }
  std::expected<void, std::string> pause() override {
    calls.push_back("pause");
    if (pause_fails_but_pauses) state->paused = true;
    if (pause_fails || pause_fails_but_pauses) return std::unexpected("capture busy");
    state->paused = true;
    return {};
  }
  std::expected<void, std::string> resume() override {
    calls.push_back("resume");
    if (resume_fails) return std::unexpected("device gone");
    state->paused = false;
    return {};
  }
  std::expected<void, std::string> mark_post_sleep_segment(const std::string& id) override {
    // The id is part of the entry, so marking the wrong session would fail the comparison.
    calls.push_back("mark " + id);
    return {};
  }
};

struct SleepStep {
  PowerEvent event;
  std::int64_t at;
  Kind kind;
  // Applied to the target before the step.
  std::function<void(ScriptedTarget&)> before = nullptr;
};

struct SleepCase {
  const char* name;
  // What the target holds before `setup` runs.
  std::optional<SleepWatchSnapshot> recording;
  std::function<void(ScriptedTarget&)> setup;
  std::vector<SleepStep> steps;
  std::vector<std::string> calls;
  // Empty when no step may answer with a payload.
  std::optional<SleptPayload> slept;
};

TEST(SleepReaction, ReactsToSuspendAndWake) {
  const SleepWatchSnapshot running{"tamsu-7", false};
  // In the normal cycle the suspend at 100 pauses "tamsu-7" and remembers 100; the wake at 200
  // finds it still paused, resumes and marks it, and the payload carries both times. A failed
  // resume leaves it paused, so there is no mark and the payload ends in false. With two suspends,
  // the one at 150 changes nothing, and the wake at 250 finds nothing remembered.
  const std::vector<SleepCase> cases = {
      {"no recording",
       std::nullopt,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {},
       std::nullopt},
      {"paused by the user",
       SleepWatchSnapshot{"tamsu-7", true},
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {},
       std::nullopt},
      {"a normal cycle",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
      {"a failed pause that paused anyway",
       running,
       [](ScriptedTarget& t) { t.pause_fails_but_pauses = true; },
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
      {"a failed pause",
       running,
       [](ScriptedTarget& t) { t.pause_fails = true; },
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {"pause"},
       std::nullopt},
      {"stopped during sleep",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Resume, 200, Kind::Nothing, [](ScriptedTarget& t) { t.state.reset(); }}},
       {"pause"},
       std::nullopt},
      {"another recording after sleep",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Resume, 200, Kind::Nothing,
         [](ScriptedTarget& t) {
           // This recording is paused too, so only its id tells it from the one paused for sleep.
           // A check of the paused flag alone would resume the wrong recording.
           t.state = SleepWatchSnapshot{"tamsu-8", true};
         }}},
       {"pause"},
       std::nullopt},
      {"a failed resume",
       running,
       [](ScriptedTarget& t) { t.resume_fails = true; },
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume"},
       SleptPayload{"tamsu-7", 100, 200, false}},
      {"a suspend while the recording starts",
       std::nullopt,
       [&](ScriptedTarget& t) { t.starting = running; },
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"settle", "pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
      {"two suspends",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Suspend, 150, Kind::Nothing},
        {PowerEvent::Resume, 200, Kind::Slept},
        {PowerEvent::Resume, 250, Kind::Nothing}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
  };
  for (const SleepCase& c : cases) {
    ScriptedTarget target;
    target.state = c.recording;
    // Runs after the recording is set, so it can still change it, and is skipped for cases that
    // pass nullptr.
    if (c.setup) c.setup(target);
    // Lives outside the step loop because it carries the pause from the suspend to the wake.
    std::optional<PausedForSleep> paused;
    std::optional<SleptPayload> slept;
    for (const SleepStep& step : c.steps) {
      // Stands for what happened to the recording between two events, such as a stop during sleep.
      if (step.before) step.before(target);
      SleepReaction reaction = react_to_power_event(paused, step.event, target, step.at);
      EXPECT_EQ(reaction.kind, step.kind) << c.name << " at " << step.at;
      if (reaction.kind == Kind::Slept) slept = reaction.slept;
    }
    // The whole list is compared, so a missing, extra or reordered call fails the case.
    EXPECT_EQ(target.calls, c.calls) << c.name;
    EXPECT_EQ(slept, c.slept) << c.name;
    // Each case ends with a wake, after which nothing may stay remembered, even when the resume
    // failed.
    EXPECT_FALSE(paused) << c.name;
  }
}

TEST(SleepReaction, LogsWhyARecordingWasLeftAlone) {
  // Created before the first event so that the lines of both events are counted.
  log::Capture capture;
  ScriptedTarget target;
  target.state = SleepWatchSnapshot{"tamsu-7", false};
  std::optional<PausedForSleep> paused;
  react_to_power_event(paused, PowerEvent::Suspend, target, 100);
  // Empties the slot between suspend and wake, as a stop during sleep would. The wake must then
  // log its reason for not resuming.
  target.state.reset();
  react_to_power_event(paused, PowerEvent::Resume, target, 200);
  EXPECT_EQ(capture.count("recording: paused session tamsu-7 for system sleep"), 1);
  EXPECT_EQ(capture.count("recording: session tamsu-7 was stopped or resumed during sleep; "
                          "no auto-resume"),
            1);
}

// Compared as text, because a comparison of parsed objects would not notice a changed member
// order.
TEST(SleepReaction, PayloadKeepsItsKeyOrder) {
  EXPECT_EQ(slept_payload_json({"tamsu-7", 100, 200, true}),
            R"({"session_id":"tamsu-7","paused_at_unix_seconds":100,)"
            R"("resumed_at_unix_seconds":200,"resumed":true})");
}

}  // namespace
}  // namespace tamsu::desktop
