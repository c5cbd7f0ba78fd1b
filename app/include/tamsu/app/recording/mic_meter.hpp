// Preview meters: before a recording, a live input level for a source the
// user picks, one meter per request id on a thread of its own. A recording's
// start stops every meter and waits until they have all released their
// devices (`release_preview_meters`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/audio/mic_meter.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::app {

// State "PreviewMeterRegistry": the meters of the running program, which
// `wire_recording` registers.
class PreviewMeterRegistry {
 public:
  static constexpr std::string_view state_name = "PreviewMeterRegistry";

  // `order` is the request's place among the commands (`CommandContext::
  // order`): a start and a stop run as tasks that may swap, and the request
  // made last for an id wins whichever runs last. 0 takes every request as
  // the latest.
  //
  // Registers a meter under `request_id`, stopping the one it replaces; the
  // meter's own token. None, and nothing registered, when a later request
  // for the id (a stop, say) has already run: that meter must not start.
  std::optional<std::uint64_t> replace(const std::string& request_id,
                                       runtime::Sender<audio::MeterStop> stop,
                                       std::uint64_t order = 0);
  // Removes and stops the meter under `request_id`; false when none was, or
  // when that meter was started by a later request.
  bool remove(const std::string& request_id, std::uint64_t order = 0);
  // A meter's own end: removes its entry unless another meter took the id.
  void remove_own(const std::string& request_id, std::uint64_t token);
  // Tells every registered meter to stop; entries stay until their threads end.
  void stop_all();
  std::size_t count() const;
  std::vector<std::string> request_ids() const;

  // Meter threads that still run, registered or not (a replaced or removed
  // meter may still hold its device).
  void thread_started();
  // Called by a meter thread as its last act.
  void thread_ended();
  std::size_t live_threads() const;
  // True when every meter thread ended within `limit`.
  bool wait_for_threads(std::chrono::milliseconds limit);
  // The registry owns every meter thread: it joins those that have ended
  // whenever it takes a new one, when they are released, and when it goes.
  void adopt(std::thread thread);
  void join_ended();
  ~PreviewMeterRegistry();

 private:
  struct Entry {
    runtime::Sender<audio::MeterStop> stop;
    std::uint64_t token = 0;
    std::uint64_t order = 0;
  };
  // Whether a request for the id made after the one numbered `order` has
  // already run. Under the mutex.
  bool overtaken(const std::string& request_id, std::uint64_t order) const;
  // Keeps the order of the request that left the id without a meter.
  void remember_end(const std::string& request_id, std::uint64_t order);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Ids without a meter, each with the order of the request that ended its
  // last one (or stopped it before it began); the latest few, which is far
  // more than the tasks that can be running at once.
  std::map<std::string, std::uint64_t, std::less<>> finished_;
  std::uint64_t next_token_ = 1;
  std::size_t live_ = 0;
  std::condition_variable ended_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_ids_;
};

// Stops every preview meter and waits (at most `limit`) until their threads
// have ended; false when some still run.
bool release_preview_meters(PreviewMeterRegistry& registry,
                            std::chrono::milliseconds limit = std::chrono::seconds(3));

// The handlers of start_mic_meter and stop_mic_meter: a request id the
// meter's event name would refuse is refused here, never echoed whole.
CommandResult start_mic_meter_command(CommandContext& ctx);
CommandResult stop_mic_meter_command(CommandContext& ctx);

}  // namespace tamsu::app
