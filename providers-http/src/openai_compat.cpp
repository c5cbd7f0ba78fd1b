#include "tamsu/providers-http/openai_compat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/summarize/summary_run.hpp"

namespace tamsu::providers_http {
namespace {

constexpr std::uint32_t kLeastOutputCap = 1536;

void write_message(json::Writer& writer, std::string_view role, std::string_view content) {
  writer.begin_object();
  writer.member("role", role);
  writer.member("content", content);
  writer.end_object();
}

}  // namespace

std::string schema_system_text(std::string_view system, const json::JsonValue& schema) {
  return fmt::format("{}{}{}", system, kSchemaInstruction, json::write_json_compact(schema));
}

std::uint32_t output_cap_for_context(std::uint32_t context_tokens) {
  return std::min(std::max(context_tokens / 4, kLeastOutputCap), kDefaultOutputCap);
}

OpenAiCompatClient::~OpenAiCompatClient() {
  if (api_key) sealfile::wipe_string(*api_key);
}

std::unique_ptr<OpenAiCompatClient> new_openai_compat_client(std::optional<std::string> api_key,
                                                             std::string base_url,
                                                             std::string model, bool lm_studio) {
  return new_openai_compat_client(std::move(api_key), std::move(base_url), std::move(model),
                                  lm_studio, blocking_client(std::chrono::seconds(180)));
}

std::unique_ptr<OpenAiCompatClient> new_openai_compat_client(std::optional<std::string> api_key,
                                                             std::string base_url,
                                                             std::string model, bool lm_studio,
                                                             BlockingClient http) {
  auto client = std::make_unique<OpenAiCompatClient>();
  client->base_url = std::move(base_url);
  client->model = std::move(model);
  client->api_key = std::move(api_key);
  client->http = std::move(http);
  client->is_lm_studio = lm_studio;
  return client;
}

json::Writer body_writer(std::string_view system, std::string_view user) {
  const std::size_t texts = system.size() + user.size();
  // Escapes (quotes, line feeds) add a little; the schema and the members
  // fit in the rest.
  return json::Writer(json::WriterOptions{json::Layout::Compact, false, texts + texts / 8 + 4096});
}

std::string openai_request_body(const OpenAiCompatClient& client, std::string_view system,
                                std::string_view user, std::string_view tool,
                                const json::JsonValue& schema) {
  json::Writer writer = body_writer(system, user);
  writer.begin_object();
  writer.member("model", client.model);
  writer.key("messages");
  writer.begin_list();
  write_message(writer, "system", schema_system_text(system, schema));
  write_message(writer, "user", user);
  writer.end_list();
  writer.key("response_format");
  writer.begin_object();
  if (client.is_lm_studio) {
    writer.member("type", "json_schema");
    writer.key("json_schema");
    writer.begin_object();
    writer.member("name", tool);
    writer.member("strict", false);
    writer.member("schema", schema);
    writer.end_object();
  } else {
    writer.member("type", "json_object");
  }
  writer.end_object();
  const bool openai_service = client.base_url.find(kOpenAiDomain) != std::string::npos;
  writer.member(openai_service ? "max_completion_tokens" : "max_tokens", client.max_tokens);
  writer.end_object();
  // Only well-formed calls above: a writer error cannot happen.
  return std::move(writer).finish().value_or(std::string());
}

std::expected<http::PostRequest, http::HttpError> build_openai_request(
    const OpenAiCompatClient& client, std::string_view body) {
  return build_chat_completion_request_text(chat_completions_url(client.base_url), client.api_key,
                                            body);
}

std::expected<json::JsonValue, summarize::ProviderError> read_chat_completion_object(
    std::string_view body) {
  auto answer = decode_reply(body);
  if (!answer) return std::unexpected(answer.error());
  const std::string* content = nullptr;
  bool cut_off = false;
  if (const auto* choices = answer->find("choices"); choices != nullptr) {
    if (const auto* list = choices->as_list(); list != nullptr && !list->empty()) {
      if (const auto* msg = list->front().find("message"); msg != nullptr) {
        if (const auto* text = msg->find("content"); text != nullptr) content = text->as_string();
      }
      const auto* finish = list->front().find("finish_reason");
      cut_off = finish != nullptr && *finish == json::JsonValue("length");
    }
  }
  if (content == nullptr) {
    return std::unexpected(summarize::ProviderError::parse("no choices[0].message.content"));
  }
  auto value = json::parse_json(*content);
  if (!value) {
    std::string description = fmt::format("content json: {}", value.error().to_string());
    if (cut_off) description += fmt::format(" ({})", summarize::ProviderError::kCutOff);
    return std::unexpected(summarize::ProviderError::parse(std::move(description)));
  }
  return std::move(*value);
}

std::expected<json::JsonValue, summarize::ProviderError> OpenAiCompatClient::complete(
    std::string_view system, std::string_view user, std::string_view tool,
    const json::JsonValue& schema) {
  const std::string body = openai_request_body(*this, system, user, tool, schema);
  auto sent = post_json_with_retry(http, tool, [&] { return build_openai_request(*this, body); });
  if (!sent) return std::unexpected(provider_error_of(tool, sent.error()));
  return read_chat_completion_object(sent->body);
}

ChatCompletionsBackend::ChatCompletionsBackend(std::string model,
                                               std::optional<std::uint32_t> context_tokens,
                                               std::unique_ptr<summarize::ChatTransport> transport,
                                               std::string provider)
    : model_(std::move(model)),
      context_tokens_(context_tokens),
      transport_(std::move(transport)),
      provider_(std::move(provider)) {}

std::expected<records::SessionSummary, summarize::ProviderError> ChatCompletionsBackend::summarize(
    const summarize::SummaryRequest& request, std::int64_t generated_at_unix_seconds) {
  return summarize::summarize_meeting(*transport_, provider_, model_, request,
                                      generated_at_unix_seconds, context_tokens_,
                                      summarize::kJsonOnlyReplyHint);
}

std::unique_ptr<ChatCompletionsBackend> new_chat_completions_backend(
    std::string provider, std::string base_url, std::optional<std::string> api_key,
    std::string model, std::optional<std::uint32_t> context_tokens) {
  return new_chat_completions_backend(std::move(provider), std::move(base_url), std::move(api_key),
                                      std::move(model), context_tokens,
                                      blocking_client(std::chrono::seconds(180)));
}

std::unique_ptr<ChatCompletionsBackend> new_chat_completions_backend(
    std::string provider, std::string base_url, std::optional<std::string> api_key,
    std::string model, std::optional<std::uint32_t> context_tokens, BlockingClient http) {
  auto client = new_openai_compat_client(std::move(api_key), std::move(base_url), model,
                                         provider == "lm_studio", std::move(http));
  if (context_tokens) client->max_tokens = output_cap_for_context(*context_tokens);
  return std::make_unique<ChatCompletionsBackend>(std::move(model), context_tokens,
                                                  std::move(client), std::move(provider));
}

}  // namespace tamsu::providers_http
