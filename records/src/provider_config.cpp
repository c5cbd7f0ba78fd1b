/*
 * Reads and writes provider settings as JSON, as one config or as a map from provider kind to
 * config. The map comes in two forms that share the same private reader and writer: the plain form
 * drops unknown kinds and unknown members, while the key-set form keeps both, so that they survive
 * being read and written back. Passing a place for the unknown kinds is what selects the second
 * form.
 */
#include "tamsu/records/provider_config.hpp"

#include <utility>
#include <vector>

#include "settings_util.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;

// The enumerators are indexes into the table below, so the two keep the same order.
enum ConfigField : std::size_t { kApiKey, kProviderConfigModel, kBaseUrl, kContextTokens };
constexpr Field kConfigFields[] = {
    {"api_key", Presence::Defaulted},
    {"model", Presence::Defaulted},
    {"base_url", Presence::Defaulted},
    {"context_tokens", Presence::Defaulted},
};
constexpr RecordSpec kConfigSpec{"ProviderConfig", kConfigFields};

}  // namespace

ProviderKind read_provider_kind(json::Reader& r) {
  return static_cast<ProviderKind>(r.read_enum(kProviderKindTexts));
}

void write_provider_kind(json::Writer& w, const std::optional<ProviderKind>& kind) {
  if (kind) {
    w.write_string(provider_kind_text(*kind));
  } else {
    w.write_null();
  }
}

std::expected<ProviderKind, std::string> provider_kind_from_value(const json::JsonValue& value) {
  Reader reader = Reader::over_value(value);
  ProviderKind kind = read_provider_kind(reader);
  // A failed read still returns some kind, since the reader holds its error until finish; the kind
  // may be used only after this check.
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error().message));
  return kind;
}

namespace {

// Unknown members go into the config's other_members when keep_unknown is set and are dropped
// otherwise.
void read_one_config(json::Reader& r, ProviderConfig& config, bool keep_unknown) {
  r.read_record(
      kConfigSpec,
      [&](std::size_t field) {
        switch (field) {
          case kApiKey:
            config.api_key = read_optional_text(r);
            break;
          case kProviderConfigModel:
            config.model = read_optional_text(r);
            break;
          case kBaseUrl:
            config.base_url = read_optional_text(r);
            break;
          case kContextTokens:
            config.context_tokens = r.read_optional([&] { return r.read_u32(); });
            break;
        }
      },
      keep_unknown ? &config.other_members : nullptr);
}

void read_providers(json::Reader& r, ProviderMap& providers,
                    json::JsonValue::Object* unknown_kinds) {
  // Read under the plain texts first, so that a repeated text replaces its
  // earlier entry before the kinds are looked at.
  std::map<std::string, ProviderConfig> by_text;
  r.read_object([&](std::string_view text) {
    // In the key-set form an unknown kind may hold any value, which is kept as it is. In the plain
    // form it is still read as a config and dropped later, so a number under an unknown name is an
    // error there.
    if (unknown_kinds != nullptr && !parse_provider_kind(text)) {
      (*unknown_kinds)[std::string(text)] = r.read_value();
      return;
    }
    ProviderConfig config;
    read_one_config(r, config, unknown_kinds != nullptr);
    by_text[std::string(text)] = std::move(config);
  });
  for (auto& [text, config] : by_text) {
    auto kind = parse_provider_kind(text);
    // Kind texts match exactly, so no two entries here share a kind and the alphabetical order of
    // by_text does not affect the result. An entry already in the map is replaced as a whole;
    // kinds not named in the input stay.
    if (kind) providers[*kind] = std::move(config);
  }
}

void write_providers(json::Writer& w, const ProviderMap& providers,
                     const json::JsonValue::Object* unknown_kinds) {
  w.begin_object();
  for (const auto& [kind, config] : providers) {
    w.key(provider_kind_text(kind));
    write_provider_config(w, config);
  }
  // Unknown kinds follow all known ones, so their place in the input is not kept.
  if (unknown_kinds != nullptr) w.write_other_members(*unknown_kinds);
  w.end_object();
}

}  // namespace

void read_provider_config(json::Reader& r, ProviderConfig& config) {
  read_one_config(r, config, false);
}

// Writes the four known members each time, with null for an unset one, then whatever other_members
// holds, which is empty for a config read in the plain form.
void write_provider_config(json::Writer& w, const ProviderConfig& config) {
  w.begin_object();
  w.member("api_key", config.api_key);
  w.member("model", config.model);
  w.member("base_url", config.base_url);
  w.member("context_tokens", config.context_tokens);
  w.write_other_members(config.other_members);
  w.end_object();
}

void read_provider_map(json::Reader& r, ProviderMap& providers) {
  read_providers(r, providers, nullptr);
}

void write_provider_map(json::Writer& w, const ProviderMap& providers) {
  write_providers(w, providers, nullptr);
}

void read_key_set_provider_map(json::Reader& r, ProviderMap& providers,
                               json::JsonValue::Object& unknown_kinds) {
  read_providers(r, providers, &unknown_kinds);
}

void write_key_set_provider_map(json::Writer& w, const ProviderMap& providers,
                                const json::JsonValue::Object& unknown_kinds) {
  write_providers(w, providers, &unknown_kinds);
}

json::Result<ProviderMap> deserialize_provider_config(std::string_view bytes) {
  return json::read_json_record<ProviderMap>(bytes, read_provider_map);
}

// Only the message of an error is passed on, without a position.
std::expected<ProviderConfig, std::string> provider_config_from_value(
    const json::JsonValue& value) {
  auto config = json::read_value_record<ProviderConfig>(value, read_provider_config);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace tamsu::records
