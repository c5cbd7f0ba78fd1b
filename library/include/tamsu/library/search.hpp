// The library's text search: every session that passes the filters and
// holds every query term in one of its seven texts (title, transcript,
// summary, notes, action items, attendees, tag names), newest first, with
// up to four places where the query was found. There is no index: each
// query tests each session that passes the filters, on the library's pool,
// against the folded texts of its files, which are kept in memory between
// searches while the files' stamps are unchanged (bounded; sealed sessions'
// texts kept sealed) and read again when they are not.
//
//   auto hits = search_sessions(ctx, request);      // VaultLocked first
//   std::string json = search_hits_json(*hits);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/search_request.hpp"

namespace tamsu::library {

struct SearchMatch {
  std::string source;
  std::string snippet;
  bool operator==(const SearchMatch&) const = default;
};

struct SearchHit {
  std::string session_id;
  std::optional<std::string> title;
  std::int64_t created_at_unix_seconds = 0;
  std::vector<std::string> tag_ids;
  std::optional<std::string> snippet;
  std::string match_source;
  std::vector<SearchMatch> matches;
  bool operator==(const SearchHit&) const = default;
};

// The trimmed query cut at white space outside double quotes, a quoted
// phrase one term, each term trimmed and lower-cased (a final sigma as the
// medial one, as the texts are folded); empty terms dropped.
std::vector<std::string> split_search_terms(std::string_view query);

// The excerpt around a find: up to 60 characters either side of the term,
// line breaks as spaces, trimmed, "…" where it was cut. The find is the
// bytes `begin` to `end` of `text` (offsets in the text as read, not in its
// lower-cased form); it starts at the first character at or after `begin`.
std::string search_snippet(std::string_view text, std::size_t begin, std::size_t end);

// An array's string elements joined by line feeds; "" for anything else.
std::string json_string_lines(const json::JsonValue* value);

// VaultLocked first, and when the vault locked while the sessions were
// read (no hit handed out); Io when the sessions folder cannot be listed.
[[nodiscard]] Result<std::vector<SearchHit>> search_sessions(const LibraryContext& ctx,
                                                             const records::SearchRequest& request);

std::string search_hits_json(const std::vector<SearchHit>& hits);

// Forgets every folded text the search keeps; the vault's lock calls it.
void drop_search_cache();
// What it keeps now: sessions and bytes.
struct SearchCacheUse {
  std::size_t sessions = 0;
  std::size_t bytes = 0;
};
SearchCacheUse search_cache_use();

}  // namespace tamsu::library
