// The text of the TLS library's last failure, for the error values of the
// identity's making and of the listener's TLS set-up.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/err.h>

namespace tamsu::phone_sync::detail {

// "{what} failed", with the library's reason when it gave one; the queue is
// emptied so a later failure is not blamed on this one.
inline std::string tls_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{} failed", what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fmt::format("{} failed: {}", what, text.data());
}

}  // namespace tamsu::phone_sync::detail
