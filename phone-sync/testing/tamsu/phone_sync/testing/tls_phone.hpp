// For tests: a paired phone's transport over real TLS, from a socket of its
// own: its certificate and Ed25519 key (made like a desktop's identity),
// signed HTTP/1.1 requests, and the answers read back whole.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/identity.hpp"

namespace tamsu::phone_sync::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // SHA-256 of the server certificate's SubjectPublicKeyInfo, as seen.
  std::string server_spki_sha256_b64;
  bool has(const std::string& name) const { return headers.contains(name); }
};

// A phone: its own certificate and Ed25519 key (made like a desktop's
// identity), talking HTTP/1.1 over TLS from a socket of its own.
struct Phone {
  records::SyncIdentity keys = *create_sync_identity();
  int nonce_counter = 0;

  std::string next_nonce() { return fmt::format("n{:030d}", ++nonce_counter); }

  // The head of a signed request whose body (`body_size` bytes with that
  // tagged digest) the caller sends apart; "Connection: close" unless
  // `keep_alive`.
  std::string signed_head(std::string_view method, std::string_view target,
                          std::string_view body_digest, std::size_t body_size, std::string nonce,
                          const std::string& extra = {}, bool with_signature = true,
                          bool keep_alive = false) const {
    const auto key = identity_signing_key(keys).value();
    std::string path(target.substr(0, target.find('?')));
    const auto text =
        fmt::format("{}\n{}\n{}\n{}\n{}", method, path, keys.device_id, nonce, body_digest);
    const auto signature = key.sign(text);
    std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: desk\r\n{}X-Tamsu-Device: {}\r\n"
        "X-Tamsu-Nonce: {}\r\nContent-Length: {}\r\n{}",
        method, target, keep_alive ? "" : "Connection: close\r\n", keys.device_id, nonce, body_size,
        extra);
    if (with_signature) {
      head += fmt::format("X-Tamsu-Signature: {}\r\n",
                          common::base64_encode(std::span<const std::uint8_t>(signature)));
    }
    return head + "\r\n";
  }

  std::string signed_request(std::string_view method, std::string_view target,
                             std::string_view body, std::string nonce,
                             const std::string& extra = {}, bool with_signature = true,
                             bool keep_alive = false) const {
    return signed_head(method, target, common::sha256_tagged_hex(body), body.size(),
                       std::move(nonce), extra, with_signature, keep_alive) +
           std::string(body);
  }
};

// A TCP connection to the listener, from 127.0.0.{last} when it is set.
inline int connect_from(std::uint8_t last, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (last != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + last);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_to(std::uint16_t port) { return connect_from(0, port); }

// A TCP connection from the numeric address `source` (port 0) to
// `destination`, each an IPv4 or IPv6 literal ("fe80::7%v1" names its
// link); -1 when either does not parse or the connection fails.
inline int connect_between(const std::string& source, const std::string& destination,
                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* from = nullptr;
  addrinfo* to = nullptr;
  int fd = -1;
  if (::getaddrinfo(source.c_str(), "0", &hints, &from) == 0 &&
      ::getaddrinfo(destination.c_str(), std::to_string(port).c_str(), &hints, &to) == 0 &&
      from->ai_family == to->ai_family) {
    fd = ::socket(from->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::bind(fd, from->ai_addr, from->ai_addrlen) != 0 ||
        ::connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (from) ::freeaddrinfo(from);
  if (to) ::freeaddrinfo(to);
  return fd;
}

// The phone's certificate and key as a client context's own.
inline void use_certificate(SSL_CTX* ctx, const records::SyncIdentity& certificate) {
  const auto cert = common::base64_decode(certificate.tls_cert_der_b64).value();
  const auto key = common::base64_decode(certificate.tls_key_der_b64).value();
  const unsigned char* cp = cert.data();
  X509* x509 = d2i_X509(nullptr, &cp, static_cast<long>(cert.size()));
  const unsigned char* kp = key.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key.size()));
  SSL_CTX_use_certificate(ctx, x509);
  SSL_CTX_use_PrivateKey(ctx, pkey);
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

inline Reply parse(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto line_end = raw.find("\r\n", at);
    const auto line = raw.substr(at, line_end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value_at = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = value_at == std::string::npos ? "" : line.substr(value_at);
    at = line_end + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// A TLS connection kept open across requests (HTTP/1.1 keep-alive), each
// answer read to the end its Content-Length gives.
class KeptConnection {
 public:
  // Takes the connected socket `fd` and completes the handshake, showing
  // the certificate when given.
  KeptConnection(int fd, const records::SyncIdentity* certificate) : fd_(fd) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (certificate) use_certificate(ctx_, *certificate);
    ssl_ = SSL_new(ctx_);
    if (fd_ >= 0) {
      SSL_set_fd(ssl_, fd_);
      ready_ = SSL_connect(ssl_) == 1;
    }
  }
  ~KeptConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  bool ready() const { return ready_; }

  // Writes every byte, in pieces of at most 1 MiB.
  bool send(std::string_view bytes) {
    while (ready_ && !bytes.empty()) {
      const auto piece = std::min<std::size_t>(bytes.size(), 1 << 20);
      if (SSL_write(ssl_, bytes.data(), static_cast<int>(piece)) <= 0) return false;
      bytes.remove_prefix(piece);
    }
    return ready_;
  }

  // The next answer; none when the connection ends before it is whole.
  std::optional<Reply> read_reply() {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply = parse(buffer_.substr(0, end + 4));
    const auto length = reply.headers.find("content-length");
    const std::size_t body_size = length == reply.headers.end() ? 0 : std::stoul(length->second);
    while (buffer_.size() < end + 4 + body_size) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(end + 4, body_size);
    buffer_.erase(0, end + 4 + body_size);
    return reply;
  }

  std::optional<Reply> ask(std::string_view bytes) {
    if (!send(bytes)) return std::nullopt;
    return read_reply();
  }

  // True when the desktop ends the connection before sending anything
  // more (within the socket's receive limit).
  bool ended() {
    char byte = 0;
    return SSL_read(ssl_, &byte, 1) <= 0;
  }

 private:
  bool fill() {
    char chunk[16384];
    const int got = SSL_read(ssl_, chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  std::string buffer_;
};

// Speaks TLS over the connected socket `fd` (with the certificate when
// given): sends `bytes`, then each of `frames` after `gap`, reads the
// answer to its end and closes the socket.
inline Reply exchange_over(int fd, const records::SyncIdentity* certificate,
                           const std::string& bytes, const std::vector<std::string>& frames = {},
                           std::chrono::milliseconds gap = {}) {
  // A desktop that answers before the body is in closes the connection
  // under the phone's writes; that is an answer to read, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  Reply reply;
  if (fd < 0) return reply;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (certificate) use_certificate(ctx, *certificate);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    std::string spki;
    if (X509* server = SSL_get1_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(server), &der);
      if (size > 0) {
        const auto digest = common::sha256(
            std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(size)));
        spki = common::base64_encode(std::span<const std::uint8_t>(digest));
      }
      OPENSSL_free(der);
      X509_free(server);
    }
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    for (const auto& frame : frames) {
      std::this_thread::sleep_for(gap);
      SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    }
    std::string raw;
    char buffer[16384];
    for (;;) {
      const int got = SSL_read(ssl, buffer, sizeof(buffer));
      if (got <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(got));
    }
    reply = parse(raw);
    reply.server_spki_sha256_b64 = std::move(spki);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return reply;
}

// An exchange watched between its writes: a test sees whether the desktop
// has begun to answer before it sends more, or while something on the
// desktop's side is held up.
class WatchedExchange {
 public:
  WatchedExchange(std::uint16_t port, const records::SyncIdentity* certificate) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = connect_to(port);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (certificate) use_certificate(ctx_, *certificate);
    ssl_ = SSL_new(ctx_);
    if (fd_ >= 0) {
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~WatchedExchange() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  WatchedExchange(const WatchedExchange&) = delete;
  WatchedExchange& operator=(const WatchedExchange&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    if (connected_) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // Whether any of the answer, or the connection's end, comes within
  // `wait`; what came is kept for `finish`.
  bool answered_within(std::chrono::milliseconds wait) {
    if (!raw_.empty() || ended_) return true;
    if (!connected_) return false;
    read_once(wait);
    return !raw_.empty() || ended_;
  }
  // The answer read to its end.
  Reply finish(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    while (connected_ && !ended_) {
      if (!read_once(wait)) break;
    }
    return parse(raw_);
  }

 private:
  // False when nothing came within `wait`.
  bool read_once(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeval limit{static_cast<time_t>(seconds.count()),
                  static_cast<suseconds_t>((wait - seconds).count() * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[16384];
    const int got = SSL_read(ssl_, buffer, sizeof(buffer));
    if (got > 0) {
      raw_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) return false;
    ended_ = true;
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool ended_ = false;
  std::string raw_;
};

// Sends the bytes over TLS (with the phone's certificate when given), then
// waits `pause` and sends `tail`, and reads the answer to its end.
inline Reply phone_exchange(std::uint16_t port, const records::SyncIdentity* certificate,
                            const std::string& bytes, const std::string& tail = {},
                            std::chrono::milliseconds wait_before_tail = {}) {
  std::vector<std::string> frames;
  if (!tail.empty()) frames.push_back(tail);
  return exchange_over(connect_to(port), certificate, bytes, frames, wait_before_tail);
}

// The same with any number of later frames, waiting up to 30 s for the
// answer (a pairing's key derivation on a loaded machine).
inline Reply tls_exchange(std::uint16_t port, const records::SyncIdentity* certificate,
                          const std::string& bytes, const std::vector<std::string>& frames = {},
                          std::chrono::milliseconds gap = {}) {
  const int fd = connect_to(port);
  if (fd >= 0) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  return exchange_over(fd, certificate, bytes, frames, gap);
}

}  // namespace tamsu::phone_sync::testing
