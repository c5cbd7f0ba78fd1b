/*
 * Proposes tags for a session from two sources: the tags of the latest finalized session that
 * matches it by calendar event or title, and tags whose vocabulary or name occurs in its text.
 * Stored tag ids are resolved through the current tags file before they are offered or compared,
 * so ids joined into another tag count as that tag. Text scoring is the costly part, so its
 * results sit in a process-wide cache keyed by session id and checked by digests of the text and
 * tag list. The user's answers go back through one shared edit of the session's metadata, and
 * later suggestions leave out what is carried or dismissed.
 */
#include "tamsu/library/tag_suggest.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/session_meta_edit.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

// Compared as whole strings with the output of normalize_title, so an entry must be lower case
// with single spaces or it never matches. "Weekly Sync" is generic; "weekly sync budget" is not.
constexpr std::array<std::string_view, 9> kGenericTitles = {
    "1:1",      "sync",      "retro",       "standup",      "planning",
    "check-in", "all hands", "weekly sync", "daily standup"};

// One element per code point, so the matching code can step and look at neighbours by character,
// not by byte. The loop advances by the length the decoder reports, which must be at least 1.
std::u32string decode_text(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    out.push_back(step.code_point);
    at += step.length;
  }
  return out;
}

// Where a match of the term starting at `start` ends, or none.
std::optional<std::size_t> match_at(std::u32string_view text, std::u32string_view term,
                                    std::size_t start) {
  std::size_t i = start;
  std::size_t j = 0;
  while (j < term.size()) {
    // A run of white space in the term stands for a run of any nonzero length in the text: "road
    // map" matches across a line break or two spaces, but not "roadmap".
    if (common::is_white_space(term[j])) {
      while (j < term.size() && common::is_white_space(term[j])) ++j;
      if (i >= text.size() || !common::is_white_space(text[i])) return std::nullopt;
      while (i < text.size() && common::is_white_space(text[i])) ++i;
      continue;
    }
    // Code points are compared exactly, so both sides must have their case folded beforehand.
    if (i >= text.size() || text[i] != term[j]) return std::nullopt;
    ++i;
    ++j;
  }
  return i;
}

// Holds the scores before carried and dismissed tags are filtered out, so accepting or dismissing
// a suggestion does not make an entry stale. Only a different text or tag list does.
struct CachedScore {
  std::string text_hash;
  std::string tags_hash;
  std::vector<VocabSuggestion> suggestions;
};

// The mutex guards the map. The transparent comparator lets a lookup take a string_view without
// building a string. Each session id has at most one entry, replaced when its inputs change.
struct SuggestionCache {
  std::mutex mutex;
  std::map<std::string, CachedScore, std::less<>> entries;
};

// The cache is never deleted, so a call running late in process exit still finds a live mutex and
// map. The language runs the static's initialiser once even when threads race to it.
SuggestionCache& suggestion_cache() {
  static SuggestionCache* cache = new SuggestionCache();
  return *cache;
}

// Counts scoring runs, not requests: a request answered from the cache leaves it unchanged, which
// lets a caller of vocabulary_scorings tell the two apart.
std::atomic<std::uint64_t> scorings{0};

std::string full_digest_hex(std::string_view bytes) {
  return common::hex_encode(common::sha256(bytes));
}

// Every stored field of every tag, in store order.
std::string tag_list_text(const std::vector<records::Tag>& tags) {
  // The digest of this text decides whether cached scores still hold, so any stored change, even
  // to a field scoring does not read, or a new order of tags leads to a fresh scoring.
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.write_list(
      tags, [](json::Writer& out, const records::Tag& tag) { records::serialize_tag(out, tag); });
  return std::move(w).finish().value_or("");
}

std::set<std::string> tag_id_set(const std::vector<records::Tag>& tags) {
  std::set<std::string> ids;
  for (const records::Tag& tag : tags) ids.insert(tag.id);
  return ids;
}

std::set<std::string> as_set(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end());
}

Result<void> edit_suggestion_answer(
    const LibraryContext& ctx, const fs::path& folder, std::string_view session_id,
    const std::function<void(records::SessionMeta&, std::int64_t)>& change) {
  // The clock is read once, so all memberships changed by one answer get the same time.
  const std::int64_t now = ctx.now();
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it reads as "not a directory" and
  // is reported as a session not found.
  if (!fs::is_directory(folder, ec))
    return std::unexpected(LibraryError::session_not_found(std::string(session_id)));
  return edit_session_tags(ctx, folder, [&](records::SessionMeta& meta) { change(meta, now); });
}

std::vector<std::string> active_dismissed(const records::SessionMeta& meta) {
  return records::active_dismissed_tag_ids(meta);
}

}  // namespace

std::string normalize_title(std::string_view title) {
  const std::vector<std::string> words =
      transcript::split_words(transcript::lower_case(common::trim_white_space(title)));
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool is_generic_meeting_title(std::string_view normalized) {
  return std::ranges::find(kGenericTitles, normalized) != kGenericTitles.end();
}

// None means the title cannot identify a meeting: it is absent, blank or generic. Without this,
// two unrelated sessions called "Standup" would pass for the same meeting.
std::optional<std::string> title_key(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string key = normalize_title(*title);
  if (key.empty() || is_generic_meeting_title(key)) return std::nullopt;
  return key;
}

bool matches_last_time(const LibraryRow& row, const std::optional<records::CalendarLink>& calendar,
                       const std::optional<std::string>& key) {
  // The calendar event is tried first and is enough by itself, even under a generic title.
  // Provider and event id must both agree. A different event does not rule the row out: the title
  // may still match.
  if (calendar && row.calendar && calendar->provider == row.calendar->provider &&
      calendar->event_id == row.calendar->event_id) {
    return true;
  }
  if (!key || !row.title) return false;
  const std::string normalized = normalize_title(*row.title);
  return !is_generic_meeting_title(normalized) && normalized == *key;
}

// Returns a pointer into rows, or null if nothing matches; the caller must keep rows alive while
// using it. Rows not yet finalized, and the session named by skip, are passed over.
const LibraryRow* find_last_time_session(const std::vector<LibraryRow>& rows,
                                         const std::optional<std::string>& skip,
                                         const std::optional<std::string>& title,
                                         const std::optional<records::CalendarLink>& calendar) {
  const std::optional<std::string> key = title_key(title);
  const LibraryRow* best = nullptr;
  for (const LibraryRow& row : rows) {
    if (!row.finalized_at_unix_seconds || (skip && row.session_id == *skip)) continue;
    if (!matches_last_time(row, calendar, key)) continue;
    // The latest finalization wins and a tie goes to the greater session id, so the order of rows
    // does not matter. With s1 at 100, s3 at 200 and s2 at 200, s3 is chosen.
    if (best == nullptr || *row.finalized_at_unix_seconds > *best->finalized_at_unix_seconds ||
        (*row.finalized_at_unix_seconds == *best->finalized_at_unix_seconds &&
         row.session_id > best->session_id)) {
      best = &row;
    }
  }
  return best;
}

// A character a word of a spaced script is made of. Scripts written
// without spaces have no word edges: their characters neither bound a term
// nor extend the word beside them.
namespace {
bool in_spaced_word(char32_t c) {
  return transcript::is_alphanumeric(c) && !transcript::is_no_space_character(c);
}
}  // namespace

std::uint32_t count_term_occurrences(std::u32string_view text, std::u32string_view term) {
  // Must come first: front() and back() need a nonempty term.
  if (term.empty()) return 0;
  // An edge is checked only where the term itself ends in a word character. "art" is not counted
  // inside "start". "c++" needs an edge in front but none behind, so it counts in "c++11" but not
  // in "abc++".
  const bool bounded_front = in_spaced_word(term.front());
  const bool bounded_back = in_spaced_word(term.back());
  std::uint32_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::optional<std::size_t> end = match_at(text, term, start);
    const bool counted = end &&
                         (!bounded_front || start == 0 || !in_spaced_word(text[start - 1])) &&
                         (!bounded_back || *end == text.size() || !in_spaced_word(text[*end]));
    if (counted) {
      ++count;
      // Counting resumes after the match, so matches do not overlap: "++" occurs twice in "++++",
      // not three times. The max keeps the loop moving forward by at least one.
      start = std::max(start + 1, *end);
    } else {
      ++start;
    }
  }
  return count;
}

std::uint32_t count_term_occurrences(std::string_view text, std::string_view term) {
  return count_term_occurrences(decode_text(text), decode_text(term));
}

// Expects nothing of the case of text or tags: both sides are lowered here. Tags with too little
// evidence are left out, and the rest come back best first.
std::vector<VocabSuggestion> score_vocabulary_suggestions(const std::vector<records::Tag>& tags,
                                                          std::string_view text,
                                                          const VocabularySplitter& split) {
  scorings.fetch_add(1);
  const std::u32string lowered = decode_text(transcript::lower_case(text));
  std::vector<VocabSuggestion> out;
  for (const records::Tag& tag : tags) {
    std::vector<std::string> terms;
    // A tag without vocabulary, or an empty splitter, yields no terms; only the tag's name can
    // then earn the suggestion.
    if (tag.vocab_md && split) terms = split(*tag.vocab_md);
    VocabSuggestion suggestion;
    suggestion.tag_id = tag.id;
    std::size_t matched_terms = 0;
    std::uint32_t largest = 0;
    std::vector<std::string> lowered_terms;
    for (const std::string& term : terms) {
      lowered_terms.push_back(transcript::lower_case(term));
      const std::uint32_t count =
          count_term_occurrences(lowered, decode_text(lowered_terms.back()));
      if (count == 0) continue;
      // Evidence keeps the term as the tag spells it, though the count was made on lowered text.
      suggestion.evidence.push_back({term, count});
      ++matched_terms;
      largest = std::max(largest, count);
    }
    // Strong means at least two matching terms, or one term found at least twice. A single mention
    // of a single term is not enough.
    const bool strong = matched_terms > 1 || largest > 1;
    const std::string name = transcript::lower_case(tag.name);
    // A name that is also a vocabulary term was already counted above and would otherwise add its
    // hits twice. Names of length 2 or less are not looked for.
    const bool check_name = std::ranges::find(lowered_terms, name) == lowered_terms.end() &&
                            common::utf8_length(tag.name) > 2;
    bool accepted = strong;
    if (check_name) {
      const std::uint32_t count = count_term_occurrences(lowered, decode_text(name));
      if (count > 0) {
        suggestion.evidence.push_back({tag.name, count});
        // The name alone needs three occurrences. One vocabulary hit plus two name hits is still
        // rejected, since neither condition holds, while for a strong tag even one name hit joins
        // the evidence and the total.
        accepted = strong || count > 2;
      }
    }
    if (!accepted) continue;
    for (const SuggestionEvidence& evidence : suggestion.evidence)
      suggestion.total_hits += evidence.count;
    out.push_back(std::move(suggestion));
  }
  // Equal totals are ordered by tag id, so the result does not depend on the order of the tags
  // file.
  std::stable_sort(out.begin(), out.end(), [](const VocabSuggestion& a, const VocabSuggestion& b) {
    if (a.total_hits != b.total_hits) return a.total_hits > b.total_hits;
    return a.tag_id < b.tag_id;
  });
  return out;
}

std::uint64_t vocabulary_scorings() { return scorings.load(); }

// An empty optional is a success meaning there is nothing to suggest; an error means the library
// index or the tags could not be loaded.
Result<std::optional<records::LastTimeSuggestion>> tag_suggest_prerecord(
    const LibraryContext& ctx, const std::optional<std::string>& title,
    const std::optional<records::CalendarLink>& calendar) {
  const bool has_title = title && !common::trim_white_space(*title).empty();
  // With nothing to match on, neither the index nor the tags file is loaded.
  if (!has_title && !calendar) return std::nullopt;
  auto rows = load_library_index(ctx);
  if (!rows) return std::unexpected(rows.error());
  const LibraryRow* last =
      find_last_time_session(**rows, std::nullopt, has_title ? title : std::nullopt, calendar);
  if (last == nullptr) return std::nullopt;
  auto tags = load_tags(ctx.profile_dir);
  if (!tags) return std::unexpected(tags.error());
  std::vector<std::string> kept = known_tag_ids_of(tag_resolution_of(*tags), last->tag_ids);
  // Only the latest match is consulted. If none of its tags is still known, no older matching
  // session is tried.
  if (kept.empty()) return std::nullopt;
  return records::LastTimeSuggestion{last->session_id, std::move(kept)};
}

Result<SessionTagSuggestions> tag_suggest_for_session(const LibraryContext& ctx,
                                                      const fs::path& folder,
                                                      std::string_view session_id) {
  auto manifest = sessions::load_manifest_by_session_id(folder, session_id);
  if (!manifest) return std::unexpected(LibraryError::from_session(manifest.error()));
  auto tags = load_tags(ctx.profile_dir);
  if (!tags) return std::unexpected(tags.error());
  const std::set<std::string> existing = tag_id_set(tags->tags);
  // Ids as the tags file knows them now: a session that did not read when
  // its tag was joined into another still names the old one, which means
  // the survivor.
  const TagResolution resolution = tag_resolution_of(*tags);
  const std::set<std::string> carried = as_set(known_tag_ids_of(resolution, manifest->tag_ids));
  const std::set<std::string> dismissed =
      as_set(known_tag_ids_of(resolution, manifest->dismissed_suggested_tag_ids));
  auto rows = load_library_index(ctx);
  if (!rows) return std::unexpected(rows.error());

  SessionTagSuggestions suggestions;
  // The session itself is skipped, since once finalized it would match its own title or calendar
  // event.
  if (const LibraryRow* last = find_last_time_session(**rows, std::string(session_id),
                                                      manifest->title, manifest->calendar)) {
    // Offers only tags that are in the tags file and that the session neither carries nor has
    // dismissed. If that leaves none, last_time stays empty.
    std::vector<std::string> ids = ids_in_set_not_in_others(
        known_tag_ids_of(resolution, last->tag_ids), existing, carried, dismissed);
    if (!ids.empty())
      suggestions.last_time = records::LastTimeSuggestion{last->session_id, std::move(ids)};
  }
  const std::optional<std::string> text =
      sessions::read_session_markdown(folder, sessions::MarkdownMode::NonBlank);
  // No text is not an error: the suggestion from the last session, if any, is returned with an
  // empty vocabulary list.
  if (!text) return suggestions;

  const std::string text_hash = full_digest_hex(*text);
  const std::string tags_hash = full_digest_hex(tag_list_text(tags->tags));
  std::optional<std::vector<VocabSuggestion>> scored;
  SuggestionCache& cache = suggestion_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find(session_id);
    if (found != cache.entries.end() && found->second.text_hash == text_hash &&
        found->second.tags_hash == tags_hash) {
      // Copied while the lock is held, because another thread may replace the entry as soon as it
      // is released.
      scored = found->second.suggestions;
    }
  }
  if (!scored) {
    // Scored outside the lock, so one long transcript never holds up the
    // suggestions of other sessions; the entry names the inputs it came from.
    scored = score_vocabulary_suggestions(tags->tags, *text, ctx.split_vocabulary_terms);
    // Two threads may score the same session at once; the later one to store replaces the entry.
    // If that came from older inputs, the digests will not match and the next call scores again.
    std::lock_guard lock(cache.mutex);
    // Stores a copy, since the loop below moves the suggestions out of scored.
    cache.entries.insert_or_assign(std::string(session_id),
                                   CachedScore{text_hash, tags_hash, *scored});
  }
  for (VocabSuggestion& suggestion : *scored) {
    // Filtered after the cache, on each call, so a tag the user has just dismissed disappears
    // without a new scoring.
    if (carried.contains(suggestion.tag_id) || dismissed.contains(suggestion.tag_id)) continue;
    suggestions.vocab.push_back(std::move(suggestion));
  }
  return suggestions;
}

std::string session_tag_suggestions_json(const SessionTagSuggestions& suggestions) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.key("last_time");
  records::serialize_tag_suggestion(w, suggestions.last_time);
  w.key("vocab");
  w.write_list(suggestions.vocab, [](json::Writer& out, const VocabSuggestion& suggestion) {
    out.begin_object();
    out.member("tag_id", suggestion.tag_id);
    out.member("total_hits", suggestion.total_hits);
    out.key("evidence");
    out.write_list(suggestion.evidence, [](json::Writer& item, const SuggestionEvidence& evidence) {
      item.begin_object();
      item.member("term", evidence.term);
      item.member("count", evidence.count);
      item.end_object();
    });
    out.end_object();
  });
  w.end_object();
  // A failed write yields the JSON text null, so the caller still gets a valid JSON value.
  return std::move(w).finish().value_or("null");
}

Result<void> session_apply_tag_suggestions(const LibraryContext& ctx, const fs::path& folder,
                                           std::string_view session_id,
                                           const std::vector<std::string>& tag_ids,
                                           const std::vector<std::string>& dismiss_tag_ids) {
  return edit_suggestion_answer(
      ctx, folder, session_id, [&](records::SessionMeta& meta, std::int64_t now) {
        // tag_ids is the complete list the session is to carry, not an addition to it. The
        // dismissals below are added to the current ones instead. Both changes are made in the
        // same metadata edit.
        set_tag_memberships(meta.tag_ids, tag_ids, now);
        std::vector<std::string> dismissed = active_dismissed(meta);
        dismissed.insert(dismissed.end(), dismiss_tag_ids.begin(), dismiss_tag_ids.end());
        set_tag_memberships(meta.dismissed_suggested_tag_ids, std::move(dismissed), now);
      });
}

Result<void> session_dismiss_tag_suggestions(const LibraryContext& ctx, const fs::path& folder,
                                             std::string_view session_id,
                                             const std::vector<std::string>& tag_ids) {
  return edit_suggestion_answer(
      ctx, folder, session_id, [&](records::SessionMeta& meta, std::int64_t now) {
        // set_tag_memberships takes the whole new list, so the dismissals already active must be
        // passed along with the new ones: with "a" dismissed and "b" given, it gets "a" and "b".
        // Passing "b" alone would drop "a".
        std::vector<std::string> dismissed = active_dismissed(meta);
        dismissed.insert(dismissed.end(), tag_ids.begin(), tag_ids.end());
        set_tag_memberships(meta.dismissed_suggested_tag_ids, std::move(dismissed), now);
      });
}

Result<void> session_undismiss_tag_suggestions(const LibraryContext& ctx, const fs::path& folder,
                                               std::string_view session_id,
                                               const std::vector<std::string>& tag_ids) {
  return edit_suggestion_answer(
      ctx, folder, session_id, [&](records::SessionMeta& meta, std::int64_t now) {
        std::vector<std::string> dismissed = active_dismissed(meta);
        // Ids that are not currently dismissed match nothing here and have no effect.
        std::erase_if(dismissed, [&](const std::string& id) {
          return std::ranges::find(tag_ids, id) != tag_ids.end();
        });
        set_tag_memberships(meta.dismissed_suggested_tag_ids, std::move(dismissed), now);
      });
}

// Keeps the order of ids, and any duplicates in them.
std::vector<std::string> ids_in_set(const std::vector<std::string>& ids,
                                    const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (set.contains(id)) out.push_back(id);
  }
  return out;
}

// An id must be in a and in neither b nor c. For ids x, y, z with a = {x, y}, b = {y} and c empty,
// only x remains. Order and duplicates are kept.
std::vector<std::string> ids_in_set_not_in_others(const std::vector<std::string>& ids,
                                                  const std::set<std::string>& a,
                                                  const std::set<std::string>& b,
                                                  const std::set<std::string>& c) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (a.contains(id) && !b.contains(id) && !c.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace tamsu::library
