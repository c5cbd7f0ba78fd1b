// What the client reads from header fields and addresses, shared by its
// transfer code and the public checks beside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/http/client.hpp"

namespace tamsu::http::detail {

char lower_ascii(char c);
bool equals_ci(std::string_view a, std::string_view b);

// The body length the head states: one Content-Length of digits (repeated
// fields must agree), and none when a transfer coding frames the body.
std::optional<std::uint64_t> stated_length(const Headers& fields);

// Whether two addresses have the same scheme, host and port (the scheme's
// own when none is written); false when either does not parse.
bool same_origin(const std::string& a, const std::string& b);

// The fields without those that prove who asks (authorization, proxy
// authorization, cookies): these go only to the origin they were given for.
Headers without_credentials(const Headers& headers);

}  // namespace tamsu::http::detail
