// The phone simulator's HTTP half: the requests a paired phone signs, the
// answers it reads back, and its check of the desktop's signature on them.
// Request signature: Ed25519 over "{method}\n{path}\n{device_id}\n{nonce}\n
// {digest}" (the path without its query, the body's "sha256:{hex}"), in
// X-Tamsu-Signature; the answer's over "{status}\n{path}\n{nonce}\n
// sha256:{hex}".
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/phone_sim/identity.hpp"

namespace tamsu::phone_sim {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // SHA-256 of the server certificate's SubjectPublicKeyInfo (Base64), as
  // the handshake showed it.
  std::string server_spki_sha256_b64;
  // The protocol the handshake agreed ("TLS1.3").
  std::string protocol;
  bool has(const std::string& name) const { return headers.contains(name); }
};

// An answer's head and body as they came (the body is what follows the
// head, whatever its length says); status 0 when there is no head.
Reply parse(const std::string& raw);

std::string request_signed_text(std::string_view method, std::string_view target,
                                std::string_view device_id, std::string_view nonce,
                                std::string_view body_digest);
std::string response_signed_text(int status, std::string_view path, std::string_view nonce,
                                 std::string_view body);
// Whether the answer's X-Tamsu-Signature (88 characters of Base64) is the
// desktop key's signature of its status, `path`, `nonce` and body.
bool response_verifies(const Reply& reply, std::string_view path, std::string_view nonce,
                       std::span<const std::uint8_t> desktop_public_key);

// A paired phone's requests: its keys, and nonces counted from 1.
struct Phone {
  Identity keys = new_identity();
  int nonce_counter = 0;

  std::string next_nonce();

  // The head of a signed request whose body (`body_size` bytes with that
  // tagged digest) the caller sends apart; "Connection: close" unless
  // `keep_alive`; `extra` holds whole header lines.
  std::string signed_head(std::string_view method, std::string_view target,
                          std::string_view body_digest, std::size_t body_size,
                          std::string_view nonce, std::string_view extra = {},
                          bool with_signature = true, bool keep_alive = false) const;
  std::string signed_request(std::string_view method, std::string_view target,
                             std::string_view body, std::string_view nonce,
                             std::string_view extra = {}, bool with_signature = true,
                             bool keep_alive = false) const;
  // The same request with its body in chunked coding (one chunk), which
  // the desktop refuses unread.
  std::string chunked_request(std::string_view method, std::string_view target,
                              std::string_view body, std::string_view nonce,
                              std::string_view extra = {}) const;
};

}  // namespace tamsu::phone_sim
