// The voiceprint and diarization rows: a session diarized again on demand,
// the speaker counts it suggests and found, a speaker's sample text, the
// enrolment of a speaker as a person's voice, the voiceprint list and its
// edits, the voice model files and the rematch of the whole library; and
// the finalization's diarization steps, which the program puts into the
// cascade's services. They all read and seal files: every row runs off the
// window thread.
//
//   entry.rows = {{RowPlace::Voiceprints, app::voiceprint_command_rows}};
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/diarize/error.hpp"
#include "tamsu/diarize/voiceprint_edits.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::app {

std::vector<CommandDef> voiceprint_command_rows();

// Each kind as the command layer's kind of the same name.
AppError app_error_from_diarize(const diarize::DiarizeError& error);

// The profile's contacts (the library's contact store) for the edits.
diarize::ContactsPort library_contacts_port(const profile::AppState& state);

// Local diarization as a background job (nice 10, one such job at a time,
// the BLAS thread budget held), then the session's "diarization
// unavailable" flag cleared when it was set; a failed clear is a warning.
// With `unless_labelled` (finalization's run) a transcript that names a
// speaker once the voice models are free is left as it is.
[[nodiscard]] std::expected<voiceprints::DiarizeOutcome, AppError> diarize_and_record(
    profile::AppState& state, const std::string& session_id,
    std::optional<std::uint32_t> expected_speakers, std::optional<voiceprints::DiarizeTrack> track,
    const std::vector<records::Voiceprint>& voiceprints,
    const voiceprints::LiveDiarization* live = nullptr, bool unless_labelled = false);

// The session's unnamed clusters named from the voiceprints, as a
// background job; how many.
[[nodiscard]] std::expected<std::uint32_t, AppError> auto_match_voiceprints(
    profile::AppState& state, vault::VaultState& vault, const std::string& session_id);

// Every session folder matched in turn (each as its own job); the sessions
// looked at and the clusters named. Never fails: a session's failure is
// logged and the sweep goes on.
std::pair<std::uint32_t, std::uint32_t> rematch_sweep(profile::AppState& state,
                                                      vault::VaultState& vault);

// The recording's finished live pass of a session, taken out of its
// worker's keeping: none when no worker ran, it did not end in time, or the
// audio changed since.
using LivePassPort = std::function<std::optional<voiceprints::LiveDiarization>(
    const std::string& session_id, const std::filesystem::path& folder)>;

// Diarization, its speaker check and the voiceprint steps for the cascade.
// The diarization copies the voiceprints, then takes the session's live pass
// before anything can fail, so a run that fails leaves nothing of it behind.
void put_finalize_voiceprints(ShellPort& shell, profile::AppState& state,
                              finalize::FinalizeServices& services, LivePassPort live_pass = {});

}  // namespace tamsu::app
