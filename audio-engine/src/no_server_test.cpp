// With no sound server at all: every query must fail at once and quietly,
// and the watchers must neither spin nor shout.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

class NoServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new tamsu::testing::TempDir("tamsu-no-server");
    ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    for (const char* name :
         {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) {
      ::unsetenv(name);
    }
    // pactl must not start a sound server of its own when it finds none.
    const auto client_conf = runtime_->path() / "client.conf";
    std::ofstream(client_conf) << "autospawn = no\n";
    ::setenv("PULSE_CLIENTCONFIG", client_conf.c_str(), 1);
  }
  static void TearDownTestSuite() { delete runtime_; }

  static tamsu::testing::TempDir* runtime_;
};

tamsu::testing::TempDir* NoServer::runtime_ = nullptr;

TEST_F(NoServer, SnapshotFailsAtOnceAtTheConnection) {
  const auto started = std::chrono::steady_clock::now();
  auto sources = snapshot_pipewire_graph();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().kind(), AudioError::Kind::PipeWire);
  EXPECT_TRUE(sources.error().to_string().starts_with("PipeWire: Context::connect: "))
      << sources.error().to_string();
}

TEST_F(NoServer, WatchersWarnOnceAndStayDisconnected) {
  log::Capture logs;
  TopologyWatchOptions fast{.first_retry = 20ms, .max_retry = 80ms, .ready_limit = 5s};
  auto hub = spawn_topology_hub(fast);
  auto [send, inbox] = runtime::unbounded_channel<DeviceEvent>();
  auto subscription = subscribe_topology_events(*hub, send);
  // Long enough for several reconnection attempts of both watchers.
  EXPECT_FALSE(inbox.recv_timeout(600ms));
  EXPECT_FALSE(topology_watcher_connected());
  EXPECT_TRUE(capture_app_registry_entries().empty());
  const auto started = std::chrono::steady_clock::now();
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  int warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.level != log::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(record.target, "audio_engine::topology_linux");
    EXPECT_TRUE(record.message.starts_with("topology watcher exited: PipeWire: connect: "))
        << record.message;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(NoServer, QueriesFailAsValues) {
  auto sink = query_default_sink();
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().kind(), AudioError::Kind::Subprocess);
  EXPECT_TRUE(sink.error().to_string().starts_with("subprocess: pactl [\"get-default-sink\"]: "))
      << sink.error().to_string();
  EXPECT_EQ(query_default_source(), std::nullopt);
}

}  // namespace
}  // namespace tamsu::audio
