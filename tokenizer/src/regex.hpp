// The patterns of `tokenizer.json` (Split, Replace, the byte-level split)
// are written for Oniguruma, whose syntax and Unicode classes differ from
// other engines' in ways that change token boundaries; so they run on
// Oniguruma itself, with the options the format's reference uses.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tokenizer::detail {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // The pattern compiled for UTF-8, or Oniguruma's message.
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Calls `found` with the successive matches in `text` until it answers
  // false: each search starts where the last match ended, and an empty
  // match right where the last one ended is skipped by one character.
  // Searches see the whole text, so anchors and look-behinds take the text
  // before the start into account.
  [[nodiscard]] std::expected<void, std::string> for_each_match(
      std::string_view text, const std::function<bool(Span)>& found) const;

  struct Compiled;

 private:
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tamsu::tokenizer::detail
