/*
 * Decides whether this machine can run the built-in language model, and finds that model's files
 * and its worker program. The capability check runs the worker with one argument, takes the first
 * non-blank line it prints as a device report and turns that into a verdict. The file helpers
 * derive their paths from the models directory and leave the row lookup and presence checks to the
 * catalogue functions. No state is kept between calls, so each answer reflects the disk or the
 * child process at that moment.
 */
#include "tamsu/models/builtin_model.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

// 30000 ms is "30", 200 ms "0.2": the deadline as its message shows it.
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  // The remainder is padded to three digits so that 50 ms becomes "0.050" and then "0.05";
  // unpadded it would read "0.50". The trimming loop stops at a non-zero digit, which must exist
  // because whole seconds returned above.
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

// The platform's words for how a process ended.
std::string status_text(const common::ExitStatus& status) {
  // The same `code` field is an exit code or a signal number, depending on how the process ended.
  if (status.exited) return fmt::format("exit status: {}", status.code);
  return fmt::format("signal: {}", status.code);
}

}  // namespace

std::string_view capability_name(ModelCapability capability) {
  return capability == ModelCapability::Fast ? "fast" : "unsupported";
}

std::string_view capability_log_name(ModelCapability capability) {
  return capability == ModelCapability::Fast ? "Fast" : "Unsupported";
}

std::string_view capability_line(ModelCapability capability) {
  return capability == ModelCapability::Fast ? "Fast on this machine." : kNeedsGraphicsCardText;
}

ModelCapability probe_verdict(const records::ComputeProbe& report) {
  for (const auto& device : report.devices) {
    // One device that meets both conditions is enough, and a report with no devices gives
    // Unsupported. The kind is compared exactly, so "GPU" does not count, and memory equal to the
    // floor does.
    if (device.kind == "gpu" && device.memory_bytes >= kGraphicsMemoryFloor) {
      return ModelCapability::Fast;
    }
  }
  return ModelCapability::Unsupported;
}

std::string describe_devices(const records::ComputeProbe& report) {
  std::string out = "[";
  for (const auto& device : report.devices) {
    // The text starts as "[", so a length above 1 means a device was already written and a
    // separator is due. With no devices the result is "[]".
    if (out.size() > 1) out += "; ";
    out +=
        fmt::format("{} {} {} {}", device.kind, device.name, device.backend, device.memory_bytes);
  }
  return out + "]";
}

fs::path llm_models_dir(const fs::path& models_dir) { return models_dir / "llm"; }

// The staging folder lies beside the model's own folder, not inside it, so half-fetched shards are
// not seen by the installed check.
fs::path builtin_staging_dir(const fs::path& models_dir) {
  return llm_models_dir(models_dir) / fmt::format("{}.staging", kBuiltinModelId);
}

std::optional<fs::path> builtin_model_file(const Catalogue& catalogue, const fs::path& models_dir) {
  const ModelRegistryEntry* row = find_llm_entry(catalogue, kBuiltinModelId);
  if (row == nullptr) return std::nullopt;
  // This is the path of the first shard, worked out from the row alone. A value here does not mean
  // that the file exists.
  return model_install_path(*row, llm_models_dir(models_dir));
}

bool builtin_model_installed(const Catalogue& catalogue, const fs::path& models_dir) {
  const ModelRegistryEntry* row = find_llm_entry(catalogue, kBuiltinModelId);
  if (row == nullptr) return false;
  // A disk error counts as not installed, the same as an incomplete set of files.
  auto checked = check_model_files(*row, llm_models_dir(models_dir));
  // The marker lies in the model's folder, so the folder is passed here. The install path of a
  // language model is its first shard, and a marker looked up under that would not be found.
  return checked && *checked == FilesCheck::Complete &&
         verified_marker_matches(*row, llm_models_dir(models_dir) / row->id);
}

std::uint64_t builtin_partial_bytes(const fs::path& models_dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A staging folder that can't be opened, as before a first download, counts as zero bytes.
  fs::directory_iterator it(builtin_staging_dir(models_dir), ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    // Links are not followed and subfolders are not entered. A file that vanishes between the
    // listing and this call, for example when a download finishes, is skipped.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

std::expected<fs::path, std::string> worker_beside(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // A bare name such as "tamsu" has no folder part, and joining the worker's name to that would
  // search the current directory.
  if (folder.empty()) return std::unexpected(std::string("app binary has no parent dir"));
  const fs::path worker = folder / kWorkerFileName;
  struct stat info {};
  // Unlike the count above, this follows links, so a link to a real worker file is accepted. The
  // path returned is that of the link, not of its target.
  if (::stat(worker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("built-in model worker missing at {}", worker.string()));
  }
  return worker;
}

std::expected<fs::path, std::string> builtin_worker_path(
    const std::optional<fs::path>& override_path) {
  // An override is returned as given, without a look at the disk. If nothing is there, the probe
  // reports it when it tries to start the program.
  if (override_path) return *override_path;
  std::error_code ec;
  // On Linux this link leads to the running program's own file, whatever the current directory is
  // or however the program was started.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("current exe: {}", ec.message()));
  return worker_beside(executable);
}

// Failures are told apart in order: the run itself (cancelled, timed out, not started), then the
// exit status, then the output. A report is therefore not read from a worker that failed, even if
// it printed one.
std::expected<ProbeResult, std::string> run_capability_probe(const ProbeOptions& options) {
  common::ChildCommand command{.program = options.program.string(), .args = {"--probe"}};
  auto ran = common::run_child(command, options.deadline, options.cancel);
  if (!ran) {
    if (ran.error().kind == common::ChildErrorKind::Cancelled) {
      return std::unexpected(std::string("probe stopped"));
    }
    if (ran.error().kind == common::ChildErrorKind::TimedOut) {
      return std::unexpected(
          fmt::format("probe gave up after {} s", seconds_text(options.deadline)));
    }
    return std::unexpected(fmt::format("probe: {}", ran.error().display()));
  }
  if (!ran->status.success()) {
    return std::unexpected(fmt::format("probe exited {}: {}", status_text(ran->status),
                                       common::utf8_lossy(ran->stderr_bytes)));
  }
  // `first` is a view into this string, so the string has to live until the report has been read.
  const std::string output = common::utf8_lossy(ran->stdout_bytes);
  std::optional<std::string_view> first;
  // Returning true asks for the next line and false stops. Text after the first non-blank line is
  // ignored, while a banner before the report becomes that line and fails to parse.
  common::for_each_line(output, [&](std::string_view line, bool) {
    if (common::trim_white_space(line).empty()) return true;
    first = line;
    return false;
  });
  if (!first) return std::unexpected(std::string("probe printed nothing"));
  auto report = records::read_compute_probe(*first);
  if (!report) return std::unexpected(fmt::format("probe output: {}", report.error().to_string()));
  // Braces evaluate their parts from left to right, so the verdict is taken before the report is
  // moved away. Swapping the two would judge an emptied report.
  return ProbeResult{probe_verdict(*report), std::move(*report)};
}

}  // namespace tamsu::models
