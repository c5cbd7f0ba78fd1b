// The failure of a strict text decoder (Base64, hex, UUID text).
#pragma once

#include <cstddef>
#include <string>

namespace tamsu::common {

enum class DecodeErrorKind {
  BadLength,     // the text cannot hold a whole encoding
  BadCharacter,  // a character outside the alphabet
  BadPadding,    // padding missing, misplaced or where none belongs
  NonCanonical,  // unused bits set, so another text encodes the same bytes
};

struct DecodeError {
  DecodeErrorKind kind;
  std::size_t position;  // byte offset in the input where the fault shows
  std::string text;      // display text, e.g. "invalid base64 character at 7"
};

}  // namespace tamsu::common
