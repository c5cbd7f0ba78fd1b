/*
 * Turns a file filter's plain extensions into GTK glob patterns that ignore letter case and adds
 * them to one chooser filter.
 */
#include "file_filter.hpp"

namespace tamsu::shell {

std::string extension_glob(std::string_view extension) {
  std::string glob = "*.";
  for (const char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      // ASCII capitals and small letters differ only in bit 0x20: 'M' (0x4D) becomes 'm' (0x6D)
      // when it is set and 'M' again when cleared.
      const char lower = static_cast<char>(c | 0x20);
      const char upper = static_cast<char>(lower & ~0x20);
      glob += '[';
      glob += lower;
      glob += upper;
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Taken as the character itself, never as a wildcard.
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

GtkFileFilter* new_file_filter(const app::FileFilter& filter) {
  GtkFileFilter* made = gtk_file_filter_new();
  gtk_file_filter_set_name(made, filter.name.c_str());
  for (const std::string& extension : filter.extensions)
    gtk_file_filter_add_pattern(made, extension_glob(extension).c_str());
  return made;
}

}  // namespace tamsu::shell
