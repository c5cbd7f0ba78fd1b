/*
 * Carries the assistant's session-file reads and writes through the sealing layer and turns that
 * layer's failures into the assistant's own errors. One process-wide hook, shared by its setter
 * and summary_step, lets a test run code at named points of a summary job.
 */
#include "session_files.hpp"

#include <vector>

#include "summary_testing.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/notes.hpp"

namespace tamsu::assistant {
namespace {

// Built at the first call and handed out by reference, so the setter replaces the very object that
// summary_step calls.
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

namespace testing {
void set_summary_step_hook(std::function<void(std::string_view)> hook) {
  step_hook() = std::move(hook);
}
}  // namespace testing

recording::SessionLock lock_summary_files(const std::filesystem::path& folder) {
  return recording::lock_manifest(folder);
}

void summary_step(std::string_view step) {
  // With an empty hook, the state until a test sets one, a step does nothing.
  if (step_hook()) step_hook()(step);
}

Result<void> require_folder_key(sealfile::SealingState& sealing,
                                const std::filesystem::path& folder) {
  if (auto keyed = sessions::require_session_key(sealing, folder); !keyed)
    return std::unexpected(AssistantError::from_session(keyed.error()));
  return {};
}

std::expected<std::optional<std::string>, syncsafe::IoError> read_session_text(
    const std::filesystem::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    // A missing file is a normal answer, a successful result holding nullopt; other failures stay
    // errors. Callers therefore test the expected first and the optional inside it second.
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  return std::string(bytes->begin(), bytes->end());
}

Result<void> write_session_text(const std::filesystem::path& path, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (auto written = sealfile::write_session_bytes(path, std::move(bytes)); !written)
    return std::unexpected(AssistantError::from_io(written.error()));
  return {};
}

std::int64_t now_unix_seconds(const profile::AppState& state) {
  return static_cast<std::int64_t>(common::unix_now_secs(state.clock()));
}

}  // namespace tamsu::assistant
