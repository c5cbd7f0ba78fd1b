#include "tamsu/http/testing/test_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tamsu::http::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("keygen");
  return key;
}

// Builds the extension from OpenSSL's text form. The context carries subject and issuer because
// "hash" is computed from the subject's key and "keyid" is taken from the issuer, so the
// certificate's public key must be set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer and is signed with its own key, which
// makes the authority. Otherwise both issuer and issuer_key are needed: the first gives the name,
// the second the signature.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool ca) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now. The early start tolerates a clock that is
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's authority key identifier is taken from this one, so the authority must be
    // complete before a leaf is made from it.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    fail("sign");
  }
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// Linux allows 15 characters in a thread name. A longer one is refused, and the result is not
// looked at here.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A connection's byte stream, TLS or plain.
class Connection {
 public:
  // Exactly one of tls_ and plain_ is filled, and it owns the socket from here on. The TLS context
  // is only referred to, so it must outlive the connection.
  Connection(tcp::socket socket, ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  bool handshake() {
    if (!tls_) return true;
    boost::system::error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    return !ec;
  }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // The two stream types share no base class, so the callable is compiled once for each and must
  // accept either.
  template <class Fn>
  void with_stream(Fn&& fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(*plain_);
    }
  }
  // Returns once all the bytes are handed over or an error occurs. False usually means that the
  // client has gone, and callers then give up on the reply.
  bool write(std::string_view bytes) {
    boost::system::error_code ec;
    with_stream(
        [&](auto& stream) { asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec); });
    return !ec;
  }
  // A clean end: TLS's close, or the end of the plain stream's sending side.
  void finish() {
    boost::system::error_code ec;
    if (tls_) {
      tls_->shutdown(ec);
    } else {
      plain_->shutdown(tcp::socket::shutdown_send, ec);
    }
  }
  // An abrupt end: the socket closes with no TLS close.
  void cut() {
    boost::system::error_code ec;
    socket().close(ec);
  }
  bool is_tls() const { return tls_.has_value(); }

 private:
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
};

// Without a '?' find gives npos and the whole target is returned. "/a?x=1" gives "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view RecordedRequest::path() const { return path_of(target); }

// Field names were lowered when the request was recorded, so lowering the wanted name makes the
// match case-insensitive. Gives the first match, or null when there is none. The pointer leads
// into this record and lasts no longer than it does.
const std::string* RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [field, value] : headers) {
    if (field == wanted) return &value;
  }
  return nullptr;
}

// Each event becomes its own chunk, and its blank line marks the end of the event for the client.
// The gap comes before every chunk, the first included: three events 50 ms apart take about 150
// ms.
Reply sse_reply(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  Reply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  for (const auto& event : events) {
    reply.chunks.push_back(Chunk{gap, fmt::format("data: {}\n\n", event)});
  }
  return reply;
}

struct TestServer::Impl {
  // Used for blocking calls only, so nothing runs it. It is declared before the acceptor so that
  // it is destroyed after it.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  bool use_tls = true;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::filesystem::path dir;
  std::filesystem::path ca_path;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Script, std::less<>> scripts;
  // Requests answered from a script so far, keyed by the full target like scripts. Routes and
  // queues are keyed by the path without its query.
  std::map<std::string, int, std::less<>> served_count;
  std::map<std::string, Handler, std::less<>> routes;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  // A deque: a handler reads its request in place while others are added.
  std::deque<RecordedRequest> recorded;
  // Requests recorded but not yet finished, including the wait for the client's close after a
  // plain reply.
  int in_flight = 0;
  std::vector<std::thread> connections;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  void accept_loop() {
    name_thread("http-test-srv");
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Checked before the error, since the destructor's wake-up connection makes accept succeed.
      if (stopping) break;
      if (ec) continue;
      // A connection that never speaks must not hold its thread forever.
      timeval timeout{10, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      // A small send buffer: a client that stops reading is seen as a
      // failed write instead of bytes parked in the kernel.
      int send_buffer = 64 * 1024;
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      std::lock_guard lock(mutex);
      connections.emplace_back([this, s = std::move(socket)]() mutable {
        // Nothing may escape a thread; a broken request just ends its connection.
        try {
          handle(std::move(s));
        } catch (const std::exception&) {
        }
      });
    }
  }

  // Waits, or less when the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds(0)) return !stopping;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, duration, [&] { return stopping.load(); });
    return !stopping;
  }

  // Waits until `ready` holds, `limit` at most; false when the server
  // stops.
  bool pause_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      if (!pause(std::min(left, std::chrono::milliseconds(2)))) return false;
    }
    return !stopping;
  }

  void handle(tcp::socket socket) {
    name_thread("http-test-conn");
    Connection connection(std::move(socket), use_tls ? &tls : nullptr);
    // A client that fails the handshake, for example because it rejects the certificate, leaves no
    // record and is not counted as in flight.
    if (!connection.handshake()) return;
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    // Bodies may be up to 64 MiB, well above Beast's default for requests. A larger one makes the
    // read fail, and the request goes unrecorded.
    parser.body_limit(std::uint64_t{64} << 20);
    boost::system::error_code ec;
    connection.with_stream([&](auto& stream) { beast::http::read(stream, buffer, parser, ec); });
    if (ec) return;
    auto& request = parser.get();
    RecordedRequest record;
    record.received_at = std::chrono::steady_clock::now();
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
      const auto name = field.name_string();
      record.headers.emplace_back(lower(std::string_view(name.data(), name.size())),
                                  std::string(field.value()));
    }
    if (const auto* range = record.header("range")) record.range = *range;
    if (const auto* agent = record.header("user-agent")) record.user_agent = *agent;
    record.body = std::move(request.body());

    std::optional<Reply> reply;
    std::optional<Script> script;
    Handler handler;
    int count = 0;
    RecordedRequest* kept = nullptr;
    {
      std::lock_guard lock(mutex);
      // Adding to the end of a deque leaves its elements where they are, so this pointer stays
      // good while other connections add theirs.
      kept = &recorded.emplace_back(std::move(record));
      ++in_flight;
      const std::string path(kept->path());
      // A queued reply is used once. When the queue is empty the path falls through to its script
      // or route, so a few special replies can precede the usual one.
      if (auto queued = queues.find(path); queued != queues.end() && !queued->second.empty()) {
        reply = std::move(queued->second.front());
        queued->second.pop_front();
      } else if (auto it = scripts.find(kept->target); it != scripts.end()) {
        // Script and handler are copied, so a test may replace either while this reply is still
        // being sent.
        script = it->second;
        // The count before this request: 0 for the first, 1 for the second.
        count = served_count[kept->target]++;
      } else if (auto route = routes.find(path); route != routes.end()) {
        handler = route->second;
      }
    }
    // Outside the lock: a handler may look at the server. The request's
    // fields it reads are written once, before this.
    if (handler) reply = handler(*kept);
    bool whole = true;
    if (reply) {
      whole = serve_reply(connection, *reply);
    } else if (script) {
      whole = serve_script(connection, *script, kept->range, count);
    } else {
      whole = status_only(connection, 404, "");
    }
    // Taken before the wait for the client's close, so that wait does not show in the recorded
    // time.
    const auto replied_at = std::chrono::steady_clock::now();
    bool early = !whole;
    if (whole) early = client_reset(connection);
    std::lock_guard lock(mutex);
    // Written under the same lock as the count going down, so a caller that saw wait_idle succeed
    // finds these fields filled in.
    kept->closed_early = early;
    kept->replied_at = replied_at;
    --in_flight;
    changed.notify_all();
  }

  // After a whole reply: ends the stream and sees whether the client reset
  // the connection (it went with reply bytes unread) rather than closing it.
  static bool client_reset(Connection& connection) {
    if (connection.is_tls()) {
      connection.finish();
      return false;
    }
    connection.finish();
    timeval timeout{2, 0};
    setsockopt(connection.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
               sizeof timeout);
    std::array<char, 4096> scratch{};
    while (true) {
      boost::system::error_code ec;
      connection.socket().read_some(asio::buffer(scratch), ec);
      if (!ec) continue;
      return ec == asio::error::connection_reset;
    }
  }

  // `extra` is placed among the headers as it is, so it must be empty or whole lines that each end
  // in \r\n.
  bool status_only(Connection& connection, int status, std::string extra,
                   std::optional<std::string_view> phrase = std::nullopt) {
    auto head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n",
                            status, phrase.value_or(reason(status)), extra);
    return connection.write(head);
  }

  // Sends nothing until the client goes (anything it sends, its close
  // included, counts as going) or the server stops.
  bool hold(Connection& connection) {
    while (pause(std::chrono::milliseconds(10))) {
      pollfd watch{connection.socket().native_handle(), POLLIN, 0};
      if (::poll(&watch, 1, 0) != 0) return false;
    }
    return false;
  }

  bool serve_reply(Connection& connection, const Reply& reply) {
    if (!pause(reply.head_delay)) return false;
    // Raw bytes replace the status line, headers and body alike, which allows replies that are not
    // valid HTTP.
    if (reply.raw) {
      if (!connection.write(*reply.raw)) return false;
      return reply.hold_open ? hold(connection) : true;
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (reply.chunks.empty()) {
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!connection.write(head)) return false;
    if (!reply.chunks.empty()) {
      for (const auto& chunk : reply.chunks) {
        // With `ready` set, the delay is the longest wait for it instead of a fixed pause.
        if (!(chunk.ready ? pause_until(chunk.delay, chunk.ready) : pause(chunk.delay))) {
          return false;
        }
        // A chunk of size zero would end the body for the client, so an empty one serves purely as
        // a delay.
        if (chunk.bytes.empty()) continue;
        // The size is written in hexadecimal: 26 bytes go out as "1a", a line break, the bytes and
        // another line break.
        if (!connection.write(fmt::format("{:x}\r\n{}\r\n", chunk.bytes.size(), chunk.bytes))) {
          return false;
        }
      }
      if (!connection.write("0\r\n\r\n")) return false;
      return reply.hold_open ? hold(connection) : true;
    }
    std::uint64_t limit = reply.body.size();
    if (reply.cut_after) limit = std::min<std::uint64_t>(limit, *reply.cut_after);
    for (std::uint64_t at = 0; at < limit && !stopping;) {
      auto n = std::min<std::uint64_t>(64 * 1024, limit - at);
      if (!connection.write(std::string_view(reply.body).substr(at, n))) return false;
      at += n;
    }
    // The head has already promised the full size, so the client sees a body that stops short. A
    // cut_after at or beyond the body's size cuts nothing.
    if (reply.cut_after && *reply.cut_after < reply.body.size()) {
      connection.cut();
      return false;
    }
    return reply.hold_open ? hold(connection) : true;
  }

  bool serve_script(Connection& connection, const Script& script, const std::string& range,
                    int count) {
    if (script.redirect_to) {
      return status_only(connection, 302, fmt::format("Location: {}\r\n", *script.redirect_to));
    }
    if (script.status) return status_only(connection, *script.status, "", script.reason);
    // With statuses_first of {503, 429}, the first request gets 503, the second 429, and the third
    // goes on to the body.
    if (count < static_cast<int>(script.statuses_first.size())) {
      return status_only(connection, script.statuses_first[static_cast<std::size_t>(count)], "");
    }
    const std::uint64_t size = script.body.size();
    std::uint64_t from = 0;
    bool partial = false;
    if (!range.empty() && !script.ignore_range && range.starts_with("bytes=")) {
      // Only the start of the range counts, as stoull stops at the '-'. For a body of 100 bytes,
      // "bytes=40-" gives 40, hence "bytes 40-99/100" and a length of 60.
      from = std::stoull(range.substr(6));
      // Also true for an empty body with any start. Past this check from is below size, so size -
      // 1 further down can't wrap.
      if (from >= size) {
        return connection.write(
            fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n",
                        size));
      }
      partial = true;
    }
    std::string head =
        partial ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                              from, size - 1, size)
                : std::string("HTTP/1.1 200 OK\r\n");
    // Without a length the client can tell the end of the body only by the connection closing.
    if (!script.no_length) head += fmt::format("Content-Length: {}\r\n", size - from);
    head += "Connection: close\r\n\r\n";
    if (!connection.write(head)) return false;
    std::uint64_t limit = size;
    // Requests spent on statuses_first don't use up cuts. With two of those and cut_times of 1,
    // the third request is cut and the fourth gets the whole body.
    const bool cut =
        script.cut_at && count - static_cast<int>(script.statuses_first.size()) < script.cut_times;
    // cut_at is a position in the whole body, not in the part being sent. A request resuming at 60
    // with cut_at 40 gets a limit of 60, so its head goes out with no body bytes.
    if (cut) limit = std::min<std::uint64_t>(size, std::max<std::uint64_t>(*script.cut_at, from));
    // Counted from where this reply starts, unlike cut_at.
    if (script.stall_after) limit = std::min<std::uint64_t>(limit, from + *script.stall_after);
    std::uint64_t at = from;
    while (at < limit) {
      auto n = std::min<std::uint64_t>(64 * 1024, limit - at);
      if (!connection.write(std::string_view(script.body).substr(at, n))) return false;
      at += n;
    }
    if (script.stall_after) {
      // Doesn't watch the client as hold does. The request stays in flight until the server stops,
      // so wait_idle can't succeed before then.
      while (pause(std::chrono::milliseconds(10))) {
      }
      return false;
    }
    // An abrupt end: no TLS close, so the client sees the body broken off.
    // Without a stated length the cut is a clean close instead, which looks
    // like a whole body to the client.
    if (cut && !script.no_length) {
      connection.cut();
      return false;
    }
    return true;
  }

  static std::string_view reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 302:
        return "Found";
      case 307:
        return "Temporary Redirect";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 416:
        return "Range Not Satisfiable";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }
};

// Makes a fresh authority and a server certificate signed by it, even for a plain server, so
// ca_file() exists either way. The authority's key is dropped when the constructor ends.
TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->use_tls = options.tls;
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "tamsu test authority", nullptr, nullptr, 1, true);
  Key leaf_key = make_key();
  // Two certificates from one issuer must differ in serial number, so the authority has 1 and the
  // leaf 2.
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  const std::string leaf_pem = pem_of(leaf.get());
  const std::string key_pem = pem_of(leaf_key.get());
  impl_->tls.use_certificate_chain(asio::buffer(leaf_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);

  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/tamsu-http-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
  impl_->dir = pattern;
  impl_->ca_path = impl_->dir / "ca.pem";
  std::ofstream(impl_->ca_path) << pem_of(ca.get());

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 was asked for, so the port the kernel chose is read back. The socket already listens,
  // and clients can connect before the accept thread first runs.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a paused thread can't check the flag, miss the notification and
    // then sleep out its full delay.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  {
    // Wakes the blocking accept so its thread sees the flag.
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Once this thread has ended no connection can be added, so the list taken below is complete.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Joined without the lock, because a connection takes the mutex to finish its record and would
  // otherwise block forever.
  for (auto& thread : connections) thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

// Replaces an earlier script for the same target and starts its count again, so statuses_first and
// the cuts apply afresh. The key is compared with the full target, query included.
void TestServer::serve(std::string path, Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->served_count.erase(path);
  impl_->scripts.insert_or_assign(std::move(path), std::move(script));
}

void TestServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(handler));
}

// Replies for one path go out in the order they were added, one per request. The path is matched
// without its query.
void TestServer::enqueue(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[std::move(path)].push_back(std::move(reply));
}

std::string TestServer::origin() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->use_tls ? "https" : "http", impl_->port);
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("{}{}", origin(), path);
}

std::uint16_t TestServer::port() const { return impl_->port; }

const std::filesystem::path& TestServer::ca_file() const { return impl_->ca_path; }

// Copies taken under the lock. A request still in flight appears too, with its closing fields not
// yet filled in.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}

std::vector<RecordedRequest> TestServer::requests_for(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    // "/a" finds both "/a" and "/a?x=1", while "/a?x=1" finds that exact target alone.
    if (r.target == path || r.path() == path) out.push_back(r);
  }
  return out;
}

int TestServer::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}

// True at once when nothing is in flight, which includes the time before a first request has been
// read. False when the limit passes first.
bool TestServer::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->in_flight == 0; });
}

}  // namespace tamsu::http::testing
