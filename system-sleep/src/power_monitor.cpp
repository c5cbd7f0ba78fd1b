/*
 * Watches logind's PrepareForSleep signal from a dedicated thread, reports it as Suspend and
 * Resume events, and keeps a logind delay lock open while the system is awake and the hold
 * predicate asks for it. start_power_monitor() waits until the thread has connected before it
 * returns a monitor. A pass of the loop dispatches at most one bus message, whose handler just
 * queues the signal; the pass then handles the queue and last brings the lock in line with the
 * current state. The loop's state is used by that thread alone, so it has no mutex.
 */
#include "tamsu/system_sleep/power_monitor.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::system_sleep {
namespace {

constexpr std::string_view kTarget = "tamsu_system_sleep::monitor";
// Longest wait for the bus in one pass, and so how late an idle loop sees the stop flag or a
// changed hold predicate.
constexpr std::chrono::milliseconds kPass{500};
constexpr std::chrono::seconds kCallTimeout{5};
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// The rule does not filter a signal addressed straight to this connection, so handle() still
// compares the sender with logind's unique name.
constexpr const char* kMatchRule =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

struct QueuedSignal {
  bool starting = false;
  std::string sender;
};

// Throws sdbus::Error when nobody owns the name, which is how connect() learns that logind is
// absent.
std::string query_name_owner(sdbus::IProxy& bus) {
  std::string owner;
  bus.callMethod("GetNameOwner")
      .onInterface("org.freedesktop.DBus")
      .withTimeout(kCallTimeout)
      .withArguments(std::string(kLogind))
      .storeResultsTo(owner);
  return owner;
}

// Runs on the monitor thread; every sdbus failure is caught here, none
// leaves the thread.
class MonitorLoop {
 public:
  MonitorLoop(PowerEventCallback on_event, HoldPredicate hold)
      : on_event_(std::move(on_event)), hold_(std::move(hold)) {}

  // Connects, finds logind and subscribes; the error text on failure.
  std::optional<std::string> connect() {
    try {
      connection_ = sdbus::createSystemBusConnection();
      bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      logind_ = sdbus::createProxy(*connection_, kLogind, kLogindPath);
      owner_ = query_name_owner(*bus_);
      match_ = connection_->addMatch(
          kMatchRule, [this](sdbus::Message& message) { queue_prepare_for_sleep(message); });
    } catch (const sdbus::Error& e) {
      return e.getMessage().empty() ? e.getName() : e.getMessage();
    }
    return std::nullopt;
  }

  void run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (auto lost = handle_one_message()) {
        TAMSU_WARN(kTarget, "power monitor: system bus connection lost: {}", *lost);
        break;
      }
      std::vector<QueuedSignal> items;
      items.swap(queue_);
      for (QueuedSignal& item : items) handle(item);
      after_items();
    }
    lock_.reset();  // closed without a log line at the end
  }

 private:
  void queue_prepare_for_sleep(sdbus::Message& message) {
    bool starting = false;
    try {
      message >> starting;
    } catch (const sdbus::Error&) {
      return;  // not the signal's shape
    }
    queue_.push_back({starting, message.getSender()});
  }

  // The error text when the connection is gone.
  std::optional<std::string> handle_one_message() {
    try {
      // Comes before poll(): sd-bus may already hold messages it has read, for which the
      // descriptor would not turn readable.
      if (connection_->processPendingRequest()) return std::nullopt;
      auto poll_data = connection_->getEventLoopPollData();
      int wait_ms = static_cast<int>(kPass.count());
      // A negative bus timeout means none: -1 waits 500 ms, 120 waits 120 ms, 3000 is cut to 500
      // ms.
      if (int bus_ms = poll_data.getPollTimeout(); bus_ms >= 0) wait_ms = std::min(wait_ms, bus_ms);
      pollfd fd{poll_data.fd, poll_data.events, 0};
      // A timeout and an interrupted poll() both count as an empty pass, not as a lost connection.
      if (::poll(&fd, 1, wait_ms) > 0) connection_->processPendingRequest();
    } catch (const sdbus::Error& e) {
      return e.getMessage().empty() ? e.getName() : e.getMessage();
    }
    return std::nullopt;
  }

  bool from_logind(const std::string& sender) {
    // The bus is asked again just on a mismatch; if that query fails, owner_ keeps its old value
    // and the signal is refused.
    if (sender == owner_) return true;
    // logind may have restarted under a new unique name.
    try {
      owner_ = query_name_owner(*bus_);
    } catch (const sdbus::Error&) {
      return false;
    }
    return sender == owner_;
  }

  void handle(const QueuedSignal& item) {
    if (!from_logind(item.sender)) {
      TAMSU_WARN(kTarget, "power monitor: ignored PrepareForSleep from {}, not the logind owner",
                 item.sender);
      return;
    }
    sleeping_ = item.starting;
    if (item.starting) {
      // The callback must finish before the lock goes: logind holds the sleep back for the open
      // lock, up to its own time limit.
      on_event_(PowerEvent::Suspend);
      release_lock();
    } else {
      on_event_(PowerEvent::Resume);
    }
  }

  void after_items() {
    if (sleeping_) {
      // Forgets a refusal, so that the lock is asked for again after the wake even if the same
      // recording is still running.
      refused_ = false;
      release_lock();
      return;
    }
    if (!hold_()) {
      refused_ = false;
      release_lock();
      return;
    }
    // Without refused_ a refused lock would be requested and logged again on each pass, about
    // twice a second.
    if (lock_ || refused_) return;
    try {
      sdbus::UnixFd fd;
      logind_->callMethod("Inhibit")
          .onInterface(kManager)
          .withTimeout(kCallTimeout)
          .withArguments(std::string("sleep"), std::string("Tamsu"),
                         std::string("Close the recording segment before sleep"),
                         std::string("delay"))
          .storeResultsTo(fd);
      // The lock is the open descriptor itself; closing it is what lets logind go on.
      lock_ = std::move(fd);
      refused_ = false;
      TAMSU_INFO(kTarget, "power monitor: holding logind sleep delay lock");
    } catch (const sdbus::Error& e) {
      TAMSU_WARN(kTarget,
                 "power monitor: logind delay lock refused: {}; asking again at the next "
                 "recording or wake",
                 e.getMessage().empty() ? e.getName() : e.getMessage());
      refused_ = true;
    }
  }

  void release_lock() {
    if (!lock_) return;
    lock_.reset();
    TAMSU_INFO(kTarget, "power monitor: released logind sleep delay lock");
  }

  PowerEventCallback on_event_;
  HoldPredicate hold_;
  // Declared before what refers to it, so it is dropped last.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> bus_;
  std::unique_ptr<sdbus::IProxy> logind_;
  sdbus::Slot match_;
  std::string owner_;
  std::vector<QueuedSignal> queue_;
  bool sleeping_ = false;
  bool refused_ = false;
  std::optional<sdbus::UnixFd> lock_;
};

}  // namespace

PowerMonitor::~PowerMonitor() {
  // The join waits for the current pass, up to 500 ms when idle and longer while a callback or bus
  // call runs. A thread that ended by itself on a lost bus is still joinable, and the join then
  // returns at once.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<PowerMonitor> start_power_monitor(PowerEventCallback on_event, HoldPredicate hold) {
  auto monitor = std::make_unique<PowerMonitor>();
  std::promise<bool> started;
  auto verdict = started.get_future();
  try {
    monitor->thread_ =
        std::thread([stop = monitor->stop_, started = std::move(started),
                     on_event = std::move(on_event), hold = std::move(hold)]() mutable {
          runtime::set_current_thread_name("tamsu-power-monitor");
          // The loop owns the callbacks: they go when the thread ends.
          MonitorLoop loop(std::move(on_event), std::move(hold));
          if (auto failed = loop.connect()) {
            TAMSU_WARN(kTarget, "power monitor: logind unavailable on the system bus: {}", *failed);
            started.set_value(false);
            return;
          }
          // Must come before run(), which returns at stop or on a lost bus; until it is set the
          // starter blocks in verdict.get().
          started.set_value(true);
          loop.run(*stop);
        });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kTarget, "power monitor: thread spawn failed: {}", e.what());
    return nullptr;
  }
  if (!verdict.get()) {
    monitor->thread_.join();
    return nullptr;
  }
  TAMSU_INFO(kTarget, "power monitor: watching suspend/resume (logind PrepareForSleep)");
  return monitor;
}

}  // namespace tamsu::system_sleep
