// The language-model providers as commands: their stored configurations
// (`set_provider`, `list_providers`), what a server offers before anything
// is saved (`list_provider_models`, `probe_context_length`) and this
// machine's choice (`set_ai_provider`). The work is the providers-http
// library's; these rows bring it the vault, the settings and the built-in
// model, and turn its errors into the command layer's.
//
// A stored key goes only to the address it was stored with (or, with none
// stored, to the kind's default); a typed address never gets it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/providers-http/resolution.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

// What the provider rows and the resolution need of the other subsystems;
// the program fills it. Each port left empty answers as this build does
// without the subsystem behind it.
struct ProviderServices {
  static constexpr std::string_view state_name = "ProviderServices";

  // The shared built-in model, or why there is none. Empty: this machine
  // cannot run it.
  providers_http::BuiltinVerdict builtin_verdict;
  // Makes the built-in model this machine's provider (its checks, the save,
  // a warm-up). Empty: refused as a machine that cannot run it, nothing
  // saved.
  std::function<std::expected<void, AppError>(profile::AppState&)> select_builtin;
  // After a provider's configuration or this machine's choice changed: the
  // built-in model's status, which carries the chosen provider's readiness,
  // recomputed and announced.
  std::function<void()> provider_changed;
  // This installation's id at the gateway; none while it has none.
  std::function<std::optional<std::string>()> install_id;
  // The gateway's address; empty: this build has no gateway to offer.
  std::string gateway_base_url = std::string(providers_http::configured_gateway_base_url());
};

// Config, Provider and VaultLocked, one to one.
AppError app_error_from_ai(const providers_http::AiError& error);

// The resolution's surroundings from the program's state objects: this
// machine's or the profile's provider, the vault's key set, the built-in
// model and the installation's id (missing objects answer as none and
// locked). For the subsystems whose work resolves a provider.
providers_http::ResolutionInputs resolution_inputs(const StateRegistry& states);

// The transport of a task ("summary", "chapters", "polish", ...) on the
// requested provider, else this machine's or the profile's, over
// `resolution_inputs`; none when none is chosen.
[[nodiscard]] std::expected<std::optional<providers_http::TaskTransport>, AppError> task_transport(
    const StateRegistry& states, std::optional<records::ProviderKind> requested,
    std::string_view task);

// The stored key of a kind may go to `base_url` (none: the default): only
// when that is, after normalising, the stored address or, with none stored,
// the kind's default.
bool stored_key_may_go_to(records::ProviderKind kind, const records::ProviderConfig& stored,
                          const std::optional<std::string>& base_url);

// The merge of `set_provider`: null and absent keep, an empty key removes
// the stored one, texts replace, a context of 0 removes it; a new address
// of another origin without a key drops the stored key.
void merge_provider_patch(records::ProviderKind kind, records::ProviderConfig& stored,
                          const records::ProviderConfig& patch);

extern const RecordReader kProviderKindArg;
extern const RecordReader kProviderConfigArg;

// set_provider, list_providers, list_provider_models, probe_context_length
// and set_ai_provider.
std::vector<CommandDef> provider_command_rows();

}  // namespace tamsu::app
