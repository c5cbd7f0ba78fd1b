// What the session view opens a session with: the manifest, the rendered
// transcript and which derived files exist. Only reads; nothing is
// rewritten, not even a manifest whose chunk list needs repair.
//
//   auto view = read_session(folder, id);      // VaultLocked, SessionNotFound…
//   std::string reply = session_view_json(*view);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

struct SessionView {
  std::string session_id;
  json::JsonValue manifest_json;
  std::optional<std::string> transcript_md;
  bool has_dedup = false;
  bool has_transcript = false;
  bool has_summary = false;
};

// SessionNotFound (the id) when the folder is not a directory; VaultLocked
// when no content key is held and the folder's own key is not to be had,
// before the manifest is opened; Recording for a manifest that cannot be
// loaded; Config when it cannot become a value; Io for a "transcript.md"
// that cannot be read or is not UTF-8.
[[nodiscard]] Result<SessionView> read_session(const std::filesystem::path& folder,
                                               std::string_view session_id);

// Compact, fields in the order the interface reads them.
std::string session_view_json(const SessionView& view);

}  // namespace tamsu::sessions
