#include "tamsu/recording/jsonl_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/record_file.hpp"

namespace tamsu::recording {
namespace {

constexpr std::string_view kLogTarget = "recording::jsonl_writer";

}  // namespace

// What the writer thread shares with the producers; the thread holds its
// own reference, so it may outlive the writer (see ~Core).
struct JsonlCounts {
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::int64_t> queued{0};
  // Set by the writer thread when an append failed.
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

struct JsonlWriter::Core {
  explicit Core(runtime::Sender<std::string> sender) : tx(std::move(sender)) {}
  // Releasing the last copy: close the sending end so the thread drains the
  // queue and ends, then wait for it, a moment at most: a disk that does not
  // answer must not hold up the recording's stop. Such a thread writes what
  // it holds once the disk answers, and is joined then.
  ~Core() {
    tx.reset();
    if (!thread.joinable()) return;
    bool ended = false;
    {
      std::unique_lock lock(counts->mutex);
      ended = counts->changed.wait_for(lock, kStopLimit, [&] { return counts->ended; });
    }
    if (ended) {
      thread.join();
      return;
    }
    TAMSU_WARN(kLogTarget, "{}: the disk holds its writer up; it finishes by itself", file_name);
    runtime::join_when_ended(std::move(thread));
  }

  static constexpr std::chrono::milliseconds kStopLimit{200};
  runtime::Sender<std::string> tx;
  std::thread thread;
  std::shared_ptr<JsonlCounts> counts = std::make_shared<JsonlCounts>();
  std::string file_name;
};

namespace {

void writer_main(JsonlCounts& core, runtime::Receiver<std::string> rx,
                 sealfile::RecordAppender appender, const std::string& file_name) {
  for (;;) {
    auto record = rx.recv_blocking();
    if (!record) return;  // released and drained
    core.queued.fetch_sub(1);
    auto appended = sealfile::append_record_line(appender, std::string_view(*record));
    if (appended) continue;
    // A diagnostic file never stops the recording: the producers' lines
    // fall away as counted drops, and the failure is said once. It is said
    // last, so that whoever reads the warning finds every later record
    // already counted.
    core.failed.store(true);
    rx.close();
    while (rx.try_recv()) {
      core.queued.fetch_sub(1);
      core.dropped.fetch_add(1);
    }
    TAMSU_WARN(kLogTarget, "{}: append failed ({}); later records are discarded", file_name,
               appended.error().display());
    return;
  }
}

}  // namespace

std::uint64_t JsonlWriter::dropped() const { return core_ ? core_->counts->dropped.load() : 0; }

std::size_t JsonlWriter::queued() const {
  if (!core_) return 0;
  const std::int64_t n = core_->counts->queued.load();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::expected<JsonlWriter, syncsafe::IoError> spawn_jsonl_writer(const std::filesystem::path& path,
                                                                 const std::string& thread_name) {
  auto appender = sealfile::open_record_file_append(path);
  if (!appender) return std::unexpected(appender.error());
  auto [tx, rx] = runtime::bounded_channel<std::string>(kJsonlQueueCapacity);
  auto core = std::make_shared<JsonlWriter::Core>(std::move(tx));
  core->file_name = path.filename().string();
  try {
    core->thread =
        std::thread([counts = core->counts, thread_name, rx = std::move(rx),
                     appender = std::move(*appender), file_name = core->file_name]() mutable {
          runtime::set_current_thread_name(thread_name);
          // Nothing leaves the thread: a writer that throws is a writer that
          // failed.
          try {
            writer_main(*counts, std::move(rx), std::move(appender), file_name);
          } catch (const std::exception& error) {
            counts->failed.store(true);
            TAMSU_WARN(kLogTarget, "{}: writer stopped ({}); later records are discarded",
                       file_name, error.what());
          }
          std::lock_guard lock(counts->mutex);
          counts->ended = true;
          counts->changed.notify_all();
        });
  } catch (const std::system_error& error) {
    return std::unexpected(syncsafe::IoError::from_errno(error.code().value(), path));
  }
  JsonlWriter writer;
  writer.core_ = std::move(core);
  return writer;
}

void send_jsonl_record(const JsonlWriter& writer, std::string record) {
  if (!writer.core_) return;
  JsonlWriter::Core& core = *writer.core_;
  JsonlCounts& counts = *core.counts;
  if (!record.empty() && record.back() == '\n') record.pop_back();
  counts.queued.fetch_add(1);
  auto sent = core.tx.try_send(std::move(record));
  if (sent) return;
  counts.queued.fetch_sub(1);
  if (sent.error().error.kind == runtime::ErrorKind::full || counts.failed.load()) {
    counts.dropped.fetch_add(1);
  }
}

}  // namespace tamsu::recording
