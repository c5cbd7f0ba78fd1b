/*
 * Works out which AI provider a task uses and gets one whole, non-streamed answer from it.
 * `resolve_chat_provider` turns settings into a `ResolvedChatProvider`, and `complete_chat_text`
 * takes one and picks a path by its kind: OpenAI-style, Anthropic, the gateway or the built-in
 * local model. The three HTTP paths build a JSON body, post it with retries, decode the reply and
 * pull out the text. Missing setup and undecodable replies come back as config errors, failed
 * sends and failed local runs as provider errors. A reply without usable text is not an error: it
 * becomes the fixed `kNoAnswer` text.
 */
#include "tamsu/providers-http/chat_text.hpp"

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/providers-http/anthropic.hpp"
#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::providers_http {
namespace {

using records::ProviderKind;

// `LmStudio` and `Ollama` may run without a key, so they are left out; if they have one it is
// still sent. A kind whose request builder dereferences the key must be listed here.
bool needs_key(ProviderKind kind) {
  return kind == ProviderKind::Groq || kind == ProviderKind::Openai ||
         kind == ProviderKind::Anthropic;
}

AiError missing_key(ProviderKind kind) {
  return AiError::config(fmt::format("{} API key not set in the vault. Add it in {}.",
                                     records::provider_kind_text(kind), kProvidersPage));
}

// `what` opens the message, as in "chat decode: ...", and tells which reply format failed. The
// result is a config error, unlike a failed send.
std::expected<json::JsonValue, AiError> decode_chat_reply(const HttpResponse& response,
                                                          std::string_view what) {
  auto value = json::parse_json(response.body);
  if (!value) {
    return std::unexpected(
        AiError::config(fmt::format("{} decode: {}", what, value.error().to_string())));
  }
  return std::move(*value);
}

// Serves the kinds that share the chat completions format. `body` stays an editable object outside
// the send step, so that one member can be dropped and the rest sent again.
std::expected<std::string, AiError> openai_text(const ResolvedChatProvider& provider,
                                                std::string_view system,
                                                const std::vector<ChatMessage>& messages,
                                                std::string_view label, std::uint32_t max_tokens,
                                                const ChatTextSetup& setup) {
  json::JsonValue::Object body;
  body.emplace("model", provider.model);
  body.emplace("temperature", kChatTemperature);
  body.emplace("messages", build_chat_messages(system, messages, true));
  // Decided by the address, not the kind: an `Openai` provider pointed at another host gets
  // `max_tokens`.
  const bool openai_service = provider.base_url.find(kOpenAiDomain) != std::string::npos;
  body.emplace(openai_service ? "max_completion_tokens" : "max_tokens", max_tokens);
  const std::string url = chat_completions_url(provider.base_url);
  // Copies `body` on each call instead of moving it, so the second send sees the object with the
  // temperature erased. Both lambdas capture by reference and run before this function returns.
  const auto send = [&] {
    const json::JsonValue value(body);
    return post_json_with_retry(setup.http, label, [&] {
      return build_chat_completion_request(url, provider.api_key, value);
    });
  };
  auto sent = send();
  // One repeat at most. If it fails too, even for the same reason, its error replaces the first
  // and is reported below.
  if (!sent && refuses_temperature(sent.error())) {
    body.erase("temperature");
    sent = send();
  }
  if (!sent) {
    return std::unexpected(
        AiError::provider(describe_provider_failure(false, label, sent.error())));
  }
  auto reply = decode_chat_reply(*sent, "chat");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return chat_reply_text(*reply);
}

// Returns the first block of type `text` and skips other types before it: a `tool_use` block
// followed by a text block "Hi" gives "Hi".
std::string anthropic_reply_text(const json::JsonValue& reply) {
  const auto* content = reply.find("content");
  if (content == nullptr || content->as_list() == nullptr) return std::string(kNoAnswer);
  for (const auto& block : *content->as_list()) {
    const auto* type = block.find("type");
    if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "text") continue;
    const auto* text = block.find("text");
    // Stops at this block even if its text is missing or blank; later text blocks are not joined
    // or tried.
    return answer_or_none(text != nullptr ? text->as_string() : nullptr);
  }
  return std::string(kNoAnswer);
}

// The key must be set, since it is dereferenced unchecked; `complete_chat_text` makes sure of that
// before calling.
std::expected<std::string, AiError> anthropic_text(const ResolvedChatProvider& provider,
                                                   std::string_view system,
                                                   const std::vector<ChatMessage>& messages,
                                                   std::string_view label, std::uint32_t max_tokens,
                                                   const ChatTextSetup& setup) {
  json::JsonValue::Object body;
  body.emplace("model", provider.model);
  body.emplace("max_tokens", max_tokens);
  // The system prompt travels as its own member here, so the message list is built without it.
  // Passing true below would send it twice.
  body.emplace("system", system);
  body.emplace("messages", build_chat_messages(system, messages, false));
  const std::string text = json::write_json_compact(json::JsonValue(std::move(body)));
  auto sent = post_json_with_retry(setup.http, label, [&] {
    return build_anthropic_request(provider.base_url, *provider.api_key, text);
  });
  if (!sent) {
    return std::unexpected(
        AiError::provider(describe_provider_failure(false, label, sent.error())));
  }
  auto reply = decode_chat_reply(*sent, "anthropic");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return anthropic_reply_text(*reply);
}

// Sends no model name and uses the HTTP setup under `setup.gateway`, not the one the other paths
// use. `setup.gateway.clock` must not be null.
std::expected<std::string, AiError> gateway_text(const ResolvedChatProvider& provider,
                                                 std::string_view system,
                                                 const std::vector<ChatMessage>& messages,
                                                 std::string_view label, std::uint32_t max_tokens,
                                                 const ChatTextSetup& setup) {
  // Checked before anything is built, because the request builder below dereferences the
  // registration and needs the address.
  if (!provider.registration || setup.gateway.base_url.empty()) {
    return std::unexpected(AiError::config(std::string(kGatewayNotSetUp)));
  }
  json::JsonValue::Object body;
  body.emplace("messages", build_chat_messages(system, messages, true));
  body.emplace("max_tokens", max_tokens);
  body.emplace("temperature", kChatTemperature);
  const std::string text = json::write_json_compact(json::JsonValue(std::move(body)));
  // Hands over a builder instead of a finished request, so a retry can have its request made anew
  // with the clock's current time.
  auto sent = post_json_with_retry(setup.gateway.http, label, [&] {
    return gateway_request(setup.gateway.base_url, *provider.registration, text,
                           *setup.gateway.clock);
  });
  if (!sent) {
    return std::unexpected(AiError::provider(describe_provider_failure(true, label, sent.error())));
  }
  auto reply = decode_chat_reply(*sent, "chat");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return chat_reply_text(*reply);
}

}  // namespace

// Overwrites the key's bytes before the string frees them, since freeing alone would leave them in
// memory.
ResolvedChatProvider::~ResolvedChatProvider() {
  if (api_key) sealfile::wipe_string(*api_key);
}

std::expected<ResolvedChatProvider, AiError> resolve_chat_provider(
    const ResolutionInputs& inputs, std::optional<ProviderKind> kind_override,
    std::string_view task) {
  auto choice = require_ai_provider(inputs, kind_override, task);
  if (!choice) return std::unexpected(std::move(choice.error()));
  ResolvedChatProvider provider;
  provider.kind = choice->kind;
  // Set ahead of the switch because two of its branches return early and need the value too.
  provider.local_context_tokens = task_context_tokens(*choice);
  // The gateway and the local model return without a base URL, model or key, as they have no such
  // endpoint. The switch has no default, so a compiler that warns about unhandled values points
  // here when a kind is added.
  switch (choice->kind) {
    case ProviderKind::TamsuGateway:
      provider.registration = std::move(choice->registration);
      return provider;
    case ProviderKind::Local:
      provider.builtin = std::move(choice->builtin);
      return provider;
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic:
      break;
  }
  auto endpoint =
      provider_base_url(choice->kind, std::nullopt, std::nullopt,
                        choice->config ? &*choice->config : nullptr, inputs.environment);
  // Keeps just the message and reports it as a config error.
  if (!endpoint) return std::unexpected(AiError::config(endpoint.error().message));
  if (needs_key(choice->kind) && !endpoint->api_key) {
    return std::unexpected(missing_key(choice->kind));
  }
  provider.base_url = endpoint->base_url;
  provider.model = endpoint->model;
  provider.api_key = endpoint->api_key;
  return provider;
}

// Both words must appear in a 400 body. "temperature out of range" alone does not count, since
// dropping the setting is meant for models that do not take it. The words are searched for as
// plain text, so the shape of the error JSON does not matter.
bool refuses_temperature(const HttpFailure& failure) {
  const auto* status = std::get_if<StatusFailure>(&failure);
  return status != nullptr && status->status == 400 &&
         status->body.find("temperature") != std::string::npos &&
         status->body.find("unsupported_value") != std::string::npos;
}

// Puts the system prompt first and keeps the turns in their order: two turns give three entries
// with it and two without. When `with_system` is false, `system` is ignored and the caller must
// send it another way.
json::JsonValue build_chat_messages(std::string_view system,
                                    const std::vector<ChatMessage>& messages, bool with_system) {
  json::JsonValue::List list;
  list.reserve(messages.size() + 1);
  const auto message = [](std::string_view role, std::string_view content) {
    json::JsonValue::Object object;
    object.emplace("role", role);
    object.emplace("content", content);
    return json::JsonValue(std::move(object));
  };
  if (with_system) list.push_back(message("system", system));
  for (const auto& m : messages) list.push_back(message(m.role, m.content));
  return json::JsonValue(std::move(list));
}

// Null stands for content that is missing or not a string. Trimming serves the blank test alone;
// the text is returned untouched, so " x " keeps its spaces.
std::string answer_or_none(const std::string* text) {
  if (text == nullptr || common::trim_white_space(*text).empty()) return std::string(kNoAnswer);
  return *text;
}

std::string chat_reply_text(const json::JsonValue& reply) {
  const auto* choices = reply.find("choices");
  // The test for an empty list must come before `front()`, which is undefined on one. Later
  // choices are not read.
  if (choices == nullptr || choices->as_list() == nullptr || choices->as_list()->empty()) {
    return std::string(kNoAnswer);
  }
  const auto* message = choices->as_list()->front().find("message");
  const auto* content = message != nullptr ? message->find("content") : nullptr;
  return answer_or_none(content != nullptr ? content->as_string() : nullptr);
}

std::expected<std::string, AiError> complete_chat_text(const ResolvedChatProvider& provider,
                                                       std::string_view system,
                                                       const std::vector<ChatMessage>& messages,
                                                       std::string_view label,
                                                       std::uint32_t max_tokens,
                                                       const ChatTextSetup& setup) {
  // Checked here as well as in `resolve_chat_provider`, because a provider can also be filled in
  // by hand. `anthropic_text` relies on this test.
  if (needs_key(provider.kind) && !provider.api_key)
    return std::unexpected(missing_key(provider.kind));
  switch (provider.kind) {
    case ProviderKind::Anthropic:
      return anthropic_text(provider, system, messages, label, max_tokens, setup);
    case ProviderKind::TamsuGateway:
      return gateway_text(provider, system, messages, label, max_tokens, setup);
    case ProviderKind::Local: {
      // The local path dereferences `builtin`, so a missing one is reported as a model not yet
      // downloaded.
      if (!provider.builtin) {
        return std::unexpected(AiError::config(std::string(kBuiltinNotDownloadedText)));
      }
      auto text = local_chat_text(*provider.builtin, system, messages, max_tokens);
      if (!text) {
        return std::unexpected(
            AiError::provider(fmt::format("{} failed: {}", label, text.error().to_string())));
      }
      // Blank is no answer here either: a chat that kept it would send an
      // empty message, which other providers refuse, with every later turn.
      return answer_or_none(&*text);
    }
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
      break;
  }
  return openai_text(provider, system, messages, label, max_tokens, setup);
}

}  // namespace tamsu::providers_http
