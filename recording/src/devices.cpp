/*
 * Turns device and routing classes into names; the routing table is indexed by enumerator value,
 * so its order must follow the enum's.
 */
#include "tamsu/recording/devices.hpp"

namespace tamsu::recording {

std::string_view device_class_name(DeviceClass device_class) {
  return device_class == DeviceClass::Mic ? "Mic" : "Monitor";
}

std::string_view routing_class_name(RoutingClass routing_class) {
  constexpr std::string_view kNames[] = {"Speaker", "Headphone", "Unknown"};
  return kNames[static_cast<std::size_t>(routing_class)];
}

}  // namespace tamsu::recording
