// Sealing and opening one hour of 16 kHz 16-bit mono audio (115.2 MB), set
// against plain AES-256-GCM over the same bytes in one call.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsu/sealfile/stream.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHourBytes = std::size_t{16000} * 2 * 3600;
constexpr std::string_view kPath = "chunks/1/mic.pcm";
constexpr std::size_t kWriteBlock = 65536;

// Built once, on the first call. The generator starts from a fixed value and wraps at 32 bits, so
// each run works on the same bytes; the first is 60, the top byte of 1015568748.
const std::vector<std::uint8_t>& hour_of_audio() {
  static const std::vector<std::uint8_t> audio = [] {
    std::vector<std::uint8_t> bytes(kHourBytes);
    std::uint32_t x = 1;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
  }();
  return audio;
}

// One random key for the whole process. The opening benchmarks depend on getting the same key that
// sealed their data.
const SessionKey& bench_key() {
  static const SessionKey key = random_key();
  return key;
}

// The directory object is static, so it lives until the process exits. The file benchmarks share
// this one path; each truncates the file when it creates it and removes it at the end.
fs::path bench_file() {
  static const tamsu::testing::TempDir dir("tamsu-stream-bench");
  return dir / "track.tss";
}

// Correct only for benchmarks that handle the full hour in each iteration. BM_OpenSealedHour does
// not, so it leaves this out.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHourBytes));
}

void BM_PlainGcmSealHour(benchmark::State& state) {
  const auto& audio = hour_of_audio();
  for (auto _ : state) {
    auto sealed = aes_gcm_seal(bench_key(), random_nonce(), bytes_of(kPath), audio);
    benchmark::DoNotOptimize(sealed.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_PlainGcmSealHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainGcmOpenHour(benchmark::State& state) {
  const Nonce nonce = random_nonce();
  // Sealed once outside the loop, so only opening is timed. The nonce is kept because opening
  // needs the one used for sealing.
  const auto sealed = aes_gcm_seal(bench_key(), nonce, bytes_of(kPath), hour_of_audio());
  for (auto _ : state) {
    auto opened = aes_gcm_open(bench_key(), nonce, bytes_of(kPath), sealed);
    benchmark::DoNotOptimize(opened->data());
  }
  set_bytes(state);
}
BENCHMARK(BM_PlainGcmOpenHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SealBytesHour(benchmark::State& state) {
  const auto& audio = hour_of_audio();
  for (auto _ : state) {
    auto sealed = seal_bytes(bench_key(), kPath, audio);
    benchmark::DoNotOptimize(sealed.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_SealBytesHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The recorder's path: a stream writer fed in 64 KiB blocks, to a file.
void BM_WriteSealedHour(benchmark::State& state) {
  const auto& audio = hour_of_audio();
  const fs::path path = bench_file();
  for (auto _ : state) {
    syncsafe::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto writer =
        create_stream_writer(std::move(file), bench_key(), kPath, PcmFormat{16000, 1, 16});
    for (std::size_t at = 0; at < audio.size(); at += kWriteBlock) {
      // The hour is not a multiple of the block: 115200000 bytes make 1757 full blocks and a last
      // one of 53248.
      const std::size_t n = std::min(kWriteBlock, audio.size() - at);
      if (!writer_write_all(*writer, ByteView(audio).subspan(at, n))) state.SkipWithError("write");
    }
    // Inside the timed loop, so sealing and writing the final segment are part of the result.
    auto done = finish_session_file_writer(std::move(*writer));
    benchmark::DoNotOptimize(done);
  }
  set_bytes(state);
  fs::remove(path);
}
BENCHMARK(BM_WriteSealedHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Opening the file the writer made and reading it through in 64 KiB reads.
void BM_OpenAndReadSealedHour(benchmark::State& state) {
  const fs::path path = bench_file();
  {
    syncsafe::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto writer =
        create_stream_writer(std::move(file), bench_key(), kPath, PcmFormat{16000, 1, 16});
    (void)writer_write_all(*writer, hour_of_audio());
    (void)finish_session_file_writer(std::move(*writer));
  }
  std::vector<std::uint8_t> buffer(kWriteBlock);
  for (auto _ : state) {
    syncsafe::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto reader = open_stream_with_key(std::move(file), bench_key(), kPath);
    std::uint64_t total = 0;
    while (true) {
      auto got = reader->read(buffer);
      // An error and the end of the stream both stop the loop; the check of total afterwards
      // catches an early stop of either kind.
      if (!got || *got == 0) break;
      total += *got;
    }
    if (total != kHourBytes) state.SkipWithError("short read");
  }
  set_bytes(state);
  fs::remove(path);
}
BENCHMARK(BM_OpenAndReadSealedHour)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Opening alone: the probe and the final segment, not the data.
void BM_OpenSealedHour(benchmark::State& state) {
  const fs::path path = bench_file();
  {
    syncsafe::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto writer =
        create_stream_writer(std::move(file), bench_key(), kPath, PcmFormat{16000, 1, 16});
    (void)writer_write_all(*writer, hour_of_audio());
    (void)finish_session_file_writer(std::move(*writer));
  }
  std::vector<SessionKey> keys;
  // The wrong key comes first, so the probe has to fail once before it finds the right one. Two
  // keys are needed at all because locate_with_keys skips the probe for a single key.
  keys.push_back(random_key());
  keys.push_back(bench_key().clone());
  for (auto _ : state) {
    syncsafe::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto reader = open_sealed_stream(std::move(file), keys, kPath);
    benchmark::DoNotOptimize(reader);
  }
  fs::remove(path);
}
// Shown in microseconds, since opening reads the header, segment 0 and the final segment however
// long the recording is.
BENCHMARK(BM_OpenSealedHour)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamsu::sealfile
