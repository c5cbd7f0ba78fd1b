// The recognition hints a recording's start and a transcription take from
// the library: the vocabulary of the session's tags (the tags come from
// the library's tag store) and the attendees' names, as terms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/tags.hpp"

namespace tamsu::profile {

// Cut at commas and line breaks, trimmed, empty pieces dropped; a term
// whose lower-case form was taken already is dropped.
std::vector<std::string> split_vocabulary_terms(std::string_view text);

// For each id in order, the first of the tags with that id: its `vocab_md`
// split into terms, repeats (ignoring ASCII case) dropped.
std::vector<std::string> tag_vocabulary_terms(const std::vector<records::Tag>& tags,
                                              const std::vector<std::string>& tag_ids);

// The lists merged in order: each text trimmed, empty ones skipped, and a
// text whose lower-case form was taken already skipped (the first spelling
// wins).
std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists);

}  // namespace tamsu::profile
