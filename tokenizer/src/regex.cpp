/*
 * Compiles patterns with Oniguruma and walks their matches over UTF-8 text as byte spans.
 * `compile` sets the library up, builds the pattern and hands it to a `Regex` through a shared
 * pointer, so copies of a `Regex` use one compiled pattern, freed with the last of them.
 * `for_each_match` only reads that pattern and keeps its region and position to itself. Failures
 * come back as strings that carry Oniguruma's message.
 */
#include "regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace tamsu::tokenizer::detail {
namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
  const int length = info != nullptr ? onig_error_code_to_str(text, code, info)
                                     : onig_error_code_to_str(text, code);
  return std::string(reinterpret_cast<const char*>(text),
                     length > 0 ? static_cast<std::size_t>(length) : 0);
}

void initialize_once() {
  static std::once_flag once;
  // Threads may compile their first patterns at once; the others wait here until the library is
  // ready.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

const OnigUChar* bytes_of(std::string_view text) {
  return reinterpret_cast<const OnigUChar*>(text.data());
}

struct RegionDeleter {
  // The 1 frees the region struct itself along with its offset arrays.
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

struct Regex::Compiled {
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  initialize_once();
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const int code = onig_new(&compiled->regex, bytes_of(pattern), bytes_of(pattern) + pattern.size(),
                            ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    // Null keeps `~Compiled` from calling `onig_free` for a pattern that was not built.
    compiled->regex = nullptr;
    return std::unexpected("invalid pattern: " + onig_message(code, &info));
  }
  return Regex(std::move(compiled));
}

std::expected<void, std::string> Regex::for_each_match(
    std::string_view text, const std::function<bool(Span)>& found_match) const {
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  if (!region) return std::unexpected("out of memory");
  const OnigUChar* begin = bytes_of(text);
  const OnigUChar* end = begin + text.size();
  std::size_t from = 0;
  bool matched_before = false;
  std::size_t last_match_end = 0;
  // `<=` allows one search at the very end, where an empty match can still lie.
  while (from <= text.size()) {
    onig_region_clear(region.get());
    const int found = onig_search(compiled_->regex, begin, end, begin + from, end, region.get(),
                                  ONIG_OPTION_NONE);
    if (found == ONIG_MISMATCH) break;
    if (found < 0) return std::unexpected("pattern search failed: " + onig_message(found, nullptr));
    const auto match_begin = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    // With `a*` on "baab" the callback gets {0,0}, {1,3} and {4,4}: the empty match at 3 is
    // dropped because {1,3} ended there.
    if (match_begin == match_end && matched_before && last_match_end == match_end) {
      // An empty match where the last one ended would be found forever.
      if (from >= text.size()) break;
      // Steps over continuation bytes too, so the next search starts on a whole character.
      std::size_t step = 1;
      while (from + step < text.size() &&
             (static_cast<unsigned char>(text[from + step]) & 0xC0) == 0x80) {
        ++step;
      }
      from += step;
      continue;
    }
    from = match_end;
    matched_before = true;
    last_match_end = match_end;
    if (!found_match({match_begin, match_end})) break;
  }
  return {};
}

}  // namespace tamsu::tokenizer::detail
