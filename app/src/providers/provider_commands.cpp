/*
 * Answers the commands that store, list, choose and query AI providers, and feeds transport
 * resolution from the app's state. The rows at the end tie handlers to argument readers, and the
 * two handlers that save run through the profile writer gate. Keys stay in the vault: a handler
 * copies out what one request needs inside read_keys and changes them inside update_vault_keys.
 * Two rules keep a stored key with its address, one applied when models are listed and one when a
 * patch is merged. Errors from the provider library are translated to AppError before they are
 * returned.
 */
#include "tamsu/app/providers/provider_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-http/model_listing.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/records/provider_config.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

using records::ProviderConfig;
using records::ProviderKind;

constexpr std::string_view kProviderKindShape =
    "'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local'";
constexpr std::string_view kProviderKindOrNullShape =
    "'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | "
    "null";

CommandResult provider_reply_null() { return JsonText{"null"}; }

// The kind travels as std::any and handlers ask for it back with ctx.record<ProviderKind>, so the
// type stored here and the type asked for there must stay the same. The same holds for the
// configuration reader below.
std::expected<std::any, std::string> read_provider_kind_arg(const json::JsonValue& value) {
  auto kind = records::provider_kind_from_value(value);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return std::any(*kind);
}

std::expected<std::any, std::string> read_provider_config_arg(const json::JsonValue& value) {
  auto config = records::provider_config_from_value(value);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::any(std::move(*config));
}

// Treats an absent text and an empty one alike, as nullptr. The pointer refers into the argument,
// so use it only while that optional is alive and unchanged.
const std::string* given(const std::optional<std::string>& text) {
  return text && !text->empty() ? &*text : nullptr;
}
// The same rule for a text already held by pointer, as optional_text returns it.
const std::string* given(const std::string* text) {
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Where a kind's requests go with this address (none or empty: the
// default), as the clients normalise it; empty when the kind has no default.
std::string effective_base(ProviderKind kind, const std::string* base_url) {
  const std::string_view text = records::provider_kind_text(kind);
  const std::string base = base_url != nullptr ? *base_url : providers_http::default_base_url(text);
  return base.empty() ? std::string() : providers_http::normalize_base_url(text, base);
}

// The optional keeps its value afterwards; a caller that wants the field gone has to reset it as
// well.
void wipe(std::optional<std::string>& text) {
  if (text) sealfile::wipe_string(*text);
}

// The result can be null, and so can the functions inside ProviderServices, so the callers here
// test both before calling.
std::shared_ptr<ProviderServices> services_of(const CommandContext& ctx) {
  return ctx.shell().states().get<ProviderServices>();
}

// One summary per stored configuration, in kind order, and the gateway
// always in a build that has its address (the interface offers it even
// before it was ever set up), never in one without. The keys never leave.
std::string list_providers_json(const records::ProviderMap& providers, bool offer_gateway) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  const auto summary = [&w](ProviderKind kind, const ProviderConfig& config) {
    w.begin_object();
    w.member("name", records::provider_kind_text(kind));
    // An empty stored key counts as no key.
    w.member("has_key", given(config.api_key) != nullptr);
    w.member("model", config.model);
    w.member("base_url", config.base_url);
    w.member("context_tokens", config.context_tokens);
    w.end_object();
  };
  w.begin_list();
  for (const auto& [kind, config] : providers) {
    if (kind != ProviderKind::TamsuGateway || offer_gateway) summary(kind, config);
  }
  // A stored gateway was already written by the loop, so this adds the row only when it is absent.
  // The empty configuration gives has_key false and null for the rest.
  if (offer_gateway && !providers.contains(ProviderKind::TamsuGateway)) {
    summary(ProviderKind::TamsuGateway, {});
  }
  w.end_list();
  // A writer error becomes an empty list, not a failed command.
  return std::move(w).finish().value_or("[]");
}

// Merges the patch into the stored configuration as one vault update. A locked vault gets its own
// error, since the user can act on it; an I/O failure and the remaining kinds keep their text.
CommandResult set_provider(CommandContext& ctx) {
  const auto kind = ctx.record<ProviderKind>("provider");
  const auto& patch = ctx.record<ProviderConfig>("config");
  auto state = ctx.state<profile::AppState>();
  auto saved = vault::update_vault_keys(
      state->profile_dir(), *ctx.state<vault::VaultState>(),
      [&](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
        // The index creates an empty entry for a kind not stored yet, so a first patch merges into
        // blanks. Even a patch with nothing in it leaves an entry that list_providers then shows.
        merge_provider_patch(kind, keys.providers[kind], patch);
        return {};
      });
  if (!saved) {
    if (saved.error().kind == vault::VaultErrorKind::Locked) {
      return std::unexpected(AppError::vault_locked());
    }
    return std::unexpected(saved.error().kind == vault::VaultErrorKind::Io
                               ? AppError::io(saved.error().text)
                               : AppError::config(saved.error().text));
  }
  // Reached only once the vault update has succeeded, so a failed save announces nothing.
  if (auto services = services_of(ctx); services && services->provider_changed) {
    services->provider_changed();
  }
  return provider_reply_null();
}

CommandResult list_providers(CommandContext& ctx) {
  const auto services = services_of(ctx);
  // Registered services decide alone: an empty address there hides the gateway even if the library
  // has one configured. The library's address counts only when no services are registered.
  const bool offer_gateway = services ? !services->gateway_base_url.empty()
                                      : !providers_http::configured_gateway_base_url().empty();
  // The JSON is built inside the callback, so only the finished text comes out of the vault state,
  // not a copy of the configurations.
  auto listed = ctx.state<vault::VaultState>()->read_keys([&](const records::DecryptedKeys& keys) {
    return list_providers_json(keys.providers, offer_gateway);
  });
  if (!listed) return std::unexpected(AppError::vault_locked());
  return JsonText{std::move(*listed)};
}

// Typed values win over stored ones, and an empty typed value counts as not typed. What is still
// missing is filled from the vault, with the key held to stricter terms than the address.
CommandResult list_provider_models(CommandContext& ctx) {
  const auto kind = ctx.record<ProviderKind>("provider");
  std::optional<std::string> key;
  std::optional<std::string> base;
  if (const std::string* typed = given(ctx.optional_text("apiKey"))) key = *typed;
  if (const std::string* typed = given(ctx.optional_text("baseUrl"))) base = *typed;
  // A locked vault supplies nothing: the typed values alone are used.
  (void)ctx.state<vault::VaultState>()->read_keys([&](const records::DecryptedKeys& keys) {
    const auto stored = keys.providers.find(kind);
    // The 0 only gives read_keys something to return; it is discarded.
    if (stored == keys.providers.end()) return 0;
    if (!base && given(stored->second.base_url)) base = stored->second.base_url;
    if (!key && given(stored->second.api_key) && stored_key_may_go_to(kind, stored->second, base)) {
      key = stored->second.api_key;
    }
    return 0;
  });
  auto models = providers_http::run_list_provider_models(kind, key, base);
  // Placed ahead of the error check so that both ways out pass through it.
  wipe(key);
  if (!models) return std::unexpected(app_error_from_ai(models.error()));
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.write_list(*models, [](json::Writer& out, const std::string& id) { out.write(id); });
  return JsonText{std::move(w).finish().value_or("[]")};
}

CommandResult probe_context_length(CommandContext& ctx) {
  // Only LM Studio reports a loaded length; nothing is asked of the others.
  if (ctx.record<ProviderKind>("provider") != ProviderKind::LmStudio) return provider_reply_null();
  std::optional<std::string> base;
  if (const std::string* typed = given(ctx.optional_text("baseUrl"))) base = *typed;
  // A typed address makes the vault unnecessary, so the probe then works while it is locked. If
  // none is typed and none can be read, base is passed on empty. No key is involved on this path.
  if (!base) {
    (void)ctx.state<vault::VaultState>()->read_keys([&](const records::DecryptedKeys& keys) {
      const auto stored = keys.providers.find(ProviderKind::LmStudio);
      if (stored != keys.providers.end() && given(stored->second.base_url)) {
        base = stored->second.base_url;
      }
      return 0;
    });
  }
  auto length = providers_http::run_probe_context_length(ctx.text("model"), base);
  if (!length) return std::unexpected(app_error_from_ai(length.error()));
  // A successful answer without a length for this model gives null, which stays distinct from a
  // failed request above.
  if (!*length) return provider_reply_null();
  return JsonText{std::to_string(**length)};
}

CommandResult set_ai_provider(CommandContext& ctx) {
  // Read by hand from raw JSON because null is a valid choice here: it leaves kind empty, and that
  // is saved as no provider chosen.
  const json::JsonValue& asked = ctx.json("provider");
  std::optional<ProviderKind> kind;
  if (!asked.is_null()) {
    auto read = records::provider_kind_from_value(asked);
    if (!read) {
      // A plain text failure, not an AppError, so the reply is the message itself.
      return std::unexpected(CommandFailure(
          fmt::format("invalid args `provider` for command `set_ai_provider`: {}", read.error())));
    }
    kind = *read;
  }
  auto state = ctx.state<profile::AppState>();
  // An empty kind compares unequal to Local, so null goes on to the save below. For the built-in
  // model select_builtin does the choosing, and this branch returns before the save and the
  // provider_changed call.
  if (kind == ProviderKind::Local) {
    auto services = services_of(ctx);
    if (!services || !services->select_builtin) {
      return std::unexpected(
          AppError::config(std::string(providers_http::kBuiltinUnsupportedText)));
    }
    if (auto selected = services->select_builtin(*state); !selected) {
      return std::unexpected(std::move(selected.error()));
    }
    return provider_reply_null();
  }
  if (auto saved = profile::set_machine_ai_provider(*state, kind); !saved) {
    return std::unexpected(
        AppError::config(fmt::format("save settings: {}", saved.error().display())));
  }
  // The built-in model's status carries the chosen provider's readiness.
  if (auto services = services_of(ctx); services && services->provider_changed) {
    services->provider_changed();
  }
  return provider_reply_null();
}

}  // namespace

// The command rows hold the addresses of these two readers, so they must outlive every row.
const RecordReader kProviderKindArg{"ProviderKind", read_provider_kind_arg};
const RecordReader kProviderConfigArg{"ProviderConfig", read_provider_config_arg};

// Config leaves the switch for the last return, which also covers a value outside the named kinds.
// A locked vault drops the library's message for the app's own error.
AppError app_error_from_ai(const providers_http::AiError& error) {
  switch (error.kind) {
    case providers_http::AiErrorKind::VaultLocked:
      return AppError::vault_locked();
    case providers_http::AiErrorKind::Provider:
      return AppError::provider(error.message);
    case providers_http::AiErrorKind::Config:
      break;
  }
  return AppError::config(error.message);
}

// The callbacks capture shared pointers, not the registry, so they keep the states alive by
// themselves. A state registered later is not seen, but a change inside a captured one is, because
// each callback looks at it when called.
providers_http::ResolutionInputs resolution_inputs(const StateRegistry& states) {
  providers_http::ResolutionInputs inputs;
  auto state = states.get<profile::AppState>();
  auto vault_state = states.get<vault::VaultState>();
  auto services = states.get<ProviderServices>();
  inputs.selected_kind = [state]() -> std::optional<ProviderKind> {
    if (!state) return std::nullopt;
    return profile::machine_or_profile_setting(*state);
  };
  // False covers both a missing VaultState and a failed read, so the resolver can't tell them
  // apart.
  inputs.read_keys = [vault_state](const auto& read) {
    if (!vault_state) return false;
    return vault_state
        ->read_keys([&](const records::DecryptedKeys& keys) {
          read(keys);
          return 0;
        })
        .has_value();
  };
  inputs.builtin_verdict = [services]()
      -> std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError> {
    if (services && services->builtin_verdict) return services->builtin_verdict();
    return std::unexpected(
        providers_http::AiError::config(std::string(providers_http::kBuiltinUnsupportedText)));
  };
  inputs.install_id = [services]() -> std::optional<std::string> {
    if (services && services->install_id) return services->install_id();
    return std::nullopt;
  };
  return inputs;
}

// The result has two levels: an error is a failed resolution, an empty optional is a success
// without a transport. Callers must test both before using it.
std::expected<std::optional<providers_http::TaskTransport>, AppError> task_transport(
    const StateRegistry& states, std::optional<ProviderKind> requested, std::string_view task) {
  auto resolved =
      providers_http::resolve_task_transport(resolution_inputs(states), requested, task);
  if (!resolved) return std::unexpected(app_error_from_ai(resolved.error()));
  return std::move(*resolved);
}

bool stored_key_may_go_to(ProviderKind kind, const ProviderConfig& stored,
                          const std::optional<std::string>& base_url) {
  const std::string where = effective_base(kind, given(base_url));
  const std::string home = effective_base(kind, given(stored.base_url));
  // Compares the whole normalised address, where merge_provider_patch compares only the origin.
  // The empty test matters when a kind has no default and nothing is stored or asked: both sides
  // are then empty and equal, yet no address was agreed on.
  return !where.empty() && where == home;
}

// Changes stored in place; a patch field that is absent leaves its stored counterpart alone, apart
// from the key, which can also fall to a change of address.
void merge_provider_patch(ProviderKind kind, ProviderConfig& stored, const ProviderConfig& patch) {
  // A key stored for one server must not follow the address to another.
  if (patch.base_url && !patch.api_key) {
    const std::string before = http::url_origin(effective_base(kind, given(stored.base_url)));
    const std::string after = http::url_origin(effective_base(kind, given(patch.base_url)));
    if (before != after) {
      wipe(stored.api_key);
      stored.api_key.reset();
    }
  }
  if (patch.api_key) {
    // The old key is wiped before reset, since reset alone would release its text without
    // overwriting it. An empty patch key stops there and so removes the key.
    wipe(stored.api_key);
    stored.api_key.reset();
    if (!patch.api_key->empty()) stored.api_key = patch.api_key;
  }
  // Unlike the key, an empty model or address is stored as given.
  if (patch.model) stored.model = patch.model;
  if (patch.base_url) stored.base_url = patch.base_url;
  if (patch.context_tokens) {
    // 0 means "forget the length": 4096 is stored as 4096, 0 leaves the field empty.
    stored.context_tokens = *patch.context_tokens == 0 ? std::nullopt : patch.context_tokens;
  }
}

std::vector<CommandDef> provider_command_rows() {
  // The provider's settings and key are saved into the profile: never
  // while it moves.
  constexpr std::string_view kSavingProvider =
      "an AI provider is being saved \u2014 try again in a moment";
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "list_provider_models",
      .mode = CommandMode::Async,
      .args = {{"provider", ArgType::Record, &kProviderKindArg, kProviderKindShape},
               {"apiKey", ArgType::OptionalText},
               {"baseUrl", ArgType::OptionalText}},
      .states = {"VaultState"},
      .plain_errors = false,
      .handler = list_provider_models,
      .reply = "string[]",
  });
  rows.push_back(CommandDef{
      .name = "list_providers",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"VaultState"},
      .plain_errors = false,
      .handler = list_providers,
      .reply = "ProviderSummary[]",
  });
  rows.push_back(CommandDef{
      .name = "probe_context_length",
      .mode = CommandMode::Async,
      .args = {{"provider", ArgType::Record, &kProviderKindArg, kProviderKindShape},
               {"baseUrl", ArgType::OptionalText},
               {"model", ArgType::Text}},
      .states = {"VaultState"},
      .plain_errors = false,
      .handler = probe_context_length,
      .reply = "number | null",
  });
  // Takes raw JSON, not a Record, so that null reaches the handler, which reads the kind itself.
  rows.push_back(CommandDef{
      .name = "set_ai_provider",
      .mode = CommandMode::Async,
      .args = {{"provider", ArgType::Json, nullptr, kProviderKindOrNullShape}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingProvider, set_ai_provider),
      .reply = "null",
  });
  // The gate's pass is held until the handler returns, so provider_changed is also called under
  // it.
  rows.push_back(CommandDef{
      .name = "set_provider",
      .mode = CommandMode::Async,
      .args = {{"provider", ArgType::Record, &kProviderKindArg, kProviderKindShape},
               {"config", ArgType::Record, &kProviderConfigArg}},
      .states = {"AppState", "VaultState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingProvider, set_provider),
      .reply = "null",
  });
  return rows;
}

}  // namespace tamsu::app
