// The TLS side of the sync listener's trust: the desktop serves its
// identity's self-signed certificate, and asks phones for theirs without
// judging it. A phone may come with no certificate (pairing) or with any
// one; the TLS layer still proves that it holds that certificate's key (the
// handshake signature is checked as usual). Which phone it is, and whether
// it is paired, is decided above TLS by comparing the certificate shown
// with the one pinned at pairing and by the request's own signature.
//
//   SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
//   auto used = use_identity_tls(ctx, **identity);
//   auto policy = AnyClientCert::configure(ctx);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "tamsu/records/sync_identity.hpp"

namespace tamsu::phone_sync {

struct AnyClientCert {
  static constexpr std::string_view name = "AnyClientCert";
  // The schemes a phone's handshake signature may use, as TLS code points,
  // in the order they are offered.
  static constexpr std::array<std::uint16_t, 9> kSignatureSchemes = {
      0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

  // A server context asks for a client certificate without requiring one,
  // names no acceptable issuers, accepts any chain and offers
  // kSignatureSchemes. The TLS library's text on failure.
  [[nodiscard]] static std::expected<void, std::string> configure(SSL_CTX* ctx);
};

// The identity's TLS key and certificate as the context's own. A member that
// does not decode is "sync identity: {} does not decode" naming it.
[[nodiscard]] std::expected<void, std::string> use_identity_tls(
    SSL_CTX* ctx, const records::SyncIdentity& identity);

}  // namespace tamsu::phone_sync
