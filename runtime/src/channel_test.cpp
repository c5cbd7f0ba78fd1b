/*
 * Checks the channel's contract from both kinds of caller, plain threads that block and coroutines
 * that await: back pressure, message order, timeouts, and when a channel counts as closed. A
 * channel closes for its receiver once the last sender is gone and the queue is drained, and for
 * its senders once the receiver is gone, so the cases drop the ends at chosen moments with reset()
 * or a move. Short sleeps give another thread time to start waiting, and long timeouts bound a
 * test that would otherwise hang.
 */
#include "tamsu/runtime/channel.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/runtime/runtime.hpp"

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Runtime make_runtime() {
  RuntimeOptions options;
  options.worker_threads = 2;
  auto runtime = Runtime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

TEST(Channel, BoundedChannelAppliesBackPressure) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());

  // try_send never waits and hands the message back.
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.kind, ErrorKind::full);
  EXPECT_EQ(refused.error().value, 3);

  auto timed_out = tx.send_timeout(3, 20ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().error.kind, ErrorKind::timeout);

  // A waiting send goes through only once the receiver makes room.
  std::atomic<bool> sent{false};
  std::thread producer([&, sender = tx] {
    EXPECT_TRUE(sender.send_blocking(3).has_value());
    sent = true;
  });
  // Gives the producer time to block on the full channel. A producer that starts late also leaves
  // sent false, so a slow machine does not break the check below.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv_blocking().value(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  // Taking 1 made room for 3, so 2 and 3 are now queued, in that order.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Channel, AwaitedSendStaysWithinCapacityOfASlowReceiver) {
  auto runtime = make_runtime();
  constexpr int total = 50;
  constexpr std::size_t capacity = 4;
  auto [tx, rx] = bounded_channel<int>(capacity);
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto producer = runtime.spawn(
      "producer",
      [tx = std::move(tx), sent](CancellationToken token) -> boost::asio::awaitable<void> {
        for (int i = 0; i < total; ++i) {
          auto result = co_await tx.send(i, token);
          if (!result) {
            co_return;
          }
          ++*sent;
        }
      });
  int received = 0;
  int most_ahead = 0;
  while (received < total) {
    // The pause lets the producer run ahead and fill the channel, without which the bound would
    // hardly be tested.
    std::this_thread::sleep_for(100us);
    auto message = rx.recv_timeout(5s);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, received);
    ++received;
    // Both counters move after their operation, so the difference counts messages still queued.
    // With 10 received, 4 more fit and sent can reach 14; the check below allows one beyond that.
    most_ahead = std::max(most_ahead, sent->load() - received);
  }
  EXPECT_LE(most_ahead, static_cast<int>(capacity) + 1);
  EXPECT_TRUE(producer.wait_for(5s).has_value());
}

TEST(Channel, ClosesOnlyWhenTheLastSenderIsGoneAndDrained) {
  auto [tx, rx] = unbounded_channel<std::string>();
  auto second = tx;
  ASSERT_TRUE(tx.try_send("a").has_value());
  // The copy in second keeps the channel open, so the empty queue further down gives a timeout and
  // not closed.
  tx.reset();
  auto waited = rx.recv_timeout(10ms);
  EXPECT_EQ(waited.value(), "a");
  waited = rx.recv_timeout(10ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, ErrorKind::timeout);  // a sender is still alive

  ASSERT_TRUE(second.try_send("b").has_value());
  second.reset();
  // Queued messages outlive their senders.
  EXPECT_EQ(rx.recv_timeout(10ms).value(), "b");
  struct Case {
    const char* what;
    std::expected<std::string, RuntimeError> got;
  };
  // A braced list is evaluated left to right, so these receives run in the order listed. The
  // hour-long and the unbounded one return at once only because the channel is closed; otherwise
  // the test would hang here.
  std::vector<Case> cases{{"try_recv", rx.try_recv()},
                          {"recv_timeout", rx.recv_timeout(1h)},
                          {"recv_blocking", rx.recv_blocking()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().kind, ErrorKind::closed);
  }
}

TEST(Channel, DroppedReceiverFailsSendsAndWakesWaitingSenders) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::thread producer([sender = tx] {
    auto result = sender.send_blocking(2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.kind, ErrorKind::closed);
    EXPECT_EQ(result.error().value, 2);
  });
  // Time for the producer to block on the full channel. The receiver then dies at the end of the
  // inner block, which has to wake the send, or the join would not return.
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  producer.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error().error.kind, ErrorKind::closed);
}

TEST(Channel, WaitClosedReturnsWhenTheLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(1).has_value());
  // The wait is for closing, not for messages: the queued 1 does not end it, and the live sender
  // makes it time out.
  EXPECT_FALSE(rx.wait_closed(10ms));

  auto start = Clock::now();
  std::thread last([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.reset();
  });
  EXPECT_TRUE(rx.wait_closed(5s));
  // Tells a wake by the reset after 20 ms from a wait that ran to its 5 s limit.
  EXPECT_LT(Clock::now() - start, 1s);
  last.join();
  // The wait leaves queued messages in place.
  EXPECT_EQ(rx.try_recv().value(), 1);

  auto [no_tx, no_rx] = unbounded_channel<int>();
  no_tx.reset();
  // A zero wait still reports true when the channel is closed beforehand.
  EXPECT_TRUE(no_rx.wait_closed(0ms));
}

TEST(Channel, AwaitedReceiveTellsTimeoutFromClosed) {
  auto runtime = make_runtime();
  auto [tx, rx] = unbounded_channel<int>();
  auto outcomes = std::make_shared<std::vector<ErrorKind>>();
  // Held through a shared pointer so the task can drop the only sender between its two receives.
  auto sender = std::make_shared<Sender<int>>(std::move(tx));
  auto task = runtime.spawn(
      "receiver", [&rx, outcomes, sender](CancellationToken token) -> boost::asio::awaitable<void> {
        auto first = co_await rx.recv_for(10ms, token);
        // ErrorKind::empty stands for a message that arrived although none was sent; it matches
        // neither expected outcome.
        outcomes->push_back(first ? ErrorKind::empty : first.error().kind);
        sender->reset();
        // Closed before the wait starts, so it must return long before the hour; the 5 s wait on
        // the task would catch it if not.
        auto second = co_await rx.recv_for(1h, token);
        outcomes->push_back(second ? ErrorKind::empty : second.error().kind);
      });
  ASSERT_TRUE(task.wait_for(5s).has_value());
  EXPECT_EQ(*outcomes, (std::vector<ErrorKind>{ErrorKind::timeout, ErrorKind::closed}));
}

// Plain threads feed a coroutine receiver; every message arrives once and in
// each producer's order, whether the channel is bounded or not.
TEST(Channel, ManyProducersOneCoroutineReceiver) {
  // Capacity 0 stands for the unbounded channel in this loop.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE(capacity);
    auto runtime = make_runtime();
    constexpr int producers = 4;
    constexpr int each = 2000;
    auto [tx, rx] = capacity == 0 ? unbounded_channel<std::pair<int, int>>()
                                  : bounded_channel<std::pair<int, int>>(capacity);
    // Holds, per producer, the index expected next. The consumer alone writes it, and the test
    // reads it after the consumer has finished.
    auto next = std::make_shared<std::vector<int>>(producers, 0);
    auto in_order = std::make_shared<std::atomic<bool>>(true);
    auto consumer = runtime.spawn(
        "consumer", [&rx, next, in_order](CancellationToken token) -> boost::asio::awaitable<void> {
          // An error ends the loop; with the token left alone, that is the close after the last
          // sender is gone and the queue is empty.
          while (auto message = co_await rx.recv(token)) {
            auto [producer, index] = *message;
            int& expected = next->at(static_cast<std::size_t>(producer));
            if (expected != index) {
              *in_order = false;
            }
            // Resumes after the index just seen. After index 1999 the slot holds 2000, the value
            // compared at the end.
            expected = index + 1;
          }
        });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([p, sender = tx] {
        for (int i = 0; i < each; ++i) {
          ASSERT_TRUE(sender.send_blocking({p, i}).has_value());
        }
      });
    }
    // The threads hold copies of their own. Left alive, this sender would keep the channel open
    // and the consumer waiting past its 10 s.
    tx.reset();
    for (auto& thread : threads) {
      thread.join();
    }
    auto result = consumer.wait_for(10s);
    // The outer result says whether the task ended in time, the inner one whether it succeeded.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(in_order->load());
    EXPECT_EQ(*next, std::vector<int>(producers, each));
  }
}

}  // namespace
}  // namespace tamsu::runtime
