// The kinds of language-model provider and the texts that name them in
// settings and provider records.
#pragma once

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

std::string_view provider_kind_text(ProviderKind kind);

// Exact byte match, nothing trimmed or folded; an unknown text fails with
// "unknown provider: {}" holding the input.
[[nodiscard]] std::expected<ProviderKind, std::string> parse_provider_kind(std::string_view text);

}  // namespace tamsu::records
