// The bearer token every request to the assistant endpoint presents: 32
// random bytes in unpadded URL-safe Base64 (43 characters), kept in the
// vault's key set and never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::mcp {

std::string generate_mcp_token();

struct EnsuredToken {
  std::string token;
  // The stored value was made here and has to be saved.
  bool created = false;
};

// The stored token as stored (spaces kept) when it holds anything but white
// space (Unicode's); otherwise a new one, put in its place.
EnsuredToken ensure_mcp_token(std::optional<std::string>& stored);

// Whether the first `Authorization` value (none: missing) presents
// `expected`: visible ASCII or tab only, "Bearer " exactly, then the token.
// The comparison is of digests, in constant time.
bool check_bearer_token(std::optional<std::string_view> authorization, std::string_view expected);

}  // namespace tamsu::mcp
