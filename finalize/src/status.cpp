/*
 * Publishes how far a finalization has come, through a status file in the session folder,
 * telemetry lines and a caller's sink. StageReporter announces each stage change, while
 * BleedReporter runs a thread that recounts finished files at intervals. Their status writes all
 * pass through update_finalize_status, which holds the session lifecycle lock for the write. A
 * status that cannot be written does not stop the run.
 */
#include "tamsu/finalize/status.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/jsonl_writer.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/telemetry.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::finalize {
namespace {

constexpr std::string_view kLogTarget = "commands/finalize";

float seconds_between(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  // Times in reverse order count as no time, so a logged duration is never negative.
  if (from > to) return 0;
  return std::chrono::duration<float>(to - from).count();
}

}  // namespace

void ignore_finalize_progress(const FinalizeProgress&) {}

std::string finalize_progress_json(const FinalizeProgress& progress) {
  auto text = json::write_json_compact(progress, [](json::Writer& w, const FinalizeProgress& p) {
    w.begin_object();
    w.member("stage", p.stage);
    w.member("progress", p.progress);
    w.member("message", p.message);
    w.end_object();
  });
  // Only a stage or message that is not UTF-8 fails; the report still goes.
  return text ? *text : R"({"stage":"","progress":0,"message":null})";
}

void update_finalize_status(const std::filesystem::path& session_dir, std::string_view stage,
                            std::optional<std::string_view> message, float progress,
                            const common::Clock& clock) {
  // Under the lifecycle lock, so the write never races a deletion: it lands
  // in the folder or finds it gone; a temporary file and a rename never make
  // the folder again.
  auto lifecycle = recording::lock_session_lifecycle();
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder is turned away like a missing
  // path. A failed query sets ec instead of throwing.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(session_dir, ec))) return;
  // The writer logs its own failures; a run never stops for its status.
  (void)records::write_finalize_status(session_dir, {stage, message, progress}, clock);
}

std::optional<records::FinalizeStatus> load_finalize_status(
    const std::filesystem::path& session_dir) {
  auto read = records::read_finalize_status(session_dir);
  // A missing file and one that does not parse look the same to the caller; the error is dropped.
  if (!read) return std::nullopt;
  return *read;
}

void report_transcribe_progress(const std::filesystem::path& session_dir, std::uint64_t done,
                                std::uint64_t total, const common::Clock& clock) {
  // Transcription spans 0.15 to 0.60: 4 of 8 chunks give 0.15 + 0.45 * 0.5 = 0.375. A total of
  // zero skips the division and stays at 0.15. Nothing caps the fraction, so done must not exceed
  // total.
  float progress = 0.15f;
  if (total != 0) progress += 0.45f * (static_cast<float>(done) / static_cast<float>(total));
  update_finalize_status(session_dir, "transcribing",
                         fmt::format("transcribed {}/{} chunks", done, total), progress, clock);
}

StageReporter::StageReporter(std::optional<std::filesystem::path> session_dir, ProgressSink sink,
                             const common::Clock& clock)
    : session_dir_(std::move(session_dir)),
      sink_(std::move(sink)),
      clock_(clock),
      stage_start_(clock.monotonic_now()) {}

// Defined here, where JsonlWriter is a complete type, as deleting it through telemetry_ requires.
StageReporter::~StageReporter() = default;

void StageReporter::append_telemetry(std::string_view stage) {
  if (!session_dir_) return;
  // Opened at the first stage and kept for the later ones.
  if (!telemetry_) {
    telemetry_ = std::make_unique<recording::JsonlWriter>(recording::open_telemetry(*session_dir_));
  }
  recording::append_telemetry_stage(*telemetry_, stage, clock_);
}

void StageReporter::enter(std::string_view stage, float progress,
                          std::optional<std::string_view> message) {
  const auto now = clock_.monotonic_now();
  // The first stage has no predecessor to time. This has to run before current_ and stage_start_
  // are overwritten below.
  if (current_) {
    TAMSU_INFO(kLogTarget, "finalize stage {} took {:.1f}s", *current_,
               seconds_between(stage_start_, now));
  }
  TAMSU_INFO(kLogTarget, "finalize stage {} starting (progress {:.2f})", stage, progress);
  if (session_dir_) {
    update_finalize_status(*session_dir_, stage, message, progress, clock_);
    append_telemetry(stage);
  }
  FinalizeProgress report{
      std::string(stage), progress,
      message ? std::optional<std::string>(std::string(*message)) : std::nullopt};
  if (sink_) sink_(report);
  current_ = std::string(stage);
  // The status file, the telemetry line and the event count towards the
  // stage that ended.
  stage_start_ = clock_.monotonic_now();
}

// The failure goes to the status file and telemetry, not to the sink; without a folder the call
// does nothing.
void StageReporter::fail(float progress, std::string_view message) {
  if (!session_dir_) return;
  update_finalize_status(*session_dir_, "error", message, progress, clock_);
  append_telemetry("error");
}

void StopSignal::stop() {
  {
    // The flag changes under the mutex that waiters hold while testing it. Otherwise a waiter
    // could see false, miss the notification and sleep out its whole period.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::nanoseconds period) {
  std::unique_lock lock(mutex_);
  // True as soon as stop() has been called, even before the wait began; false when the period ran
  // out. The predicate also absorbs spurious wake-ups.
  return changed_.wait_for(lock, period, [this] { return stopped_; });
}

void write_bleed_progress(const BleedProgressParams& params) {
  std::size_t done = 0;
  for (const std::filesystem::path& chunk : params.chunk_folders) {
    if (syncsafe::is_regular(chunk / "mic_aec.wav")) ++done;
    if (params.denoise && syncsafe::is_regular(chunk / "mic_dn.wav")) ++done;
  }
  // At least 1, so the division is defined when nothing is expected. One file of two gives 0.5:
  // "50%" and 0.10 + 0.05 * 0.5 = 0.125. The cap holds progress at 0.15, where transcription
  // begins.
  const std::size_t expected = std::max<std::size_t>(params.expected, 1);
  const float fraction = std::min(static_cast<float>(done) / static_cast<float>(expected), 1.0f);
  const int percent = static_cast<int>(fraction * 100.0f);
  update_finalize_status(params.session_dir, "echo-cancelling",
                         fmt::format("removing speaker bleed ({}%)", percent),
                         0.10f + 0.05f * fraction, *params.clock);
}

BleedReporter::BleedReporter(BleedProgressParams params) : signal_(std::make_shared<StopSignal>()) {
  try {
    // The thread owns its parameters and shares the signal, so it touches no member of the
    // reporter. It waits before it writes, so the first report comes one period after the start.
    thread_ = std::thread([signal = signal_, params = std::move(params)] {
      runtime::set_current_thread_name("tamsu-finalize-bleed");
      // An exception that left the thread's function would terminate the program, and the outer
      // catch sees only a failed start.
      try {
        while (!signal->wait_for(params.period)) write_bleed_progress(params);
      } catch (const std::exception& e) {
        // Only the finer progress is lost; the passes go on.
        TAMSU_WARN(kLogTarget, "bleed progress reporter stopped: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    // The passes run all the same; only the finer progress is missing.
    TAMSU_WARN(kLogTarget, "bleed progress reporter not started: {}", e.what());
  }
}

// Destroying a std::thread that is still joinable terminates the program, so the join must happen
// first.
BleedReporter::~BleedReporter() { stop(); }

void BleedReporter::stop() {
  signal_->stop();
  // Not joinable when the thread never started or was joined before, which lets an explicit stop()
  // be followed by the destructor's. After the join this reporter writes no more.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tamsu::finalize
