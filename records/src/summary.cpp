/*
 * Writes a session summary as JSON, reads it back from either of two layouts, and turns a model's
 * loosely shaped reply into the same body structure. parse_session_summary picks the layout by its
 * version tag; StrictReader then takes the members that have one fixed form, while the body goes
 * through lenient readers that accept several JSON shapes. Those readers, whose names end in
 * _with, serve stored files and replies alike and differ only in the TextRule passed down to them.
 */
#include "tamsu/records/summary.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "settings_util.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonError;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Shared by all input without a usable version tag: something other than an object, an empty
// object, a v that is too low, or no known tag at all.
constexpr std::string_view kNoVersion = "summary without a version";

void write_action_item(Writer& w, const ActionItem& item) {
  w.begin_object();
  w.member("task", item.task);
  // Owner and due are left out when there is none, so reading the item back gives none again and
  // not an empty text.
  if (item.owner) w.member("owner", *item.owner);
  if (item.due) w.member("due", *item.due);
  w.end_object();
}

void write_chapter(Writer& w, const SummaryChapter& chapter) {
  w.begin_object();
  w.member("title", chapter.title);
  // The start goes out in milliseconds even if it was read from start_hms, so a rewrite leaves
  // only this form.
  if (chapter.start_ms) w.member("start_ms", *chapter.start_ms);
  if (chapter.summary) w.member("summary", *chapter.summary);
  w.end_object();
}

void write_skipped(Writer& w, const SkippedWindow& window) {
  w.begin_object();
  w.member("start_ms", window.start_ms);
  w.member("end_ms", window.end_ms);
  w.end_object();
}

void write_texts(Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  w.key(key);
  w.write_list(texts, [](Writer& out, const std::string& text) { out.write_string(text); });
}

std::string encode(const SessionSummary& summary, json::Layout layout) {
  // Both public writers come through here and differ only in layout, so the pretty and the compact
  // text hold the same members in the same order.
  auto bytes = json::write_json(summary, write_session_summary, json::WriterOptions{layout, false});
  if (!bytes) {
    // Nothing in a summary can fail to encode; reaching here is a bug.
    std::fputs("a summary serializes\n", stderr);
    std::abort();
  }
  return std::move(*bytes);
}

// ---------------------------------------------------------------- lenient body

const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

bool is_scalar(const JsonValue& value) {
  // Null is not a scalar here. item_text_with relies on that to give no text for null; otherwise
  // the word null would become an entry.
  switch (value.kind()) {
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    case JsonValue::Kind::F64:
      return true;
    default:
      return false;
  }
}

// Plain range tests, independent of the locale; the bytes of a character outside ASCII do not
// count as letters.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Leading spaces, hyphens, asterisks and bullets of one list line.
std::string_view strip_bullet(std::string_view line) {
  constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022
  // Repeats because marks can be mixed: "- * Ship" comes out as "Ship". A line made of marks alone
  // comes out empty, and split_items_with then drops it.
  for (;;) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '-' || line.front() == '*')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      // The bullet takes three bytes in UTF-8, so it is matched and removed as a whole; taking one
      // byte would leave broken text.
      line.remove_prefix(kBullet.size());
    } else {
      return line;
    }
  }
}

// Calls `piece` with each part of `text` between the separators, the part
// after the last one included.
template <class Fn>
void for_each_piece(std::string_view text, std::string_view separator, Fn&& piece) {
  // The separator must not be empty, since the position moves on by its length. Two separators in
  // a row give an empty piece between them, and an empty text gives one empty piece.
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = text.find(separator, pos);
    if (next == std::string_view::npos) {
      piece(text.substr(pos));
      return;
    }
    piece(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
}

// What finishes a text of the body once its shape is read: a model's reply
// is cleaned of its markup (`clean_model_text`); a stored file's texts are
// the program's own, cleaned when the reply was read, and are only trimmed
// and cut (`trim_and_cut_text`), since markup-like text and entities in them
// ("<div>", "AT&amp;T") are the meeting's words now, and cleaning them again
// would change them on every read and every rewrite.
using TextRule = std::string (*)(std::string_view);

// Trimmed and cut to `kSummaryTextLimit` characters, what every text of a
// body keeps, cleaned or not; a text read so once is left as it is.
std::string trim_and_cut_text(std::string_view text) {
  return std::string(common::utf8_prefix(common::trim_white_space(text), kSummaryTextLimit));
}

// Declared early because read_body needs it, while its definition stands with the other lenient
// readers further down.
json::Result<SummaryStructured> read_body_with(const JsonValue::Object& object, TextRule finish);

// ---------------------------------------------------------------- strict members

// Reads the members that have one fixed form, keeping the first error.
class StrictReader {
 public:
  // Keeps a reference, so the object must outlive this reader.
  explicit StrictReader(const JsonValue::Object& object) : object_(object) {}

  // Runs `read` over the member's value when it is present; a missing
  // required member is an error.
  template <class Fn>
  void take(std::string_view key, bool required, Fn&& read) {
    // After the first error each further call does nothing. Callers can therefore take their
    // members one after another and look at error() once at the end.
    if (error_) return;
    const JsonValue* value = member(object_, key);
    if (!value) {
      if (required) error_ = JsonError{fmt::format("missing field `{}`", key), 0, 0};
      return;
    }
    Reader reader = Reader::over_value(*value);
    read(reader);
    // The outcome is asked for after the callback has run, so the target may already hold a
    // partial value when an error is found. Callers return the error in place of the summary.
    if (auto done = reader.finish(); !done) error_ = std::move(done.error());
  }

  void fail(std::string message) {
    if (!error_) error_ = JsonError{std::move(message), 0, 0};
  }
  const std::optional<JsonError>& error() const { return error_; }

 private:
  const JsonValue::Object& object_;
  std::optional<JsonError> error_;
};

enum ProducedField : size_t { kDevice, kSummaryProvider, kSummaryModel };
constexpr Field kProducedFields[] = {
    {"device", Presence::Defaulted},
    {"provider", Presence::Defaulted},
    {"model", Presence::Defaulted},
};
constexpr RecordSpec kProducedSpec{"ProducedBy", kProducedFields};

enum SkippedField : size_t { kSkipStart, kSkipEnd };
constexpr Field kSkippedFields[] = {{"start_ms"}, {"end_ms"}};
constexpr RecordSpec kSkippedSpec{"SkippedWindow", kSkippedFields};

// Used only by read_legacy, to have the reader word a type error. The members themselves are read
// by read_body_with, so a new body member must be added there as well.
constexpr Field kStructuredFields[] = {
    {"tldr"},
    {"action_items", Presence::Defaulted},
    {"decisions", Presence::Defaulted},
    {"open_questions", Presence::Defaulted},
    {"key_topics", Presence::Defaulted},
};
constexpr RecordSpec kStructuredSpec{"SummaryStructured", kStructuredFields};

// Keys 5 to 9, from the top level (current layout) or from `structured`,
// with the texts as stored.
void read_body(StrictReader& strict, const JsonValue::Object& object, SummaryStructured& body) {
  // Stored bodies take the lenient path too, so a stored list may also be one text with line
  // breaks. The only failure it reports is a missing tldr.
  auto read = read_body_with(object, trim_and_cut_text);
  if (!read) {
    strict.fail(std::move(read.error().message));
    return;
  }
  body = std::move(*read);
}

void read_chapters(StrictReader& strict, const JsonValue* value,
                   std::vector<SummaryChapter>& chapters) {
  // Absent and null both mean no chapters.
  if (!value || value->is_null()) return;
  const auto* list = value->as_list();
  if (!list) {
    Reader reader = Reader::over_value(*value);
    // The value is not a list, so this read is made only to get the reader's wording of the error;
    // the elements are of no interest.
    reader.read_list([&] { reader.skip_value(); });
    if (auto done = reader.finish(); !done) strict.fail(done.error().message);
    return;
  }
  for (const JsonValue& element : *list) {
    // A bare string is a chapter with that title and neither a start nor a summary.
    if (const std::string* title = element.as_string()) {
      chapters.push_back(SummaryChapter{*title, {}, {}});
      continue;
    }
    const auto* object = element.as_object();
    if (!object) {
      strict.fail("a chapter is a string or an object");
      return;
    }
    const JsonValue* title = member(*object, "title");
    // A title of another type is treated like an absent one, and either fails the whole summary,
    // not just this chapter.
    if (!title || !title->as_string()) {
      strict.fail("missing field `title`");
      return;
    }
    SummaryChapter chapter{*title->as_string(), {}, {}};
    const JsonValue* start_ms = member(*object, "start_ms");
    const JsonValue* start_hms = member(*object, "start_hms");
    // An unsigned start_ms wins. One that is negative or fractional is passed over without an
    // error and start_hms is tried: "0:01:30" is 90 seconds and gives 90000. With neither, the
    // chapter has no start.
    if (start_ms && start_ms->kind() == JsonValue::Kind::U64) {
      chapter.start_ms = *start_ms->as_u64();
    } else if (start_hms && start_hms->as_string()) {
      // Widened to 64 bits before the product: the largest result of parse_hms, 4294967295, times
      // 1000 does not fit in 32.
      chapter.start_ms = std::uint64_t{parse_hms(*start_hms->as_string())} * 1000;
    }
    if (const JsonValue* summary = member(*object, "summary"); summary && summary->as_string()) {
      chapter.summary = *summary->as_string();
    }
    chapters.push_back(std::move(chapter));
  }
}

[[nodiscard]] json::Result<SessionSummary> read_current(const JsonValue::Object& object) {
  SessionSummary summary;
  StrictReader strict(object);
  // Besides the body's tldr, only the three members taken here as required must be present. Any
  // other that is absent leaves the default of SessionSummary in place.
  strict.take("v", true, [&](Reader& r) { summary.v = r.read_u32(); });
  strict.take("session_id", true, [&](Reader& r) { summary.session_id = r.read_string(); });
  strict.take("generated_at_unix_seconds", true,
              [&](Reader& r) { summary.generated_at_unix_seconds = r.read_i64(); });
  strict.take("produced_by", false, [&](Reader& r) {
    r.read_record(kProducedSpec, [&](size_t field) {
      switch (field) {
        case kDevice:
          summary.produced_by.device = r.read_string();
          break;
        case kSummaryProvider:
          summary.produced_by.provider = r.read_string();
          break;
        case kSummaryModel:
          summary.produced_by.model = r.read_string();
          break;
      }
    });
  });
  // In this layout the body's members stand at the top level, so the whole object is passed on.
  // The check saves the work once an error is known.
  if (!strict.error()) read_body(strict, object, summary.structured);
  if (!strict.error()) read_chapters(strict, member(object, "chapters"), summary.chapters);
  strict.take("markdown", false, [&](Reader& r) { summary.markdown = r.read_string(); });
  strict.take("user_edited", false, [&](Reader& r) { summary.user_edited = r.read_bool(); });
  strict.take("skipped", false, [&](Reader& r) {
    r.read_list([&] {
      // The window is added first and filled in place. If one of its bounds is absent or wrong,
      // the error discards the whole summary, so a half-filled window does not get out.
      SkippedWindow& window = summary.skipped.emplace_back();
      r.read_record(kSkippedSpec, [&](size_t field) {
        switch (field) {
          case kSkipStart:
            window.start_ms = r.read_u64();
            break;
          case kSkipEnd:
            window.end_ms = r.read_u64();
            break;
        }
      });
    });
  });
  strict.take("turn_count", false, [&](Reader& r) { summary.turn_count = r.read_u32(); });
  strict.take("source_inputs_hash", false,
              [&](Reader& r) { summary.source_inputs_hash = read_optional_text(r); });
  strict.take("language", false, [&](Reader& r) { summary.language = read_optional_text(r); });
  if (strict.error()) return std::unexpected(*strict.error());
  return summary;
}

[[nodiscard]] json::Result<SessionSummary> read_legacy(const JsonValue::Object& object) {
  SessionSummary summary;
  StrictReader strict(object);
  // This layout has provider and model at the top level and the body under structured; they are
  // moved to their present places here. Chapters, skipped windows, turn count and language are not
  // looked for and keep their defaults.
  strict.take("session_id", true, [&](Reader& r) { summary.session_id = r.read_string(); });
  strict.take("provider", false,
              [&](Reader& r) { summary.produced_by.provider = r.read_string(); });
  strict.take("model", false, [&](Reader& r) { summary.produced_by.model = r.read_string(); });
  strict.take("generated_at_unix_seconds", true,
              [&](Reader& r) { summary.generated_at_unix_seconds = r.read_i64(); });
  std::string hash;
  strict.take("source_inputs_hash", false, [&](Reader& r) { hash = r.read_string(); });
  if (!strict.error()) {
    const JsonValue* structured = member(object, "structured");
    if (!structured) {
      strict.fail("missing field `structured`");
    } else if (const auto* body = structured->as_object()) {
      read_body(strict, *body, summary.structured);
    } else {
      // The reader words the type error; the list form is no body either.
      Reader reader = Reader::over_value(*structured);
      reader.read_record(kStructuredSpec, [&](size_t) { reader.skip_value(); });
      auto done = reader.finish();
      strict.fail(done ? Reader::invalid_type_message("sequence", "struct SummaryStructured")
                       : done.error().message);
    }
  }
  strict.take("markdown", false, [&](Reader& r) { summary.markdown = r.read_string(); });
  strict.take("user_edited", false, [&](Reader& r) { summary.user_edited = r.read_bool(); });
  if (strict.error()) return std::unexpected(*strict.error());
  // From here on the value counts as the current layout: written again, it carries v and no
  // schema_version.
  summary.v = kSummaryVersion;
  // An empty hash means none in this layout, so it becomes an absent value and is not written back
  // as an empty text.
  if (!hash.empty()) summary.source_inputs_hash = std::move(hash);
  return summary;
}

// Parses one unsigned decimal part of "H:M:S": an optional "+", then digits.
std::uint64_t hms_part(std::string_view part) {
  // from_chars does not take a plus sign, so it is removed first. A minus is not accepted for an
  // unsigned value and makes the part 0.
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The part must consist of digits to its end and fit in 32 bits. Otherwise it alone counts as 0
  // and the others still stand: "1:xx:05" gives 3605 seconds.
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement is not searched again and the loop ends
    // even if it contains the pattern. The pattern must not be empty.
    pos += to.size();
  }
}

}  // namespace

void write_session_summary(Writer& w, const SessionSummary& summary) {
  w.begin_object();
  w.member("v", summary.v);
  w.member("session_id", summary.session_id);
  w.member("generated_at_unix_seconds", summary.generated_at_unix_seconds);
  w.key("produced_by");
  w.begin_object();
  w.member("device", summary.produced_by.device);
  w.member("provider", summary.produced_by.provider);
  w.member("model", summary.produced_by.model);
  w.end_object();
  // The tldr and the four lists go straight into the top level, where read_current looks for them,
  // and not under a structured member as in the older layout.
  w.member("tldr", summary.structured.tldr);
  w.key("action_items");
  w.write_list(summary.structured.action_items, write_action_item);
  write_texts(w, "decisions", summary.structured.decisions);
  write_texts(w, "open_questions", summary.structured.open_questions);
  write_texts(w, "key_topics", summary.structured.key_topics);
  w.key("chapters");
  w.write_list(summary.chapters, write_chapter);
  w.member("markdown", summary.markdown);
  w.member("user_edited", summary.user_edited);
  w.key("skipped");
  w.write_list(summary.skipped, write_skipped);
  w.member("turn_count", summary.turn_count);
  // Hash and language are left out when there is none; the other members are written even when
  // empty.
  if (summary.source_inputs_hash) w.member("source_inputs_hash", *summary.source_inputs_hash);
  if (summary.language) w.member("language", *summary.language);
  w.end_object();
}

std::string summary_to_json(const SessionSummary& summary) {
  return encode(summary, json::Layout::Pretty);
}

std::string serialize_session_summary(const SessionSummary& summary) {
  return encode(summary, json::Layout::Compact);
}

json::Result<SessionSummary> parse_session_summary(std::string_view bytes) {
  auto value = json::parse_json(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  const auto* object = value->as_object();
  if (!object || object->empty()) return std::unexpected(JsonError{std::string(kNoVersion), 0, 0});
  const JsonValue* v = member(*object, "v");
  // A v of any other kind, such as a string, is ignored and not refused; the older tag is then
  // tried.
  if (v && v->kind() == JsonValue::Kind::U64) {
    if (*v->as_u64() == kSummaryVersion) return read_current(*object);
    // No build wrote a `v` below 2: the first layout is tagged otherwise.
    if (*v->as_u64() < kSummaryVersion)
      return std::unexpected(JsonError{std::string(kNoVersion), 0, 0});
    // Gets a message of its own with the number, so that a summary in a later layout is not
    // reported as one without a version.
    return std::unexpected(
        JsonError{fmt::format("summary v{} is newer than this build reads", *v->as_u64()), 0, 0});
  }
  const JsonValue* legacy = member(*object, "schema_version");
  // Only schema_version 1 marks the older layout; any other value ends in the message about no
  // version.
  if (legacy && legacy->kind() == JsonValue::Kind::U64 && *legacy->as_u64() == 1)
    return read_legacy(*object);
  return std::unexpected(JsonError{std::string(kNoVersion), 0, 0});
}

bool summary_is_current_layout(std::string_view bytes) {
  auto value = json::parse_json(bytes);
  if (!value) return false;
  const JsonValue* v = value->find("v");
  // Looks at the version tag alone. Text that carries the tag but lacks a required member gives
  // true here and still fails in parse_session_summary.
  return v && v->kind() == JsonValue::Kind::U64 && *v->as_u64() == kSummaryVersion;
}

std::uint32_t parse_hms(std::string_view text) {
  std::string_view parts[3];
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t colon = text.find(':', pos);
    std::string_view part =
        text.substr(pos, colon == std::string_view::npos ? text.size() - pos : colon - pos);
    // Tested before the part is stored, so a fourth one ends the parse and is not written past the
    // array.
    if (count == 3) return 0;
    parts[count++] = part;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // Exactly three parts are needed: "12:30" gives 0, as does "1:2:3:4". A result of 0 can
  // therefore mean a bad text as well as a real start at zero.
  if (count != 3) return 0;
  // Summed in 64 bits, where even the largest parts cannot wrap. "1:02:03" gives 3600 + 120 + 3 =
  // 3723. Minutes and seconds are not held below 60, so "0:90:00" gives 5400.
  std::uint64_t seconds = hms_part(parts[0]) * 3600 + hms_part(parts[1]) * 60 + hms_part(parts[2]);
  // Absurd hour counts saturate rather than wrap into a small start.
  return seconds > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(seconds);
}

std::string clean_model_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '<') {
      // Only a tag-shaped run goes: a comparison such as "Budget < 5k" or
      // "3 > 2" is the model's text.
      std::size_t name = pos + 1;
      // A slash may stand before the name, so closing tags go the same way as opening ones.
      if (name < text.size() && text[name] == '/') ++name;
      if (name < text.size() && is_ascii_letter(text[name])) {
        const std::size_t close = text.find('>', name);
        // Without a closing bracket anywhere after it, the run is kept as text, so a reply that
        // breaks off inside a tag does not lose its end.
        if (close != std::string_view::npos) {
          pos = close + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++pos;
  }
  // Entities are decoded only after the tags are gone. Done the other way round, an escaped
  // "&lt;b&gt;" would turn into a tag and vanish; in this order it stays as the text "<b>".
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&nbsp;", " ");
  // The input came out of the JSON reader, so it is UTF-8, and only whole
  // ASCII runs were removed: the result stays UTF-8.
  return trim_and_cut_text(out);
}

namespace {

std::vector<std::string> split_items_with(std::string_view text, TextRule finish) {
  std::vector<std::string> entries;
  auto add = [&](std::string_view piece) {
    std::string finished = finish(piece);
    // Tested after the text rule has run, so a piece of white space alone, or for a reply one of
    // tags alone, gives no entry.
    if (!finished.empty()) entries.push_back(std::move(finished));
  };
  if (text.find("<item") != std::string_view::npos) {
    // Text before, between and after the elements is the model's chatter;
    // a last element without its closing tag still counts.
    for_each_piece(text, "</item>", [&](std::string_view piece) {
      const std::size_t open = piece.find("<item");
      if (open == std::string_view::npos) return;
      // The opening tag may carry attributes, so the content starts after the next closing bracket
      // and not at a fixed distance. A tag that is cut off before it gives nothing.
      const std::size_t gt = piece.find('>', open);
      if (gt == std::string_view::npos) return;
      add(piece.substr(gt + 1));
    });
    return entries;
  }
  // A text without a line break is one entry, and strip_bullet is not applied to it: "- Ship it"
  // keeps its hyphen.
  if (text.find('\n') == std::string_view::npos) {
    add(text);
    return entries;
  }
  for_each_piece(text, "\n", [&](std::string_view line) {
    // Lines may end in a carriage return and a newline; the split at the newline leaves the former
    // behind.
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(strip_bullet(line));
  });
  return entries;
}

std::optional<std::string> item_text_with(const JsonValue& value, TextRule finish) {
  // Numbers and booleans become their JSON form, so 5 gives "5" and true gives "true". They hold
  // no markup or white space and skip the text rule.
  if (is_scalar(value)) return json::write_json_compact(value);
  if (const std::string* text = value.as_string()) {
    std::string finished = finish(*text);
    if (finished.empty()) return std::nullopt;
    return finished;
  }
  const auto* object = value.as_object();
  // Null and lists end here and give no text.
  if (!object) return std::nullopt;
  // The first of these keys that is present is used, in this order. Its value goes through the
  // same function, so an object whose value member holds an object with the text "a" gives "a".
  for (std::string_view key : {"text", "item", "value"}) {
    const JsonValue* found = member(*object, key);
    if (!found) continue;
    if (auto text = item_text_with(*found, finish)) return text;
    // When the member found gives nothing, for example because it is null, later keys are not
    // tried and the whole object is kept as compact JSON below.
    break;
  }
  std::string finished = finish(json::write_json_compact(value));
  if (finished.empty()) return std::nullopt;
  return finished;
}

std::string read_text_field_with(const JsonValue& value, TextRule finish) {
  if (value.is_null()) return {};
  if (const std::string* text = value.as_string()) return finish(*text);
  // A number, list or object where a text was expected is kept as its compact JSON, so its content
  // is not lost.
  return finish(json::write_json_compact(value));
}

std::vector<std::string> read_text_list_with(const JsonValue& value, TextRule finish) {
  std::vector<std::string> entries;
  if (value.is_null()) return entries;
  if (const auto* list = value.as_list()) {
    for (const JsonValue& element : *list) {
      // Elements that give no text are left out, so the result can be shorter than the list.
      if (auto text = item_text_with(element, finish)) entries.push_back(std::move(*text));
    }
    return entries;
  }
  if (const std::string* text = value.as_string()) return split_items_with(*text, finish);
  // Other kinds are turned into JSON text first and then split like a string, so the number 7
  // gives the single entry "7".
  return split_items_with(json::write_json_compact(value), finish);
}

std::optional<ActionItem> action_item_with(const JsonValue& value, TextRule finish) {
  const auto* object = value.as_object();
  if (!object) {
    // A bare string or number is the task itself, with no owner and no due date.
    auto task = item_text_with(value, finish);
    if (!task) return std::nullopt;
    return ActionItem{std::move(*task), {}, {}};
  }
  // The first member present decides; a later name is not tried when it
  // gives nothing.
  auto first_present =
      [&](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view key : keys) {
      if (const JsonValue* found = member(*object, key)) return item_text_with(*found, finish);
    }
    return std::nullopt;
  };
  auto task = first_present({"task", "text", "item", "description"});
  // An item without a task is dropped even if it names an owner or a due date.
  if (!task) return std::nullopt;
  return ActionItem{std::move(*task), first_present({"owner", "assignee"}), first_present({"due"})};
}

std::vector<ActionItem> read_action_items_with(const JsonValue& value, TextRule finish) {
  std::vector<ActionItem> items;
  if (const auto* list = value.as_list()) {
    for (const JsonValue& element : *list) {
      if (auto item = action_item_with(element, finish)) items.push_back(std::move(*item));
    }
    return items;
  }
  // A string gives one task for each entry, without owners or dates. An object or a number in this
  // place gives no items, whereas read_text_list_with would keep it as text.
  if (const std::string* text = value.as_string()) {
    for (std::string& task : split_items_with(*text, finish))
      items.push_back(ActionItem{std::move(task), {}, {}});
  }
  return items;
}

json::Result<SummaryStructured> read_body_with(const JsonValue::Object& object, TextRule finish) {
  const JsonValue* tldr = member(object, "tldr");
  // Only an absent tldr is an error. A null one is accepted and reads as an empty text.
  if (!tldr) return std::unexpected(JsonError{"missing field `tldr`", 0, 0});
  SummaryStructured body;
  body.tldr = read_text_field_with(*tldr, finish);
  auto list_member = [&](std::string_view key, auto read, auto& out) {
    // An absent list leaves the member empty without an error, so a body that holds nothing but a
    // tldr is complete.
    if (const JsonValue* found = member(object, key)) out = read(*found, finish);
  };
  list_member("action_items", read_action_items_with, body.action_items);
  list_member("decisions", read_text_list_with, body.decisions);
  list_member("open_questions", read_text_list_with, body.open_questions);
  list_member("key_topics", read_text_list_with, body.key_topics);
  return body;
}

}  // namespace

std::vector<std::string> split_items(std::string_view text) {
  // The public readers from here on pass the rule for model replies. Stored files reach the same
  // code through read_body with the milder rule, so a change in a shared reader affects both.
  return split_items_with(text, clean_model_text);
}

std::optional<std::string> item_text(const JsonValue& value) {
  return item_text_with(value, clean_model_text);
}

std::string read_text_field(const JsonValue& value) {
  return read_text_field_with(value, clean_model_text);
}

std::vector<std::string> read_text_list(const JsonValue& value) {
  return read_text_list_with(value, clean_model_text);
}

std::vector<ActionItem> read_action_items(const JsonValue& value) {
  return read_action_items_with(value, clean_model_text);
}

std::optional<ActionItem> action_item_from_value(const JsonValue& value) {
  return action_item_with(value, clean_model_text);
}

json::Result<SummaryStructured> read_summary_body(const JsonValue::Object& object) {
  // Cleaning is applied to each text after the JSON shape has been read, not to the reply as a
  // whole, so markup cannot disturb the structure.
  return read_body_with(object, clean_model_text);
}

}  // namespace tamsu::records
