/*
 * Builds the callable that labels a session's speakers on this machine. Each call takes the
 * voiceprints from the vault if one is registered, reads the current settings, and passes both
 * with the session folder to the diarization run, whose result is reduced to two counts or an
 * error text.
 */
#include <vector>

#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/vault/vault_state.hpp"
#if TAMSU_WITH_DIARIZE
#include "tamsu/diarize/local_diarization.hpp"
#endif

namespace tamsu::app {

using DiarizeService = decltype(finalize::FinalizeServices::diarize);

DiarizeService local_diarization_service(ShellPort& shell, profile::AppState& state) {
#if TAMSU_WITH_DIARIZE
  // Both references are captured, so the shell and state must outlive the returned service. Vault
  // and settings are looked up per call, so a vault registered later counts from the next run.
  return [&shell, &state](const std::string& session_id, const std::filesystem::path& folder)
             -> std::expected<finalize::DiarizeSummary, finalize::StepError> {
    // A copy, taken for a moment: the key set's lock is never held across
    // the run.
    std::vector<records::Voiceprint> voiceprints;
    if (auto vault = shell.states().get<vault::VaultState>()) {
      auto copied =
          vault->read_keys([](const records::DecryptedKeys& keys) { return keys.voiceprints; });
      // Without a vault, or when the read fails, the list stays empty and the run still goes
      // ahead.
      if (copied) voiceprints = std::move(*copied);
    }
    const records::Settings settings = profile::read_settings(state);
    const runtime::BlasThreadsGuard blas = runtime::acquire_blas_threads();
    auto outcome =
        diarize::run_local_diarization({.folder = folder,
                                        .session_id = session_id,
                                        .voiceprints = voiceprints,
                                        .voice_match_tolerance = settings.voice_match_tolerance});
    // The cascade reads the message: a missing model flags the session.
    if (!outcome) return std::unexpected(outcome.error().text);
    return finalize::DiarizeSummary{outcome->speakers, outcome->segments_labeled};
  };
#else
  (void)shell;
  (void)state;
  return {};
#endif
}

}  // namespace tamsu::app
