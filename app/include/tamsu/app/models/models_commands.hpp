// The models as the program runs them: the download queue made on the
// profile's queue file and models folder, its events sent through the
// shell, and the commands of the queue (`download_queue_status`,
// `download_queue_enqueue`, `download_queue_cancel`, `download_queue_retry`),
// of the speech models (`list_asr_models`, `set_active_asr_model`,
// `delete_asr_model`) and of the built-in model (`builtin_model_status`,
// `builtin_model_delete`). The file work is the models library's; these
// rows adapt it.
#pragma once

#include <memory>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/models/announcer.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::models {
class DownloadQueue;
}

namespace tamsu::app {

// The running download queue (state "DownloadQueue"), registered by the
// set-up step that starts it.
struct DownloadQueueHandle {
  static constexpr std::string_view state_name = "DownloadQueue";
  std::shared_ptr<models::DownloadQueue> queue;
};

// The program's speech-model catalogue and the announcer of
// "models:changed", whose payload is `list_asr_models`' answer as it is
// when the announcement runs (state "SpeechModels").
class SpeechModels {
 public:
  static constexpr std::string_view state_name = "SpeechModels";
  // `catalogue` must outlive the state.
  SpeechModels(ShellPort& shell, const models::Catalogue& catalogue);

  const models::Catalogue& catalogue() const { return catalogue_; }
  void announce() { announcer_.poke(); }
  SerialAnnouncer& announcer() { return announcer_; }

 private:
  const models::Catalogue& catalogue_;
  SerialAnnouncer announcer_;
};

// The rows `list_asr_models` answers with, as compact JSON.
std::string asr_model_rows_now(profile::AppState& state, const models::Catalogue& catalogue);

// Makes the queue on `state`'s profile, registers it in the shell's states,
// loads its file, announces the view and starts the runner. Its jobs of
// the built-in model run through the registered BuiltinModelState, and a
// job that ended announces the models of its kind. Called once at start-up;
// a second call returns the queue already running. The caller stops the
// queue (`DownloadQueue::stop`) before the shell goes, since the runner
// emits through it. `catalogue` must outlive the queue.
std::shared_ptr<models::DownloadQueue> start_download_queue(
    ShellPort& shell, profile::AppState& state,
    const models::Catalogue& catalogue = models::compiled_catalogue());

std::vector<CommandDef> download_queue_command_rows();
std::vector<CommandDef> speech_model_command_rows();
std::vector<CommandDef> builtin_model_command_rows();

}  // namespace tamsu::app
