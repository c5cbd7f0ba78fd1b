// The user's webhook destinations: the address rule applied when one is
// saved, the store inside the vault's key set, and the delivery of a JSON
// document to one of them. Destinations and their secrets exist only while
// the vault is open; addresses are secrets too (a webhook URL often is its
// own credential), so every message here names only the address's origin.
//
//   auto view = integrations::upsert_integration(profile, vault, request);
//   auto found = integrations::find_integration(vault, id);
//   auto sent = integrations::post_webhook(found->kind, body, key, delivery);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/integrations.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::integrations {

struct IntegrationError {
  enum class Kind : std::uint8_t { Config, Locked, Provider, Io, SessionNotFound };
  Kind kind = Kind::Config;
  std::string text;

  static IntegrationError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static IntegrationError provider(std::string text) { return {Kind::Provider, std::move(text)}; }
  bool operator==(const IntegrationError&) const = default;
};

template <class T>
using Result = std::expected<T, IntegrationError>;

inline constexpr std::string_view kWebhookSchemeMessage =
    "webhook URL must be https:// (http:// is only allowed for localhost / 127.0.0.1)";

// The address as stored (trimmed), or why it may not be one.
[[nodiscard]] Result<std::string> check_webhook_url(std::string_view url);
// Refuses a header name that is not a field name or that the delivery sets
// itself (framing, host, content type, the idempotency key).
[[nodiscard]] Result<void> check_auth_header_name(std::string_view name);
// The authentication an upsert stores, given what is stored for it and the
// address it had ("keep" moves a secret to no other origin). A header value
// or token with a control character (tab aside) is refused: no request
// could carry it.
[[nodiscard]] Result<records::WebhookAuth> webhook_auth_from_input(
    const records::WebhookAuthInput& input, const records::WebhookAuth* stored,
    std::string_view stored_url, std::string_view new_url);

[[nodiscard]] Result<std::vector<records::IntegrationView>> list_integrations(
    const vault::VaultState& vault);
// Creates (no id) or edits one destination and saves the key set; a failed
// save leaves the list as it was.
[[nodiscard]] Result<records::IntegrationView> upsert_integration(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::UpsertIntegration& request);
[[nodiscard]] Result<void> delete_integration(const std::filesystem::path& profile,
                                              vault::VaultState& vault, std::string_view id);
// A copy of the destination, whether it is enabled or not.
[[nodiscard]] Result<records::Integration> find_integration(const vault::VaultState& vault,
                                                            std::string_view id);

struct Delivery {
  common::Sleeper* sleeper = nullptr;  // none: the real one
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds request_timeout{15};
  // Asked after the pause and before the second try: an error ends the
  // delivery with it (the destination was switched off, removed or given
  // another address meanwhile).
  std::function<Result<void>()> before_retry = nullptr;
};

// Posts the document; a 429 or 5xx is tried once more after 2 seconds with
// the same `Idempotency-Key`, once `before_retry` agrees. A redirect is not
// followed. A 2xx head is a delivery as soon as it arrives, whatever its
// body does after; a refusal's body is read for at most 2 seconds.
[[nodiscard]] Result<void> post_webhook(const records::IntegrationKind& target,
                                        const std::string& document,
                                        std::string_view idempotency_key, const Delivery& delivery);

// The failure as the plain histories keep it: a refusal ("webhook returned
// 400 Bad Request") without the receiver's words after it, which may repeat
// the meeting it was sent. The caller's error keeps them.
[[nodiscard]] IntegrationError without_receiver_words(IntegrationError error);

}  // namespace tamsu::integrations
