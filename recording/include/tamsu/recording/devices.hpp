// What the recorder knows about audio devices: the class of a device in a
// device-added event and the class of the default output, with the names
// log lines and messages show for them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamsu::recording {

enum class DeviceClass : std::uint8_t { Mic, Monitor };
// Where the default output plays: a loudspeaker the microphone may hear,
// headphones, or unknown.
enum class RoutingClass : std::uint8_t { Speaker, Headphone, Unknown };

// "Mic" or "Monitor".
std::string_view device_class_name(DeviceClass device_class);
// "Speaker", "Headphone" or "Unknown".
std::string_view routing_class_name(RoutingClass routing_class);

}  // namespace tamsu::recording
