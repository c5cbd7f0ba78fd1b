// A plain TCP client for tests that send requests byte for byte (malformed
// heads, a body the server should never read) and read the answer as sent.
//
//   RawSocket socket(port);
//   socket.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   auto answer = socket.read_response();   // status, head and body
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::http::testing {

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }

  // False when the server no longer takes bytes (it closed, or reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Bytes as they come, until the peer closes or `limit` passes; false on a
  // reset or a time-out with nothing.
  std::optional<std::string> read_some(std::chrono::milliseconds limit) {
    pollfd watch{fd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0) return std::nullopt;
    return std::string(chunk, static_cast<std::size_t>(got));
  }

  // One answer: the head, then a body of its Content-Length (none when the
  // head states none). Status 0 when the connection ended first.
  RawResponse read_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    RawResponse out;
    for (;;) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        out.head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        break;
      }
      if (!fill(deadline)) return out;
    }
    out.status = std::atoi(out.head.c_str() + 9);
    std::size_t length = 0;
    const auto at = lower(out.head).find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoull(out.head.c_str() + at + 17, nullptr, 10);
    while (pending_.size() < length) {
      if (!fill(deadline)) break;
    }
    out.body = pending_.substr(0, length);
    pending_.erase(0, out.body.size());
    return out;
  }

  // True when the peer closes (cleanly or not) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) return true;
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto bytes = read_some(left);
    if (!bytes || bytes->empty()) return false;
    pending_ += *bytes;
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace tamsu::http::testing
