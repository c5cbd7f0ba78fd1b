// The listener's tests' desktop: one paired phone behind a listener on
// 127.0.0.1, port 0, with deadlines of 200 ms, the exchange and the inbox
// faked, and every event it sends recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync::listener_test {

// The program ignores SIGPIPE: a phone that hangs up mid-answer is an error
// of that write, not the end of the process. The listener runs so here too.
[[maybe_unused]] const bool kListenerIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The phone is the simulator's, over its own TLS client.
using phone_sim::connect_from;
using phone_sim::connect_to;
using phone_sim::Phone;
using phone_sim::phone_exchange;
using phone_sim::Reply;

inline runtime::Runtime make_runtime() {
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  if (!made) throw std::runtime_error("runtime");
  return std::move(*made);
}

// A desktop with one paired phone behind a listener on 127.0.0.1, port 0,
// with deadlines of 200 ms, and the exchange and the inbox faked.
struct SyncListener : ::testing::Test {
  tamsu::testing::TempDir dir;
  std::unique_ptr<profile::AppState> state = test::state_in(dir.path());
  runtime::Runtime runtime = make_runtime();
  Phone phone;
  std::shared_ptr<const records::SyncIdentity> identity = make_identity();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> hello_calls;
  std::unique_ptr<SyncServerHandle> handle;
  std::uint16_t port = 0;
  // What the listener asks of the vault and the machine's interfaces.
  std::atomic<bool> vault_open{true};
  std::shared_ptr<NetworkInfo> network = std::make_shared<testing::FakeNetwork>();
  // Runs inside each hello the fake exchange applies.
  std::function<void()> on_hello;

  std::shared_ptr<const records::SyncIdentity> make_identity() {
    auto desktop = *create_sync_identity();
    desktop.paired.push_back(testing::paired_record(phone.keys));
    return std::make_shared<const records::SyncIdentity>(std::move(desktop));
  }

  void SetUp() override {
    SyncServerLimits limits;
    limits.port = 0;
    limits.deadline = std::chrono::milliseconds(200);
    start(limits);
  }

  void start(const SyncServerLimits& limits) {
    handle.reset();
    handle = std::make_unique<SyncServerHandle>(make_ports(), limits);
    const auto started = handle->restart();
    ASSERT_TRUE(started.listening()) << started.text;
    port = started.port;
  }

  SyncServerPorts make_ports() {
    SyncServerPorts ports;
    ports.state = state.get();
    ports.runtime = &runtime;
    ports.vault_ready = [this] { return vault_open.load(); };
    ports.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
      return identity;
    };
    ports.network = network;
    ports.events.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
      return std::optional<std::string>{};
    };
    ports.events.library_changed = [this](std::string_view kind, std::string_view session) {
      std::lock_guard lock(mutex);
      events.emplace_back(fmt::format("library:changed {}", kind), session);
    };
    auto& fake = ports.exchange;
    fake.apply_hello = [this](std::string_view, const records::PairedPhone&,
                              std::string_view body) {
      if (on_hello) on_hello();
      HelloOutcome outcome;
      if (body.find("\"malformed\"") != std::string_view::npos) {
        outcome.kind = HelloOutcome::Kind::Malformed;
      }
      outcome.reply.wants.push_back({"tamsu-1", "manifest.json"});
      return outcome;
    };
    fake.read_tombstone = [](std::string_view body) -> std::optional<records::TombstoneRecord> {
      if (body.empty()) return std::nullopt;
      records::TombstoneRecord record;
      record.session = std::string(body);
      return record;
    };
    fake.apply_tombstone = [](std::string_view, const records::PairedPhone&,
                              const records::TombstoneRecord& record) {
      TombstoneOutcome outcome;
      if (record.session == "defer") outcome.kind = TombstoneOutcome::Kind::NotSettled;
      if (record.session == "apply") {
        outcome = {TombstoneOutcome::Kind::Applied, "1700000000", true};
      }
      return outcome;
    };
    fake.read_artifact = [](std::string_view, std::string_view) {
      return std::optional<std::string>{};
    };
    fake.is_tombstoned = [](std::string_view, std::string_view session) {
      return session == "tamsu-gone";
    };
    fake.store_upload = [](const Upload& upload) {
      UploadOutcome outcome;
      if (upload.digest != common::sha256_tagged_hex(upload.body)) outcome.status = 400;
      if (upload.session == "profile") outcome.session_file = false;
      outcome.progress = std::pair<std::uint64_t, std::uint64_t>{1, 2};
      return outcome;
    };
    fake.handle_hello = [this](std::string_view device, const records::SyncIdentity&) {
      std::lock_guard lock(mutex);
      hello_calls.emplace_back(device);
    };
    return ports;
  }

  std::vector<std::pair<std::string, std::string>> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  // The phone's check of the answer's signature, with the desktop's key.
  bool signature_verifies(const Reply& reply, std::string_view path, std::string_view nonce) {
    const auto key = identity_signing_key(*identity).value();
    return phone_sim::response_verifies(reply, path, nonce, key.public_key);
  }
};

inline std::string hello_body(std::string_view device, int v = 5, std::string_view extra = {}) {
  return fmt::format(R"({{"v":{},"device_id":"{}"{}}})", v, device, extra);
}

}  // namespace tamsu::phone_sync::listener_test
