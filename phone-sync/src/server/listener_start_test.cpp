// What a start of the listener cleans first.
#include <atomic>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "../inbox_test_files.hpp"
#include "../test_profile.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The staging folders of first imports a stop cut short (untouched for an
// hour) go at every start, a young one stays; a restart that starts nothing
// leaves them.
TEST(SyncListenerStart, EveryStartRemovesImportsCutShort) {
  tamsu::testing::TempDir dir;
  auto state = test::state_in(dir.path());
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(made);
  runtime::Runtime runtime = std::move(*made);
  auto identity = *create_sync_identity();
  identity.paired.emplace_back();
  auto shared = std::make_shared<const records::SyncIdentity>(identity);
  std::atomic<bool> ready = false;
  SyncServerPorts ports;
  ports.state = state.get();
  ports.runtime = &runtime;
  ports.vault_ready = [&ready] { return ready.load(); };
  ports.load_identity =
      [shared]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
    return shared;
  };
  ports.network = std::make_shared<testing::FakeNetwork>();
  SyncServerLimits limits;
  limits.port = 0;
  SyncServerHandle handle(std::move(ports), limits);

  const fs::path sessions = dir.path() / "sessions";
  const auto now = std::chrono::system_clock::now();
  auto staging = [&](const std::string& name, std::chrono::system_clock::time_point when) {
    const fs::path folder = sessions / name;
    test::write_file(folder / "chunks/1/mic.wav", "cut short");
    for (const fs::path& path :
         {folder / "chunks/1/mic.wav", folder / "chunks/1", folder / "chunks", folder})
      test::set_mtime(path, when);
    return folder;
  };
  const fs::path old = staging(".tamsu-17.importing", now - 2h);
  const fs::path young = staging(".tamsu-18.importing", now - 10min);

  // Not wanted (the vault is locked): nothing starts and nothing goes.
  EXPECT_EQ(handle.restart().kind, ListenerState::Kind::NotWanted);
  EXPECT_TRUE(fs::exists(old));

  log::Capture capture;
  ready = true;
  ASSERT_TRUE(handle.restart().listening());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(capture.count("sync: removed an import cut short: .tamsu-17.importing"), 1);

  // Stopped and started again, once the young one has aged.
  ready = false;
  EXPECT_FALSE(handle.restart().listening());
  staging(".tamsu-18.importing", now - 2h);
  ready = true;
  ASSERT_TRUE(handle.restart().listening());
  EXPECT_FALSE(fs::exists(young));
}

}  // namespace
}  // namespace tamsu::phone_sync
