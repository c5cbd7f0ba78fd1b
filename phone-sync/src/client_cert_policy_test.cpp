#include "tamsu/phone_sync/client_cert_policy.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/phone_sync/identity.hpp"

namespace tamsu::phone_sync {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A server with the desktop's identity and the policy, and a client (the
// phone) with or without a certificate of its own, joined in memory.
struct TlsPair {
  records::SyncIdentity desktop = *create_sync_identity();
  CtxPtr server_ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  CtxPtr client_ctx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  SslPtr server{nullptr, SSL_free};
  SslPtr client{nullptr, SSL_free};

  explicit TlsPair(const records::SyncIdentity* phone) {
    EXPECT_TRUE(use_identity_tls(server_ctx.get(), desktop).has_value());
    EXPECT_TRUE(AnyClientCert::configure(server_ctx.get()).has_value());
    // The phone pins the desktop's key; no chain to check here.
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (phone != nullptr) {
      EXPECT_TRUE(use_identity_tls(client_ctx.get(), *phone).has_value());
    }
    server.reset(SSL_new(server_ctx.get()));
    client.reset(SSL_new(client_ctx.get()));
    BIO* server_end = nullptr;
    BIO* client_end = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&server_end, 0, &client_end, 0), 1);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
  }

  // Both sides' handshakes, turn by turn until both are done or one fails.
  bool handshake() {
    bool server_done = false;
    bool client_done = false;
    for (int turn = 0; turn < 20 && !(server_done && client_done); ++turn) {
      for (auto [ssl, done] :
           {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
        if (*done) continue;
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
          *done = true;
          continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      }
    }
    return server_done && client_done;
  }
};

std::vector<std::uint8_t> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::vector<std::uint8_t> der(out, out + (size > 0 ? size : 0));
  OPENSSL_free(out);
  return der;
}

TEST(AnyClientCert, ServesPhonesWithAnyCertificateOrNone) {
  EXPECT_EQ(AnyClientCert::name, "AnyClientCert");
  {
    TlsPair pair(nullptr);
    ASSERT_TRUE(pair.handshake());
    EXPECT_EQ(SSL_get0_peer_certificate(pair.server.get()), nullptr);
    // What the phone was asked: no issuers, the schemes in their order.
    const STACK_OF(X509_NAME)* issuers = SSL_get_client_CA_list(pair.client.get());
    EXPECT_TRUE(issuers == nullptr || sk_X509_NAME_num(issuers) == 0);
    std::vector<std::uint16_t> schemes;
    const int count =
        SSL_get_sigalgs(pair.client.get(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      unsigned char sig = 0;
      unsigned char hash = 0;
      SSL_get_sigalgs(pair.client.get(), i, nullptr, nullptr, nullptr, &sig, &hash);
      schemes.push_back(static_cast<std::uint16_t>(hash << 8 | sig));
    }
    EXPECT_EQ(schemes, std::vector<std::uint16_t>(AnyClientCert::kSignatureSchemes.begin(),
                                                  AnyClientCert::kSignatureSchemes.end()));
  }
  {
    // A self-signed P-256 certificate no one pinned: served, and the server
    // reads back exactly what the phone showed.
    const records::SyncIdentity phone = *create_sync_identity();
    TlsPair pair(&phone);
    ASSERT_TRUE(pair.handshake());
    X509* shown = SSL_get0_peer_certificate(pair.server.get());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(der_of(shown), *common::base64_decode(phone.tls_cert_der_b64));
  }
}

}  // namespace
}  // namespace tamsu::phone_sync
