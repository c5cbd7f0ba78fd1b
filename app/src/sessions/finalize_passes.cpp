#include "tamsu/app/sessions/finalize_passes.hpp"

#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sessions/live_promotion.hpp"

namespace tamsu::app {

void put_finalize_passes(profile::AppState& app, finalize::FinalizeServices& services,
                         const TranscribePorts& ports, const runtime::CancellationToken& stop) {
  services.transcribe = [&app, ports, stop](const std::string& id,
                                            const finalize::TranscribeProgress& progress)
      -> std::expected<std::uint64_t, finalize::StepError> {
    auto count = transcribe_session(app, {id, std::nullopt, true}, progress, ports, stop);
    if (!count) return std::unexpected(fmt_app_error(count.error()));
    return *count;
  };
  // The same rows the pass would pick its engine from: none, and a session
  // without a transcript is finished audio-only.
  services.has_speech_model = [&app, ports] {
    return !ports.model_rows ||
           !ports.model_rows(profile::current_machine_settings(app), app.profile_dir() / "models")
                .empty();
  };
  services.patch_gaps =
      [&app, ports](
          const std::filesystem::path& dir,
          const finalize::PromotedLive&) -> std::expected<std::size_t, finalize::StepError> {
    auto loaded = recording::load_session_manifest(dir);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    // The gaps are read back from what promotion wrote, so a patch that
    // failed half-way resumes on what is still missing.
    auto left = sessions::live_transcript_gaps(dir, loaded->manifest);
    if (!left || left->gaps.empty()) return std::size_t{0};
    auto engine = select_session_engine(
        app, std::nullopt, session_hint_terms(app.profile_dir(), loaded->manifest), ports);
    if (!engine) return std::unexpected(fmt_app_error(engine.error()));
    return sessions::gap_patch_transcript(dir, **engine, left->gaps, left->chunks);
  };
  services.dedup = [&app](
                       const std::string& id,
                       const std::filesystem::path&) -> std::expected<void, finalize::StepError> {
    auto stats = run_dedup_in_background(app, id);
    if (!stats) return std::unexpected(fmt_app_error(stats.error()));
    return {};
  };
}

}  // namespace tamsu::app
