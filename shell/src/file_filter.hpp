// The name filters of the file choosers.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "tamsu/app/shell_port.hpp"

namespace tamsu::shell {

// The glob that matches a file name ending in "." and the extension in any
// letter case: a recorder's "DS0001.MP3" is the same kind of file as
// "call.mp3", yet a chooser's patterns compare case by case.
std::string extension_glob(std::string_view extension);

// A new chooser filter (floating reference) with one glob per extension.
GtkFileFilter* new_file_filter(const app::FileFilter& filter);

}  // namespace tamsu::shell
