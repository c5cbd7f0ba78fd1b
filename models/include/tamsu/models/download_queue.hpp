// The persistent download queue: its file "downloads.{slug}.json", the
// shared queue with its runner thread that works through the entries one
// download at a time, retries failures after a pause, and tells the
// interface about each change through two events, "download-queue:changed"
// (the whole view) and "download:finished" (one per download that ended for
// good).
//
// Lock: the queue's one mutex guards the entries and the running job; it is
// never held while downloading, saving or emitting, nor while the runner
// takes or gives back its pass of the writer gate (a closing gate asks the
// queue what it downloads under the gate's own lock). Emissions take an
// emit lock of their own first, which orders them; it is never requested
// while the queue's mutex is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/download.hpp"

namespace tamsu::models {

enum class QueueKind { Llm, Asr, SaAssets, Voice, Search };

// "llm", "asr", "sa-assets", "voice", "search".
std::string_view queue_kind_name(QueueKind kind);
// A name, or an object whose one member is a name with the value null.
[[nodiscard]] std::expected<QueueKind, std::string> queue_kind_from_value(
    const json::JsonValue& value);

struct QueueEntry {
  QueueKind kind = QueueKind::Asr;
  std::string id;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  bool operator==(const QueueEntry&) const = default;
};

// The file's text: a pretty JSON array, "[]" when empty.
[[nodiscard]] json::Result<std::string> write_queue_file(const std::vector<QueueEntry>& entries);
[[nodiscard]] json::Result<std::vector<QueueEntry>> read_queue_file(std::string_view text);

struct DownloadState {
  enum class Phase { Queued, Downloading, Retrying, Failed };
  Phase phase = Phase::Queued;
  float pct = 0.0f;
  std::string error;
  std::uint32_t attempt = 0;
  std::uint32_t of = 0;

  static DownloadState downloading(float pct) { return {Phase::Downloading, pct, {}, 0, 0}; }
};

struct QueueStatusRow {
  QueueKind kind = QueueKind::Asr;
  std::string id;
  bool indeterminate = false;
  DownloadState state;
};

enum class DownloadOutcome { Installed, Cancelled, Failed };

struct FinishedNotice {
  std::string id;
  QueueKind kind = QueueKind::Asr;
  DownloadOutcome outcome = DownloadOutcome::Installed;
};

// [{"kind","id","indeterminate","state":{"state",...}}], compact.
std::string status_rows_json(const std::vector<QueueStatusRow>& rows);
// {"id","kind","outcome"}, compact.
std::string finished_notice_json(const FinishedNotice& notice);

inline constexpr std::uint32_t kMaxDownloadAttempts = 5;

// The runner's sentence in the writer gate while a job of it runs.
inline constexpr std::string_view kDownloadingText =
    "a model is downloading \u2014 wait until it is done or cancel it";

struct QueueError {
  enum class Kind { Config, Io };
  Kind kind = Kind::Config;
  std::string message;
};

// Told how far a job is; called on the job's thread.
using StatusCallback = std::function<void(const DownloadState&)>;
// What a job is handed: the user's cancel, and the stop of a closing
// program (which keeps partial files for the next run).
struct JobFlags {
  CancelFlag cancel;
  CancelFlag stop;
};

// Installs one entry's model; the error text is the job's failure.
using Installer = std::function<std::expected<void, std::string>(
    const QueueEntry& entry, const JobFlags& flags, const StatusCallback& status)>;

// Turns (bytes done, total when known) into downloading states.
std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress_to_state(
    StatusCallback status);

// The installer of speech models: a Whisper file into the models folder, the
// transducer set under "nemotron". Errors: "unknown ASR model {}", "whisper
// row id shape: {}", "OS speech assets: SpeechAnalyzer is macOS-only",
// "download model: {}".
[[nodiscard]] std::expected<void, std::string> install_asr_model(
    const Catalogue& catalogue, const std::filesystem::path& models_dir, std::string_view id,
    const JobFlags& flags, const StatusCallback& status, const DownloaderOptions& options);

// The installer of the voice models and the search model (the catalogue's
// sets). Errors: "unknown model {}", "download model: {}".
[[nodiscard]] std::expected<void, std::string> install_model_set(
    const Catalogue& catalogue, const std::filesystem::path& models_dir, std::string_view id,
    const JobFlags& flags, const StatusCallback& status, const DownloaderOptions& options);
// Voice and Search: the kinds whose entries are catalogue sets.
bool is_model_set_kind(QueueKind kind);

// Removes what an unfinished download of `id` left ("{id}.part", the
// "{id}.staging" folders); installed models are never touched.
void remove_staged_download(const std::filesystem::path& models_dir, QueueKind kind,
                            std::string_view id);

enum class SaveMode { Now, ByRunner };

struct QueueConfig {
  std::filesystem::path queue_file;
  std::filesystem::path models_dir;
  // Must outlive the queue.
  const Catalogue* catalogue = &compiled_catalogue();
  Installer installer;
  // Sends an event to every window; payloads are compact JSON. Called
  // inside the emit lock: it must not emit the queue's view itself.
  std::function<void(std::string_view event, const std::string& payload)> emit;
  // After a job ended and its result was saved and emitted (the models'
  // list changed); on the runner's thread.
  std::function<void(QueueKind kind)> job_ended;
  std::chrono::milliseconds retry_delay{std::chrono::seconds(60)};
  const common::Clock* clock = &common::real_clock();
  // The gate over the folder the queue writes into: the runner holds a pass
  // from before a job starts until its result is saved, and for each save
  // of its own; while the gate is closed no job starts and the entries wait
  // (the runner looks again each second). Unset: no gate. Must outlive the
  // queue.
  common::WriterGate* writer_gate = nullptr;
};

class DownloadQueue {
 public:
  explicit DownloadQueue(QueueConfig config);
  // Stops the runner: cancels the running job and joins the thread.
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Reads the queue file into the entries (never fails; problems are
  // logged, unknown ids dropped, an entry under another kind than its id's
  // own given its own, and the file rewritten so). A file that is there but
  // whose read fails leaves the queue empty and every save of this run
  // refused, so the file keeps what it holds for the next start.
  void load_download_queue();
  // Loads, emits the view and starts the runner thread; a second call does
  // nothing.
  void start();
  void stop();

  [[nodiscard]] std::expected<void, QueueError> enqueue_download(QueueKind kind,
                                                                 std::string_view id);
  [[nodiscard]] std::expected<void, QueueError> cancel_download(std::string_view id);
  // ByRunner leaves the file write to the runner's thread (a caller on the
  // window thread touches no file); a failed save is then only logged.
  [[nodiscard]] std::expected<void, QueueError> retry_download(std::string_view id,
                                                               SaveMode save_mode = SaveMode::Now);

  std::vector<QueueStatusRow> queue_status_rows() const;
  std::vector<QueueEntry> entries() const;
  // An entry of the id exists and is not failed.
  bool is_download_pending(std::string_view id) const;
  // The id whose job the runner runs now (it writes into the models
  // folder); none while it waits.
  std::optional<std::string> downloading() const;
  // Waits while the runner runs the id's job, and while what a cancel left
  // of the id is being removed; false when either still goes on at the
  // time-out.
  bool wait_until_not_downloading(std::string_view id, std::chrono::milliseconds timeout) const;
  // Emits the view, then the finished notices not yet sent; one emission at
  // a time, so the last view sent is the queue as it is.
  void emit_download_queue_changed();
  std::optional<std::chrono::nanoseconds> next_due_delay() const;

  const std::filesystem::path& models_dir() const { return config_.models_dir; }
  const Catalogue& catalogue() const { return *config_.catalogue; }

 private:
  struct Slot {
    QueueEntry entry;
    // Tags the entry a job was started for, so the job settles that entry
    // only and never a newer one of the same id queued during a cancel.
    std::uint64_t token = 0;
  };

  // The entries as they stand, numbered in the order they were taken: the
  // callers save outside the lock, so two saves can reach the file in
  // either order, and the file must end as the newer one.
  struct Snapshot {
    std::vector<QueueEntry> entries;
    std::uint64_t generation = 0;
  };
  // Writes the snapshot unless a newer one was written already.
  [[nodiscard]] std::expected<void, QueueError> save(const Snapshot& snapshot) const;
  [[nodiscard]] std::expected<void, QueueError> write_file(
      const std::vector<QueueEntry>& entries) const;
  [[nodiscard]] std::expected<void, QueueError> set_aside_unreadable_file() const;
  std::vector<QueueEntry> entries_locked() const;
  std::vector<QueueStatusRow> status_rows_locked() const;
  Snapshot snapshot_locked();
  DownloadState entry_state_locked(const Slot& slot) const;
  std::optional<std::chrono::nanoseconds> next_due_delay_locked(
      std::chrono::steady_clock::time_point now) const;
  // A cancel is removing the id's staged files: no job of it starts.
  bool removing_locked(std::string_view id) const;
  // The entry the runner would start now; none while nothing is due.
  const Slot* next_job_locked(std::chrono::steady_clock::time_point now) const;
  // A pass of the writer gate in `pass` (kept when held already, nothing to
  // take without a gate); false, after waiting for the runner's next look,
  // while the gate is closed. Lets go of `lock` to ask the gate.
  bool admit_locked(std::unique_lock<std::mutex>& lock,
                    std::optional<common::WriterGate::Pass>& pass);
  void report_progress(std::uint64_t token, const DownloadState& state);
  void wake();
  void run();

  QueueConfig config_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<FinishedNotice> finished_;
  std::optional<std::string> current_;
  std::uint64_t current_token_ = 0;
  DownloadState current_state_;
  CancelFlag current_cancel_;
  CancelFlag stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> retry_at_;
  std::optional<QueueKind> removed_running_kind_;
  // The ids whose staged files are being removed now, one each per
  // removal: a cancel's of a queued entry, the runner's of a cancelled job.
  std::vector<std::string> removing_;
  std::uint64_t next_token_ = 1;
  bool wake_pending_ = false;
  bool save_pending_ = false;
  std::uint64_t snapshots_taken_ = 0;
  // Held across one emission (its view and its notices); mutex_ may be
  // taken inside it, never the other way round.
  std::mutex emit_mutex_;
  // Taken alone, never with mutex_: orders the writes of the queue file.
  mutable std::mutex file_mutex_;
  mutable std::uint64_t generation_written_ = 0;
  // The bytes of a queue file the load could not read, set aside by the
  // first write so that it never replaces them; guarded by file_mutex_.
  mutable std::optional<std::vector<std::uint8_t>> unreadable_file_;
  // Why a queue file that is there could not be read at the load: no write
  // of this run replaces it; guarded by file_mutex_.
  std::optional<std::string> unread_error_;
  bool stopping_ = false;
  bool started_ = false;
  std::condition_variable wake_cv_;
  mutable std::condition_variable job_ended_;
  std::thread runner_;
};

}  // namespace tamsu::models
