/*
 * Runs the transcription of one session and picks its speech engine. transcribe_session resolves
 * the session folder, fills a pipeline context with the language, the stop token and two callbacks
 * (hint terms and engine choice), and lets the pipeline call them. select_session_engine makes the
 * engine choice alone, through the same helper, so both follow the same rules. Errors of the
 * transcribe library leave here as AppError.
 */
#include "tamsu/app/sessions/transcribe_session.hpp"

#include "tamsu/app/session_ids.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/transcript/vocabulary.hpp"

namespace tamsu::app {

AppError app_error_from_transcribe(const transcribe::TranscribeError& error) {
  using Kind = transcribe::TranscribeError::Kind;
  switch (error.kind) {
    case Kind::SessionNotFound:
      return AppError::session_not_found(error.text);
    case Kind::Io:
      return AppError::io(error.text);
    case Kind::ModelMissing:
      return AppError::model_missing(error.text);
    case Kind::Provider:
      return AppError::provider(error.text);
    case Kind::Config:
      // Config leaves the switch to share the last return, which also serves a value outside the
      // enumerators.
      break;
  }
  return AppError::config(error.text);
}

// Gathers attendee names first, then the words of the manifest's tags, and lets
// distinct_hint_terms drop repeats. Attendees OKR and Alice with a tag listing Kubernetes,
// kubernetes and OKR give OKR, Alice, Kubernetes.
std::vector<std::string> session_hint_terms(const std::filesystem::path& profile_dir,
                                            const records::SessionManifest& manifest) {
  std::vector<std::string> names;
  for (const records::Attendee& attendee : manifest.attendees)
    names.push_back(attendee.display_name);
  // Tags that cannot be read give no hint terms; the transcription goes on.
  auto tags = library::load_tags(profile_dir);
  return transcript::distinct_hint_terms(
      {names, transcript::tag_vocabulary_terms(tags ? tags->tags : std::vector<records::Tag>{},
                                               manifest.tag_ids)});
}

namespace {

transcribe::EngineChoice session_engine_choice(const records::MachineSettings& machine,
                                               const std::filesystem::path& models,
                                               const std::optional<std::string>& model,
                                               const std::vector<std::string>& hints,
                                               const TranscribePorts& ports) {
  transcribe::EngineChoice choice;
  // The installed models are asked for only when no model is named and the port is set; otherwise
  // the rows keep their default.
  if (!model && ports.model_rows) choice.rows = ports.model_rows(machine, models);
  choice.models_dir = models;
  choice.model_override = model;
  choice.hint_terms = hints;
  choice.transducer_loader = ports.transducer_loader;
  return choice;
}

}  // namespace

std::expected<transcribe::EngineHandle, AppError> select_session_engine(
    profile::AppState& state, const std::optional<std::string>& model,
    const std::vector<std::string>& hint_terms, const TranscribePorts& ports) {
  auto engine = transcribe::select_asr_engine(
      session_engine_choice(profile::current_machine_settings(state),
                            state.profile_dir() / "models", model, hint_terms, ports));
  if (!engine) return std::unexpected(app_error_from_transcribe(engine.error()));
  return *engine;
}

std::expected<std::uint64_t, AppError> transcribe_session(
    profile::AppState& state, const transcribe::TranscribeRequest& request,
    const transcribe::Progress& progress, const TranscribePorts& ports,
    const runtime::CancellationToken& stop) {
  auto folder = session_dir_for_id(state.profile_dir(), request.session_id);
  if (!folder) return std::unexpected(folder.error());
  // One copy of the settings serves the whole run, so language and engine agree even if the
  // settings change meanwhile.
  const records::MachineSettings machine = profile::current_machine_settings(state);
  const std::filesystem::path profile = state.profile_dir();
  const std::filesystem::path models = profile / "models";

  transcribe::PipelineContext context{*folder};
  context.cancel = stop;
  context.language = machine.asr.whisper.language;
  // The profile path is captured by value, so this callback does not depend on the locals here.
  context.hint_terms = [profile](const records::SessionManifest& manifest) {
    return session_hint_terms(profile, manifest);
  };
  // This callback refers to locals and to the caller's ports and token, so it must not be called
  // once this function has returned. Unlike select_session_engine, it also hands the stop token to
  // the engine choice.
  context.select_engine = [&](const std::optional<std::string>& model,
                              const std::vector<std::string>& hints) {
    transcribe::EngineChoice choice = session_engine_choice(machine, models, model, hints, ports);
    choice.cancel = stop;
    return transcribe::select_asr_engine(choice);
  };
  auto count = transcribe::run_transcribe_in_background(request, context, progress);
  if (!count) return std::unexpected(app_error_from_transcribe(count.error()));
  return *count;
}

}  // namespace tamsu::app
