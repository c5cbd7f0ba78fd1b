#include "tamsu/providers-http/chat_stream.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"

namespace tamsu::providers_http {
namespace {

using records::ProviderKind;

constexpr std::string_view kTarget = "tamsu::providers_http::stream";

// A stream has no length to refuse up front and may run for minutes, so its
// pieces are capped as they arrive: a line that never ends, or an answer
// past what a whole reply may hold, ends it.
constexpr std::size_t kStreamLineCap = std::size_t{1} << 20;
constexpr std::string_view kLineTooLong = "stream read: a line of the answer is longer than 1 MiB";
constexpr std::string_view kAnswerTooLong = "stream read: the answer is longer than 4 MiB";

bool is_success_status(long status) { return status >= 200 && status <= 299; }

// A header value that holds only visible text; anything else is read as no
// content type at all.
bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// The lines of an event stream as they complete. A line ends at a line
// feed, a carriage return or the two together, as event streams allow; the
// pair may arrive split between two blocks. Neither byte occurs inside a
// multi-byte character, so a character split between two blocks is decoded
// whole.
class StreamReader {
 public:
  explicit StreamReader(const StreamSink& sink) : sink_(sink) {}

  // False once the stream has ended ("[DONE]") or failed.
  bool feed(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
    after_cr_ = false;
    pending_.append(bytes);
    // A byte-order mark before the first line is no part of it (event
    // streams allow one); its bytes may arrive in more than one block.
    if (at_start_) {
      if (pending_.size() < kUtf8Bom.size() && kUtf8Bom.starts_with(pending_)) return true;
      if (pending_.starts_with(kUtf8Bom)) pending_.erase(0, kUtf8Bom.size());
      at_start_ = false;
    }
    std::size_t start = 0;
    for (auto end = pending_.find_first_of("\r\n", start); end != std::string::npos;
         end = pending_.find_first_of("\r\n", start)) {
      std::string_view line(pending_.data() + start, end - start);
      start = end + 1;
      if (pending_[end] == '\r') {
        if (start == pending_.size()) {
          after_cr_ = true;
        } else if (pending_[start] == '\n') {
          ++start;
        }
      }
      if (line.size() > kStreamLineCap) return fail(kLineTooLong);
      if (!take_line(line)) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() > kStreamLineCap) return fail(kLineTooLong);
    return true;
  }

  bool done() const { return done_; }
  const std::optional<std::string>& error() const { return error_; }
  std::string take_answer() { return std::move(answer_); }

 private:
  bool take_line(std::string_view line) {
    if (line.size() < 5 || !line.starts_with("data:")) return true;
    const std::string text = common::utf8_lossy(line.substr(5));
    StreamDataEvent event = parse_stream_data(text);
    switch (event.kind) {
      case StreamDataEvent::Kind::Done:
        done_ = true;
        return false;
      case StreamDataEvent::Kind::Token:
        if (answer_.size() + event.text.size() > kReplyCap) {
          error_ = std::string(kAnswerTooLong);
          return false;
        }
        sink_(event.text);
        answer_ += event.text;
        return true;
      case StreamDataEvent::Kind::Error:
        error_ = std::move(event.text);
        return false;
      case StreamDataEvent::Kind::Ignore:
        return true;
    }
    return true;
  }

  bool fail(std::string_view why) {
    error_ = std::string(why);
    pending_.clear();
    return false;
  }

  const StreamSink& sink_;
  std::string pending_;
  std::string answer_;
  bool done_ = false;
  bool after_cr_ = false;
  bool at_start_ = true;
  std::optional<std::string> error_;
};

// What one pass ended with: a streamed or JSON answer, or the failure.
struct PassOutcome {
  std::optional<std::expected<std::string, AiError>> answer;
  std::optional<HttpFailure> failure;
};

using Builder = std::function<std::expected<http::PostRequest, http::HttpError>()>;

// One exchange: a success is read here (streamed, or whole as JSON), an
// unsuccessful answer only as far as its excerpt.
struct Exchanged {
  long status = 0;
  http::Headers headers;
  std::string body;
  std::optional<std::expected<std::string, AiError>> answer;
  // A successful JSON reply that is an error object; `body` holds its
  // message.
  bool error_reply = false;
};

std::expected<Exchanged, http::HttpError> exchange(const ChatStreamSetup& setup,
                                                   const http::PostRequest& request,
                                                   const StreamSink& sink) {
  Exchanged out;
  std::optional<StreamReader> stream;
  bool head_seen = false;
  bool stop_reading = false;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    out.status = head.status;
    out.headers = head.headers;
    const std::string* type = head.header("content-type");
    if (is_success_status(head.status) && type != nullptr && is_visible_text(*type) &&
        is_event_stream(*type)) {
      stream.emplace(sink);
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
    if (stream) {
      if (!stream->feed(bytes)) stop_reading = true;
      return !stop_reading;
    }
    if (is_success_status(out.status)) {
      if (out.body.size() + bytes.size() > kReplyCap) return false;
      out.body.append(bytes);
      return true;
    }
    out.body.append(bytes.substr(0, kExcerptReadBytes - out.body.size()));
    return out.body.size() < kExcerptReadBytes;
  };
  handlers.should_cancel = setup.http.cancelled;
  auto sent = http::post(options_for(setup.http.options, request.url), request, handlers);
  if (!head_seen) {
    if (sent) return out;
    return std::unexpected(sent.error());
  }
  if (!is_success_status(out.status)) {
    // An excerpt that broke off is no excerpt: the status says enough.
    if (!sent && out.body.size() < kExcerptReadBytes) out.body.clear();
    return out;
  }
  if (stream) {
    if (stream->error()) {
      // An error event's message may echo the request, key and all.
      out.answer =
          std::unexpected(AiError::provider(refusal_text(*stream->error(), request.headers)));
    } else if (!sent && !stop_reading) {
      out.answer = std::unexpected(
          AiError::provider(fmt::format("stream read: {}", client_error_text(sent.error()))));
    } else {
      // The end of the body, or "[DONE]": an unfinished last line is not
      // part of the answer.
      std::string answer = stream->take_answer();
      std::string kept = answer_or_none(&answer);
      if (kept != answer) sink(kept);
      out.answer = std::move(kept);
    }
    return out;
  }
  if (!sent) {
    out.answer = std::unexpected(
        AiError::config(fmt::format("chat decode: {}", client_error_text(sent.error()))));
    return out;
  }
  const std::string_view json_text = without_utf8_bom(out.body);
  if (auto message = reply_error_message(json_text)) {
    out.body = std::move(*message);
    out.error_reply = true;
    return out;
  }
  auto value = json::parse_json(json_text);
  if (!value) {
    out.answer =
        std::unexpected(AiError::config(fmt::format("chat decode: {}", value.error().to_string())));
    return out;
  }
  std::string text = chat_reply_text(*value);
  sink(text);
  out.answer = std::move(text);
  return out;
}

// Up to four sends, each built anew (a gateway request signs afresh), with
// the rate-limit waits between them.
PassOutcome send_pass(const ChatStreamSetup& setup, std::string_view label, const Builder& build,
                      const StreamSink& sink) {
  for (int attempt = 1;; ++attempt) {
    auto request = build();
    if (!request) return {std::nullopt, TransportFailure{std::move(request.error())}};
    auto exchanged = exchange(setup, *request, sink);
    const std::string url = request->url;
    if (exchanged && (!is_success_status(exchanged->status) || exchanged->error_reply)) {
      exchanged->body = refusal_text(exchanged->body, request->headers);
    }
    wipe_request(*request);
    if (!exchanged) return {std::nullopt, TransportFailure{std::move(exchanged.error())}};
    TAMSU_DEBUG(kTarget, "http {}: {} {} -> {}", label, "POST", http::url_origin(url),
                exchanged->status);
    if (exchanged->answer) return {std::move(exchanged->answer), std::nullopt};
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(exchanged->status, 0, 65535));
    if (status == 429 && attempt < kMostRateLimitedSends) {
      HttpResponse response{status, exchanged->headers, {}};
      const std::uint64_t doubling = std::uint64_t{1} << attempt;
      const std::uint64_t wait =
          std::min(retry_after_secs(response).value_or(doubling), kLongestRateLimitWaitSecs);
      TAMSU_WARN(kTarget, "chat rate limited (429): waiting {}s then retry ({}/{})", wait, attempt,
                 kMostRateLimitedSends);
      if (!wait_out_rate_limit(setup.http, std::chrono::seconds(wait)))
        return {std::nullopt, TransportFailure{cancelled_request()}};
      continue;
    }
    return {std::nullopt, StatusFailure{url_path(url), std::move(exchanged->body), status}};
  }
}

}  // namespace

BlockingClient ChatStreamSetup::stream_http_client() {
  BlockingClient client = blocking_client(std::chrono::seconds(300));
  client.options.max_body_bytes.reset();
  return client;
}

StreamDataEvent parse_stream_data(std::string_view payload) {
  const std::string_view text = common::trim_white_space(payload);
  if (text.empty()) return {};
  if (text == "[DONE]") return {StreamDataEvent::Kind::Done, {}};
  auto value = json::parse_json(text);
  if (!value || value->as_object() == nullptr) return {};
  if (const auto* error = value->find("error")) {
    const auto* message = error->as_object() != nullptr ? error->find("message") : nullptr;
    if (message != nullptr && message->as_string() != nullptr) {
      return {StreamDataEvent::Kind::Error, *message->as_string()};
    }
    return {StreamDataEvent::Kind::Error, "stream error"};
  }
  const auto* choices = value->find("choices");
  if (choices == nullptr || choices->as_list() == nullptr || choices->as_list()->empty()) return {};
  const auto& first = choices->as_list()->front();
  const auto* delta = first.as_object() != nullptr ? first.find("delta") : nullptr;
  const auto* content =
      delta != nullptr && delta->as_object() != nullptr ? delta->find("content") : nullptr;
  if (content == nullptr || content->as_string() == nullptr || content->as_string()->empty()) {
    return {};
  }
  return {StreamDataEvent::Kind::Token, *content->as_string()};
}

bool is_event_stream(std::string_view content_type) {
  return content_type.find("text/event-stream") != std::string_view::npos;
}

void drop_temperature_field(json::JsonValue::Object& body) { body.erase("temperature"); }

std::expected<std::string, AiError> stream_chat_completion(
    std::string_view system, const std::vector<ChatMessage>& messages, std::string_view label,
    const ResolvedChatProvider& provider, const StreamSink& sink, std::uint32_t max_tokens,
    const ChatStreamSetup& setup) {
  const bool gateway = provider.kind == ProviderKind::TamsuGateway;
  switch (provider.kind) {
    case ProviderKind::Anthropic:
    case ProviderKind::Local:
      return std::unexpected(AiError::config(fmt::format(
          "{} does not support streaming", records::provider_kind_text(provider.kind))));
    case ProviderKind::TamsuGateway:
      if (!provider.registration || setup.gateway_base_url.empty()) {
        return std::unexpected(AiError::config(std::string(kGatewayNotSetUp)));
      }
      break;
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
      break;
  }
  json::JsonValue::Object body;
  body.emplace("messages", build_chat_messages(system, messages, true));
  body.emplace("stream", true);
  body.emplace("temperature", kChatTemperature);
  if (gateway) {
    body.emplace("max_tokens", max_tokens);
  } else {
    body.emplace("model", provider.model);
    const bool openai_service = provider.base_url.find(kOpenAiDomain) != std::string::npos;
    body.emplace(openai_service ? "max_completion_tokens" : "max_tokens", max_tokens);
  }
  const std::string url = chat_completions_url(provider.base_url);
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) drop_temperature_field(body);
    const std::string text = json::write_json_compact(json::JsonValue(body));
    const Builder build = [&]() -> std::expected<http::PostRequest, http::HttpError> {
      if (gateway) {
        return gateway_request(setup.gateway_base_url, *provider.registration, text, *setup.clock);
      }
      return build_chat_completion_request_text(url, provider.api_key, text);
    };
    PassOutcome outcome = send_pass(setup, label, build, sink);
    if (outcome.answer) return std::move(*outcome.answer);
    if (pass == 1 && refuses_temperature(*outcome.failure)) continue;
    return std::unexpected(
        AiError::provider(describe_provider_failure(gateway, label, *outcome.failure)));
  }
  return std::unexpected(AiError::provider(std::string(label) + " failed"));
}

}  // namespace tamsu::providers_http
