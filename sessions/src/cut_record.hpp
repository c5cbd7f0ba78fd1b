// What the session edits share: the refusal of a busy session, and the
// record a cut keeps beside the manifest from just before its commit until
// the cut is done, with the steps that finish a committed cut from it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sessions/cutting.hpp"
#include "tamsu/sessions/session_edit.hpp"

namespace tamsu::sessions {

inline constexpr std::string_view kEditTarget = "tamsu::sessions::edit";

inline SessionError edit_error(SessionError::Kind kind, std::string text) {
  return SessionError::of(kind, std::move(text));
}

inline std::string edit_path_text(const std::filesystem::path& path) {
  return common::utf8_lossy(path.native());
}

inline Result<void> refuse_busy(const SessionEdit& edit) {
  if ((edit.busy && edit.busy(edit.session_id)) || recording::session_has_work(edit.folder))
    return std::unexpected(edit_error(SessionError::Kind::Busy, edit.session_id));
  return {};
}

// Ends the object of a cut's reply with the logs it left untrimmed
// ("untrimmed_logs"); "null" when the writer refuses the text.
std::string finish_cut_reply(json::Writer&& writer, const std::vector<std::string>& untrimmed_logs);

// What a cut still has to do once the source's manifest is committed, kept
// beside the manifest from just before that commit until the cut is done:
// a cut stopped after the commit (a failed write, a crash) is finished from
// it, by the edit itself or at the session's next open, never left half.
struct PendingCut {
  std::uint64_t cut_ms = 0;
  // The manifest as it was before the cut: it places the kept chunks.
  records::SessionManifest loaded;
  // Staged files (relative to the session folder) → what they replace.
  std::vector<std::pair<std::string, std::string>> staged;
  // Chunk folders (relative) that go once the cut is committed.
  std::vector<std::string> removed;
  bool meeting_audio_cut = false;
  // The session a split made of what followed the cut.
  std::optional<std::string> split_into;
};

PendingCut pending_cut_of(const std::filesystem::path& folder, std::uint64_t cut_ms,
                          const records::SessionManifest& loaded, const StagedFiles& staged,
                          const std::vector<std::filesystem::path>& removed,
                          bool meeting_audio_cut);

Result<void> write_pending_cut(const std::filesystem::path& folder, const PendingCut& pending);

// After the commit: finished now, tried once more when a step fails, else
// left to the next open with the reason told.
Result<CutOutcome> finish_committed_cut(const std::filesystem::path& folder,
                                        const PendingCut& pending, std::size_t workers);

// The record goes with a cut that fails before its commit.
class PendingCutRecord {
 public:
  explicit PendingCutRecord(std::filesystem::path folder)
      : path_(std::move(folder) / kPendingCutFile) {}
  PendingCutRecord(const PendingCutRecord&) = delete;
  PendingCutRecord& operator=(const PendingCutRecord&) = delete;
  ~PendingCutRecord() {
    if (!committed_) ::unlink(path_.c_str());
  }
  void committed() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// The record of a cut beside the manifest, if any.
Result<std::optional<PendingCut>> read_pending_cut(const std::filesystem::path& folder);

// Whether the folder's manifest is the one the recorded cut commits.
bool cut_committed(const std::filesystem::path& folder, const PendingCut& pending);

// A cut left by an earlier edit finished, or dropped when its commit never
// came; false when there was none. With the lifecycle lock held.
Result<bool> finish_interrupted_cut_locked(const std::filesystem::path& folder,
                                           std::size_t workers);

// The folders that splits killed before their commit left in the sessions
// folder: their chunk folders moved back into the source, and they go. A
// split that was committed is finished from the source's record instead.
// The ids of the folders taken back.
std::vector<std::string> take_back_cut_short_splits(const std::filesystem::path& sessions_root);

}  // namespace tamsu::sessions
