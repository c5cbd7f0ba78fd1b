/*
 * Answers the pages' commands for models: queueing, cancelling and retrying downloads, listing
 * speech models, choosing one, and deleting one or the built-in model. A handler looks up what it
 * shares with the others (the queue, the profile, the built-in model's state) in the shell, hands
 * the work to the models or profile layer, turns a failure into an AppError and then announces the
 * new state. start_download_queue builds the queue behind these handlers, and its callbacks
 * announce through the same helpers when a job ends. Until it has run, cancel and retry are
 * refused and so is queueing a speech model, while the status answers with an empty list. The row
 * functions at the end bind handlers to command names, wrapping those that change something in
 * writes_profile.
 */
#include "tamsu/app/models/models_commands.hpp"

#include <fmt/format.h>

#include "lookups.hpp"
#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/asr_models.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/settings_store.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using models_lookups::app_error_of;
using models_lookups::catalogue_of;
using models_lookups::models_dir_of;
using models_lookups::running_queue;

constexpr std::string_view kTarget = "tamsu::app::models";

// The queue, or the error of a program that has not started it.
std::expected<std::shared_ptr<models::DownloadQueue>, AppError> queue_of(CommandContext& ctx) {
  auto queue = running_queue(ctx.shell());
  if (!queue) return std::unexpected(AppError::config("the download queue is not running"));
  return queue;
}

// Does nothing where no built-in model state is managed, so cancel, retry and the queue's
// job_ended can call it without a check.
void announce_builtin(ShellPort& shell) {
  if (auto builtin = shell.states().get<BuiltinModelState>()) {
    announce_builtin_model_status(*builtin);
  }
}

void announce_speech_models(ShellPort& shell) {
  if (auto speech = shell.states().get<SpeechModels>()) speech->announce();
}

// Splits by kind. The built-in model is requested through its own state, any other kind through
// the queue and its catalogue. The kind is parsed first, so a wrong one is refused before the id
// or the queue matters.
CommandResult enqueue(CommandContext& ctx) {
  auto kind = models::queue_kind_from_value(json::JsonValue(ctx.text("kind")));
  if (!kind) return std::unexpected(AppError::config(kind.error()));
  const std::string& id = ctx.text("id");
  // Kept unchecked for now: the branch for the built-in model uses the queue only to emit, so a
  // missing queue becomes an error only after that branch.
  auto queue = queue_of(ctx);
  if (*kind == models::QueueKind::Llm) {
    // This kind has one valid id. For example, kind "llm" with id "ggml-tiny.bin" ends here as
    // "unknown model ggml-tiny.bin", although the catalogue may know that id under another kind.
    if (id != models::kBuiltinModelId) {
      return std::unexpected(AppError::config(fmt::format("unknown model {}", echo_argument(id))));
    }
    auto builtin = ctx.shell().states().get<BuiltinModelState>();
    if (!builtin) return std::unexpected(builtin_unsupported_error());
    if (auto requested = request_builtin_model_download(*builtin); !requested) {
      return std::unexpected(requested.error());
    }
    if (queue) (*queue)->emit_download_queue_changed();
    announce_builtin_model_status(*builtin);
    return JsonText{"null"};
  }
  if (!queue) return std::unexpected(queue.error());
  // Its error is passed on as it is, while cancel and retry first have to convert theirs with
  // app_error_of.
  if (auto queued = models_lookups::queue_download(**queue, *kind, id); !queued) {
    return std::unexpected(queued.error());
  }
  (*queue)->emit_download_queue_changed();
  return JsonText{"null"};
}

// The id is not looked up in the catalogue here. An id the queue does not hold succeeds, and the
// pages still get a fresh view of the queue.
CommandResult cancel(CommandContext& ctx) {
  auto queue = queue_of(ctx);
  if (!queue) return std::unexpected(queue.error());
  const std::string& id = ctx.text("id");
  if (auto cancelled = (*queue)->cancel_download(id); !cancelled) {
    return std::unexpected(app_error_of(cancelled.error()));
  }
  (*queue)->emit_download_queue_changed();
  // The built-in model has a status of its own beside its row in the queue, so this id needs a
  // second announcement.
  if (id == models::kBuiltinModelId) announce_builtin(ctx.shell());
  return JsonText{"null"};
}

// Works like cancel but is registered as Sync, which is why it must pass a save mode that leaves
// the file to the runner.
CommandResult retry(CommandContext& ctx) {
  auto queue = queue_of(ctx);
  if (!queue) return std::unexpected(queue.error());
  const std::string& id = ctx.text("id");
  // The window thread never writes a file: the runner saves the change.
  if (auto retried = (*queue)->retry_download(id, models::SaveMode::ByRunner); !retried) {
    return std::unexpected(app_error_of(retried.error()));
  }
  (*queue)->emit_download_queue_changed();
  if (id == models::kBuiltinModelId) announce_builtin(ctx.shell());
  return JsonText{"null"};
}

// No queue reads as an empty one, so a page may ask before start_download_queue has run and gets
// "[]" instead of an error.
CommandResult status(CommandContext& ctx) {
  auto queue = running_queue(ctx.shell());
  if (!queue) return JsonText{"[]"};
  return JsonText{models::status_rows_json(queue->queue_status_rows())};
}

// Uses the same builder as the models:changed event, so a page gets the same rows whether it asks
// or listens.
CommandResult list_models(CommandContext& ctx) {
  return JsonText{asr_model_rows_now(*ctx.state<profile::AppState>(), catalogue_of(ctx.shell()))};
}

// Checks, saves, then announces. A refusal or a failed save returns before the announcement, so
// the pages are not told of a choice that was not stored.
CommandResult set_active(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  const std::string& id = ctx.text("id");
  // The check takes the models folder and the folder overrides as well as the catalogue, because a
  // known id is not enough: a model that is not installed is refused too.
  if (auto usable = models::check_selectable_asr_model(
          catalogue_of(ctx.shell()), id, models_dir_of(*state), models::model_dir_overrides());
      !usable) {
    return std::unexpected(app_error_of(usable.error()));
  }
  if (auto saved = profile::set_active_speech_model(*state, id); !saved) {
    return std::unexpected(AppError::io(saved.error().display()));
  }
  announce_speech_models(ctx.shell());
  return JsonText{"null"};
}

// Gathers what the models layer needs for a deletion, which leaves the settings and the queue
// reachable from there without that layer knowing the shell.
CommandResult delete_model(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  auto queue = running_queue(ctx.shell());
  models::AsrModelDeletion deletion;
  deletion.catalogue = &catalogue_of(ctx.shell());
  deletion.models_dir = models_dir_of(*state);
  deletion.overrides = models::model_dir_overrides();
  // A borrowed pointer, null when no queue runs. The local shared pointer keeps the queue alive
  // until this handler returns.
  deletion.queue = queue.get();
  // A callback rather than a value, so the deletion sees the setting as it is when it asks. Both
  // callbacks hold their own share of the state.
  deletion.active = [state] { return profile::current_machine_settings(*state).asr.active; };
  deletion.clear_active = [state]() -> std::expected<void, std::string> {
    auto cleared = profile::clear_active_speech_model(*state);
    if (!cleared) return std::unexpected(cleared.error().display());
    return {};
  };
  if (auto deleted = models::delete_asr_model(deletion, ctx.text("id")); !deleted) {
    return std::unexpected(app_error_of(deleted.error()));
  }
  // The queue's view goes out before the list of models, an order the tests check.
  if (queue) queue->emit_download_queue_changed();
  announce_speech_models(ctx.shell());
  return JsonText{"null"};
}

CommandResult builtin_status(CommandContext& ctx) {
  auto builtin = ctx.shell().states().get<BuiltinModelState>();
  if (!builtin) return std::unexpected(AppError::config("the built-in model is not set up"));
  return JsonText{builtin_model_status_json(collect_builtin_model_status(*builtin))};
}

CommandResult builtin_delete(CommandContext& ctx) {
  auto builtin = ctx.shell().states().get<BuiltinModelState>();
  if (!builtin) return std::unexpected(AppError::config("the built-in model is not set up"));
  auto deleted = delete_builtin_model(*builtin);
  // Whatever the deletion left, the pages see it as it is now.
  if (auto queue = running_queue(ctx.shell())) queue->emit_download_queue_changed();
  announce_builtin_model_status(*builtin);
  // Tested only after both announcements, so an early return cannot skip them.
  if (!deleted) return std::unexpected(deleted.error());
  // A warning does not turn the deletion into a failure: it goes to the log and the page still
  // gets "null".
  if (deleted->warning) {
    TAMSU_WARN(kTarget, "built-in model deleted: {}", *deleted->warning);
  }
  return JsonText{"null"};
}

// Keeps each row below to one call. The name, the state names and the reply arrive as views, and
// the rows here pass literals, which live as long as the program.
CommandDef models_row(std::string_view name, CommandMode mode, std::vector<ArgSpec> args,
                      std::vector<std::string_view> states, bool plain_errors,
                      CommandHandler handler, std::string_view reply) {
  return CommandDef{
      .name = name,
      .mode = mode,
      .args = std::move(args),
      .states = std::move(states),
      .plain_errors = plain_errors,
      .handler = std::move(handler),
      .reply = reply,
  };
}

}  // namespace

// The announcer's function reads the profile and builds the list when it runs, not when announce()
// is called, so a late run still sends the current rows. It holds the shell by reference and this
// object by pointer: stop the announcer before either goes away.
SpeechModels::SpeechModels(ShellPort& shell, const models::Catalogue& catalogue)
    : catalogue_(catalogue), announcer_("tamsu-models-ev", [&shell, this] {
        auto state = shell.states().get<profile::AppState>();
        if (!state) return;
        if (auto sent = shell.emit_all("models:changed", asr_model_rows_now(*state, catalogue_));
            !sent) {
          TAMSU_WARN(kTarget, "asr models: change not emitted: {}", sent.error().message);
        }
      }) {}

// Reads the active choice and the folders afresh on each call and keeps nothing, so the result is
// only as current as the moment of the call.
std::string asr_model_rows_now(profile::AppState& state, const models::Catalogue& catalogue) {
  return models::asr_model_rows_json(
      models::list_asr_model_rows(catalogue, profile::current_machine_settings(state).asr.active,
                                  models_dir_of(state), models::model_dir_overrides()));
}

// Can be called again: a running queue is returned unchanged and the other arguments are then
// ignored. The queue's callbacks keep references to the shell and the catalogue, so both must
// outlive it.
std::shared_ptr<models::DownloadQueue> start_download_queue(ShellPort& shell,
                                                            profile::AppState& state,
                                                            const models::Catalogue& catalogue) {
  if (auto running = running_queue(shell)) return running;
  models::QueueConfig config;
  config.queue_file = state.download_queue_path();
  config.models_dir = models_dir_of(state);
  config.catalogue = &catalogue;
  // Without a value in the catalogue the delay that QueueConfig starts with stays in force.
  if (catalogue.retry_delay) config.retry_delay = *catalogue.retry_delay;
  // A job started after a move closed the gate would install into the
  // folder left behind.
  config.writer_gate = &common::profile_writer_gate();
  // Picks the installer by kind: the built-in model, a set of models, or else a speech model. The
  // folder is copied into the function because config is moved into the queue below; it stays the
  // one found at the start.
  config.installer = [&shell, &catalogue, models_dir = config.models_dir](
                         const models::QueueEntry& entry, const models::JobFlags& flags,
                         const models::StatusCallback& report) -> std::expected<void, std::string> {
    if (entry.kind == models::QueueKind::Llm) {
      auto builtin = shell.states().get<BuiltinModelState>();
      if (!builtin) return std::unexpected(builtin_unsupported_error().text);
      return install_builtin_model(*builtin, flags, report);
    }
    models::DownloaderOptions options;
    options.client.ca_file = catalogue.ca_file;
    if (models::is_model_set_kind(entry.kind)) {
      return models::install_model_set(catalogue, models_dir, entry.id, flags, report, options);
    }
    return models::install_asr_model(catalogue, models_dir, entry.id, flags, report, options);
  };
  config.emit = [&shell](std::string_view event, const std::string& payload) {
    // A window that is gone misses the event; the queue goes on.
    (void)shell.emit_all(event, payload);
  };
  // The built-in model announces its status and a speech model the list. The end of a job for a
  // model set announces neither.
  config.job_ended = [&shell](models::QueueKind kind) {
    if (kind == models::QueueKind::Llm) {
      announce_builtin(shell);
    } else if (!models::is_model_set_kind(kind)) {
      announce_speech_models(shell);
    }
  };
  auto queue = std::make_shared<models::DownloadQueue>(std::move(config));
  // Registered before the start, so a command or callback that looks the queue up while jobs run
  // finds it.
  shell.states().manage(std::make_shared<DownloadQueueHandle>(DownloadQueueHandle{queue}));
  queue->start();
  return queue;
}

// The rows that write the models folder, the download queue or this
// machine's choice of model: never while the profile moves.
constexpr std::string_view kChangingModels =
    "a model is being changed \u2014 wait until it is done";

// The status only reads, so it is not wrapped in writes_profile. The other three change the queue
// and are.
std::vector<CommandDef> download_queue_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(models_row("download_queue_status", CommandMode::Sync, {}, {"AppState"}, true,
                            status, "QueueStatusRow[]"));
  rows.push_back(models_row("download_queue_enqueue", CommandMode::Async,
                            {{"kind", ArgType::Text}, {"id", ArgType::Text}}, {"AppState"}, false,
                            writes_profile(kChangingModels, enqueue), "null"));
  rows.push_back(models_row("download_queue_cancel", CommandMode::Async, {{"id", ArgType::Text}},
                            {"AppState"}, false, writes_profile(kChangingModels, cancel), "null"));
  rows.push_back(models_row("download_queue_retry", CommandMode::Sync, {{"id", ArgType::Text}},
                            {"AppState"}, false, writes_profile(kChangingModels, retry), "null"));
  return rows;
}

// Listing is left unwrapped because it writes nothing. Choosing and deleting share the refusal
// text of the queue's commands.
std::vector<CommandDef> speech_model_command_rows() {
  std::vector<CommandDef> rows;
  // Each looks at the model folders or writes the settings: off the window
  // thread.
  rows.push_back(models_row("list_asr_models", CommandMode::Async, {}, {"AppState"}, false,
                            list_models, "AsrModelRow[]"));
  rows.push_back(models_row("set_active_asr_model", CommandMode::Async, {{"id", ArgType::Text}},
                            {"AppState"}, false, writes_profile(kChangingModels, set_active),
                            "null"));
  rows.push_back(models_row("delete_asr_model", CommandMode::Async, {{"id", ArgType::Text}},
                            {"AppState"}, false, writes_profile(kChangingModels, delete_model),
                            "null"));
  return rows;
}

// The status handler needs only the built-in model's state, so its row names no AppState.
std::vector<CommandDef> builtin_model_command_rows() {
  std::vector<CommandDef> rows;
  // The first status may wait for the capability probe.
  rows.push_back(models_row("builtin_model_status", CommandMode::Async, {}, {}, false,
                            builtin_status, "BuiltinModelStatus"));
  rows.push_back(models_row("builtin_model_delete", CommandMode::Async, {}, {"AppState"}, false,
                            writes_profile(kChangingModels, builtin_delete), "null"));
  return rows;
}

}  // namespace tamsu::app
