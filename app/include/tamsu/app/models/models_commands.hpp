// The model download queue as the program runs it: the queue made on the
// profile's queue file and models folder, its events sent through the
// shell, and the four commands the interface manages downloads with
// (`download_queue_status`, `download_queue_enqueue`, `download_queue_cancel`,
// `download_queue_retry`).
#pragma once

#include <memory>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/machine_settings.hpp"

namespace tamsu::models {
class DownloadQueue;
}

namespace tamsu::app {

// "This computer can't run the built-in model. Needs a graphics card with
// 6 GB of memory or more.": the built-in model's installer is not part of
// this program yet.
inline constexpr std::string_view kBuiltinModelUnsupportedText =
    "This computer can't run the built-in model. Needs a graphics card with 6 GB of memory or "
    "more.";

// The running download queue (state "DownloadQueue"), registered by the
// set-up step that starts it.
struct DownloadQueueHandle {
  static constexpr std::string_view state_name = "DownloadQueue";
  std::shared_ptr<models::DownloadQueue> queue;
};

// Makes the queue on `state`'s profile, registers it in the shell's states,
// loads its file, announces the view and starts the runner. Called once at
// start-up; a second call returns the queue already running. The caller
// stops the queue (`DownloadQueue::stop`) before the shell goes, since the
// runner emits through it. `catalogue` must outlive the queue.
std::shared_ptr<models::DownloadQueue> start_download_queue(
    ShellPort& shell, profile::AppState& state,
    const models::Catalogue& catalogue = models::compiled_catalogue());

std::vector<CommandDef> download_queue_command_rows();

}  // namespace tamsu::app
