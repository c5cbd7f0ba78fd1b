// Pre-tokenizers: cut each piece of normalized text into the words the
// model tokenizes one at a time.
#include <array>

#include <fmt/format.h>

#include "components.hpp"
#include "regex.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {
namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A part of a piece: a match of the split's pattern or the text between.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool is_match = false;
};

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

std::vector<Range> ranges_from_spans(std::size_t length, const Spans& spans) {
  if (length == 0) return {Range{0, 0, false}};
  std::vector<Range> ranges;
  std::size_t previous = 0;
  for (const auto& [begin, end] : spans) {
    if (previous != begin) ranges.push_back({previous, begin, false});
    ranges.push_back({begin, end, true});
    previous = end;
  }
  if (previous != length) ranges.push_back({previous, length, false});
  return ranges;
}

// Each character the predicate takes is a match of its own.
template <typename Predicate>
std::vector<Range> ranges_from_chars(std::string_view text, Predicate takes) {
  if (text.empty()) return {Range{0, 0, false}};
  std::vector<Range> ranges;
  std::size_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Char c = char_at(text, at);
    if (takes(c.code)) {
      if (last < at) ranges.push_back({last, at, false});
      ranges.push_back({at, at + c.length, true});
      last = at + c.length;
    }
    at += c.length;
  }
  if (last < text.size()) ranges.push_back({last, text.size(), false});
  return ranges;
}

void invert(std::vector<Range>& ranges) {
  for (Range& range : ranges) range.is_match = !range.is_match;
}

// Which ranges become words, as the behaviour says; each kept range is a
// word unless it is empty.
void split_into(const Piece& piece, const std::vector<Range>& ranges, Behavior behavior,
                std::vector<Piece>& out) {
  struct Kept {
    std::size_t begin;
    std::size_t end;
    bool removed;
  };
  std::vector<Kept> kept;
  kept.reserve(ranges.size());
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Isolated:
      for (const Range& range : ranges) kept.push_back({range.begin, range.end, false});
      break;
    case Behavior::Removed:
      for (const Range& range : ranges) kept.push_back({range.begin, range.end, range.is_match});
      break;
    case Behavior::Contiguous:
      for (const Range& range : ranges) {
        if (range.is_match == previous_match && !kept.empty()) {
          kept.back().end = range.end;
        } else {
          kept.push_back({range.begin, range.end, false});
        }
        previous_match = range.is_match;
      }
      break;
    case Behavior::MergedWithPrevious:
      for (const Range& range : ranges) {
        if (range.is_match && !previous_match && !kept.empty()) {
          kept.back().end = range.end;
        } else {
          kept.push_back({range.begin, range.end, false});
        }
        previous_match = range.is_match;
      }
      break;
    case Behavior::MergedWithNext:
      for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        if (it->is_match && !previous_match && !kept.empty()) {
          kept.back().begin = it->begin;
        } else {
          kept.push_back({it->begin, it->end, false});
        }
        previous_match = it->is_match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
  }
  for (const Kept& part : kept) {
    if (part.removed || part.begin == part.end) continue;
    out.push_back(Piece{piece.text.substr(part.begin, part.end - part.begin),
                        piece.at_start && part.begin == 0});
  }
}

// Runs `split(piece, out)` over every piece.
template <typename Split>
Status split_each(std::vector<Piece>& pieces, Split split) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    if (auto done = split(piece, out); !done) return done;
  }
  pieces = std::move(out);
  return {};
}

Result<Behavior> behavior_of(const json::JsonValue& config, std::string_view context,
                             std::optional<Behavior> fallback) {
  constexpr std::array<std::pair<std::string_view, Behavior>, 5> kNames = {{
      {"Removed", Behavior::Removed},
      {"Isolated", Behavior::Isolated},
      {"MergedWithPrevious", Behavior::MergedWithPrevious},
      {"MergedWithNext", Behavior::MergedWithNext},
      {"Contiguous", Behavior::Contiguous},
  }};
  if (fallback && member(config, "behavior") == nullptr) return *fallback;
  auto name = string_member(config, "behavior", context);
  if (!name) return std::unexpected(std::move(name.error()));
  for (const auto& [spelling, behavior] : kNames) {
    if (*name == spelling) return behavior;
  }
  return std::unexpected(unsupported(fmt::format("{}: unsupported behavior `{}`", context, *name)));
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [](const Piece& piece, std::vector<Piece>& out) -> Status {
      std::vector<Piece> words;
      split_into(piece, ranges_from_chars(piece.text, is_whitespace), Behavior::Removed, words);
      for (const Piece& word : words) {
        split_into(word, ranges_from_chars(word.text, is_punctuation), Behavior::Isolated, out);
      }
      return {};
    });
  }
};

class RegexPreTokenizer final : public PreTokenizer {
 public:
  RegexPreTokenizer(Regex regex, Behavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece, std::vector<Piece>& out) -> Status {
      std::vector<Span> found;
      if (auto done = regex_.find_all(piece.text, found); !done) {
        return std::unexpected(encode_error(done.error()));
      }
      Spans spans;
      spans.reserve(found.size());
      for (const Span& span : found) spans.emplace_back(span.begin, span.end);
      std::vector<Range> ranges = ranges_from_spans(piece.text.size(), spans);
      if (invert_) invert(ranges);
      split_into(piece, ranges, behavior_, out);
      return {};
    });
  }

 private:
  Regex regex_;
  Behavior behavior_;
  bool invert_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece, std::vector<Piece>& out) -> Status {
      Spans spans;
      if (auto done = pattern_.find(piece.text, spans); !done) return done;
      std::vector<Range> ranges = ranges_from_spans(piece.text.size(), spans);
      if (invert_) invert(ranges);
      split_into(piece, ranges, behavior_, out);
      return {};
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

template <typename Predicate>
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(Predicate takes, Behavior behavior) : takes_(takes), behavior_(behavior) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece, std::vector<Piece>& out) -> Status {
      split_into(piece, ranges_from_chars(piece.text, takes_), behavior_, out);
      return {};
    });
  }

 private:
  Predicate takes_;
  Behavior behavior_;
};

template <typename Predicate>
std::unique_ptr<PreTokenizer> char_split(Predicate takes, Behavior behavior) {
  return std::make_unique<CharSplitPreTokenizer<Predicate>>(takes, behavior);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// GPT-2's split: contractions, letters, digits, other symbols, each with
// the space before them, and runs of white space.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size());
    for (Piece& piece : pieces) {
      if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) {
        piece.text.insert(0, " ");
      }
      if (!regex_) {
        if (!piece.text.empty()) out.push_back(std::move(piece));
        continue;
      }
      std::vector<Span> found;
      if (auto done = regex_->find_all(piece.text, found); !done) {
        return std::unexpected(encode_error(done.error()));
      }
      Spans spans;
      spans.reserve(found.size());
      for (const Span& span : found) spans.emplace_back(span.begin, span.end);
      split_into(piece, ranges_from_spans(piece.text.size(), spans), Behavior::Isolated, out);
    }
    const auto& chars = byte_level_chars();
    for (Piece& piece : out) {
      std::string mapped;
      mapped.reserve(piece.text.size() * 2);
      for (char byte : piece.text) mapped += chars[static_cast<unsigned char>(byte)];
      piece.text = std::move(mapped);
    }
    pieces = std::move(out);
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

enum class PrependScheme { Always, Never, First };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_char_(replacement), scheme_(scheme), split_(split) {
    append_char(replacement_, replacement);
  }
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    std::vector<Piece> out;
    out.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      Piece replaced{std::string(), piece.at_start};
      replaced.text.reserve(piece.text.size() + replacement_.size());
      for (char c : piece.text) {
        if (c == ' ') {
          replaced.text += replacement_;
        } else {
          replaced.text.push_back(c);
        }
      }
      const bool starts_with_replacement = replaced.text.starts_with(replacement_);
      if (!starts_with_replacement && (scheme_ == PrependScheme::Always ||
                                       (scheme_ == PrependScheme::First && piece.at_start))) {
        replaced.text.insert(0, replacement_);
      }
      if (!split_) {
        if (!replaced.text.empty()) out.push_back(std::move(replaced));
        continue;
      }
      const char32_t mark = replacement_char_;
      split_into(replaced,
                 ranges_from_chars(replaced.text, [mark](char32_t c) { return c == mark; }),
                 Behavior::MergedWithNext, out);
    }
    pieces = std::move(out);
    return {};
  }

 private:
  char32_t replacement_char_;
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) {
      if (auto done = step->pre_tokenize(pieces); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json::JsonValue* config) {
  using Made = std::unique_ptr<PreTokenizer>;
  if (config == nullptr || config->is_null()) return Made();
  auto type = type_of(*config, "pre_tokenizer");
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string context = "pre_tokenizer " + *type;

  if (*type == "BertPreTokenizer") return Made(std::make_unique<BertPreTokenizer>());
  if (*type == "WhitespaceSplit") return char_split(is_whitespace, Behavior::Removed);
  if (*type == "Whitespace") {
    auto regex = Regex::compile(R"(\w+|[^\w\s]+)");
    if (!regex) return std::unexpected(unsupported(regex.error()));
    return Made(std::make_unique<RegexPreTokenizer>(std::move(*regex), Behavior::Removed, true));
  }
  if (*type == "Punctuation") {
    auto behavior = behavior_of(*config, context, Behavior::Isolated);
    if (!behavior) return std::unexpected(std::move(behavior.error()));
    return char_split(is_punctuation, *behavior);
  }
  if (*type == "Digits") {
    auto individual = bool_member(*config, "individual_digits", context, false);
    if (!individual) return std::unexpected(std::move(individual.error()));
    return char_split(is_ascii_digit, *individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (*type == "CharDelimiterSplit") {
    auto delimiter = char_member(*config, "delimiter", context);
    if (!delimiter) return std::unexpected(std::move(delimiter.error()));
    const char32_t mark = *delimiter;
    return char_split([mark](char32_t c) { return c == mark; }, Behavior::Removed);
  }
  if (*type == "Split") {
    const json::JsonValue* pattern = member(*config, "pattern");
    if (pattern == nullptr) {
      return std::unexpected(parse_error(context + ": missing field `pattern`"));
    }
    auto compiled = Pattern::from_config(*pattern, context);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    auto behavior = behavior_of(*config, context, std::nullopt);
    if (!behavior) return std::unexpected(std::move(behavior.error()));
    auto invert_matches = bool_member(*config, "invert", context, false);
    if (!invert_matches) return std::unexpected(std::move(invert_matches.error()));
    return Made(
        std::make_unique<SplitPreTokenizer>(std::move(*compiled), *behavior, *invert_matches));
  }
  if (*type == "ByteLevel") {
    auto prefix = bool_member(*config, "add_prefix_space", context, true);
    auto use_regex = bool_member(*config, "use_regex", context, true);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    if (!use_regex) return std::unexpected(std::move(use_regex.error()));
    std::optional<Regex> regex;
    if (*use_regex) {
      auto compiled = Regex::compile(kByteLevelPattern);
      if (!compiled) return std::unexpected(unsupported(compiled.error()));
      regex = std::move(*compiled);
    }
    return Made(std::make_unique<ByteLevelPreTokenizer>(*prefix, std::move(regex)));
  }
  if (*type == "Metaspace") {
    auto replacement = char_member(*config, "replacement", context);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    auto split = bool_member(*config, "split", context, true);
    if (!split) return std::unexpected(std::move(split.error()));
    PrependScheme scheme = PrependScheme::Always;
    auto scheme_name = optional_string_member(*config, "prepend_scheme", context);
    if (!scheme_name) return std::unexpected(std::move(scheme_name.error()));
    if (*scheme_name) {
      if (**scheme_name == "always") {
        scheme = PrependScheme::Always;
      } else if (**scheme_name == "never") {
        scheme = PrependScheme::Never;
      } else if (**scheme_name == "first") {
        scheme = PrependScheme::First;
      } else {
        return std::unexpected(unsupported(
            fmt::format("{}: unsupported prepend_scheme `{}`", context, **scheme_name)));
      }
    } else {
      // Files from before the scheme name say it with a flag.
      auto prefix = bool_member(*config, "add_prefix_space", context, true);
      if (!prefix) return std::unexpected(std::move(prefix.error()));
      scheme = *prefix ? PrependScheme::Always : PrependScheme::Never;
    }
    return Made(std::make_unique<MetaspacePreTokenizer>(*replacement, scheme, *split));
  }
  if (*type == "Sequence") {
    const json::JsonValue* list = member(*config, "pretokenizers");
    if (list == nullptr || list->as_list() == nullptr) {
      return std::unexpected(parse_error(context + ": field `pretokenizers` must be a list"));
    }
    std::vector<Made> steps;
    for (const json::JsonValue& step : *list->as_list()) {
      auto made = make_pre_tokenizer(&step);
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made) steps.push_back(std::move(*made));
    }
    return Made(std::make_unique<SequencePreTokenizer>(std::move(steps)));
  }
  return std::unexpected(unsupported(fmt::format("unsupported pre_tokenizer type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
