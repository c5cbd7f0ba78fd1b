/*
 * Gathers what a first run needs to know about the AI and speech models, then acts on it: saves
 * the provider and speech model choices, and queues the downloads still needed. The facts are
 * computed once, before anything is changed, and both the decisions and the returned value rest on
 * that snapshot. Settings are saved before the queue is looked up, so the choices hold even when
 * no queue is running.
 */
#include "tamsu/app/models/first_run.hpp"

#include <fmt/format.h>

#include "lookups.hpp"
#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/models/asr_models.hpp"
#include "tamsu/models/builtin_model.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/settings_store.hpp"

namespace tamsu::app {
namespace {

using models_lookups::catalogue_of;
using models_lookups::queue_download;
using models_lookups::save_failed;

}  // namespace

models::ReadinessFacts compute_readiness_facts(ShellPort& shell) {
  models::ReadinessFacts facts;
  auto state = shell.states().get<profile::AppState>();
  if (!state) return facts;
  facts.profile_dir = state->profile_dir();
  const models::Catalogue& catalogue = catalogue_of(shell);
  const std::filesystem::path models_dir = state->profile_dir() / "models";
  auto builtin = shell.states().get<BuiltinModelState>();
  // A missing model state is treated like unsupported hardware. In both cases builtin_installed is
  // not looked up and keeps its default.
  if (!builtin || probe_builtin_model(*builtin) == models::ModelCapability::Unsupported) {
    facts.ai_blocked = std::string(models::kAiBlockedReason);
  } else {
    facts.builtin_installed = models::builtin_model_installed(catalogue, models_dir);
  }
  const auto overrides = models::model_dir_overrides();
  if (const auto* transducer = models::find_registry_entry(catalogue, models::kTransducerId)) {
    facts.transducer_ships = models::ships_with_program(*transducer, overrides);
    facts.transducer_installed =
        models::locate_installed_asr_model(catalogue, *transducer, models_dir, overrides)
            .has_value();
  }
  facts.speech = models::first_run_speech_model(catalogue, models_dir, overrides);
  return facts;
}

std::expected<models::ReadinessFacts, AppError> apply_first_run_models(ShellPort& shell) {
  const models::ReadinessFacts facts = compute_readiness_facts(shell);
  auto state = shell.states().get<profile::AppState>();
  if (!state) return facts;
  if (!facts.ai_blocked && facts.builtin_installed) {
    if (auto saved = profile::set_machine_ai_provider(*state, records::ProviderKind::Local);
        !saved) {
      return std::unexpected(save_failed(saved.error()));
    }
  }
  const models::Catalogue& catalogue = catalogue_of(shell);
  const models::FirstRunSpeechModel& speech = facts.speech;
  // Saved whether or not the model is on disk yet; the download that may be needed is queued
  // further down.
  if (auto saved = profile::set_active_speech_model(*state, speech.id); !saved) {
    return std::unexpected(save_failed(saved.error()));
  }
  // The shared pointer stays in scope to the end, which keeps the raw queue pointer below valid.
  auto running = models_lookups::running_queue(shell);
  models::DownloadQueue* queue = running.get();
  if (queue == nullptr) return facts;
  bool queued = false;
  // A download already pending is left alone, so calling this again while one runs doesn't queue
  // it twice.
  if (!speech.installed && speech.downloadable && !queue->is_download_pending(speech.id)) {
    if (auto done = queue_download(*queue, models::QueueKind::Asr, speech.id); !done) {
      return std::unexpected(done.error());
    }
    queued = true;
  }
  const auto* llm = models::find_llm_entry(catalogue, models::kBuiltinModelId);
  if (!facts.ai_blocked && !facts.builtin_installed && llm != nullptr &&
      models::downloadable(catalogue, *llm) &&
      !queue->is_download_pending(models::kBuiltinModelId)) {
    if (auto done = queue_download(*queue, models::QueueKind::Llm, models::kBuiltinModelId);
        !done) {
      return std::unexpected(done.error());
    }
    queued = true;
  }
  // One change event covers both downloads, and none is sent when nothing was queued.
  if (queued) queue->emit_download_queue_changed();
  return facts;
}

}  // namespace tamsu::app
