/*
 * Finds event names by matching identifier spellings and the tokens beside them, with no parsing
 * of types or scopes. A scan has two phases that share its state: add() turns a file into tokens
 * and gathers uses and constants, and events() then looks up the constants and gives the names
 * with their places. Calling events() before every file is added can leave out names whose
 * constant is defined in a later one. core_sources() supplies paths of files to read, and
 * events_missing_from() compares a list of events with a table's rows.
 */
#include "emitted_events.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace tamsu::program {
namespace {

// Identifier covers numbers too, since ident_char takes digits; a character literal gives no
// token.
enum class Kind { Identifier, Literal, Raw, Punct };

struct Token {
  Kind kind;
  std::string text;  // a literal's content, unescaped
  int line;
};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The file's tokens with comments dropped; raw literals kept apart (they
// hold JSON, never an event name).
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      // The jump to `stop` passes over newlines the main loop would have counted, so they are
      // added here to keep later places right.
      line += static_cast<int>(std::count(text.begin() + i, text.begin() + stop, '\n'));
      i = stop;
    } else if (c == 'R' && text.substr(i, 2) == "R\"") {
      const std::size_t open = text.find('(', i);
      if (open == std::string_view::npos) break;
      // In R"x(…)x" the delimiter is x, so the literal ends at )x" and not at a quote or
      // parenthesis within it.
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t end = text.find(close, open);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + close.size();
      line += static_cast<int>(std::count(text.begin() + i, text.begin() + stop, '\n'));
      // The empty token holds the literal's position: without it, a look at i + 2 would see
      // whatever follows the raw literal.
      out.push_back({Kind::Raw, {}, line});
      i = stop;
    } else if (c == '"' || c == '\'') {
      std::string content;
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') {
        if (text[j] == '\\' && j + 1 < text.size()) {
          // Only the character after the backslash is kept: \" gives a quote and does not end the
          // literal, and \n gives the letter n.
          content += text[j + 1];
          j += 2;
        } else {
          content += text[j++];
        }
      }
      // Character literals are read through as well, though dropped, so that the quote in '"' does
      // not open a string.
      if (c == '"') out.push_back({Kind::Literal, std::move(content), line});
      i = j + 1;
    } else if (ident_char(c)) {
      std::size_t j = i;
      while (j < text.size() && ident_char(text[j])) ++j;
      out.push_back({Kind::Identifier, std::string(text.substr(i, j - i)), line});
      i = j;
    } else {
      out.push_back({Kind::Punct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

bool segment_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// "recording:snapshot", "audio-sources-changed", "tamsu://close/ask":
// lower-case segments joined by '-' or ':' (at least one of them), or the
// application's own scheme followed by a path.
bool event_shaped(std::string_view text) {
  if (text.starts_with("tamsu://")) {
    text.remove_prefix(8);
    return !text.empty() && std::ranges::all_of(text, [](char c) {
      return segment_char(c) || c == '/' || c == '-';
    });
  }
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  bool joined = false;
  char previous = 0;
  for (char c : text) {
    if (c == '-' || c == ':') {
      if (previous == '-' || previous == ':') return false;
      joined = true;
    } else if (!segment_char(c)) {
      return false;
    }
    previous = c;
  }
  // "snapshot" fails for want of a joiner, "mic-" for ending in one; "mic--level" was already
  // refused in the loop.
  return joined && previous != '-' && previous != ':';
}

// The event a fmt::format string names: the part before its first field,
// ended by ':' or '/', as the prefix event "prefix*".
std::optional<std::string> format_event(std::string_view format) {
  const std::size_t field = format.find('{');
  if (field == std::string_view::npos || field == 0) return std::nullopt;
  std::string_view prefix = format.substr(0, field);
  if (!prefix.ends_with(':') && !prefix.ends_with('/')) return std::nullopt;
  std::string_view stem = prefix.substr(0, prefix.size() - 1);
  // "mic-level:{}" has the stem "mic-level", which passes as it is. A stem of one segment, as in
  // "mic:{}", has no joiner of its own, so it is tried again as "mic:x"; both give the prefix with
  // a star, here "mic:*".
  if (!event_shaped(stem) && !event_shaped(std::string(stem) + ":x")) return std::nullopt;
  return std::string(prefix) + "*";
}

bool emit_callee(std::string_view name) {
  return name == "emit" || name.starts_with("emit_") || name == "send" || name == "try_send";
}

// Any k-and-capital name passes, whether or not it is about an event; events() later drops those
// whose literal is not event-shaped.
bool constant_name(std::string_view name) {
  return name.size() > 1 && name[0] == 'k' &&
         std::isupper(static_cast<unsigned char>(name[1])) != 0;
}

}  // namespace

void EmittedEventScan::add(std::string_view file, std::string_view text) {
  const std::vector<Token> tokens = tokens_of(text);
  auto where = [&](const Token& t) { return std::string(file) + ":" + std::to_string(t.line); };
  auto is = [&](std::size_t i, Kind kind, std::string_view what = {}) {
    // An index past the end gives false, so callers can look ahead without checking bounds; an
    // empty `what` accepts any text.
    return i < tokens.size() && tokens[i].kind == kind && (what.empty() || tokens[i].text == what);
  };
  // The event named by the tokens from `i`: a literal, a format, or a
  // constant; how many tokens it took.
  auto named_at = [&](std::size_t i) -> std::size_t {
    if (is(i, Kind::Literal)) {
      if (event_shaped(tokens[i].text)) uses_.push_back({tokens[i].text, false, where(tokens[i])});
      return 1;
    }
    if (is(i, Kind::Identifier, "fmt") && is(i + 1, Kind::Punct, ":") &&
        is(i + 2, Kind::Punct, ":") && is(i + 3, Kind::Identifier, "format") &&
        is(i + 4, Kind::Punct, "(") && is(i + 5, Kind::Literal)) {
      if (auto prefix = format_event(tokens[i + 5].text))
        uses_.push_back({*prefix, false, where(tokens[i + 5])});
      return 6;
    }
    if (is(i, Kind::Identifier) && constant_name(tokens[i].text)) {
      // Kept by name for now, because the definition may come further down or in a file added
      // later.
      uses_.push_back({tokens[i].text, true, where(tokens[i])});
      return 1;
    }
    // Never 0, even for a token that names nothing, or the loop over a call's tokens would not
    // end.
    return 1;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Kind::Identifier) continue;
    // kName = "literal" (or kName{"literal"}): a constant others may name.
    if (constant_name(t.text) && (is(i + 1, Kind::Punct, "=") || is(i + 1, Kind::Punct, "{")) &&
        is(i + 2, Kind::Literal)) {
      // emplace does not overwrite: if a name is defined twice, in one file or in two, the first
      // literal added stays.
      constants_.emplace(t.text, tokens[i + 2].text);
      continue;
    }
    // event = "…";
    if (t.text == "event" && is(i + 1, Kind::Punct, "=") && !is(i + 2, Kind::Punct, "=")) {
      named_at(i + 2);
      continue;
    }
    const bool names_event = t.text.ends_with("event_name");
    if (!(emit_callee(t.text) || names_event) || !is(i + 1, Kind::Punct, "(")) continue;
    // The call's (or, for a function named …event_name, its definition's)
    // tokens up to the matching parenthesis, or the body that follows.
    std::size_t end = i + 2;
    // Starts inside the opening parenthesis and stops one past its match, so for emit_all(f(a), b)
    // the inner pair only takes the depth to 2 and back.
    for (int depth = 1; end < tokens.size() && depth > 0; ++end) {
      if (is(end, Kind::Punct, "(")) ++depth;
      if (is(end, Kind::Punct, ")")) --depth;
    }
    std::size_t from = i + 2;
    if (names_event && !emit_callee(t.text)) {
      // One identifier, such as const or noexcept, may stand between the parameters and the body.
      if (!is(end, Kind::Punct, "{") &&
          !(is(end, Kind::Identifier) && is(end + 1, Kind::Punct, "{")))
        continue;  // a call of it: the definition names the event
      from = end;
      // Depth starts at 0 because `end` is still at or before the opening brace. The break leaves
      // `end` on the matching closing brace, outside the range read below.
      for (int depth = 0; end < tokens.size(); ++end) {
        if (is(end, Kind::Punct, "{")) ++depth;
        if (is(end, Kind::Punct, "}") && --depth == 0) break;
      }
    }
    // Every argument is read, not just the first; the shape test is what leaves out a label like
    // "main" or a payload like "null". Stepping by the count keeps a format's literal from being
    // read again as a plain one.
    for (std::size_t j = from; j < end;) j += named_at(j);
  }
}

std::vector<EmittedEvent> EmittedEventScan::events() const {
  std::vector<EmittedEvent> out;
  for (const Use& use : uses_) {
    if (!use.constant) {
      out.push_back({use.literal_or_constant, use.where});
      continue;
    }
    // The place reported is where the constant is used, not where it is defined. A constant with
    // no known literal is left out.
    auto found = constants_.find(use.literal_or_constant);
    if (found != constants_.end() && event_shaped(found->second))
      out.push_back({found->second, use.where});
  }
  return out;
}

std::vector<EmittedEvent> events_missing_from(const std::vector<EmittedEvent>& emitted,
                                              const std::vector<std::string>& table) {
  std::vector<EmittedEvent> missing;
  for (const EmittedEvent& event : emitted) {
    const bool held = std::ranges::any_of(table, [&](const std::string& row) {
      if (row == event.name) return true;
      // The star is tested first, so an empty row never reaches size() - 1. The row "mic-level:*"
      // is compared as "mic-level:".
      return row.ends_with('*') &&
             event.name.starts_with(std::string_view(row).substr(0, row.size() - 1));
    });
    if (!held) missing.push_back(event);
  }
  return missing;
}

std::vector<std::filesystem::path> core_sources(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Not the core, or not a part of it that runs.
  static const std::set<std::string> kSkippedFolders = {
      "apps", "build", "cmake", "deps", "docs", "scripts", "third_party", "testing", "testdata"};
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code nothing is thrown here: a root that cannot be opened gives an empty list.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (it->is_directory(ec)) {
      // Matched by name at any depth; without this call the walk would still go down into the
      // folder.
      if (name.starts_with('.') || kSkippedFolders.contains(name) || name.starts_with("build"))
        it.disable_recursion_pending();
      continue;
    }
    const std::string extension = path.extension().string();
    if (extension != ".cpp" && extension != ".hpp") continue;
    if (name.ends_with("_test.cpp") || name.ends_with("_bench.cpp") ||
        name.ends_with("_fuzz.cpp") || name == "automation.cpp")
      continue;
    files.push_back(path);
  }
  // Directory iteration has no specified order, so sorting keeps the result the same from run to
  // run.
  std::ranges::sort(files);
  return files;
}

}  // namespace tamsu::program
