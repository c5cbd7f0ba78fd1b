// Names the unnamed clusters of a diarized session from the enrolled
// voiceprints: one vector per cluster from up to 30 s of its speech, its best
// voiceprint when that reaches the match threshold. A voiceprint names one
// cluster of a session, unless a later cluster that also scores best against
// it reads as the same voice (their exemplars agree); then it names that one
// too. Each name goes into the manifest's speaker map (with the score as the
// match confidence), the speaker names of `meta.json`, and the voiceprint's
// session list in the vault.
//
// The match works on a copy of the voiceprints taken at its start, holds
// voice_model_lock() from the encoder load to its end, and takes the
// vault's and the session's locks one at a time inside it. Each name is
// written only when, under the manifest's lock, the cluster is still
// unnamed and its voiceprint still enrolled (under its current name); a
// name the user gave meanwhile stands, and a voiceprint deleted meanwhile
// names nothing. A vault locked meanwhile cannot be asked: the copy names.
//
//   auto named = match_clusters_to_voiceprints(profile, vault, folder, id);
//   if (named && *named > 0) rerender(folder);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/diarize/error.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::diarize {

// The clusters of the session's best transcript without a speaker-map
// entry, in order of first appearance: an entry of any kind (a name given by
// hand, one left after its voiceprint was detached) keeps a cluster out. No
// transcript gives none; Io when it cannot be read, Config "parse
// transcript: {}" when it does not decode. An unreadable manifest counts as
// one without entries.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, DiarizeError> unlabelled_clusters_in_folder(
    const std::filesystem::path& folder);

// The same for a session folder that must exist: SessionNotFound with the
// id otherwise.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, DiarizeError> unlabelled_session_clusters(
    const std::filesystem::path& folder, std::string_view session_id);

// An independent copy of the voiceprints.
std::vector<records::Voiceprint> clone_voiceprint_list(
    const std::vector<records::Voiceprint>& voiceprints);

// How many clusters were named (those left alone as above not counted). VaultLocked when no key set
// is open; 0 with nothing read when there is no voiceprint, or nothing to name; SessionNotFound,
// Io, Config "parse transcript: {}" or "voiceprint model:
// {}"; Recording when the manifest or `meta.json` cannot be written, which
// stops the match with the clusters written so far kept. A failed vault
// update is logged and the match goes on: the names still reach the session.
[[nodiscard]] std::expected<std::uint32_t, DiarizeError> match_clusters_to_voiceprints(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const std::filesystem::path& folder, std::string_view session_id,
    const common::Clock& clock = common::real_clock());

}  // namespace tamsu::diarize
