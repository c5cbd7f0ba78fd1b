// The JSON forms of provider kinds and of each provider's configuration (API
// key, model, server address, context size). Configurations live only inside
// the vault's key set, under its `providers` member; settings files and
// command arguments name providers by kind.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/records/provider_kind.hpp"

namespace tamsu::records {

struct ProviderConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> context_tokens;
  // Members a newer program added, kept only where the configuration is
  // read to be written back (the vault's key set) and written after the
  // four: that program's settings survive an edit made here.
  json::JsonValue::Object other_members = {};
  bool operator==(const ProviderConfig&) const = default;
};

// Ordered by kind, so the writer emits groq first and local last.
using ProviderMap = std::map<ProviderKind, ProviderConfig>;

// A kind as stored: one of the seven texts exactly, or the one-member object
// whose key is such a text and whose value is null.
ProviderKind read_provider_kind(json::Reader& r);
// The text, or null for none (the settings files' optional providers).
void write_provider_kind(json::Writer& w, const std::optional<ProviderKind>& kind);

// A command argument naming a provider: a text, or a one-member object with a
// null value. Fails with the JSON reader's message ("unknown variant ...").
[[nodiscard]] std::expected<ProviderKind, std::string> provider_kind_from_value(
    const json::JsonValue& value);

// One configuration object: unknown members skipped, none required, a member
// given twice refused. Writes all four members, null where nothing is held,
// then any kept in `other_members`, in key order.
void read_provider_config(json::Reader& r, ProviderConfig& config);
void write_provider_config(json::Writer& w, const ProviderConfig& config);

// The `providers` member. Keys that name no provider kind are dropped
// without a word (a misspelt kind must not make the whole vault unreadable);
// of a key given twice the later entry stays.
void read_provider_map(json::Reader& r, ProviderMap& providers);
void write_provider_map(json::Writer& w, const ProviderMap& providers);
// The same member of the vault's key set, read to be written back: a kind
// this build does not know is kept in `unknown_kinds` as it came, and every
// configuration keeps its unknown members, so a newer program's entries
// survive. The writer puts the kept kinds after the known ones, in key
// order.
void read_key_set_provider_map(json::Reader& r, ProviderMap& providers,
                               json::JsonValue::Object& unknown_kinds);
void write_key_set_provider_map(json::Writer& w, const ProviderMap& providers,
                                const json::JsonValue::Object& unknown_kinds);
[[nodiscard]] json::Result<ProviderMap> deserialize_provider_config(std::string_view bytes);

// The `config` argument of set_provider; fails with the reader's message.
[[nodiscard]] std::expected<ProviderConfig, std::string> provider_config_from_value(
    const json::JsonValue& value);

}  // namespace tamsu::records
