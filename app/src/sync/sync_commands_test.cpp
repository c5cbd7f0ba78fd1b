#include "tamsu/app/sync/sync_commands.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

TEST(SyncCommands, FirewallHintAnswersTheRecordOrNull) {
  tamsu::testing::TempDir dir("tamsu-sync-commands");
  std::filesystem::create_directory(dir.path() / "bin");
  const auto systemctl = dir.path() / "bin" / "systemctl";
  tamsu::testing::ScopedEnv path("PATH", (dir.path() / "bin").c_str());
  auto write_stub = [&](int code) {
    std::ofstream(systemctl) << "#!/bin/sh\nexit " << code << "\n";
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  };
  auto network = std::make_shared<phone_sync::testing::FakeNetwork>();
  network->addresses = std::vector<phone_sync::InterfaceAddress>{
      phone_sync::testing::iface("eth0", "10.77.0.1", 24)};
  auto ports = std::make_shared<SyncCommandPorts>();
  ports->network = network;
  ports->firewall.ufw_config = dir.path() / "absent.conf";
  InMemoryShell shell;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, sync_command_rows_with(ports)}};

  write_stub(0);
  const CommandAnswer hint = call_command(dispatcher, "linux_firewall_hint");
  EXPECT_TRUE(hint.resolved);
  EXPECT_EQ(
      hint.text,
      R"({"firewall":"firewalld","command":"sudo firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"7845\" protocol=\"tcp\" accept' && sudo firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" source address=\"10.77.0.0/24\" port port=\"5353\" protocol=\"udp\" accept' && sudo firewall-cmd --reload"})");
  write_stub(3);
  const CommandAnswer none = call_command(dispatcher, "linux_firewall_hint");
  EXPECT_TRUE(none.resolved);
  EXPECT_EQ(none.text, "null");
}

}  // namespace
}  // namespace tamsu::app

namespace tamsu::app {
namespace {

// The vault's hooks hand the listener's restart to one task: a restart that
// blocks (a stop, an identity's key derivation) never holds up the hook, and
// requests made meanwhile run once more after it, not once each.
TEST(SyncRestarter, RequestsReturnAtOnceAndCoalesce) {
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(made);
  runtime::Runtime& rt = *made;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int restarts = 0;
  phone_sync::SyncServerPorts ports;
  ports.vault_ready = [&] {
    std::unique_lock lock(mutex);
    ++restarts;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return false;
  };
  SyncRestarter restarter(rt, std::make_shared<phone_sync::SyncServerHandle>(std::move(ports)));
  restarter.request();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return restarts == 1; }));
  }
  // The first restart is blocked: these return at once and make one more.
  for (int i = 0; i < 5; ++i) restarter.request();
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return restarts == 2; }));
  }
  (void)rt.shutdown(std::chrono::seconds(5));
  EXPECT_EQ(restarts, 2);
}

}  // namespace
}  // namespace tamsu::app
