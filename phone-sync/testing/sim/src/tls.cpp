#include "tamsu/phone_sim/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tamsu::phone_sim {
namespace {

// What a phone offers: TLS 1.3, else 1.2, with GnuTLS's usual ciphers and
// signature schemes.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
constexpr const char* kPriorities12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Each write goes out at once: without it a new connection's first request
// waited some 40 ms after the handshake for the desktop's delayed
// acknowledgement (Nagle's rule on the client's side).
void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

void set_read_limit(int fd, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval value{static_cast<time_t>(seconds.count()),
                static_cast<suseconds_t>((limit - seconds).count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

int connect_from(std::uint8_t last, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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
  set_read_limit(fd, std::chrono::seconds(5));
  no_delay(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(std::uint16_t port) { return connect_from(0, port); }

int connect_between(const std::string& source, const std::string& destination, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* from = nullptr;
  addrinfo* to = nullptr;
  int fd = -1;
  if ((source.empty() || ::getaddrinfo(source.c_str(), "0", &hints, &from) == 0) &&
      ::getaddrinfo(destination.c_str(), std::to_string(port).c_str(), &hints, &to) == 0 &&
      (!from || from->ai_family == to->ai_family)) {
    fd = ::socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_read_limit(fd, std::chrono::seconds(5));
    no_delay(fd);
    if ((from && ::bind(fd, from->ai_addr, from->ai_addrlen) != 0) ||
        ::connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (from) ::freeaddrinfo(from);
  if (to) ::freeaddrinfo(to);
  return fd;
}

struct TlsClient::State {
  int fd = -1;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  bool connected = false;
};

TlsClient::TlsClient(int fd, const Identity* certificate, TlsVersions versions)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  if (::gnutls_certificate_allocate_credentials(&s.credentials) < 0) return;
  if (certificate) {
    const gnutls_datum_t der = datum_of(certificate->certificate_der);
    const gnutls_datum_t key = datum_of(certificate->key_der);
    if (::gnutls_certificate_set_x509_key_mem2(s.credentials, &der, &key, GNUTLS_X509_FMT_DER,
                                               nullptr, 0) < 0) {
      return;
    }
  }
  // No signal when the desktop closes under a write: an answer to read.
  if (::gnutls_init(&s.session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) < 0) {
    s.session = nullptr;
    return;
  }
  const char* priorities = versions == TlsVersions::Only12 ? kPriorities12 : kPriorities;
  if (::gnutls_priority_set_direct(s.session, priorities, nullptr) < 0 ||
      ::gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.credentials) < 0 || fd < 0) {
    return;
  }
  ::gnutls_transport_set_int(s.session, fd);
  int shaken = 0;
  do {
    shaken = ::gnutls_handshake(s.session);
  } while (shaken < 0 && shaken != GNUTLS_E_AGAIN && ::gnutls_error_is_fatal(shaken) == 0);
  s.connected = shaken == 0;
}

TlsClient::~TlsClient() {
  if (state_->session) ::gnutls_deinit(state_->session);
  if (state_->credentials) ::gnutls_certificate_free_credentials(state_->credentials);
  if (state_->fd >= 0) ::close(state_->fd);
}

bool TlsClient::connected() const { return state_->connected; }
int TlsClient::fd() const { return state_->fd; }

std::string TlsClient::protocol() const {
  if (!state_->connected) return {};
  const char* name = ::gnutls_protocol_get_name(::gnutls_protocol_get_version(state_->session));
  return name ? name : "";
}

std::string TlsClient::server_spki_sha256_b64() const {
  if (!state_->connected) return {};
  unsigned int count = 0;
  const gnutls_datum_t* chain = ::gnutls_certificate_get_peers(state_->session, &count);
  if (!chain || count == 0) return {};
  const auto digest = certificate_spki_sha256(std::span(chain[0].data, chain[0].size));
  return digest ? base64(*digest) : std::string();
}

bool TlsClient::send(std::string_view bytes) {
  if (!state_->connected) return false;
  while (!bytes.empty()) {
    const ssize_t sent = ::gnutls_record_send(state_->session, bytes.data(), bytes.size());
    if (sent == GNUTLS_E_INTERRUPTED || sent == GNUTLS_E_AGAIN) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

TlsClient::Read TlsClient::receive(std::string& into) {
  timeval limit{};
  socklen_t size = sizeof(limit);
  ::getsockopt(state_->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &size);
  const bool forever = limit.tv_sec == 0 && limit.tv_usec == 0;
  return receive_within(
      into, forever ? -1 : static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000));
}

// GnuTLS answers "again" both when the socket has nothing and after a
// message of its own (a TLS 1.3 session ticket) that brought no data, so
// the wait is the poll's, not the socket's.
TlsClient::Read TlsClient::receive_within(std::string& into, int wait_ms) {
  if (!state_->connected) return Read::End;
  char chunk[16384];
  for (;;) {
    if (::gnutls_record_check_pending(state_->session) == 0) {
      pollfd entry{state_->fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Read::Nothing;
    }
    const ssize_t got = ::gnutls_record_recv(state_->session, chunk, sizeof(chunk));
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
      return Read::Data;
    }
    if (got == GNUTLS_E_INTERRUPTED || got == GNUTLS_E_AGAIN || got == GNUTLS_E_REHANDSHAKE) {
      continue;
    }
    return Read::End;
  }
}

bool TlsClient::ended_now() {
  if (!state_->connected) return true;
  const int flags = ::fcntl(state_->fd, F_GETFL);
  ::fcntl(state_->fd, F_SETFL, flags | O_NONBLOCK);
  std::string scratch;
  const Read read = receive_within(scratch, 0);
  ::fcntl(state_->fd, F_SETFL, flags);
  return read == Read::End;
}

void TlsClient::cut() {
  if (state_->fd < 0) return;
  ::close(state_->fd);
  state_->fd = -1;
  state_->connected = false;
}

std::optional<Reply> KeptConnection::read_reply() {
  std::size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (tls_.receive(buffer_) != TlsClient::Read::Data) return std::nullopt;
  }
  Reply reply = parse(buffer_.substr(0, end + 4));
  const auto length = reply.headers.find("content-length");
  const std::size_t body_size = length == reply.headers.end() ? 0 : std::stoul(length->second);
  while (buffer_.size() < end + 4 + body_size) {
    if (tls_.receive(buffer_) != TlsClient::Read::Data) return std::nullopt;
  }
  reply.body = buffer_.substr(end + 4, body_size);
  buffer_.erase(0, end + 4 + body_size);
  return reply;
}

std::optional<Reply> KeptConnection::ask(std::string_view bytes) {
  if (!send(bytes)) return std::nullopt;
  return read_reply();
}

bool KeptConnection::ended() {
  std::string scratch;
  return tls_.receive(scratch) == TlsClient::Read::End;
}

Reply exchange_over(int fd, const Identity* certificate, std::string_view bytes,
                    const std::vector<std::string>& frames, std::chrono::milliseconds gap,
                    TlsVersions versions) {
  if (fd < 0) return {};
  TlsClient tls(fd, certificate, versions);
  if (!tls.connected()) return {};
  const std::string spki = tls.server_spki_sha256_b64();
  // A write the desktop cut short by answering early leaves that answer
  // to read.
  tls.send(bytes);
  for (const auto& frame : frames) {
    std::this_thread::sleep_for(gap);
    tls.send(frame);
  }
  std::string raw;
  while (tls.receive(raw) == TlsClient::Read::Data) {
  }
  Reply reply = parse(raw);
  reply.server_spki_sha256_b64 = spki;
  reply.protocol = tls.protocol();
  return reply;
}

Reply phone_exchange(std::uint16_t port, const Identity* certificate, std::string_view bytes,
                     const std::string& tail, std::chrono::milliseconds wait_before_tail) {
  std::vector<std::string> frames;
  if (!tail.empty()) frames.push_back(tail);
  return exchange_over(connect_to(port), certificate, bytes, frames, wait_before_tail);
}

Reply tls_exchange(std::uint16_t port, const Identity* certificate, std::string_view bytes,
                   const std::vector<std::string>& frames, std::chrono::milliseconds gap) {
  const int fd = connect_to(port);
  if (fd >= 0) set_read_limit(fd, std::chrono::seconds(30));
  return exchange_over(fd, certificate, bytes, frames, gap);
}

void WatchedExchange::send(std::string_view bytes) {
  if (connected()) tls_.send(bytes);
}

bool WatchedExchange::answered_within(std::chrono::milliseconds wait) {
  if (!raw_.empty() || ended_) return true;
  if (!connected()) return false;
  read_once(wait);
  return !raw_.empty() || ended_;
}

Reply WatchedExchange::finish(std::chrono::milliseconds wait) {
  while (connected() && !ended_) {
    if (!read_once(wait)) break;
  }
  return parse(raw_);
}

bool WatchedExchange::read_once(std::chrono::milliseconds wait) {
  set_read_limit(tls_.fd(), wait);
  switch (tls_.receive(raw_)) {
    case TlsClient::Read::Data:
      return true;
    case TlsClient::Read::Nothing:
      return false;
    case TlsClient::Read::End:
      break;
  }
  ended_ = true;
  return true;
}

bool cut_exchange(int fd, const Identity* certificate, std::string_view bytes, std::size_t keep) {
  TlsClient tls(fd, certificate);
  if (!tls.connected()) return false;
  tls.send(bytes.substr(0, keep));
  tls.cut();
  return true;
}

std::optional<std::string> plain_exchange(int fd, std::string_view bytes) {
  if (fd < 0) return std::nullopt;
  std::optional<std::string> raw;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    raw.emplace();
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
      raw->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return raw;
}

std::string client_hello_bytes() {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  std::string written;
  if (::gnutls_certificate_allocate_credentials(&credentials) < 0) return {};
  if (::gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) == 0) {
    ::gnutls_priority_set_direct(session, kPriorities, nullptr);
    ::gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    ::gnutls_transport_set_ptr(session, &written);
    ::gnutls_transport_set_push_function(
        session, [](gnutls_transport_ptr_t to, const void* data, std::size_t size) -> ssize_t {
          static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
          return static_cast<ssize_t>(size);
        });
    // Nothing ever answers: the handshake stops once its first flight is out.
    ::gnutls_transport_set_pull_function(session,
                                         [](gnutls_transport_ptr_t, void*, std::size_t) -> ssize_t {
                                           errno = EAGAIN;
                                           return -1;
                                         });
    ::gnutls_transport_set_errno_function(session, [](gnutls_transport_ptr_t) { return EAGAIN; });
    ::gnutls_handshake(session);
    ::gnutls_deinit(session);
  }
  ::gnutls_certificate_free_credentials(credentials);
  return written;
}

}  // namespace tamsu::phone_sim
