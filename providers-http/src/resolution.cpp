/*
 * Turns a choice of AI provider into something that can be called. resolve_ai_backend settles the
 * kind and gathers what that kind needs (built-in model, stored config or gateway registration)
 * into an AiBackendChoice, and build_chat_transport then turns those pieces into a ChatTransport;
 * resolve_task_transport runs both steps for one task. build_summary_backend makes the summarizing
 * counterpart from the same pieces, while ai_readiness only reports whether a provider looks
 * usable and builds nothing. Failures travel as AiError values, and key copies held here are wiped
 * once they are no longer needed.
 */
#include "tamsu/providers-http/resolution.hpp"

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/providers-http/anthropic.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::providers_http {
namespace {

using records::ProviderKind;

constexpr std::string_view kStillDownloading = "Tamsu's model is still downloading.";

// Every setup problem found in this code goes through here, so callers see one error category
// whether the key, the endpoint or the gateway is at fault.
AiError config_error(std::string text) { return AiError::config(std::move(text)); }

// The installation's signing key: exactly 32 bytes of strict Base64.
std::optional<sealfile::SecretKey32> signing_key_of(const std::string& text) {
  // Text that does not decode gives nullopt, the same result as an absent key, so the caller has
  // one case to handle.
  auto bytes = common::base64_decode(text);
  if (!bytes) return std::nullopt;
  auto key = sealfile::SecretKey32::from_bytes(*bytes);
  // The decoded bytes are a second plain copy of the secret, so they are cleared as soon as
  // from_bytes has run, whether or not it accepted them.
  sealfile::wipe_bytes(bytes->data(), bytes->size());
  return key;
}

// A configured context length, 0 counting as none.
std::optional<std::uint32_t> configured_context(const records::ProviderConfig* config) {
  // Three cases collapse into nullopt: no config at all, no value stored, and a stored 0. A stored
  // 8192 comes back as 8192, and each caller picks its own fallback for the rest.
  if (config == nullptr || !config->context_tokens || *config->context_tokens == 0) {
    return std::nullopt;
  }
  return config->context_tokens;
}

// Wraps provider_base_url so that its error becomes an AiError. A missing API key is not a failure
// here; keyed_endpoint adds that check.
std::expected<ProviderEndpoint, AiError> open_endpoint(
    ProviderKind kind, const std::optional<std::string>& model_override,
    const std::optional<std::string>& base_url_override, const records::ProviderConfig* config,
    const EnvironmentLookup& environment) {
  auto endpoint = provider_base_url(kind, model_override, base_url_override, config, environment);
  if (!endpoint) return std::unexpected(config_error(endpoint.error().message));
  return std::move(*endpoint);
}

// The endpoint of a cloud service, which cannot work without its key.
std::expected<ProviderEndpoint, AiError> keyed_endpoint(
    ProviderKind kind, const std::optional<std::string>& model_override,
    const std::optional<std::string>& base_url_override, const records::ProviderConfig* config,
    const EnvironmentLookup& environment) {
  auto endpoint = open_endpoint(kind, model_override, base_url_override, config, environment);
  // Past this check a returned endpoint always holds a key, which is what lets
  // build_summary_backend dereference api_key without testing it again.
  if (endpoint && !endpoint->api_key) {
    const auto defaults = provider_defaults(records::provider_kind_text(kind));
    // The message names the environment variable from the provider's defaults, or leaves the name
    // blank when there are no defaults for this kind.
    return std::unexpected(config_error(
        fmt::format("{} not set and no vault entry", defaults ? defaults->key_variable : "")));
  }
  return endpoint;
}

// The HTTP client of a cloud or local server's transport: 180 s a request,
// stopped with the job.
BlockingClient job_client(const ClientSetup& setup) {
  BlockingClient client = blocking_client(std::chrono::seconds(180));
  // Copied rather than moved because setup is const and may serve further clients.
  client.cancelled = setup.cancelled;
  return client;
}

std::expected<std::unique_ptr<GatewayClient>, AiError> gateway_client(
    const GatewayRegistration* registration, const ClientSetup& setup) {
  // The registration is borrowed and may be null, which means the gateway was never set up. It is
  // cloned below, so the caller's copy stays usable for another client.
  if (registration == nullptr) return std::unexpected(config_error(std::string(kGatewayNotSetUp)));
  GatewaySetup gateway = setup.gateway;
  // Only a callback that is set replaces the one in the gateway's own HTTP settings; assigning an
  // empty one would erase whatever was configured there.
  if (setup.cancelled) gateway.http.cancelled = setup.cancelled;
  auto client = new_gateway_client(registration->clone(), gateway);
  if (!client) return std::unexpected(config_error(client.error().message));
  return std::move(*client);
}

}  // namespace

// The config holds a plain copy of the vault's API key, so the choice clears it when it goes out
// of scope. Moving the key elsewhere passes that duty to the new holder.
AiBackendChoice::~AiBackendChoice() {
  if (config && config->api_key) sealfile::wipe_string(*config->api_key);
}

// Has three outcomes: an error, an empty optional when no provider is selected, and a filled
// choice. Callers must test both layers before using the choice.
std::expected<std::optional<AiBackendChoice>, AiError> resolve_ai_backend(
    const ResolutionInputs& inputs, std::optional<ProviderKind> requested, std::string_view task) {
  std::optional<ProviderKind> kind = requested;
  // An explicit request wins, and the stored selection is consulted only without one.
  if (!kind && inputs.selected_kind) kind = inputs.selected_kind();
  if (!kind) return std::optional<AiBackendChoice>();

  AiBackendChoice choice;
  choice.kind = *kind;
  // The built-in model returns before read_keys is called, so it needs neither an API key nor an
  // open vault at this point.
  if (*kind == ProviderKind::Local) {
    if (!inputs.builtin_verdict) {
      return std::unexpected(config_error(std::string(kBuiltinNotDownloadedText)));
    }
    auto model = inputs.builtin_verdict();
    // The verdict's own error is passed on unchanged, so the caller learns its specific reason.
    if (!model) return std::unexpected(std::move(model.error()));
    choice.builtin = std::move(*model);
    return std::optional<AiBackendChoice>(std::move(choice));
  }

  std::string signing_text;
  // The decrypted keys are reached only inside the callback, so whatever is needed later is copied
  // out there. A missing reader and a reader that returns false both count as a locked vault.
  const bool open = inputs.read_keys && inputs.read_keys([&](const records::DecryptedKeys& keys) {
    // No stored entry is not an error: config stays empty, and the endpoint lookup later works
    // from the environment and its other inputs.
    if (auto found = keys.providers.find(*kind); found != keys.providers.end()) {
      choice.config = clone_provider_config(found->second);
    }
    if (*kind != ProviderKind::TamsuGateway) return;
    // An absent member and one that is not a string both leave signing_text empty, and the check
    // after the callback decides what that means.
    if (auto member = keys.other_members.find("install_privkey");
        member != keys.other_members.end() && member->second.as_string() != nullptr) {
      signing_text = *member->second.as_string();
    }
  });
  if (!open) return std::unexpected(AiError::vault_locked());

  if (*kind == ProviderKind::TamsuGateway) {
    auto key = signing_key_of(signing_text);
    // Wiped before the checks below, so the early return for an incomplete setup does not leave
    // the key text behind.
    sealfile::wipe_string(signing_text);
    auto install_id = inputs.install_id ? inputs.install_id() : std::nullopt;
    // The gateway needs all of its parts: a valid key, a non-empty install id and a base URL.
    // Lacking any one gives the same "not set up" error.
    if (!key || !install_id || install_id->empty() || inputs.gateway_base_url.empty()) {
      return std::unexpected(config_error(std::string(kGatewayNotSetUp)));
    }
    // The task name is stored in the registration, so a gateway choice belongs to the task it was
    // resolved for.
    choice.registration =
        GatewayRegistration{std::move(*install_id), std::string(task), std::move(*key)};
  }
  return std::optional<AiBackendChoice>(std::move(choice));
}

std::expected<AiBackendChoice, AiError> require_ai_provider(const ResolutionInputs& inputs,
                                                            std::optional<ProviderKind> requested,
                                                            std::string_view task) {
  auto choice = resolve_ai_backend(inputs, requested, task);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // Turns the empty result, which resolve_ai_backend treats as normal, into an error for callers
  // that cannot go on without a provider.
  if (!*choice) return std::unexpected(config_error(std::string(kNoProviderText)));
  return std::move(**choice);
}

std::string_view readiness_state_text(ReadinessState state) {
  // There is no default case, so compilers can warn when a new state is added without a text. The
  // return after the switch covers values outside the enumeration.
  switch (state) {
    case ReadinessState::None:
      return "None";
    case ReadinessState::Unsupported:
      return "Unsupported";
    case ReadinessState::Missing:
      return "Missing";
    case ReadinessState::Configured:
      return "Configured";
    case ReadinessState::Installing:
      return "Installing";
    case ReadinessState::VaultLocked:
      return "VaultLocked";
  }
  return "None";
}

// Checks run from general to specific: selection, then vault, then the provider itself. The first
// that fails supplies the state and the reason shown; a null keys pointer stands for a locked
// vault.
AiReadiness ai_readiness(std::optional<ProviderKind> selected, const records::DecryptedKeys* keys,
                         bool builtin_downloaded, bool builtin_unsupported, bool builtin_installing,
                         const EnvironmentLookup& environment, std::string_view gateway_base_url) {
  const auto ready = [](ReadinessState state, std::optional<std::string_view> reason,
                        std::optional<ProviderKind> kind) {
    return AiReadiness{state, reason ? std::optional<std::string>(*reason) : std::nullopt, kind};
  };
  // A gateway without a base URL counts as no selection, so the answer becomes None or Installing
  // rather than a gateway state.
  if (selected == ProviderKind::TamsuGateway && gateway_base_url.empty()) selected.reset();
  if (!selected) {
    // With nothing selected, a running download is reported under the Local kind, but only while
    // the vault is open. Otherwise the advice to pick a provider is given.
    if (keys != nullptr && builtin_installing) {
      return ready(ReadinessState::Installing, kStillDownloading, ProviderKind::Local);
    }
    return ready(ReadinessState::None,
                 "No AI provider selected. Set one up in Settings \u2192 Providers \u2014 or use "
                 "the Copy buttons to paste into an LLM yourself.",
                 std::nullopt);
  }
  // This comes before the switch, so even a downloaded built-in model reports VaultLocked while
  // keys is null.
  if (keys == nullptr)
    return ready(ReadinessState::VaultLocked, "Unlock the vault to use AI.", selected);
  switch (*selected) {
    case ProviderKind::Local:
      // Order matters: unsupported outranks a finished download, and a finished download outranks
      // one in progress.
      if (builtin_unsupported) {
        return ready(ReadinessState::Unsupported, kBuiltinUnsupportedReason, selected);
      }
      if (builtin_downloaded) return ready(ReadinessState::Configured, std::nullopt, selected);
      if (builtin_installing) return ready(ReadinessState::Installing, kStillDownloading, selected);
      return ready(ReadinessState::Missing, kBuiltinNotDownloadedHint, selected);
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
    case ProviderKind::TamsuGateway:
      // Nothing is contacted here. Local servers count as configured because they need no key, and
      // the gateway because its base URL was checked above; its registration is not examined.
      return ready(ReadinessState::Configured, std::nullopt, selected);
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic:
      break;
  }
  const auto found = keys->providers.find(*selected);
  const records::ProviderConfig* config = found != keys->providers.end() ? &found->second : nullptr;
  // Uses the same lookup as the real endpoint code, without overrides, so this answer and a later
  // build rest on the same rules for finding a key.
  auto endpoint = provider_base_url(*selected, std::nullopt, std::nullopt, config, environment);
  if (endpoint && endpoint->api_key)
    return ready(ReadinessState::Configured, std::nullopt, selected);
  return AiReadiness{ReadinessState::Missing,
                     fmt::format("Add an API key for {} in {}.",
                                 records::provider_kind_text(*selected), kProvidersPage),
                     selected};
}

// The overrides reach only providers with an endpoint lookup; the gateway and the built-in model
// ignore them. The builtin pointer matters only for Local and the registration only for the
// gateway.
std::expected<std::unique_ptr<summarize::SummaryBackend>, AiError> build_summary_backend(
    ProviderKind kind, const std::optional<std::string>& model_override,
    const std::optional<std::string>& base_url_override, const records::ProviderConfig* config,
    const GatewayRegistration* registration, std::shared_ptr<LocalModel> builtin,
    const ClientSetup& setup) {
  const std::string provider(records::provider_kind_text(kind));
  switch (kind) {
    case ProviderKind::TamsuGateway: {
      auto client = gateway_client(registration, setup);
      if (!client) return std::unexpected(std::move(client.error()));
      return std::make_unique<ChatCompletionsBackend>("tamsu", std::nullopt, std::move(*client),
                                                      provider);
    }
    case ProviderKind::Local: {
      // Going through build_chat_transport reuses its null check on the built-in model and its
      // output cap.
      auto transport = build_chat_transport(kind, config, registration, std::move(builtin), setup);
      if (!transport) return std::unexpected(std::move(transport.error()));
      return std::make_unique<ChatCompletionsBackend>(
          std::string(kBuiltinModelName), kBuiltinContextTokens, std::move(*transport), provider);
    }
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic: {
      auto endpoint =
          keyed_endpoint(kind, model_override, base_url_override, config, setup.environment);
      if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      if (kind == ProviderKind::Anthropic) {
        return new_anthropic_backend(std::move(*endpoint->api_key), endpoint->base_url,
                                     endpoint->model, job_client(setup));
      }
      return new_chat_completions_backend(provider, endpoint->base_url,
                                          std::move(endpoint->api_key), endpoint->model,
                                          std::nullopt, job_client(setup));
    }
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
      break;
  }
  auto endpoint = open_endpoint(kind, model_override, base_url_override, config, setup.environment);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return new_chat_completions_backend(
      provider, endpoint->base_url, std::move(endpoint->api_key), endpoint->model,
      configured_context(config).value_or(kLocalServerContextTokens), job_client(setup));
}

std::expected<std::unique_ptr<summarize::ChatTransport>, AiError> build_chat_transport(
    ProviderKind kind, const records::ProviderConfig* config,
    const GatewayRegistration* registration, std::shared_ptr<LocalModel> builtin,
    const ClientSetup& setup) {
  // Does double duty: it limits the output, and it stays empty for cloud kinds, which is what
  // selects keyed_endpoint over open_endpoint below.
  std::optional<std::uint32_t> cap;
  switch (kind) {
    case ProviderKind::TamsuGateway: {
      auto client = gateway_client(registration, setup);
      if (!client) return std::unexpected(std::move(client.error()));
      return std::move(*client);
    }
    case ProviderKind::Local:
      if (!builtin) return std::unexpected(config_error(std::string(kBuiltinNotDownloadedText)));
      return std::make_unique<BuiltinTransport>(std::move(builtin), kBuiltinOutputCap,
                                                setup.cancelled);
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
      // An unknown context is passed as 0 here, not as the default size that build_summary_backend
      // uses, leaving output_cap_for_context to choose the cap for that case.
      cap = output_cap_for_context(configured_context(config).value_or(0));
      break;
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic:
      break;
  }
  // A local server needs no key; a cloud service cannot work without one.
  auto endpoint = cap ? open_endpoint(kind, std::nullopt, std::nullopt, config, setup.environment)
                      : keyed_endpoint(kind, std::nullopt, std::nullopt, config, setup.environment);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Anthropic is the one kind here that does not use the OpenAI-compatible client.
  auto transport = new_http_chat_transport(
      kind != ProviderKind::Anthropic, std::move(endpoint->api_key), endpoint->base_url,
      endpoint->model, kind == ProviderKind::LmStudio, cap, setup.cancelled);
  if (!transport) {
    return std::unexpected(
        config_error(fmt::format("chat completer: {}", transport.error().to_string())));
  }
  return std::move(*transport);
}

// Gives the context size to plan a task with. Cloud services and the gateway return nullopt,
// meaning no figure is known here, so callers must handle its absence.
std::optional<std::uint32_t> task_context_tokens(const AiBackendChoice& choice) {
  switch (choice.kind) {
    case ProviderKind::LmStudio:
    case ProviderKind::Ollama:
      if (choice.config && choice.config->context_tokens && *choice.config->context_tokens != 0)
        return *choice.config->context_tokens;
      return kLocalServerContextTokens;
    case ProviderKind::Local:
      return kBuiltinContextTokens;
    case ProviderKind::Groq:
    case ProviderKind::Openai:
    case ProviderKind::Anthropic:
    case ProviderKind::TamsuGateway:
      break;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<summarize::ChatTransport>, AiError> resolve_chat_transport(
    const AiBackendChoice& choice, const ClientSetup& setup) {
  // The pointers refer into choice and are needed only during this call. The shared model pointer
  // is copied, so choice stays intact and can be resolved again.
  return build_chat_transport(choice.kind, choice.config ? &*choice.config : nullptr,
                              choice.registration ? &*choice.registration : nullptr, choice.builtin,
                              setup);
}

std::expected<std::optional<TaskTransport>, AiError> resolve_task_transport(
    const ResolutionInputs& inputs, std::optional<ProviderKind> requested, std::string_view task,
    const ClientSetup& setup) {
  auto choice = resolve_ai_backend(inputs, requested, task);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // No selected provider is passed on as an empty optional, not an error, as in
  // resolve_ai_backend.
  if (!*choice) return std::optional<TaskTransport>();
  auto transport = resolve_chat_transport(**choice, setup);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The kind is returned beside the transport because the choice, with its copy of the API key, is
  // destroyed when this function ends.
  return std::optional<TaskTransport>(TaskTransport{(*choice)->kind, std::move(*transport)});
}

std::expected<std::unique_ptr<summarize::ChatTransport>, summarize::ProviderError>
new_http_chat_transport(bool openai_compatible, std::optional<std::string> api_key,
                        std::string base_url, std::string model, bool lm_studio,
                        std::optional<std::uint32_t> output_cap, std::function<bool()> cancelled) {
  ClientSetup setup;
  setup.cancelled = std::move(cancelled);
  std::unique_ptr<summarize::ChatTransport> transport;
  if (openai_compatible) {
    // The key is passed without being moved, so this function still holds its copy and can wipe it
    // below.
    auto client = new_openai_compat_client(api_key, std::move(base_url), std::move(model),
                                           lm_studio, job_client(setup));
    // Set while the pointer still has its concrete type, since the next line converts it to the
    // ChatTransport base. Without a cap the client keeps its own max_tokens.
    if (output_cap) client->max_tokens = *output_cap;
    transport = std::move(client);
  } else if (api_key) {
    transport =
        new_anthropic_client(*api_key, std::move(base_url), std::move(model), job_client(setup));
  }
  // Runs for both client types and before the error return, so this copy of the key is cleared on
  // either path.
  if (api_key) sealfile::wipe_string(*api_key);
  // Transport is still null only when the Anthropic client was wanted and no key was given; the
  // OpenAI-compatible branch accepts a missing key.
  if (!transport) {
    return std::unexpected(summarize::ProviderError::missing_env_var("ANTHROPIC_API_KEY"));
  }
  return transport;
}

}  // namespace tamsu::providers_http
