// The table migrations over the session folders' records: every session
// that has names or a transcript gets a diarization run, and the names
// earlier versions kept outside meta.json's per-run table move into it.
//
// A missing sessions folder is an empty library. A session whose record is
// there but does not read (sealed under a key not held here, damaged) is
// left as it is and counted, and the pass fails at the end with "{n}
// session(s) could not be read" (after its own message, "; " between), so
// it runs again once the session reads.
#pragma once

#include <filesystem>

#include "tamsu/migrations/outcome.hpp"

namespace tamsu::migrations {

// A session without a run id gets one when meta.json holds legacy names or
// the session has a transcript. Config "{n} session(s) got no run".
[[nodiscard]] Outcome migrate_diarized_sessions_get_a_run(const std::filesystem::path& profile);

// meta.json's legacy "speaker_map" (and its "diarization_id") go into the
// per-run table, entry by entry; entries that do not read stay where they
// are, with the run id. Config "{n} file(s) with names have no run", or the
// first error recording a run id or writing meta.json (the pass stops).
[[nodiscard]] Outcome migrate_meta_speaker_maps(const std::filesystem::path& profile);

// The names speakers.json's table gives are filed in meta.json under the
// session's run; a name already there stays. The first failed meta.json
// write stops the pass.
[[nodiscard]] Outcome migrate_table_names_to_meta(const std::filesystem::path& profile);

}  // namespace tamsu::migrations
