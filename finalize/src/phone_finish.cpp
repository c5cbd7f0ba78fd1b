/*
 * Takes a phone session's folder through the stages that complete it: the compressed audio, the
 * finished transcript and its rendering, the summary, the chapters and last the finalized stamp. A
 * failed stage is logged and the run goes on, except that a transcript neither finished nor
 * rendered ends it. It also ends when the progress callback answers false or the folder is gone.
 */
#include "tamsu/finalize/phone_finish.hpp"

#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::finalize {
namespace {

constexpr std::string_view kPhoneFinishLog = "finalize::phone";

// Still a folder (not a link): a session without a readable manifest is
// still finished as far as it can be.
bool folder_still_there(const std::filesystem::path& session_dir) {
  // symlink_status does not follow a link at the end of the path, and with an error code it does
  // not throw: a folder that cannot be examined counts as removed.
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(session_dir, ec));
}

}  // namespace

// Nothing is returned: the outcome shows in the log, the progress calls and the stamp.
void finish_phone_session(const std::filesystem::path& session_dir, const std::string& session_id,
                          const FinalizeServices& services, const TranscriptRerender& rerender,
                          const PhoneFinishProgress& progress, const common::Clock& clock) {
  // Every stage but the first starts only while the session is still there.
  const auto begin = [&](std::uint8_t stage) {
    if (stage > 2 && !folder_still_there(session_dir)) {
      TAMSU_INFO(kPhoneFinishLog, "sync: {} was removed while it was finished", session_id);
      return false;
    }
    // An empty callback means go on. The folder is checked first, so a session removed during
    // stage 3 ends the run without stage 4 being reported.
    return !progress || progress(stage);
  };

  if (!begin(2)) return;
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) {
    TAMSU_WARN(kPhoneFinishLog, "sync: meeting.opus for {}: manifest unreadable", session_id);
  } else if (!services.build_opus) {
    TAMSU_WARN(kPhoneFinishLog, "sync: meeting.opus for {}: no encoder in this build", session_id);
  } else if (auto built = services.build_opus(session_dir, handle->manifest, kPhoneOpusKbps)) {
    TAMSU_INFO(kPhoneFinishLog, "sync: meeting.opus for {} ({} bytes)", session_id, *built);
  } else {
    TAMSU_WARN(kPhoneFinishLog, "sync: meeting.opus for {}: {}", session_id, built.error());
  }

  if (!begin(3)) return;
  // A missing pass becomes an ordinary error, so it takes the same path as a pass that failed.
  std::expected<void, StepError> finished =
      services.dedup
          ? services.dedup(session_id, session_dir)
          : std::expected<void, StepError>(std::unexpected("no dedup pass in this build"));
  if (finished) {
    TAMSU_INFO(kPhoneFinishLog, "sync: transcript for {} finished", session_id);
  } else {
    TAMSU_WARN(kPhoneFinishLog, "sync: finishing the transcript for {}: {}", session_id,
               finished.error());
  }
  // transcript.md follows the finished transcript, or the phone's as it came.
  auto rendered = rerender ? rerender(session_dir, session_id)
                           : std::expected<void, std::string>(std::unexpected("no renderer"));
  if (!rendered) {
    TAMSU_WARN(kPhoneFinishLog, "sync: transcript.md for {}: {}", session_id, rendered.error());
    // One of the two is enough to go on. With neither, returning here also skips the stamp, which
    // leaves the session to the orphan scan.
    if (!finished) return;
  }

  if (!begin(4)) return;
  // Both the summary and the chapters are asked for with this request.
  FinalizeRequest request;
  request.session_id = session_id;
  request.skip_label_gate = true;
  if (!services.summarize) {
    TAMSU_WARN(kPhoneFinishLog, "sync: summary for {}: no summary service", session_id);
  } else if (auto summary = services.summarize(request)) {
    TAMSU_INFO(kPhoneFinishLog, "sync: summarized {}", session_id);
  } else {
    TAMSU_WARN(kPhoneFinishLog, "sync: summary for {}: {}", session_id, summary.error());
  }

  if (!begin(5)) return;
  if (!services.chapters) {
    TAMSU_WARN(kPhoneFinishLog, "sync: chapters for {}: no chapter service", session_id);
  } else if (auto chapters = services.chapters(request); !chapters) {
    TAMSU_WARN(kPhoneFinishLog, "sync: chapters for {}: {}", session_id, chapters.error());
  } else if (chapters->skipped) {
    TAMSU_INFO(kPhoneFinishLog, "sync: chapters skipped for {}: {}", session_id,
               chapters->skip_reason);
  } else {
    TAMSU_INFO(kPhoneFinishLog, "sync: {} chapters for {}", chapters->chapters, session_id);
  }

  // Stamped like a desktop recording, so the library shows its length and
  // the orphan scan leaves it alone.
  if (!folder_still_there(session_dir)) {
    TAMSU_INFO(kPhoneFinishLog, "sync: {} was removed while it was finished", session_id);
    return;
  }
  // Read again from disk, because the stages above ran since the first load. A stamp already there
  // is kept, and an unreadable manifest ends the run unstamped.
  auto current = recording::load_session_manifest(session_dir);
  if (!current || current->manifest.finalized_at_unix_seconds) return;
  if (auto stamped = stamp_session_complete(session_dir, services, clock); !stamped)
    TAMSU_WARN(kPhoneFinishLog, "sync: {} not stamped finalized: {}", session_id, stamped.error());
}

}  // namespace tamsu::finalize
