// UTF-8 as every layer reads it: one decoder, so a file name, a session id
// or a text from a library decodes to the same characters wherever it is
// looked at.
//
//   if (!common::is_valid_utf8(bytes)) ...           // strict check
//   std::string shown = common::utf8_lossy(bytes);   // for display and ids
//   for (std::size_t at = 0; at < text.size();) {    // one character at a time
//     const common::Utf8Step step = common::decode_utf8_at(text, at);
//     ...
//     at += step.length;
//   }
//
// Well-formed means RFC 3629: no overlong forms, no UTF-16 surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Ill-formed input is replaced by
// the WHATWG Encoding Standard's rule ("maximal subpart", also Unicode's
// recommended practice): each maximal prefix of a sequence that could still
// have become well-formed is one U+FFFD, and a byte that can start or
// continue nothing is one U+FFFD by itself. So "\xF0\x9F\x98" (a cut emoji)
// is one U+FFFD, and "\xC0\xAF" (an overlong '/') is two.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One character, or one ill-formed part, at a position of a text.
struct Utf8Step {
  // The code point; kReplacementCharacter when the bytes are ill-formed.
  char32_t code_point = kReplacementCharacter;
  // Bytes taken: the whole sequence, or the maximal subpart (at least 1).
  std::size_t length = 1;
  bool valid = false;
  // Ill-formed only because the text ends inside a sequence that was
  // well-formed so far.
  bool truncated = false;
};

// Decodes at `at`, which must be below text.size().
Utf8Step decode_utf8_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Where a text stops being UTF-8: the length of its well-formed prefix, and
// the length of the ill-formed part that follows (absent when the text ends
// inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_length;
  bool operator==(const Utf8Error&) const = default;
};
// None for well-formed text.
std::optional<Utf8Error> check_utf8(std::string_view text);

// The text with each ill-formed part replaced by U+FFFD (the rule above).
std::string utf8_lossy(std::string_view bytes);

// Appends the code point's UTF-8 bytes. Takes a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The text as UTF-16 (ill-formed parts as U+FFFD) written to `out`, which
// needs room for bytes.size() units: UTF-16 never takes more units than
// UTF-8 takes bytes, so callers that wipe their buffers can size them once.
// Gives the number of units written.
std::size_t utf8_to_utf16_lossy(std::string_view bytes, std::span<char16_t> out);

// Number of characters, an ill-formed part counting as one.
std::size_t utf8_length(std::string_view text);
// The first `count` characters (ill-formed parts count as one), as a view.
std::string_view utf8_prefix(std::string_view text, std::size_t count);
// The longest run of whole characters from the start that is at most
// `max_bytes` long (an ill-formed part counts as one character).
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// How an error text or a log line shows a value that came from outside (an
// id, a name, a setting): whole when it is short, else its first 120
// characters followed by "… (1048576 bytes)" with its full size, so a huge
// value never makes a huge answer or log line. Control characters are
// shown escaped ("\n", "\u{1b}"), so a value never starts a line of its
// own, and ill-formed parts as U+FFFD; an escape counts as its characters.
inline constexpr std::size_t kEchoedTextChars = 120;
std::string echoed_text(std::string_view text);

// The whole text with control characters escaped and ill-formed parts as
// U+FFFD, as echoed_text shows them, but never shortened: for a line of a
// library's own log, which may quote outside text.
std::string shown_text(std::string_view text);

// A whole message (an error, a log line) at most `max_bytes` long: whole
// when it fits, else cut at a character's start and ended by
// "… (1048576 bytes)" with its full size. The last guard where a message
// may hold outside text that no echoed_text shortened.
std::string capped_text(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point);
// The text without White_Space characters at either end; ill-formed bytes
// are never white space.
std::string_view trim_white_space(std::string_view text);
// The same at one end only.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace tamsu::common
