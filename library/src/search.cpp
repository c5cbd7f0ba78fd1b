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

#include "search_cache.hpp"
#include "tamsu/common/settled_file.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/pool.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/notes.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_scan.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using detail::fold_final_sigma;
using detail::search_lower_case;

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

// The two buffers folded texts are appended to: a plain session's kept
// text (grown without being filled first), a sealed one's locked pages.
template <typename Write>
bool append_written(std::string& out, std::size_t size, const Write& write) {
  bool kept = false;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + size, [&](char* at, std::size_t n) {
    kept = write(at + old);
    return n;
  });
  return kept;
}
template <typename Write>
bool append_written(sealfile::SecretBytes& out, std::size_t size, const Write& write) {
  const std::size_t old = out.size();
  out.resize(old + size);
  return write(reinterpret_cast<char*>(out.data()) + old);
}
void append_text(std::string& out, std::string_view text) { out += text; }
void append_text(sealfile::SecretBytes& out, std::string_view text) {
  out.append(syncsafe::as_bytes(text));
}

// `raw` folded for the term test, appended to `out`: an all-ASCII text
// folded in place, any other through the Unicode fold, checked for UTF-8
// first unless `checked`. False, with nothing appended, for an empty text
// or one that is not UTF-8.
template <typename Buffer>
bool append_unicode_folded(Buffer& out, std::string_view raw, bool checked) {
  if (!checked && !common::is_valid_utf8(raw)) return false;
  append_text(out, search_lower_case(raw));
  return true;
}
template <typename Buffer>
bool append_folded(Buffer& out, std::string_view raw, bool checked) {
  if (raw.empty()) return false;
  const std::size_t old = out.size();
  if (append_written(out, raw.size(), [&](char* at) { return detail::fold_ascii(raw, at); })) {
    return true;
  }
  out.resize(old);
  return append_unicode_folded(out, raw, checked);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The summary's four parts, and its action items; `read` gives a file of
// the session as text, a view that lasts until its next call.
template <typename Read>
void summary_texts(const Read& read, std::string& summary, std::string& action) {
  auto document = json::parse_json(read(detail::SessionFileStamps::kSummaryJson));
  if (!document) {
    summary = std::string(read(detail::SessionFileStamps::kSummaryMd));
    return;
  }
  // The older layout, which is still read, holds the body's fields under
  // "structured"; the current one holds them at the top level, with a TL;DR
  // always there.
  const json::JsonValue* body = &*document;
  if (const json::JsonValue* structured = document->find("structured");
      document->find("tldr") == nullptr && structured != nullptr &&
      structured->as_object() != nullptr)
    body = structured;
  const json::JsonValue* tldr = body->find("tldr");
  const std::string* tldr_text = tldr != nullptr ? tldr->as_string() : nullptr;
  summary = joined(
      {tldr_text != nullptr ? *tldr_text : std::string(),
       json_string_lines(body->find("decisions")), json_string_lines(body->find("open_questions")),
       json_string_lines(body->find("key_topics"))},
      "\n");
  // A summary written or imported by hand is only its Markdown.
  if (common::trim_white_space(summary).empty()) {
    const json::JsonValue* markdown = document->find("markdown");
    const std::string* markdown_text = markdown != nullptr ? markdown->as_string() : nullptr;
    if (markdown_text != nullptr) summary = *markdown_text;
  }
  const json::JsonValue* items = body->find("action_items");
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

// The folder most sessions lie in, opened once per search, so that each
// session's files are looked up by their names from it rather than from a
// folder opened for the session, or by their whole paths.
struct SessionsFolder {
  int fd = -1;
  fs::path path;

  // The session's name in it, when its folder lies there.
  std::optional<std::string_view> name_of(const fs::path& folder) const {
    const std::string_view text = folder.native();
    const std::string_view own = path.native();
    const bool inside = fd >= 0 && text.size() > own.size() + 1 && text.starts_with(own) &&
                        text[own.size()] == '/' &&
                        text.find('/', own.size() + 1) == std::string_view::npos;
    if (!inside) return std::nullopt;
    return text.substr(own.size() + 1);
  }

  // The stamp of the session's manifest now, looked up from this folder
  // where the session lies in it.
  FileStamp manifest_stamp(const fs::path& folder) const {
    const std::optional<std::string_view> name = name_of(folder);
    if (!name) return file_stamp(folder / sessions::kManifestFile);
    std::string relative;
    relative.reserve(name->size() + 1 + sessions::kManifestFile.size());
    relative.append(*name).append("/").append(sessions::kManifestFile);
    return file_stamp_at(fd, relative.c_str());
  }
};

// The sources of one session, read only as far as the terms need: a
// session that lacks a term is left once each source is folded once for
// the test; only a hit folds them again with the offsets its snippets need.
class SessionSources {
 public:
  // An entry made for the kept texts goes to `made`, stored with the
  // search's others once it ends.
  SessionSources(const LibraryRow& row,
                 const std::map<std::string, std::string, std::less<>>& tag_names,
                 const SessionsFolder& sessions, detail::FoldedTextCache::Pending& made)
      : row_(row), tag_names_(tag_names), sessions_(sessions), made_(made) {}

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
  // Term by term: the first term no source holds ends the test.
  bool holds_every_term(const std::vector<std::string>& terms,
                        const detail::FoldedTextCache::Generation& generation) {
    // The sources in memory as one text, each closed by a double quote,
    // which no term holds (the query's quotes only mark phrases), so no
    // find spans two of them.
    std::string& folded = fold_buffer();
    folded.clear();
    for (const std::size_t source : kRowSources) {
      if (!append_row_folded(folded, source) && append_folded(folded, text(source), true))
        folded += '"';
    }
    const auto unfound = std::ranges::find_if_not(
        terms, [&](const std::string& term) { return holds(folded, term); });
    if (unfound == terms.end()) return true;
    detail::FoldedViews views;
    std::shared_ptr<const detail::FoldedTextCache::Entry> held;
    sealfile::SecretBytes& opened = opened_buffer();
    file_sources_folded(generation, views, held, opened);
    const bool all = std::all_of(unfound, terms.end(), [&](const std::string& term) {
      if (holds(folded, term)) return true;
      for (std::size_t i = 0; i < views.size(); ++i) {
        // A transcript whose fold went past the caches is tested in the
        // text it was folded from, which they still hold.
        if (kFileSources[i] == kTranscriptSource && kept_fold_of_) {
          if (const std::optional<bool> in = detail::holds_in_ascii_fold(*kept_fold_of_, term)) {
            if (*in) return true;
            continue;
          }
        }
        if (holds(views[i], term)) return true;
      }
      return false;
    });
    kept_fold_of_.reset();
    opened.resize(0);
    return all;
  }

  const SessionTexts& folded_with_offsets() {
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      texts_.lowered[i] = transcript::lower_case_mapped(text(i));
      fold_final_sigma(texts_.lowered[i].text);
    }
    return texts_;
  }

 private:
  // The title, tags or attendees from the row, folded as their text would
  // be (the parts joined by ", ") and closed by a double quote, without
  // making the text: false, with nothing appended, where a part is not
  // ASCII (their text is folded then).
  bool append_row_folded(std::string& out, std::size_t source) const {
    const std::size_t old = out.size();
    bool ascii = true;
    bool first = true;
    const auto part = [&](std::string_view text) {
      if (!ascii) return;
      if (!first) out += ", ";
      first = false;
      ascii =
          append_written(out, text.size(), [&](char* at) { return detail::fold_ascii(text, at); });
    };
    if (source == kTitleSource) {
      if (row_.title) part(*row_.title);
    } else if (source == kAttendeeSource) {
      for (const std::string& name : row_.attendee_names) part(name);
    } else {
      for (const std::string& id : row_.tag_ids) {
        if (auto name = tag_names_.find(id); name != tag_names_.end()) part(name->second);
      }
    }
    if (!ascii) {
      out.resize(old);
      return false;
    }
    // An empty text is no source.
    if (out.size() > old) out += '"';
    return true;
  }

  std::string& unchecked_text(std::size_t source) {
    if (!read_[source]) read(source);
    return texts_.text[source];
  }

  static constexpr std::array<std::size_t, 3> kRowSources = {kTitleSource, kTagSource,
                                                             kAttendeeSource};
  // In the order of the cache's texts.
  static constexpr std::array<std::size_t, detail::kFoldedFileSources> kFileSources = {
      kTranscriptSource, kSummarySource, kActionSource, kNotesSource};

  // The cached entry, opened, when the files' stamps still match it; else
  // the files read and folded into one text, offered to the cache: a plain
  // session's folded straight into the entry it keeps, a sealed one's into
  // `opened` (locked pages, which the caller wipes) and sealed from there.
  void file_sources_folded(const detail::FoldedTextCache::Generation& generation,
                           detail::FoldedViews& views,
                           std::shared_ptr<const detail::FoldedTextCache::Entry>& held,
                           sealfile::SecretBytes& opened) {
    detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
    std::string key = path_key(row_.folder);
    // Each taken before its file's read: a file written after its stamp is
    // read again by the next search, and one found absent is not looked
    // for. A held entry's by their paths, all before a file is opened; else
    // the notes' (which few sessions have) by their paths and the files
    // read as they are opened.
    using Stamps = detail::SessionFileStamps;
    if (!generation.started_empty) held = cache.find(key);
    if (held) {
      stamps_ = detail::session_file_stamps(dir(), held->stamps.taken);
      if (*stamps_ == held->stamps &&
          detail::FoldedTextCache::open(generation, key, *held, opened, views))
        return;
      stamps_->keep_only(Stamps::kBeforeFirstRead);
      held.reset();
    } else {
      stamps_ = detail::session_file_stamps(dir(), Stamps::kBeforeFirstRead);
    }
    // Every file read before the fold, the transcript last (it is folded
    // from the buffer it was read into), so that whether any was sealed is
    // known first. The stamps grow as the reads go (summary.md, key.json).
    for (const std::size_t source : kFileSources) {
      if (source != kTranscriptSource) (void)text(source);
    }
    const Transcript transcript = transcript_for_fold();
    const detail::SessionFileStamps& stamps = *stamps_;
    // Texts of files changed just before the search began are not kept: a
    // replacement within the same tick could repeat their stamps.
    const bool keep = stamps.settled(generation.looked_at_ns);
    detail::FoldedLengths lengths{};
    if (sealed_) {
      opened.resize(0);
      fold_file_sources(opened, transcript, lengths);
      views = detail::folded_views(reinterpret_cast<const char*>(opened.data()), lengths);
      // Sealing is the costly part: nothing is sealed that would not be kept.
      const std::size_t size = opened.size() + sealfile::kTagSize;
      if (!keep || !cache.reserve(size)) return;
      made_.entry =
          detail::FoldedTextCache::sealed_entry(generation, key, stamps, opened.span(), lengths);
      made_.key = std::move(key);
      made_.reserved = size;
      return;
    }
    const std::size_t estimate = stamps.folded_size_estimate();
    if (!keep || !cache.reserve(estimate)) {
      // Not the test's own fold buffer: that one still holds the record's
      // texts, which the terms after the first unfound one are tested in.
      std::string& joined = unkept_buffer();
      joined.clear();
      fold_file_sources(joined, transcript, lengths);
      views = detail::folded_views(joined.data(), lengths);
      return;
    }
    auto entry = std::make_shared<detail::FoldedTextCache::Entry>();
    entry->text.reserve(estimate);
    fold_file_sources(entry->text, transcript, lengths, /*kept=*/true);
    entry->stamps = stamps;
    // A text the Unicode fold made longer than its file grew the buffer.
    if (entry->text.capacity() > entry->text.size() + entry->text.size() / 8 + 64)
      entry->text.shrink_to_fit();
    entry->lengths = lengths;
    views = detail::folded_views(entry->text.data(), lengths);
    held = entry;
    made_.key = std::move(key);
    made_.entry = std::move(entry);
    made_.reserved = estimate;
  }

  // The transcript as the fold takes it: straight from the buffer the file
  // was read into (not kept as read: only a hit needs its text, and reads
  // it again), unchecked; or the text a hit read.
  struct Transcript {
    std::string_view text;
    bool checked = false;
  };
  Transcript transcript_for_fold() {
    if (read_[kTranscriptSource]) return {text(kTranscriptSource), true};
    return {syncsafe::as_text(file_bytes(detail::SessionFileStamps::kTranscript)), false};
  }

  // The files' sources folded one after the other into `out`, in the order
  // of the cache's texts; the transcript's buffer wiped after. Into a
  // `kept` entry, which the next searches read and this one does not, an
  // all-ASCII transcript is folded past the caches and its text, still in
  // them, noted for the term test.
  template <typename Buffer>
  void fold_file_sources(Buffer& out, const Transcript& transcript, detail::FoldedLengths& lengths,
                         bool kept = false) {
    for (std::size_t i = 0; i < kFileSources.size(); ++i) {
      const std::size_t before = out.size();
      if (kFileSources[i] == kTranscriptSource) {
        const std::string_view raw = transcript.text;
        if (!kept) {
          (void)append_folded(out, raw, transcript.checked);
        } else if (append_written(out, raw.size(),
                                  [&](char* at) { return detail::fold_ascii_kept(raw, at); })) {
          kept_fold_of_ = raw;
        } else {
          out.resize(before);
          (void)append_unicode_folded(out, raw, transcript.checked);
        }
        wipe_opened(file_buffers());
      } else {
        (void)append_folded(out, text(kFileSources[i]), /*checked=*/true);
      }
      lengths[i] = out.size() - before;
    }
  }

  // Where the session's files are looked up: the sessions folder by the
  // session's name, else its own folder, opened once for every read and
  // stamp.
  detail::SessionDir& dir() {
    if (dir_tried_) return dir_;
    dir_tried_ = true;
    const std::optional<std::string_view> name = sessions_.name_of(row_.folder);
    if (name && name->size() < detail::SessionDir::kMostPrefix) {
      char prefix[detail::SessionDir::kMostPrefix];
      std::memcpy(prefix, name->data(), name->size());
      prefix[name->size()] = '/';
      dir_ = detail::SessionDir(sessions_.fd, std::string_view(prefix, name->size() + 1));
      dir_base_ = &sessions_.path;
    } else {
      own_dir_ = syncsafe::File(::open(row_.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      dir_ = detail::SessionDir(own_dir_.fd(), {});
      dir_base_ = &row_.folder;
    }
    return dir_;
  }

  // A file's plaintext, empty when it is missing or does not read; a file
  // the stamps found absent is not looked for.
  sealfile::ByteView file_bytes(detail::SessionFileStamps::Index file) {
    std::optional<std::uint64_t> size;
    // A file not stamped yet is stamped as it is opened.
    const bool stamp_opened = stamps_ && !stamps_->has(file);
    if (stamps_ && !stamp_opened) {
      const std::optional<FileStamp::Identity>& seen = stamps_->stamps[file].file;
      if (!seen) return {};
      size = static_cast<std::uint64_t>(std::max<std::int64_t>(seen->size, 0));
    }
    sealfile::SessionFileBuffers& buffers = file_buffers();
    detail::SessionDir& at = dir();
    sealfile::OpenedFileStatus status;
    auto bytes = sealfile::read_session_file_in(at.fd(), *dir_base_, at.name(file), buffers, size,
                                                stamp_opened ? &status : nullptr);
    if (stamp_opened) stamps_->set(file, status.taken ? file_stamp_of(status.info) : FileStamp{});
    // A plain file's bytes are the file as read; an opened sealed one's are
    // its plain text in the locked pages. Opened, its session's texts are
    // kept sealed, whatever size the file had when it was stamped.
    if (bytes && bytes->data() != buffers.file.data()) sealed_ = true;
    return bytes ? *bytes : sealfile::ByteView();
  }

  // As text, checked UTF-8 (else empty).
  std::string file_text(detail::SessionFileStamps::Index file) {
    std::string text(file_view(file));
    wipe_opened(file_buffers());
    return text;
  }
  // The same as a view into the worker's buffers, which lasts until their
  // next read or wipe.
  std::string_view file_view(detail::SessionFileStamps::Index file) {
    const std::string_view text = syncsafe::as_text(file_bytes(file));
    if (!common::is_valid_utf8(text)) return {};
    return text;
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
        // Parsed from the buffer it was read into, not copied first.
        summary_texts([this](detail::SessionFileStamps::Index file) { return file_view(file); },
                      text[kSummarySource], text[kActionSource]);
        wipe_opened(file_buffers());
        read_[kSummarySource] = read_[kActionSource] = true;
        break;
      case kNotesSource: {
        const bool note_lines = !stamps_ || stamps_->present(detail::SessionFileStamps::kNotesJson);
        // notes.json is read by the notes' own reader: whether the session
        // is sealed is then its key.json's word.
        if (note_lines && stamps_) {
          stamps_->take(dir(), detail::SessionFileStamps::kKey);
          if (stamps_->present(detail::SessionFileStamps::kKey)) sealed_ = true;
        }
        text[source] = notes_text(row_.folder, read_file, note_lines);
        break;
      }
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
  // A plain session's file texts when the cache has no room to keep them.
  static std::string& unkept_buffer() {
    thread_local std::string buffer;
    return buffer;
  }
  // A sealed session's texts while they are tested: locked pages, wiped
  // after.
  static sealfile::SecretBytes& opened_buffer() {
    thread_local sealfile::SecretBytes buffer;
    return buffer;
  }

  static bool holds(std::string_view folded, std::string_view term) {
    return detail::holds_bytes(folded, term);
  }

  const LibraryRow& row_;
  const std::map<std::string, std::string, std::less<>>& tag_names_;
  const SessionsFolder& sessions_;
  detail::FoldedTextCache::Pending& made_;
  syncsafe::File own_dir_;
  detail::SessionDir dir_;
  // The folder `dir_` names its files from.
  const fs::path* dir_base_ = nullptr;
  bool dir_tried_ = false;
  std::optional<detail::SessionFileStamps> stamps_;
  // Whether a file read was sealed: the texts kept are sealed then.
  bool sealed_ = false;
  // The plain transcript whose fold was kept past the caches, until the
  // term test.
  std::optional<std::string_view> kept_fold_of_;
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
    if (!term.empty()) terms.push_back(search_lower_case(term));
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
  // The characters' starts are walked up to the window's end only, the
  // last kSnippetContext of them before the find kept in a ring.
  std::array<std::size_t, kSnippetContext> before{};
  std::size_t offset = 0;
  std::size_t i = 0;  // characters that start before `begin`
  for (; offset < text.size() && offset < begin; ++i) {
    before[i % kSnippetContext] = offset;
    offset += common::decode_utf8_at(text, offset).length;
  }
  // Past the characters that start in [begin, end).
  while (offset < text.size() && offset < end)
    offset += common::decode_utf8_at(text, offset).length;
  // The start of the character kSnippetContext after the find, if any.
  std::size_t after = 0;
  for (; offset < text.size() && after < kSnippetContext; ++after)
    offset += common::decode_utf8_at(text, offset).length;
  const bool cut_after = after == kSnippetContext && offset < text.size();
  const std::size_t from = i > kSnippetContext ? before[i % kSnippetContext] : 0;
  const std::size_t to = cut_after ? offset : text.size();
  std::string window(text.substr(from, to - from));
  std::replace(window.begin(), window.end(), '\r', ' ');
  std::replace(window.begin(), window.end(), '\n', ' ');
  std::string snippet;
  if (i >= kSnippetContext + 1) snippet += kEllipsis;
  snippet += common::trim_white_space(window);
  if (cut_after) snippet += kEllipsis;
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
  // Taken before the look for a key: a lock after it, while the library
  // is listed, moves the count, and nothing read under it is kept.
  const std::uint64_t clears = sealfile::sealing_state().clear_count();
  if (!sealfile::sealing_state().has_content_keys())
    return std::unexpected(LibraryError::vault_locked());
  const std::vector<std::string> terms = split_search_terms(request.query.value_or(""));
  std::set<std::string> tag_filter;
  if (request.tag_ids) tag_filter.insert(request.tag_ids->begin(), request.tag_ids->end());
  std::set<std::string> contact_filter;
  std::vector<records::Contact> contacts;
  std::map<std::string, std::string> joined_contacts;
  if (request.contact_ids) {
    contact_filter.insert(request.contact_ids->begin(), request.contact_ids->end());
    auto loaded = load_contacts(ctx.profile_dir);
    if (!loaded) return std::unexpected(loaded.error());
    contacts = std::move(*loaded);
    joined_contacts = load_profile_redirects(ctx.profile_dir).contacts.joined;
  }
  const auto tag_names = tag_name_table(ctx.profile_dir);
  // Titles, dates, tags and attendees come from the index the listing
  // keeps, each row read again where its manifest changed since; only the
  // files the terms need are read.
  auto index = load_library_index(ctx);
  if (!index) {
    if (index.error().kind != LibraryError::Kind::Io) return std::unexpected(index.error());
    return std::unexpected(LibraryError::io(
        fmt::format("couldn't list the meetings folder to search it: {}", index.error().text)));
  }
  const std::vector<LibraryRow>& rows = **index;
  detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  const detail::FoldedTextCache::Generation generation =
      cache.begin(clears, common::settle_clock_ns(*ctx.clock));

  SessionsFolder sessions;
  if (!rows.empty()) sessions.path = rows.front().folder.parent_path();
  const syncsafe::File sessions_dir(
      rows.empty() ? -1 : ::open(sessions.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  sessions.fd = sessions_dir.fd();

  std::vector<std::optional<SearchHit>> found(rows.size());
  std::vector<detail::FoldedTextCache::Pending> made(terms.empty() ? 0 : rows.size());
  for_each_on_library_pool(rows.size(), [&](std::size_t at) {
    // A folder with no name of its own ("…/"), as the index never lists.
    const std::string& folder = rows[at].folder.native();
    if (rows[at].locked || folder.empty() || folder.back() == '/') return;
    // The session as its manifest is now: the index's rows stand until
    // something drops them, which a manifest replaced inside its folder
    // does not.
    std::optional<LibraryRow> reread;
    if (!library_row_current(rows[at], sessions.manifest_stamp(rows[at].folder))) {
      reread = reread_library_row(rows[at], ctx);
      if (!reread || reread->locked) return;
    }
    const LibraryRow& row = reread ? *reread : rows[at];
    if (!within_dates(row.created_at_unix_seconds, request) ||
        !carries_all(row.tag_ids, tag_filter))
      return;
    if (request.contact_ids) {
      auto manifest = sessions::read_manifest_in_dir(row.folder);
      if (!manifest) return;
      const std::set<std::string> referred = lookup_contact(*manifest, contacts, joined_contacts);
      if (!std::ranges::includes(referred, contact_filter)) return;
    }
    // The hit is made only once the session is one.
    SearchHit hit;
    if (terms.empty()) {
      hit.match_source = "metadata";
    } else {
      SessionSources sources(row, tag_names, sessions, made[at]);
      if (!sources.holds_every_term(terms, generation)) return;
      hit.matches = find_matches(sources.folded_with_offsets(), terms);
      // The snippets come from the files read again, which a writer may
      // have replaced since the test: what they hold now decides.
      if (hit.matches.empty()) return;
      hit.snippet = hit.matches.front().snippet;
      hit.match_source = hit.matches.front().source;
    }
    hit.session_id = common::utf8_lossy(row.folder.filename().string());
    hit.title = row.title;
    hit.created_at_unix_seconds = row.created_at_unix_seconds;
    hit.tag_ids = row.tag_ids;
    found[at] = std::move(hit);
  });
  cache.store_all(generation, made);
  // A lock while the sessions were read: what they gave under the keys
  // before it is not shown after.
  if (sealfile::sealing_state().clear_count() != clears)
    return std::unexpected(LibraryError::vault_locked());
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
