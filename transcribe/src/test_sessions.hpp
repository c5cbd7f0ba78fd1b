// What the transcription tests share: a scripted batch engine that records
// what it was given, and generated session folders.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::testing {

namespace fs = std::filesystem;
using providers_local::EngineError;
using records::Segment;

// Answers every track with one segment "heard {ms} ms" over its whole
// length, unless the script says otherwise; keeps each call's samples.
class FakeBatchEngine final : public providers_local::BatchEngine {
 public:
  using Script = std::function<std::expected<std::vector<Segment>, EngineError>(
      std::span<const float> samples)>;

  // An empty `script` makes `decode` fall back to `heard`. `parallel` is only reported through
  // `max_parallel_tracks`; nothing in this class holds callers to it.
  explicit FakeBatchEngine(std::size_t parallel, Script script = {},
                           std::string model = "fake-model")
      : parallel_(parallel), script_(std::move(script)), model_(std::move(model)) {}

  std::string_view provider() const override { return "fake"; }
  std::string_view model() const override { return model_; }
  std::size_t max_parallel_tracks() const override { return parallel_; }

  // Takes 16 samples as one millisecond, so the input must be at 16 kHz: 16000 samples give one
  // segment from 0 to 1000 with the text "heard 1000 ms". The division drops a remainder under 16
  // samples, and an empty track still gets a segment, "heard 0 ms".
  static std::vector<Segment> heard(std::size_t samples) {
    const auto ms = static_cast<std::uint32_t>(samples / 16);
    return {Segment{0, ms, fmt::format("heard {} ms", ms), {}, {}, {}, {}}};
  }
  // The lengths in seconds of the tracks given, in call order.
  std::vector<double> call_seconds() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& call : calls_) out.push_back(static_cast<double>(call.size()) / 16000.0);
    return out;
  }
  // Returns a copy made under the lock, so a test can look at it while other threads are still
  // decoding.
  std::vector<std::vector<float>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::expected<std::vector<Segment>, EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>&,
      const runtime::CancellationToken&) const override {
    {
      // The lock covers only the recording. Scripts can therefore overlap on several threads, and
      // a script may itself call `calls` or `call_seconds`, which would deadlock if this mutex
      // were still held. With parallel tracks the stored order is the order in which threads got
      // the lock.
      std::lock_guard lock(mutex_);
      // Copied because the span does not own its samples. This happens before the script runs, so
      // a call that the script answers with an error is recorded too.
      calls_.emplace_back(samples.begin(), samples.end());
    }
    if (script_) return script_(samples);
    return heard(samples.size());
  }

  std::size_t parallel_;
  Script script_;
  std::string model_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<float>> calls_;
};

// A 440 Hz sine with a peak of 8000, about a quarter of full scale. A fraction of a sample is cut
// off, and the phase starts at zero on each call.
inline std::vector<std::int16_t> tone(double seconds, std::uint32_t rate = 16000) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) /
                          static_cast<double>(rate)));
  }
  return out;
}

inline std::vector<std::int16_t> zeros(double seconds, std::uint32_t rate = 16000) {
  // Parentheses pick the count-and-value constructor; braces would mean a list of two elements.
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * rate), 0);
}

// The parts carry no rate, so they must all have been made at the same one.
inline std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One rate serves both tracks, whose lengths may differ. It must not be zero for a `rotated`
// session, which divides by it.
struct FixtureChunk {
  std::vector<std::int16_t> mic;
  std::vector<std::int16_t> system;
  std::uint32_t rate = 16000;
};

inline void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples,
                      std::uint32_t rate = 16000) {
  fs::create_directories(path.parent_path());
  // Aborts because the header uses no test framework: a failed write stops a test or a benchmark
  // alike before it runs on an incomplete session.
  if (!sealfile::write_session_file_atomic({path, samples, rate})) std::abort();
}

// A session folder with manifest.json and each chunk's two WAV files; the
// chunks 300 s apart, or `rotated`: each opened as the one before closed, as
// the recorder rotates them (whose audio goes on from one to the next).
inline records::SessionManifest write_session(const fs::path& dir, const std::string& id,
                                              const std::vector<FixtureChunk>& chunks,
                                              bool rotated = false) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.created_at_unix_seconds = 1700000000;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Indices start at 1 and are padded to four digits in the folder name, so the first chunk lies
    // in "chunks/0001".
    const auto index = static_cast<std::uint32_t>(i + 1);
    const std::string folder = fmt::format("chunks/{:04}", index);
    write_wav(dir / folder / "mic.wav", chunks[i].mic, chunks[i].rate);
    write_wav(dir / folder / "system.wav", chunks[i].system, chunks[i].rate);
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.started_at_unix_seconds = 1700000000 + static_cast<std::int64_t>(i) * 300;
    // The end comes from the microphone track in whole seconds: 40000 samples at 16000 last 2 s,
    // so the second chunk starts at 1700000002. Reading the previous end is valid because each
    // earlier pass of the loop has set it, and the first chunk has no predecessor to read.
    if (rotated) {
      chunk.started_at_unix_seconds =
          i == 0 ? 1700000000 : *manifest.chunks.back().ended_at_unix_seconds;
      chunk.ended_at_unix_seconds =
          chunk.started_at_unix_seconds +
          static_cast<std::int64_t>(chunks[i].mic.size() / chunks[i].rate);
    }
    chunk.mic_wav_relative = folder + "/mic.wav";
    chunk.system_wav_relative = folder + "/system.wav";
    manifest.chunks.push_back(chunk);
  }
  auto bytes = records::encode_session_manifest_pretty(manifest);
  if (!bytes) std::abort();
  if (!sealfile::write_session_bytes(dir / "manifest.json",
                                     std::vector<std::uint8_t>(bytes->begin(), bytes->end())))
    std::abort();
  return manifest;
}

}  // namespace tamsu::testing
