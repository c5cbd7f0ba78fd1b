/*
 * Follows volume and mute changes of sound sources by reading the output of a long-running `pactl
 * subscribe` on a background thread. Each change line yields only a source index, so the thread
 * runs further `pactl` queries for the name, volume and mute state, then sends one VolumeChanged
 * event. When the subscription ends or cannot start, the thread retries with a growing delay until
 * stop() is called. The mutex guards the stop flag, the first-attempt flag and the child's pid,
 * which start(), stop() and the thread share.
 */
#include "volume_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "text_parse.hpp"
#include "topology_rules.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kTarget = "audio_engine::topology_linux";
constexpr std::string_view kChangeOnSource = "Event 'change' on source #";
// A subscription that held this long was working; a later end is a new
// outage and the back-off starts over.
constexpr auto kHealthyRun = std::chrono::seconds(2);

std::optional<std::string> query(std::vector<std::string> args) {
  auto out = run_sound_command("pactl", args, true);
  if (!out) return std::nullopt;
  return std::move(out->stdout_text);
}

}  // namespace

// The prefix ends in "source #", so "Event 'change' on source #52" gives 52, while a line about
// "source-output #52" gives nothing.
std::optional<std::uint32_t> parse_source_change_line(std::string_view line) {
  if (line.size() < kChangeOnSource.size() || !line.starts_with(kChangeOnSource)) {
    return std::nullopt;
  }
  auto index = detail::parse_u32(detail::trim(line.substr(kChangeOnSource.size())));
  if (!index) return std::nullopt;
  return *index;
}

std::optional<std::string> source_name_from_list(std::string_view output, std::uint32_t index) {
  const std::string wanted = std::to_string(index);
  for (const std::string_view line : common::split_lines(output)) {
    const auto fields = detail::listing_fields(line);
    // Comparing the whole field keeps index 5 from matching a row for 52. The second field is the
    // name.
    if (fields.size() >= 2 && fields[0] == wanted) return std::string(fields[1]);
  }
  return std::nullopt;
}

// Cuts the text at slashes and takes the first piece that is a percentage, so the first channel
// listed decides. "front-left: 32768 / 50% / -18.06 dB" gives 0.5. Values above 100% are not
// clamped and come out above 1.0.
std::optional<float> volume_from_source_volume(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('/', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view piece = detail::trim(output.substr(start, end - start));
    // After the last piece this is size + 1, which ends the loop before substr could be given an
    // offset past the end.
    start = end + 1;
    if (piece.empty() || !piece.ends_with('%')) continue;
    const auto percent = detail::parse_f32(detail::trim(piece.substr(0, piece.size() - 1)));
    if (percent) return *percent / 100.0F;
  }
  return std::nullopt;
}

// Text without "yes", including empty output, counts as not muted.
bool muted_from_source_mute(std::string_view output) {
  return output.find("yes") != std::string_view::npos;
}

namespace detail {

VolumeWatch::VolumeWatch(runtime::Sender<DeviceEvent> events, const TopologyWatchOptions& options)
    : events_(std::move(events)), options_(options) {}

VolumeWatch::~VolumeWatch() { stop(); }

void VolumeWatch::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    // Without the thread there are no volume events; everything else works.
    TAMSU_DEBUG(kTarget, "volume watch thread not started: {}", error.what());
    return;
  }
  std::unique_lock lock(mutex_);
  // Waits until the first spawn has succeeded or failed, but no longer than ready_limit, so a slow
  // launch cannot hold up the caller for good.
  changed_.wait_for(lock, options_.ready_limit, [&] { return first_attempt_done_ || stopping_; });
}

void VolumeWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    // Nothing here clears this flag again, so a stopped watch cannot be restarted.
    stopping_ = true;
    // The pid stays valid until the reading thread reaps it, which it does
    // only after clearing child_pid_ under this lock.
    if (child_pid_ > 0) ::kill(child_pid_, SIGKILL);
  }
  changed_.notify_all();
  // Killing the child closes its end of the pipe, which ends the blocking read and lets the join
  // finish. The joinable check allows a second stop(), such as the destructor's.
  if (thread_.joinable()) thread_.join();
}

pid_t VolumeWatch::child_pid() const {
  std::lock_guard lock(mutex_);
  return child_pid_;
}

void VolumeWatch::mark_first_attempt_done() {
  {
    std::lock_guard lock(mutex_);
    first_attempt_done_ = true;
  }
  changed_.notify_all();
}

// Returns true when the delay has run out and a retry is due, false as soon as stopping is
// requested.
bool VolumeWatch::wait_before_retry(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void VolumeWatch::run() {
  runtime::set_current_thread_name("tamsu-volume-watch");
  auto delay = options_.first_retry;
  bool warned = false;
  while (true) {
    common::ChildCommand command;
    command.program = "pactl";
    command.args = {"subscribe"};
    // The parser matches English text, so the locale must not translate the event lines.
    command.env = {{"LC_ALL", "C"}};
    command.stdin_mode = common::ChildStream::Inherit;
    command.stdout_mode = common::ChildStream::Pipe;
    command.stderr_mode = common::ChildStream::Null;
    auto child = common::spawn_child(command);
    if (!child) {
      if (!warned) {
        TAMSU_WARN(kTarget, "volume watch: {} unavailable: {}", command.program,
                   child.error().display());
        warned = true;
      }
    } else {
      {
        // Checking the flag and publishing the pid under one lock leaves no gap: stop() either
        // sees the pid and kills the child, or has set the flag already and is noticed here.
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the child is killed and reaped as it goes
        child_pid_ = child->pid();
      }
      mark_first_attempt_done();
      const auto started = std::chrono::steady_clock::now();
      read_events(*child);
      {
        std::lock_guard lock(mutex_);
        child_pid_ = -1;
        if (stopping_) return;
      }
      // read_events can also return on non-text output while the child is still running, so it is
      // killed before the wait.
      child->kill();
      (void)child->wait_for(std::chrono::seconds(1));
      if (std::chrono::steady_clock::now() - started >= kHealthyRun) {
        delay = options_.first_retry;
        warned = false;
      }
      // Ends when the server goes (or is not there yet); quietly, as the
      // server's own absence is reported by the PipeWire watcher.
      TAMSU_DEBUG(kTarget, "volume watch: pactl subscribe ended; starting it again in {} ms",
                  delay.count());
    }
    // Needed for a failed spawn, as start() would otherwise wait out its full limit. Repeating it
    // is harmless.
    mark_first_attempt_done();
    if (!wait_before_retry(delay)) return;
    // With a first retry of 100 ms and a maximum of 500 ms, the waits are 100, 200, 400, 500, 500.
    delay = std::min(delay * 2, options_.max_retry);
  }
}

void VolumeWatch::read_events(common::ChildProcess& child) {
  const int fd = child.stdout_pipe().get();
  // Holds an unfinished line between reads, since a read may stop in the middle of one.
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::size_t end = 0;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Not text: the stream is not what we think it is.
      if (common::utf8_lossy(line) != line) return;
      handle_line(line);
    }
    // Drops the handled lines in one go, after the last view into the buffer is done with.
    pending.erase(0, start);
  }
}

// Runs on the reading thread, so later lines wait until these queries finish. If the source
// vanishes in between and a query or parse fails, no event is sent rather than a partial one.
void VolumeWatch::handle_line(std::string_view line) {
  const auto index = parse_source_change_line(line);
  if (!index) return;
  const std::string number = std::to_string(*index);
  const auto listing = query({"list", "sources", "short"});
  if (!listing) return;
  auto name = source_name_from_list(*listing, *index);
  if (!name) return;
  const auto volume_text = query({"get-source-volume", number});
  if (!volume_text) return;
  const auto volume = volume_from_source_volume(*volume_text);
  if (!volume) return;
  const auto mute_text = query({"get-source-mute", number});
  if (!mute_text) return;
  (void)events_.try_send(DeviceEvent{
      VolumeChanged{DeviceKey{std::move(*name)}, *volume, muted_from_source_mute(*mute_text)}});
}

}  // namespace detail

}  // namespace tamsu::audio
