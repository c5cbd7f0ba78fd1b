// Small readers for the texts that the sound server's programs print and the
// properties PipeWire announces. The number rules are those of the stored
// formats' other readers: unsigned decimal, one leading "+" allowed, nothing
// else around the digits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::audio::detail {

enum class IntParseError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view int_parse_error_text(IntParseError error);

[[nodiscard]] std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text,
                                                                         std::uint64_t max);
[[nodiscard]] std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text);
[[nodiscard]] std::expected<std::uint16_t, IntParseError> parse_u16(std::string_view text);
[[nodiscard]] std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text);

// A decimal float as a whole text ("1.5", "+2", "150.0"); none for anything
// else, white space included.
std::optional<float> parse_f32(std::string_view text);

// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) removed from both ends.
std::string_view trim(std::string_view text);

// The words of a line, split at runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

// The fields of a line of pactl's short listings ("57\tVirtual Mic\t..."):
// split at tabs, as a name may hold spaces, each field trimmed; a line
// without a tab is split into its words.
std::vector<std::string_view> listing_fields(std::string_view line);

// A copy with ASCII letters lower-cased and every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace tamsu::audio::detail
