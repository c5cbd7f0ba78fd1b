/*
 * Splits ids made of "tamsu-" and digits into two sets that cannot overlap: phone ids, with 1 to
 * 12 digits and a number below 900,000,000,000, and renumbered ids, with exactly 12 digits and a
 * number from there up.
 */
#include "tamsu/records/phone_session_id.hpp"

#include <algorithm>
#include <cstdint>

namespace tamsu::records {

bool is_phone_session_id(std::string_view id) {
  constexpr std::string_view kPrefix = "tamsu-";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view digits = id.substr(kPrefix.size());
  // Twelve digits stay below 10^12, so the sum below cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 12) return false;
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number < 900'000'000'000u;
}

bool is_renumbered_session_id(std::string_view id) {
  constexpr std::string_view kPrefix = "tamsu-";
  if (!id.starts_with(kPrefix) || id.size() != kPrefix.size() + 12) return false;
  // With the length and the digits settled, failing the phone test can only mean the number is too
  // high: "tamsu-900000000000" passes here, "tamsu-899999999999" does not.
  return !is_phone_session_id(id) && std::ranges::all_of(id.substr(kPrefix.size()), [](char c) {
    return c >= '0' && c <= '9';
  });
}

}  // namespace tamsu::records
