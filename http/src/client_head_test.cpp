// When the response head reaches the caller, what a broken body framing
// gives, and where a redirected request's credentials go.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/client.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/http/testing/tunnel_proxy.hpp"
#include "tamsu/testing/scoped_env.hpp"

namespace tamsu::http {
namespace {

using std::chrono::milliseconds;
using tamsu::testing::ScopedEnv;
using testing::Reply;
using testing::ServerOptions;
using testing::TestServer;

// What the handlers saw of one exchange.
struct Seen {
  std::expected<ResponseHead, HttpError> result;
  std::vector<long> heads;
  milliseconds took{0};
};

// GET (no body) or POST; the head is taken and the body read only when
// asked for.
Seen exchange(const TestServer& server, ClientOptions options, const std::string& url,
              const std::string* body, bool read_body = false) {
  options.ca_file = server.ca_file();
  Seen seen;
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    seen.heads.push_back(head.status);
    return read_body;
  };
  handlers.on_body = [](std::span<const std::uint8_t>) { return true; };
  const auto start = std::chrono::steady_clock::now();
  seen.result = body != nullptr ? post(options, PostRequest{url, {}, *body}, handlers)
                                : get(options, GetRequest{url, {}}, handlers);
  seen.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  return seen;
}

Reply raw(std::string bytes, bool hold_open) {
  Reply reply;
  reply.raw = std::move(bytes);
  reply.hold_open = hold_open;
  return reply;
}

// A server that sends its head and then nothing (or a body only much
// later) has answered: the head is handed on at once, not at the time-out.
// Each exchange is held to half its time limit: a TLS exchange of the
// sanitizer tree on a loaded machine took 3 s, and one that waited for the
// limit takes all of it.
TEST(HttpHead, ReachesTheCallerAsSoonAsItIsComplete) {
  TestServer server;
  const std::string stalled_200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string redirect =
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /final\r\nContent-Length: 50\r\n\r\n";
  const struct {
    const char* what;
    bool post;
    Reply first;
    bool redirected;  // a 200 stalls at /final
    long status;
  } cases[] = {
      {"GET, body stalled", false, raw(stalled_200, true), false, 200},
      {"GET, no length and the connection kept open", false, raw("HTTP/1.1 200 OK\r\n\r\n", true),
       false, 200},
      {"GET, a redirect whose body stalls, then a stalled head", false, raw(redirect, true), true,
       200},
      {"POST, body stalled", true, raw(stalled_200, true), false, 200},
      {"POST, 100 Continue first", true, raw("HTTP/1.1 100 Continue\r\n\r\n" + stalled_200, true),
       false, 200},
      {"POST, a redirect is its own final head", true, raw(redirect, true), false, 307},
  };
  const std::string body = R"({"a":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.enqueue("/first", c.first);
    if (c.redirected) server.enqueue("/final", raw(stalled_200, true));
    ClientOptions options;
    options.total_timeout = milliseconds(20000);
    auto seen = exchange(server, options, server.url("/first"), c.post ? &body : nullptr);
    ASSERT_TRUE(seen.result) << seen.result.error().message;
    EXPECT_EQ(seen.result->status, c.status);
    EXPECT_EQ(seen.heads, std::vector<long>{c.status});
    EXPECT_LT(seen.took, *options.total_timeout / 2);
    if (c.redirected) {
      EXPECT_EQ(seen.result->url, server.url("/final"));
    }
  }
  // A stated length is read from the head itself.
  server.enqueue("/first", raw(stalled_200, true));
  auto length = exchange(server, {}, server.url("/first"), nullptr);
  ASSERT_TRUE(length.result);
  EXPECT_EQ(length.result->content_length, 100u);
}

// The proxy's "200 Connection established" opens the tunnel; the head is
// the server's, and the head's time limit waits for it.
TEST(HttpHead, AProxyTunnelsAnswerIsNotTheHead) {
  TestServer server;
  testing::TunnelProxy proxy;
  const std::string proxy_url = proxy.origin();
  ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
  ScopedEnv upper_proxy("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv upper_no_proxy("NO_PROXY", nullptr);

  server.enqueue("/p", raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", true));
  ClientOptions options;
  options.total_timeout = milliseconds(5000);
  auto refused = exchange(server, options, server.url("/p"), nullptr);
  ASSERT_TRUE(refused.result) << refused.result.error().message;
  EXPECT_EQ(refused.result->status, 404);
  EXPECT_EQ(refused.heads, std::vector<long>{404});
  EXPECT_LT(refused.took, milliseconds(1500));
  EXPECT_EQ(proxy.tunnels(), 1);

  server.enqueue("/late", Reply{.body = "x", .head_delay = milliseconds(2000)});
  ClientOptions head_limit;
  head_limit.head_timeout = milliseconds(300);
  auto late = exchange(server, head_limit, server.url("/late"), nullptr);
  ASSERT_FALSE(late.result);
  EXPECT_EQ(late.result.error().kind, HttpErrorKind::TimedOut);
  EXPECT_EQ(late.result.error().message, "no response head within 300 ms");
  EXPECT_TRUE(late.heads.empty());
  EXPECT_EQ(proxy.tunnels(), 2);
}

// A body that ends before its framing says is a failure, however cleanly
// the connection closes; it never passes as a whole, shorter body.
TEST(HttpBody, BrokenFramingIsAFailureNeverAShortSuccess) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk size of twenty digits", chunked + "10000000000000000000\r\nabc"},
      {"chunk size past 64 bits", chunked + "FFFFFFFFFFFFFFFF\r\nabc"},
      {"chunked body closed inside a chunk", chunked + "a\r\nabc"},
      {"chunked body closed before its last chunk", chunked + "3\r\nabc\r\n"},
      {"length larger than the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc"},
      {"length stated, no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
  };
  for (bool tls : {false, true}) {
    TestServer server(ServerOptions{.tls = tls});
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.what, tls ? "https" : "http"));
      server.enqueue("/f", raw(c.bytes, false));
      auto seen = exchange(server, {}, server.url("/f"), nullptr, true);
      ASSERT_FALSE(seen.result);
      EXPECT_EQ(seen.result.error().kind, HttpErrorKind::Body) << seen.result.error().message;
      EXPECT_EQ(seen.heads, std::vector<long>{200});
    }
  }
}

// A redirect to another origin (another port or scheme) carries the
// request's other fields but not its credentials.
TEST(HttpRedirect, CredentialsStayWithTheirOrigin) {
  TestServer here;
  TestServer there;
  TestServer plain(ServerOptions{.tls = false});
  for (auto* server : {&here, &there, &plain}) server->enqueue("/f", Reply{.body = "ok"});
  here.enqueue("/same", Reply{.status = 302, .headers = {{"Location", "/f"}}});
  here.enqueue("/other", Reply{.status = 302, .headers = {{"Location", there.url("/f")}}});
  here.enqueue("/plain", Reply{.status = 302, .headers = {{"Location", plain.url("/f")}}});

  ClientOptions options;
  // Both test servers' authorities are trusted through one bundle.
  const auto bundle = here.ca_file().parent_path() / "both.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    for (auto* server : {&here, &there}) out << std::ifstream(server->ca_file()).rdbuf();
  }
  options.ca_file = bundle;
  // Plain http is allowed here only to see what would travel there.
  options.redirect_policy = [](std::string_view, std::span<const std::string>) {
    return std::expected<void, std::string>{};
  };
  const Headers sent = {{"Authorization", "Bearer k"},
                        {"Cookie", "s=1"},
                        {"Proxy-Authorization", "Basic p"},
                        {"Range", "bytes=0-"},
                        {"User-Agent", "tamsu-test"}};
  for (const char* path : {"/same", "/other", "/plain"}) {
    auto got = get(options, GetRequest{here.url(path), sent}, {});
    ASSERT_TRUE(got) << path << ": " << got.error().message;
    EXPECT_EQ(got->status, 200) << path;
  }
  const auto same = here.requests_for("/f");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_NE(same[0].header("authorization"), nullptr);
  EXPECT_NE(same[0].header("cookie"), nullptr);
  for (auto* server : {&there, &plain}) {
    const auto elsewhere = server->requests_for("/f");
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(elsewhere[0].header("authorization"), nullptr);
    EXPECT_EQ(elsewhere[0].header("cookie"), nullptr);
    EXPECT_EQ(elsewhere[0].header("proxy-authorization"), nullptr);
    EXPECT_EQ(elsewhere[0].range, "bytes=0-");
    EXPECT_EQ(elsewhere[0].user_agent, "tamsu-test");
  }
}

}  // namespace
}  // namespace tamsu::http
