// The record rules the import is made of, beside the ones import.hpp shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/phone_sync/import.hpp"
#include "tamsu/records/sync_claim.hpp"

namespace tamsu::phone_sync {

// Drops the words of every segment whose words do not fit it; true when any
// went.
bool drop_inconsistent_words(records::SessionTranscript& transcript);
// True, with the claim's two digests of `name` recorded, when the claim keeps
// that input and names both digests.
bool keep_claimed_input(const records::Claim& claim, std::string_view name, ImportRecord& record);
// Whether arriving speakers are set aside: the arriving transcript is the
// one turned down before, or the local transcript changed since an import
// wrote it.
bool arriving_speakers_rejected(const ImportRecord& record,
                                const std::optional<std::string>& written,
                                const records::SessionTranscript& local);
// `to` takes `from`'s value and `from` goes; without `from`, `to` goes.
void move_entry(ImportRecord& record, std::string_view from, std::string_view to);
void copy_entry(const ImportRecord& from, ImportRecord& to, std::string_view name,
                std::string_view as);

}  // namespace tamsu::phone_sync
