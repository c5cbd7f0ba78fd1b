// A session pushed to a destination: its payload document, the delivery,
// the session marked as sent, and a line of the delivery history. The
// history lies in the clear in the profile, so a line holds no title (its
// reader adds the titles the library knows) and no address.
//
//   auto pushed = integrations::integration_push(vault, profile, folder, id, destination, {});
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/integrations/integrations.hpp"

namespace tamsu::integrations {

inline constexpr std::string_view kIntegrationHistoryFolder = "integration_history";
inline constexpr std::size_t kHistoryPageLimit = 500;

struct Payload {
  // Compact JSON, every object's members in ascending order.
  std::string document;
  // "summary", "notes", "transcript" for the parts it carries, in that order.
  std::vector<std::string> sent;
  std::string meeting_id;
};

// The meeting facts from the folder's manifest and the selected parts
// that read as non-blank text.
[[nodiscard]] Result<Payload> build_integration_payload(const std::filesystem::path& folder,
                                                        const records::PayloadSelection& selection);

struct PushOptions {
  Delivery delivery;
  bool record_history = true;
  // A workflow's run; its lines carry it.
  std::optional<std::string> run_id;
  // Empty: a fresh random one.
  std::string idempotency_key;
  const common::Clock* clock = nullptr;  // none: the real one
};

// Refuses a disabled destination, a missing session folder or manifest
// before anything is posted or recorded.
[[nodiscard]] Result<void> integration_push(const vault::VaultState& vault,
                                            const std::filesystem::path& profile,
                                            const std::filesystem::path& session_folder,
                                            std::string_view session_id,
                                            std::string_view integration_id,
                                            const PushOptions& options);

// A document of the caller's own (a workflow's notice or analysis) posted
// to the destination, refused as the push is when it is switched off, and
// recorded in the history; the session is not marked.
[[nodiscard]] Result<void> integration_post_document(const vault::VaultState& vault,
                                                     const std::filesystem::path& profile,
                                                     std::string_view session_id,
                                                     std::string_view integration_id,
                                                     const std::string& document,
                                                     const PushOptions& options);

[[nodiscard]] Result<void> append_integration_history(
    const std::filesystem::path& profile, const records::IntegrationHistoryEntry& entry);
// Newest first, at most 500, after skipping the `skip` newest.
std::vector<records::IntegrationHistoryEntry> read_integration_history(
    const std::filesystem::path& profile, std::size_t limit, std::size_t skip);

}  // namespace tamsu::integrations
