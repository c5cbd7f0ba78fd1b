// Where a finalization stands, for the interface and for a reader after a
// crash: every stage change goes through `StageReporter::enter`, which logs
// the stage that ended, rewrites the session's `finalize.status.json`, adds
// a "stage" line to its telemetry and hands a `FinalizeProgress` to the
// run's sink (which sends the progress event). Finer progress inside a
// stage only rewrites the status file (`update_finalize_status`).
//
//   StageReporter stages(folder, sink, clock);
//   stages.enter("finalizing", 0.05f, "closing session");
//   stages.enter("echo-cancelling", 0.10f, "removing speaker bleed");
//
// The status file's format and its process-wide write lock belong to
// records/finalize_status.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/finalize_status.hpp"

namespace tamsu::recording {
class JsonlWriter;
}

namespace tamsu::finalize {

// One report to a progress sink. Its event body is
// {"stage":…,"progress":…,"message":…|null}.
struct FinalizeProgress {
  std::string stage;
  float progress = 0;
  std::optional<std::string> message;
  bool operator==(const FinalizeProgress&) const = default;
};

using ProgressSink = std::function<void(const FinalizeProgress&)>;

// The sink of recovery runs: the status file only, no events.
void ignore_finalize_progress(const FinalizeProgress& progress);

// {"stage":"…","progress":0.05,"message":"…"|null}, compact.
std::string finalize_progress_json(const FinalizeProgress& progress);

// Rewrites the status file under the process-wide status lock, stamped
// with the clock; nothing once the session folder is gone (the session
// lifecycle lock is held around the write). A failure is logged by the
// writer and dropped: a status that could not be written never stops a run.
void update_finalize_status(const std::filesystem::path& session_dir, std::string_view stage,
                            std::optional<std::string_view> message, float progress,
                            const common::Clock& clock = common::real_clock());

// The stored status; none when it is missing, unreadable or corrupt.
std::optional<records::FinalizeStatus> load_finalize_status(
    const std::filesystem::path& session_dir);

// The transcription pass's chunk reports: "transcribing" at
// 0.15 + 0.45 × done ÷ total (0.15 when total is 0), "transcribed {}/{} chunks".
void report_transcribe_progress(const std::filesystem::path& session_dir, std::uint64_t done,
                                std::uint64_t total,
                                const common::Clock& clock = common::real_clock());

// The stages of one run. Holds the session's telemetry writer, opened on
// the first stage and closed with the reporter.
class StageReporter {
 public:
  // No folder: nothing is written, the sink still hears every stage.
  StageReporter(std::optional<std::filesystem::path> session_dir, ProgressSink sink,
                const common::Clock& clock = common::real_clock());
  ~StageReporter();
  StageReporter(const StageReporter&) = delete;
  StageReporter& operator=(const StageReporter&) = delete;

  // Ends the current stage (logging "finalize stage {} took {}s" when one
  // is named) and enters the next: status file, telemetry, sink.
  void enter(std::string_view stage, float progress,
             std::optional<std::string_view> message = std::nullopt);
  // The next entry logs no duration line for the stage before it.
  void clear_stage_name() { current_.reset(); }
  // Writes "error" with the failing stage's progress and a telemetry
  // "error" line; no progress report.
  void fail(float progress, std::string_view message);

  std::chrono::steady_clock::time_point stage_start() const { return stage_start_; }
  // Starts the next duration here: the first stage of a resumed run counts
  // from the run's own start.
  void set_stage_start(std::chrono::steady_clock::time_point start) { stage_start_ = start; }

 private:
  void append_telemetry(std::string_view stage);

  std::optional<std::filesystem::path> session_dir_;
  ProgressSink sink_;
  const common::Clock& clock_;
  std::unique_ptr<recording::JsonlWriter> telemetry_;
  std::optional<std::string> current_;
  std::chrono::steady_clock::time_point stage_start_;
};

// A stop flag that wakes its waiter at once.
class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // True when stopped before `period` ran out.
  bool wait_for(std::chrono::nanoseconds period);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

struct BleedProgressParams {
  std::vector<std::filesystem::path> chunk_folders;
  // Files the passes will have made: a chunk's "mic_aec.wav", and its
  // "mic_dn.wav" when denoising; 1 when that is 0.
  std::size_t expected = 1;
  bool denoise = false;
  std::filesystem::path session_dir;
  std::chrono::nanoseconds period = std::chrono::seconds(3);
  const common::Clock* clock = &common::real_clock();
};

// Counts the finished chunk files and writes "echo-cancelling" at
// 0.10 + 0.05 × fraction, "removing speaker bleed ({}%)".
void write_bleed_progress(const BleedProgressParams& params);

// The thread "tamsu-finalize-bleed" that writes the bleed progress every
// period while echo cancellation and denoising run; stopped and joined by
// `stop` or the destructor, without a last report.
class BleedReporter {
 public:
  explicit BleedReporter(BleedProgressParams params);
  ~BleedReporter();
  BleedReporter(const BleedReporter&) = delete;
  BleedReporter& operator=(const BleedReporter&) = delete;
  void stop();

 private:
  std::shared_ptr<StopSignal> signal_;
  std::thread thread_;
};

}  // namespace tamsu::finalize
