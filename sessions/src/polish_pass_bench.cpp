// The polishing pass of a 3-hour session (36 chunks of five minutes, 60
// segments each) for a cloud provider, against a scripted model that
// answers every request after a real 50 ms: how many rounds of requests
// follow one another on the pass's five threads, and the pass's own time
// (reading, applying, writing) beside that latency.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/polish_pass.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLatency = std::chrono::milliseconds(50);
constexpr std::uint32_t kChunks = 36;
constexpr std::uint32_t kSegmentsPerChunk = 60;

// Echoes every segment back tidied, after the scripted latency, and keeps
// when each request started and ended.
class ScriptedModel final : public summarize::ChatTransport {
 public:
  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view, std::string_view user, std::string_view, const json::JsonValue&) override {
    const Clock::time_point start = Clock::now();
    json::JsonValue::List cleaned;
    for (std::size_t at = user.find("\n  ["); at != std::string_view::npos;
         at = user.find("\n  [", at + 1)) {
      const std::size_t colon = user.find("): ", at);
      const std::size_t end = user.find('\n', colon);
      cleaned.emplace_back(fmt::format("{}.", user.substr(colon + 3, end - colon - 3)));
    }
    std::this_thread::sleep_until(start + kLatency);
    std::lock_guard lock(mutex_);
    spans_.push_back({start, Clock::now()});
    json::JsonValue reply = json::JsonValue::Object{{"cleaned", std::move(cleaned)}};
    return reply;
  }

  // The longest chain of requests each of which began after the one before
  // it had ended: the round trips that follow one another.
  std::size_t rounds() {
    std::lock_guard lock(mutex_);
    std::sort(spans_.begin(), spans_.end());
    std::vector<std::size_t> depth(spans_.size(), 1);
    std::size_t most = 0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (spans_[j].second <= spans_[i].first) depth[i] = std::max(depth[i], depth[j] + 1);
      }
      most = std::max(most, depth[i]);
    }
    return most;
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return spans_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    spans_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans_;
};

void write_text(const std::filesystem::path& path, const std::string& text) {
  if (!sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())))
    std::abort();
}

void BM_PolishCloudSession(benchmark::State& state) {
  tamsu::testing::TempDir dir("tamsu-polish-bench");
  const std::filesystem::path folder = dir.path() / "s-1";
  std::filesystem::create_directories(folder);
  records::SessionManifest manifest;
  manifest.session_id = "s-1";
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  records::SessionTranscript transcript;
  transcript.session_id = "s-1";
  for (std::uint32_t c = 0; c < kChunks; ++c) {
    records::ChunkManifest chunk;
    chunk.index = c + 1;
    chunk.mic_samples = 300 * 16000;
    chunk.system_samples = chunk.mic_samples;
    manifest.chunks.push_back(chunk);
    records::ChunkTranscript text{
        c + 1,
        {{records::TranscriptTrack::Mic, "", {}}, {records::TranscriptTrack::System, "", {}}}};
    for (std::uint32_t s = 0; s < kSegmentsPerChunk; ++s) {
      text.tracks[s % 2].segments.push_back(
          {s * 5000,
           s * 5000 + 4000,
           fmt::format("so um segment {} of chunk {} is about the release plan", s, c),
           {},
           {},
           {},
           {}});
    }
    transcript.chunks.push_back(std::move(text));
  }
  write_text(folder / "manifest.json", records::encode_session_manifest_pretty(manifest).value());
  const std::string source = records::serialize_session_transcript(transcript).value();

  ScriptedModel model;
  const PolishPassContext context{.threads = polish_threads_for(records::ProviderKind::Openai)};
  double rounds = 0;
  double wall_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    write_text(folder / "transcript.dedup.json", source);
    model.clear();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    auto stats = polish_session(folder, "s-1", model, context);
    wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!stats || stats->segments_polished != kChunks * kSegmentsPerChunk) {
      state.SkipWithError("the pass failed");
      return;
    }
    rounds = static_cast<double>(model.rounds());
  }
  state.counters["requests"] = static_cast<double>(model.requests());
  state.counters["rounds"] = rounds;
  state.counters["wall_ms"] = wall_ms;
  // What the pass spends beside the rounds' scripted latency.
  state.counters["own_ms"] = wall_ms - rounds * static_cast<double>(kLatency.count());
}
BENCHMARK(BM_PolishCloudSession)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamsu::sessions
