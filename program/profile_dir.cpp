/*
 * Resolves the profile folder from environment variables at each call, keeping nothing between
 * calls.
 */
#include "profile_dir.hpp"

#include <cstdlib>
#include <string>

namespace tamsu::program {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable; turning that into empty text makes unset and
  // set-but-empty fall through alike.
  return value != nullptr ? value : "";
}

}  // namespace

std::filesystem::path profile_dir() {
  if (std::string dir = env("TAMSU_PROFILE_DIR"); !dir.empty()) return dir;
  if (std::string data = env("XDG_DATA_HOME"); !data.empty())
    return std::filesystem::path(data) / "tamsu";
  if (std::string home = env("HOME"); !home.empty())
    return std::filesystem::path(home) / ".local" / "share" / "tamsu";
  return {};
}

}  // namespace tamsu::program
