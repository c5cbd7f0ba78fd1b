// Which provider a language-model task runs on, whether AI is ready to use,
// and the clients for a resolved provider: a summary backend for a meeting
// summary, a chat transport for any other structured completion. What the
// resolution needs of the program (the selected kind, the open key set, the
// built-in model, the installation's id) comes in as `ResolutionInputs`, so
// this layer reads no settings file and holds no vault.
//
//   auto choice = providers_http::require_ai_provider(inputs, std::nullopt, "polish");
//   if (!choice) return app_error_of(choice.error());
//   auto transport = providers_http::resolve_chat_transport(*choice);
//   auto reply = (*transport)->complete(system, user, "emit_polished", schema);
//
// A choice owns copies (the configuration with its key, the signing key, a
// share of the built-in model); the vault is held only while they are made.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/providers-http/ai_error.hpp"
#include "tamsu/providers-http/gateway.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/provider_config.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::providers_http {

inline constexpr std::string_view kProvidersPage = "Settings \u2192 Providers";
inline constexpr std::string_view kNoProviderText =
    "No AI provider configured. Set one up in Settings \u2192 Providers.";
inline constexpr std::string_view kBuiltinNotDownloadedHint =
    "Download the built-in model in Settings \u2192 Providers.";
inline constexpr std::string_view kBuiltinNotDownloadedText =
    "Built-in model isn't downloaded. Download the built-in model in Settings \u2192 Providers.";
inline constexpr std::string_view kBuiltinUnsupportedReason =
    "Needs a graphics card with 6 GB of memory or more.";
inline constexpr std::string_view kBuiltinUnsupportedText =
    "This computer can't run the built-in model. Needs a graphics card with 6 GB of memory or "
    "more.";
inline constexpr std::string_view kBuiltinModelName = "gemma-4-e4b-it-q4";
// A local server's context when none is configured.
inline constexpr std::uint32_t kLocalServerContextTokens = 4096;

// Runs `read` on the open key set under the vault's lock; false when the
// vault is locked (and `read` was not run).
using KeySetReader =
    std::function<bool(const std::function<void(const records::DecryptedKeys&)>& read)>;
using BuiltinVerdict = std::function<std::expected<std::shared_ptr<LocalModel>, AiError>()>;

struct ResolutionInputs {
  // This machine's provider, else the profile's; asked only when a task
  // names none.
  std::function<std::optional<records::ProviderKind>()> selected_kind;
  KeySetReader read_keys;
  // The shared built-in model (downloaded, its worker present, the machine
  // able to run it), or why not.
  BuiltinVerdict builtin_verdict;
  // This installation's id at the gateway; none while it has none.
  std::function<std::optional<std::string>()> install_id;
  // The gateway's address; the build's unless a test points elsewhere.
  std::string gateway_base_url = std::string(configured_gateway_base_url());
  EnvironmentLookup environment = process_environment;
};

// The provider a task resolved. Its key is wiped when it goes.
struct AiBackendChoice {
  records::ProviderKind kind = records::ProviderKind::Local;
  std::optional<records::ProviderConfig> config;
  std::optional<GatewayRegistration> registration;
  std::shared_ptr<LocalModel> builtin;

  AiBackendChoice() = default;
  AiBackendChoice(AiBackendChoice&&) noexcept = default;
  AiBackendChoice& operator=(AiBackendChoice&&) noexcept = default;
  AiBackendChoice(const AiBackendChoice&) = delete;
  AiBackendChoice& operator=(const AiBackendChoice&) = delete;
  ~AiBackendChoice();
};

// None (not an error) when no kind is requested and none is selected.
// "local" asks the verdict; any other kind needs the open vault (VaultLocked
// otherwise) and copies its configuration; the gateway also needs the
// installation's 32-byte signing key (strict Base64 in the key set's
// `install_privkey`), its id and an address, else Config "Tamsu Cloud isn't
// set up — select it in Settings → Recordings.". The task names the work at
// the gateway ("summary", "chapters", "analysis", "polish", "ask").
[[nodiscard]] std::expected<std::optional<AiBackendChoice>, AiError> resolve_ai_backend(
    const ResolutionInputs& inputs, std::optional<records::ProviderKind> requested,
    std::string_view task);

// The same, with no provider a Config error (`kNoProviderText`).
[[nodiscard]] std::expected<AiBackendChoice, AiError> require_ai_provider(
    const ResolutionInputs& inputs, std::optional<records::ProviderKind> requested,
    std::string_view task);

// The context length a task sizes its requests by on the provider it
// resolved: a local server's configured one (4096 when unset or 0), the
// built-in model's 20480; none for the services, whose windows are large.
std::optional<std::uint32_t> task_context_tokens(const AiBackendChoice& choice);

enum class ReadinessState : std::uint8_t {
  None,
  Unsupported,
  Missing,
  Configured,
  Installing,
  VaultLocked,
};
// "None", "Unsupported", ...
std::string_view readiness_state_text(ReadinessState state);

struct AiReadiness {
  ReadinessState state = ReadinessState::None;
  std::optional<std::string> reason;
  std::optional<records::ProviderKind> kind;
  bool operator==(const AiReadiness&) const = default;
};

// Whether AI is ready to use, worded for the user. `keys` is the open key
// set, null while the vault is locked. A cloud service is Configured when
// its key would be found the way a task finds it (the vault's, else its
// environment variable), so readiness never contradicts a task.
// The gateway is Configured only in a build that has its address
// (`gateway_base_url`); without one it is no provider at all and reads
// None.
AiReadiness ai_readiness(std::optional<records::ProviderKind> selected,
                         const records::DecryptedKeys* keys, bool builtin_downloaded,
                         bool builtin_unsupported, bool builtin_installing,
                         const EnvironmentLookup& environment = process_environment,
                         std::string_view gateway_base_url = configured_gateway_base_url());

// What the clients are built with besides the choice; tests point them at
// a server of their own.
struct ClientSetup {
  GatewaySetup gateway;
  EnvironmentLookup environment = process_environment;
  // The job's stop, given to every HTTP client built here
  // (`BlockingClient::cancelled`). None: the job is never stopped early.
  std::function<bool()> cancelled{};
};

// The backend of a meeting summary. The cloud services without a key fail
// with Config "{} not set and no vault entry" naming the key's variable; a
// local server's context length is the configured one (4096 when unset or
// 0) and sets its output cap.
[[nodiscard]] std::expected<std::unique_ptr<summarize::SummaryBackend>, AiError>
build_summary_backend(records::ProviderKind kind, const std::optional<std::string>& model_override,
                      const std::optional<std::string>& base_url_override,
                      const records::ProviderConfig* config,
                      const GatewayRegistration* registration, std::shared_ptr<LocalModel> builtin,
                      const ClientSetup& setup = {});

// The transport of any other structured completion; a local server's cap
// follows its configured context length (1536 when unset or 0).
[[nodiscard]] std::expected<std::unique_ptr<summarize::ChatTransport>, AiError>
build_chat_transport(records::ProviderKind kind, const records::ProviderConfig* config,
                     const GatewayRegistration* registration, std::shared_ptr<LocalModel> builtin,
                     const ClientSetup& setup = {});
[[nodiscard]] std::expected<std::unique_ptr<summarize::ChatTransport>, AiError>
resolve_chat_transport(const AiBackendChoice& choice, const ClientSetup& setup = {});

// A task's provider kind (which decides how many requests it sends at once)
// and the transport built for it.
struct TaskTransport {
  records::ProviderKind kind = records::ProviderKind::Local;
  std::unique_ptr<summarize::ChatTransport> transport;
};
// `resolve_ai_backend`, then `resolve_chat_transport`: none when no kind is
// requested and none is selected.
[[nodiscard]] std::expected<std::optional<TaskTransport>, AiError> resolve_task_transport(
    const ResolutionInputs& inputs, std::optional<records::ProviderKind> requested,
    std::string_view task, const ClientSetup& setup = {});

// An OpenAI-compatible client (its cap replaced when one is given), or an
// Anthropic one, which needs a key (MissingEnvVar "ANTHROPIC_API_KEY").
[[nodiscard]] std::expected<std::unique_ptr<summarize::ChatTransport>, summarize::ProviderError>
new_http_chat_transport(bool openai_compatible, std::optional<std::string> api_key,
                        std::string base_url, std::string model, bool lm_studio,
                        std::optional<std::uint32_t> output_cap,
                        std::function<bool()> cancelled = {});

}  // namespace tamsu::providers_http
