// The comparisons behind folding, on ICU: normalisation, the per-character
// lowercase mapping and the Alphabetic and numeric properties.
#include <algorithm>
#include <array>
#include <optional>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/summarize/fold.hpp"

namespace tamsu::summarize {
namespace {

using Tokens = std::vector<std::string>;

// Compared with the result of normalize_phrase, not with raw text: "N/A" becomes "n a" and "None."
// becomes "none". A new entry must be written in that form.
constexpr std::string_view kWholePlaceholders[] = {"na",      "no",      "n a",           "none",
                                                   "nothing", "unknown", "not applicable"};
// The trailing space makes a match end at a word boundary; the same holds for the qualifiers
// below.
constexpr std::string_view kLeadingPhrases[] = {"there were ", "there are ", "there was ",
                                                "there is "};
constexpr std::string_view kQualifiers[] = {"specific ", "particular ", "explicit ", "new "};
// is_placeholder_form cuts the last letter to get the singular, as in "tasks" and "task", so an
// entry must be a plural made by adding one letter.
constexpr std::string_view kSubjects[] = {"decisions", "action items", "actions",   "commitments",
                                          "items",     "tasks",        "next steps"};

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  // Numbers that are not decimal digits, such as "½", count too, so they stay part of a word
  // instead of splitting it.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Appends the full lowercase mapping of one character, taken alone so that
// no context rule (such as the final sigma) applies.
void append_lowercase(icu::UnicodeString& out, UChar32 c) {
  if (c < 0x80) {
    out.append(static_cast<UChar32>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, c);
  // Room for more than one character, since a full mapping can grow: "İ" becomes "i" and a
  // combining dot.
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written = u_strToLower(lowered, 8, source, length, "", &status);
  // A mapping that does not fit is reported as a failure too; the character is then kept as it
  // was, so no text is lost.
  if (U_FAILURE(status)) {
    out.append(c);
    return;
  }
  out.append(lowered, written);
}

// The scripts whose words become character pairs (Hangul is written with
// spaces and stays whole).
bool is_paired_script(UChar32 c) {
  // Without pairs, a whole sentence written without spaces would be one token and would match only
  // an identical one.
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Splits a comparison form into a sorted set of tokens. A word of four characters ABCD in a paired
// script gives AB, BC and CD. It relies on single spaces with none at the ends, as
// normalize_phrase leaves them; other spacing would yield empty tokens.
Tokens tokens_of_form(std::string_view form) {
  Tokens tokens;
  std::size_t pos = 0;
  while (pos < form.size()) {
    std::size_t space = form.find(' ', pos);
    if (space == std::string_view::npos) space = form.size();
    const std::string_view word = form.substr(pos, space - pos);
    pos = space + 1;
    // Character starts, to cut pairs at.
    std::vector<std::size_t> starts;
    bool paired = false;
    for (std::size_t at = 0; at < word.size();) {
      const common::Utf8Step step = common::decode_utf8_at(word, at);
      starts.push_back(at);
      // One such character is enough to pair the whole word, including any Latin letters or digits
      // in it.
      if (step.valid && is_paired_script(static_cast<UChar32>(step.code_point))) paired = true;
      at += step.length;
    }
    // A single character cannot form a pair, so it stays a token of its own.
    if (!paired || starts.size() < 2) {
      tokens.emplace_back(word);
      continue;
    }
    // The end of the word serves as one more start, so the last pair has an end to cut at: three
    // characters give four offsets and two pairs.
    starts.push_back(word.size());
    for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
      tokens.emplace_back(word.substr(starts[i], starts[i + 2] - starts[i]));
    }
  }
  // similar_tokens walks both lists in step and compares counts, so it needs them sorted and
  // without duplicates.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

bool similar_tokens(const Tokens& a, const Tokens& b) {
  // Without this an empty set would match everything, since zero shared tokens equal its size.
  if (a.empty() || b.empty()) return false;
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++shared;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  // One set inside the other is a match whatever the sizes: "send deck" matches "Send the deck to
  // Bob".
  if (shared == a.size() || shared == b.size()) return true;
  const double jaccard =
      static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
  // Shared tokens over distinct tokens of both. Two sets of four sharing three give 3/5 = 0.6 and
  // match; two sets of three sharing two give 2/4 and do not.
  return jaccard >= 0.6;
}

// Removes at most one prefix, the first in list order that fits. It shortens the caller's view,
// not the text behind it.
bool strip_first(std::string_view& text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      return true;
    }
  }
  return false;
}

// `text` is `word`, or starts with it and a space.
bool is_word_or_starts_with(std::string_view text, std::string_view word) {
  // "decisions made" matches "decisions", but "tasksheet" does not match "task". The size test
  // comes before the index so that it stays in range.
  return text == word ||
         (text.starts_with(word) && text.size() > word.size() && text[word.size()] == ' ');
}

// A text with its comparison form and token set, worked out once.
struct Compared {
  // The trimmed wording that is returned; the tokens only serve comparison.
  std::string text;
  Tokens tokens;
};

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An action item being merged. The tokens and forms mirror the item's texts, so whenever a text is
// replaced its form has to move with it.
struct MergedItem {
  ActionItem item;
  Tokens task_tokens;
  std::optional<std::string> owner_form;
  std::optional<std::string> due_form;
};

std::optional<std::string> form_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalize_phrase(*text);
}

// `is_placeholder_phrase` of a text whose comparison form is known.
bool is_placeholder_form(std::string_view form, std::string_view text) {
  // A text without letters or digits, such as "-", has an empty form.
  if (form.empty()) return true;
  for (std::string_view whole : kWholePlaceholders) {
    if (form == whole) return true;
  }
  // "There were no specific decisions made" loses "there were ", then "no ", then "specific ", and
  // "decisions made" starts with a known subject. Only one qualifier is removed, so "no new
  // specific decisions" is not a placeholder.
  std::string_view rest = form;
  strip_first(rest, kLeadingPhrases);
  if (!rest.starts_with("no ")) return false;
  rest.remove_prefix(3);
  strip_first(rest, kQualifiers);
  bool subject = false;
  for (std::string_view s : kSubjects) {
    // The second test cuts the final letter, so "no action item" is found as well as "no action
    // items".
    if (is_word_or_starts_with(rest, s) ||
        is_word_or_starts_with(rest, s.substr(0, s.size() - 1))) {
      subject = true;
      break;
    }
  }
  // "No action items, pending budget approval" goes on after the comma.
  return subject && text.find(',') == std::string_view::npos;
}

}  // namespace

// Gives the form in which texts are compared: composed, lowercased, with each run of other
// characters between words turned into one space. "  Q3: Budget!" becomes "q3 budget".
std::string normalize_phrase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Composing first makes a letter with a separate accent equal to the single accented character.
  // If ICU fails, the text goes on uncomposed rather than being lost.
  icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(source, status) : source;
  if (U_FAILURE(status)) composed = source;

  icu::UnicodeString lowered;
  for (int32_t i = 0; i < composed.length();) {
    const UChar32 c = composed.char32At(i);
    append_lowercase(lowered, c);
    // Moves by whole characters: one outside the basic plane takes two UTF-16 units.
    i += U16_LENGTH(c);
  }

  icu::UnicodeString form;
  bool gap = false;
  for (int32_t i = 0; i < lowered.length();) {
    const UChar32 c = lowered.char32At(i);
    i += U16_LENGTH(c);
    if (!is_alphanumeric(c)) {
      // Only notes the gap; the space is written when another word follows. That keeps spaces off
      // both ends, and leading punctuation sets no gap because the form is still empty.
      gap = !form.isEmpty();
      continue;
    }
    if (gap) form.append(static_cast<UChar>(' '));
    gap = false;
    form.append(c);
  }
  return to_utf8(form);
}

bool is_placeholder_phrase(std::string_view text) {
  return is_placeholder_form(normalize_phrase(text), text);
}

std::vector<std::string> phrase_tokens(std::string_view text) {
  return tokens_of_form(normalize_phrase(text));
}

bool phrases_similar(std::string_view a, std::string_view b) {
  return similar_tokens(phrase_tokens(a), phrase_tokens(b));
}

// Merges similar entries in one pass. The first of a group fixes its place in the output and the
// entry with the most tokens gives the wording. Blank entries and placeholders are dropped.
std::vector<std::string> merge_phrase_list(const std::vector<std::string>& entries) {
  std::vector<Compared> merged;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = common::trim_white_space(entry);
    if (trimmed.empty()) continue;
    const std::string form = normalize_phrase(trimmed);
    if (is_placeholder_form(form, trimmed)) continue;
    Compared candidate{std::string(trimmed), tokens_of_form(form)};
    // Takes the first similar entry, not the closest, and compares with its current wording, so
    // the order of the input can affect the result.
    auto similar = std::find_if(merged.begin(), merged.end(), [&](const Compared& kept) {
      return similar_tokens(kept.tokens, candidate.tokens);
    });
    if (similar == merged.end()) {
      merged.push_back(std::move(candidate));
    } else if (similar->tokens.size() < candidate.tokens.size()) {
      *similar = std::move(candidate);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (Compared& kept : merged) out.push_back(std::move(kept.text));
  return out;
}

// Merges items whose tasks are similar and whose owners and due texts do not contradict each
// other. The result keeps the order of first appearance, and a merged item can draw its task,
// owner and due text from different inputs.
std::vector<ActionItem> merge_action_items(const std::vector<ActionItem>& items) {
  std::vector<MergedItem> merged;
  for (const ActionItem& item : items) {
    const std::string_view task = common::trim_white_space(item.task);
    if (task.empty()) continue;
    const std::string form = normalize_phrase(task);
    if (is_placeholder_form(form, task)) continue;
    MergedItem candidate{
        ActionItem{std::string(task), trimmed_or_none(item.owner), trimmed_or_none(item.due)},
        tokens_of_form(form),
        {},
        {}};
    candidate.owner_form = form_of(candidate.item.owner);
    candidate.due_form = form_of(candidate.item.due);
    auto conflicts = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
      // Only two known and different values conflict; a missing one goes with anything. The same
      // task for Ana and for Bob stays as two items.
      return a && b && *a != *b;
    };
    auto match = std::find_if(merged.begin(), merged.end(), [&](const MergedItem& kept) {
      return similar_tokens(kept.task_tokens, candidate.task_tokens) &&
             !conflicts(kept.owner_form, candidate.owner_form) &&
             !conflicts(kept.due_form, candidate.due_form);
    });
    if (match == merged.end()) {
      merged.push_back(std::move(candidate));
      continue;
    }
    // The fuller task wins, and its tokens move with it so that later items are compared with the
    // wording now kept.
    if (candidate.task_tokens.size() > match->task_tokens.size()) {
      match->item.task = std::move(candidate.item.task);
      match->task_tokens = std::move(candidate.task_tokens);
    }
    // Fills a gap but never replaces a known owner. From then on the item is bound to it: a task
    // without an owner takes Ana from the second input, and a third input with Bob starts a new
    // item.
    if (!match->item.owner) {
      match->item.owner = std::move(candidate.item.owner);
      match->owner_form = std::move(candidate.owner_form);
    }
    if (!match->item.due) {
      match->item.due = std::move(candidate.item.due);
      match->due_form = std::move(candidate.due_form);
    }
  }
  std::vector<ActionItem> out;
  out.reserve(merged.size());
  for (MergedItem& kept : merged) out.push_back(std::move(kept.item));
  return out;
}

}  // namespace tamsu::summarize
