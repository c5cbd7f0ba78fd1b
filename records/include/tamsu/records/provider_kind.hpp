// The kinds of language-model provider and the texts that name them in
// settings and provider records.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tamsu::records {

enum class ProviderKind : std::uint8_t {
  Groq,
  Openai,
  Anthropic,
  LmStudio,
  Ollama,
  TamsuGateway,
  Local,
};

// The texts in declaration order, which is also the order of every stored
// provider map and listing.
inline constexpr std::array<std::string_view, 7> kProviderKindTexts = {
    "groq", "openai", "anthropic", "lm_studio", "ollama", "tamsu_gateway", "local",
};

std::string_view provider_kind_text(ProviderKind kind);

// Exact byte match, nothing trimmed or folded; an unknown text fails with
// "unknown provider: {}" holding the input.
[[nodiscard]] std::expected<ProviderKind, std::string> parse_provider_kind(std::string_view text);

}  // namespace tamsu::records
