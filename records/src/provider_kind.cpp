/*
 * Converts provider kinds to texts and back through one table whose order has to match the enum;
 * matching is exact, and an unlisted text is returned inside the error message.
 */
#include "tamsu/records/provider_kind.hpp"

#include <fmt/format.h>

namespace tamsu::records {

std::string_view provider_kind_text(ProviderKind kind) {
  return kProviderKindTexts[static_cast<std::size_t>(kind)];
}

std::expected<ProviderKind, std::string> parse_provider_kind(std::string_view text) {
  for (std::size_t i = 0; i < kProviderKindTexts.size(); ++i) {
    if (kProviderKindTexts[i] == text) return static_cast<ProviderKind>(i);
  }
  return std::unexpected(fmt::format("unknown provider: {}", text));
}

}  // namespace tamsu::records
