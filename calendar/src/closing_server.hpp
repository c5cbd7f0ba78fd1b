// A test server for replies framed by the connection's close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamsu::calendar::testing {

// A server on 127.0.0.1 that answers every request with status 200 and the
// body it holds, ended by closing the connection (no length, not chunked):
// a body cut short reaches the client as a whole reply.
class ClosingServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // for url(). The thread starts last, once the listener and port it relies on are set.
  ClosingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown makes a blocked accept fail, which ends serve(). Closing waits for the join, so
    // the thread never calls accept on a closed or reused descriptor.
    thread_.join();
    ::close(listener_);
  }
  // Applies to replies assembled afterwards; one already being sent keeps its own copy.
  void set_body(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  // Clients are served one after another, each closed by the loop's step expression before the
  // next accept.
  void serve() {
    for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(client)) {
      // A client silent for five seconds makes read fail, so it cannot hold the thread, and the
      // join, forever.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::string head;
      char buffer[4096];
      // Searches all the text so far, since the blank line may be split between two reads.
      for (ssize_t got; head.find("\r\n\r\n") == std::string::npos &&
                        (got = ::read(client, buffer, sizeof(buffer))) > 0;) {
        head.append(buffer, static_cast<std::size_t>(got));
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n\r\n";
      {
        std::lock_guard lock(mutex_);
        reply += body_;
      }
      // One write may take only part of the reply, so the rest is sent from the offset reached.
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t wrote = ::write(client, reply.data() + sent, reply.size() - sent);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::shutdown(client, SHUT_WR);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string body_;
  std::thread thread_;
};

}  // namespace tamsu::calendar::testing
