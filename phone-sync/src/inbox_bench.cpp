// The phone inbox's costs beside the floor the same work has on this
// machine: storing a 256 MiB plain upload (digest, seal, synced write) on a
// tmpfs and on the disk beside `openssl dgst -sha256` followed by
// `openssl enc -aes-256-ctr` over the same file, with the peak resident
// memory the store adds above the body; opening it beside `openssl enc -d`;
// the sealing pass over 1,000 plain 1 MiB files in 10 sessions beside a
// synced `cp -r` of the tree; and listing 20 phones × 500 staged sessions.
// docs/benchmarks-phone-sync.md holds the figures.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_passes.hpp"
#include "tamsu/phone_sync/testing/noise_bytes.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using Clock = std::chrono::steady_clock;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "inbox bench: %s failed\n", what);
  std::abort();
}

// A fresh folder under `root`, removed when it goes.
class BenchDir {
 public:
  explicit BenchDir(const fs::path& root) {
    std::string pattern = (root / "tamsu-inbox-bench-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_kib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double run_timed(std::vector<std::string> argv) {
  common::ChildCommand command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  const auto start = Clock::now();
  auto out = common::run_child(command, std::chrono::minutes(5));
  require(out && out->status.success(), argv.front().c_str());
  return seconds_since(start);
}

constexpr std::size_t kBody = std::size_t{256} << 20;
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kIv = "000102030405060708090a0b0c0d0e0f";

// One store and one open of a 256 MiB body in `root`, and the openssl
// command line's same work over the same bytes.
void store_and_open(benchmark::State& state, const fs::path& root) {
  sealfile::testing::SealedProfile profile;
  const std::vector<std::uint8_t> body =
      phone_sync::testing::noise_bytes<std::vector<std::uint8_t>>(kBody);
  const std::string digest = common::sha256_tagged_hex(body);
  for (auto _ : state) {
    BenchDir dir(root);
    phone_sync::PhoneInbox inbox(dir.path() / "inbox");
    const long before = peak_kib();
    auto start = Clock::now();
    require(inbox.store_staged_file("phone", "tamsu-1", "a.wav", digest, body).has_value(),
            "store");
    const double store = seconds_since(start);
    const long added_kib = peak_kib() - before;
    start = Clock::now();
    auto opened = inbox.open_inbox_file("phone", "tamsu-1", "a.wav");
    require(opened && opened->size() == kBody, "open");
    const double open = seconds_since(start);
    opened.reset();

    const fs::path plain = dir.path() / "plain";
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    const fs::path sealed = dir.path() / "sealed";
    const double dgst = run_timed({"openssl", "dgst", "-sha256", plain.string()});
    const double enc = run_timed({"openssl", "enc", "-aes-256-ctr", "-K", kKey, "-iv", kIv, "-in",
                                  plain.string(), "-out", sealed.string()});
    const double dec = run_timed({"openssl", "enc", "-d", "-aes-256-ctr", "-K", kKey, "-iv", kIv,
                                  "-in", sealed.string(), "-out", (dir.path() / "back").string()});
    state.counters["store_s"] = store;
    state.counters["openssl_dgst_enc_s"] = dgst + enc;
    state.counters["store_ratio"] = store / (dgst + enc);
    state.counters["peak_added_MiB"] = static_cast<double>(added_kib) / 1024.0;
    state.counters["open_s"] = open;
    state.counters["openssl_dec_s"] = dec;
    state.counters["open_ratio"] = open / dec;
  }
}

void BM_StoreAndOpen_Tmpfs(benchmark::State& state) { store_and_open(state, "/dev/shm"); }
void BM_StoreAndOpen_Disk(benchmark::State& state) {
  store_and_open(state, fs::temp_directory_path());
}
BENCHMARK(BM_StoreAndOpen_Tmpfs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StoreAndOpen_Disk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SealPass_1000Files(benchmark::State& state) {
  sealfile::testing::SealedProfile profile;
  const std::vector<std::uint8_t> file =
      phone_sync::testing::noise_bytes<std::vector<std::uint8_t>>(std::size_t{1} << 20);
  for (auto _ : state) {
    BenchDir dir(fs::temp_directory_path());
    const fs::path inbox = dir.path() / "inbox";
    for (int s = 0; s < 10; ++s) {
      const fs::path session =
          inbox / "sessions" / "0123456789abcdef" / fmt::format("tamsu-{}", s + 1) / "chunks";
      fs::create_directories(session);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(session / fmt::format("{:04}.wav", f), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
      }
    }
    const double copy =
        run_timed({"sh", "-c",
                   fmt::format("cp -r '{}' '{}' && sync -f '{}'", inbox.string(),
                               (dir.path() / "copy").string(), (dir.path() / "copy").string())});
    const auto start = Clock::now();
    auto sealed = phone_sync::seal_inbox_staged_files(inbox);
    const double pass = seconds_since(start);
    require(sealed && *sealed == 1000, "seal pass");
    state.counters["pass_s"] = pass;
    state.counters["synced_cp_s"] = copy;
    state.counters["ratio"] = pass / copy;
  }
}
BENCHMARK(BM_SealPass_1000Files)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ListStagedSessions_20x500(benchmark::State& state) {
  BenchDir dir(fs::temp_directory_path());
  phone_sync::PhoneInbox inbox(dir.path() / "inbox");
  for (int p = 0; p < 20; ++p) {
    const std::string phone = fmt::format("phone-{}", p);
    const fs::path folder = inbox.phone_sessions_dir(phone);
    fs::create_directories(folder);
    std::ofstream(folder / "device") << phone;
    for (int s = 0; s < 500; ++s) fs::create_directory(folder / fmt::format("tamsu-{}", s + 1));
  }
  for (auto _ : state) {
    auto listed = inbox.list_staged_sessions();
    require(listed.size() == 10'000, "listing");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListStagedSessions_20x500)->Unit(benchmark::kMillisecond);

}  // namespace
