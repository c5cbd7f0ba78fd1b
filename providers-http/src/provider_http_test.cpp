/*
 * Runs the retrying client and the callers built on it against servers started on this machine, so
 * requests cross real sockets but reach no provider. Replies are queued for a path before the
 * call, and the recorded requests are inspected after it. Waits hands its client a fake sleeper,
 * which lets rate-limit cases check the seconds asked for without spending them. The later tests
 * take the same reply or address through summaries, chat and model lists, since the key rules and
 * error rules have to hold in each of them.
 */
#include "tamsu/providers-http/provider_http.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/chat_stream.hpp"
#include "tamsu/providers-http/chat_text.hpp"
#include "tamsu/providers-http/model_listing.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/scoped_env.hpp"

namespace tamsu::providers_http {
namespace {

using http::testing::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeProviderServer;
using testing::kChatPath;

// A client whose waits go to a fake sleeper (and so take no time).
struct Waits {
  // The order of the members matters: the sleeper refers to the clock and the client to the
  // sleeper. The client points into this very object, so a Waits must stay where it was made while
  // its client is in use.
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};
  BlockingClient client = [this] {
    BlockingClient c = blocking_client(seconds(10));
    c.sleeper = &sleeper;
    return c;
  }();
  // Gives the waits in the order they were asked for, cut to whole seconds, which is the unit
  // post_json_with_retry works in.
  std::vector<seconds> slept() const {
    std::vector<seconds> out;
    for (auto d : sleeper.requested()) out.push_back(std::chrono::duration_cast<seconds>(d));
    return out;
  }
};

// Holds the server by reference, so the server must outlive the builder. The counter shows how
// often a request was built, which the server can't tell, as it sees only those that were sent.
RequestBuilder chat_to(const FakeProviderServer& fake, int* builds = nullptr) {
  return [&fake, builds] {
    if (builds != nullptr) ++*builds;
    return build_chat_completion_request(fake.base_url("/v1/chat/completions"), std::nullopt,
                                         json::JsonValue(json::JsonValue::Object{}));
  };
}

Reply status(int code, std::string body = "", http::testing::Fields headers = {}) {
  return Reply{.status = code, .headers = std::move(headers), .body = std::move(body)};
}

TEST(PostJsonWithRetry, RateLimitsAreWaitedOutAtMostThreeTimes) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    bool succeeds;
    std::vector<seconds> waits;
  };
  auto limited = [](const char* retry_after) {
    return status(429, "slow down", {{"Retry-After", retry_after}});
  };
  // The queue holds only the refusals. Once it is empty the server gives its usual answer, so
  // three queued replies lead to a success on the fourth send. The last two cases queue four
  // refusals and so use up all sends. There the unreadable or missing Retry-After leaves the waits
  // to the doubling: 2, 4 and 8 seconds.
  const std::vector<Case> cases = {
      {"three at once, then success",
       {limited("0"), limited("0"), limited("0")},
       true,
       {seconds(0), seconds(0), seconds(0)}},
      {"a long Retry-After is cut to 30 s",
       {limited("120"), limited("+3")},
       true,
       {seconds(30), seconds(3)}},
      {"a date doubles the wait",
       {limited("Wed, 21 Oct 2015 07:28:00 GMT"), limited("-1"), limited("1.5"), limited("0")},
       false,
       {seconds(2), seconds(4), seconds(8)}},
      {"none doubles too",
       {status(429), status(429), status(429), status(429)},
       false,
       {seconds(2), seconds(4), seconds(8)}},
  };
  for (const auto& c : cases) {
    // A new server, sleeper and log capture for each case, so the counts below start from zero.
    FakeProviderServer fake;
    for (const auto& reply : c.replies) fake.server().enqueue(std::string(kChatPath), reply);
    Waits waits;
    log::Capture logs;
    int builds = 0;
    auto sent = post_json_with_retry(waits.client, "emit_summary", chat_to(fake, &builds));
    EXPECT_EQ(sent.has_value(), c.succeeds) << c.what;
    EXPECT_EQ(waits.slept(), c.waits) << c.what;
    // A success takes one send more than it has waits: the case with two waits sends three times.
    // A failure always uses all four.
    const auto sends = c.succeeds ? c.waits.size() + 1 : 4u;
    EXPECT_EQ(fake.server().requests_for(kChatPath).size(), sends) << c.what;
    // One build for each send: a request can't be sent twice, because its header values are wiped
    // after the first time.
    EXPECT_EQ(builds, static_cast<int>(sends)) << c.what;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // The attempt number in the log counts the send that was just refused, so the first wait
      // reports 1/4.
      EXPECT_EQ(logs.count(fmt::format("chat rate limited (429): waiting {}s then retry ({}/4)",
                                       c.waits[i].count(), i + 1)),
                1)
          << c.what;
    }
    if (!c.succeeds) {
      ASSERT_FALSE(sent);
      const auto* failure = std::get_if<StatusFailure>(&sent.error());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->status, 429);
      EXPECT_EQ(failure->path, "/v1/chat/completions");
      // Three warnings for four refusals, since no wait follows the last one.
      EXPECT_EQ(logs.count_containing("chat rate limited"), 3);
      const auto error = provider_error_of("emit_summary", sent.error());
      EXPECT_EQ(error.kind(), summarize::ProviderError::Kind::Failed);
      // Only the start is compared, because the body of the refusal follows in some cases and is
      // missing in others.
      EXPECT_TRUE(error.to_string().starts_with(
          "emit_summary failed: rate limited by the provider \u2014 too many requests (HTTP 429 "
          "from /v1/chat/completions)"))
          << error.to_string();
    }
  }
}

// A job stopped while it waits out a rate limit ends at once: it neither
// sits out the Retry-After nor sends again.
TEST(PostJsonWithRetry, AStoppedJobLeavesARateLimitWaitAtOnce) {
  FakeProviderServer fake;
  fake.server().enqueue(std::string(kChatPath), status(429, "slow down", {{"Retry-After", "30"}}));
  // Written by the helper thread while the client reads it through `cancelled`, hence atomic.
  std::atomic<bool> stopped{false};
  // The sleeper is left as the client comes, not replaced by a fake one, because this test
  // measures real time.
  BlockingClient client = blocking_client(seconds(10));
  client.cancelled = [&] { return stopped.load(); };
  std::thread stopper([&] {
    // Leaves time for the 429 to arrive, so that the stop falls into the wait and not into the
    // request.
    std::this_thread::sleep_for(milliseconds(300));
    stopped = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto sent = post_json_with_retry(client, "emit_summary", chat_to(fake));
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(sent);
  const auto* failure = std::get_if<TransportFailure>(&sent.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.kind, http::HttpErrorKind::Aborted);
  // Far below the 30 seconds the server asked for, yet with room to spare over the 300 ms before
  // the stop.
  EXPECT_LT(took, seconds(3));
  // A single request shows that the stop ended the loop and did not merely shorten the wait.
  EXPECT_EQ(fake.server().requests_for(kChatPath).size(), 1u);
}

// A builder that fails would fail the same way again, so the loop must end after one build,
// without a wait. The failure counts as one of transport, because there is no status to report.
TEST(PostJsonWithRetry, ARequestThatCannotBeBuiltIsNotSentOrRetried) {
  Waits waits;
  int builds = 0;
  auto sent = post_json_with_retry(
      waits.client, "x", [&]() -> std::expected<http::PostRequest, http::HttpError> {
        ++builds;
        return std::unexpected(
            http::HttpError{http::HttpErrorKind::Build, "invalid value of header authorization"});
      });
  ASSERT_FALSE(sent);
  EXPECT_TRUE(std::holds_alternative<TransportFailure>(sent.error()));
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(waits.slept().empty());
}

TEST(ProviderErrorText, ReasonsAndExcerpts) {
  const std::string long_body(600, 'e');
  struct Case {
    Reply reply;
    std::string message;
  };
  // The 600 letters are one hundred over the excerpt limit, so 500 remain and the mark follows.
  // The body of blanks must leave no trailing dash, and " pay up" must lose its blanks. 402 and
  // 409 have no text of their own and share the general one.
  const std::vector<Case> cases = {
      {status(401),
       "emit_summary failed: the API key was rejected (unauthorized) (HTTP 401 from "
       "/v1/chat/completions)"},
      {status(500, long_body),
       fmt::format("emit_summary failed: the provider is having trouble (server error) \u2014 try "
                   "again shortly (HTTP 500 from /v1/chat/completions) \u2014 {}\u2026 (truncated)",
                   std::string(500, 'e'))},
      {status(503, " \n\t "),
       "emit_summary failed: the provider is having trouble (server error) \u2014 try again "
       "shortly (HTTP 503 from /v1/chat/completions)"},
      {status(402, "  pay up \n"),
       "emit_summary failed: the provider returned an error (HTTP 402 from /v1/chat/completions) "
       "\u2014 pay up"},
      {status(409),
       "emit_summary failed: the provider returned an error (HTTP 409 from "
       "/v1/chat/completions)"},
      {status(404),
       "emit_summary failed: the endpoint or model wasn't found \u2014 check the base "
       "URL and model id (HTTP 404 from /v1/chat/completions)"},
      {status(422),
       "emit_summary failed: the provider rejected the request \u2014 the transcript "
       "may be too long for this model (HTTP 422 from /v1/chat/completions)"},
      // A redirect is an answer like any other: a key never follows a Location.
      {status(307, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}),
       "emit_summary failed: the provider returned an error (HTTP 307 from /v1/chat/completions)"},
  };
  for (const auto& c : cases) {
    FakeProviderServer fake;
    fake.server().enqueue(std::string(kChatPath), c.reply);
    Waits waits;
    auto sent = post_json_with_retry(waits.client, "emit_summary", chat_to(fake));
    ASSERT_FALSE(sent) << c.reply.status;
    const auto error = provider_error_of("emit_summary", sent.error());
    EXPECT_EQ(error.kind(), summarize::ProviderError::Kind::Failed);
    // The number has to survive as a number beside the text, so that callers needn't read it out
    // of the message.
    EXPECT_EQ(error.status(), c.reply.status);
    EXPECT_EQ(error.to_string(), c.message);
    // Counts requests on all paths: one means that the refusal was not retried and the redirect
    // not followed.
    EXPECT_EQ(fake.server().requests().size(), 1u);
  }
}

TEST(ProviderErrorText, ExcerptsCountCharactersAndRefusalsAreReadOnlyInPart) {
  std::string accents;
  // Each of these letters takes two bytes, so the text is 1000 bytes long but exactly 500
  // characters and must stay whole. One more "x" makes 501 and brings the mark.
  for (int i = 0; i < 500; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(truncate_excerpt(accents), accents);
  EXPECT_EQ(truncate_excerpt(accents + "x"), accents + "\u2026 (truncated)");

  FakeProviderServer fake;
  // Three mebibytes, far more than the excerpt needs. The client is expected to hang up early and
  // still report the refusal, not a transport error.
  fake.server().enqueue(std::string(kChatPath), status(500, std::string(3 << 20, 'r')));
  Waits waits;
  auto sent = post_json_with_retry(waits.client, "emit_summary", chat_to(fake));
  ASSERT_FALSE(sent);
  const auto& failure = std::get<StatusFailure>(sent.error());
  EXPECT_EQ(failure.body.size(), kExcerptReadBytes);
  // The server may still be writing when the client returns, so its record of an early close is
  // read only once it is idle.
  ASSERT_TRUE(fake.server().wait_idle());
  EXPECT_TRUE(fake.server().requests_for(kChatPath).at(0).closed_early);
}

// Failures of both kinds are built by hand, with no server involved. The gateway flag changes who
// couldn't be reached, while the refused case must read exactly like provider_error_text.
TEST(ProviderErrorText, FailedStreamingAndPlainRequests) {
  const HttpFailure unreachable =
      TransportFailure{http::HttpError{http::HttpErrorKind::Connect, "Could not connect"}};
  EXPECT_EQ(describe_provider_failure(true, "ask", unreachable),
            "ask failed: couldn't reach Tamsu Cloud. Could not connect");
  EXPECT_EQ(describe_provider_failure(false, "ask", unreachable),
            "ask failed: couldn't reach the AI provider. Could not connect");
  const HttpFailure refused = StatusFailure{"/v1/chat/completions", "", 401};
  EXPECT_EQ(describe_provider_failure(false, "ask", refused),
            provider_error_text("ask", "/v1/chat/completions", 401, ""));
  EXPECT_EQ(provider_error_of("ask", unreachable).to_string(), "http error: Could not connect");
}

TEST(RetryAfter, OnlyWholeSecondsCount) {
  // The two long numbers stand on either side of the overflow check: the first is the largest
  // 64-bit value and is kept, the next one up gives nothing. "5\x80" begins like a number, but a
  // single byte outside plain ASCII spoils the whole field.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"5\x80", std::nullopt},
  };
  for (const auto& [field, secs] : cases) {
    HttpResponse response{429, {{"retry-after", field}}, ""};
    EXPECT_EQ(retry_after_secs(response), secs) << field;
  }
  // A missing field and an unreadable one give the same result, so both lead to the doubling wait.
  EXPECT_EQ(retry_after_secs(HttpResponse{429, {}, ""}), std::nullopt);
}

TEST(ProviderRequests, SafetyLimits) {
  // A reply past the cap stops the transfer.
  {
    FakeProviderServer fake;
    // 5 << 20 is 5242880 bytes, over the limit of 4194304 that the message names. The status is
    // 200, so this also shows that a cut-off success is reported as a failure and not returned
    // short.
    fake.server().enqueue(std::string(kChatPath), status(200, std::string(5 << 20, 'x')));
    Waits waits;
    auto sent = post_json_with_retry(waits.client, "emit_summary", chat_to(fake));
    ASSERT_FALSE(sent);
    EXPECT_EQ(provider_error_of("emit_summary", sent.error()).to_string(),
              "http error: reply larger than 4194304 bytes");
    ASSERT_TRUE(fake.server().wait_idle());
    EXPECT_TRUE(fake.server().requests_for(kChatPath).at(0).closed_early);
  }
  // A reply slower than the client's limit.
  {
    FakeProviderServer fake;
    // The answer would take five seconds and the client gives up after 300 ms. The bound below
    // grants one second on top of that limit, which still lies well short of the server's answer.
    fake.set_latency(milliseconds(5000));
    auto client = new_openai_compat_client(std::nullopt, fake.base_url(), "m", false,
                                           blocking_client(milliseconds(300)));
    const auto start = std::chrono::steady_clock::now();
    auto got =
        client->complete("s", "u", "emit_summary", json::JsonValue(json::JsonValue::Object{}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), summarize::ProviderError::Kind::Http);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1300));
  }
  // Certificates are checked: the test authority must be named.
  {
    FakeProviderServer fake({.tls = true});
    // The same server and key are used twice. Only the named certificate file differs, so the
    // refusal must come from the certificate check and nothing else.
    auto untrusted =
        new_openai_compat_client("key", fake.base_url(), "m", false, blocking_client(seconds(10)));
    auto refused = untrusted->complete("s", "u", "t", json::JsonValue(json::JsonValue::Object{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), summarize::ProviderError::Kind::Http);
    BlockingClient trusting = blocking_client(seconds(10));
    trusting.options.ca_file = fake.server().ca_file();
    auto trusted = new_openai_compat_client("key", fake.base_url(), "m", false, trusting);
    EXPECT_TRUE(trusted->complete("s", "u", "t", json::JsonValue(json::JsonValue::Object{})));
  }
}

TEST(ProviderRequests, AKeyGoesOnlyOverHttpsOrToThisComputer) {
  for (const char* url : {"http://example.org/v1/chat/completions",
                          "http://127.0.0.1@example.org/v1/chat/completions",
                          "http://10.1.2.3:1234/v1/chat/completions"}) {
    // The refusal comes while the request is built, so nothing is sent to these hosts.
    auto built = build_chat_completion_request(url, std::string("sk-stored"), json::JsonValue());
    ASSERT_FALSE(built) << url;
    EXPECT_EQ(built.error().message,
              fmt::format("the API key is only sent over https or to this computer ({})",
                          http::url_origin(url)));
  }
  // The same rule seen from the client: making it succeeds, and the error appears only with the
  // first request.
  auto client = new_openai_compat_client("sk-stored", "http://example.org/v1", "m", false);
  auto refused = client->complete("s", "u", "t", json::JsonValue(json::JsonValue::Object{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "http error: the API key is only sent over https or to this computer "
            "(http://example.org)");
  // Without a key the same address is fine, and so is https with one.
  EXPECT_TRUE(build_chat_completion_request("http://example.org/v1/chat/completions", std::nullopt,
                                            json::JsonValue()));
  EXPECT_TRUE(build_chat_completion_request("https://example.org/v1/chat/completions",
                                            std::string("k"), json::JsonValue()));
}

TEST(ProviderRequests, LogsHoldNeitherKeysNorPaths) {
  FakeProviderServer fake;
  fake.serve_chat_at("/private-route/v1/chat/completions");
  const std::string path = "/private-route/v1/chat/completions";
  // The wait of 0 seconds makes the client log its rate-limit warning as well, so that message is
  // among those searched below.
  fake.server().enqueue(path, status(429, "", {{"Retry-After", "0"}}));
  Waits waits;
  log::Capture logs;
  auto client = new_openai_compat_client("sk-very-secret", fake.base_url("/private-route/v1"), "m",
                                         false, waits.client);
  ASSERT_TRUE(
      client->complete("s", "u", "emit_summary", json::JsonValue(json::JsonValue::Object{})));
  fake.server().enqueue(path, status(500, "boom"));
  ASSERT_FALSE(
      client->complete("s", "u", "emit_summary", json::JsonValue(json::JsonValue::Object{})));
  // The lines name the server's origin and stop there. The path is part of what must stay out,
  // since a user's own route may be private.
  EXPECT_EQ(logs.count(fmt::format("http emit_summary: POST {} -> 200", fake.origin())), 1);
  EXPECT_EQ(logs.count(fmt::format("http emit_summary: POST {} -> 500", fake.origin())), 1);
  // Goes through whatever was captured, not only the two lines above, so a new log message on this
  // route is checked too.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("sk-very-secret"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("private-route"), std::string::npos) << record.message;
  }
  // Proves that the key was really sent. Without this, a client that dropped the key would pass
  // the search above.
  EXPECT_EQ(*fake.server().requests_for(path).back().header("authorization"),
            "Bearer sk-very-secret");
}

// A model server on this machine (Ollama, LM Studio) is reached directly,
// never through a proxy from the environment: plain http to a proxy would
// hand it the meeting's text and the key in the clear, and the proxy could
// not reach this machine's server anyway.
TEST(ProviderRequests, AServerOnThisMachineIsReachedWithoutTheEnvironmentsProxy) {
  FakeProviderServer fake;
  fake.set_chat_content(R"({"summary":"ok"})");
  fake.set_stream_pieces({"Hello", " there"});
  fake.set_models({"m"});
  fake.set_lm_studio_models(R"({"data":[{"id":"m","loaded_context_length":8192}]})");
  // Plays the proxy. It has no routes; what counts is whether it records a request at all.
  http::testing::TestServer proxy(http::testing::ServerOptions{.tls = false});
  const std::string proxy_url = proxy.origin();
  // The proxy variables point at that server, and the two no_proxy variables are given no value:
  // one set on the machine could keep local requests away from the proxy and let the test pass for
  // the wrong reason.
  tamsu::testing::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  tamsu::testing::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
  tamsu::testing::ScopedEnv no_proxy("no_proxy", nullptr);
  tamsu::testing::ScopedEnv upper_no_proxy("NO_PROXY", nullptr);
  std::string by_name = fake.origin();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  const std::string key = "sk-local-0123456789";

  for (const std::string& origin : {fake.origin(), by_name}) {
    SCOPED_TRACE(origin);
    const std::string base = origin + "/v1";
    auto client = new_openai_compat_client(key, base, "m", false);
    auto summary = client->complete("s", "u", "t", json::JsonValue(json::JsonValue::Object{}));
    // The text after << is evaluated only when the check fails, so error() is never asked of a
    // result that succeeded. The same holds for front() at the end of this test.
    EXPECT_TRUE(summary) << summary.error().to_string();

    ResolvedChatProvider provider;
    provider.kind = records::ProviderKind::Ollama;
    provider.base_url = base;
    provider.model = "m";
    provider.api_key = key;
    // From here on the other ways to the server are tried in turn, because each makes its own
    // request and could miss the rule about the proxy.
    auto streamed = stream_chat_completion(
        "s", {{"user", "q"}}, "Q&A", provider, [](std::string_view) {}, 64);
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(*streamed, "Hello there");

    auto listed = list_models("ollama", key, base);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, std::vector<std::string>{"m"});
    auto reached = test_provider_connection("ollama", base, key);
    EXPECT_TRUE(reached) << reached.error().to_string();
    auto length = lm_studio_context_length(base, "m");
    ASSERT_TRUE(length) << length.error().to_string();
    EXPECT_EQ(*length, std::optional<std::uint32_t>(8192));
  }
  // Two origins with three requests each to the chat path make six. The count shows that the
  // requests arrived at the server and did not just stay away from the proxy.
  EXPECT_EQ(fake.server().requests_for(kChatPath).size(), 6u);
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().target;
}

// A server that echoes the key it was sent in its refusal ("Incorrect API
// key provided: ..."): the key is in neither the failure nor the log.
TEST(ProviderRequests, ARefusalThatEchoesTheKeyShowsItHidden) {
  const std::string key = "sk-echoed-0123456789";
  http::testing::TestServer server(http::testing::ServerOptions{.tls = false});
  // Repeats the whole Authorization value, "Bearer" included, and adds the request's target, so
  // the checks below can tell which route answered. The doubled braces are fmt's escapes, and the
  // j in the delimiter is needed because the text itself contains a bracket followed by a quote.
  const auto echo = [](const http::testing::RecordedRequest& request) {
    const std::string* sent = request.header("authorization");
    return status(
        401, fmt::format(R"j({{"error":{{"message":"Incorrect API key provided: {} ({})"}}}})j",
                         sent != nullptr ? *sent : "none", request.target));
  };
  // Two routes, because listing the models asks a different path than the chat does.
  server.route("/v1/chat/completions", echo);
  server.route("/v1/models", echo);
  log::Capture logs;
  // The order of filling matters: the summary is 0, the stream 1 and the model list 2, and the
  // last checks use these positions. Log messages come after them.
  std::vector<std::string> failures;
  {
    Waits waits;
    auto client = new_openai_compat_client(key, server.origin() + "/v1", "m", false, waits.client);
    auto got =
        client->complete("s", "u", "emit_summary", json::JsonValue(json::JsonValue::Object{}));
    ASSERT_FALSE(got);
    failures.push_back(got.error().to_string());
  }
  {
    ResolvedChatProvider provider;
    provider.kind = records::ProviderKind::Openai;
    provider.base_url = server.origin() + "/v1";
    provider.model = "m";
    provider.api_key = key;
    auto got = stream_chat_completion(
        "s", {{"user", "q"}}, "Q&A", provider, [](std::string_view) {}, 64);
    ASSERT_FALSE(got);
    failures.push_back(got.error().message);
  }
  {
    auto got = list_models("openai", key, server.origin() + "/v1");
    ASSERT_FALSE(got);
    failures.push_back(got.error().to_string());
  }
  for (const auto& record : logs.records()) failures.push_back(record.message);
  for (const auto& text : failures) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    // Looks for the tail alone as well, which would remain if only the front of the key were
    // hidden.
    EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
  }
  // The rest of the refusal stays as the server wrote it.
  EXPECT_NE(
      failures[0].find("Incorrect API key provided: Bearer [hidden key] (/v1/chat/completions)"),
      std::string::npos)
      << failures[0];
  EXPECT_NE(failures[2].find("Incorrect API key provided: Bearer [hidden key] (/v1/models)"),
            std::string::npos)
      << failures[2];
}

// Some servers answer a failure with 200 and an error object, and some put
// a byte-order mark before their JSON: every caller reads the first as a
// failure with the server's message (a key it echoes hidden), the second as
// the reply it is.
TEST(ProviderRequests, ASuccessfulReplyThatIsAnErrorObjectFails) {
  const std::string key = "sk-echoed-0123456789";
  const std::string bom = "\xEF\xBB\xBF";
  FakeProviderServer fake;
  const auto path = std::string(kChatPath);
  const auto json_reply = [](std::string body) {
    return status(200, std::move(body), {{"Content-Type", "application/json"}});
  };
  ResolvedChatProvider provider;
  provider.kind = records::ProviderKind::Openai;
  provider.base_url = fake.base_url();
  provider.model = "m";
  provider.api_key = key;
  std::vector<std::string> pieces;
  // Collects what a reader would see while the answer streams in; after a refusal this must be
  // nothing.
  const StreamSink sink = [&](std::string_view piece) { pieces.emplace_back(piece); };
  const json::JsonValue schema(json::JsonValue::Object{});
  auto client = new_openai_compat_client(key, fake.base_url(), "m", false);

  struct Refused {
    std::string body;
    std::string detail;
  };
  // Four shapes of the same failure: an object with a message that repeats the key, a plain text,
  // an object without a message, and one behind a byte-order mark. The third has no words to
  // quote, so the whole body stands in for them.
  const std::vector<Refused> refusals = {
      {R"j({"error":{"message":"Model unloaded (sk-echoed-0123456789)","code":503}})j",
       "Model unloaded ([hidden key])"},
      {R"({"error":"Model unloaded"})", "Model unloaded"},
      {R"({"error":{"code":503}})", R"({"error":{"code":503}})"},
      {bom + R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
  };
  for (const auto& c : refusals) {
    // The text says HTTP 200 although it reports a failure, because the status is passed on as the
    // server sent it.
    const auto failed = [&](std::string_view label) {
      return fmt::format(
          "{} failed: the provider returned an error (HTTP 200 from /v1/chat/completions) "
          "\u2014 {}",
          label, c.detail);
    };
    // Queued again before each call below, since a queued reply answers one request only.
    fake.server().enqueue(path, json_reply(c.body));
    auto summary = client->complete("s", "u", "emit_summary", schema);
    ASSERT_FALSE(summary) << c.body;
    EXPECT_EQ(summary.error().to_string(), failed("emit_summary"));

    fake.server().enqueue(path, json_reply(c.body));
    auto chat = complete_chat_text(provider, "s", {{"user", "q"}}, "Chat", 64);
    ASSERT_FALSE(chat) << c.body;
    EXPECT_EQ(chat.error(), AiError::provider(failed("Chat")));

    // Emptied for each body, so that pieces from an earlier round can't be taken for this one's.
    pieces.clear();
    fake.server().enqueue(path, json_reply(c.body));
    auto streamed = stream_chat_completion("s", {{"user", "q"}}, "Q&A", provider, sink, 64);
    ASSERT_FALSE(streamed) << c.body;
    EXPECT_EQ(streamed.error(), AiError::provider(failed("Q&A")));
    EXPECT_TRUE(pieces.empty());

    // The list of models lives on its own path and words its failure differently, but the detail
    // taken from the body must be the same.
    fake.server().enqueue(std::string(testing::kModelsPath), json_reply(c.body));
    auto listed = list_models("openai", key, fake.base_url());
    ASSERT_FALSE(listed) << c.body;
    EXPECT_EQ(listed.error().to_string(), "the provider answered with an error: " + c.detail);
  }

  // An error member that says nothing went wrong, or one beside an answer,
  // leaves the answer; so does a byte-order mark.
  for (const std::string& body :
       {std::string(R"({"error":null,"choices":[{"message":{"content":"{\"a\":1}"}}]})"),
        std::string(
            R"({"error":{"message":"late"},"choices":[{"message":{"content":"{\"a\":1}"}}]})"),
        bom + R"({"choices":[{"message":{"content":"{\"a\":1}"}}]})"}) {
    fake.server().enqueue(path, json_reply(body));
    auto summary = client->complete("s", "u", "emit_summary", schema);
    ASSERT_TRUE(summary) << body << ": " << summary.error().to_string();
    // The summary client returns parsed JSON, so both sides are compared as values. The chat calls
    // below return the content as text and are compared with the exact string.
    EXPECT_EQ(*summary, *json::parse_json(R"({"a":1})"));
    fake.server().enqueue(path, json_reply(body));
    EXPECT_EQ(complete_chat_text(provider, "s", {{"user", "q"}}, "Chat", 64).value_or("failed"),
              R"({"a":1})")
        << body;
    fake.server().enqueue(path, json_reply(body));
    // The server replies with plain JSON although a stream was asked for, and the call must still
    // give the content.
    EXPECT_EQ(
        stream_chat_completion("s", {{"user", "q"}}, "Q&A", provider, sink, 64).value_or("failed"),
        R"({"a":1})")
        << body;
  }
  for (const std::string& body :
       {std::string(R"({"error":false,"data":[{"id":"a"}]})"),
        std::string(R"({"error":"","data":[{"id":"a"}]})"), bom + R"({"data":[{"id":"a"}]})"}) {
    // The same for the list of models, where the error member is false or empty: neither reports a
    // failure, so the list counts.
    fake.server().enqueue(std::string(testing::kModelsPath), json_reply(body));
    auto listed = list_models("openai", key, fake.base_url());
    ASSERT_TRUE(listed) << body << ": " << listed.error().to_string();
    EXPECT_EQ(*listed, std::vector<std::string>{"a"});
  }
}

// Checks the fake server itself, since the other tests lean on it: the model lists, the LM Studio
// answer and the event stream it sends when asked.
TEST(FakeProvider, ListsModelsAndStreamsWhenAsked) {
  FakeProviderServer fake;
  fake.set_models({"b", "a"});
  fake.set_lm_studio_models(R"({"data":[{"id":"m","loaded_context_length":8192}]})");
  fake.set_stream_pieces({"Hel", "lo"});
  // Reads a path with a bare GET, past the provider code, so that a mistake there can't hide one
  // in the server. The handler returns true to keep the transfer going.
  auto fetch = [&](std::string_view path) {
    std::string body;
    http::StreamHandlers handlers;
    handlers.on_body = [&](std::span<const std::uint8_t> block) {
      body.append(reinterpret_cast<const char*>(block.data()), block.size());
      return true;
    };
    EXPECT_TRUE(http::get({}, http::GetRequest{fake.base_url(path), {}}, handlers));
    return body;
  };
  EXPECT_EQ(fetch(testing::kModelsPath), fetch(testing::kGroqModelsPath));
  // "b" comes first as it was given: the server doesn't sort, so a test can tell whether its
  // caller does.
  EXPECT_NE(fetch(testing::kModelsPath).find(R"("data":[{"id":"b")"), std::string::npos);
  EXPECT_EQ(fetch(testing::kLmStudioModelsPath),
            R"({"data":[{"id":"m","loaded_context_length":8192}]})");

  Waits waits;
  auto streamed = post_json_with_retry(waits.client, "ask", [&] {
    // The "stream" member in the body is what makes the server answer with events instead of one
    // JSON reply.
    return build_chat_completion_request(fake.base_url("/v1/chat/completions"), std::nullopt,
                                         *json::parse_json(R"({"stream": true})"));
  });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed->header("content-type"), "text/event-stream");
  // post_json_with_retry hands the body on as it came, without reading the events: one "data:"
  // line for each piece, a blank line after each, and [DONE] at the end.
  EXPECT_EQ(streamed->body,
            "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"index\":0}]}\n\n"
            "data: [DONE]\n\n");
}

}  // namespace
}  // namespace tamsu::providers_http
