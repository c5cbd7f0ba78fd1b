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
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error().message));
  return kind;
}

void read_provider_config(json::Reader& r, ProviderConfig& config) {
  r.read_record(kConfigSpec, [&](std::size_t field) {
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
  });
}

void write_provider_config(json::Writer& w, const ProviderConfig& config) {
  w.begin_object();
  w.member("api_key", config.api_key);
  w.member("model", config.model);
  w.member("base_url", config.base_url);
  w.member("context_tokens", config.context_tokens);
  w.end_object();
}

void read_provider_map(json::Reader& r, ProviderMap& providers) {
  // Read under the plain texts first, so that a repeated text replaces its
  // earlier entry before the kinds are looked at.
  std::map<std::string, ProviderConfig> by_text;
  r.read_object([&](std::string_view text) {
    ProviderConfig config;
    read_provider_config(r, config);
    by_text[std::string(text)] = std::move(config);
  });
  for (auto& [text, config] : by_text) {
    auto kind = parse_provider_kind(text);
    if (kind) providers[*kind] = std::move(config);
  }
}

void write_provider_map(json::Writer& w, const ProviderMap& providers) {
  w.begin_object();
  for (const auto& [kind, config] : providers) {
    w.key(provider_kind_text(kind));
    write_provider_config(w, config);
  }
  w.end_object();
}

json::Result<ProviderMap> deserialize_provider_config(std::string_view bytes) {
  return json::read_json_record<ProviderMap>(bytes, read_provider_map);
}

std::expected<ProviderConfig, std::string> provider_config_from_value(
    const json::JsonValue& value) {
  auto config = json::read_value_record<ProviderConfig>(value, read_provider_config);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace tamsu::records
