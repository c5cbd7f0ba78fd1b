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
  // Schemes are matched whatever their case, so an upper-case address keeps
  // its path and query (and the keys in it) out of a log too.
  EXPECT_EQ(redact_urls("GET HTTPS://h.example/x?API_KEY=s3cr3t failed; Http://u:pw@a.b/c?Token=t"),
            "GET HTTPS://h.example failed; Http://a.b");
}

// Where an address goes, as the webhooks' and feeds' checks for this
// machine and for a kept secret read it: user information is not the host.
TEST(HttpClient, AnAddressesAuthorityIsItsHostAfterUserInformation) {
  struct Case {
    std::string_view url;
    std::optional<UrlAuthority> want;
  };
  const Case cases[] = {
      {"https://Hub.Example/a", UrlAuthority{"https", "hub.example", "443"}},
      {"HTTP://localhost:8080/x?y", UrlAuthority{"http", "localhost", "8080"}},
      {"http://127.0.0.1@evil.example/", UrlAuthority{"http", "evil.example", "80"}},
      {"http://u:p@[::1]:9/#f", UrlAuthority{"http", "[::1]", "9"}},
      {"http://[::1/", std::nullopt},
      {"localhost:80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = url_authority(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
  }
}

// The one rule for plain http to this machine (webhooks and calendar
// feeds): the two names only, read as the host after any user information.
TEST(HttpClient, OnlyLocalhostAnd127001NameThisMachine) {
  const struct {
    std::string_view url;
    bool local;
    bool loopback = local;
  } cases[] = {
      {"http://localhost/x", true},
      {"http://LocalHost:8080/x", true},
      {"http://127.0.0.1/hook", true},
      {"http://127.0.0.1:9/a?b#c", true},
      {"http://me:pw@localhost:8080/a.ics", true},
      {"http://evil.example@127.0.0.1/", true},
      {"http://[::1]/", false, true},
      {"https://[::1]:8080/", false, true},
      {"http://127.0.0.2/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://127.0.0.1@evil.com/", false},
      {"http://localhost:80@evil.com/", false},
      {"http://127.0.0.1\\@evil.com/", false},
      {"http://[::1]@evil.com/", false},
      {"http://2130706433/", false},
      {"localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_this_machine(c.url), c.local) << c.url;
    EXPECT_EQ(goes_to_loopback(c.url), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace tamsu::http

namespace tamsu::http {
namespace {

using testing::Chunk;
using testing::Reply;
using testing::ServerOptions;

struct Posted {
  std::expected<ResponseHead, HttpError> head;
  std::string body;
  // How long the call took.
  std::chrono::milliseconds took{0};
};

Posted send(const TestServer& server, const ClientOptions& base, PostRequest request) {
  ClientOptions options = base;
  options.ca_file = server.ca_file();
  Posted out;
  const auto start = std::chrono::steady_clock::now();
  StreamHandlers handlers;
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    out.body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };
  out.head = post(options, request, handlers);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return out;
}

TEST(HttpPost, SendsBodyAndHeadersAndReadsTheReplysFields) {
  for (bool tls : {false, true}) {
    TestServer server(ServerOptions{.tls = tls});
    server.enqueue("/v1/x", Reply{.status = 201,
                                  .headers = {{"Retry-After", " 7 "}, {"Content-Type", "a/b"}},
                                  .body = "answer"});
    const std::string body(200000, 'b');
    auto got = send(
        server, {},
        PostRequest{server.url("/v1/x?q=1"),
                    {{"authorization", "Bearer k\t\xC3\xA9"}, {"content-type", "application/json"}},
                    body});
    ASSERT_TRUE(got.head) << got.head.error().message;
    EXPECT_EQ(got.head->status, 201);
    EXPECT_EQ(got.body, "answer");
    ASSERT_NE(got.head->header("retry-after"), nullptr);
    EXPECT_EQ(*got.head->header("RETRY-AFTER"), "7");
    EXPECT_EQ(*got.head->header("content-type"), "a/b");
    EXPECT_EQ(got.head->header("x-missing"), nullptr);

    auto seen = server.requests_for("/v1/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, body);
    // A tab and bytes above 0x7F travel unchanged.
    EXPECT_EQ(*seen[0].header("authorization"), "Bearer k\t\xC3\xA9");
    EXPECT_EQ(seen[0].header("expect"), nullptr);
  }
}

TEST(HttpPost, HeaderValuesWithControlBytesFailBeforeAnyConnection) {
  TestServer server(ServerOptions{.tls = false});
  server.enqueue("/p", Reply{.body = "x"});
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"authorization", "Bearer a\nb"},
      {"authorization", "Bearer a\rb"},
      {"authorization", std::string("Bearer a\0b", 10)},
      {"authorization", "Bearer a\x1f"},
      {"authorization", "Bearer \x7f"},
      {"bad name", "v"},
      {"x:y", "v"},
      {"", "v"},
  };
  for (const auto& field : refused) {
    auto got = send(server, {}, PostRequest{server.url("/p"), {field}, "{}"});
    ASSERT_FALSE(got.head) << field.first;
    EXPECT_EQ(got.head.error().kind, HttpErrorKind::Build);
    // The text names the header, never its value.
    EXPECT_EQ(got.head.error().message.find("Bearer"), std::string::npos);
  }
  auto refused_get = get(ClientOptions{}, GetRequest{server.url("/p"), {{"x-key", "a\nb"}}}, {});
  ASSERT_FALSE(refused_get);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpPost, ARedirectIsTheAnswerAndIsNotFollowed) {
  TestServer server(ServerOptions{.tls = false});
  server.enqueue("/from", Reply{.status = 307, .headers = {{"Location", server.url("/to")}}});
  server.enqueue("/to", Reply{.body = "moved"});
  auto got =
      send(server, {}, PostRequest{server.url("/from"), {{"authorization", "Bearer k"}}, "{}"});
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 307);
  EXPECT_TRUE(server.requests_for("/to").empty());
}

TEST(HttpPost, StreamedPiecesArriveAsTheyAreWritten) {
  // Each piece after the first is written once the client has handed on
  // the one before it: a client that held pieces back for more would leave
  // the server to write it at the limit.
  std::atomic<std::size_t> handed_on{0};
  std::atomic<std::size_t> written_on_arrival{0};
  TestServer server(ServerOptions{.tls = false});
  Reply reply;
  for (std::size_t i = 0; i < 3; ++i) {
    Chunk chunk{std::chrono::seconds(i == 0 ? 0 : 10), fmt::format("e{}", i)};
    if (i > 0) {
      chunk.ready = [&, i] {
        if (handed_on.load() < i) return false;
        ++written_on_arrival;
        return true;
      };
    }
    reply.chunks.push_back(std::move(chunk));
  }
  server.enqueue("/s", reply);
  ClientOptions options;
  options.ca_file = server.ca_file();
  std::string body;
  StreamHandlers handlers;
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    ++handed_on;
    return true;
  };
  auto head = post(options, PostRequest{server.url("/s"), {}, "{}"}, handlers);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(body, "e0e1e2");
  EXPECT_EQ(handed_on.load(), 3u);
  EXPECT_EQ(written_on_arrival.load(), 2u);
}

TEST(HttpPost, TimeLimitsEndASlowReply) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    ClientOptions options;
    Reply reply;
    const char* message;
  };
  auto with = [](auto set) {
    ClientOptions options;
    set(options);
    return options;
  };
  const Reply late_head{.body = "x", .head_delay = milliseconds(3000)};
  Reply slow_body;
  slow_body.chunks = {Chunk{milliseconds(0), "a"}, Chunk{milliseconds(3000), "b"}};
  const std::vector<Case> cases = {
      {"total, head late", with([](ClientOptions& o) { o.total_timeout = milliseconds(200); }),
       late_head, "no complete reply within 200 ms"},
      {"total, body slow", with([](ClientOptions& o) { o.total_timeout = milliseconds(200); }),
       slow_body, "no complete reply within 200 ms"},
      {"head", with([](ClientOptions& o) { o.head_timeout = milliseconds(200); }), late_head,
       "no response head within 200 ms"},
      {"body", with([](ClientOptions& o) { o.body_timeout = milliseconds(200); }), slow_body,
       "the body took longer than 200 ms"},
  };
  for (const auto& c : cases) {
    TestServer server(ServerOptions{.tls = false});
    server.enqueue("/slow", c.reply);
    auto got = send(server, c.options, PostRequest{server.url("/slow"), {}, "{}"});
    ASSERT_FALSE(got.head) << c.what;
    EXPECT_EQ(got.head.error().kind, HttpErrorKind::TimedOut) << c.what;
    EXPECT_EQ(got.head.error().message, c.message);
    EXPECT_LT(got.took, milliseconds(1300)) << c.what;
  }
  // A head in time and a body in time pass under both limits.
  TestServer server(ServerOptions{.tls = false});
  server.enqueue("/quick", Reply{.body = "ok", .head_delay = milliseconds(50)});
  auto ok = send(server, with([](ClientOptions& o) {
                   o.head_timeout = milliseconds(1000);
                   o.body_timeout = milliseconds(1000);
                 }),
                 PostRequest{server.url("/quick"), {}, "{}"});
  ASSERT_TRUE(ok.head) << ok.head.error().message;
}

TEST(HttpPost, AReplyPastTheCapStopsTheTransfer) {
  TestServer server(ServerOptions{.tls = false});
  const std::uint64_t cap = 4 << 20;
  server.enqueue("/big", Reply{.body = std::string(5 << 20, 'z')});
  server.enqueue("/exact", Reply{.body = std::string(cap, 'y')});
  ClientOptions options;
  options.max_body_bytes = cap;

  auto big = send(server, options, PostRequest{server.url("/big"), {}, "{}"});
  ASSERT_FALSE(big.head);
  EXPECT_EQ(big.head.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(big.head.error().message, "reply larger than 4194304 bytes");
  EXPECT_LE(big.body.size(), cap);

  auto exact = send(server, options, PostRequest{server.url("/exact"), {}, "{}"});
  ASSERT_TRUE(exact.head) << exact.head.error().message;
  EXPECT_EQ(exact.body.size(), cap);

  // A reply the server cuts short is no reply.
  server.enqueue("/cut", Reply{.body = std::string(1000, 'c'), .cut_after = 100});
  auto cut = send(server, options, PostRequest{server.url("/cut"), {}, "{}"});
  ASSERT_FALSE(cut.head);
  EXPECT_EQ(cut.head.error().kind, HttpErrorKind::Body);

  ASSERT_TRUE(server.wait_idle());
  EXPECT_TRUE(server.requests_for("/big").at(0).closed_early);
  EXPECT_FALSE(server.requests_for("/exact").at(0).closed_early);
  EXPECT_EQ(server.in_flight(), 0);
}

}  // namespace
}  // namespace tamsu::http
