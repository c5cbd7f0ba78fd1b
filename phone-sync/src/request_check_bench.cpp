// What a signed phone request costs the desktop before its route runs: the
// strict Ed25519 check beside OpenSSL's own verification (what `openssl
// speed ed25519` times), the nonce's record with two phones at the cap
// (read, prune, synced write of the file and its copy), and the identity
// served from the cache, with the first load and a passphrase change's
// extra seal for the record. docs/benchmarks-phone-sync.md holds the
// figures.
#include <array>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/request_signing.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBenchPassphrase = "Vq7-plinth-Marrow-9zebra";

struct Signed {
  std::array<std::uint8_t, 32> seed{};
  std::string key_b64;
  std::string signature_b64;
  std::string text = canonical_request("POST", "/sync/upload", "0123456789abcdef0123456789abcdef",
                                       "nonce-0123456789abcdef", std::string(4096, 'x'));
  Signed() {
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 3);
    key_b64 = common::base64_encode(sealfile::ed25519::public_key_from_seed(seed));
    signature_b64 = common::base64_encode(sealfile::ed25519::sign(seed, text));
  }
};

void BM_StrictRequestVerification(benchmark::State& state) {
  const Signed request;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verify_request_signature(request.key_b64, request.signature_b64, request.text));
  }
}
BENCHMARK(BM_StrictRequestVerification)->Unit(benchmark::kMicrosecond);

// OpenSSL's verification of the same signature, as its speed test runs it.
void BM_OpenSslVerification(benchmark::State& state) {
  const Signed request;
  const auto key = *common::base64_decode(request.key_b64);
  const auto signature = *common::base64_decode(request.signature_b64);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    benchmark::DoNotOptimize(EVP_DigestVerify(
        ctx, signature.data(), signature.size(),
        reinterpret_cast<const unsigned char*>(request.text.data()), request.text.size()));
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_OpenSslVerification)->Unit(benchmark::kMicrosecond);

std::unique_ptr<profile::AppState> bench_state(const fs::path& dir, const common::Clock& clock) {
  profile::AppState::Options options;
  options.profile_dir = dir;
  options.host_name = "Bench";
  options.clock = &clock;
  return std::make_unique<profile::AppState>(std::move(options));
}

// Phones draw nonces at random: a shared prefix would make every lookup of
// the set compare far more bytes than it does.
std::string random_looking_nonce(std::uint64_t n) {
  return fmt::format("{:016x}-{:06}", n * 0x9e3779b97f4a7c15ULL, n % 1'000'000);
}

// Two phones at the cap: every request drops the phone's oldest nonce for
// its own, so the file stays the same size however many came before.
void BM_AcceptNonceAtTheCap(benchmark::State& state) {
  testing::TempDir dir("tamsu-nonce-bench");
  common::FakeClock clock{
      std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}};
  auto app = bench_state(dir.path(), clock);
  NonceSet set;
  for (const char* phone : {"phone-a", "phone-b"}) {
    for (std::size_t i = 0; i < kNoncesPerPhone; ++i)
      record_nonce(set, phone, random_looking_nonce(i), 1'700'000'000);
  }
  if (!save_nonce_set(set, nonce_set_path(*app))) state.SkipWithError("seed not written");
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(accept_request_nonce(*app, n % 2 ? "phone-a" : "phone-b",
                                                  random_looking_nonce(n + 1'000'000)));
    ++n;
  }
}
BENCHMARK(BM_AcceptNonceAtTheCap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A profile with a real vault (the shipped Argon2id costs) and an identity.
struct IdentityBench {
  testing::TempDir dir{"tamsu-identity-bench"};
  sealfile::SealingState sealing;
  std::unique_ptr<profile::AppState> app = bench_state(dir.path(), common::real_clock());
  std::unique_ptr<vault::VaultState> vault;
  IdentityBench() {
    vault::VaultState::Options options;
    options.sealing = &sealing;
    vault = std::make_unique<vault::VaultState>(std::move(options));
    auto lifecycle = vault->lock_lifecycle();
    (void)vault::create_vault(lifecycle, dir.path(), *vault, kBenchPassphrase);
  }
};

void BM_CachedIdentityLoad(benchmark::State& state) {
  IdentityBench bench;
  forget_cached_sync_identity();
  if (!load_sync_identity(*bench.app, *bench.vault)) state.SkipWithError("no identity");
  for (auto _ : state) benchmark::DoNotOptimize(load_sync_identity(*bench.app, *bench.vault));
  forget_cached_sync_identity();
}
BENCHMARK(BM_CachedIdentityLoad)->Unit(benchmark::kMicrosecond);

// The first load of a stored identity: one key derivation to open it.
void BM_FirstIdentityLoad(benchmark::State& state) {
  IdentityBench bench;
  forget_cached_sync_identity();
  (void)load_sync_identity(*bench.app, *bench.vault);
  for (auto _ : state) {
    forget_cached_sync_identity();
    benchmark::DoNotOptimize(load_sync_identity(*bench.app, *bench.vault));
  }
  forget_cached_sync_identity();
}
BENCHMARK(BM_FirstIdentityLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the identity adds to a passphrase change: one open and one seal.
void BM_IdentityReseal(benchmark::State& state) {
  IdentityBench bench;
  forget_cached_sync_identity();
  (void)load_sync_identity(*bench.app, *bench.vault);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        open_sync_identity(*bench.app, kBenchPassphrase, "violet harbour engines hum"));
  }
  forget_cached_sync_identity();
}
BENCHMARK(BM_IdentityReseal)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamsu::phone_sync
