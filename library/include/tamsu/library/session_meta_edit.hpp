// A session's descriptive metadata as the record form and the live view
// edit it: title and tags as last-writer-wins registers of meta.json
// (mirrored into the manifest), attendees and the meeting's time in the
// manifest itself.
//
//   auto view = session_meta_get(ctx, folder, id);
//   auto done = session_meta_update(ctx, folder, update);   // nothing unchanged is written
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/library/library.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/session_meta.hpp"

namespace tamsu::library {

struct SessionMetaView {
  std::string session_id;
  std::optional<std::string> title;
  std::vector<std::string> tag_ids;
  std::vector<records::Attendee> attendees;
  bool has_notes = false;
  bool has_summary = false;
  std::uint64_t recording_segments = 0;
  std::vector<std::string> sent_integration_ids;
  std::optional<std::string> recording_kind;
  bool operator==(const SessionMetaView&) const = default;
};

// The earliest and latest meeting times an update accepts: 2000-01-01 and
// two days after now.
inline constexpr std::int64_t kEarliestMeetingTime = 946684800;
inline constexpr std::int64_t kMeetingTimeAhead = 172800;

// VaultLocked while no content key is held and the folder's own key cannot
// be had; the manifest's strict reader's failures.
[[nodiscard]] Result<SessionMetaView> session_meta_get(const LibraryContext& ctx,
                                                       const std::filesystem::path& folder,
                                                       std::string_view session_id);
std::string session_meta_view_json(const SessionMetaView& view);

// The date is checked before anything is written or any contact added;
// attendees and date go in as one manifest change (nothing written when its
// bytes stay), then title and tags through meta.json. Config "write
// meta.json: {}" for a failed write.
[[nodiscard]] Result<void> session_meta_update(const LibraryContext& ctx,
                                               const std::filesystem::path& folder,
                                               const records::SessionMetaUpdate& update);
// Replaces the session's tags; SessionNotFound when the folder is missing.
[[nodiscard]] Result<void> session_assign_tags(const LibraryContext& ctx,
                                               const std::filesystem::path& folder,
                                               const std::vector<std::string>& tag_ids);

// The one way memberships change: the wanted ids (repeats collapsed) on,
// every other entry off, each entry's time moved only when it flips; no
// entry is ever removed.
void set_tag_memberships(records::MembershipMap& map, std::vector<std::string> wanted,
                         std::int64_t time);

// A meta.json edit under the session record lock, tag memberships then
// following deleted and merged tags; written only when it changed.
[[nodiscard]] Result<void> edit_session_tags(
    const LibraryContext& ctx, const std::filesystem::path& folder,
    const std::function<void(records::SessionMeta&)>& change);

}  // namespace tamsu::library
