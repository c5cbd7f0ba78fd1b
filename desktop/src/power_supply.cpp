/*
 * Scans the entries of a power supply folder and answers true at the first battery that is not
 * marked as a device's. A failed read is kept apart from an empty text, because a missing type
 * rules an entry out while a missing scope lets it count.
 */
#include "tamsu/desktop/power_supply.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/syncsafe/files.hpp"

namespace tamsu::desktop {
namespace {

namespace fs = std::filesystem;

// Files here may end in a newline, and "Battery\n" would not equal "Battery" untrimmed. The view
// points into the local text, so a copy is returned.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) return std::nullopt;
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  std::string_view view = *text;
  while (!view.empty() && is_space(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && is_space(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
  return std::string(view);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool has_battery(const fs::path& power_supply_dir) {
  std::error_code ec;
  // With the error code a missing folder ends the loop instead of throwing, and the answer is
  // false.
  for (fs::directory_iterator entry(power_supply_dir, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    auto type = read_trimmed(entry->path() / "type");
    if (!type || *type != "Battery") continue;
    auto scope = read_trimmed(entry->path() / "scope");
    if (!scope) return true;
    if (equals_ignoring_ascii_case(*scope, "device")) continue;
    // Any other scope lands here, "System" as well as an empty text.
    return true;
  }
  return false;
}

}  // namespace tamsu::desktop
