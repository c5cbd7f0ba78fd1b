// The command layer's entrance to batch transcription: a session id and a
// request in, the number of segments written or an AppError out. Resolves
// the session folder, takes the machine's Whisper language, the session's
// hint terms (attendees, then its tags' vocabulary) and the installed
// models from the model port, and runs the pass at background priority.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/transcribe/engine_selection.hpp"
#include "tamsu/transcribe/pipeline.hpp"

namespace tamsu::app {

AppError app_error_from_transcribe(const transcribe::TranscribeError& error);

// The attendees' names, then the vocabulary of the session's tags; each
// term once, whatever its case.
std::vector<std::string> session_hint_terms(const std::filesystem::path& profile_dir,
                                            const records::SessionManifest& manifest);

// What the program plugs in: the installed models, and the transducer's
// loader where the program runs onnxruntime. The program builds it once and
// registers it ("TranscribePorts"): the `transcribe` command and the
// finalization both transcribe with it.
struct TranscribePorts {
  static constexpr std::string_view state_name = "TranscribePorts";
  models::SpeechModelRowsPort model_rows = models::installed_asr_model_rows;
  transcribe::TransducerLoaderFactory transducer_loader;
};

// The batch engine a session's transcription would use now: the model
// override, else the installed rows in the machine's order.
[[nodiscard]] std::expected<transcribe::EngineHandle, AppError> select_session_engine(
    profile::AppState& state, const std::optional<std::string>& model,
    const std::vector<std::string>& hint_terms, const TranscribePorts& ports = {});

// The pass stops at `stop` between its steps and before each track.
[[nodiscard]] std::expected<std::uint64_t, AppError> transcribe_session(
    profile::AppState& state, const transcribe::TranscribeRequest& request,
    const transcribe::Progress& progress, const TranscribePorts& ports = {},
    const runtime::CancellationToken& stop = runtime::CancellationToken::none());

}  // namespace tamsu::app
