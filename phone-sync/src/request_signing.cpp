#include "tamsu/phone_sync/request_signing.hpp"

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/sealfile/ed25519.hpp"

namespace tamsu::phone_sync {

std::string canonical_request(std::string_view method, std::string_view target,
                              std::string_view device_id, std::string_view nonce,
                              std::string_view body) {
  return canonical_request_for_digest(method, target, device_id, nonce,
                                      common::sha256_tagged_hex(body));
}

std::string canonical_request_for_digest(std::string_view method, std::string_view target,
                                         std::string_view device_id, std::string_view nonce,
                                         std::string_view body_digest) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  return fmt::format("{}\n{}\n{}\n{}\n{}", method, path, device_id, nonce, body_digest);
}

bool verify_request_signature(std::string_view public_key_b64, std::string_view signature_b64,
                              std::string_view message) {
  const auto key = common::base64_decode(public_key_b64);
  if (!key || key->size() != 32) return false;
  const auto signature = common::base64_decode(signature_b64);
  if (!signature || signature->size() != 64) return false;
  return sealfile::ed25519::verify(*key, *signature, message);
}

}  // namespace tamsu::phone_sync
