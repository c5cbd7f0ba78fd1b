// The source volume watcher: the thread "tamsu-volume-watch" and the
// `pactl subscribe` child it reads, re-spawned with back-off whenever it
// ends (the sound server restarted, or was not there yet).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "tamsu/audio/topology_linux.hpp"
#include "tamsu/common/child_process.hpp"

namespace tamsu::audio::detail {

class VolumeWatch {
 public:
  VolumeWatch(runtime::Sender<DeviceEvent> events, const TopologyWatchOptions& options);
  ~VolumeWatch();
  VolumeWatch(const VolumeWatch&) = delete;
  VolumeWatch& operator=(const VolumeWatch&) = delete;

  // Starts the thread and waits (at most `ready_limit`) until the first
  // `pactl subscribe` has been spawned or has failed to start. A thread that
  // cannot be started leaves the watcher without volume events.
  void start();
  // Kills the child and joins the thread.
  void stop();
  pid_t child_pid() const;

 private:
  void run();
  // Reads the child's output until it ends, posting an event per change.
  void read_events(common::ChildProcess& child);
  void handle_line(std::string_view line);
  // Waits for the back-off unless stopped first; false when stopping.
  bool wait_before_retry(std::chrono::milliseconds delay);
  void mark_first_attempt_done();

  runtime::Sender<DeviceEvent> events_;
  TopologyWatchOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool first_attempt_done_ = false;
  pid_t child_pid_ = -1;
  std::thread thread_;
};

}  // namespace tamsu::audio::detail
