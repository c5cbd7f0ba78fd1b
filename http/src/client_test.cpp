#include "tamsu/http/client.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"

namespace tamsu::http {
namespace {

using testing::Script;
using testing::TestServer;

struct Fetched {
  std::expected<ResponseHead, HttpError> head;
  std::string body;
};

Fetched fetch(const TestServer& server, const std::string& url,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::function<bool()> cancel = {}) {
  ClientOptions options;
  options.ca_file = server.ca_file();
  Fetched out;
  StreamHandlers handlers;
  handlers.on_head = [](const ResponseHead& head) { return head.status < 400; };
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    EXPECT_LE(block.size(), 64u * 1024u);
    out.body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };
  handlers.should_cancel = std::move(cancel);
  out.head = get(options, GetRequest{url, std::move(headers)}, handlers);
  return out;
}

TEST(HttpClient, StreamsABodyWithItsLengthAndHonoursRange) {
  TestServer server;
  std::string body(300000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server.serve("/f", Script{.body = body});

  auto whole = fetch(server, server.url("/f"));
  ASSERT_TRUE(whole.head) << whole.head.error().message;
  EXPECT_EQ(whole.head->status, 200);
  EXPECT_EQ(whole.head->content_length, body.size());
  EXPECT_EQ(whole.body, body);

  auto tail = fetch(server, server.url("/f"), {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(tail.head);
  EXPECT_EQ(tail.head->status, 206);
  EXPECT_EQ(tail.head->reason, "Partial Content");
  EXPECT_EQ(tail.body, body.substr(1000));
  EXPECT_EQ(server.requests_for("/f").back().range, "bytes=1000-");
}

TEST(HttpClient, ErrorStatusIsReturnedAsAHeadWithItsReason) {
  TestServer server;
  server.serve("/busy", Script{.status = 503});
  auto got = fetch(server, server.url("/busy"));
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 503);
  EXPECT_EQ(got.head->reason, "Service Unavailable");
}

TEST(HttpClient, RedirectRule) {
  TestServer server;
  server.serve("/body", Script{.body = "done"});
  // Nine redirects are followed, the tenth is refused.
  for (int i = 0; i < 10; ++i) {
    server.serve(fmt::format("/r{}", i),
                 Script{.redirect_to =
                            i == 9 ? server.url("/body") : server.url(fmt::format("/r{}", i + 1))});
  }
  auto nine = fetch(server, server.url("/r1"));
  ASSERT_TRUE(nine.head) << nine.head.error().message;
  EXPECT_EQ(nine.body, "done");

  auto ten = fetch(server, server.url("/r0"));
  ASSERT_FALSE(ten.head);
  EXPECT_EQ(ten.head.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(ten.head.error().message, "too many redirects");

  const std::string plain = fmt::format("http://127.0.0.1:{}/body", server.port());
  server.serve("/off", Script{.redirect_to = plain});
  auto off = fetch(server, server.url("/off"));
  ASSERT_FALSE(off.head);
  EXPECT_EQ(off.head.error().message, "refused a redirect off https to " + plain);
}

TEST(HttpClient, OtherProtocolsAndUntrustedCertificatesAreRefused) {
  TestServer server;
  server.serve("/f", Script{.body = "x"});
  auto ftp = fetch(server, "ftp://127.0.0.1/f");
  ASSERT_FALSE(ftp.head);

  ClientOptions system_trust;  // the test authority is not trusted here
  auto head = get(system_trust, GetRequest{server.url("/f"), {}}, StreamHandlers{});
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().kind, HttpErrorKind::Aborted);
}

TEST(HttpClient, CutBodyIsABodyError) {
  TestServer server;
  server.serve("/cut", Script{.body = std::string(200000, 'z'), .cut_at = 70000});
  auto got = fetch(server, server.url("/cut"));
  ASSERT_FALSE(got.head);
  EXPECT_EQ(got.head.error().kind, HttpErrorKind::Body);
  EXPECT_EQ(got.body.size(), 70000u);
}

TEST(HttpClient, CancelEndsAStalledTransferQuickly) {
  TestServer server;
  server.serve("/stall", Script{.body = std::string(100000, 's'), .stall_after = 1000});
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto got = fetch(server, server.url("/stall"), {}, [&] { return cancel.load(); });
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.head);
  EXPECT_EQ(got.head.error().kind, HttpErrorKind::Aborted);
  EXPECT_LT(took, std::chrono::milliseconds(1200));
}

TEST(HttpClient, LogsSeeOnlyOrigins) {
  EXPECT_EQ(url_origin("https://user:pw@hub.example:8443/a/b?c"), "https://hub.example:8443");
  EXPECT_EQ(redact_urls("GET https://h.example/x/y returned 503 via http://a.b/c"),
            "GET https://h.example returned 503 via http://a.b");
  EXPECT_EQ(url_origin("nonsense"), "(address)");
}

}  // namespace
}  // namespace tamsu::http
