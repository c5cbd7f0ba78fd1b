// A forward proxy on 127.0.0.1 (port 0) that opens CONNECT tunnels to a
// port on 127.0.0.1 and carries the bytes both ways, for tests of a client
// that reaches its server through a proxy.
//
//   TunnelProxy proxy;
//   ::setenv("https_proxy", proxy.origin().c_str(), 1);
//   ...
//   EXPECT_EQ(proxy.tunnels(), 1);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamsu::http::testing {

// One thread accepts and each accepted client gets its own thread, which handles the CONNECT
// request and then relays. These threads use this object's fields, so it can't be copied, and the
// destructor joins them before the fields go.
class TunnelProxy {
 public:
  TunnelProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // Binding to port 0 lets the kernel pick a free port, so the real one is read back here. The
    // socket is already listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TunnelProxy() {
    stopping_ = true;
    // The acceptor is joined first so that no tunnel thread can be added while the list is joined.
    // The listener is closed last because the accept loop polls it.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : tunnels_) thread.join();
    ::close(listener_);
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:{port}"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Tunnels opened so far.
  int tunnels() const { return opened_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd watch{listener_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stopping_. A timeout and a poll error both go
      // round again.
      if (::poll(&watch, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // Reads the CONNECT request, answers it, then relays until a side closes.
  void serve(int client) {
    std::string request;
    char chunk[4096];
    // The request may arrive in pieces, so it is collected until the blank line that ends its
    // headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd watch{client, POLLIN, 0};
      if (stopping_ || ::poll(&watch, 1, 20) < 0) return;
      if ((watch.revents & POLLIN) == 0) continue;
      const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
      if (got <= 0) return;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    // For "CONNECT localhost:8443 HTTP/1.1" the space is at 7 and the colon at 17, and atoi stops
    // at the next space, giving 8443. The host name is not used.
    const auto colon = request.find(':', request.find(' '));
    if (!request.starts_with("CONNECT ") || colon == std::string::npos) return;
    const int target_port = std::atoi(request.c_str() + colon + 1);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(static_cast<std::uint16_t>(target_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(server);
      return;
    }
    // Counted once the target has accepted and before the client is answered, so a client that has
    // read the 200 is already in tunnels().
    ++opened_;
    const std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) relay(client, server);
    ::close(server);
  }

  // Leaves both sockets open for its callers to close. The end of either side ends both
  // directions.
  void relay(int a, int b) {
    char chunk[65536];
    while (!stopping_) {
      pollfd watch[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(watch, 2, 20) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error also sets revents. The recv then returns 0 or less, which ends the
        // tunnel.
        if (watch[i].revents == 0) continue;
        const ssize_t got = ::recv(watch[i].fd, chunk, sizeof(chunk), 0);
        if (got <= 0) return;
        const int to = i == 0 ? b : a;
        if (::send(to, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> opened_{0};
  std::mutex mutex_;
  // Guarded by mutex_. Finished threads stay here until the destructor joins them.
  std::vector<std::thread> tunnels_;
  std::thread acceptor_;
};

}  // namespace tamsu::http::testing
