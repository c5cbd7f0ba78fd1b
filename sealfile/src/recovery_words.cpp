/*
 * Turns typed or random input into recovery phrases of five words from the BIP39 English list.
 * Typed text is lower-cased as UTF-16, split into runs of letters, and each run is matched to a
 * list entry; the entries joined by single spaces form the canonical phrase, so different ways of
 * typing it give the same bytes. Buffers that held typed words are wiped on the way out, on early
 * returns too. The list is built once, and the words handed out are views into its static text.
 */
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "bip39_english.hpp"
#include "key_crypto.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/recovery.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {
namespace {

std::vector<std::string_view> build_wordlist() {
  std::vector<std::string_view> words;
  words.reserve(2048);
  std::string_view text(detail::kBip39English, detail::kBip39EnglishSize);
  // A line feed at the very end adds no empty entry, and a last word without one is still kept.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      words.push_back(text);
      break;
    }
    words.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return words;
}

// Buffers that held typed recovery words are cleared before they go.
template <typename T>
void wipe_vector(std::vector<T>& v) {
  // The whole capacity is wiped, not just the size, because lower_case_utf16 shrinks its buffer
  // after writing and letters may lie past the new end.
  detail::wipe({reinterpret_cast<std::uint8_t*>(v.data()), v.capacity() * sizeof(T)});
  v.clear();
}

struct WipedWords {
  std::vector<std::string> words;
  ~WipedWords() {
    for (std::string& w : words) {
      wipe_string(w);
    }
  }
};

struct WipedUnits {
  std::vector<UChar> units;
  ~WipedUnits() { wipe_vector(units); }
};

// Lower-cases with full Unicode case mapping (root locale) into buffers we
// own, so nothing of the phrase is left in memory we cannot clear.
bool lower_case_utf16(std::string_view text, WipedUnits& out) {
  // Keeps the sizes below within int32_t: at most 536870911 units, times 3 plus 1, is 1610612734.
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return false;
  }
  WipedUnits utf16;
  // UTF-8 never needs more UTF-16 units than it has bytes; the extra unit keeps the buffer
  // non-empty for empty text.
  utf16.units.resize(text.size() + 1);
  const auto len = static_cast<int32_t>(common::utf8_to_utf16_lossy(text, utf16.units));
  UErrorCode status = U_ZERO_ERROR;
  // Full case mapping can grow a string up to three times.
  out.units.resize(static_cast<std::size_t>(len) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(out.units.data(), static_cast<int32_t>(out.units.size()),
                                   utf16.units.data(), len, "", &status);
  if (U_FAILURE(status)) {
    return false;
  }
  out.units.resize(static_cast<std::size_t>(lower_len));
  return true;
}

}  // namespace

const std::vector<std::string_view>& bip39_wordlist() {
  static const std::vector<std::string_view> words = build_wordlist();
  return words;
}

std::array<std::string_view, 5> generate_recovery_phrase() {
  std::array<std::uint8_t, 10> random{};
  detail::random_bytes(random);
  const auto& list = bip39_wordlist();
  std::array<std::string_view, 5> words;
  for (std::size_t i = 0; i < 5; ++i) {
    // Two random bytes make an index from 0 to 2047. As 8 divides 256, the remainder favours no
    // word: bytes 11 and 5 give 3 * 256 + 5 = 773.
    std::size_t index = static_cast<std::size_t>(random[2 * i] % 8) * 256 + random[2 * i + 1];
    words[i] = list[index];
  }
  detail::wipe(random);
  return words;
}

std::optional<std::string_view> match_recovery_word(std::string_view word) {
  const auto& list = bip39_wordlist();
  // Whole words are tried first, or a word that also begins longer ones would be refused as
  // ambiguous.
  for (std::string_view entry : list) {
    if (entry == word) {
      return entry;
    }
  }
  if (common::utf8_length(word) < 4) {
    return std::nullopt;
  }
  std::optional<std::string_view> found;
  for (std::string_view entry : list) {
    if (!entry.starts_with(word)) {
      continue;
    }
    // A second entry with this prefix makes it ambiguous, so neither is chosen.
    if (found) {
      return std::nullopt;
    }
    found = entry;
  }
  return found;
}

std::optional<SecretBytes> normalize_recovery_phrase(std::string_view typed) {
  WipedUnits lower;
  if (!lower_case_utf16(typed, lower)) {
    return std::nullopt;
  }
  WipedWords words;
  std::string current;
  current.reserve(64);
  // Ends the current word. Runs of separators add nothing, since an empty word is skipped.
  auto flush = [&] {
    if (!current.empty()) {
      words.words.push_back(current);
      wipe_string(current);
    }
  };
  const UChar* units = lower.units.data();
  const auto length = static_cast<int32_t>(lower.units.size());
  for (int32_t i = 0; i < length;) {
    // One character: a unit, or a surrogate pair joined (ICU's U16_NEXT,
    // without its mixed signed and unsigned arithmetic).
    char32_t c = units[i++];
    // For example, 0xD83D and 0xDE00 join to 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i < length && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i++] - 0xDC00u);
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
      common::append_utf8(current, c);
    } else {
      flush();
    }
  }
  flush();
  if (words.words.size() != 5) {
    return std::nullopt;
  }
  std::string phrase;
  // Five words of at most eight letters and four spaces take 44 bytes, so the string never
  // reallocates and leaves no unwiped copy behind.
  phrase.reserve(64);
  for (const std::string& word : words.words) {
    std::optional<std::string_view> entry = match_recovery_word(word);
    if (!entry) {
      // The words matched so far are already part of a phrase and must not stay in memory.
      wipe_string(phrase);
      return std::nullopt;
    }
    if (!phrase.empty()) {
      phrase.push_back(' ');
    }
    phrase.append(*entry);
  }
  SecretBytes out =
      SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size()});
  wipe_string(phrase);
  return out;
}

// Compares exactly, case included, and expects the suffix without a leading dot.
bool is_content_key_file_suffix(std::string_view suffix) {
  return suffix == "pub" || suffix == "vault.json" || suffix == "recovery.json" ||
         suffix == "words.vault.json";
}

}  // namespace tamsu::sealfile
