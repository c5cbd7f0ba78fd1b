// The search's two passes over a text's bytes: the ASCII case fold and the
// substring test, sixteen bytes at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamsu::library::detail {

// Writes `text` to `out` (text.size() bytes) with A-Z lower-cased and every
// other byte as it is; true when every byte is ASCII, which is when the
// result is what the Unicode fold gives.
bool fold_ascii(std::string_view text, char* out);

// Whether `needle` occurs in `haystack` (byte for byte; an empty needle
// occurs everywhere).
bool holds_bytes(std::string_view haystack, std::string_view needle);

}  // namespace tamsu::library::detail
