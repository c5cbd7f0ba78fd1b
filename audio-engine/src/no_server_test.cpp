// With no sound server at all: every query must fail at once and quietly,
// and the watchers must neither spin nor shout.
#include <pipewire/pipewire.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/default_devices.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/runtime/late_join.hpp"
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

// A logger for libpipewire that holds two steps of a context's teardown,
// through the library's own debug messages: the new data thread just before
// it enters its loop, and the stopping thread between deciding to run the
// loop's stop step itself and running it. Held so, the data thread enters
// in between, as it does now and then on a busy machine.
class HoldingPipeWireLog {
 public:
  HoldingPipeWireLog() : previous_(pw_log_get()), previous_level_(pw_log_level) {
    static const spa_log_methods methods = {
        SPA_VERSION_LOG_METHODS, log, logv, logt, logtv, nullptr};
    log_.iface.type = SPA_TYPE_INTERFACE_Log;
    log_.iface.version = SPA_VERSION_LOG;
    log_.iface.cb.funcs = &methods;
    log_.iface.cb.data = nullptr;
    log_.level = SPA_LOG_LEVEL_DEBUG;
    // Set, a context keeps the level given here instead of its configuration's.
    ::setenv("PIPEWIRE_DEBUG", "4", 1);
    pw_log_set(&log_);
    pw_log_set_level(SPA_LOG_LEVEL_DEBUG);
  }
  ~HoldingPipeWireLog() {
    pw_log_set(previous_);
    pw_log_set_level(previous_level_);
    ::unsetenv("PIPEWIRE_DEBUG");
  }
  HoldingPipeWireLog(const HoldingPipeWireLog&) = delete;
  HoldingPipeWireLog& operator=(const HoldingPipeWireLog&) = delete;

 private:
  static void hold(const char* format) {
    if (format == nullptr) return;
    if (std::strcmp(format, "%p: enter thread") == 0) nap(5);
    if (std::strcmp(format, "%p: stopping") == 0) nap(50);
  }
  static void nap(long ms) {
    const timespec pause{0, ms * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
  static void log(void*, spa_log_level, const char*, int, const char*, const char* format, ...) {
    hold(format);
  }
  static void logv(void*, spa_log_level, const char*, int, const char*, const char* format,
                   va_list) {
    hold(format);
  }
  static void logt(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
                   const char* format, ...) {
    hold(format);
  }
  static void logtv(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
                    const char* format, va_list) {
    hold(format);
  }

  spa_log log_{};
  spa_log* previous_;
  spa_log_level previous_level_;
};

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

// Each failed attempt makes a context and drops it at once; its data thread
// must not be left behind in its loop with the context's teardown waiting for
// it (which stranded the topology watcher, and with it the hub's drop).
TEST_F(NoServer, FailedConnectionsEndWhileTheDataThreadIsStillStarting) {
  HoldingPipeWireLog holding;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct Done {
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread attempt_thread([done] {
      (void)snapshot_pipewire_graph();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    });
    std::unique_lock lock(done->mutex);
    const bool ended = done->changed.wait_for(lock, 5s, [&] { return done->done; });
    lock.unlock();
    if (!ended) {
      runtime::join_when_ended(std::move(attempt_thread));
      FAIL() << "attempt " << attempt << " still waits for the context's data thread";
    }
    attempt_thread.join();
  }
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
