#include "tamsu/app/models/models_commands.hpp"

#include <fmt/format.h>

#include "tamsu/models/download_queue.hpp"

namespace tamsu::app {
namespace {

AppError app_error_of(const models::QueueError& error) {
  return error.kind == models::QueueError::Kind::Io ? AppError::io(error.message)
                                                    : AppError::config(error.message);
}

// The queue, or the error of a program that has not started it.
std::expected<std::shared_ptr<models::DownloadQueue>, AppError> queue_of(CommandContext& ctx) {
  auto running = ctx.shell().states().get<DownloadQueueHandle>();
  if (!running || !running->queue)
    return std::unexpected(AppError::config("the download queue is not running"));
  return running->queue;
}

CommandResult enqueue(CommandContext& ctx) {
  auto kind = models::queue_kind_from_value(json::JsonValue(ctx.text("kind")));
  if (!kind) return std::unexpected(AppError::config(kind.error()));
  const std::string& id = ctx.text("id");
  if (*kind == models::QueueKind::Llm) {
    if (id != models::kBuiltinModelId) {
      return std::unexpected(AppError::config(fmt::format("unknown model {}", id)));
    }
    return std::unexpected(AppError::config(std::string(kBuiltinModelUnsupportedText)));
  }
  auto queue = queue_of(ctx);
  if (!queue) return std::unexpected(queue.error());
  if (auto queued = (*queue)->enqueue_download(*kind, id); !queued) {
    return std::unexpected(app_error_of(queued.error()));
  }
  (*queue)->emit_download_queue_changed();
  return JsonText{"null"};
}

CommandResult cancel(CommandContext& ctx) {
  auto queue = queue_of(ctx);
  if (!queue) return std::unexpected(queue.error());
  if (auto cancelled = (*queue)->cancel_download(ctx.text("id")); !cancelled) {
    return std::unexpected(app_error_of(cancelled.error()));
  }
  (*queue)->emit_download_queue_changed();
  return JsonText{"null"};
}

CommandResult retry(CommandContext& ctx) {
  auto queue = queue_of(ctx);
  if (!queue) return std::unexpected(queue.error());
  // The window thread never writes a file: the runner saves the change.
  if (auto retried = (*queue)->retry_download(ctx.text("id"), models::SaveMode::ByRunner);
      !retried) {
    return std::unexpected(app_error_of(retried.error()));
  }
  (*queue)->emit_download_queue_changed();
  return JsonText{"null"};
}

CommandResult status(CommandContext& ctx) {
  auto running = ctx.shell().states().get<DownloadQueueHandle>();
  if (!running || !running->queue) return JsonText{"[]"};
  return JsonText{models::status_rows_json(running->queue->queue_status_rows())};
}

}  // namespace

std::shared_ptr<models::DownloadQueue> start_download_queue(ShellPort& shell,
                                                            profile::AppState& state,
                                                            const models::Catalogue& catalogue) {
  if (auto running = shell.states().get<DownloadQueueHandle>()) return running->queue;
  models::QueueConfig config;
  config.queue_file = state.download_queue_path();
  config.models_dir = state.profile_dir() / "models";
  config.catalogue = &catalogue;
  config.installer = [&catalogue, models_dir = config.models_dir](
                         const models::QueueEntry& entry, const models::JobFlags& flags,
                         const models::StatusCallback& report) -> std::expected<void, std::string> {
    if (entry.kind == models::QueueKind::Llm) {
      return std::unexpected(std::string(kBuiltinModelUnsupportedText));
    }
    models::DownloaderOptions options;
    options.client.ca_file = catalogue.ca_file;
    return models::install_asr_model(catalogue, models_dir, entry.id, flags, report, options);
  };
  config.emit = [&shell](std::string_view event, const std::string& payload) {
    // A window that is gone misses the event; the queue goes on.
    (void)shell.emit_all(event, payload);
  };
  auto queue = std::make_shared<models::DownloadQueue>(std::move(config));
  shell.states().manage(std::make_shared<DownloadQueueHandle>(DownloadQueueHandle{queue}));
  queue->start();
  return queue;
}

std::vector<CommandDef> download_queue_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "download_queue_status",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = status,
      .reply = "QueueStatusRow[]",
  });
  rows.push_back(CommandDef{
      .name = "download_queue_enqueue",
      .mode = CommandMode::Async,
      .args = {{"kind", ArgType::Text}, {"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = enqueue,
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "download_queue_cancel",
      .mode = CommandMode::Async,
      .args = {{"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = cancel,
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "download_queue_retry",
      .mode = CommandMode::Sync,
      .args = {{"id", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = retry,
      .reply = "null",
  });
  return rows;
}

}  // namespace tamsu::app
