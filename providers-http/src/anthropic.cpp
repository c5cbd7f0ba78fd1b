/*
 * Asks Anthropic's Messages endpoint for one structured result by offering a single tool, forcing
 * the model to call it, and returning that call's input. `AnthropicClient::complete` writes the
 * body once, has `post_json_with_retry` build a request around it for each attempt, and gives the
 * reply to `read_tool_use_input`. `AnthropicBackend` owns such a client and runs
 * `summarize_meeting` over it. The client keeps the key as long as it lives, since each attempt
 * needs it again.
 */
#include "tamsu/providers-http/anthropic.hpp"

#include <fmt/format.h>

#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/summarize/summary_run.hpp"

namespace tamsu::providers_http {

// Wiped before the string releases its memory, so the key isn't left readable in freed storage.
AnthropicClient::~AnthropicClient() { sealfile::wipe_string(api_key); }

std::unique_ptr<AnthropicClient> new_anthropic_client(std::string api_key, std::string base_url,
                                                      std::string model) {
  // The reply isn't streamed, so the model's whole answer has to arrive within these 180 seconds.
  return new_anthropic_client(std::move(api_key), std::move(base_url), std::move(model),
                              blocking_client(std::chrono::seconds(180)));
}

std::unique_ptr<AnthropicClient> new_anthropic_client(std::string api_key, std::string base_url,
                                                      std::string model, BlockingClient http) {
  auto client = std::make_unique<AnthropicClient>();
  client->base_url = std::move(base_url);
  client->api_key = std::move(api_key);
  client->model = std::move(model);
  client->http = std::move(http);
  return client;
}

std::string anthropic_request_body(std::string_view model, std::string_view system,
                                   std::string_view user, std::string_view tool,
                                   const json::JsonValue& schema) {
  json::Writer writer = body_writer(system, user);
  writer.begin_object();
  writer.member("model", model);
  // A reply that reaches this cap comes back with the stop reason "max_tokens", which
  // `read_tool_use_input` turns into an error.
  writer.member("max_tokens", kAnthropicMaxTokens);
  // Anthropic takes the system prompt as a top-level field, not as a message with its own role.
  writer.member("system", system);
  writer.key("tools");
  writer.begin_list();
  writer.begin_object();
  writer.member("name", tool);
  writer.member("description", "Emit the structured result.");
  writer.member("input_schema", schema);
  writer.end_object();
  writer.end_list();
  // Without a forced choice the model could answer in prose, and the reply would hold no
  // "tool_use" block to read. The name has to match the tool offered above.
  writer.key("tool_choice");
  writer.begin_object();
  writer.member("type", "tool");
  writer.member("name", tool);
  writer.end_object();
  writer.key("messages");
  writer.begin_list();
  writer.begin_object();
  writer.member("role", "user");
  writer.member("content", user);
  writer.end_object();
  writer.end_list();
  writer.end_object();
  return std::move(writer).finish().value_or(std::string());
}

std::expected<http::PostRequest, http::HttpError> build_anthropic_request(std::string_view base_url,
                                                                          std::string_view api_key,
                                                                          std::string_view body) {
  // `true` marks the request as carrying credentials, so an unfit address is refused before the
  // key is copied into a header.
  auto request = begin_request(url_with_path(base_url, "/messages"), true);
  if (!request) return request;
  // One by one: a braced list would leave copies of the key behind.
  request->headers.emplace_back("x-api-key", std::string(api_key));
  request->headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  request->headers.emplace_back("content-type", "application/json");
  // The body is copied because the caller's text has to serve a later attempt too.
  return finish_request(std::move(*request), std::string(body));
}

std::expected<json::JsonValue, summarize::ProviderError> read_tool_use_input(
    std::string_view body) {
  auto answer = decode_reply(body);
  if (!answer) return std::unexpected(answer.error());
  // A tool call stopped at the output cap holds what the model had written
  // of its input by then.
  if (const auto* stop = answer->find("stop_reason");
      stop != nullptr && *stop == json::JsonValue("max_tokens")) {
    // Reported before the content is looked at, since a cut-off call can still hold a block that
    // would pass for a finished one.
    return std::unexpected(summarize::ProviderError::parse(
        fmt::format("tool_use input ({})", summarize::ProviderError::kCutOff)));
  }
  // The one error for each shape without a usable call: no "content", a "content" that isn't a
  // list, no "tool_use" block, or such a block without "input".
  const auto missing = summarize::ProviderError::parse("no tool_use block in response");
  const auto* content = answer->find("content");
  const auto* blocks = content != nullptr ? content->as_list() : nullptr;
  if (blocks == nullptr) return std::unexpected(missing);
  // The model may put text before its call, so other blocks are skipped and the first "tool_use"
  // decides: [{"type":"text"},{"type":"tool_use","input":{"tldr":"x"}}] gives {"tldr":"x"}.
  for (const auto& block : *blocks) {
    const auto* type = block.find("type");
    if (block.as_object() == nullptr || type == nullptr || type->as_string() == nullptr ||
        *type->as_string() != "tool_use") {
      continue;
    }
    const auto* input = block.find("input");
    if (input == nullptr) return std::unexpected(missing);
    return *input;
  }
  return std::unexpected(missing);
}

std::expected<json::JsonValue, summarize::ProviderError> AnthropicClient::complete(
    std::string_view system, std::string_view user, std::string_view tool,
    const json::JsonValue& schema) {
  // Kept outside the builder, which captures it by reference: a retry sends the same text and
  // rebuilds only the request around it.
  const std::string body = anthropic_request_body(model, system, user, tool, schema);
  auto sent = post_json_with_retry(
      http, tool, [&] { return build_anthropic_request(base_url, api_key, body); });
  // The tool's name doubles as the label, so a failure reads like "emit_summary failed: ...".
  if (!sent) return std::unexpected(provider_error_of(tool, sent.error()));
  return read_tool_use_input(sent->body);
}

AnthropicBackend::AnthropicBackend(std::unique_ptr<AnthropicClient> client, std::string model)
    : client_(std::move(client)), model_(std::move(model)) {}

std::expected<records::SessionSummary, summarize::ProviderError> AnthropicBackend::summarize(
    const summarize::SummaryRequest& request, std::int64_t generated_at_unix_seconds) {
  return summarize::summarize_meeting(*client_, "anthropic", model_, request,
                                      generated_at_unix_seconds, std::nullopt,
                                      summarize::kAnthropicReplyHint);
}

std::unique_ptr<AnthropicBackend> new_anthropic_backend(std::string api_key, std::string base_url,
                                                        std::string model) {
  return new_anthropic_backend(std::move(api_key), std::move(base_url), std::move(model),
                               blocking_client(std::chrono::seconds(180)));
}

std::unique_ptr<AnthropicBackend> new_anthropic_backend(std::string api_key, std::string base_url,
                                                        std::string model, BlockingClient http) {
  // `model` is copied here, not moved, because the backend built on the next line needs it as
  // well.
  auto client =
      new_anthropic_client(std::move(api_key), std::move(base_url), model, std::move(http));
  return std::make_unique<AnthropicBackend>(std::move(client), std::move(model));
}

}  // namespace tamsu::providers_http
