// The listener on the machine itself: its peer rules over real interfaces
// and a listener without IPv6, each run again inside a private network
// namespace (lo and a veth pair: v0 holds 10.77.0.1/24 and
// 2001:db8:77::1/64), and the resident memory of large uploads at once.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "listener_fixture.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/testing/private_network.hpp"

namespace tamsu::phone_sync {
namespace {

using namespace listener_test;
using namespace std::chrono_literals;

constexpr const char* kChild = "TAMSU_SYNC_NETNS_CHILD";

bool in_private_network() { return std::getenv(kChild) != nullptr; }

// Runs the named case again inside the private network; false when it
// could not be made there (the caller skips).
bool ran_inside(const std::string& test) {
  const auto run = testing::run_in_private_network("SyncListener." + test, kChild);
  if (!run) return false;
  EXPECT_TRUE(run->passed) << run->output;
  return true;
}

bool ip(std::vector<std::string> args) {
  auto ran = common::run_child({.program = "ip", .args = std::move(args)}, 10s);
  return ran && ran->status.success();
}

// IPv6 sockets refused as a kernel without IPv6 refuses them
// (EAFNOSUPPORT), in every thread of this process.
bool refuse_ipv6_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// IPv6 peers are served from the machine's link networks (a /64 counts, a
// /32 does not) and link-local addresses, IPv4 peers from the subnet of a
// running interface; loopback always. The others are closed at accept.
TEST_F(SyncListener, ServesOnlyPeersOnThisMachinesLinks) {
  if (!in_private_network()) {
    if (!ran_inside("ServesOnlyPeersOnThisMachinesLinks")) {
      GTEST_SKIP() << "no private network namespace here";
    }
    return;
  }
  // v1 takes a peer's addresses; 10.99.0.0/24 is this machine's through a
  // local route only, the subnet of no interface.
  ASSERT_TRUE(ip({"-6", "addr", "add", "2001:db8::7/32", "dev", "v1", "nodad"}));
  ASSERT_TRUE(ip({"-6", "addr", "add", "fe80::7/64", "dev", "v1", "nodad"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.7/24", "dev", "v1"}));
  ASSERT_TRUE(ip({"route", "add", "local", "10.99.0.0/24", "dev", "lo"}));
  network = system_network_info();
  SyncServerLimits limits;
  limits.port = 0;
  limits.deadline = 1s;
  start(limits);

  log::Capture capture;
  auto hello_from = [&](const std::string& source, const std::string& destination) {
    const int fd = phone_sim::connect_between(source, destination, port);
    EXPECT_GE(fd, 0) << source << " → " << destination;
    return phone_sim::exchange_over(
               fd, &phone.keys,
               phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                                    phone.next_nonce()))
        .status;
  };
  struct Peer {
    std::string source;
    std::string destination;
    // The address the refusal names; empty when served.
    std::string refused_as;
  };
  const std::vector<Peer> peers = {
      {"2001:db8::7", "2001:db8:77::1", "2001:db8::7"},
      {"10.99.0.7", "10.77.0.1", "::ffff:10.99.0.7"},
      {"10.77.0.7", "10.77.0.1", ""},
      {"fe80::7%v1", "fe80::7%v1", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {"::1", "::1", ""},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.source);
    const int status = hello_from(peer.source, peer.destination);
    if (peer.refused_as.empty()) {
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(capture.count(fmt::format("sync: {} is off this machine's link; the connection "
                                          "is closed",
                                          peer.refused_as)),
                1);
    }
  }

  // The same address on a /64 is on the link.
  ASSERT_TRUE(ip({"-6", "addr", "del", "2001:db8::7/32", "dev", "v1"}));
  ASSERT_TRUE(ip({"-6", "addr", "add", "2001:db8::7/64", "dev", "v1", "nodad"}));
  start(limits);  // a new listener lists the networks afresh
  EXPECT_EQ(hello_from("2001:db8::7", "2001:db8:77::1"), 200);
}

TEST_F(SyncListener, WithoutIpv6ItListensOnIpv4Alone) {
  if (!in_private_network()) {
    if (!ran_inside("WithoutIpv6ItListensOnIpv4Alone")) {
      GTEST_SKIP() << "no private network namespace here";
    }
    return;
  }
  if (!refuse_ipv6_sockets()) GTEST_SKIP() << "no seccomp filter here";
  log::Capture capture;
  network = system_network_info();
  SyncServerLimits limits;
  limits.port = 0;
  start(limits);
  EXPECT_EQ(capture.count("sync: no IPv6 listener (Address family not supported by protocol); "
                          "IPv4 only"),
            1);
  EXPECT_EQ(capture.count(fmt::format("sync: listening on 0.0.0.0:{}", port)), 1);
  for (const char* destination : {"127.0.0.1", "10.77.0.1"}) {
    SCOPED_TRACE(destination);
    const int fd = phone_sim::connect_between(destination, destination, port);
    const auto reply = phone_sim::exchange_over(
        fd, &phone.keys,
        phone.signed_request("POST", "/hello", hello_body(phone.keys.device_id),
                             phone.next_nonce()));
    EXPECT_EQ(reply.status, 200);
  }
}

std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// Sixteen 64 MiB uploads at once, each from an address of its own and held
// before its last frame: the 512 MiB budget admits 8 (told to go on), the
// other 8 get 503 before a byte of theirs is read. The resident memory
// peaks within 576 MiB above idle and comes back within 32 MiB of it.
TEST_F(SyncListener, LargeUploadsAtOnceStayWithinTheMemoryBudget) {
  constexpr std::size_t kBody = 64 * 1024 * 1024;
  constexpr std::size_t kLastFrame = 64 * 1024;
  constexpr std::uint64_t kMiB = 1024;  // in KiB
  SyncServerLimits limits;
  limits.port = 0;  // the real budget and 10 s deadlines
  start(limits);
  const std::string body(kBody, 'x');
  const std::string digest = common::sha256_tagged_hex(body);
  std::vector<std::string> heads;
  for (int i = 0; i < 16; ++i) {
    heads.push_back(phone.signed_head(
        "PUT", "/file/" + digest, digest, kBody, phone.next_nonce(),
        fmt::format("X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: chunks/{:04}/mic.opus\r\n"
                    "Expect: 100-continue\r\n",
                    i)));
  }

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const auto idle = status_kib("VmRSS:");
  std::barrier held(17);
  std::barrier go(17);
  std::vector<int> statuses(16, 0);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 16; ++i) {
    uploads.emplace_back([&, i] {
      phone_sim::KeptConnection connection(
          phone_sim::connect_from(static_cast<std::uint8_t>(i + 1), port), &phone.keys);
      const auto told = connection.ask(heads[static_cast<std::size_t>(i)]);
      const int first = told ? told->status : 0;
      const bool going =
          first == 100 && connection.send(std::string_view(body).substr(0, kBody - kLastFrame));
      held.arrive_and_wait();
      go.arrive_and_wait();
      if (!going) {
        statuses[static_cast<std::size_t>(i)] = first;
        return;
      }
      const auto answer = connection.send(std::string_view(body).substr(kBody - kLastFrame))
                              ? connection.read_reply()
                              : std::nullopt;
      statuses[static_cast<std::size_t>(i)] = answer ? answer->status : 0;
    });
  }
  held.arrive_and_wait();
  // What the sockets still buffer reaches the desktop's bodies.
  auto high = status_kib("VmRSS:");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    high = std::max(high, status_kib("VmRSS:"));
  }
  go.arrive_and_wait();
  for (auto& upload : uploads) upload.join();
  const auto peak = status_kib("VmHWM:");
  RecordProperty("held_mib_above_idle", std::to_string((high - idle) / kMiB));
  RecordProperty("peak_mib_above_idle", std::to_string((peak - idle) / kMiB));

  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 8);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 8);
  // The eight admitted bodies were held at once...
  EXPECT_GT(high, idle + 7 * 64 * kMiB);
  // ...and never much more than them.
  EXPECT_LT(peak, idle + 576 * kMiB) << "peak " << (peak - idle) / kMiB << " MiB above idle";
  auto after = status_kib("VmRSS:");
  for (int i = 0; i < 100 && after > idle + 32 * kMiB; ++i) {
    std::this_thread::sleep_for(20ms);
    after = status_kib("VmRSS:");
  }
  EXPECT_LT(after, idle + 32 * kMiB) << "still " << (after - idle) / kMiB << " MiB above idle";
}

}  // namespace
}  // namespace tamsu::phone_sync
