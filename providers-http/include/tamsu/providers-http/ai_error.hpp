// The failures of resolving a provider, listing its models and the
// plain-text completion, in the three kinds the command layer turns into its
// own errors one to one: Config (a gap the user fixes in the settings),
// Provider (the provider or the built-in model failed), VaultLocked.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tamsu::providers_http {

enum class AiErrorKind : std::uint8_t { Config, Provider, VaultLocked };

struct AiError {
  AiErrorKind kind = AiErrorKind::Config;
  // The sentence shown; empty for VaultLocked.
  std::string message;

  static AiError config(std::string text) { return {AiErrorKind::Config, std::move(text)}; }
  static AiError provider(std::string text) { return {AiErrorKind::Provider, std::move(text)}; }
  static AiError vault_locked() { return {AiErrorKind::VaultLocked, {}}; }
  bool operator==(const AiError&) const = default;
};

}  // namespace tamsu::providers_http
