// Pre-tokenizers: cut each piece of normalized text into the words the
// model tokenizes one at a time.
#include <array>

#include <fmt/format.h>

#include "components.hpp"
#include "regex.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {
namespace {

// What becomes of the matches. For "a--b", with each "-" a match: Removed gives "a", "b"; Isolated
// gives "a", "-", "-", "b"; MergedWithPrevious gives "a-", "-", "b"; MergedWithNext gives "a",
// "-", "-b"; Contiguous gives "a", "--", "b".
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Turns the parts of one piece (the matches of a split's pattern and the
// text between, in order, covering the piece) into its words as the
// behaviour says, handing each word on as soon as it is whole.
class WordCutter {
 public:
  // Keeps references to the piece and the sink, so both must outlive the cutter.
  WordCutter(const Piece& piece, Behavior behavior, const WordSink& emit)
      : piece_(piece), behavior_(behavior), emit_(emit) {}

  // Parts must come in order and without gaps, because a merge only moves the end of the pending
  // part: a gap would be swallowed into the word. An error from the sink comes back from here and
  // should end the cutting.
  Status add(std::size_t begin, std::size_t end, bool is_match) {
    switch (behavior_) {
      case Behavior::Isolated:
        return word(begin, end);
      case Behavior::Removed:
        return is_match ? Status() : word(begin, end);
      case Behavior::Contiguous:
        // Neighbouring parts of the same kind grow into one word; a change of kind closes the
        // pending word and opens the next.
        if (pending_ && is_match == previous_match_) {
          pending_->end = end;
          break;
        }
        if (auto done = flush(); !done) return done;
        pending_ = Part{begin, end};
        break;
      case Behavior::MergedWithPrevious:
        // A match joins only text that was not a match. In "a--b" the first "-" joins "a"; for the
        // second, previous_match_ is already true, so "a-" is handed on and "-" starts a word of
        // its own.
        if (pending_ && is_match && !previous_match_) {
          pending_->end = end;
          break;
        }
        if (auto done = flush(); !done) return done;
        pending_ = Part{begin, end};
        break;
      case Behavior::MergedWithNext:
        // A match opens the word that the text after it continues.
        if (is_match) {
          if (auto done = flush(); !done) return done;
          pending_ = Part{begin, end};
          break;
        }
        // Text completes the word its match opened, so it goes out at once. Text with no match
        // before it, as at the start of a piece, is a word by itself.
        if (pending_) {
          pending_->end = end;
          return flush();
        }
        return word(begin, end);
    }
    // Reached by the branches that break. Those that return early belong to behaviours that never
    // look at previous_match_.
    previous_match_ = is_match;
    return {};
  }

  // Must be called after the last part: the merging behaviours hold a word back until they know it
  // is whole, and without this call the last one would be lost.
  Status finish() { return flush(); }

 private:
  struct Part {
    std::size_t begin;
    std::size_t end;
  };

  Status word(std::size_t begin, std::size_t end) {
    // An empty part gives no word, yet it still separates the parts around it.
    if (begin == end) return {};
    // A word is at the start only if its piece is and it begins at byte 0. In " ab" with white
    // space removed, "ab" begins at byte 1 and so does not count as at the start.
    return emit_(Piece{piece_.text.substr(begin, end - begin), piece_.at_start && begin == 0});
  }
  Status flush() {
    if (!pending_) return {};
    const Part part = *pending_;
    // Cleared before the word is handed on, so the same part can't be sent twice.
    pending_.reset();
    return word(part.begin, part.end);
  }

  const Piece& piece_;
  Behavior behavior_;
  const WordSink& emit_;
  // The word still open to growth; empty when nothing is held back.
  std::optional<Part> pending_;
  bool previous_match_ = false;
};

// The parts of a piece from its matches, in order.
class PartsFromMatches {
 public:
  // With `invert` set the two kinds swap: what the pattern matched counts as text, and the gaps
  // count as matches.
  PartsFromMatches(WordCutter& cutter, bool invert) : cutter_(cutter), invert_(invert) {}
  Status match(std::size_t begin, std::size_t end) {
    // The gap since the previous match goes in first, which keeps the parts in order. Matches that
    // touch leave no gap and add nothing here.
    if (last_ != begin) {
      if (auto done = cutter_.add(last_, begin, invert_); !done) return done;
    }
    last_ = end;
    return cutter_.add(begin, end, !invert_);
  }
  // Adds the text after the last match, then lets the cutter hand on its last word. With no match
  // at all, the whole piece is that text; an empty piece yields no words.
  Status finish(std::size_t length) {
    if (last_ != length) {
      if (auto done = cutter_.add(last_, length, invert_); !done) return done;
    }
    return cutter_.finish();
  }

 private:
  WordCutter& cutter_;
  bool invert_;
  // End of the last match, and so the start of the text not yet handed to the cutter.
  std::size_t last_ = 0;
};

// Each character the predicate takes is a match of its own.
template <typename Predicate>
Status split_chars(const Piece& piece, Predicate takes, Behavior behavior, const WordSink& emit) {
  WordCutter cutter(piece, behavior, emit);
  PartsFromMatches parts(cutter, false);
  const std::string& text = piece.text;
  for (std::size_t at = 0; at < text.size();) {
    const Char c = char_at(text, at);
    if (takes(c.code)) {
      if (auto done = parts.match(at, at + c.length); !done) return done;
    }
    at += c.length;
  }
  return parts.finish(text.size());
}

Status split_regex(const Piece& piece, const Regex& regex, Behavior behavior, bool invert,
                   const WordSink& emit) {
  WordCutter cutter(piece, behavior, emit);
  PartsFromMatches parts(cutter, invert);
  // Starts as success and, despite its name, holds the outcome of the latest match. It carries an
  // error of the sink out of the callback, which can itself return only a bool: true while all is
  // well.
  Status failed;
  auto searched = regex.for_each_match(piece.text, [&](Span span) {
    failed = parts.match(span.begin, span.end);
    return failed.has_value();
  });
  // Two kinds of failure are told apart: the search itself, whose message is wrapped as an
  // encoding error, and the sink, whose status is passed on unchanged.
  if (!searched) return std::unexpected(encode_error(searched.error()));
  if (!failed) return failed;
  return parts.finish(piece.text.size());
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
  // The fallback applies only when the field is absent. A caller that passes none makes the field
  // required, and a name that is present but unknown is an error either way.
  if (fallback && member(config, "behavior") == nullptr) return *fallback;
  auto name = string_member(config, "behavior", context);
  if (!name) return std::unexpected(std::move(name.error()));
  for (const auto& [spelling, behavior] : kNames) {
    if (*name == spelling) return behavior;
  }
  return std::unexpected(unsupported(fmt::format("{}: unsupported behavior `{}`", context, *name)));
}

// Two cuts, nested: each word left between white space is cut again at punctuation before the next
// one is looked for. "hi, you" gives "hi", ",", "you".
class BertPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    // Stands in as the sink of the outer split. It refers to `emit` and to nothing that outlives
    // this call, which is enough because the split is over when the call returns.
    const WordSink punctuation = [&](Piece&& word) {
      return split_chars(word, is_punctuation, Behavior::Isolated, emit);
    };
    return split_chars(piece, is_whitespace, Behavior::Removed, punctuation);
  }
};

class RegexPreTokenizer final : public PreTokenizer {
 public:
  RegexPreTokenizer(Regex regex, Behavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    return split_regex(piece, regex_, behavior_, invert_, emit);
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
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    WordCutter cutter(piece, behavior_, emit);
    PartsFromMatches parts(cutter, invert_);
    // Feeds matches straight to the cutter; an error from a word's sink comes back through the
    // search as its status.
    auto done = pattern_.for_each_match(
        piece.text, [&](std::size_t begin, std::size_t end) { return parts.match(begin, end); });
    if (!done) return done;
    return parts.finish(piece.text.size());
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// The predicate's type is a parameter so that plain functions and lambdas with captured values fit
// the same class.
template <typename Predicate>
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(Predicate takes, Behavior behavior) : takes_(takes), behavior_(behavior) {}
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    return split_chars(piece, takes_, behavior_, emit);
  }

 private:
  Predicate takes_;
  Behavior behavior_;
};

// Deduces the predicate's type, which a caller could not spell for a lambda.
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
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    // Gives the first word the leading space it would have in the middle of a text, so "hi" is
    // treated as " hi". An empty piece becomes a single space, and a piece that already begins
    // with a space is left alone.
    if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) {
      piece.text.insert(0, " ");
    }
    // Bytes are mapped after the split, not before, because the pattern has to see real letters,
    // digits and white space. The start mark of the word is carried over to the new piece.
    const WordSink mapped = [&](Piece&& word) {
      const auto& chars = byte_level_chars();
      std::string text;
      text.reserve(word.text.size() * 2);
      for (char byte : word.text) text += chars[static_cast<unsigned char>(byte)];
      return emit(Piece{std::move(text), word.at_start});
    };
    // Without a pattern the piece is one word. Empty text is dropped here, since this path doesn't
    // pass through the cutter that would drop it.
    if (!regex_) {
      if (piece.text.empty()) return {};
      return mapped(std::move(piece));
    }
    // The pattern leaves the last space of a run to the word after it: "a  b" gives "a", " ", "
    // b". Isolated keeps any text the pattern might not match as words of its own, so no bytes are
    // lost.
    return split_regex(piece, *regex_, Behavior::Isolated, false, mapped);
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

// First adds the mark only to a piece that stands at the start of the text; Always adds it to
// every piece that doesn't begin with it already.
enum class PrependScheme { Always, Never, First };

// Turns spaces into a visible mark and cuts before each mark, so that words carry the space in
// front of them. With "_" as the mark and Always, "a b" becomes "_a_b" and gives "_a", "_b".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_char_(replacement), scheme_(scheme), split_(split) {
    append_char(replacement_, replacement);
  }
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    Piece replaced{std::string(), piece.at_start};
    replaced.text.reserve(piece.text.size() + replacement_.size());
    // Going byte by byte works for UTF-8: the byte of a space never occurs inside a longer
    // character.
    for (char c : piece.text) {
      if (c == ' ') {
        replaced.text += replacement_;
      } else {
        replaced.text.push_back(c);
      }
    }
    // Tested after the replacement, so a text that began with a space already has its mark and
    // doesn't get a second one.
    const bool starts_with_replacement = replaced.text.starts_with(replacement_);
    if (!starts_with_replacement &&
        (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && piece.at_start))) {
      replaced.text.insert(0, replacement_);
    }
    if (!split_) {
      // Reached with empty text only if no mark was put in front; with Always, an empty piece
      // becomes a lone mark and is handed on.
      if (replaced.text.empty()) return {};
      return emit(std::move(replaced));
    }
    const char32_t mark = replacement_char_;
    // MergedWithNext makes each mark open a new word. Two marks in a row give a word of one mark,
    // then the mark with its text: "a__b" gives "a", "_", "_b".
    return split_chars(
        replaced, [mark](char32_t c) { return c == mark; }, Behavior::MergedWithNext, emit);
  }

 private:
  // The mark is kept twice: as a code point to compare with while splitting, and as UTF-8 in
  // replacement_ to write into the text.
  char32_t replacement_char_;
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

// Chains the steps depth first: a word from one step goes through all later steps before that step
// cuts its next word. Words therefore reach the final sink in text order, and no list of words is
// built in between.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps)
      : steps_(std::move(steps)) {}
  Status pre_tokenize(Piece&& piece, const WordSink& emit) const override {
    return run(0, std::move(piece), emit);
  }

 private:
  Status run(std::size_t step, Piece&& piece, const WordSink& emit) const {
    // Past the last step the piece goes to the caller's sink. With no steps at all the piece
    // arrives there unchanged.
    if (step == steps_.size()) return emit(std::move(piece));
    // Holds references to this call's own variables, so it is good only while the step below runs;
    // a step must not keep its sink.
    const WordSink next = [&](Piece&& word) { return run(step + 1, std::move(word), emit); };
    return steps_[step]->pre_tokenize(std::move(piece), next);
  }

  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

// Builds the pre-tokenizer that the configuration names; a missing or null configuration succeeds
// with a null pointer. Patterns are compiled here, once, and not for each text.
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
    // The pattern describes the words to keep, so the matches are inverted and Removed drops the
    // gaps. "hi, you" has matches "hi", "," and "you"; the space between the last two counts as
    // the match and disappears.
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
    // "a12" gives "a", "1", "2" when digits are individual, and "a", "12" when they are not.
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
    // No fallback is given, so a Split must name its behaviour, while Punctuation can leave it
    // out.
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
    // Stays empty when use_regex is false, which tells the pre-tokenizer to keep each piece whole.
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
    // The named scheme wins: when it is present, add_prefix_space is not even read.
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
      // The flag can't express First; a configuration has to use the scheme name for that.
      scheme = *prefix ? PrependScheme::Always : PrependScheme::Never;
    }
    return Made(std::make_unique<MetaspacePreTokenizer>(*replacement, scheme, *split));
  }
  if (*type == "Sequence") {
    // The steps come from this same function, so a Sequence may contain another one.
    auto steps = make_steps<PreTokenizer>(*config, "pretokenizers", context, make_pre_tokenizer);
    if (!steps) return std::unexpected(std::move(steps.error()));
    return Made(std::make_unique<SequencePreTokenizer>(std::move(*steps)));
  }
  return std::unexpected(unsupported(fmt::format("unsupported pre_tokenizer type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
