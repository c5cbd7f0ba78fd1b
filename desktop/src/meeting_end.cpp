/*
 * Decides step by step when a call seems over. An application that holds the microphone for five
 * whole seconds is armed; once no armed one is on the microphone and the far end has been quiet
 * for five whole seconds, a name is returned. All memory is in the caller's state, so the same
 * object must go into each step. After firing, nothing is returned until some application
 * completes a hold, which opens a new cycle.
 */
#include "tamsu/desktop/meeting_end.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::desktop {
namespace {

constexpr std::string_view kTarget = "tamsu_app::meeting_detect";
constexpr std::chrono::seconds kHold{5};

// Whole seconds, so 4.9 s is not yet 5; a time point after `now` counts as
// less (a monotonic clock never gives one, but the step must not misfire).
bool held_long_enough(MeetingEndState::TimePoint since, MeetingEndState::TimePoint now) {
  if (since > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kHold;
}

bool contains(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void reset_meeting_end(MeetingEndState& state) {
  state.first_seen.clear();
  state.armed.clear();
  state.prompt_app.reset();
  state.quiet_since.reset();
  state.fired = false;
}

std::optional<std::string> detect_meeting_end(MeetingEndState& state,
                                              std::span<const std::string> mic_apps,
                                              bool system_quiet, MeetingEndState::TimePoint now) {
  // An application missing from a single step loses its start time, so its hold begins again at
  // zero when it returns.
  std::erase_if(state.first_seen,
                [&](const auto& entry) { return !contains(mic_apps, entry.first); });
  // An existing entry keeps its time; overwriting it would restart the hold at each step. This
  // also makes duplicate names harmless.
  for (const std::string& name : mic_apps) state.first_seen.try_emplace(name, now);

  std::vector<std::string> held;
  for (const auto& [name, since] : state.first_seen) {
    if (held_long_enough(since, now)) held.push_back(name);
  }

  if (state.fired) {
    if (held.empty()) return std::nullopt;
    // A new cycle: only who is on the microphone now carries over, and it
    // is armed at once by the step below.
    auto kept = std::move(state.first_seen);
    // The start times are moved out first because the reset clears them. The reset also clears
    // `fired`, so the call below cannot enter this branch again.
    reset_meeting_end(state);
    state.first_seen = std::move(kept);
    return detect_meeting_end(state, mic_apps, system_quiet, now);
  }

  for (const std::string& name : held) {
    if (state.armed.insert(name).second) {
      TAMSU_INFO(kTarget, "meeting end: {} armed the stop prompt", name);
    }
  }

  bool armed_on_mic = false;
  // The set is sorted, so with "teams" and "zoom" both present "teams" is named. If "teams" leaves
  // first, the next step changes the name to "zoom".
  for (const std::string& name : state.armed) {
    if (state.first_seen.contains(name)) {
      state.prompt_app = name;
      armed_on_mic = true;
      break;
    }
  }

  if (state.armed.empty() || armed_on_mic || !system_quiet) {
    if (state.quiet_since) {
      TAMSU_INFO(kTarget, "meeting end: window reset (armed app on the mic: {}, system quiet: {})",
                 armed_on_mic, system_quiet);
    }
    state.quiet_since.reset();
    return std::nullopt;
  }

  // The opening step counts as zero seconds: with steps 2 s apart the window opens at 0 s and
  // fires at 6 s, since 4 s is too short.
  if (!state.quiet_since) {
    TAMSU_INFO(kTarget, "meeting end: every armed app left the mic and the system track is quiet");
    state.quiet_since = now;
  }
  if (!held_long_enough(*state.quiet_since, now)) return std::nullopt;
  // A name is set by now: an application is armed only while on the microphone, and the loop above
  // then picks a name in the same step.
  state.fired = true;
  TAMSU_INFO(kTarget, "meeting end: stop prompt fires for {}",
             state.prompt_app ? fmt::format("Some({:?})", *state.prompt_app) : "None");
  return state.prompt_app;
}

}  // namespace tamsu::desktop
