#include "tamsu/transcript/compare.hpp"

#include <array>

#include "tamsu/transcript/promotion.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

// Markers that recognisers write for sound that is not speech, in the order
// they are removed.
constexpr std::array<std::string_view, 7> kNonSpeechTokens = {
    "[blank_audio]", "[silence]", "[music]", "(applause)", "(laughter)", "\u266A", "\u266B"};

constexpr std::size_t kPrefixCharacters = 4;

std::string_view word_prefix(std::string_view word) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kPrefixCharacters && end < word.size(); ++n) {
    end = detail::decode_at(word, end).end;
  }
  return word.substr(0, end);
}

}  // namespace

std::string normalize_for_compare(std::string_view text) {
  std::string lowered = lower_case(text);
  for (std::string_view token : kNonSpeechTokens) {
    detail::replace_all(lowered, token, " ");
  }
  std::string spaced;
  spaced.reserve(lowered.size());
  for (std::size_t at = 0; at < lowered.size();) {
    const auto cp = detail::decode_at(lowered, at);
    at = cp.end;
    const bool ascii_alphanumeric = cp.value < 0x80 && (detail::is_ascii_letter(cp.value) ||
                                                        (cp.value >= '0' && cp.value <= '9'));
    if (ascii_alphanumeric || is_white_space(cp.value)) {
      spaced.append(std::string_view(lowered).substr(cp.begin, cp.end - cp.begin));
    } else {
      spaced.push_back(' ');
    }
  }
  std::string joined;
  for (const std::string& word : split_words(spaced)) {
    if (!joined.empty()) {
      joined.push_back(' ');
    }
    joined += word;
  }
  return joined;
}

float prefix_coverage(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) {
    return 0.0F;
  }
  std::vector<std::string_view> pool;
  pool.reserve(b.size());
  for (const std::string& word : b) {
    pool.push_back(word_prefix(word));
  }
  std::size_t hits = 0;
  for (const std::string& word : a) {
    const std::string_view prefix = word_prefix(word);
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (pool[i] == prefix) {
        ++hits;
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return static_cast<float>(static_cast<double>(hits) / static_cast<double>(a.size()));
}

std::optional<float> text_similarity(const LiveLine& line, const std::vector<LiveLine>& others,
                                     std::uint32_t window_ms) {
  if (line.track == records::Track::System) {
    return std::nullopt;
  }
  const std::vector<std::string> words = split_words(normalize_for_compare(line.text));
  if (words.size() < 4) {
    return std::nullopt;
  }
  const std::uint32_t lo = line.start_ms > window_ms ? line.start_ms - window_ms : 0;
  const std::uint32_t hi =
      line.start_ms > UINT32_MAX - window_ms ? UINT32_MAX : line.start_ms + window_ms;
  std::string joined;
  bool any = false;
  for (const LiveLine& other : others) {
    if (other.track != records::Track::System || other.start_ms < lo || other.start_ms > hi) {
      continue;
    }
    if (any) {
      joined.push_back(' ');
    }
    joined += other.text;
    any = true;
  }
  if (joined.empty()) {
    return 0.0F;
  }
  return prefix_coverage(words, split_words(normalize_for_compare(joined)));
}

}  // namespace tamsu::transcript
