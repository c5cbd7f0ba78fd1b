// UTF-8 helpers the record readers share. Texts that come out of the JSON
// reader are valid UTF-8; raw bytes from a phone may not be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsu::records::text {

bool is_valid_utf8(std::string_view bytes);

// Strips Unicode white space from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The first `count` code points of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace tamsu::records::text

namespace tamsu::records::text {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tamsu::records::text
