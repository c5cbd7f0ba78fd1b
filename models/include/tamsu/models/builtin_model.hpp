// The built-in language model's files and worker as this machine holds
// them: where its shards and staged download lie, whether it is installed,
// where the worker program `tamsu-llm` is, and the capability probe, which
// runs the worker once with "--probe" and judges its report.
//
//   auto worker = builtin_worker_path(std::nullopt);     // beside the program
//   auto probed = run_capability_probe({.program = *worker});
//   if (probed && probed->capability == ModelCapability::Fast) ...
//
// The probe runs through the one child runner: the worker is killed and
// reaped at the deadline, and no thread is left reading its pipes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/models/catalogue.hpp"
#include "tamsu/records/compute_probe.hpp"

namespace tamsu::models {

enum class ModelCapability { Fast, Unsupported };

// "fast", "unsupported": the JSON form.
std::string_view capability_name(ModelCapability capability);
// "Fast", "Unsupported": the log form.
std::string_view capability_log_name(ModelCapability capability);
// "Fast on this machine." or kNeedsGraphicsCardText.
std::string_view capability_line(ModelCapability capability);

inline constexpr std::string_view kNeedsGraphicsCardText =
    "Needs a graphics card with 6 GB of memory or more.";
inline constexpr std::string_view kWorkerFileName = "tamsu-llm";
// Decimal: 6 GB, not 6 GiB.
inline constexpr std::uint64_t kGraphicsMemoryFloor = 6000000000;
inline constexpr std::uint32_t kBuiltinContextTokens = 20480;

// Fast when some device of kind "gpu" (exactly) has at least
// kGraphicsMemoryFloor bytes of its own; the machine's memory and the back
// end play no part.
ModelCapability probe_verdict(const records::ComputeProbe& report);
// Each device as "{kind} {name} {backend} {memory_bytes}", "; " between
// them, in brackets: for the probe's log line.
std::string describe_devices(const records::ComputeProbe& report);

// The models folder's "llm" folder.
std::filesystem::path llm_models_dir(const std::filesystem::path& models_dir);
// "llm/{id}.staging": the download being assembled.
std::filesystem::path builtin_staging_dir(const std::filesystem::path& models_dir);
// The first shard, which the worker is given; none without an llm row.
std::optional<std::filesystem::path> builtin_model_file(const Catalogue& catalogue,
                                                        const std::filesystem::path& models_dir);
// Every shard there at its size, with the marker of a finished download.
bool builtin_model_installed(const Catalogue& catalogue, const std::filesystem::path& models_dir);
// The regular files directly in the staging folder, in bytes; 0 without it.
std::uint64_t builtin_partial_bytes(const std::filesystem::path& models_dir);

// `tamsu-llm` in the executable's folder, which must be a regular file
// (links followed): "app binary has no parent dir", "built-in model worker
// missing at {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> worker_beside(
    const std::filesystem::path& executable);
// `override_path` as it is when given (only the test program gives one);
// else the worker beside the running executable ("current exe: {}").
[[nodiscard]] std::expected<std::filesystem::path, std::string> builtin_worker_path(
    const std::optional<std::filesystem::path>& override_path);

struct ProbeOptions {
  std::filesystem::path program;
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  // When it turns true the probe is killed (the program's exit).
  const std::atomic<bool>* cancel = nullptr;
};

struct ProbeResult {
  ModelCapability capability = ModelCapability::Unsupported;
  records::ComputeProbe report;
};

// Runs `program --probe` (input from the null device) and reads the first
// non-blank line of its output as the report. Fails with "probe: {}" (it
// did not start), "probe gave up after {} s" (killed at the deadline),
// "probe stopped" (killed when `cancel` turned true),
// "probe exited {}: {}" (its status and error output), "probe printed
// nothing", or "probe output: {}" (the reader's error).
[[nodiscard]] std::expected<ProbeResult, std::string> run_capability_probe(
    const ProbeOptions& options);

}  // namespace tamsu::models
