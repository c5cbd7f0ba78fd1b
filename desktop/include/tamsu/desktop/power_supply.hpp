// Whether this machine runs on a battery of its own (a laptop) or not (a
// desktop); start-up names the machine's form factor by it.
#pragma once

#include <filesystem>

namespace tamsu::desktop {

// True when a power supply under the folder (normally
// "/sys/class/power_supply") has the type "Battery" and is not the battery of
// a device (scope "Device", any case: a wireless mouse or headset). A
// battery without a readable scope counts as the machine's own. Anything
// unreadable counts as no battery.
bool has_battery(const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

}  // namespace tamsu::desktop
