// Tag suggestions for a session: the tags of the last meeting of the same
// series (found by its calendar event or its title), and the tags whose
// vocabulary or name the transcript mentions often enough; and the edits
// that record what the user took and turned down.
//
//   auto last = tag_suggest_prerecord(ctx, "Design review", std::nullopt);
//   auto both = tag_suggest_for_session(ctx, folder, session_id);
//
// Vocabulary scores are kept per session, keyed by the SHA-256 of its
// transcript and of the tag list; scoring runs outside the cache's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/library.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/tags.hpp"

namespace tamsu::library {

struct SuggestionEvidence {
  std::string term;
  std::uint32_t count = 0;
  bool operator==(const SuggestionEvidence&) const = default;
};

struct VocabSuggestion {
  std::string tag_id;
  std::uint32_t total_hits = 0;
  std::vector<SuggestionEvidence> evidence;
  bool operator==(const VocabSuggestion&) const = default;
};

struct SessionTagSuggestions {
  std::optional<records::LastTimeSuggestion> last_time;
  std::vector<VocabSuggestion> vocab;
  bool operator==(const SessionTagSuggestions&) const = default;
};

// Trimmed, lower-cased, runs of white space as one space.
std::string normalize_title(std::string_view title);
// One of the nine generic titles ("sync", "weekly sync", "1:1", …), whole.
bool is_generic_meeting_title(std::string_view normalized);
// The key a title gives, or none when it is blank or generic.
std::optional<std::string> title_key(const std::optional<std::string>& title);

bool matches_last_time(const LibraryRow& row, const std::optional<records::CalendarLink>& calendar,
                       const std::optional<std::string>& key);
// The latest finalized matching row (greater id on equal times), skipping
// one id.
const LibraryRow* find_last_time_session(const std::vector<LibraryRow>& rows,
                                         const std::optional<std::string>& skip,
                                         const std::optional<std::string>& title,
                                         const std::optional<records::CalendarLink>& calendar);

// Occurrences of a lower-cased term in a lower-cased text, bounded by
// non-alphanumeric characters on the sides where the term is alphanumeric,
// white space matching any run of it, never overlapping.
std::uint32_t count_term_occurrences(std::u32string_view text, std::u32string_view term);
std::uint32_t count_term_occurrences(std::string_view text, std::string_view term);

std::vector<VocabSuggestion> score_vocabulary_suggestions(const std::vector<records::Tag>& tags,
                                                          std::string_view text,
                                                          const VocabularySplitter& split);

[[nodiscard]] Result<std::optional<records::LastTimeSuggestion>> tag_suggest_prerecord(
    const LibraryContext& ctx, const std::optional<std::string>& title,
    const std::optional<records::CalendarLink>& calendar);
[[nodiscard]] Result<SessionTagSuggestions> tag_suggest_for_session(
    const LibraryContext& ctx, const std::filesystem::path& folder, std::string_view session_id);

// {"last_time":…,"vocab":[{"tag_id","total_hits","evidence":[{"term","count"}]}]}.
std::string session_tag_suggestions_json(const SessionTagSuggestions& suggestions);

// How many scorings ran in this process (tests see the cache work).
std::uint64_t vocabulary_scorings();

// The three edits; SessionNotFound when the folder is missing.
[[nodiscard]] Result<void> session_apply_tag_suggestions(
    const LibraryContext& ctx, const std::filesystem::path& folder, std::string_view session_id,
    const std::vector<std::string>& tag_ids, const std::vector<std::string>& dismiss_tag_ids);
[[nodiscard]] Result<void> session_dismiss_tag_suggestions(const LibraryContext& ctx,
                                                           const std::filesystem::path& folder,
                                                           std::string_view session_id,
                                                           const std::vector<std::string>& tag_ids);
[[nodiscard]] Result<void> session_undismiss_tag_suggestions(
    const LibraryContext& ctx, const std::filesystem::path& folder, std::string_view session_id,
    const std::vector<std::string>& tag_ids);

// The ids of the list the set holds, in list order.
std::vector<std::string> ids_in_set(const std::vector<std::string>& ids,
                                    const std::set<std::string>& set);
// The ids of the list that A holds and neither B nor C does.
std::vector<std::string> ids_in_set_not_in_others(const std::vector<std::string>& ids,
                                                  const std::set<std::string>& a,
                                                  const std::set<std::string>& b,
                                                  const std::set<std::string>& c);

}  // namespace tamsu::library
