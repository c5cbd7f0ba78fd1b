// What the login manager tells about system sleep, as the power monitor
// hands it on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamsu::system_sleep {

enum class PowerEvent : std::uint8_t {
  Suspend = 0,  // the machine is about to sleep
  Resume = 1,   // the machine has woken
};

// "Suspend" or "Resume".
constexpr std::string_view power_event_name(PowerEvent event) {
  return event == PowerEvent::Suspend ? "Suspend" : "Resume";
}

}  // namespace tamsu::system_sleep
