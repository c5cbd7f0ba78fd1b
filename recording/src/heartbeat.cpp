/*
 * Keeps a small text record of the running process on disk: pid, time in seconds, host name and
 * machine id, one to a line. heartbeat_thread_main repeats heartbeat_cycle until the shared stop
 * flag is set; a cycle rewrites the record and, when asked to, checks whether sound leaves through
 * something other than headphones, raising a shared flag if so. read_heartbeat goes from file to
 * text to parse_heartbeat, which relies on the line order format_heartbeat writes.
 */
#include "tamsu/recording/heartbeat.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "session_files.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/machine_id.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::recording {
namespace {

constexpr std::string_view kTarget = "recording::recorder";
// A stop is noticed within a step: the recording's stop waits for it.
constexpr auto kStep = std::chrono::milliseconds(20);
// 250 steps of 20 ms make a wait of about 5 seconds between cycles.
constexpr int kStepsPerCycle = 250;

syncsafe::IoError invalid_data(std::string message) {
  return syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData, std::move(message));
}

// Decimal digits with an optional leading "+": nothing else, no spaces.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // One plus is already gone, so a second sign, as in "++5" or "+-5", is refused here.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "4242 " stops at the space, and 4294967296 does not fit a
  // 32-bit T, so both give nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string heartbeat_host_label(const std::optional<std::string>& host) {
  if (!host || *host == "unknown-machine") return std::string();
  return *host;
}

// Worked out on the first call and kept for the life of the process, so a later change of host
// name is not picked up.
const std::string& process_hostname() {
  static const std::string name = [] {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    if (max <= 0) max = 255;
    std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::string();
    // A name cut to fit the buffer may come without its terminator, so one is forced before it is
    // read as a C string.
    buffer.back() = '\0';
    return heartbeat_host_label(std::string(buffer.data()));
  }();
  return name;
}

const std::string& process_machine_id() {
  static const std::string id = sealfile::read_machine_id();
  return id;
}

std::string format_heartbeat(std::uint32_t pid, std::uint64_t ts, std::string_view hostname,
                             std::string_view machine_id) {
  return fmt::format("{}\n{}\n{}\n{}\n", pid, ts, hostname, machine_id);
}

// Pid and time must be there and be bare numbers; host and machine id may be missing or blank and
// are then left unset. Lines after the fourth are ignored.
std::expected<Heartbeat, syncsafe::IoError> parse_heartbeat(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line ended by a newline loses its carriage return, so a final "4242\r" with no
    // newline keeps it and fails as a pid.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  Heartbeat heartbeat;
  auto pid = lines.size() > 0 ? parse_unsigned<std::uint32_t>(lines[0]) : std::nullopt;
  if (!pid) return std::unexpected(invalid_data("missing pid line"));
  heartbeat.pid = *pid;
  auto ts = lines.size() > 1 ? parse_unsigned<std::uint64_t>(lines[1]) : std::nullopt;
  if (!ts) return std::unexpected(invalid_data("missing ts line"));
  heartbeat.ts = *ts;
  if (lines.size() > 2 && !trim(lines[2]).empty()) heartbeat.hostname = std::string(trim(lines[2]));
  if (lines.size() > 3 && !trim(lines[3]).empty()) {
    heartbeat.machine_id = std::string(trim(lines[3]));
  }
  return heartbeat;
}

Result<void> write_heartbeat(const std::filesystem::path& path, const common::Clock& clock) {
  const std::string content = format_heartbeat(static_cast<std::uint32_t>(::getpid()),
                                               static_cast<std::uint64_t>(record_secs_now(clock)),
                                               process_hostname(), process_machine_id());
  // A liveness mark, rewritten every few seconds: it need not survive a power
  // loss, so it is renamed into place without a flush.
  auto lock = sealfile::lock_session_for_path(path);
  auto sealed = sealfile::seal_bytes_for_path(path, syncsafe::as_bytes(content));
  if (!sealed) return std::unexpected(RecordingError::io(path, sealed.error()));
  // Without sealed bytes the plain text is written. The view owns nothing: sealed and content must
  // both outlive the write.
  const syncsafe::ByteView bytes =
      *sealed ? syncsafe::ByteView(**sealed) : syncsafe::as_bytes(content);
  if (auto written = syncsafe::write_atomic(path, bytes); !written) {
    return std::unexpected(RecordingError::io(path, written.error()));
  }
  return {};
}

Result<Heartbeat> read_heartbeat(const std::filesystem::path& path) {
  auto text = read_session_text(path);
  if (!text) return std::unexpected(RecordingError::io(path, text.error()));
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(
        RecordingError::io(path, new_io_error(syncsafe::IoErrorKind::InvalidData, *text)));
  }
  auto heartbeat = parse_heartbeat(*text);
  if (!heartbeat) return std::unexpected(RecordingError::io(path, heartbeat.error()));
  return *heartbeat;
}

// A failed write is only logged: the routing check still runs, and the next cycle writes again.
void heartbeat_cycle(const HeartbeatContext& context) {
  if (auto written = write_heartbeat(context.path, *context.clock); !written) {
    TAMSU_WARN(kTarget, "heartbeat refresh failed: {}", written.error());
  }
  if (!context.watch_routing || context.speaker_routing_seen->load() || !context.query_sink) return;
  auto sink = context.query_sink();
  // A failed query leaves the flag down, to be asked again next cycle; a class other than
  // Headphone counts as speaker.
  if (!sink || sink->output_class == audio::OutputClass::Headphone) return;
  TAMSU_INFO(kTarget, "routing flipped to speaker-class ({}) — AEC will run at finalize",
             sink->description);
  context.speaker_routing_seen->store(true);
}

void heartbeat_thread_main(HeartbeatContext context) {
  runtime::set_current_thread_name("heartbeat");
  while (!context.stop->load()) {
    heartbeat_cycle(context);
    // Sleeping in short steps lets a stop cut the wait; the outer test then ends the loop with no
    // further write.
    for (int step = 0; step < kStepsPerCycle && !context.stop->load(); ++step) {
      std::this_thread::sleep_for(kStep);
    }
  }
}

}  // namespace tamsu::recording
