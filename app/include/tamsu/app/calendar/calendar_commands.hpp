// The calendar's rows: the subscriptions, the upcoming events, dismissal
// and the refresh of every feed.
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<CommandDef> calendar_command_rows();

}  // namespace tamsu::app
