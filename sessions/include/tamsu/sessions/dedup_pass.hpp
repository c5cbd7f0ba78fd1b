// The dedup pass of one session: from `transcript.json` (never changed
// here) to the cleaned `transcript.dedup.json` and `transcript.md`:
// profanity masked, stock hallucinations dropped, the energy gate, then
// cross-track deduplication. On the way the microphone's speech level joins
// the profile's speech-level store, and the gate's decisions go to the
// flight recorder when live speaker names are on.
//
//   DedupPassContext context{profile_dir, machine.live_speaker_names};
//   auto stats = dedup_session(session_dir, session_id, context);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/transcript/dedup.hpp"

namespace tamsu::sessions {

struct DedupStats {
  std::uint64_t dropped = 0;
  std::uint64_t kept = 0;
  bool operator==(const DedupStats&) const = default;
};

struct DedupPassContext {
  // Where `speech_levels.json` lives.
  std::filesystem::path profile_dir;
  // The machine's switch for the flight recorder.
  bool live_speaker_names = false;
  const common::Clock& clock = common::real_clock();
};

// What the pass hands dedup_transcript.
inline constexpr transcript::DedupSettings kDedupPassSettings{0.6F, -35.0F, -35.0F, 500, true};

inline constexpr std::string_view kDedupTranscriptChangedText =
    "the transcript changed while it was cleaned up; clean it up again";

// Errors: SessionNotFound (the id) when the folder is no directory, also
// once the read of `transcript.json` failed for its deletion; Io for
// reading `transcript.json` and for the writes; Config for a transcript
// that does not decode or encode, and `kDedupTranscriptChangedText` when
// either transcript was rewritten while the pass ran (a cut, a speaker
// edit), which then writes nothing. The written `transcript.dedup.json`
// carries `source_transcribed_at_unix_seconds`, the source transcript's
// transcription time, so a reader can tell it is older than
// `transcript.json`; speaker labels that diarization gave the previous
// deduplicated transcript are carried over to the segments they overlap
// most.
[[nodiscard]] Result<DedupStats> dedup_session(const std::filesystem::path& folder,
                                               std::string_view session_id,
                                               const DedupPassContext& context);

}  // namespace tamsu::sessions
