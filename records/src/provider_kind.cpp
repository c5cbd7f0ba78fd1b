#include "tamsu/records/provider_kind.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tamsu::records {
namespace {

constexpr std::string_view kProviderTexts[] = {
    "groq", "openai", "anthropic", "lm_studio", "ollama", "tamsu_gateway", "local",
};

}  // namespace

std::string_view provider_kind_text(ProviderKind kind) {
  return kProviderTexts[static_cast<std::size_t>(kind)];
}

std::expected<ProviderKind, std::string> parse_provider_kind(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kProviderTexts); ++i) {
    if (kProviderTexts[i] == text) return static_cast<ProviderKind>(i);
  }
  return std::unexpected(fmt::format("unknown provider: {}", text));
}

}  // namespace tamsu::records
