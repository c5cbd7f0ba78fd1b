// What the models folder's files look up in the shell's states, and the
// errors they share.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::app::models_lookups {

inline std::filesystem::path models_dir_of(const profile::AppState& state) {
  return state.profile_dir() / "models";
}

// The program's catalogue; the compiled one before the state is there.
inline const models::Catalogue& catalogue_of(ShellPort& shell) {
  auto speech = shell.states().get<SpeechModels>();
  return speech ? speech->catalogue() : models::compiled_catalogue();
}

inline std::shared_ptr<models::DownloadQueue> running_queue(ShellPort& shell) {
  auto running = shell.states().get<DownloadQueueHandle>();
  return running ? running->queue : nullptr;
}

inline AppError app_error_of(const models::QueueError& error) {
  return error.kind == models::QueueError::Kind::Io ? AppError::io(error.message)
                                                    : AppError::config(error.message);
}

// Queues a download of the id, or gives an entry of it that used up its
// attempts fresh ones: queueing alone leaves such an entry failed, so
// nothing would download while the caller is told it was queued.
inline std::expected<void, AppError> queue_download(models::DownloadQueue& queue,
                                                    models::QueueKind kind, std::string_view id) {
  if (auto queued = queue.enqueue_download(kind, id); !queued) {
    return std::unexpected(app_error_of(queued.error()));
  }
  if (queue.is_download_pending(id)) return {};
  if (auto retried = queue.retry_download(id); !retried) {
    return std::unexpected(app_error_of(retried.error()));
  }
  return {};
}

inline AppError save_failed(const syncsafe::IoError& error) {
  return AppError::io(fmt::format("save settings: {}", error.display()));
}

}  // namespace tamsu::app::models_lookups
