#include "tamsu/transcript/filters.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "filters_internal.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHallucinatedPhrases = {
    "subscribe",
    "please subscribe",
    "see you next time",
    "like and subscribe",
    "thanks for watching",
    "thank you for watching",
    "see you in the next video",
    "don't forget to subscribe",
    "transcription by castingwords",
    "thanks for watching this video",
    "please subscribe to my channel",
    "share this video with your friends",
    "subtitles by the amara.org community",
    "thanks for watching and see you next time",
    "thanks for watching, and don't forget to subscribe",
    "if you liked this video, please subscribe to my channel",
    "please subscribe and share this video with your friends",
};

constexpr std::array<std::string_view, 51> kBackchannelTokens = {
    "yeah",    "yea",    "yep",     "yup",  "yes",     "no",     "nope", "nah",    "oh",
    "ah",      "ha",     "huh",     "hey",  "um",      "umm",    "ummm", "uhm",    "uhmm",
    "uhh",     "uhhh",   "ahh",     "er",   "erm",     "well",   "so",   "like",   "anyway",
    "anyways", "mm",     "mmm",     "mmmm", "mmmmm",   "mhm",    "mhmm", "mm-hmm", "mmhmm",
    "uh-huh",  "uhhuh",  "uh",      "hm",   "hmm",     "hmmm",   "ok",   "okay",   "right",
    "sure",    "gotcha", "alright", "cool", "exactly", "totally"};

constexpr std::array<std::string_view, 35> kLeadingFillers = {
    "um",   "umm", "ummm", "uhm",  "uhmm", "uh",    "uhh",    "uhhh",   "er",
    "erm",  "ah",  "ahh",  "oh",   "ohh",  "mm",    "mmm",    "mmmm",   "mhm",
    "mhmm", "hm",  "hmm",  "hmmm", "well", "so",    "like",   "yeah",   "yea",
    "yep",  "yup", "yes",  "okay", "ok",   "right", "anyway", "anyways"};

// Leading fillers that are also words of a sentence ("So far", "Well
// done", "Like this one", "Right now"): fillers only where a pause mark
// follows them ("So, we..."), or when nothing does.
constexpr std::array<std::string_view, 4> kSentenceWordFillers = {"well", "so", "like", "right"};

constexpr std::array<std::string_view, 12> kInlineFillers = {
    "um", "uh", "er", "ah", "umm", "uhm", "uhh", "erm", "ahh", "ummm", "uhmm", "uhhh"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A character that continues the word it follows: an alphanumeric one, or a
// mark combining with the character before it.
bool continues_word(char32_t c) { return is_alphanumeric(c) || detail::is_combining_mark(c); }

// End of the run of alphanumeric characters starting at `at`, with the
// marks that combine with them.
std::size_t alphanumeric_run_end(std::string_view text, std::size_t at) {
  const std::size_t begin = at;
  while (at < text.size()) {
    const auto cp = detail::decode_at(text, at);
    if (at == begin ? !is_alphanumeric(cp.value) : !continues_word(cp.value)) {
      break;
    }
    at = cp.end;
  }
  return at;
}

// The fillers are ASCII, so a word with any other character never matches.
template <std::size_t N>
bool is_filler(const std::array<std::string_view, N>& list, std::string_view word) {
  return !word.empty() && listed(list, detail::ascii_lower(word));
}

// Characters that join the runs on either side of them into one word: the
// hyphen of "well-known" and "mm-hmm", and the dots, at signs, slashes and
// underscores of web and mail addresses and file names ("um.edu.mt").
bool joins_runs(char c) { return c == '-' || c == '.' || c == '@' || c == '/' || c == '_'; }

// End of the word that starts at `at`: its alphanumeric run and every run
// that a joining character adds to it.
std::size_t joined_word_end(std::string_view text, std::size_t at) {
  std::size_t end = alphanumeric_run_end(text, at);
  while (end + 1 < text.size() && joins_runs(text[end]) && end > at &&
         is_alphanumeric(detail::decode_at(text, end + 1).value)) {
    end = alphanumeric_run_end(text, end + 1);
  }
  return end;
}

// A hyphenated word is a filler only when each of its parts is one
// ("Mm-hmm"); with any other part ("Well-known", "ah-ha") it is a word.
template <std::size_t N>
bool is_filler_word(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::size_t at = 0; at <= word.size();) {
    const std::size_t end = std::min(word.find('-', at), word.size());
    if (!is_filler(list, word.substr(at, end - at))) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string normalize_utterance_text(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == '>') {
    rest.remove_prefix(1);
  }
  const std::string lowered = lower_case(trim_white_space(rest));
  return std::string(trim_to_alphanumeric(lowered));
}

bool is_hallucinated_utterance(std::string_view text) {
  return listed(kHallucinatedPhrases, normalize_utterance_text(text));
}

std::size_t drop_hallucinated_segments(records::SessionTranscript& transcript) {
  std::size_t dropped = 0;
  for (auto& chunk : transcript.chunks) {
    for (auto& track : chunk.tracks) {
      const std::size_t before = track.segments.size();
      std::erase_if(track.segments, [](const records::Segment& segment) {
        return is_hallucinated_utterance(segment.text);
      });

      std::vector<std::string> forms;
      forms.reserve(track.segments.size());
      for (const auto& segment : track.segments) {
        forms.push_back(normalize_utterance_text(segment.text));
      }
      // A model stuck on a stalled stream repeats one line many times; two or
      // three equal lines are ordinary speech ("Okay." "Okay.").
      std::vector<bool> keep(forms.size(), true);
      for (std::size_t run_start = 0; run_start < forms.size();) {
        std::size_t run_end = run_start + 1;
        while (run_end < forms.size() && forms[run_end] == forms[run_start]) {
          ++run_end;
        }
        if (!forms[run_start].empty() && run_end - run_start >= 4) {
          std::fill(keep.begin() + static_cast<std::ptrdiff_t>(run_start) + 1,
                    keep.begin() + static_cast<std::ptrdiff_t>(run_end), false);
        }
        run_start = run_end;
      }
      track.segments = retain_segments_by_mask(std::move(track.segments), keep);
      dropped += before - track.segments.size();
    }
  }
  return dropped;
}

bool is_backchannel_utterance(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = detail::decode_at(text, at);
    at = cp.end;
    if (cp.value >= 'A' && cp.value <= 'Z') {
      mapped.push_back(static_cast<char>(cp.value - 'A' + 'a'));
    } else if (cp.value == '-' || is_alphanumeric(cp.value)) {
      mapped.append(text.substr(cp.begin, cp.end - cp.begin));
    } else {
      mapped.push_back(' ');
    }
  }
  const std::vector<std::string> words = split_words(mapped);
  if (words.empty()) {
    return true;
  }
  if (words.size() > 6) {
    return false;
  }
  return std::all_of(words.begin(), words.end(),
                     [](const std::string& word) { return listed(kBackchannelTokens, word); });
}

namespace detail {

std::string strip_leading_fillers(std::string_view text, bool capitalise) {
  std::string_view rest = text.substr(skip_white_space(text, 0));
  bool dropped = false;
  for (int round = 0; round < 4; ++round) {
    const std::size_t word_end = joined_word_end(rest, 0);
    if (!is_filler_word(kLeadingFillers, rest.substr(0, word_end))) {
      break;
    }
    if (word_end < rest.size() && is_white_space(decode_at(rest, word_end).value) &&
        is_filler_word(kSentenceWordFillers, rest.substr(0, word_end))) {
      break;
    }
    std::size_t at = word_end;
    while (at < rest.size()) {
      const auto cp = decode_at(rest, at);
      if (!is_white_space(cp.value) && !is_punctuation(cp.value)) {
        break;
      }
      at = cp.end;
    }
    rest.remove_prefix(at);
    dropped = true;
    if (rest.empty()) {
      return {};
    }
  }
  if (!dropped) {
    return std::string(trim_white_space(text));
  }
  return capitalise ? upper_case_first(rest) : std::string(rest);
}

std::string strip_filler_words(std::string_view text, bool capitalise) {
  std::string out;
  out.reserve(text.size());
  bool word_start = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = decode_at(text, at);
    if (!word_start || !is_alphanumeric(cp.value)) {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
      word_start = !continues_word(cp.value);
      at = cp.end;
      continue;
    }
    const std::size_t word_end = joined_word_end(text, at);
    const std::string_view word = text.substr(at, word_end - at);
    at = word_end;
    if (!is_filler_word(kInlineFillers, word)) {
      out.append(word);
      word_start = false;
      continue;
    }
    if (at < text.size() && text[at] == ',') {
      ++at;
    }
    if (at < text.size() && text[at] == ' ') {
      ++at;
    }
    while (!out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    if (!out.empty()) {
      out.push_back(' ');
    }
    // What follows the dropped filler starts a word when it is a letter:
    // only a comma or a space can have come between.
    word_start = true;
  }

  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) {
      continue;
    }
    collapsed.push_back(c);
  }
  for (auto [from, to] :
       {std::pair{" ,"sv, ","sv}, std::pair{" ."sv, "."sv}, std::pair{" ?"sv, "?"sv},
        std::pair{" !"sv, "!"sv}, std::pair{" ;"sv, ";"sv}, std::pair{" :"sv, ":"sv}}) {
    detail::replace_all(collapsed, from, to);
  }
  const std::string_view trimmed = trim_white_space(collapsed);
  if (trimmed.empty()) {
    return {};
  }
  if (capitalise && is_lower_case(decode_at(trimmed, 0).value)) {
    return upper_case_first(trimmed);
  }
  return std::string(trimmed);
}

}  // namespace detail

std::string strip_leading_fillers(std::string_view text) {
  return detail::strip_leading_fillers(text, true);
}

std::string strip_filler_words(std::string_view text) {
  return detail::strip_filler_words(text, true);
}

}  // namespace tamsu::transcript
