// An hour-long meeting's live transcript as the recorder files it in a
// sealed session (a final line every 3 s on each track, about twelve words
// each), read back whole: what the live chat paid for every message it
// sent (docs/benchmarks-sessions.md).
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;

// At one line per 3,000 ms the hour gives 1,200 start times, and with two tracks each the file
// should hold 2,400 lines.
constexpr std::uint32_t kHourMs = 3'600'000;
constexpr std::uint32_t kLineMs = 3'000;

// Builds the sealed transcript in its constructor and keeps the temporary folder alive for as long
// as the benchmark reads from it.
struct HourLong {
  testing::TempDir dir{"tamsu-live-bench"};
  fs::path file;
  std::size_t lines = 0;

  HourLong() {
    const fs::path folder = dir.path() / "sessions" / "tamsu-1";
    fs::create_directories(folder);
    sealfile::SealingState& state = sealfile::sealing_state();
    state.set_sealing_profile(dir.path(), "content.bench.active");
    auto content = sealfile::new_content_key_pair();
    std::ofstream(dir.path() / ("content." + sealfile::content_key_id(content.public_key) + ".pub"))
        << common::base64_encode(content.public_key.bytes) << "\n";
    // Both halves of the key pair are handed to the sealing state before the append file is
    // opened, so the lines are written under this key.
    state.hold_content_key(content.secret.clone());
    state.set_active_content_key(content.public_key);
    file = folder / records::kLiveTranscriptFileName;
    auto writer = sealfile::open_record_file_append(file);
    if (!writer) return;
    for (std::uint32_t at = 0; at < kHourMs; at += kLineMs) {
      for (records::Track track : {records::Track::Mic, records::Track::System}) {
        records::LiveTranscriptLine line;
        line.track = track;
        line.start_ms = at;
        // Leaves a 200 ms gap before the next line of the same track: the first runs from 0 to
        // 2,800 and the second starts at 3,000.
        line.end_ms = at + kLineMs - 200;
        line.text = fmt::format("We agreed on item {} and Dana will follow up with the team", at);
        line.final = true;
        line.engine = "sherpa";
        line.model = "zipformer";
        // Counts only the lines the writer accepted, so the benchmark compares its result with
        // what was really filed.
        if (records::write_live_transcript_line(*writer, line)) ++lines;
      }
    }
  }
};

void BM_ReadHourLongLiveTranscript(benchmark::State& state) {
  // A function-local static is built once, outside the timed loop, even when the benchmark library
  // calls this function again to settle its iteration count.
  static HourLong hour;
  for (auto _ : state) {
    auto lines = records::read_live_transcript_file(hour.file);
    if (!lines || lines->size() != hour.lines) state.SkipWithError("lines missing");
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(hour.lines);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(hour.file));
}
BENCHMARK(BM_ReadHourLongLiveTranscript)->Unit(benchmark::kMillisecond);

}  // namespace
