// What the listener costs a phone, beside nginx (Debian's, started here on
// 127.0.0.1 with a generated configuration and certificate) answering the
// same bytes over TLS 1.3 to the same client (the phone simulator's GnuTLS
// client, tamsu/phone_sim/): a signed hello's round trip
// on a kept-alive connection (the cached identity, an exchange that wants
// nothing), a 256 MiB upload (TLS, digest, seal and synced write into the
// inbox as it arrives) beside nginx's WebDAV PUT of the same bytes, and 1,000 connections
// opened and dropped within a second before a hello.
// docs/benchmarks-phone-sync.md holds the figures.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../test_profile.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_upload.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/noise_bytes.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using phone_sim::KeptConnection;
using phone_sim::Phone;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "transport bench: %s failed\n", what);
  std::abort();
}

constexpr std::size_t kUpload = std::size_t{256} << 20;
constexpr int kRoundTrips = 500;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return ms(times[times.size() / 2]);
}

double percentile_ms(std::vector<Clock::duration> times, double at) {
  std::sort(times.begin(), times.end());
  return ms(times[static_cast<std::size_t>(at * static_cast<double>(times.size() - 1))]);
}

double thread_cpu_s() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processor seconds another process has used so far.
double cpu_s_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An upload taken as it arrives; `times` gets when its keep (the tag, the
// flush, the rename) began and ended.
class Stream : public phone_sync::UploadStream {
 public:
  Stream(phone_sync::StagedUpload upload,
         std::shared_ptr<std::pair<Clock::time_point, Clock::time_point>> times)
      : upload_(std::move(upload)), times_(std::move(times)) {}
  void write(std::span<const std::uint8_t> piece) override { upload_.write(piece); }
  std::string digest() const override { return upload_.digest(); }
  std::uint64_t held() const override { return upload_.held(); }
  phone_sync::UploadOutcome keep(std::string_view digest) override {
    times_->first = Clock::now();
    phone_sync::UploadOutcome outcome;
    if (!upload_.keep(digest, {})) outcome.status = 500;
    times_->second = Clock::now();
    return outcome;
  }

 private:
  phone_sync::StagedUpload upload_;
  std::shared_ptr<std::pair<Clock::time_point, Clock::time_point>> times_;
};

// The desktop: one paired phone, its identity loaded once and shared, an
// exchange that wants nothing, and uploads stored in the profile's inbox
// (digest checked, sealed, synced).
struct Desktop {
  tamsu::testing::TempDir dir{"tamsu-transport-bench"};
  std::unique_ptr<profile::AppState> state = phone_sync::test::state_in(dir.path());
  runtime::Runtime runtime = [] {
    auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
    require(made.has_value(), "runtime");
    return std::move(*made);
  }();
  Phone phone;
  std::shared_ptr<const records::SyncIdentity> identity;
  std::unique_ptr<phone_sync::SyncServerHandle> handle;
  std::uint16_t port = 0;
  // When the last upload's store began and ended.
  std::shared_ptr<std::pair<Clock::time_point, Clock::time_point>> store_times =
      std::make_shared<std::pair<Clock::time_point, Clock::time_point>>();

  Desktop() {
    auto desktop = *phone_sync::create_sync_identity();
    desktop.paired.push_back(phone_sync::testing::paired_record(phone.keys));
    identity = std::make_shared<const records::SyncIdentity>(std::move(desktop));

    phone_sync::SyncServerPorts ports;
    ports.state = state.get();
    ports.runtime = &runtime;
    ports.vault_ready = [] { return true; };
    ports.load_identity =
        [this]() -> std::expected<std::shared_ptr<const records::SyncIdentity>, std::string> {
      return identity;
    };
    ports.network = std::make_shared<phone_sync::testing::FakeNetwork>();
    ports.events.emit = [](std::string_view, std::string_view) {
      return std::optional<std::string>();
    };
    ports.events.library_changed = [](std::string_view, std::string_view) {};
    ports.exchange.apply_hello = [](std::string_view, const records::PairedPhone&,
                                    std::string_view) { return phone_sync::HelloOutcome{}; };
    auto inbox =
        std::make_shared<phone_sync::PhoneInbox>(phone_sync::PhoneInbox::of_profile(*state));
    ports.exchange.store_upload = [inbox, done = store_times](const phone_sync::Upload& upload) {
      done->first = Clock::now();
      phone_sync::UploadOutcome outcome;
      const auto stored = phone_sync::store_uploaded_file(
          *inbox, upload.device_id, upload.session, upload.file, upload.digest,
          std::span(reinterpret_cast<const std::uint8_t*>(upload.body.data()), upload.body.size()),
          {});
      if (!stored) outcome.status = 500;
      done->second = Clock::now();
      return outcome;
    };
    // As the program does: the body sealed and written as it arrives, kept
    // once the request's checks pass.
    ports.exchange.open_upload =
        [inbox, done = store_times](
            const phone_sync::UploadStart& start) -> std::unique_ptr<phone_sync::UploadStream> {
      auto upload = phone_sync::StagedUpload::begin(*inbox, start.device_id, start.session,
                                                    start.file, start.length);
      require(upload.has_value(), "upload start");
      return std::make_unique<Stream>(std::move(*upload), done);
    };
    phone_sync::SyncServerLimits limits;
    limits.port = 0;
    handle = std::make_unique<phone_sync::SyncServerHandle>(std::move(ports), limits);
    const auto started = handle->restart();
    require(started.listening(), "listener");
    port = started.port;
  }

  std::string hello() {
    return phone.signed_request("POST", "/hello",
                                fmt::format(R"({{"v":5,"device_id":"{}"}})", phone.keys.device_id),
                                phone.next_nonce(), {}, true, true);
  }
};

// nginx on 127.0.0.1 with TLS 1.3 alone: "/hello" answers the listener's
// own answer (status, type, signature header and body), "/file/" takes
// WebDAV PUTs; none when nginx is not installed.
class Nginx {
 public:
  static std::optional<Nginx> start(const fs::path& dir, const std::string& hello_body,
                                    const std::string& signature) {
    const auto program = common::find_program("nginx");
    if (!program) return std::nullopt;
    Nginx nginx;
    nginx.port_ = free_port();
    fs::create_directories(dir / "dav");
    fs::create_directories(dir / "temp");
    const auto made = common::run_child(
        {.program = "openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                  "-subj", "/CN=nginx", "-days", "2"}},
        30s);
    require(made && made->status.success(), "openssl req");
    std::ofstream(dir / "nginx.conf") << fmt::format(
        R"(daemon off;
master_process off;
worker_processes 1;
user root;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/temp;
  proxy_temp_path {0}/temp;
  fastcgi_temp_path {0}/temp;
  uwsgi_temp_path {0}/temp;
  scgi_temp_path {0}/temp;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    ssl_protocols TLSv1.3;
    location = /hello {{
      default_type application/json;
      add_header X-Tamsu-Signature "{3}" always;
      return 200 '{2}';
    }}
    location /file/ {{
      root {0}/dav;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 512m;
    }}
  }}
}}
)",
        dir.string(), nginx.port_, hello_body, signature);
    auto child = common::spawn_child({.program = program->string(),
                                      .args = {"-c", (dir / "nginx.conf").string(), "-p",
                                               dir.string(), "-e", (dir / "error.log").string()},
                                      .stdout_mode = common::ChildStream::Null,
                                      .stderr_mode = common::ChildStream::Null});
    require(child.has_value(), "nginx start");
    nginx.child_ = std::move(*child);
    for (int i = 0; i < 200; ++i) {
      const int fd = phone_sim::connect_to(nginx.port_);
      if (fd >= 0) {
        ::close(fd);
        return nginx;
      }
      std::this_thread::sleep_for(10ms);
    }
    require(false, "nginx listening");
    return std::nullopt;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  static std::uint16_t free_port() {
    auto listener = http::server::listen_loopback(0, {});
    require(listener.has_value(), "free port");
    return listener->port();
  }

  std::uint16_t port_ = 0;
  common::ChildProcess child_;
};

// The listener's answer to a hello, which nginx is set to give back.
struct HelloAnswer {
  std::string body;
  std::string signature;
};

HelloAnswer listener_answer(Desktop& desktop) {
  KeptConnection connection(phone_sim::connect_to(desktop.port), &desktop.phone.keys);
  const auto reply = connection.ask(desktop.hello());
  require(reply && reply->status == 200, "first hello");
  return {reply->body, reply->headers.at("x-tamsu-signature")};
}

std::vector<Clock::duration> round_trips(std::uint16_t port, Desktop& desktop, int count) {
  std::vector<std::string> requests;
  for (int i = 0; i < count; ++i) requests.push_back(desktop.hello());
  KeptConnection connection(phone_sim::connect_to(port), &desktop.phone.keys);
  require(connection.ready(), "handshake");
  std::vector<Clock::duration> times;
  for (const auto& request : requests) {
    const auto start = Clock::now();
    const auto reply = connection.ask(request);
    times.push_back(Clock::now() - start);
    require(reply && reply->status == 200, "hello");
  }
  return times;
}

void BM_HelloRoundTrip(benchmark::State& state) {
  Desktop desktop;
  const auto answer = listener_answer(desktop);
  tamsu::testing::TempDir nginx_dir("tamsu-transport-nginx");
  auto nginx = Nginx::start(nginx_dir.path(), answer.body, answer.signature);
  for (auto _ : state) {
    const auto ours = round_trips(desktop.port, desktop, kRoundTrips);
    state.counters["listener_median_ms"] = median_ms(ours);
    state.counters["listener_p90_ms"] = percentile_ms(ours, 0.9);
    if (nginx) {
      const auto theirs = round_trips(nginx->port(), desktop, kRoundTrips);
      state.counters["nginx_median_ms"] = median_ms(theirs);
      state.counters["nginx_p90_ms"] = percentile_ms(theirs, 0.9);
    }
  }
  state.SetLabel(nginx ? "" : "no nginx here");
}
BENCHMARK(BM_HelloRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PutTimes {
  Clock::time_point start;
  double seconds = 0;
  double client_cpu_s = 0;
  double process_cpu_s = 0;
};

PutTimes put(std::uint16_t port, Desktop& desktop, const std::string& body,
             const std::string& digest) {
  const std::string head = desktop.phone.signed_head(
      "PUT", "/file/" + digest, digest, body.size(), desktop.phone.next_nonce(),
      "X-Tamsu-Session: tamsu-1700000000\r\nX-Tamsu-File: "
      "chunks/0001/mic.wav\r\n",
      true, true);
  KeptConnection connection(phone_sim::connect_to(port), &desktop.phone.keys);
  require(connection.ready(), "handshake");
  PutTimes times;
  const double client_before = thread_cpu_s();
  const double process_before = process_cpu_s();
  const auto start = times.start = Clock::now();
  const auto reply =
      connection.send(head) && connection.send(body) ? connection.read_reply() : std::nullopt;
  times.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  times.client_cpu_s = thread_cpu_s() - client_before;
  times.process_cpu_s = process_cpu_s() - process_before;
  if (!reply || (reply->status != 200 && reply->status != 201 && reply->status != 204)) {
    std::fprintf(stderr, "transport bench: PUT to %s answered %d\n",
                 port == desktop.port ? "the listener" : "nginx", reply ? reply->status : 0);
    std::abort();
  }
  return times;
}

void BM_Put256MiB(benchmark::State& state) {
  sealfile::testing::SealedProfile sealed;
  Desktop desktop;
  const auto answer = listener_answer(desktop);
  tamsu::testing::TempDir nginx_dir("tamsu-transport-nginx");
  auto nginx = Nginx::start(nginx_dir.path(), answer.body, answer.signature);
  const std::string body = phone_sync::testing::noise_bytes(kUpload);
  const std::string digest = common::sha256_tagged_hex(body);
  const double mb = static_cast<double>(kUpload) / 1e6;
  for (auto _ : state) {
    const auto ours = put(desktop.port, desktop, body, digest);
    state.counters["listener_MB_per_s"] = mb / ours.seconds;
    // The desktop's share of the process: everything but the client's thread.
    state.counters["listener_cpu_s"] = ours.process_cpu_s - ours.client_cpu_s;
    state.counters["listener_MB_per_cpu_s"] = mb / (ours.process_cpu_s - ours.client_cpu_s);
    // Until the whole body was in (hashed, sealed and written as it came),
    // then the keep (the tag, the flush and the rename).
    state.counters["listener_read_s"] =
        std::chrono::duration<double>(desktop.store_times->first - ours.start).count();
    state.counters["listener_keep_s"] =
        std::chrono::duration<double>(desktop.store_times->second - desktop.store_times->first)
            .count();
    if (nginx) {
      const double nginx_before = cpu_s_of(nginx->pid());
      const auto theirs = put(nginx->port(), desktop, body, digest);
      state.counters["nginx_MB_per_s"] = mb / theirs.seconds;
      state.counters["nginx_cpu_s"] = cpu_s_of(nginx->pid()) - nginx_before;
      state.counters["ratio_to_nginx"] = theirs.seconds / ours.seconds;
    }
  }
  state.SetLabel(nginx ? "" : "no nginx here");
}
BENCHMARK(BM_Put256MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 1,000 connections opened and dropped within a second, one every
// millisecond (from 250 addresses, so that the per-address cap is not all
// that refuses them), then a hello on a new connection.
void BM_ThousandDroppedConnectionsThenAHello(benchmark::State& state) {
  Desktop desktop;
  auto fresh_hello = [&] {
    const auto start = Clock::now();
    const auto reply = phone_sim::exchange_over(
        phone_sim::connect_to(desktop.port), &desktop.phone.keys,
        desktop.phone.signed_request(
            "POST", "/hello",
            fmt::format(R"({{"v":5,"device_id":"{}"}})", desktop.phone.keys.device_id),
            desktop.phone.next_nonce()));
    return std::pair{reply.status, ms(Clock::now() - start)};
  };
  for (auto _ : state) {
    state.counters["hello_before_ms"] = fresh_hello().second;
    const auto start = Clock::now();
    Clock::duration slowest{};
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      const auto opened = Clock::now();
      const int fd = phone_sim::connect_from(static_cast<std::uint8_t>(1 + i % 250), desktop.port);
      slowest = std::max(slowest, Clock::now() - opened);
      require(fd >= 0, "connect");
      ::close(fd);
    }
    const auto dropped = Clock::now() - start;
    state.counters["slowest_connect_ms"] = ms(slowest);
    const auto [status, after] = fresh_hello();
    state.counters["open_and_drop_1000_ms"] = ms(dropped);
    state.counters["hello_after_ms"] = after;
    state.counters["hello_status"] = status;
  }
}
BENCHMARK(BM_ThousandDroppedConnectionsThenAHello)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
