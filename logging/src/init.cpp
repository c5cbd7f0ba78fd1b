#include "tamsu/logging/init.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "format.hpp"
#include "output.hpp"

namespace tamsu::log {
namespace {

// Creates `dir` and its missing parents, each readable by the owner alone:
// the logs hold meeting titles and device names.
[[nodiscard]] std::expected<void, LoggingError> create_private_dirs(
    const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error == EEXIST) {
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      error = ENOTDIR;
    }
    return std::unexpected(LoggingError{
        fmt::format("create logs dir: {}: {}", partial.string(), std::strerror(error))});
  }
  return {};
}

}  // namespace

std::optional<std::string> read_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::expected<std::filesystem::path, LoggingError> init_logging(
    const std::filesystem::path& logs_dir, bool verbose) {
  if (logs_dir.empty()) return std::unexpected(LoggingError{"create logs dir: empty path"});
  if (auto made = create_private_dirs(logs_dir); !made) return std::unexpected(made.error());

  std::optional<std::string> host = read_host_name();
  std::string label = machine_label(host ? std::optional<std::string_view>(*host) : std::nullopt);
  const common::Clock& clock = common::real_clock();

  FileOutputOptions file;
  file.logs_dir = logs_dir;
  file.machine_label = label;
  file.verbose = verbose;
  file.clock = &clock;
  // Never destroyed: the logger stays for the whole process, and threads may
  // still log while it exits.
  auto* root = new RootOutput(std::move(file), STDERR_FILENO);
  if (!install_dispatch(root)) {
    delete root;
    return std::unexpected(LoggingError{"install logger: a logger is already installed"});
  }

  remove_old_log_files(logs_dir, clock.wall_now());
  return logs_dir / log_file_name(label, common::local_civil_now(clock));
}

}  // namespace tamsu::log
