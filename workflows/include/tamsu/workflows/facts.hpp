// What a workflow's condition is tested against: a few facts about one
// session, gathered from its manifest and the profile's contacts, held in
// memory only.
//
//   auto facts = workflows::snapshot_session_for_workflows(profile_dir, folder, id);
//   if (facts && workflows::condition_matches(workflow.condition, *facts)) ...
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/workflows.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::workflows {

struct SessionSnapshot {
  std::string session_id;
  std::vector<std::string> tag_ids;
  std::optional<std::string> title;
  std::set<std::string> participant_contact_ids;
  bool operator==(const SessionSnapshot&) const = default;
};

// Config "snapshot {id}: {error}" when the manifest cannot be read; an
// unreadable contacts file leaves the speaker map's contacts alone.
[[nodiscard]] Result<SessionSnapshot> snapshot_session_for_workflows(
    const std::filesystem::path& profile_dir, const std::filesystem::path& session_folder,
    std::string_view session_id);

// Children in order, stopping at the first that decides. Titles and
// needles compare after full Unicode lower-casing; ids byte for byte.
bool condition_matches(const records::ConditionNode& node, const SessionSnapshot& session);

}  // namespace tamsu::workflows
