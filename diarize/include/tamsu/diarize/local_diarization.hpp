// Who spoke when in one finished session, written into the session's files:
// every transcript segment on the diarized side gets a speaker, segments
// that span a change of speaker are split, and the manifest records which
// cluster was heard on which side, a sample of every cluster's speech, how
// many speakers were asked for and found, which clusters do not read as one
// voice and how far apart the clusters are; `speakers.json` starts a new
// run. A call with one known far-end speaker and a session where only the
// microphone speaks need no model at all.
//
// The run holds voice_model_lock() throughout. It reads, decides and does
// all its model work (the voice check of the clusters included) with no
// session lock held; from the check that the transcript is still the one
// it read to the last write it holds the session lifecycle lock (the
// session must still exist: a deleted one is never brought back) and the
// session mutation lock (no other writer replaces the transcript under it).
//
//   DiarizeRequest request{.folder = folder, .session_id = id, .voiceprints = keys.voiceprints,
//                          .voice_match_tolerance = settings.voice_match_tolerance};
//   auto outcome = run_local_diarization(request);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "tamsu/common/clock.hpp"
#include "tamsu/diarize/error.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::diarize {

using voiceprints::DiarizeOutcome;
using voiceprints::DiarizeTrack;

struct DiarizeRequest {
  std::filesystem::path folder;
  std::string session_id;
  // The user's count (0 counts as none).
  std::optional<std::uint32_t> expected_speakers{};
  // None: the run decides from the session.
  std::optional<DiarizeTrack> track{};
  // The unlocked vault's; empty when it is locked.
  std::span<const records::Voiceprint> voiceprints{};
  // The profile's, in per cent: how far below a perfect match a voice may
  // drift and still read as one.
  std::uint8_t voice_match_tolerance = 65;
  // What live speaker naming found while the recording ran.
  const voiceprints::LiveDiarization* live = nullptr;
  // Times the run's steps for its log.
  const common::Clock* clock = &common::real_clock();
  // Runs while the clusters' voices are checked, the run's longest model
  // work; tests hold the run there.
  std::function<void()> on_voice_check{};
  // Finalization's run, asked for because no segment named a speaker: a
  // transcript that names one by the time the voice models are free (the
  // user's own run held them meanwhile) is left as it is.
  bool unless_labelled = false;
};

// SessionNotFound when the folder is not a directory or is deleted before
// the results are written (also when a read, or the wait for the voice
// models, failed because it was deleted); Config "no transcript to diarize", "parse
// manifest: {}", "parse transcript: {}", "voiceprint model: {}"; Io for a
// file that cannot be read or written; Transcript "the transcript changed
// while voices were being grouped; group the voices again" when another
// writer replaced it meanwhile (then nothing is written); Recording for the
// manifest and speaker files. A failed re-render of `transcript.md` is only
// logged.
[[nodiscard]] std::expected<DiarizeOutcome, DiarizeError> run_local_diarization(
    const DiarizeRequest& request);

// The explicit count when given, else TAMSU_DIARIZE_SPEAKERS when it is an
// unsigned decimal (one leading "+" allowed, no blanks) other than 0; read
// on every call.
std::optional<std::uint32_t> diarize_speakers_override(std::optional<std::uint32_t> explicit_count);

}  // namespace tamsu::diarize
