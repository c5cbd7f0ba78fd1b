/*
 * Judges an update address from its text alone, without looking up a name. The text is cut into
 * scheme, authority, host and port; https passes with any authority that is not empty, while http
 * has to name a loopback address literally.
 */
#include "tamsu/desktop/update_address.hpp"

#include <algorithm>
#include <cctype>

namespace tamsu::desktop {

bool update_address_allowed(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  // Ends at the first slash, question mark or hash, so a loopback address in the path or query is
  // not taken for the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  // Only the address's side is lowered, so `name` must be given in lower case; "HTTPS" then
  // matches "https".
  auto is_scheme = [&](std::string_view name) {
    return std::equal(scheme.begin(), scheme.end(), name.begin(), name.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  if (is_scheme("https")) return true;
  if (!is_scheme("http")) return false;
  // Credentials could make the address seem to name one host and reach another.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host and the colon in the port: "[::1]:8080" gives "[::1]" and
    // ":8080".
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!port.empty()) {
    // A lone colon is refused, and so is text straight after the bracket, as in "[::1]x".
    if (port.size() < 2 || port[0] != ':') return false;
    if (!std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  // Compared as exact text, so the name "localhost" is refused.
  return host == "127.0.0.1" || host == "[::1]";
}

}  // namespace tamsu::desktop
