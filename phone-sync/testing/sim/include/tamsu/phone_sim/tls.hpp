// The phone simulator's transport: TCP connections from chosen addresses,
// a TLS 1.2/1.3 client on GnuTLS that shows the phone's certificate (or
// none) and trusts whatever the desktop shows (a phone pins the desktop's
// key above TLS, by the fingerprint it got at pairing), and the exchanges
// the tests and the benchmark make: whole answers, kept-alive connections,
// bodies sent in frames with gaps between them (stalls), connections cut
// mid-request, and plain HTTP on the TLS port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sim/http.hpp"
#include "tamsu/phone_sim/identity.hpp"

namespace tamsu::phone_sim {

// A TCP connection to 127.0.0.1:`port`, from 127.0.0.{last} when `last`
// is set; its reads wait at most 5 s. -1 when it fails.
int connect_from(std::uint8_t last, std::uint16_t port);
int connect_to(std::uint16_t port);
// A TCP connection from the numeric address `source` (port 0) to
// `destination`, each an IPv4 or IPv6 literal ("fe80::7%v1" names its
// link), from any address when `source` is empty; -1 when either does
// not parse or the connection fails.
int connect_between(const std::string& source, const std::string& destination, std::uint16_t port);
// How long the socket's reads wait.
void set_read_limit(int fd, std::chrono::milliseconds limit);

// What the client offers: TLS 1.3 and 1.2 (a phone's usual offer), or
// TLS 1.2 alone.
enum class TlsVersions { Modern, Only12 };

// A phone's TLS client over the connected socket `fd` (taken; -1 for
// none), showing `certificate`'s certificate when given, the handshake
// done; the socket is closed with it.
class TlsClient {
 public:
  TlsClient(int fd, const Identity* certificate, TlsVersions versions = TlsVersions::Modern);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const;
  int fd() const;
  // The negotiated protocol ("TLS1.3"), empty before a handshake.
  std::string protocol() const;
  // SHA-256 of the desktop certificate's SubjectPublicKeyInfo (Base64).
  std::string server_spki_sha256_b64() const;

  // Writes every byte; false once the connection fails.
  bool send(std::string_view bytes);
  // What comes next: data, the connection's end (or failure), or nothing
  // within the socket's read limit.
  enum class Read { Data, End, Nothing };
  Read receive(std::string& into);
  // Whether the desktop has ended the connection, without waiting; what it
  // sends unasked (session tickets) is read past.
  bool ended_now();
  // Drops the connection with no TLS close, as a phone that loses its
  // network mid-request.
  void cut();

 private:
  Read receive_within(std::string& into, int wait_ms);

  struct State;
  std::unique_ptr<State> state_;
};

// A TLS connection kept open across requests (HTTP/1.1 keep-alive), each
// answer read to the end its Content-Length gives.
class KeptConnection {
 public:
  KeptConnection(int fd, const Identity* certificate) : tls_(fd, certificate) {}

  bool ready() const { return tls_.connected(); }
  bool send(std::string_view bytes) { return ready() && tls_.send(bytes); }
  // The next answer; none when the connection ends before it is whole.
  std::optional<Reply> read_reply();
  std::optional<Reply> ask(std::string_view bytes);
  // True when the desktop ends the connection before sending anything more
  // (within the socket's read limit).
  bool ended();
  TlsClient& tls() { return tls_; }

 private:
  TlsClient tls_;
  std::string buffer_;
};

// Speaks TLS over the connected socket `fd` (with the certificate when
// given): sends `bytes`, then each of `frames` after `gap`, reads the
// answer to its end and closes the socket. Status 0 when the handshake
// fails or no answer comes.
Reply exchange_over(int fd, const Identity* certificate, std::string_view bytes,
                    const std::vector<std::string>& frames = {}, std::chrono::milliseconds gap = {},
                    TlsVersions versions = TlsVersions::Modern);
// The same to 127.0.0.1:`port`, with `tail` sent after `wait_before_tail`.
Reply phone_exchange(std::uint16_t port, const Identity* certificate, std::string_view bytes,
                     const std::string& tail = {}, std::chrono::milliseconds wait_before_tail = {});
// The same with any number of later frames, waiting up to 30 s for the
// answer (a pairing's key derivation on a loaded machine).
Reply tls_exchange(std::uint16_t port, const Identity* certificate, std::string_view bytes,
                   const std::vector<std::string>& frames = {}, std::chrono::milliseconds gap = {});

// An exchange watched between its writes: a test sees whether the desktop
// has begun to answer before it sends more, or while something on the
// desktop's side is held up.
class WatchedExchange {
 public:
  WatchedExchange(std::uint16_t port, const Identity* certificate)
      : tls_(connect_to(port), certificate) {}

  bool connected() const { return tls_.connected(); }
  void send(std::string_view bytes);
  // Whether any of the answer, or the connection's end, comes within
  // `wait`; what came is kept for `finish`.
  bool answered_within(std::chrono::milliseconds wait);
  // The answer read to its end.
  Reply finish(std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  bool read_once(std::chrono::milliseconds wait);

  TlsClient tls_;
  bool ended_ = false;
  std::string raw_;
};

// Faults on demand.
// The first `keep` bytes of `bytes` over TLS on the connected socket `fd`
// (taken), then the connection dropped with no TLS close; false when the
// handshake failed.
bool cut_exchange(int fd, const Identity* certificate, std::string_view bytes, std::size_t keep);
// `bytes` as plain HTTP on the connected socket `fd` (taken and closed):
// whatever comes back before the desktop closes it; none when the bytes
// did not all go out.
std::optional<std::string> plain_exchange(int fd, std::string_view bytes);
// A client's first TLS flight (its ClientHello), made in memory, for a
// peer that sends it a byte at a time.
std::string client_hello_bytes();

}  // namespace tamsu::phone_sim
