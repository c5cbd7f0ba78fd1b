// For tests: one command called through the dispatcher as the main window
// calls it, with the answer kept whichever way it went.
//
//   CommandAnswer answer = call_command(dispatcher, "bootstrap_status");
//   EXPECT_EQ(message_of(answer), "io: could not determine config directory");
#pragma once

#include <string>
#include <string_view>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

struct CommandAnswer {
  bool resolved = false;
  // The resolved value, or the rejection, as JSON text.
  std::string text;
};

CommandAnswer call_command(Dispatcher& dispatcher, std::string_view name,
                           std::string_view args_json = "{}");

// The rejection's displayed message ("config: ..."); the text itself when
// it has none.
std::string message_of(const CommandAnswer& answer);

}  // namespace tamsu::app
