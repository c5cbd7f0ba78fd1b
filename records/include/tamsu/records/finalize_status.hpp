// The finalization sidecars of a session folder: `finalize.status.json`
// (the current stage and progress, read by the status command) and
// `finalize.recovery.json` (how often an interrupted finalization was
// restarted, and whether the system gave up).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

inline constexpr std::string_view kFinalizeStatusFileName = "finalize.status.json";
inline constexpr std::string_view kFinalizeRecoveryFileName = "finalize.recovery.json";
// The "done" status message of a session finished without a transcript for
// want of a speech model.
inline constexpr std::string_view kAudioOnlyStatusMessage = "audio-only: no transcription model";

struct FinalizeStatus {
  std::string stage;
  float progress = 0;
  std::optional<std::string> message;
  std::int64_t updated_at_unix = 0;
  bool operator==(const FinalizeStatus&) const = default;
};

struct FinalizeRecovery {
  std::uint32_t attempts = 0;
  bool failed = false;
  std::optional<std::string> reason;
  std::int64_t updated_at_unix = 0;
  bool operator==(const FinalizeRecovery&) const = default;
};

[[nodiscard]] json::Result<std::string> encode_finalize_status(const FinalizeStatus& status);
[[nodiscard]] json::Result<FinalizeStatus> decode_finalize_status(std::string_view bytes);
[[nodiscard]] json::Result<std::string> encode_finalize_recovery(const FinalizeRecovery& recovery);
[[nodiscard]] json::Result<FinalizeRecovery> decode_finalize_recovery(std::string_view bytes);

// "done", "error" and "awaiting-labels": stored statuses that need no look
// at the manifest.
bool is_settled_finalize_stage(std::string_view stage);

struct FinalizeStatusUpdate {
  std::string_view stage;
  std::optional<std::string_view> message;
  float progress = 0;
};

// Replaces the folder's status file, stamped with the clock's time. Every
// status write of the process is serialised. A failure is logged; the
// caller goes on with its finalization.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_finalize_status(
    const std::filesystem::path& session_folder, const FinalizeStatusUpdate& update,
    const common::Clock& clock);
// Restamps a running stage with the clock's time, keeping stage, message and
// progress, all under the status write lock so a stage written meanwhile is
// never replaced by an older one. Missing, unreadable, corrupt and settled
// statuses are left alone (false).
bool refresh_finalize_status(const std::filesystem::path& session_folder,
                             const common::Clock& clock);

// Why a status file that is there could not be read.
struct FinalizeStatusError {
  enum class Kind : std::uint8_t {
    // Opening or reading it failed (the I/O error's text).
    Unreadable,
    // Its bytes are not a status record (the reader's text).
    Corrupt,
  };
  Kind kind = Kind::Unreadable;
  std::string text;
  // "finalize status unreadable: {text}" or "finalize status corrupt: {text}".
  std::string to_string() const;
};
// None when the folder has no status file: a fresh session. A file that
// cannot be read or decoded is an error, so callers never take a damaged
// status for a fresh one.
[[nodiscard]] std::expected<std::optional<FinalizeStatus>, FinalizeStatusError>
read_finalize_status(const std::filesystem::path& session_folder);

// The default record when the file is missing or does not decode, so such a
// session gets a fresh series of attempts.
FinalizeRecovery read_finalize_recovery(const std::filesystem::path& session_folder);
[[nodiscard]] std::expected<void, syncsafe::IoError> write_finalize_recovery(
    const std::filesystem::path& session_folder, const FinalizeRecovery& recovery);

// Restarts of an interrupted finalization before recovery gives up.
inline constexpr std::uint32_t kFinalizeRecoveryAttempts = 3;
// Below this much available memory the give-up reason blames memory.
inline constexpr std::uint64_t kLowMemoryMib = 1500;

struct RecoveryStep {
  FinalizeRecovery record;
  // False: leave the session alone (given up now or before).
  bool restart = false;
};

// What start-up does with an interrupted finalization: one more attempt,
// or giving up with a reason for the user once three were made.
RecoveryStep next_finalize_recovery(const FinalizeRecovery& current,
                                    std::optional<std::uint64_t> available_mib,
                                    std::int64_t now_unix);

}  // namespace tamsu::records
