// The listener's deadlines at their real 10 s: a connection that never
// starts TLS is closed after them and its slot is free again, a body that
// pauses longer between two frames is answered 408, and one whose frames
// come 6 s apart is read to its end.
#include <chrono>
#include <thread>

#include "listener_fixture.hpp"
#include "tamsu/logging/capture.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace listener_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(SyncListener, TheRealDeadlinesCutSilentAndStalledPeersButNotSlowOnes) {
  log::Capture capture;
  SyncServerLimits limits;
  limits.port = 0;
  start(limits);
  ASSERT_EQ(limits.deadline, 10s);
  const auto& me = phone.keys.device_id;
  const auto began = Clock::now();

  Reply stalled;
  std::thread stalling([&] {
    const auto whole = phone.signed_request("POST", "/hello", hello_body(me), phone.next_nonce());
    const auto cut = whole.size() - 4;
    stalled =
        phone_sim::tls_exchange(port, &phone.keys, whole.substr(0, cut), {whole.substr(cut)}, 11s);
  });
  Reply slow;
  const auto slow_nonce = phone.next_nonce();
  const auto slow_request = phone.signed_request("POST", "/hello", hello_body(me), slow_nonce);
  std::thread slowly([&] {
    slow =
        phone_sim::tls_exchange(port, &phone.keys, slow_request.substr(0, slow_request.size() - 8),
                                {slow_request.substr(slow_request.size() - 8, 4),
                                 slow_request.substr(slow_request.size() - 4)},
                                6s);
  });

  const int silent = phone_sim::connect_to(port);
  timeval limit{30, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char byte = 0;
  EXPECT_EQ(::read(silent, &byte, 1), 0);
  const auto closed_after = Clock::now() - began;
  ::close(silent);
  EXPECT_GE(closed_after, 9500ms);
  EXPECT_LT(closed_after, 15s);

  stalling.join();
  slowly.join();
  // The peer sees the close before the listener logs it: counted once the
  // other two exchanges, seconds later, are over.
  EXPECT_EQ(capture.count("sync: TLS handshake stalled; the connection is closed"), 1);
  EXPECT_EQ(stalled.status, 408);
  EXPECT_FALSE(stalled.has("x-tamsu-signature"));
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(signature_verifies(slow, "/hello", slow_nonce));
  EXPECT_GE(Clock::now() - began, 12s);
}

}  // namespace
}  // namespace tamsu::phone_sync
