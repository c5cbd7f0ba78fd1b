// The signature every paired phone puts on its requests: Ed25519 over five
// lines (method, path without the query, the "X-Tamsu-Device" and
// "X-Tamsu-Nonce" values, the body's tagged SHA-256) joined by line feeds.
// Checked strictly, so a signature passes here exactly when the phone's
// libsodium would accept it.
#pragma once

#include <string>
#include <string_view>

namespace tamsu::phone_sync {

// The text the phone signs. The path is the target up to any "?", "/" when
// that is empty.
std::string canonical_request(std::string_view method, std::string_view target,
                              std::string_view device_id, std::string_view nonce,
                              std::string_view body);
// The same with the body's tagged digest already taken (a body hashed as it
// arrived).
std::string canonical_request_for_digest(std::string_view method, std::string_view target,
                                         std::string_view device_id, std::string_view nonce,
                                         std::string_view body_digest);

// True only for a padded, canonical Base64 32-byte key and 64-byte signature
// that verify strictly over the message.
bool verify_request_signature(std::string_view public_key_b64, std::string_view signature_b64,
                              std::string_view message);

}  // namespace tamsu::phone_sync
