#include "tamsu/recording/jsonl_writer.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/record_file.hpp"

namespace tamsu::recording {
namespace {

constexpr std::string_view kLogTarget = "recording::jsonl_writer";

}  // namespace

struct JsonlWriter::Core {
  explicit Core(runtime::Sender<std::string> sender) : tx(std::move(sender)) {}
  // Releasing the last copy: close the sending end so the thread drains the
  // queue and ends, then wait for it.
  ~Core() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }

  runtime::Sender<std::string> tx;
  std::thread thread;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::int64_t> queued{0};
  // Set by the writer thread when an append failed.
  std::atomic<bool> failed{false};
};

namespace {

void writer_main(JsonlWriter::Core& core, runtime::Receiver<std::string> rx,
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

std::uint64_t JsonlWriter::dropped() const { return core_ ? core_->dropped.load() : 0; }

std::size_t JsonlWriter::queued() const {
  if (!core_) return 0;
  const std::int64_t n = core_->queued.load();
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::expected<JsonlWriter, syncsafe::IoError> spawn_jsonl_writer(const std::filesystem::path& path,
                                                                 const std::string& thread_name) {
  auto appender = sealfile::open_record_file_append(path);
  if (!appender) return std::unexpected(appender.error());
  auto [tx, rx] = runtime::bounded_channel<std::string>(kJsonlQueueCapacity);
  auto core = std::make_shared<JsonlWriter::Core>(std::move(tx));
  try {
    core->thread = std::thread([&core = *core, thread_name, rx = std::move(rx),
                                appender = std::move(*appender),
                                file_name = path.filename().string()]() mutable {
      runtime::set_current_thread_name(thread_name);
      // Nothing leaves the thread: a writer that throws is a writer that
      // failed.
      try {
        writer_main(core, std::move(rx), std::move(appender), file_name);
      } catch (const std::exception& error) {
        core.failed.store(true);
        TAMSU_WARN(kLogTarget, "{}: writer stopped ({}); later records are discarded", file_name,
                   error.what());
      }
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
  if (!record.empty() && record.back() == '\n') record.pop_back();
  core.queued.fetch_add(1);
  auto sent = core.tx.try_send(std::move(record));
  if (sent) return;
  core.queued.fetch_sub(1);
  if (sent.error().error.kind == runtime::ErrorKind::full || core.failed.load()) {
    core.dropped.fetch_add(1);
  }
}

}  // namespace tamsu::recording
