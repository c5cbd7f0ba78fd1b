// Questions asked of a phone session that is staged in the inbox but not
// imported: how much of its audio has come, what its title is, whether
// everything the phone promised is there, and its refusal when it can never
// be imported. Nothing here imports; envelopes the phone sealed to this
// machine are opened with its identity's keys and their plaintext wiped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::phone_sync {

// Why one import did not happen (also its display text).
using ImportError = ImportFailure;

// One staged session of one phone, with this machine's envelope keys.
struct StagedContext {
  const PhoneInbox* inbox = nullptr;
  std::string device_id;
  std::string session;
  EnvelopeKeys keys;
  // Chunk paths of the staged manifest whose audio is not wanted: the
  // desktop cut them from this phone's session in the library
  // (`chunks_cut_here`), and the import does not read them.
  std::set<std::string, std::less<>> cut_here;
};

// A claim older than this no longer holds a session back.
inline constexpr std::chrono::seconds kClaimPatience{604'800};

// The phone's envelope opened (Sealed for want of the right key, Unsupported
// for an unknown version or bad Base64 or JSON); other bytes as they are.
[[nodiscard]] std::expected<sealfile::SecretBytes, ImportError> open_staged_bytes(
    std::span<const std::uint8_t> bytes, const EnvelopeKeys& keys);
// The staged manifest.json opened: Missing when it is not staged.
[[nodiscard]] std::expected<sealfile::SecretBytes, ImportError> open_staged_manifest(
    const StagedContext& staged);

// (chunk files staged, chunk files expected); (n, n) when the claim holds
// the audio; none when the manifest is missing, does not open or parse, or
// names no safe chunk.
std::optional<std::pair<std::uint64_t, std::uint64_t>> staged_audio_progress(
    const StagedContext& staged);
// The cleaned title of the phone's meta record, else of the manifest.
std::optional<std::string> staged_session_title(const StagedContext& staged);

// The safe chunk paths whose audio is not staged yet (none when the claim
// holds the audio); Missing without a manifest, Sealed or Unsupported for
// one that does not open, parse or name a safe chunk.
[[nodiscard]] std::expected<std::vector<std::string>, ImportError> missing_chunk_audio(
    const StagedContext& staged);
// Whether the import should run now: every chunk's audio staged and every
// input the claim names (not kept; the live transcript only for a live-only
// session) staged, or the claim older than a week. A manifest that does not
// open is ready: the import refuses it.
bool staged_session_ready(const StagedContext& staged,
                          const common::Clock& clock = common::real_clock());
// Files the refusal with the digests of the inputs staged (the live
// transcript left out) and drops the staged session; Io on failure. Nothing
// once the staging is gone (the phone unpaired while the import ran).
[[nodiscard]] std::expected<void, ImportError> refuse_staged_session(const PhoneInbox& inbox,
                                                                     std::string_view device_id,
                                                                     std::string_view session,
                                                                     records::RefusalReason reason);

}  // namespace tamsu::phone_sync
