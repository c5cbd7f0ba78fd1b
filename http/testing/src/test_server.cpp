#include "tamsu/http/testing/test_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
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
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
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
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

struct TestServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::filesystem::path dir;
  std::filesystem::path ca_path;

  mutable std::mutex mutex;
  std::map<std::string, Script, std::less<>> scripts;
  std::map<std::string, int, std::less<>> served_count;
  std::vector<RecordedRequest> recorded;
  std::vector<std::thread> connections;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  void accept_loop() {
    name_thread("http-test-srv");
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) break;
      if (ec) continue;
      // A connection that never speaks must not hold its thread forever.
      timeval timeout{10, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

  void write_text(ssl::stream<tcp::socket>& stream, std::string_view text,
                  boost::system::error_code& ec) {
    asio::write(stream, asio::buffer(text.data(), text.size()), ec);
  }

  void handle(tcp::socket socket) {
    name_thread("http-test-conn");
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(stream, buffer, request, ec);
    if (ec) return;
    std::string target(request.target());
    std::string range;
    if (auto it = request.find(beast::http::field::range); it != request.end()) {
      range = std::string(it->value());
    }
    std::string user_agent;
    if (auto it = request.find(beast::http::field::user_agent); it != request.end()) {
      user_agent = std::string(it->value());
    }
    Script script;
    int count = 0;
    bool known = false;
    {
      std::lock_guard lock(mutex);
      recorded.push_back({target, range, user_agent});
      if (auto it = scripts.find(target); it != scripts.end()) {
        script = it->second;
        known = true;
        count = served_count[target]++;
      }
    }
    auto status_only = [&](int status, std::string extra) {
      auto head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n",
                              status, reason(status), extra);
      write_text(stream, head, ec);
    };
    if (!known) {
      status_only(404, "");
    } else if (script.redirect_to) {
      status_only(302, fmt::format("Location: {}\r\n", *script.redirect_to));
    } else if (script.status) {
      status_only(*script.status, "");
    } else if (count < static_cast<int>(script.statuses_first.size())) {
      status_only(script.statuses_first[static_cast<std::size_t>(count)], "");
    } else {
      serve_body(stream, script, range, count, ec);
    }
    stream.shutdown(ec);
  }

  void serve_body(ssl::stream<tcp::socket>& stream, const Script& script, const std::string& range,
                  int count, boost::system::error_code& ec) {
    const std::uint64_t size = script.body.size();
    std::uint64_t from = 0;
    bool partial = false;
    if (!range.empty() && !script.ignore_range && range.starts_with("bytes=")) {
      from = std::stoull(range.substr(6));
      if (from >= size) {
        write_text(stream,
                   fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                               "Content-Length: 0\r\nConnection: close\r\n\r\n",
                               size),
                   ec);
        return;
      }
      partial = true;
    }
    std::string head =
        partial ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                              from, size - 1, size)
                : std::string("HTTP/1.1 200 OK\r\n");
    if (!script.no_length) head += fmt::format("Content-Length: {}\r\n", size - from);
    head += "Connection: close\r\n\r\n";
    write_text(stream, head, ec);
    if (ec) return;
    std::uint64_t limit = size;
    const bool cut =
        script.cut_at && count - static_cast<int>(script.statuses_first.size()) < script.cut_times;
    if (cut) limit = std::min<std::uint64_t>(size, std::max<std::uint64_t>(*script.cut_at, from));
    if (script.stall_after) limit = std::min<std::uint64_t>(limit, from + *script.stall_after);
    std::uint64_t at = from;
    while (at < limit && !ec) {
      auto n = std::min<std::uint64_t>(64 * 1024, limit - at);
      asio::write(stream, asio::buffer(script.body.data() + at, n), ec);
      at += n;
    }
    if (script.stall_after) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    // An abrupt end: no TLS close, so the client sees the body broken off.
    // Without a stated length the cut is a clean close instead, which looks
    // like a whole body to the client.
    if (cut && !script.no_length) stream.next_layer().close(ec);
  }

  static std::string_view reason(int status) {
    switch (status) {
      case 302:
        return "Found";
      case 404:
        return "Not Found";
      case 416:
        return "Range Not Satisfiable";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "tamsu test authority", nullptr, nullptr, 1, true);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  const std::string leaf_pem = pem_of(leaf.get());
  const std::string key_pem = pem_of(leaf_key.get());
  impl_->tls.use_certificate_chain(asio::buffer(leaf_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);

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
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  {
    // Wakes the blocking accept so its thread sees the flag.
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& thread : connections) thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

void TestServer::serve(std::string path, Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->served_count.erase(path);
  impl_->scripts.insert_or_assign(std::move(path), std::move(script));
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

std::uint16_t TestServer::port() const { return impl_->port; }

const std::filesystem::path& TestServer::ca_file() const { return impl_->ca_path; }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestServer::requests_for(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

}  // namespace tamsu::http::testing
