/*
 * Looks up a recorder state's record label and display name by its numeric value, so both tables
 * have to follow the enum's order.
 */
#include "tamsu/records/recorder_state.hpp"

namespace tamsu::records {

std::string_view recorder_state_label(RecorderState state) {
  return kRecorderStateLabels[static_cast<std::size_t>(state)];
}

std::string_view recorder_state_display_name(RecorderState state) {
  constexpr std::string_view kNames[] = {"Idle", "Recording", "Paused", "Stopped"};
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace tamsu::records
