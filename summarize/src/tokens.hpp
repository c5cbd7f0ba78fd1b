// The counts behind `estimate_tokens`, for code that grows a text piece by
// piece and must know its estimate at each step without measuring the whole
// text again (measuring a growing buffer per word is quadratic in a turn).
#pragma once

#include <cstdint>
#include <string_view>

namespace tamsu::summarize {

struct TokenCounts {
  std::uint64_t ordinary = 0;
  std::uint64_t dense = 0;

  void add(std::string_view text);
  void add_ordinary(std::uint64_t count) { ordinary += count; }
  TokenCounts plus(const TokenCounts& other) const {
    return TokenCounts{ordinary + other.ordinary, dense + other.dense};
  }
  // The estimate of a text with these counts.
  std::uint64_t estimate() const;
};

// True for a character of the scripts that `estimate_tokens` counts whole.
bool is_dense_for_estimate(char32_t code_point);

}  // namespace tamsu::summarize
