/*
 * Runs the power monitor against a private dbus-daemon that carries python3-dbusmock's logind, and
 * checks it through the events a Recorder collects, the captured log lines, the locks the mock
 * lists and the pipe descriptors open in this process. MockSystemBus has to exist before the
 * monitor starts, because its constructor sets the address that new system bus connections read. A
 * test that expects a working monitor also calls start_logind() first, since starting fails
 * without an owner of logind's name. The monitor acts on its own thread, so the tests wait for
 * effects with a deadline instead of checking them at once.
 */
#include "tamsu/system_sleep/power_monitor.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/unix_socket.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::system_sleep {
namespace {

using tamsu::testing::wait_until;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The descriptors of this process that are pipes: the mock's delay lock is
// the write end of one.
std::set<std::string> pipe_fds() {
  // Holds descriptor numbers as text, such as "7"; a test finds the lock by comparing a snapshot
  // from before with a later one.
  std::set<std::string> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    // Another thread may close a descriptor between the listing and this read; the failed read
    // then just skips the entry.
    if (!ec && target.string().starts_with("pipe:")) fds.insert(entry.path().filename().string());
  }
  return fds;
}

// A private bus that stands for the system bus (DBUS_SYSTEM_BUS_ADDRESS),
// and on it python3-dbusmock's logind.
class MockSystemBus {
 public:
  MockSystemBus() {
    const fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    // With --nofork the spawned process is the daemon itself, so killing this child in stop_bus()
    // ends the bus.
    auto daemon = common::spawn_child(
        {.program = "dbus-daemon",
         .args = {"--session", "--nofork", "--nopidfile", "--address=" + address_},
         .stdout_mode = common::ChildStream::Null,
         .stderr_mode = common::ChildStream::Null});
    if (!daemon) throw std::runtime_error("dbus-daemon did not start");
    daemon_ = std::move(*daemon);
    // The spawn returns before the daemon listens; connecting below without this wait could fail.
    if (!wait_until([&] { return tamsu::testing::accepts_connections(socket); }, 5s))
      throw std::runtime_error("dbus-daemon took no connection");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The proxy takes over its connection, so bus_ stays apart from the monitor's connection and
    // monitor_name() can tell them apart by unique name.
    bus_ = sdbus::createProxy(sdbus::createSystemBusConnection(), "org.freedesktop.DBus",
                              "/org/freedesktop/DBus");
  }
  ~MockSystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // With the template, or a bare mock whose Inhibit answers an error.
  void start_logind(bool refusing = false) {
    std::vector<std::string> args = {"-m", "dbusmock", "--system"};
    if (refusing) {
      // The bare mock takes name, path and interface and starts with no methods of logind; Inhibit
      // is added below once the name is owned.
      args.insert(args.end(), {"org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager"});
    } else {
      args.insert(args.end(), {"--template", "logind"});
    }
    auto child = common::spawn_child({.program = TAMSU_PYTHON,
                                      .args = args,
                                      .env = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
                                      .stdout_mode = common::ChildStream::Null,
                                      .stderr_mode = common::ChildStream::Null});
    if (!child) throw std::runtime_error("dbusmock did not start");
    logind_ = std::move(*child);
    // The Python process needs time to load and claim the name; a monitor started earlier would
    // find no logind.
    if (!wait_until([&] { return !owner().empty(); }, 10s))
      throw std::runtime_error("the mock logind took no name");
    mock_ = sdbus::createProxy(sdbus::createSystemBusConnection(), "org.freedesktop.login1",
                               "/org/freedesktop/login1");
    if (refusing) {
      // Takes four strings ("ssss") and declares a descriptor ("h") as its result, the shape of
      // logind's Inhibit, but the body raises, so the monitor's call ends in an sdbus::Error.
      mock_->callMethod("AddMethod")
          .onInterface("org.freedesktop.DBus.Mock")
          .withArguments(std::string("org.freedesktop.login1.Manager"), std::string("Inhibit"),
                         std::string("ssss"), std::string("h"),
                         std::string("raise dbus.exceptions.DBusException('not now', "
                                     "name='org.freedesktop.DBus.Error.AccessDenied')"));
    }
  }

  void stop_logind() {
    mock_.reset();
    logind_.kill();
    (void)logind_.wait_for(5s);
    // Waits until the bus has dropped the name; otherwise the wait in a following start_logind()
    // could be satisfied by the old owner.
    wait_until([&] { return owner().empty(); }, 5s);
  }

  // The bus itself goes away (the daemon ends), as when the system bus
  // restarts.
  void stop_bus() {
    // The fixture's own connections close before the daemon ends, which leaves the monitor's to
    // notice the loss. Both proxies are null afterwards, so the methods that call through them
    // cannot be used any more.
    mock_.reset();
    bus_.reset();
    daemon_.kill();
    (void)daemon_.wait_for(5s);
  }

  std::string owner() {
    // Asked first because GetNameOwner answers an unowned name with an error, which would throw
    // out of the wait_until() loops; an empty string stands for no owner.
    bool has = false;
    bus_->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.freedesktop.login1"))
        .storeResultsTo(has);
    if (!has) return {};
    std::string name;
    bus_->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.freedesktop.login1"))
        .storeResultsTo(name);
    return name;
  }

  void emit_prepare_for_sleep(bool starting) {
    // The mock process sends the signal itself, so its sender is the current owner of logind's
    // name and the monitor accepts it.
    mock_->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.login1.Manager"),
                       std::string("PrepareForSleep"), std::string("b"),
                       std::vector<sdbus::Variant>{sdbus::Variant(starting)});
  }

  // (what, who, why, mode) of every lock the mock hands out and still holds.
  std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>>
  inhibitors() {
    std::vector<
        sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>>
        list;
    mock_->callMethod("ListInhibitors")
        .onInterface("org.freedesktop.login1.Manager")
        .storeResultsTo(list);
    return list;
  }

  // How many times a method of the manager was called.
  std::size_t calls_of(const std::string& method) {
    std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
    mock_->callMethod("GetMethodCalls")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(method)
        .storeResultsTo(calls);
    return calls.size();
  }

  // The unique name of this process's connection that is none of the
  // test's own: the monitor's.
  std::string monitor_name() {
    std::vector<std::string> names;
    bus_->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    // Needs a running monitor and a started logind: with these two names excluded, the monitor's
    // connection is the one left in this process.
    const std::set<std::string> ours = {bus_->getConnection().getUniqueName(),
                                        mock_->getConnection().getUniqueName()};
    for (const std::string& name : names) {
      if (!name.starts_with(':') || ours.contains(name)) continue;
      uint32_t pid = 0;
      bus_->callMethod("GetConnectionUnixProcessID")
          .onInterface("org.freedesktop.DBus")
          .withArguments(name)
          .storeResultsTo(pid);
      // The process id rules out the mock logind, whose connection also has a unique name on this
      // bus.
      if (pid == static_cast<uint32_t>(::getpid())) return name;
    }
    return {};
  }

  // PrepareForSleep sent straight to `destination` from a connection that
  // is not logind.
  void send_directed_prepare_for_sleep(const std::string& destination) {
    // A fresh connection gets a unique name of its own, which is not the owner of logind's name.
    auto connection = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*connection, "/org/freedesktop/login1");
    auto signal = object->createSignal("org.freedesktop.login1.Manager", "PrepareForSleep");
    // A destination makes the signal unicast, so the bus delivers it to the monitor without regard
    // to the sender in its match rule.
    signal.setDestination(destination);
    signal << true;
    object->emitSignal(signal);
  }

 private:
  // Declared first and so destroyed last, after the daemon and the proxies that use the socket
  // inside it.
  testing::TempDir dir_{"tamsu-bus"};
  std::string address_;
  common::ChildProcess daemon_;
  common::ChildProcess logind_;
  std::unique_ptr<sdbus::IProxy> bus_;
  std::unique_ptr<sdbus::IProxy> mock_;
};

// The monitor's callbacks, seen from the test.
struct Recorder {
  // Guards events, which the monitor thread appends to while the test thread reads.
  std::mutex mutex;
  std::vector<PowerEvent> events;
  std::atomic<bool> hold{false};
  // Runs on the monitor thread, without the mutex and before the event is recorded; set it before
  // the signal is sent. Once count() includes an event, its hook has finished.
  std::function<void(PowerEvent)> during_event;

  PowerEventCallback callback() {
    // Captures this, so a Recorder must outlive the monitor; the tests declare it first for that
    // reason.
    return [this](PowerEvent event) {
      if (during_event) during_event(event);
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  HoldPredicate predicate() {
    return [this] { return hold.load(); };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::vector<PowerEvent> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(PowerMonitor, WithoutLogindThereIsNoMonitor) {
  MockSystemBus bus;
  log::Capture capture;
  Recorder rec;
  // The bus is up but start_logind() was not called, so the owner query in connect() fails and the
  // result is null.
  EXPECT_FALSE(start_power_monitor(rec.callback(), rec.predicate()));
  EXPECT_EQ(capture.count_containing("power monitor: logind unavailable on the system bus: "), 1);
}

TEST(PowerMonitor, HoldsTheDelayLockAndReleasesItForSleep) {
  MockSystemBus bus;
  bus.start_logind();
  log::Capture capture;
  Recorder rec;
  auto monitor = start_power_monitor(rec.callback(), rec.predicate());
  ASSERT_TRUE(monitor);
  // Taken while hold is still false, so no lock is open yet and a pipe that appears later is the
  // lock.
  const auto pipes_before = pipe_fds();

  rec.hold = true;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !bus.inhibitors().empty(); }, 2s));
  // In the worst case hold changes just after a pass has read it, and the idle loop waits its full
  // 500 ms before it asks again.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 600ms + 100ms);  // the poll's own step
  auto held = bus.inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].get<0>(), "sleep");
  EXPECT_EQ(held[0].get<1>(), "Tamsu");
  EXPECT_EQ(held[0].get<2>(), "Close the recording segment before sleep");
  EXPECT_EQ(held[0].get<3>(), "delay");
  // The mock lists the lock as soon as it hands it out; its descriptor
  // reaches this process with the reply, a moment later.
  std::set<std::string> lock_fds;
  const auto new_pipes = [&] {
    lock_fds.clear();
    for (const auto& fd : pipe_fds())
      if (!pipes_before.contains(fd)) lock_fds.insert(fd);
    return !lock_fds.empty();
  };
  ASSERT_TRUE(wait_until(new_pipes, 2s));
  ASSERT_EQ(lock_fds.size(), 1u);

  // While the suspend callback runs the lock is still held.
  std::atomic<bool> held_during_suspend{false};
  rec.during_event = [&](PowerEvent event) {
    if (event == PowerEvent::Suspend) held_during_suspend = pipe_fds().contains(*lock_fds.begin());
  };
  bus.emit_prepare_for_sleep(true);
  ASSERT_TRUE(wait_until([&] { return rec.count() == 1; }, 2s));
  // The event is recorded before the lock is closed, so count() alone would be too early. The log
  // line follows the closing, which is why the descriptor can be checked right after it without
  // another wait.
  ASSERT_TRUE(wait_until(
      [&] { return capture.count("power monitor: released logind sleep delay lock") == 1; }, 2s));
  EXPECT_TRUE(held_during_suspend);
  EXPECT_FALSE(pipe_fds().contains(*lock_fds.begin()));
  EXPECT_TRUE(wait_until([&] { return bus.inhibitors().empty(); }, 2s));

  bus.emit_prepare_for_sleep(false);
  ASSERT_TRUE(wait_until([&] { return rec.count() == 2; }, 2s));
  EXPECT_EQ(rec.seen(), (std::vector<PowerEvent>{PowerEvent::Suspend, PowerEvent::Resume}));
  // Awake with a recording: the lock is taken again.
  EXPECT_TRUE(wait_until([&] { return bus.inhibitors().size() == 1; }, 2s));

  // Dropping the monitor closes the lock.
  const auto dropped = std::chrono::steady_clock::now();
  monitor.reset();
  // An idle monitor sees the stop flag within one 500 ms pass, so one second leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
  EXPECT_TRUE(wait_until([&] { return bus.inhibitors().empty(); }, 2s));
}

TEST(PowerMonitor, ARefusedLockIsAskedForAgainOnlyAfterTheNextWake) {
  MockSystemBus bus;
  bus.start_logind(/*refusing=*/true);
  log::Capture capture;
  Recorder rec;
  rec.hold = true;
  auto monitor = start_power_monitor(rec.callback(), rec.predicate());
  ASSERT_TRUE(monitor);
  std::this_thread::sleep_for(3s);  // six passes or more
  EXPECT_EQ(capture.count_containing("power monitor: logind delay lock refused: "), 1);
  // The refusal is remembered while hold stays true and no sleep comes, so the later passes send
  // no request.
  EXPECT_EQ(bus.calls_of("Inhibit"), 1u);

  // Sent back to back, yet the monitor dispatches one message a pass, so its lock step runs once
  // between the two while sleeping and forgets the refusal there.
  bus.emit_prepare_for_sleep(true);
  bus.emit_prepare_for_sleep(false);
  ASSERT_TRUE(wait_until([&] { return rec.count() == 2; }, 2s));
  EXPECT_TRUE(wait_until([&] { return bus.calls_of("Inhibit") == 2; }, 2s));
}

TEST(PowerMonitor, AcceptsOnlyLogindsSignals) {
  MockSystemBus bus;
  bus.start_logind();
  log::Capture capture;
  Recorder rec;
  auto monitor = start_power_monitor(rec.callback(), rec.predicate());
  ASSERT_TRUE(monitor);

  const std::string name = bus.monitor_name();
  ASSERT_FALSE(name.empty());
  bus.send_directed_prepare_for_sleep(name);
  ASSERT_TRUE(wait_until(
      [&] {
        return capture.count_containing("power monitor: ignored PrepareForSleep from :") == 1;
      },
      2s));
  // Needs no wait: the warning is logged in place of the callback, so once it is seen this signal
  // can no longer produce an event.
  EXPECT_EQ(rec.count(), 0u);

  // A new logind under a new unique name is believed at its first signal.
  const std::string first = bus.owner();
  bus.stop_logind();
  bus.start_logind();
  // A bus does not give out a unique name twice, so the running monitor still holds the old name
  // here and has to ask for the owner again.
  ASSERT_NE(bus.owner(), first);
  bus.emit_prepare_for_sleep(true);
  ASSERT_TRUE(wait_until([&] { return rec.count() == 1; }, 2s));
  EXPECT_EQ(rec.seen().front(), PowerEvent::Suspend);
}

// The processor time this process has used so far.
std::chrono::nanoseconds process_cpu_time() {
  // Counts the time of all threads in the process, so a spinning monitor thread shows up here.
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A lost bus ends the monitor's thread with one warning and the delay lock
// closed, rather than a loop that polls a dead connection.
TEST(PowerMonitor, ALostBusEndsTheThreadAndClosesTheLock) {
  MockSystemBus bus;
  bus.start_logind();
  log::Capture capture;
  Recorder rec;
  rec.hold = true;
  // Taken before the monitor starts, because hold is already true and the first pass may take the
  // lock.
  const auto pipes_before = pipe_fds();
  auto monitor = start_power_monitor(rec.callback(), rec.predicate());
  ASSERT_TRUE(monitor);
  // The bus must go away while the lock is held, or the later check that it was closed would prove
  // nothing.
  ASSERT_TRUE(wait_until([&] { return pipe_fds().size() > pipes_before.size(); }, 2s));

  bus.stop_bus();
  ASSERT_TRUE(wait_until(
      [&] { return capture.count_containing("power monitor: system bus connection lost: ") == 1; },
      2s));
  const auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  // A thread spinning on the dead connection would burn close to a full second here; 200 ms leaves
  // room for the rest of the process.
  EXPECT_LT(process_cpu_time() - cpu_before, 200ms);
  EXPECT_EQ(pipe_fds(), pipes_before);
  EXPECT_EQ(capture.count_containing("power monitor: system bus connection lost: "), 1);
  const auto dropped = std::chrono::steady_clock::now();
  monitor.reset();
  // Well below one 500 ms pass: the thread has already ended, so the destructor's join has nothing
  // to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 100ms);
}

}  // namespace
}  // namespace tamsu::system_sleep
