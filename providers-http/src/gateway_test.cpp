/*
 * Checks the signed gateway requests from both ends: what the client sends, and what a fake
 * service that verifies signatures makes of it. The signing function is first held against a known
 * vector. Then whole completions run against the fake, which lists the signed texts it accepted
 * and the reasons for those it refused. The later tests cover retries, stale or altered requests,
 * and faults that must stop a request before it leaves.
 */
#include "tamsu/providers-http/gateway.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::providers_http {
namespace {

using http::testing::Reply;
using testing::FakeProviderServer;
using testing::kGatewayPath;

// Signs with the test seed the fake gateway expects, so its requests verify.
GatewayRegistration registration(std::string install_id = "install-1",
                                 std::string task = "summary") {
  return GatewayRegistration{std::move(install_id), std::move(task),
                             sealfile::SecretKey32(testing::gateway_test_seed())};
}

// The real clock is the default because the fake compares timestamps with the current time. The
// client keeps only the pointer, so a clock passed in must outlive it.
std::unique_ptr<GatewayClient> client_for(const FakeProviderServer& fake,
                                          std::string prefix = "/api/gateway/v1",
                                          const common::Clock* clock = &common::real_clock()) {
  GatewaySetup setup;
  setup.base_url = fake.base_url(prefix);
  setup.http = blocking_client(std::chrono::seconds(10));
  setup.clock = clock;
  auto client = new_gateway_client(registration(), std::move(setup));
  EXPECT_TRUE(client);
  return std::move(*client);
}

json::JsonValue object_schema() { return *json::parse_json(R"({"type":"object"})"); }

TEST(GatewaySignature, MatchesRfc8032TestOne) {
  auto seed =
      common::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  // The signing function takes a span of exactly 32 bytes, so the decoded vector is copied into an
  // array of that size.
  std::array<std::uint8_t, 32> key{};
  std::copy(seed->begin(), seed->end(), key.begin());
  auto expected = common::hex_decode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  ASSERT_TRUE(expected);
  // Ed25519 has no random input: the same key and message, here an empty one, give the same 64
  // bytes each time, so an exact comparison works.
  EXPECT_EQ(sign_gateway_request(key, ""), common::base64_encode(*expected));
}

TEST(GatewayComplete, SignedRequestsTheServiceAccepts) {
  FakeProviderServer fake;
  fake.set_chat_content(R"({"ok":true})");
  // The signature names the service's path even where the address has another.
  fake.serve_gateway_at("/elsewhere/v1/chat/completions");
  // The second prefix ends in a slash and must still reach the path served above.
  for (const char* prefix : {"/api/gateway/v1", "/elsewhere/v1/"}) {
    auto client = client_for(fake, prefix);
    auto got = client->complete("System.", "User.", "emit_summary", object_schema());
    ASSERT_TRUE(got) << prefix << ": " << got.error().to_string();
    EXPECT_EQ(*got, *json::parse_json(R"({"ok":true})"));
  }
  const auto verified = fake.gateway_verified();
  ASSERT_EQ(verified.size(), 2u);
  for (const auto& text : verified) {
    EXPECT_TRUE(text.starts_with("POST\n/api/gateway/v1/chat/completions\n")) << text;
    // Four newlines separate the five fields: method, path, time, nonce and digest.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_FALSE(text.ends_with('\n'));
  }

  // Only the first round used this path, so entry 0 is its request.
  const auto seen = fake.server().requests_for(kGatewayPath).at(0);
  const std::string& nonce = *seen.header("x-tamsu-nonce");
  // A UUID in text form has 36 characters with hyphens at these places. The 4 at index 14 is the
  // version digit of a random UUID.
  ASSERT_EQ(nonce.size(), 36u);
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(nonce[at], '-');
  EXPECT_EQ(nonce[14], '4');
  const std::string& signature = *seen.header("x-tamsu-signature");
  // 64 signature bytes make 21 groups of three and one byte over. That is 22 groups of four
  // characters, 88 in all, and the lone last byte brings the "==".
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(signature.ends_with("=="));
  EXPECT_EQ(*seen.header("x-tamsu-install"), "install-1");
  EXPECT_EQ(*seen.header("x-tamsu-task"), "summary");
  EXPECT_EQ(*seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), nullptr);
  const auto body = *json::parse_json(seen.body);
  EXPECT_EQ(body.find("model"), nullptr);
  // Unlike a chat request through the gateway, which sends 0.2, this one carries no temperature.
  EXPECT_EQ(body.find("temperature"), nullptr);
  EXPECT_EQ(body.find("stream"), nullptr);
  EXPECT_EQ(*body.find("max_tokens"), json::JsonValue(8192));
  EXPECT_EQ(*body.find("response_format"), *json::parse_json(R"({"type":"json_object"})"));
  // Prompt, instruction and schema follow each other directly, with the schema as compact JSON.
  EXPECT_EQ(*body.find("messages")->as_list()->at(0).find("content"),
            json::JsonValue(std::string("System.") + std::string(kSchemaInstruction) +
                            R"({"type":"object"})"));
}

TEST(GatewayComplete, EveryAttemptIsSignedAnew) {
  FakeProviderServer fake;
  // Retry-After of 0 lets the client try again without a wait. The next request finds the queue
  // empty and gets the fake's normal answer.
  fake.server().enqueue(std::string(kGatewayPath),
                        Reply{.status = 429, .headers = {{"Retry-After", "0"}}});
  auto client = client_for(fake);
  ASSERT_TRUE(client->complete("s", "u", "t", object_schema()));
  const auto seen = fake.server().requests_for(kGatewayPath);
  ASSERT_EQ(seen.size(), 2u);
  // The body is written once per completion and only the signing is repeated, so the bytes match
  // while nonce and signature differ.
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_NE(*seen[0].header("x-tamsu-nonce"), *seen[1].header("x-tamsu-nonce"));
  EXPECT_NE(*seen[0].header("x-tamsu-signature"), *seen[1].header("x-tamsu-signature"));
  // The queued 429 answered the first attempt without a signature check, so only the second is
  // listed.
  EXPECT_EQ(fake.gateway_verified().size(), 1u);

  // One body built twice: the same digest, other nonces and signatures.
  const auto reg = registration();
  auto first = gateway_request(fake.base_url("/api/gateway/v1"), reg, "{}", common::real_clock());
  auto second = gateway_request(fake.base_url("/api/gateway/v1"), reg, "{}", common::real_clock());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  // Headers are picked by position, in the order gateway_request adds them: 4 is the nonce and 5
  // the signature.
  EXPECT_NE(first->headers[4].second, second->headers[4].second);
  EXPECT_NE(first->headers[5].second, second->headers[5].second);
  // A fixed digest of the two bytes {} catches any change in the hash or in the hex spelling,
  // which the service has to reproduce exactly.
  EXPECT_EQ(gateway_body_digest("{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(GatewayComplete, TheServiceRefusesWhatItCannotTrust) {
  FakeProviderServer fake;
  // A clock half a minute past the five minutes the service allows: the
  // service's clock goes on while the request is made, and both sides count
  // whole seconds, so a single second past the window can fall back inside it.
  common::FakeClock skewed(std::chrono::system_clock::now() + std::chrono::seconds(330));
  auto late = client_for(fake, "/api/gateway/v1", &skewed);
  auto refused = late->complete("s", "u", "t", object_schema());
  ASSERT_FALSE(refused);
  // The service did answer, so the error is a failure with a status, not a transport error.
  EXPECT_EQ(refused.error().kind(), summarize::ProviderError::Kind::Failed);
  EXPECT_EQ(refused.error().status(), 401);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "summary failed: the API key was rejected (unauthorized) (HTTP 401 from "
      "/api/gateway/v1/chat/completions)"))
      << refused.error().to_string();

  // The same signed request twice: the nonce is spent.
  auto request =
      gateway_request(fake.base_url("/api/gateway/v1"), registration(), "{}", common::real_clock());
  ASSERT_TRUE(request);
  // Only the arrival of a reply is asserted. A refusal is a reply too, so the second post passes
  // here and shows up in the list of refusals below.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http::post({}, *request, {}));
  // Another body under the same signature.
  request->body = "{ }";
  // A new nonce gets past the reuse check, so the signature is what fails: it still covers the old
  // nonce and the digest of "{}".
  request->headers[4].second = "6f1c1b2e-0a6b-4c3d-9e8f-0123456789ab";
  ASSERT_TRUE(http::post({}, *request, {}));
  // One entry for each refused request, in the order sent. The single timestamp entry also shows
  // that a 401 isn't tried again.
  EXPECT_EQ(fake.gateway_refusals(),
            (std::vector<std::string>{
                "timestamp more than 300 s off", "nonce reused",
                "signature does not verify over the method, path, time, nonce and body"}));
}

TEST(GatewayComplete, SetUpAndHeaderFaults) {
  // Holds only for a build that defines no gateway address; with one defined, this check and the
  // next would fail.
  EXPECT_EQ(configured_gateway_base_url(), "");
  auto none = new_gateway_client(registration());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "Tamsu Cloud isn't set up \u2014 select it in Settings \u2192 Recordings.");

  FakeProviderServer fake;
  // A line break inside a header value would end that header early and start another, so both
  // fields are tried with one.
  for (auto [install, task] : {std::pair<std::string, std::string>{"id\r\nX-Evil: 1", "summary"},
                               std::pair<std::string, std::string>{"id", "sum\nmary"}}) {
    GatewaySetup setup;
    setup.base_url = fake.base_url("/api/gateway/v1");
    auto client = new_gateway_client(registration(install, task), std::move(setup));
    // Making the client succeeds even so; the bad value is found when the request is built.
    ASSERT_TRUE(client);
    auto got = (*client)->complete("s", "u", "t", object_schema());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), summarize::ProviderError::Kind::Http);
  }
  // Neither faulty request reached the server.
  EXPECT_TRUE(fake.server().requests().empty());

  GatewaySetup plain;
  // Plain http to another computer is refused because the headers carry credentials, while the
  // fake's own address on this computer is allowed. The message names the scheme and host but
  // leaves out the path.
  plain.base_url = "http://gateway.example/api/gateway/v1";
  auto exposed = new_gateway_client(registration(), std::move(plain));
  ASSERT_TRUE(exposed);
  EXPECT_EQ((*exposed)->complete("s", "u", "t", object_schema()).error().to_string(),
            "http error: the API key is only sent over https or to this computer "
            "(http://gateway.example)");
}

}  // namespace
}  // namespace tamsu::providers_http
