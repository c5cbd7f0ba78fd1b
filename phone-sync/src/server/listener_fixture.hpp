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
#include <openssl/ssl.h>

#include "../test_profile.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/tls_phone.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync::listener_test {

// The program ignores SIGPIPE: a phone that hangs up mid-answer is an error
// of that write, not the end of the process. The listener runs so here too.
[[maybe_unused]] const bool kListenerIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testing::connect_from;
using testing::connect_to;
using testing::Phone;
using testing::phone_exchange;
using testing::Reply;
using testing::use_certificate;

// A TLS connection left open after its bytes went out.
struct HeldConnection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  HeldConnection(std::uint16_t port, const records::SyncIdentity& certificate,
                 const std::string& bytes) {
    fd = connect_to(port);
    ctx = SSL_CTX_new(TLS_client_method());
    testing::use_certificate(ctx, certificate);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && !bytes.empty()) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
  }
  ~HeldConnection() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
};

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
    records::PairedPhone paired;
    paired.device_id = phone.keys.device_id;
    paired.name = "Pixel";
    paired.platform = "android";
    const auto key = identity_signing_key(phone.keys).value();
    paired.ed25519_pub_b64 = common::base64_encode(std::span<const std::uint8_t>(key.public_key));
    paired.tls_cert_der_b64 = phone.keys.tls_cert_der_b64;
    desktop.paired.push_back(paired);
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

  bool signature_verifies(const Reply& reply, std::string_view path, std::string_view nonce) {
    if (!reply.has("x-tamsu-signature")) return false;
    const auto& signature = reply.headers.at("x-tamsu-signature");
    const auto key = identity_signing_key(*identity).value();
    const auto text = fmt::format("{}\n{}\n{}\n{}", reply.status, path, nonce,
                                  common::sha256_tagged_hex(reply.body));
    const auto bytes = common::base64_decode(signature);
    return signature.size() == 88 && bytes &&
           sealfile::ed25519::verify(key.public_key, *bytes, text);
  }
};

inline std::string hello_body(std::string_view device, int v = 5, std::string_view extra = {}) {
  return fmt::format(R"({{"v":{},"device_id":"{}"{}}})", v, device, extra);
}

}  // namespace tamsu::phone_sync::listener_test
