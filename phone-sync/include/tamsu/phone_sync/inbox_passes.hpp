// The inbox's maintenance passes: sealing in place what older builds staged
// in plain, removing the staging folders of imports cut short, and the two
// migrations from the old flat inbox layout (everything of every phone
// together: sessions/<session>, imported/<library session>.json,
// refused/<session>.json and the record folders profile/ and meta/).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tamsu/common/clock.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::phone_sync {

struct SealPassHooks {
  // Called with each file after its sealed copy was proven and before it is
  // checked once more and replaced: where a test changes the file.
  std::function<void(const std::filesystem::path&)> before_replace;
};

// Seals every plain staged file under sessions/P/<session>/ and
// legacy/sessions/<session>/ and every plain staged record
// (records/P/profile/{tags,contacts,voices}.json, records/P/<session>/meta.json)
// to the active content key under its inbox label, each through a synced
// "<name>.seal.tmp" sibling that is opened and compared before it replaces
// the file. Envelopes, markers, temporary and file-sync files are left
// alone; ".seal.tmp" leftovers are removed. Links are never followed. The
// count sealed, or "{failed} staged file(s) did not seal ({sealed} sealed)";
// one file's failure (logged "sync: inbox seal {unit}/{name}: {why}")
// never stops the others. A folder whose listing fails, at once or part way
// (logged "sync: inbox seal: list {folder}: {why}"), fails the pass with
// "{n} inbox folder(s) did not list ({sealed} sealed)", or "{failed} staged
// file(s) did not seal and {n} inbox folder(s) did not list ({sealed}
// sealed)"; what it listed is sealed all the same.
[[nodiscard]] std::expected<std::size_t, std::string> seal_inbox_staged_files(
    const std::filesystem::path& inbox, sealfile::SealingState& sealing = sealfile::sealing_state(),
    const SealPassHooks& hooks = {});

// Removes the ".{id}.importing" staging folders in the library's sessions
// folder in which nothing changed for `max_age` (nothing dated in the
// future either), under the session lifecycle lock, so neither this
// process's imports nor, by the age, another's are cut, each with the empty
// folder an audio import held its session's name with. The count removed;
// never fails.
std::size_t clean_cut_short_imports(const std::filesystem::path& sessions,
                                    std::chrono::nanoseconds max_age,
                                    const common::Clock& clock = common::real_clock());
// The age after which a staging folder counts as left behind.
inline constexpr std::chrono::seconds kCutShortImportAge{3600};

// The first layout migration: old flat staged sessions are kept under
// legacy/sessions/, old import records and refusals move into their phone's
// folder (the import record's phone from its library manifest's
// `origin_device`); what names no phone goes. The count of records moved.
// A library manifest that exists but cannot be read stops the run with
// "read the origin of {id}: {why}"; the next run resumes.
[[nodiscard]] std::expected<std::size_t, syncsafe::IoError> prune_phone_inbox(
    const std::filesystem::path& inbox, const std::filesystem::path& sessions);
// The second: drops the old record staging folders profile/ and meta/.
[[nodiscard]] std::expected<void, syncsafe::IoError> drop_inbox_profile_stage(
    const std::filesystem::path& inbox);

}  // namespace tamsu::phone_sync
