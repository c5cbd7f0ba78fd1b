// Time and peak heap of the password estimator on long pastes: a passphrase
// box takes whatever the user pastes, so the estimator must stay usable on
// text far longer than any password.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "tamsu/sealfile/password_strength.hpp"

namespace {

// Heap bytes in use and their high-water mark, counted by the global
// allocation functions below (malloc_usable_size gives the size on release).
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_allocation(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_release(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace tamsu::sealfile {
namespace {

// A paste of letters, digits, spaces and a few symbols from a fixed
// generator: short dictionary words, l33t characters, dates and sequences
// turn up as they would in real text, and the result is the same every run.
std::string paste_of(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz 0123456789 !@$%.,-";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text.push_back(kAlphabet[(state >> 33) % kAlphabet.size()]);
  }
  return text;
}

void BM_EstimateLongPaste(benchmark::State& state) {
  const std::string paste = paste_of(static_cast<std::size_t>(state.range(0)));
  StrengthOptions options;
  options.reference_year = 2026;
  // Warm the word lists up once so their lasting memory is not counted.
  benchmark::DoNotOptimize(estimate_password_strength("warm up", options));
  std::size_t peak_above_start = 0;
  for (auto _ : state) {
    const std::size_t start = g_in_use.load();
    g_peak.store(start);
    PasswordStrength strength = estimate_password_strength(paste, options);
    benchmark::DoNotOptimize(strength);
    peak_above_start = std::max(peak_above_start, g_peak.load() - start);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_above_start) / (1024.0 * 1024.0);
}
BENCHMARK(BM_EstimateLongPaste)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace tamsu::sealfile
