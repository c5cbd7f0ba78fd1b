// The decision behind the "the call seems over" prompt. The meeting-detect
// loop steps it every few seconds while a recording runs, giving the
// applications that hold the microphone now and whether the far end was
// quiet since the last step; it answers the application to name in the
// stop prompt, once per cycle.
//
//   MeetingEndState state;
//   if (auto app = detect_meeting_end(state, mic_apps, system_quiet, steady_now))
//     show_meeting_ended_prompt(*app);
//   ...
//   reset_meeting_end(state);  // paused, stopped or disabled
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace tamsu::desktop {

struct MeetingEndState {
  using TimePoint = std::chrono::steady_clock::time_point;
  // The armed application last seen on the microphone.
  std::optional<std::string> prompt_app;
  // When the current quiet window opened.
  std::optional<TimePoint> quiet_since;
  // Each application on the microphone now, and since when without a gap.
  std::map<std::string, TimePoint> first_seen;
  // Applications that held the microphone for 5 s since the last reset.
  std::set<std::string> armed;
  bool fired = false;
};

// One step; `mic_apps` in any order, duplicates allowed. A returned name
// means: show the stop prompt now for it.
std::optional<std::string> detect_meeting_end(MeetingEndState& state,
                                              std::span<const std::string> mic_apps,
                                              bool system_quiet, MeetingEndState::TimePoint now);

void reset_meeting_end(MeetingEndState& state);

}  // namespace tamsu::desktop
