// The background writer of one JSON-lines diagnostic file of a session folder
// (metrics.jsonl, telemetry.jsonl). Capture and real-time threads hand it
// finished lines and never wait for the disk: a line goes into a queue of
// 8192 without blocking, and the writer thread appends the lines in order
// through the sealed record appender. A full queue drops the line and counts
// it. A failed append is logged once; from then on the file takes nothing
// more and every line offered is counted as dropped.
//
//   auto writer = spawn_jsonl_writer(folder / "telemetry.jsonl", "tamsu-telemetry");
//   if (!writer) { ...warn...; writer = JsonlWriter(); }   // disabled
//   send_jsonl_record(*writer, line);                       // any thread
//
// Copies share one writer; when the last copy goes, the queue is drained into
// the file and the thread is joined. A default-made writer is disabled:
// every operation on it does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

// Lines a writer holds before it drops new ones.
inline constexpr std::size_t kJsonlQueueCapacity = 8192;

class JsonlWriter {
 public:
  JsonlWriter() = default;

  bool enabled() const { return core_ != nullptr; }
  // Lines discarded because the queue was full or the file had failed.
  std::uint64_t dropped() const;
  // Lines waiting for the writer thread.
  std::size_t queued() const;

  struct Core;

 private:
  friend std::expected<JsonlWriter, syncsafe::IoError> spawn_jsonl_writer(
      const std::filesystem::path& path, const std::string& thread_name);
  friend void send_jsonl_record(const JsonlWriter& writer, std::string record);

  std::shared_ptr<Core> core_;
};

// Opens the file for appending (sealed in a sealed session) and starts the
// writer thread under `thread_name`. Nothing is started on an error.
[[nodiscard]] std::expected<JsonlWriter, syncsafe::IoError> spawn_jsonl_writer(
    const std::filesystem::path& path, const std::string& thread_name);

// Queues one line without waiting; one trailing line feed is removed.
void send_jsonl_record(const JsonlWriter& writer, std::string record);

}  // namespace tamsu::recording
