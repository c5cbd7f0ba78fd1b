#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsu/sealfile/cipher.hpp"

namespace tamsu::sealfile {
namespace {

constexpr std::size_t kSegment = 16384;

SegmentCipher bench_cipher() {
  static const SecretKey32 key = SecretKey32::random();
  const std::array<std::uint8_t, kStreamHeaderSize> header{'T', 'S', 'S', '1', 1, 1};
  const std::string path = "chunks/1/mic.wav";
  return new_segment_cipher(
      key, ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()), header);
}

void BM_SealSegment(benchmark::State& state) {
  const SegmentCipher cipher = bench_cipher();
  const std::vector<std::uint8_t> data(kSegment, 0x5A);
  std::uint64_t index = 0;
  for (auto _ : state) {
    auto segment = seal_segment(cipher, index++ & 0xFFFF, false, data);
    benchmark::DoNotOptimize(segment);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSegment));
}
BENCHMARK(BM_SealSegment);

void BM_OpenSegment(benchmark::State& state) {
  const SegmentCipher cipher = bench_cipher();
  const std::vector<std::uint8_t> data(kSegment, 0x5A);
  const auto segment = seal_segment(cipher, 5, false, data);
  for (auto _ : state) {
    auto opened = open_segment(cipher, 5, false, *segment);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSegment));
}
BENCHMARK(BM_OpenSegment);

// A sealed record line: one short record, the common case of record files.
void BM_SealSmallRecord(benchmark::State& state) {
  const SecretKey32 key = SecretKey32::random();
  const std::vector<std::uint8_t> record(200, 0x7B);
  const std::vector<std::uint8_t> associated(24, 0x61);
  for (auto _ : state) {
    auto sealed = aes_gcm_seal(key, random_nonce(), associated, record);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealSmallRecord);

}  // namespace
}  // namespace tamsu::sealfile
