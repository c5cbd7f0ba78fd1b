// Any bytes as a phone session id and as a relative path a phone names: an
// accepted path joined under a root stays inside it and reads back as the
// same text, and an accepted id is "tamsu-" and 1 to 12 digits below the
// renumbered range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/relative_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu::records;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (is_phone_session_id(text)) {
    const std::string_view digits = text.substr(6);
    if (!text.starts_with("tamsu-") || digits.empty() || digits.size() > 12) std::abort();
    std::uint64_t number = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') std::abort();
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number >= 900'000'000'000ULL) std::abort();
  }
  if (is_safe_relative_path(text)) {
    const std::filesystem::path root = "/nonexistent-root/session";
    const std::filesystem::path joined = (root / std::string(text)).lexically_normal();
    const std::filesystem::path back = joined.lexically_relative(root);
    if (back.empty() || back.native().starts_with("..") || back.generic_string() != text)
      std::abort();
  }
  return 0;
}
