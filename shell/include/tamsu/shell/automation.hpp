// The WebDriver hook of the window tests' program: it lets WebKitWebDriver
// start a session on the shell's windows. The shipped program never links
// this unit, so no page of it can be driven from outside.
//
//   tamsu::shell::ShellOptions options;
//   options.automation = tamsu::shell::webdriver_automation();
#pragma once

#include <memory>

#include "tamsu/shell/gtk_shell.hpp"

namespace tamsu::shell {

std::shared_ptr<AutomationHook> webdriver_automation();

}  // namespace tamsu::shell
