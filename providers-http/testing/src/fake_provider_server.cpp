/*
 * Answers provider requests from canned values that a test can change while the server runs. The
 * routes are lambdas holding a plain pointer to one shared State, whose functions build the
 * replies; the public setters write the same State under its mutex. A gateway request first passes
 * the signature, time and nonce checks and is then answered like any chat completion. Since
 * connections call into the State, it has to outlive the server.
 */
#include "tamsu/providers-http/testing/fake_provider_server.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/ed25519.hpp"

namespace tamsu::providers_http::testing {
namespace {

using http::testing::RecordedRequest;
using http::testing::Reply;

// This path goes into the signed text whatever route the request came in on, so a client that uses
// an extra gateway path still has to sign this one.
constexpr std::string_view kSignedPath = "/api/gateway/v1/chat/completions";
// Allowed in both directions: at time 1700000000, stamps from 1699999700 to 1700000300 pass.
constexpr std::int64_t kClockSkewSecs = 300;

// The latency is handed to the server as a delay of the reply and not slept here, so callers that
// hold the State's mutex do not block others for that time.
Reply json_reply(std::string body, std::chrono::milliseconds latency) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  reply.head_delay = latency;
  return reply;
}

// A top-level `"stream": true`, found without parsing the whole body: a
// benchmark's large requests must not time the fake's reading of them.
bool asks_to_stream(const RecordedRequest& request) {
  std::string_view body = request.body;
  // Each occurrence is tried, because the first may be a value: in "x":"stream" no colon follows,
  // and the search goes on. Text quoted inside a JSON string has escaped quotes and does not
  // match.
  for (auto at = body.find("\"stream\""); at != std::string_view::npos;
       at = body.find("\"stream\"", at + 1)) {
    // 8 is the length of "stream" with its two quotes.
    auto rest = body.substr(at + 8);
    auto skip_blanks = [&] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' ||
                               rest.front() == '\t' || rest.front() == '\r')) {
        rest.remove_prefix(1);
      }
    };
    skip_blanks();
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    skip_blanks();
    if (rest.starts_with("true")) return true;
  }
  return false;
}

}  // namespace

const std::array<std::uint8_t, 32>& gateway_test_seed() {
  // Fixed bytes 0xA0 to 0xBF, so a test that signs with this seed matches the public key the State
  // derives from it.
  static const std::array<std::uint8_t, 32> seed = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return bytes;
  }();
  return seed;
}

// Shared by the test's thread and the server's connections. What can change after construction is
// read and written under the mutex, which is not recursive: a function that holds it must not call
// another that locks.
struct FakeProviderServer::State {
  mutable std::mutex mutex;
  std::optional<std::string> chat_content = "{}";
  // A vector and not a map, because the order of setting decides which marker wins.
  std::vector<std::pair<std::string, std::string>> chat_content_when;
  // While set, replaces the whole non-streamed answer, markers included.
  std::optional<std::string> chat_answer;
  std::vector<std::string> stream_pieces{"{}"};
  std::chrono::milliseconds stream_gap{0};
  std::string messages_content = R"([{"type":"tool_use","name":"t","input":{}}])";
  std::string messages_stop_reason = "tool_use";
  std::vector<std::string> models{"fake-model"};
  std::string lm_studio_models = R"({"data":[]})";
  std::chrono::milliseconds latency{0};
  // Never changes after construction, so the signature check reads it without the lock.
  std::array<std::uint8_t, 32> gateway_public_key =
      sealfile::ed25519::public_key_from_seed(gateway_test_seed());
  // Nonces of accepted requests only; they are kept as long as the fake lives.
  std::set<std::string> nonces;
  std::vector<std::string> verified;
  std::vector<std::string> refusals;

  // Picks the answer in a fixed order: streamed pieces if the body asks for them, then the raw
  // answer, then the first matching marker, then the default content. A streamed reply therefore
  // ignores the content set for plain ones.
  Reply chat(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (asks_to_stream(request)) {
      std::vector<std::string> events;
      for (const auto& piece : stream_pieces) {
        json::JsonValue::Object delta;
        delta.emplace("content", piece);
        json::JsonValue::Object choice;
        choice.emplace("index", 0);
        choice.emplace("delta", std::move(delta));
        json::JsonValue::Object event;
        event.emplace("choices", json::JsonValue::List{json::JsonValue(std::move(choice))});
        events.push_back(json::write_json_compact(json::JsonValue(std::move(event))));
      }
      events.emplace_back("[DONE]");
      Reply reply = http::testing::sse_reply(events, stream_gap);
      reply.head_delay = latency;
      return reply;
    }
    if (chat_answer) return json_reply(*chat_answer, latency);
    // Works on a copy, so a marker's text applies to this request only and the default stays in
    // place.
    std::optional<std::string> content = chat_content;
    for (const auto& [marker, text] : chat_content_when) {
      if (request.body.find(marker) == std::string::npos) continue;
      content = text;
      break;
    }
    json::JsonValue::Object message;
    message.emplace("role", "assistant");
    // A missing content is sent as JSON null, not left out.
    message.emplace("content", content ? json::JsonValue(*content) : json::JsonValue());
    json::JsonValue::Object choice;
    choice.emplace("index", 0);
    choice.emplace("message", std::move(message));
    // Always "stop" here; a test that needs another reason, such as "length", sets the raw answer.
    choice.emplace("finish_reason", "stop");
    json::JsonValue::Object answer;
    answer.emplace("id", "chatcmpl-fake");
    answer.emplace("object", "chat.completion");
    answer.emplace("choices", json::JsonValue::List{json::JsonValue(std::move(choice))});
    return json_reply(json::write_json_compact(json::JsonValue(std::move(answer))), latency);
  }

  Reply messages() {
    std::lock_guard lock(mutex);
    // The content is pasted in as it is, so a test can send a shape of its choice but must supply
    // valid JSON. The stop reason is not escaped either.
    return json_reply(fmt::format(R"({{"id":"msg_fake","type":"message","role":"assistant",)"
                                  R"("content":{},"stop_reason":"{}"}})",
                                  messages_content, messages_stop_reason),
                      latency);
  }

  Reply model_list() {
    std::lock_guard lock(mutex);
    json::JsonValue::List data;
    for (const auto& id : models) {
      json::JsonValue::Object entry;
      entry.emplace("id", id);
      entry.emplace("object", "model");
      data.emplace_back(std::move(entry));
    }
    json::JsonValue::Object list;
    list.emplace("object", "list");
    list.emplace("data", std::move(data));
    return json_reply(json::write_json_compact(json::JsonValue(std::move(list))), latency);
  }

  Reply lm_studio_list() {
    std::lock_guard lock(mutex);
    return json_reply(lm_studio_models, latency);
  }

  // Why a gateway request is refused; none when it passes.
  std::optional<std::string> gateway_refusal(const RecordedRequest& request) {
    // Must come first: the lines below dereference these headers unchecked. The first one missing,
    // in this order, is the one reported.
    for (auto name : {"x-tamsu-install", "x-tamsu-task", "x-tamsu-timestamp", "x-tamsu-nonce",
                      "x-tamsu-signature"}) {
      if (request.header(name) == nullptr) return fmt::format("missing {}", name);
    }
    const std::string& timestamp = *request.header("x-tamsu-timestamp");
    const std::string& nonce = *request.header("x-tamsu-nonce");
    auto signature = common::base64_decode(*request.header("x-tamsu-signature"));
    // An Ed25519 signature is 64 bytes long.
    if (!signature || signature->size() != 64) return std::string("malformed signature");
    // The digest is the server's own of the bytes received: a changed body
    // breaks the signature.
    const std::string canonical = fmt::format("POST\n{}\n{}\n{}\n{}", kSignedPath, timestamp, nonce,
                                              common::hex_encode(common::sha256(request.body)));
    if (!sealfile::ed25519::verify(gateway_public_key, *signature, canonical)) {
      return std::string("signature does not verify over the method, path, time, nonce and body");
    }
    std::int64_t seconds = 0;
    for (char c : timestamp) {
      // The size is tested before the multiplication, so the value stays near 10^13 at most and
      // cannot overflow, however many digits arrive.
      if (c < '0' || c > '9' || seconds > 1'000'000'000'000) return std::string("bad timestamp");
      seconds = seconds * 10 + (c - '0');
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // An empty timestamp passes the loop above with no digit read, so it is caught here by name.
    if (timestamp.empty() || seconds > now + kClockSkewSecs || seconds < now - kClockSkewSecs) {
      return std::string("timestamp more than 300 s off");
    }
    // Locked only now, as the checks above use just the request and the constant key. The lock
    // ends with this function, which lets the caller lock again.
    std::lock_guard lock(mutex);
    // Comes last, so a request refused for another reason does not use up its nonce. The insert
    // tells a repeat by returning false.
    if (!nonces.insert(nonce).second) return std::string("nonce reused");
    verified.push_back(canonical);
    return std::nullopt;
  }

  Reply gateway(const RecordedRequest& request) {
    if (auto refusal = gateway_refusal(request)) {
      {
        // The inner block releases the mutex before the reply is built.
        std::lock_guard lock(mutex);
        refusals.push_back(*refusal);
      }
      Reply reply = json_reply(
          fmt::format(R"({{"error":{}}})", json::write_json_compact(json::JsonValue(*refusal))),
          std::chrono::milliseconds(0));
      reply.status = 401;
      return reply;
    }
    // The mutex is free again at this point, which matters because chat locks it itself.
    return chat(request);
  }
};

FakeProviderServer::FakeProviderServer(FakeProviderOptions options)
    : state_(std::make_unique<State>()),
      server_(std::make_unique<http::testing::TestServer>(
          http::testing::ServerOptions{.tls = options.tls})) {
  // The routes capture this pointer and not the server object; the State sits on the heap and
  // keeps its address.
  State* state = state_.get();
  serve_chat_at(std::string(kChatPath));
  server_->route(std::string(kMessagesPath),
                 [state](const RecordedRequest&) { return state->messages(); });
  // Both lists share one handler, so set_models changes them together.
  for (auto path : {kModelsPath, kGroqModelsPath}) {
    server_->route(std::string(path),
                   [state](const RecordedRequest&) { return state->model_list(); });
  }
  server_->route(std::string(kLmStudioModelsPath),
                 [state](const RecordedRequest&) { return state->lm_studio_list(); });
  serve_gateway_at(std::string(kGatewayPath));
}

// The server goes first: its connections call into the state.
FakeProviderServer::~FakeProviderServer() { server_.reset(); }

http::testing::TestServer& FakeProviderServer::server() { return *server_; }

std::string FakeProviderServer::origin() const { return server_->origin(); }

std::string FakeProviderServer::base_url(std::string_view prefix) const {
  // Plain joining: the prefix brings its own leading slash, and a trailing one is kept, so "/v1/"
  // yields a base that ends in a slash.
  return fmt::format("{}{}", origin(), prefix);
}

void FakeProviderServer::set_chat_content(std::optional<std::string> content) {
  std::lock_guard lock(state_->mutex);
  state_->chat_content = std::move(content);
  // Without this reset an earlier raw answer would go on hiding the new content. Markers stay in
  // force and still win over it.
  state_->chat_answer.reset();
}

void FakeProviderServer::set_chat_content_when(std::string marker, std::string content) {
  std::lock_guard lock(state_->mutex);
  // Adds and never replaces: setting the same marker again has no effect, since the older entry
  // matches first.
  state_->chat_content_when.emplace_back(std::move(marker), std::move(content));
}

void FakeProviderServer::set_chat_answer(std::string raw_json) {
  std::lock_guard lock(state_->mutex);
  // Stays in force until set_chat_content is called.
  state_->chat_answer = std::move(raw_json);
}

void FakeProviderServer::set_stream_pieces(std::vector<std::string> pieces,
                                           std::chrono::milliseconds gap) {
  std::lock_guard lock(state_->mutex);
  // An empty list is allowed and streams just the closing "[DONE]".
  state_->stream_pieces = std::move(pieces);
  state_->stream_gap = gap;
}

void FakeProviderServer::set_messages_content(std::string content_json) {
  std::lock_guard lock(state_->mutex);
  state_->messages_content = std::move(content_json);
}

void FakeProviderServer::set_messages_stop_reason(std::string stop_reason) {
  std::lock_guard lock(state_->mutex);
  state_->messages_stop_reason = std::move(stop_reason);
}

void FakeProviderServer::set_models(std::vector<std::string> ids) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(ids);
}

void FakeProviderServer::set_lm_studio_models(std::string raw_json) {
  std::lock_guard lock(state_->mutex);
  state_->lm_studio_models = std::move(raw_json);
}

void FakeProviderServer::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(state_->mutex);
  // Takes effect for replies built from now on.
  state_->latency = latency;
}

// Adds a route to the same State, so every chat path gives the same answers.
void FakeProviderServer::serve_chat_at(std::string path) {
  State* state = state_.get();
  server_->route(std::move(path), [state](const RecordedRequest& r) { return state->chat(r); });
}

void FakeProviderServer::serve_gateway_at(std::string path) {
  State* state = state_.get();
  server_->route(std::move(path), [state](const RecordedRequest& r) { return state->gateway(r); });
}

std::vector<std::string> FakeProviderServer::gateway_verified() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can read it while more requests arrive.
  return state_->verified;
}

std::vector<std::string> FakeProviderServer::gateway_refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

}  // namespace tamsu::providers_http::testing
