#include "tamsu/runtime/runtime.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Runtime make_test_runtime(std::string name = "tamsu-rt-{}", std::size_t workers = 2) {
  RuntimeOptions options;
  options.thread_name = std::move(name);
  options.worker_threads = workers;
  auto runtime = Runtime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// How many threads of this process carry each kernel-visible name.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  closedir(dir);
  return names;
}

TEST(Runtime, WorkerThreadsCarryTheirNames) {
  {
    auto runtime = make_test_runtime("tamsu-rt-{}", 3);
    auto names = thread_names();
    EXPECT_EQ(names["tamsu-rt-0"], 1);
    EXPECT_EQ(names["tamsu-rt-1"], 1);
    EXPECT_EQ(names["tamsu-rt-2"], 1);
  }
  // A name longer than the kernel keeps: every worker shows its first 15
  // bytes, while the program still sees the whole name.
  auto runtime = make_test_runtime("tamsu-live-pipeline", 3);
  EXPECT_EQ(thread_names()["tamsu-live-pipe"], 3);
  auto seen = std::make_shared<std::string>();
  auto task = runtime.spawn("name", [seen](CancellationToken) -> boost::asio::awaitable<void> {
    *seen = current_thread_name();
    co_return;
  });
  ASSERT_TRUE(task.wait_for(5s).has_value());
  EXPECT_EQ(*seen, "tamsu-live-pipeline");

  auto blocking = runtime.spawn_blocking([] { return current_thread_name(); });
  auto name = blocking.get_for(5s);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "tamsu-blocking");
}

// Every wait of the runtime wakes at once when the task's token fires, so a
// cancelled task stops at its next await instead of at the wait's end.
TEST(Runtime, CancelledTaskStopsAtItsNextAwait) {
  auto runtime = make_test_runtime();
  struct Case {
    const char* what;
    std::function<boost::asio::awaitable<bool>(CancellationToken)> wait;  // true: woke as cancelled
  };
  auto [full_tx, full_rx] = bounded_channel<int>(1);
  ASSERT_TRUE(full_tx.try_send(0).has_value());
  auto [idle_tx, idle_rx] = unbounded_channel<int>();
  // The blocking job runs until the cases are done, however long the cases
  // before its own take on a busy machine (a fixed 300 ms had ended before
  // its case began under the sanitizers at idle priority); released before
  // the runtime goes, also when a case ends the test early.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Release() { flag->store(true); }
  } release;
  auto slow = runtime.spawn_blocking([flag = release.flag] {
    while (!flag->load()) std::this_thread::sleep_for(1ms);
    return 1;
  });
  std::vector<Case> cases{
      {"sleep_for",
       [](CancellationToken token) -> boost::asio::awaitable<bool> {
         auto slept = co_await sleep_for(1h, token);
         co_return !slept && slept.error().kind == ErrorKind::cancelled;
       }},
      {"recv",
       [&idle_rx](CancellationToken token) -> boost::asio::awaitable<bool> {
         auto got = co_await idle_rx.recv(token);
         co_return !got && got.error().kind == ErrorKind::cancelled;
       }},
      {"recv_for",
       [&idle_rx](CancellationToken token) -> boost::asio::awaitable<bool> {
         auto got = co_await idle_rx.recv_for(1h, token);
         co_return !got && got.error().kind == ErrorKind::cancelled;
       }},
      {"send on a full channel",
       [&full_tx](CancellationToken token) -> boost::asio::awaitable<bool> {
         auto sent = co_await full_tx.send(7, token);
         co_return !sent && sent.error().error.kind == ErrorKind::cancelled &&
             sent.error().value == 7;
       }},
      {"blocking result",
       [&slow](CancellationToken token) -> boost::asio::awaitable<bool> {
         auto result = co_await slow.result(token);
         co_return !result && result.error().kind == ErrorKind::cancelled;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto woke = std::make_shared<std::atomic<int>>(0);  // 1 cancelled, 2 otherwise
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto task = runtime.spawn(
        c.what,
        [&c, woke, after, started](CancellationToken token) -> boost::asio::awaitable<void> {
          started->store(true);
          bool cancelled = co_await c.wait(token);
          woke->store(cancelled ? 1 : 2);
          if (cancelled) {
            co_return;
          }
          *after = true;
        });
    while (!started->load()) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(task.is_finished());
    auto cancelled_at = Clock::now();
    task.cancel();
    auto result = task.wait_for(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(Clock::now() - cancelled_at, 2s);  // not the hour the wait asked for
    EXPECT_EQ(woke->load(), 1);
    EXPECT_FALSE(after->load());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
  }
}

TEST(Runtime, CancelledTokenWinsOverQueuedMessages) {
  auto runtime = make_test_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto task = runtime.spawn(
      "consumer", [&rx, handled](CancellationToken token) -> boost::asio::awaitable<void> {
        while (auto message = co_await rx.recv(token)) {
          ++*handled;
        }
      });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tx.try_send(i).has_value());
  }
  auto deadline = Clock::now() + 5s;
  while (handled->load() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(handled->load(), 3);
  task.cancel();
  ASSERT_TRUE(task.wait_for(5s).has_value());
  ASSERT_TRUE(tx.try_send(4).has_value());  // the receiver is still alive: nothing closed
  EXPECT_EQ(handled->load(), 3);
}

TEST(Runtime, ShutdownKeepsToItsLimitWhileATaskIgnoresCancellation) {
  auto runtime = make_test_runtime();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  // Busy on its worker and never looks at its token.
  auto stubborn = runtime.spawn(
      "stubborn", [release, running](CancellationToken) -> boost::asio::awaitable<void> {
        running->store(true);
        while (!release->load()) {
          std::this_thread::sleep_for(1ms);
        }
        co_return;
      });
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto polite =
      runtime.spawn("polite", [waiting](CancellationToken token) -> boost::asio::awaitable<void> {
        waiting->store(true);
        (void)co_await sleep_for(1h, token);
      });
  while (!running->load() || !waiting->load()) {
    std::this_thread::sleep_for(1ms);
  }

  // The limit leaves the task that heeds its token time to be scheduled
  // and end even on a starved machine (the sanitizer tree's tests run at
  // idle priority beside other work), while the other holds it to the end.
  constexpr auto kLimit = 1s;
  tamsu::log::Capture logs;
  auto start = Clock::now();
  auto report = runtime.shutdown(kLimit);
  auto took = Clock::now() - start;

  EXPECT_GE(took, kLimit - 10ms);
  EXPECT_LT(took, kLimit + 2s);
  EXPECT_EQ(report.unfinished_tasks, std::vector<std::string>{"stubborn"});
  EXPECT_FALSE(report.threads_stopped);
  EXPECT_TRUE(runtime.is_shut_down());
  EXPECT_EQ(logs.count_containing("stubborn"), 1);
  auto polite_result = polite.wait_for(1s);
  ASSERT_TRUE(polite_result.has_value());
  EXPECT_EQ(polite_result->error().kind, ErrorKind::cancelled);

  // The abandoned thread finishes on its own once the task lets go.
  EXPECT_FALSE(stubborn.is_finished());
  release->store(true);
  EXPECT_TRUE(stubborn.wait_for(5s).has_value());
}

TEST(Runtime, ShutdownDestroysTasksSuspendedWithoutTheirToken) {
  auto runtime = make_test_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  struct OnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnExit() { flag->store(true); }
  };
  auto deaf = runtime.spawn("deaf",
                            [rx = std::move(rx), destroyed,
                             waiting](CancellationToken) mutable -> boost::asio::awaitable<void> {
                              OnExit guard{destroyed};
                              auto receiver = std::move(rx);
                              waiting->store(true);
                              (void)co_await receiver.recv();  // ignores the task's token
                            });
  while (!waiting->load()) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(5ms);

  auto report = runtime.shutdown(50ms);
  EXPECT_EQ(report.unfinished_tasks, std::vector<std::string>{"deaf"});
  // The frame goes with the runtime: its locals are destroyed, the channel
  // sees its receiver go, and the handle reads cancelled. The threads stop
  // within the shutdown's grace where the machine lets them run; a starved
  // one (the sanitizer tree beside other work) may take them longer, and
  // the frame goes once they have. A wait left parked would hold it for
  // ever.
  for (int i = 0; i < 500 && !destroyed->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyed->load()) << (report.threads_stopped ? "threads stopped" : "threads busy");
  auto result = deaf.wait_for(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
  auto sent = tx.try_send(1);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.kind, ErrorKind::closed);
}

TEST(Runtime, ExceptionEndsOnlyItsTaskAsFailed) {
  auto runtime = make_test_runtime();
  tamsu::log::Capture logs;
  auto failing = runtime.spawn("failing", [](CancellationToken) -> boost::asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  auto result = failing.wait_for(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::task_failed);
  EXPECT_EQ(result->error().text(), "task failed: boom");
  EXPECT_EQ(logs.count("task failing failed: boom"), 1);

  auto blocking = runtime.spawn_blocking([]() -> int { throw std::logic_error("bad input"); });
  auto blocked = blocking.get();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ErrorKind::task_failed);
  EXPECT_EQ(blocked.error().detail, "bad input");

  // The runtime goes on.
  auto fine =
      runtime.spawn("fine", [](CancellationToken) -> boost::asio::awaitable<void> { co_return; });
  auto fine_result = fine.wait_for(5s);
  ASSERT_TRUE(fine_result.has_value());
  EXPECT_TRUE(fine_result->has_value());
}

TEST(Runtime, BlockingWorkIsAwaitedWithoutHoldingAWorker) {
  // One worker: if awaiting the blocking job held it, the second task could
  // never run and the first would never see its value.
  auto runtime = make_test_runtime("tamsu-rt-{}", 1);
  auto [gate_tx, gate_rx] = unbounded_channel<int>();
  auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
  auto sum = std::make_shared<std::atomic<int>>(0);
  auto job = std::make_shared<BlockingTask<int>>(runtime.spawn_blocking([gate] {
    auto opened = gate->recv_timeout(5s);
    return opened ? *opened + 40 : -1;
  }));
  auto waiter =
      runtime.spawn("waiter", [job, sum](CancellationToken token) -> boost::asio::awaitable<void> {
        auto value = co_await job->result(token);
        *sum = value ? *value : -100;
      });
  auto opener =
      runtime.spawn("opener", [tx = gate_tx](CancellationToken) -> boost::asio::awaitable<void> {
        co_await sleep_for(5ms);
        (void)tx.try_send(2);
      });
  ASSERT_TRUE(waiter.wait_for(5s).has_value());
  EXPECT_EQ(sum->load(), 42);
}

// The way a pipeline is stopped: wait until the tasks holding completion
// senders have ended (or a time limit passes), then shut down with what is
// left of the budget.
TEST(Runtime, CompletionChannelTellsWhenTasksHaveEnded) {
  for (bool inputs_close : {true, false}) {
    SCOPED_TRACE(inputs_close ? "inputs close" : "inputs stay open");
    auto runtime = make_test_runtime("tamsu-live-pipeline", 3);
    auto [done_tx, done_rx] = unbounded_channel<std::monostate>();
    std::vector<Sender<int>> inputs;
    for (int track = 0; track < 2; ++track) {
      auto [tx, rx] = unbounded_channel<int>();
      inputs.push_back(std::move(tx));
      auto input = std::make_shared<Receiver<int>>(std::move(rx));
      runtime.spawn(
          "track",
          [input, done = done_tx](CancellationToken token) -> boost::asio::awaitable<void> {
            while (auto frame = co_await input->recv(token)) {
            }
            co_return;  // `done` goes with the task
          });
    }
    done_tx.reset();
    if (inputs_close) {
      inputs.clear();
    }

    auto start = Clock::now();
    bool ended = done_rx.wait_closed(inputs_close ? 5s : 30ms);
    EXPECT_EQ(ended, inputs_close);
    auto report = runtime.shutdown(
        std::max(Clock::duration(2s) - (Clock::now() - start), Clock::duration::zero()));
    EXPECT_TRUE(report.unfinished_tasks.empty());
    EXPECT_TRUE(report.threads_stopped);
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST(Runtime, NothingRunsAfterShutdown) {
  auto runtime = make_test_runtime();
  auto report = runtime.shutdown(1s);
  EXPECT_TRUE(report.unfinished_tasks.empty());
  EXPECT_TRUE(report.threads_stopped);
  auto task =
      runtime.spawn("late", [](CancellationToken) -> boost::asio::awaitable<void> { co_return; });
  auto result = task.wait_for(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::shut_down);
  auto blocking = runtime.spawn_blocking([] { return 1; }).get_for(1s);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().kind, ErrorKind::shut_down);
  EXPECT_TRUE(runtime.shutdown(1s).unfinished_tasks.empty());
}

}  // namespace
}  // namespace tamsu::runtime
