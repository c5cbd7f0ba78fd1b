#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#if TAMSU_WITH_WHISPER
#include "tamsu/providers-local/speech.hpp"
#endif

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Until the profile subsystem resolves the profile properly: the variable the
// user sets, else the XDG data folder.
std::filesystem::path profile_dir() {
  if (std::string dir = env("TAMSU_PROFILE_DIR"); !dir.empty()) return dir;
  if (std::string data = env("XDG_DATA_HOME"); !data.empty())
    return std::filesystem::path(data) / "tamsu";
  if (std::string home = env("HOME"); !home.empty())
    return std::filesystem::path(home) / ".local" / "share" / "tamsu";
  return {};
}

}  // namespace

int main() {
  std::filesystem::path profile = profile_dir();
  const bool verbose = false;
  auto log_file = tamsu::log::init_logging(profile.empty() ? profile : profile / "logs", verbose);
  if (!log_file) {
    std::fprintf(stderr, "logging init failed: %s\n", log_file.error().text.c_str());
  } else {
    TAMSU_INFO("tamsu_app", "tamsu {} ({})", tamsu::common::program_version(),
               tamsu::common::build_commit());
    TAMSU_INFO("tamsu_app", "tamsu profile: {}", profile.string());
    TAMSU_INFO("tamsu_app", "logging: file={} level={} verbose={}", log_file->string(), "Off",
               verbose);
#if TAMSU_WITH_WHISPER
    tamsu::providers_local::install_whisper_log_hooks();
#endif
  }
  const std::string_view version = tamsu::common::program_version();
  std::printf("Tamsu %.*s\n", static_cast<int>(version.size()), version.data());
  return 0;
}
