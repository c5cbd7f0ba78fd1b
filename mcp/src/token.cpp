/*
 * Makes a random bearer token, fills in a stored one that is missing or blank, and checks an
 * Authorization value against the expected token, keeping no state between calls.
 */
#include "tamsu/mcp/token.hpp"

#include <openssl/crypto.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::mcp {

std::string generate_mcp_token() {
  auto bytes = sealfile::SecretKey32::random();
  return common::base64url_encode_unpadded(bytes.bytes());
}

// A blank value is replaced in the caller's own optional, and true marks a new token; a usable one
// comes back untrimmed.
EnsuredToken ensure_mcp_token(std::optional<std::string>& stored) {
  if (stored && !common::trim_white_space(*stored).empty()) return {*stored, false};
  stored = generate_mcp_token();
  return {*stored, true};
}

bool check_bearer_token(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization) return false;
  for (char c : *authorization) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed; as 195 it is
    // above 0x7E and refuses the whole value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return false;
  // Digests of both sides make the comparison's time independent of the
  // token's length as well as of its bytes.
  const auto presented = common::sha256(authorization->substr(kScheme.size()));
  const auto wanted = common::sha256(expected);
  return CRYPTO_memcmp(presented.data(), wanted.data(), presented.size()) == 0;
}

}  // namespace tamsu::mcp
