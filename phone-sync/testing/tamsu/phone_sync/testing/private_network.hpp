// For tests of real interfaces: the test program runs one of its cases
// again inside new network and mount namespaces that hold lo and a veth
// pair, v0 with 10.77.0.1/24 and 2001:db8:77::1/64 (no default route), and
// an empty /etc/ufw. The case tells the two runs apart by `child_flag`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/common/child_process.hpp"

namespace tamsu::phone_sync::testing {

struct PrivateNetworkRun {
  bool passed = false;
  std::string output;  // the inner run's standard output and error
};

// None where the namespaces cannot be made (no unshare, no rights).
inline std::optional<PrivateNetworkRun> run_in_private_network(
    const std::string& gtest_filter, const std::string& child_flag,
    std::vector<std::pair<std::string, std::string>> env = {},
    std::chrono::milliseconds limit = std::chrono::seconds(240)) {
  const auto unshare = common::find_program("unshare");
  if (!unshare) return std::nullopt;
  const std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.77.0.1/24 dev v0 && ip -6 addr add 2001:db8:77::1/64 dev v0 nodad && "
      "ip link set v0 up && ip link set v1 up || exit 77; "
      "if [ -d /etc/ufw ]; then mount -t tmpfs none /etc/ufw || exit 77; fi; "
      "exec \"$0\" --gtest_filter=\"$1\"";
  env.emplace_back(child_flag, "1");
  auto ran = common::run_child(
      {.program = unshare->string(),
       .args = {"-n", "-m", "sh", "-c", setup,
                std::filesystem::read_symlink("/proc/self/exe").string(), gtest_filter},
       .env = std::move(env)},
      limit);
  if (!ran || ran->stdout_bytes.find("[==========]") == std::string::npos) return std::nullopt;
  return PrivateNetworkRun{
      ran->status.success() && ran->stdout_bytes.find("[  PASSED  ] 1 test") != std::string::npos,
      ran->stdout_bytes + ran->stderr_bytes};
}

}  // namespace tamsu::phone_sync::testing
