// A chat answer read while the model writes it: one request with "stream"
// on to an OpenAI-compatible server or the gateway, its server-sent events
// read line by line, each piece of text handed on the moment its line is
// complete, and the whole answer returned. Questions over the library and
// the in-meeting chat show their answers through it; Anthropic and the
// built-in model answer through `complete_chat_text` instead.
//
//   auto answer = providers_http::stream_chat_completion(
//       system, messages, "Q&A", provider,
//       [&](std::string_view piece) { send_to_window(piece); }, 4096);
//
// It blocks the calling thread (a blocking-pool thread, never a runtime
// worker) until the answer is there, the rate-limit waits included.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/providers-http/chat_text.hpp"

namespace tamsu::providers_http {

// What one "data:" line of the stream means.
struct StreamDataEvent {
  enum class Kind : std::uint8_t { Done, Token, Error, Ignore };
  Kind kind = Kind::Ignore;
  // The piece of a Token, the message of an Error.
  std::string text;
  bool operator==(const StreamDataEvent&) const = default;
};

// The payload is what follows "data:" on its line.
StreamDataEvent parse_stream_data(std::string_view payload);

// "text/event-stream" anywhere in the value, case as written.
bool is_event_stream(std::string_view content_type);

// Removes `temperature` when present.
void drop_temperature_field(json::JsonValue::Object& body);

// Receives each piece in order; it must not block on the interface.
using StreamSink = std::function<void(std::string_view piece)>;

// The clients of one streamed answer; tests point them at a server of
// their own and give the waits a fake sleeper.
struct ChatStreamSetup {
  // 300 s a request, the streamed body included; no reply cap (a stream
  // is read line by line, never held whole).
  BlockingClient http = stream_http_client();
  std::string gateway_base_url = std::string(configured_gateway_base_url());
  const common::Clock* clock = &common::real_clock();

  static BlockingClient stream_http_client();
};

// For the OpenAI-compatible kinds and the gateway; "anthropic" and "local"
// fail with Config "{kind} does not support streaming" before any request.
// A 400 naming "temperature" and "unsupported_value" is sent once more
// without the temperature; a 429 is waited out three times (Retry-After,
// else 2, 4, 8 s). A reply that is not a stream is read as one JSON answer
// and handed on as one piece. A stream whose body ends before "[DONE]"
// gives the pieces received. An answer of white space alone reads
// "(no answer)", handed on as a piece.
// Pieces already handed on stay so when the call then fails.
[[nodiscard]] std::expected<std::string, AiError> stream_chat_completion(
    std::string_view system, const std::vector<ChatMessage>& messages, std::string_view label,
    const ResolvedChatProvider& provider, const StreamSink& sink, std::uint32_t max_tokens,
    const ChatStreamSetup& setup = {});

}  // namespace tamsu::providers_http
