// For tests of real interfaces: the test program runs one of its cases
// again inside new network and mount namespaces that hold lo and a veth
// pair, v0 with 10.77.0.1/24 and 2001:db8:77::1/64 (no default route), and
// an empty /etc/ufw. The case tells the two runs apart by `child_flag`.
//
// `NetworkLayout::TwoLinksToFarHosts` makes a small LAN instead, for
// daemons and peers of the test's own:
//   - /run a tmpfs (a private system bus and daemons' runtime folders go
//     there), and /etc/resolv.conf naming 127.0.0.1, where no name server
//     answers, so a lookup fails at once;
//   - v0 as above, its peer v1 moved into the network namespace "far0"
//     with 10.77.0.2/24; a second pair v2 (10.78.0.1/24) and v3 in "far1"
//     with 10.78.0.2/24, and the default route through 10.78.0.2 (reach a
//     far end with `ip netns exec far0 …`);
//   - a PID namespace of its own: when the run ends, however it ends,
//     every process it started ends with it.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/common/child_process.hpp"

namespace tamsu::phone_sync::testing {

enum class NetworkLayout { OneLink, TwoLinksToFarHosts };

struct PrivateNetworkRun {
  bool passed = false;
  std::string output;  // the inner run's standard output and error
};

// Runs this program again with `args` inside the namespaces: its output
// whole (a run past `limit` is killed, and shows as ended by SIGKILL);
// none where it cannot start or the namespaces cannot be made (no unshare,
// no rights: the inner run exits 77 then).
inline std::optional<common::ChildOutput> run_self_in_private_network(
    const std::vector<std::string>& args, const std::string& child_flag,
    std::vector<std::pair<std::string, std::string>> env, std::chrono::milliseconds limit,
    NetworkLayout layout) {
  const auto unshare = common::find_program("unshare");
  if (!unshare) return std::nullopt;
  std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.77.0.1/24 dev v0 && ip -6 addr add 2001:db8:77::1/64 dev v0 nodad && "
      "ip link set v0 up && ip link set v1 up || exit 77; "
      "if [ -d /etc/ufw ]; then mount -t tmpfs none /etc/ufw || exit 77; fi; ";
  std::vector<std::string> unshare_args = {"-n", "-m"};
  if (layout == NetworkLayout::TwoLinksToFarHosts) {
    setup +=
        "far() { ip link set \"$2\" netns \"$1\" && ip -n \"$1\" addr add \"$3\" dev \"$2\" && "
        "ip -n \"$1\" link set lo up && ip -n \"$1\" link set \"$2\" up; }; "
        "mount -t tmpfs none /run && mkdir -p /run/netns && "
        "ip netns add far0 && ip netns add far1 && far far0 v1 10.77.0.2/24 && "
        "ip link add v2 type veth peer name v3 && ip addr add 10.78.0.1/24 dev v2 && "
        "ip link set v2 up && far far1 v3 10.78.0.2/24 && "
        "ip route add default via 10.78.0.2 dev v2 || exit 77; "
        // A resolv.conf linked into the old /run is gone now, which gives
        // the same: no file means 127.0.0.1.
        "if [ -e /etc/resolv.conf ]; then echo 'nameserver 127.0.0.1' > /run/resolv.conf && "
        "mount --bind /run/resolv.conf /etc/resolv.conf || exit 77; fi; ";
    unshare_args.insert(unshare_args.end(), {"-p", "--kill-child", "--mount-proc"});
  }
  setup += "exec \"$0\" \"$@\"";
  unshare_args.insert(
      unshare_args.end(),
      {"sh", "-c", setup, std::filesystem::read_symlink("/proc/self/exe").string()});
  unshare_args.insert(unshare_args.end(), args.begin(), args.end());
  env.emplace_back(child_flag, "1");
  auto ran = common::run_child(
      {.program = unshare->string(), .args = std::move(unshare_args), .env = std::move(env)},
      limit);
  if (!ran && ran.error().kind == common::ChildErrorKind::TimedOut) {
    return common::ChildOutput{.status = {.exited = false, .code = SIGKILL},
                               .stdout_bytes = {},
                               .stderr_bytes = ran.error().message};
  }
  if (!ran || (ran->status.exited && ran->status.code == 77)) return std::nullopt;
  return std::move(*ran);
}

// The gtest case `gtest_filter` run so; none when it did not run.
inline std::optional<PrivateNetworkRun> run_in_private_network(
    const std::string& gtest_filter, const std::string& child_flag,
    std::vector<std::pair<std::string, std::string>> env = {},
    std::chrono::milliseconds limit = std::chrono::seconds(240),
    NetworkLayout layout = NetworkLayout::OneLink) {
  auto ran = run_self_in_private_network({"--gtest_filter=" + gtest_filter}, child_flag,
                                         std::move(env), limit, layout);
  if (!ran) return std::nullopt;
  // unshare itself refused (no rights here): nothing ran.
  if (ran->status.exited && ran->stdout_bytes.find("[==========]") == std::string::npos)
    return std::nullopt;
  return PrivateNetworkRun{
      ran->status.success() && ran->stdout_bytes.find("[  PASSED  ] 1 test") != std::string::npos,
      ran->stdout_bytes + ran->stderr_bytes};
}

}  // namespace tamsu::phone_sync::testing
