// The small settings migrations each machine runs once for itself (and one
// the profile runs once): retired keys go, a retired speech model id is
// replaced, the numeric microphone id becomes a stable key. Each edits one
// settings file under its lock, refuses to save over a newer or unreadable
// file, and writes and announces only when something changed.
#pragma once

#include <string_view>

#include "tamsu/migrations/outcome.hpp"

namespace tamsu::profile {
class AppState;
}
namespace tamsu::recording {
class AudioSourceGraph;
}

namespace tamsu::migrations {

inline constexpr std::string_view kRetiredParakeetModel = "parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view kParakeetReplacement =
    "nemotron-speech-streaming-en-0.6b-560ms-int8";

// The graph is asked only when an id waits for its key, with no lock held
// meanwhile; only a capture node gives a key. Null graph: the graph is down.
[[nodiscard]] Outcome migrate_mic_id_to_key(profile::AppState& state,
                                            recording::AudioSourceGraph* graph);
[[nodiscard]] Outcome migrate_asr_parakeet_out(profile::AppState& state);
[[nodiscard]] Outcome drop_machine_diarizer_key(profile::AppState& state);
[[nodiscard]] Outcome drop_faint_marker_key(profile::AppState& state);
[[nodiscard]] Outcome drop_diarizer_by_machine_key(profile::AppState& state);

}  // namespace tamsu::migrations
