#include "tamsu/library/search.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "tamsu/library/pool.hpp"
#include "search_cache.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/notes.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSnippetContext = 60;
constexpr std::size_t kMaxMatches = 4;
constexpr std::string_view kEllipsis = "\u2026";

enum SourceIndex : std::size_t {
  kTitleSource,
  kTranscriptSource,
  kSummarySource,
  kNotesSource,
  kActionSource,
  kAttendeeSource,
  kTagSource,
  kSourceCount,
};
constexpr std::array<std::string_view, kSourceCount> kSourceNames = {
    "title", "transcript", "summary", "notes", "action", "attendee", "tag"};

struct SessionTexts {
  std::array<std::string, kSourceCount> text;
  // Each lower-cased once, for both the term test and the excerpts, with
  // the way back to the text's own offsets.
  std::array<transcript::LowerCasedText, kSourceCount> lowered;
};

// The buffers one worker reads its sessions' files through.
sealfile::SessionFileBuffers& file_buffers() {
  thread_local sealfile::SessionFileBuffers buffers;
  return buffers;
}

// Where the plaintext a file was opened into stays no longer than its use.
void wipe_opened(sealfile::SessionFileBuffers& buffers) { buffers.opened.plain.resize(0); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The summary's four parts, and its action items; `read` gives a file of
// the session as text.
template <typename Read>
void summary_texts(const Read& read, std::string& summary, std::string& action) {
  auto document = json::parse_json(read(detail::SessionFileStamps::kSummaryJson));
  if (!document) {
    summary = read(detail::SessionFileStamps::kSummaryMd);
    return;
  }
  const json::JsonValue* tldr = document->find("tldr");
  const std::string* tldr_text = tldr != nullptr ? tldr->as_string() : nullptr;
  summary = joined({tldr_text != nullptr ? *tldr_text : std::string(),
                    json_string_lines(document->find("decisions")),
                    json_string_lines(document->find("open_questions")),
                    json_string_lines(document->find("key_topics"))},
                   "\n");
  // A summary written or imported by hand is only its Markdown.
  if (common::trim_white_space(summary).empty()) {
    const json::JsonValue* markdown = document->find("markdown");
    const std::string* markdown_text = markdown != nullptr ? markdown->as_string() : nullptr;
    if (markdown_text != nullptr) summary = *markdown_text;
  }
  const json::JsonValue* items = document->find("action_items");
  if (items == nullptr || items->as_list() == nullptr) return;
  std::vector<std::string> lines;
  for (const json::JsonValue& item : *items->as_list()) {
    if (item.as_object() == nullptr) continue;
    const json::JsonValue* text =
        item.as_object()->contains("task") ? item.find("task") : item.find("text");
    if (text != nullptr && text->as_string() != nullptr) lines.push_back(*text->as_string());
  }
  action = joined(lines, "\n");
}

template <typename Read>
std::string notes_text(const fs::path& folder, const Read& read, bool has_note_lines) {
  std::string notes = read(detail::SessionFileStamps::kNotesMd);
  if (!has_note_lines) return notes;
  if (auto document = recording::read_session_notes(folder)) {
    for (const records::NoteLine& line : records::render_notes_text(*document)) {
      notes += '\n';
      notes += line.text;
    }
  }
  return notes;
}

// Id to name, from the tag store: an unreadable tags.json names no tag here
// (the tag commands report it).
std::map<std::string, std::string, std::less<>> tag_name_table(const fs::path& profile_dir) {
  std::map<std::string, std::string, std::less<>> names;
  auto file = load_tags(profile_dir);
  if (!file) return names;
  for (records::Tag& tag : file->tags) names[std::move(tag.id)] = std::move(tag.name);
  return names;
}

// The sources of one session, read only as far as the terms need: a
// session that lacks a term is left once each source is folded once for
// the test; only a hit folds them again with the offsets its snippets need.
class SessionSources {
 public:
  SessionSources(const LibraryRow& row,
                 const std::map<std::string, std::string, std::less<>>& tag_names)
      : row_(row), tag_names_(tag_names) {}

  const std::string& text(std::size_t source) {
    std::string& raw = unchecked_text(source);
    if (unchecked_[source]) {
      if (!common::is_valid_utf8(raw)) raw.clear();
      unchecked_[source] = false;
    }
    return raw;
  }

  // Every term in one source or another; the sources in memory first,
  // then the files' folded texts, from the cache while their stamps hold.
  bool holds_every_term(const std::vector<std::string>& terms,
                        const detail::FoldedTextCache::Generation& generation) {
    std::vector<bool> found(terms.size(), false);
    std::size_t missing = terms.size();
    const auto test = [&](std::string_view folded) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!found[t] && holds(folded, terms[t])) {
          found[t] = true;
          --missing;
        }
      }
    };
    std::string& folded = fold_buffer();
    for (const std::size_t source : kRowSources) {
      if (missing == 0) return true;
      if (fold_source(source, folded)) test(folded);
    }
    if (missing == 0) return true;
    detail::FoldedViews views;
    std::shared_ptr<const detail::FoldedTextCache::Entry> held;
    sealfile::SecretBytes& opened = opened_buffer();
    file_sources_folded(generation, views, held, opened);
    for (const std::string_view view : views) {
      if (missing == 0) break;
      test(view);
    }
    opened.resize(0);
    return missing == 0;
  }

  const SessionTexts& folded_with_offsets() {
    for (std::size_t i = 0; i < kSourceCount; ++i)
      texts_.lowered[i] = transcript::lower_case_mapped(text(i));
    return texts_;
  }

 private:
  std::string& unchecked_text(std::size_t source) {
    if (!read_[source]) read(source);
    return texts_.text[source];
  }

  static constexpr std::array<std::size_t, 3> kRowSources = {kTitleSource, kTagSource,
                                                             kAttendeeSource};
  // In the order of the cache's texts.
  static constexpr std::array<std::size_t, detail::kFoldedFileSources> kFileSources = {
      kTranscriptSource, kSummarySource, kActionSource, kNotesSource};

  // A source folded for the term test into `out`; false when it is empty
  // or not UTF-8.
  bool fold_source(std::size_t source, std::string& out) {
    std::string& raw = unchecked_text(source);
    if (raw.empty()) return false;
    if (fold_into(raw, out)) {
      unchecked_[source] = false;
      return true;
    }
    if (text(source).empty()) return false;
    out = transcript::lower_case(raw);
    return true;
  }

  // The cached entry, opened, when the files' stamps still match it; else
  // the files read, folded and offered to the cache.
  void file_sources_folded(const detail::FoldedTextCache::Generation& generation,
                           detail::FoldedViews& views,
                           std::shared_ptr<const detail::FoldedTextCache::Entry>& held,
                           sealfile::SecretBytes& opened) {
    detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
    std::string key = path_key(row_.folder);
    // Taken before any read: a file written after them is read again by
    // the next search, and one they find absent is not looked for.
    stamps_ = detail::session_file_stamps(dir());
    const detail::SessionFileStamps& stamps = *stamps_;
    held = cache.find(key, stamps);
    if (held && detail::FoldedTextCache::open(generation, key, *held, opened, views)) return;
    held.reset();
    detail::FoldedTexts& folded = fold_buffers();
    for (std::size_t i = 0; i < kFileSources.size(); ++i) {
      const bool any = kFileSources[i] == kTranscriptSource
                           ? fold_transcript_file(folded[i])
                           : fold_source(kFileSources[i], folded[i]);
      if (!any) folded[i].clear();
      views[i] = folded[i];
    }
    cache.store(generation, std::move(key), stamps, folded);
  }

  // The session's folder, opened once for every read and stamp.
  int dir() {
    if (!dir_.is_open() && !dir_tried_) {
      dir_tried_ = true;
      dir_ = syncsafe::File(::open(row_.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return dir_.fd();
  }

  static constexpr std::array<std::string_view, detail::SessionFileStamps::kCount> kFileNames = {
      sessions::kTranscriptMarkdownFile,
      "summary.json",
      "summary.md",
      sessions::kNotesFile,
      "notes.json",
      "key.json"};

  // A file's plaintext, empty when it is missing or does not read; a file
  // the stamps found absent is not looked for.
  sealfile::ByteView file_bytes(detail::SessionFileStamps::Index file) {
    std::optional<std::uint64_t> size;
    if (stamps_) {
      const std::optional<FileStamp::Identity>& seen = stamps_->stamps[file].file;
      if (!seen) return {};
      size = static_cast<std::uint64_t>(std::max<std::int64_t>(seen->size, 0));
    }
    auto bytes =
        sealfile::read_session_file_in(dir(), row_.folder / kFileNames[file], file_buffers(), size);
    return bytes ? *bytes : sealfile::ByteView();
  }

  // As text, checked UTF-8 (else empty).
  std::string file_text(detail::SessionFileStamps::Index file) {
    std::string text(syncsafe::as_text(file_bytes(file)));
    wipe_opened(file_buffers());
    if (!common::is_valid_utf8(text)) return {};
    return text;
  }

  // The transcript folded for the term test straight from the file read,
  // not kept: only a hit needs its text, and reads it again.
  bool fold_transcript_file(std::string& out) {
    if (read_[kTranscriptSource]) return fold_source(kTranscriptSource, out);
    const std::string_view raw =
        syncsafe::as_text(file_bytes(detail::SessionFileStamps::kTranscript));
    bool any = !raw.empty();
    if (any && !fold_into(raw, out)) {
      any = common::is_valid_utf8(raw);
      if (any) out = transcript::lower_case(raw);
    }
    wipe_opened(file_buffers());
    return any;
  }

  void read(std::size_t source) {
    std::array<std::string, kSourceCount>& text = texts_.text;
    const auto read_file = [this](detail::SessionFileStamps::Index file) {
      return file_text(file);
    };
    switch (source) {
      case kTitleSource:
        text[source] = row_.title.value_or("");
        break;
      case kTranscriptSource:
        text[source] =
            std::string(syncsafe::as_text(file_bytes(detail::SessionFileStamps::kTranscript)));
        wipe_opened(file_buffers());
        unchecked_[source] = true;
        break;
      case kSummarySource:
      case kActionSource:
        summary_texts(read_file, text[kSummarySource], text[kActionSource]);
        read_[kSummarySource] = read_[kActionSource] = true;
        break;
      case kNotesSource:
        text[source] =
            notes_text(row_.folder, read_file,
                       !stamps_ || stamps_->present(detail::SessionFileStamps::kNotesJson));
        break;
      case kAttendeeSource:
        text[source] = joined(row_.attendee_names, ", ");
        break;
      case kTagSource: {
        std::vector<std::string> tags;
        for (const std::string& id : row_.tag_ids) {
          if (auto name = tag_names_.find(id); name != tag_names_.end())
            tags.push_back(name->second);
        }
        text[source] = joined(tags, ", ");
        break;
      }
      default:
        break;
    }
    read_[source] = true;
  }

  // The test's folds, reused across the sessions one worker reads.
  static std::string& fold_buffer() {
    thread_local std::string buffer;
    return buffer;
  }
  static detail::FoldedTexts& fold_buffers() {
    thread_local detail::FoldedTexts buffers;
    return buffers;
  }
  // A sealed entry's texts while they are tested: locked pages, wiped after.
  static sealfile::SecretBytes& opened_buffer() {
    thread_local sealfile::SecretBytes buffer;
    return buffer;
  }

  // What `lower_case` gives for an all-ASCII text (the common transcript),
  // folded eight bytes at a time; false for any other, which the caller
  // checks and folds through ICU.
  static bool fold_into(std::string_view text, std::string& out) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    // Per byte b below 0x80: b + 0x3F sets the high bit from 'A' on, b + 0x25
    // from past 'Z' on; neither carries into the next byte.
    constexpr std::uint64_t kFromA = 0x3F3F3F3F3F3F3F3FULL;
    constexpr std::uint64_t kPastZ = 0x2525252525252525ULL;
    out.resize(text.size());
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      high |= word;
      const std::uint64_t seven = word & kLow7;
      const std::uint64_t upper = (seven + kFromA) & ~(seven + kPastZ) & kHigh;
      word |= upper >> 2;
      std::memcpy(out.data() + i, &word, 8);
    }
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      high |= c;
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return (high & kHigh) == 0;
  }

  static bool holds(std::string_view folded, std::string_view term) {
    return ::memmem(folded.data(), folded.size(), term.data(), term.size()) != nullptr;
  }

  const LibraryRow& row_;
  const std::map<std::string, std::string, std::less<>>& tag_names_;
  syncsafe::File dir_;
  bool dir_tried_ = false;
  std::optional<detail::SessionFileStamps> stamps_;
  SessionTexts texts_;
  std::array<bool, kSourceCount> read_{};
  std::array<bool, kSourceCount> unchecked_{};
};

std::vector<SearchMatch> find_matches(const SessionTexts& texts,
                                      const std::vector<std::string>& terms) {
  std::vector<SearchMatch> matches;
  for (std::size_t source = 0; source < kSourceCount && matches.size() < kMaxMatches; ++source) {
    if (texts.text[source].empty()) continue;
    const transcript::LowerCasedText& lowered = texts.lowered[source];
    std::size_t best_at = std::string::npos;
    std::size_t best_term = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::size_t at = lowered.text.find(terms[t]);
      if (at < best_at) {
        best_at = at;
        best_term = t;
      }
    }
    if (best_at == std::string::npos) continue;
    // The find's place in the text as read: the folding may have changed
    // the byte lengths before and inside it.
    const std::size_t begin = lowered.original_begin(best_at);
    const std::size_t end = lowered.original_end(best_at + terms[best_term].size());
    matches.push_back(
        {std::string(kSourceNames[source]), search_snippet(texts.text[source], begin, end)});
  }
  return matches;
}

bool within_dates(std::int64_t created_at, const records::SearchRequest& request) {
  if (request.date_from && created_at < *request.date_from) return false;
  if (request.date_to && created_at > *request.date_to) return false;
  return true;
}

bool carries_all(const std::vector<std::string>& have, const std::set<std::string>& wanted) {
  return std::ranges::all_of(
      wanted, [&](const std::string& id) { return std::ranges::find(have, id) != have.end(); });
}

}  // namespace

std::vector<std::string> split_search_terms(std::string_view query) {
  std::vector<std::string> terms;
  const std::string_view text = common::trim_white_space(query);
  std::string buffer;
  bool phrase = false;
  auto take = [&] {
    const std::string_view term = common::trim_white_space(buffer);
    if (!term.empty()) terms.push_back(transcript::lower_case(term));
    buffer.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    const std::string_view bytes = text.substr(at, step.length);
    at += step.length;
    if (step.valid && step.code_point == '"') {
      take();
      phrase = !phrase;
    } else if (step.valid && common::is_white_space(step.code_point) && !phrase) {
      take();
    } else {
      buffer += bytes;
    }
  }
  take();
  return terms;
}

std::string search_snippet(std::string_view text, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> starts;
  for (std::size_t offset = 0; offset < text.size();) {
    starts.push_back(offset);
    offset += common::decode_utf8_at(text, offset).length;
  }
  const std::size_t n = starts.size();
  const auto char_at = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), offset) -
                                    starts.begin());
  };
  const std::size_t i = char_at(begin);
  const std::size_t term_chars = std::max(char_at(end), i) - i;
  const std::size_t first = i > kSnippetContext ? i - kSnippetContext : 0;
  const std::size_t last = std::min(i + term_chars + kSnippetContext, n);
  const std::size_t from = first < n ? starts[first] : text.size();
  const std::size_t to = last < n ? starts[last] : text.size();
  std::string window(text.substr(from, to - from));
  std::replace(window.begin(), window.end(), '\r', ' ');
  std::replace(window.begin(), window.end(), '\n', ' ');
  std::string snippet;
  if (i >= kSnippetContext + 1) snippet += kEllipsis;
  snippet += common::trim_white_space(window);
  if (i + term_chars + kSnippetContext < n) snippet += kEllipsis;
  return snippet;
}

std::string json_string_lines(const json::JsonValue* value) {
  if (value == nullptr || value->as_list() == nullptr) return {};
  std::vector<std::string> lines;
  for (const json::JsonValue& item : *value->as_list()) {
    if (const std::string* text = item.as_string()) lines.push_back(*text);
  }
  return joined(lines, "\n");
}

Result<std::vector<SearchHit>> search_sessions(const LibraryContext& ctx,
                                               const records::SearchRequest& request) {
  if (!sealfile::sealing_state().has_content_keys())
    return std::unexpected(LibraryError::vault_locked());
  const std::vector<std::string> terms = split_search_terms(request.query.value_or(""));
  std::set<std::string> tag_filter;
  if (request.tag_ids) tag_filter.insert(request.tag_ids->begin(), request.tag_ids->end());
  std::set<std::string> contact_filter;
  std::vector<records::Contact> contacts;
  if (request.contact_ids) {
    contact_filter.insert(request.contact_ids->begin(), request.contact_ids->end());
    auto loaded = load_contacts(ctx.profile_dir);
    if (!loaded) return std::unexpected(loaded.error());
    contacts = std::move(*loaded);
  }
  const auto tag_names = tag_name_table(ctx.profile_dir);
  // Titles, dates, tags and attendees come from the index the listing
  // keeps; only the files the terms need are read.
  auto index = load_library_index(ctx);
  if (!index) {
    if (index.error().kind != LibraryError::Kind::Io) return std::unexpected(index.error());
    return std::unexpected(LibraryError::io(
        fmt::format("couldn't list the meetings folder to search it: {}", index.error().text)));
  }
  const std::vector<LibraryRow>& rows = **index;
  detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  const detail::FoldedTextCache::Generation generation =
      cache.begin(sealfile::sealing_state().clear_count());

  std::vector<std::optional<SearchHit>> found(rows.size());
  for_each_on_library_pool(rows.size(), [&](std::size_t at) {
    const LibraryRow& row = rows[at];
    if (row.locked || row.folder.filename().empty()) return;
    if (!within_dates(row.created_at_unix_seconds, request) ||
        !carries_all(row.tag_ids, tag_filter))
      return;
    if (request.contact_ids) {
      auto manifest = sessions::read_manifest_in_dir(row.folder);
      if (!manifest) return;
      const std::set<std::string> referred = lookup_contact(*manifest, contacts);
      if (!std::ranges::includes(referred, contact_filter)) return;
    }
    SearchHit hit;
    hit.session_id = common::utf8_lossy(row.folder.filename().string());
    hit.title = row.title;
    hit.created_at_unix_seconds = row.created_at_unix_seconds;
    hit.tag_ids = row.tag_ids;
    if (terms.empty()) {
      hit.match_source = "metadata";
    } else {
      SessionSources sources(row, tag_names);
      if (!sources.holds_every_term(terms, generation)) return;
      hit.matches = find_matches(sources.folded_with_offsets(), terms);
      hit.snippet = hit.matches.front().snippet;
      hit.match_source = hit.matches.front().source;
    }
    found[at] = std::move(hit);
  });
  if (cache.entries() > rows.size()) {
    std::unordered_set<std::string> listed;
    for (const LibraryRow& row : rows) listed.insert(path_key(row.folder));
    cache.keep_only(listed);
  }
  std::vector<SearchHit> hits;
  for (auto& hit : found) {
    if (hit) hits.push_back(std::move(*hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.created_at_unix_seconds > b.created_at_unix_seconds;
  });
  return hits;
}

void drop_search_cache() { detail::FoldedTextCache::instance().drop(); }

SearchCacheUse search_cache_use() {
  const detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  return {cache.entries(), cache.bytes_held()};
}

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false, 128 + hits.size() * 512});
  w.begin_list();
  for (const SearchHit& hit : hits) {
    w.begin_object();
    w.member("session_id", hit.session_id);
    w.member("title", hit.title);
    w.member("created_at_unix_seconds", hit.created_at_unix_seconds);
    w.key("tag_ids");
    w.write_list(hit.tag_ids, [](json::Writer& out, const std::string& id) { out.write(id); });
    w.member("snippet", hit.snippet);
    w.member("match_source", hit.match_source);
    w.key("matches");
    w.write_list(hit.matches, [](json::Writer& out, const SearchMatch& match) {
      out.begin_object();
      out.member("source", match.source);
      out.member("snippet", match.snippet);
      out.end_object();
    });
    w.end_object();
  }
  w.end_list();
  return std::move(w).finish().value_or("[]");
}

}  // namespace tamsu::library
