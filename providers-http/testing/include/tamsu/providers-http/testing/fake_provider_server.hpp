// A language-model provider on 127.0.0.1 for tests: OpenAI-style chat
// completions (a JSON answer, or server-sent events when the body asks for
// "stream"), Anthropic messages, the model lists, LM Studio's own list and
// the gateway, whose signed requests it checks as the service does. It runs
// on the HTTP test server, so a test can queue faults (a 429, a slow head, a
// cut) on any route and read every request back.
//
//   providers_http::testing::FakeProviderServer fake;          // plain HTTP
//   fake.set_chat_content(R"({"summary":"ok"})");
//   auto client = new_openai_compat_client(std::nullopt, fake.base_url(), "m", false);
//   fake.server().enqueue(kChatPath, {.status = 429, .headers = {{"Retry-After", "0"}}});
//   auto seen = fake.server().requests_for(kChatPath);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/http/testing/test_server.hpp"

namespace tamsu::providers_http::testing {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kModelsPath = "/v1/models";
// Groq's list: its API lives under "/openai/v1".
inline constexpr std::string_view kGroqModelsPath = "/openai/v1/models";
inline constexpr std::string_view kLmStudioModelsPath = "/api/v0/models";
inline constexpr std::string_view kGatewayPath = "/api/gateway/v1/chat/completions";

// The installation key the gateway route trusts (an Ed25519 seed).
const std::array<std::uint8_t, 32>& gateway_test_seed();

struct FakeProviderOptions {
  bool tls = false;
};

class FakeProviderServer {
 public:
  explicit FakeProviderServer(FakeProviderOptions options = {});
  ~FakeProviderServer();
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  http::testing::TestServer& server();
  // "http://127.0.0.1:{port}" (https with TLS).
  std::string origin() const;
  // The origin and a prefix: "/v1" by default; the gateway's is
  // "/api/gateway/v1".
  std::string base_url(std::string_view prefix = "/v1") const;

  // The text in choices[0].message.content (none: null); "{}" at first.
  void set_chat_content(std::optional<std::string> content);
  // The content of the completions whose request body holds `marker` (a
  // tool's name, say); the first marker set that matches wins over the
  // content above.
  void set_chat_content_when(std::string marker, std::string content);
  // The whole answer of a chat completion, instead of one made of the
  // content.
  void set_chat_answer(std::string raw_json);
  // The deltas a streamed answer sends, one event each, then "[DONE]".
  void set_stream_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
  // The "content" array of a messages answer.
  void set_messages_content(std::string content_json);
  // Its "stop_reason" ("tool_use" unless set).
  void set_messages_stop_reason(std::string stop_reason);
  // The ids of both model lists.
  void set_models(std::vector<std::string> ids);
  // The whole answer of LM Studio's list.
  void set_lm_studio_models(std::string raw_json);
  // Every route waits this long before its head.
  void set_latency(std::chrono::milliseconds latency);

  // Chat completions also at `path` (a prefix that holds the OpenAI
  // service's domain, say).
  void serve_chat_at(std::string path);
  // The gateway's checks and answer also at `path`.
  void serve_gateway_at(std::string path);

  // Canonical texts of the gateway requests whose signature verified.
  std::vector<std::string> gateway_verified() const;
  // The reasons gateway requests were refused with 401, in order.
  std::vector<std::string> gateway_refusals() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace tamsu::providers_http::testing
