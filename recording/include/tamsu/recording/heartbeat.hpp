// The `heartbeat` file of a recording session: which process on which
// machine records it and when it was last alive. Four lines: process id,
// Unix seconds, host name, machine id (the last two empty when unknown).
// Stored sealed in a sealed session. Readers accept files without the
// fourth line.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/recording/manifest_store.hpp"

namespace tamsu::recording {

struct Heartbeat {
  std::uint32_t pid = 0;
  std::uint64_t ts = 0;
  std::optional<std::string> hostname;
  std::optional<std::string> machine_id;
  bool operator==(const Heartbeat&) const = default;
};

// The host label heartbeat files carry: the host name, or empty when it
// could not be read or is the stand-in "unknown-machine" (a label every
// nameless machine would share tells a reader nothing).
std::string heartbeat_host_label(const std::optional<std::string>& host);
// This machine's host label, read once per process.
const std::string& process_hostname();
// The machine id (sealfile/machine_id.hpp), read once per process; empty
// when neither file can be read.
const std::string& process_machine_id();

std::string format_heartbeat(std::uint32_t pid, std::uint64_t ts, std::string_view hostname,
                             std::string_view machine_id);
// "missing pid line", "missing ts line" as invalid-data errors.
[[nodiscard]] std::expected<Heartbeat, syncsafe::IoError> parse_heartbeat(std::string_view text);

[[nodiscard]] Result<void> write_heartbeat(const std::filesystem::path& path,
                                           const common::Clock& clock = common::real_clock());
[[nodiscard]] Result<Heartbeat> read_heartbeat(const std::filesystem::path& path);

using SinkQuery = std::function<std::expected<audio::DefaultSinkInfo, audio::AudioError>()>;

struct HeartbeatContext {
  std::filesystem::path path;
  std::shared_ptr<std::atomic<bool>> stop;
  // Raised, once, when the default output is found not to be headphones.
  std::shared_ptr<std::atomic<bool>> speaker_routing_seen;
  bool watch_routing = false;
  SinkQuery query_sink;
  const common::Clock* clock = &common::real_clock();
};

// One cycle: refresh the file, then look at the routing when watched.
void heartbeat_cycle(const HeartbeatContext& context);
// Cycles every 5 seconds, checking `stop` every 20 ms.
void heartbeat_thread_main(HeartbeatContext context);

}  // namespace tamsu::recording
