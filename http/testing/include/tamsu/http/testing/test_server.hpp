// An HTTPS server on 127.0.0.1 (port 0) for tests of the HTTP client and
// its callers, with a certificate authority made when the server starts.
// Each path serves a script: a body, and the faults a real server or
// network shows (a cut, an ignored Range, error statuses, redirects, a
// stall, wrong bytes). Every request is recorded so a test can check what
// was asked for.
//
//   http::testing::TestServer server;
//   server.serve("/model.bin", {.body = bytes, .cut_at = 4 << 20});
//   options.ca_file = server.ca_file();
//   auto url = server.url("/model.bin");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::http::testing {

struct Script {
  std::string body{};
  // Statuses answered before the body is served, one per request (503,
  // 503, ...); an empty list serves the body at once.
  std::vector<int> statuses_first{};
  // Every request answers with this status and no body (404, say).
  std::optional<int> status{};
  // Answer 302 to this address.
  std::optional<std::string> redirect_to{};
  // State the whole length but close the connection after this many bytes
  // of the body; applies to the first `cut_times` requests.
  std::optional<std::uint64_t> cut_at{};
  int cut_times = 1;
  // Ignore Range and answer 200 with the whole body.
  bool ignore_range = false;
  // Send this many bytes, then nothing until the client goes or the server
  // stops.
  std::optional<std::uint64_t> stall_after{};
  // State no length; the body ends when the connection closes (cleanly,
  // also at `cut_at`).
  bool no_length = false;
};

struct RecordedRequest {
  std::string target;
  // The Range header's value; empty when none was sent.
  std::string range;
  // The User-Agent header's value; empty when none was sent.
  std::string user_agent;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Adds or replaces the script of a path.
  void serve(std::string path, Script script);
  // "https://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;
  std::uint16_t port() const;
  // The PEM file of the authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::http::testing
