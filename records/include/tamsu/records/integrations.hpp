// Outbound webhook destinations: the stored record (inside the vault's key
// set, so its header values and tokens rest only in the sealed key file),
// the view the interface receives (never a secret), the inputs of the
// upsert command and one line of the delivery history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// Which parts of a session a delivery carries.
struct PayloadSelection {
  bool summary = false;
  bool notes = false;
  bool transcript = false;
  bool operator==(const PayloadSelection&) const = default;
};

// How a delivery authenticates. `value` is the header's value or the bearer
// token: a secret.
struct WebhookAuth {
  enum class Type : std::uint8_t { None, Header, Bearer };
  Type type = Type::None;
  std::string name;
  std::string value;
  bool operator==(const WebhookAuth&) const = default;
};

// Where a delivery goes; the webhook is the one kind there is.
struct IntegrationKind {
  std::string url;
  WebhookAuth auth;
  bool operator==(const IntegrationKind&) const = default;
};

struct Integration {
  std::string id;
  std::string name;
  bool enabled = true;
  IntegrationKind kind;
  PayloadSelection payloads;
  bool operator==(const Integration&) const = default;
};

struct IntegrationView {
  std::string id;
  std::string name;
  bool enabled = true;
  std::optional<std::string> webhook_url;
  std::string auth_kind;
  std::optional<std::string> auth_header_name;
  PayloadSelection payloads;
  bool operator==(const IntegrationView&) const = default;
};

// The authentication an edit asks for: "keep" lets the interface save a
// destination without ever having held its secret.
struct WebhookAuthInput {
  enum class Type : std::uint8_t { Keep, None, Header, Bearer };
  Type type = Type::Keep;
  std::string name;
  std::string value;
  ~WebhookAuthInput();
  WebhookAuthInput() = default;
  WebhookAuthInput(const WebhookAuthInput&) = default;
  WebhookAuthInput& operator=(const WebhookAuthInput&) = default;
  bool operator==(const WebhookAuthInput&) const = default;
};

struct UpsertIntegration {
  std::optional<std::string> id;
  std::string name;
  bool enabled = true;
  std::string webhook_url;
  WebhookAuthInput auth;
  PayloadSelection payloads;
};

// One delivery, one line of the history.
struct IntegrationHistoryEntry {
  std::int64_t at_unix_seconds = 0;
  std::string session_id;
  std::string meeting_id;
  std::optional<std::string> meeting_title;
  std::string integration_id;
  std::string integration_name;
  std::string kind;
  std::vector<std::string> payloads_sent;
  std::string status;
  // A workflow's delivery: the run that made it.
  std::optional<std::string> run_id;
  bool operator==(const IntegrationHistoryEntry&) const = default;
};

// The stored record, object or array form.
void read_integration(json::Reader& r, Integration& integration);
void write_integration(json::Writer& w, const Integration& integration);
// One entry of the key set's list, kept by the set as a value until it reads.
[[nodiscard]] json::Result<Integration> integration_from_value(const json::JsonValue& value);

IntegrationView integration_view_of(const Integration& integration);
void serialize_integration_view(json::Writer& w, const IntegrationView& view);
[[nodiscard]] json::Result<std::string> integration_view_json(const IntegrationView& view);

[[nodiscard]] json::Result<PayloadSelection> payload_selection_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<WebhookAuthInput> webhook_auth_input_from_value(
    const json::JsonValue& value);
// The upsert argument: an object, or an array of its six members in order.
[[nodiscard]] json::Result<UpsertIntegration> upsert_integration_from_value(
    const json::JsonValue& value);

void write_history_entry(json::Writer& w, const IntegrationHistoryEntry& entry);
// One history line, compact, ending in a line feed.
[[nodiscard]] json::Result<std::string> history_entry_line(const IntegrationHistoryEntry& entry);
// None for a line that does not read (the store skips it).
std::optional<IntegrationHistoryEntry> history_entry_from_line(std::string_view line);

// Overwrites the secrets and empties the record.
void wipe_record(Integration& integration);
void wipe_record(WebhookAuthInput& input);

}  // namespace tamsu::records
