// The listener against peers that trickle or stall, a lock that stops it
// under an open request, and a process out of descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string_view>
#include <thread>

#include "listener_fixture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace listener_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

struct Trickle {
  std::size_t sent = 0;
  bool ended = false;
  Clock::duration took{};
};

// Sends the bytes one at a time, `gap` apart, until `ended` says the
// desktop closed the connection or every byte went.
Trickle trickle(std::string_view bytes, std::chrono::milliseconds gap,
                const std::function<bool(char)>& send, const std::function<bool()>& ended) {
  Trickle result;
  const auto start = Clock::now();
  for (char byte : bytes) {
    if (ended() || !send(byte)) {
      result.ended = true;
      break;
    }
    ++result.sent;
    std::this_thread::sleep_for(gap);
  }
  result.took = Clock::now() - start;
  return result;
}

bool wait_for_count(const log::Capture& capture, std::string_view text, int count) {
  for (int i = 0; i < 300 && capture.count_containing(text) < count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return capture.count_containing(text) >= count;
}

TEST_F(SyncListener, PeersThatTrickleAreCutAtTheirDeadlinesAndSlowFramesAreRead) {
  log::Capture capture;
  const auto& me = phone.keys.device_id;

  // A ClientHello a byte every 50 ms: the 200 ms handshake deadline ends it.
  const auto greeting = phone_sim::client_hello_bytes();
  ASSERT_GT(greeting.size(), 100u);
  const int raw = connect_to(port);
  const auto shake = trickle(
      greeting, 50ms, [&](char byte) { return ::send(raw, &byte, 1, MSG_NOSIGNAL) == 1; },
      [&] { return readable(raw); });
  ::close(raw);
  EXPECT_TRUE(shake.ended);
  EXPECT_LT(shake.sent, greeting.size());
  EXPECT_LT(shake.took, 3s);
  EXPECT_TRUE(wait_for_count(capture, "sync: TLS handshake stalled; the connection is closed", 1));

  // A head a byte every 50 ms: cut at its 200 ms, never answered.
  const auto request = phone.signed_request("POST", "/hello", hello_body(me), phone.next_nonce());
  phone_sim::TlsClient held(connect_to(port), &phone.keys);
  ASSERT_TRUE(held.connected());
  const auto head = trickle(
      request, 50ms, [&](char byte) { return held.send(std::string_view(&byte, 1)); },
      [&] { return held.ended_now(); });
  EXPECT_TRUE(head.ended);
  EXPECT_LT(head.sent, request.find("\r\n\r\n"));
  EXPECT_LT(head.took, 3s);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(hello_calls.empty());
  }

  // A body in 4-byte frames 50 ms apart takes far longer than 200 ms in
  // all; each frame is within its own deadline, so it is read to its end.
  const auto body = hello_body(me);
  const auto nonce = phone.next_nonce();
  const auto whole = phone.signed_request("POST", "/hello", body, nonce);
  const auto body_at = whole.size() - body.size();
  std::vector<std::string> frames;
  for (std::size_t at = body_at; at < whole.size(); at += 4) frames.push_back(whole.substr(at, 4));
  ASSERT_GE(frames.size(), 8u);
  const auto began = Clock::now();
  const auto slow =
      phone_sim::tls_exchange(port, &phone.keys, whole.substr(0, body_at), frames, 50ms);
  EXPECT_GT(Clock::now() - began, 400ms);
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(signature_verifies(slow, "/hello", nonce));
}

// A head must be whole within the deadline counted from when the connection
// began to wait for it (the handshake's end, or the previous answer): a peer
// that sends its first byte late gets no fresh deadline for the rest, so a
// slow peer holds its slot for one deadline, not two.
TEST_F(SyncListener, AHeadIsCutAtTheDeadlineCountedFromTheStartOfItsWait) {
  SyncServerLimits limits;
  limits.port = 0;
  limits.deadline = 1s;
  start(limits);
  const auto& me = phone.keys.device_id;
  for (const bool after_an_answer : {false, true}) {
    SCOPED_TRACE(after_an_answer ? "after an answer" : "the first request");
    phone_sim::KeptConnection kept(connect_to(port), &phone.keys);
    ASSERT_TRUE(kept.ready());
    if (after_an_answer) {
      const auto answered = kept.ask(phone.signed_request("POST", "/hello", hello_body(me),
                                                          phone.next_nonce(), {}, true, true));
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->status, 200);
    }
    const auto waiting = Clock::now();
    std::this_thread::sleep_for(800ms);
    const auto request = phone.signed_request("POST", "/hello", hello_body(me), phone.next_nonce());
    const auto head = trickle(
        request, 100ms, [&](char byte) { return kept.tls().send(std::string_view(&byte, 1)); },
        [&] { return kept.tls().ended_now(); });
    const auto cut_after = Clock::now() - waiting;
    EXPECT_TRUE(head.ended);
    // Cut at 1 s, found within the next gap; a fresh deadline from the
    // first byte would have let it trickle on to 1.8 s.
    EXPECT_LT(cut_after, 1450ms);
    EXPECT_LT(head.sent, 6u);
  }
}

// Locking the vault, and the program's own stop at exit, stop the listener
// within its 2 s wait even while a request is in its work; that request
// still gets its answer, and after a lock the next unlock serves again.
TEST_F(SyncListener, AStopEndsWithinItsWaitWhileTheOpenRequestIsAnswered) {
  for (const bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "the program's stop" : "a lock");
    log::Capture capture;
    std::mutex gate;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
    on_hello = [&] {
      std::unique_lock lock(gate);
      inside = true;
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return released; });
    };
    const auto nonce = phone.next_nonce();
    const auto request =
        phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id), nonce);
    Reply reply;
    std::thread asking([&] { reply = phone_sim::tls_exchange(port, &phone.keys, request); });
    {
      std::unique_lock lock(gate);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }

    const auto began = Clock::now();
    if (at_exit) {
      handle->stop();
    } else {
      vault_open = false;
      EXPECT_EQ(handle->restart().kind, ListenerState::Kind::NotWanted);
    }
    const auto took = Clock::now() - began;
    EXPECT_LT(took, handle->limits().stop_wait + 500ms);
    EXPECT_EQ(capture.count("sync: listener stopped"), 1);
    EXPECT_LT(connect_to(port), 0);
    {
      std::lock_guard lock(gate);
      released = true;
    }
    changed.notify_all();
    asking.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(signature_verifies(reply, "/hello", nonce));
    on_hello = nullptr;
    if (at_exit) break;

    vault_open = true;
    const auto again = handle->restart();
    ASSERT_TRUE(again.listening());
    port = again.port;
    const auto hello =
        phone_exchange(again.port, &phone.keys,
                       phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                            phone.next_nonce()));
    EXPECT_EQ(hello.status, 200);
  }
}

// Out of descriptors (prlimit holding them at their floor), accept fails
// at once every time: the listener waits between its tries, so the process
// stays under 5 % of a core over 2 s, and serves again once descriptors
// are free. The listener keeps its own deadlines: its hellos are no
// deadline's case, and a loaded sanitizer run took longer than the
// fixture's 200 ms. It serves a hello first, so that the undefined-behaviour
// checker has met the listener's types before the descriptors go: it opens
// a pipe to look at an object it has not met, and out of descriptors it
// takes the object for a wrong one (the case failed so whenever it ran
// alone in the sanitizer tree).
TEST_F(SyncListener, OutOfDescriptorsItWaitsInsteadOfSpinningAndServesAgain) {
  const auto prlimit = common::find_program("prlimit");
  if (!prlimit) GTEST_SKIP() << "no prlimit here";
  SyncServerLimits limits;
  limits.port = 0;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const auto hello = [&] {
    return phone_sim::tls_exchange(
               port, &phone.keys,
               phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                    phone.next_nonce()))
        .status;
  };
  ASSERT_EQ(hello(), 200);
  log::Capture capture;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::string hard =
      before.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(before.rlim_max);
  common::ChildCommand lower{.program = prlimit->string(),
                             .args = {fmt::format("--pid={}", ::getpid()),
                                      fmt::format("--nofile={}:{}", client + 16, hard)}};
  const auto lowered = common::run_child(lower, 10s);
  ASSERT_TRUE(lowered && lowered->status.success());
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  rusage start{};
  ::getrusage(RUSAGE_SELF, &start);
  std::this_thread::sleep_for(2s);
  rusage end{};
  ::getrusage(RUSAGE_SELF, &end);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ::close(client);
  ASSERT_TRUE(connected);
  auto micros = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
  };
  EXPECT_LT(micros(end) - micros(start), 100'000);
  EXPECT_GE(capture.count_containing("sync: accept failed: Too many open files"), 1);
  EXPECT_EQ(hello(), 200);
}

}  // namespace
}  // namespace tamsu::phone_sync
