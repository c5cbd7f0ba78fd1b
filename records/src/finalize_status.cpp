#include "tamsu/records/finalize_status.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

constexpr std::string_view kLogTarget = "tamsu::finalize";

enum StatusField : size_t { kStage, kProgress, kMessage, kStatusUpdated };
constexpr Field kStatusFields[] = {
    {"stage"}, {"progress"}, {"message", Presence::Optional}, {"updated_at_unix"}};
constexpr RecordSpec kStatusSpec{"FinalizeStatus", kStatusFields};

enum RecoveryField : size_t { kAttempts, kFailed, kReason, kRecoveryUpdated };
constexpr Field kRecoveryFields[] = {
    {"attempts", Presence::Defaulted},
    {"failed", Presence::Defaulted},
    {"reason", Presence::Optional},
    {"updated_at_unix", Presence::Defaulted},
};
constexpr RecordSpec kRecoverySpec{"FinalizeRecovery", kRecoveryFields};

void write_status(Writer& w, const FinalizeStatus& status) {
  w.begin_object();
  w.member("stage", status.stage);
  w.member("progress", status.progress);
  if (status.message) w.member("message", *status.message);
  w.member("updated_at_unix", status.updated_at_unix);
  w.end_object();
}

void read_status(Reader& r, FinalizeStatus& status) {
  r.read_record(kStatusSpec, [&](size_t field) {
    switch (field) {
      case kStage:
        status.stage = r.read_string();
        break;
      case kProgress:
        // A fraction from 0 to 1. A number past a 32-bit float's range reads
        // as an infinity, which the file writes as null: kept, the next
        // stamp of a running stage would leave a file that no longer reads.
        status.progress = std::clamp(r.read_f32(), 0.0f, 1.0f);
        break;
      case kMessage:
        status.message = r.read_optional([&] { return r.read_string(); });
        break;
      case kStatusUpdated:
        status.updated_at_unix = r.read_i64();
        break;
    }
  });
}

void write_recovery(Writer& w, const FinalizeRecovery& recovery) {
  w.begin_object();
  w.member("attempts", recovery.attempts);
  w.member("failed", recovery.failed);
  if (recovery.reason) w.member("reason", *recovery.reason);
  w.member("updated_at_unix", recovery.updated_at_unix);
  w.end_object();
}

void read_recovery(Reader& r, FinalizeRecovery& recovery) {
  r.read_record(kRecoverySpec, [&](size_t field) {
    switch (field) {
      case kAttempts:
        recovery.attempts = r.read_u32();
        break;
      case kFailed:
        recovery.failed = r.read_bool();
        break;
      case kReason:
        recovery.reason = r.read_optional([&] { return r.read_string(); });
        break;
      case kRecoveryUpdated:
        recovery.updated_at_unix = r.read_i64();
        break;
    }
  });
}

// Two finalizations must not interleave their status writes; process-wide,
// as every writer of the file in this process shares it.
std::mutex& status_write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

json::Result<std::string> encode_finalize_status(const FinalizeStatus& status) {
  return json::write_json_compact(status, write_status);
}

json::Result<FinalizeStatus> decode_finalize_status(std::string_view bytes) {
  return json::read_json_record<FinalizeStatus>(bytes, read_status);
}

json::Result<std::string> encode_finalize_recovery(const FinalizeRecovery& recovery) {
  return json::write_json_compact(recovery, write_recovery);
}

json::Result<FinalizeRecovery> decode_finalize_recovery(std::string_view bytes) {
  return json::read_json_record<FinalizeRecovery>(bytes, read_recovery);
}

bool is_settled_finalize_stage(std::string_view stage) {
  return stage == "done" || stage == "error" || stage == "awaiting-labels";
}

std::expected<void, syncsafe::IoError> write_finalize_status(
    const std::filesystem::path& session_folder, const FinalizeStatusUpdate& update,
    const common::Clock& clock) {
  FinalizeStatus status;
  status.stage = std::string(update.stage);
  status.progress = update.progress;
  if (update.message) status.message = std::string(*update.message);
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  status.updated_at_unix = since_epoch.count() < 0 ? 0 : since_epoch.count();

  auto bytes = encode_finalize_status(status);
  if (!bytes) {
    TAMSU_WARN(kLogTarget, "finalize status encode failed: {}", bytes.error().to_string());
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string()));
  }
  std::lock_guard guard(status_write_lock());
  auto written =
      syncsafe::write_atomic(session_folder / kFinalizeStatusFileName, syncsafe::as_bytes(*bytes));
  if (!written)
    TAMSU_WARN(kLogTarget, "finalize status sidecar write failed for {}", session_folder.string());
  return written;
}

bool refresh_finalize_status(const std::filesystem::path& session_folder,
                             const common::Clock& clock) {
  std::lock_guard guard(status_write_lock());
  auto read = read_finalize_status(session_folder);
  if (!read || !*read || is_settled_finalize_stage((*read)->stage)) return false;
  std::optional<FinalizeStatus>& status = *read;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  status->updated_at_unix = since_epoch.count() < 0 ? 0 : since_epoch.count();
  auto bytes = encode_finalize_status(*status);
  if (!bytes) return false;
  auto written =
      syncsafe::write_atomic(session_folder / kFinalizeStatusFileName, syncsafe::as_bytes(*bytes));
  if (!written) {
    TAMSU_WARN(kLogTarget, "finalize status sidecar write failed for {}", session_folder.string());
    return false;
  }
  return true;
}

std::string FinalizeStatusError::to_string() const {
  return fmt::format("finalize status {}: {}", kind == Kind::Corrupt ? "corrupt" : "unreadable",
                     text);
}

[[nodiscard]] std::expected<std::optional<FinalizeStatus>, FinalizeStatusError>
read_finalize_status(const std::filesystem::path& session_folder) {
  auto bytes = syncsafe::read_retrying(session_folder / kFinalizeStatusFileName);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) {
      return std::optional<FinalizeStatus>();
    }
    return std::unexpected(
        FinalizeStatusError{FinalizeStatusError::Kind::Unreadable, bytes.error().display()});
  }
  auto status = decode_finalize_status(syncsafe::as_text(*bytes));
  if (!status) {
    return std::unexpected(
        FinalizeStatusError{FinalizeStatusError::Kind::Corrupt, status.error().to_string()});
  }
  return std::optional<FinalizeStatus>(std::move(*status));
}

FinalizeRecovery read_finalize_recovery(const std::filesystem::path& session_folder) {
  auto bytes = syncsafe::read_retrying(session_folder / kFinalizeRecoveryFileName);
  if (!bytes) {
    if (bytes.error().kind() != syncsafe::IoErrorKind::NotFound) {
      TAMSU_WARN(kLogTarget, "finalize recovery sidecar unreadable for {}: {}",
                 session_folder.string(), bytes.error().display());
    }
    return {};
  }
  auto recovery = decode_finalize_recovery(syncsafe::as_text(*bytes));
  if (!recovery) {
    // A fresh series of attempts is still the right answer; the damage is
    // worth a line in the log.
    TAMSU_WARN(kLogTarget, "finalize recovery sidecar corrupt for {}: {}", session_folder.string(),
               recovery.error().to_string());
    return {};
  }
  return std::move(*recovery);
}

std::expected<void, syncsafe::IoError> write_finalize_recovery(
    const std::filesystem::path& session_folder, const FinalizeRecovery& recovery) {
  auto bytes = encode_finalize_recovery(recovery);
  std::expected<void, syncsafe::IoError> written;
  if (!bytes) {
    written = std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                              bytes.error().to_string()));
  } else {
    // Synced with its folder: the count must survive the crash it exists to
    // count, or a session that kills the process is restarted forever.
    written = syncsafe::write_atomic_synced(session_folder / kFinalizeRecoveryFileName,
                                            syncsafe::as_bytes(*bytes));
  }
  if (!written)
    TAMSU_WARN(kLogTarget, "finalize recovery sidecar write failed for {}",
               session_folder.string());
  return written;
}

RecoveryStep next_finalize_recovery(const FinalizeRecovery& current,
                                    std::optional<std::uint64_t> available_mib,
                                    std::int64_t now_unix) {
  RecoveryStep step{current, false};
  if (current.failed) return step;
  if (current.attempts >= kFinalizeRecoveryAttempts) {
    step.record.failed = true;
    step.record.updated_at_unix = now_unix;
    if (available_mib && *available_mib < kLowMemoryMib) {
      step.record.reason = fmt::format(
          "Your device was low on memory ({} MB free) \xE2\x80\x94 close some apps and try again.",
          *available_mib);
    } else {
      step.record.reason = "We couldn't finish processing this recording.";
    }
    return step;
  }
  step.record.attempts = current.attempts + 1;
  step.record.updated_at_unix = now_unix;
  step.restart = true;
  return step;
}

}  // namespace tamsu::records
