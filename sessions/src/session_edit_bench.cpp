// Splitting and truncating a sealed recorded session beside `cp -a` of the
// same folder on the same file system: a cut reads, re-seals or deletes its
// chunks, so a copy of the folder is what it should cost at most. Each run
// starts from a fresh copy of one generated session (12 or 2 chunks of
// 300 s, four 16 kHz tracks, a transcript), made outside the timing.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16000;
constexpr double kChunkSeconds = 300;
constexpr const char* kTracks[] = {"mic.wav", "system.wav", "mic_aec.wav", "mic_dn.wav"};
constexpr std::int64_t kStart = 1'700'000'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "session edit bench: %s\n", what.c_str());
  std::abort();
}

void write_text(const fs::path& path, const std::string& text) {
  if (!sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())))
    fail("write " + path.string());
}

// A finalized sealed session of `chunks` chunks, as the recorder and
// finalization leave it: every track, one transcript segment a minute.
void write_session(const fs::path& folder, const std::string& id, std::uint32_t chunks) {
  records::SessionManifest manifest;
  manifest.session_id = id;
  manifest.created_at_unix_seconds = kStart;
  manifest.finalized_at_unix_seconds = kStart + chunks * 300 + 60;
  manifest.sample_rate = kRate;
  manifest.channels = 1;
  manifest.meeting_id = "11111111-2222-4333-8444-555555555555";
  manifest.title = "Weekly";
  const auto per_track = static_cast<std::size_t>(kChunkSeconds * kRate);
  std::vector<std::int16_t> samples(per_track);
  records::SessionTranscript transcript;
  transcript.session_id = id;
  for (std::uint32_t index = 1; index <= chunks; ++index) {
    const std::string dir = fmt::format("chunks/{:04}/", index);
    fs::create_directories(folder / dir);
    for (std::size_t t = 0; t < 4; ++t) {
      for (std::size_t i = 0; i < per_track; ++i)
        samples[i] = static_cast<std::int16_t>((index * 7919 + t * 104729 + i) % 30011) - 15000;
      if (!sealfile::write_session_file_atomic({folder / (dir + kTracks[t]), samples, kRate}))
        fail("write a track");
    }
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.started_at_unix_seconds = kStart + (index - 1) * 300;
    chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + 300;
    chunk.duration_seconds = 300;
    chunk.mic_wav_relative = dir + "mic.wav";
    chunk.system_wav_relative = dir + "system.wav";
    chunk.mic_aec_wav_relative = dir + "mic_aec.wav";
    chunk.mic_dn_wav_relative = dir + "mic_dn.wav";
    chunk.mic_samples = per_track;
    chunk.system_samples = per_track;
    manifest.chunks.push_back(chunk);

    records::ChunkTranscript text;
    text.chunk_index = index;
    records::TrackTranscript track;
    track.track = records::TranscriptTrack::Mic;
    for (std::uint32_t minute = 0; minute < 5; ++minute) {
      const std::uint32_t at = minute * 60'000 + 1000;
      track.segments.push_back(records::Segment{
          at, at + 20'000, fmt::format("minute {} of chunk {}", minute, index), {}, {}, {}, {}});
    }
    text.tracks.push_back(track);
    transcript.chunks.push_back(text);
  }
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = kStart;
  segment.first_chunk_index = 1;
  manifest.recording_segments.push_back(segment);
  auto bytes = records::encode_session_manifest_pretty(manifest);
  if (!bytes) fail("encode the manifest");
  write_text(folder / "manifest.json", *bytes);
  auto text = records::serialize_session_transcript(transcript);
  if (!text) fail("encode the transcript");
  write_text(folder / "transcript.json", *text);
  write_text(folder / "transcript.md", "# Transcript\n");
}

void copy_folder(const fs::path& from, const fs::path& to) {
  auto ran = common::run_child({.program = "cp", .args = {"-a", from.string(), to.string()}},
                               std::chrono::minutes(5));
  if (!ran || !ran->status.success()) fail("cp -a " + from.string());
}

// One sealed profile for the process, one generated session per length.
struct Profile {
  sealfile::testing::SealedProfile sealed;
  std::map<std::uint32_t, fs::path> pristine;

  fs::path sessions() const { return sealed.root() / "sessions"; }
  // The untouched session of `chunks` chunks, outside "sessions" so that no
  // listing or split numbering sees it; its files stay sealed as written.
  const fs::path& session_of(std::uint32_t chunks) {
    auto found = pristine.find(chunks);
    if (found != pristine.end()) return found->second;
    const std::string id = fmt::format("tamsu-{}", kStart);
    const fs::path made = sealed.session(id);
    write_session(made, id, chunks);
    const fs::path kept = sealed.root() / fmt::format("pristine-{}", chunks);
    fs::rename(made, kept);
    return pristine.emplace(chunks, kept).first->second;
  }
  // A fresh copy of the session under "sessions", the rest of the folder
  // emptied (the split's new sessions).
  fs::path fresh(std::uint32_t chunks) {
    const fs::path& source = session_of(chunks);
    fs::remove_all(sessions());
    fs::create_directories(sessions());
    const fs::path folder = sessions() / fmt::format("tamsu-{}", kStart);
    copy_folder(source, folder);
    return folder;
  }
};

// Destroyed at exit, which removes the profile's folder.
Profile& profile() {
  static Profile made;
  return made;
}

enum class Edit { Split, Truncate, Copy };

// Processor time used so far by the process's threads, or by its waited-for
// children (the copy's `cp`).
double processor_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Arguments: chunks, cut in seconds, and for the edits the threads of their
// file work (0: as the program picks them, 1: the calling thread only).
// The counter `cpu_ms` is the processor time of the timed step on all
// threads (for the copy, `cp`'s), beside the wall time Google Benchmark
// reports.
template <Edit kind>
void BM_Edit(benchmark::State& state) {
  const auto chunks = static_cast<std::uint32_t>(state.range(0));
  const auto cut_ms = static_cast<std::uint64_t>(state.range(1)) * 1000;
  const auto workers = state.range(2) > 0 ? static_cast<std::size_t>(state.range(2)) : 0;
  const int who = kind == Edit::Copy ? RUSAGE_CHILDREN : RUSAGE_SELF;
  double cpu_ms = 0;
  Profile& p = profile();
  for (auto _ : state) {
    const fs::path folder = p.fresh(chunks);
    const std::string id = folder.filename().string();
    // Warm: the copy just read every byte of the pristine session and
    // wrote the fresh one, so both are in the page cache; the copy's and the
    // last run's removals are written back first, so that neither lands in
    // the time taken.
    ::sync();
    const double cpu_before = processor_ms(who);
    const Clock::time_point start = Clock::now();
    if constexpr (kind == Edit::Split) {
      auto split = split_session({folder, id, {}, workers}, cut_ms);
      if (!split) fail(split.error().text);
    } else if constexpr (kind == Edit::Truncate) {
      auto cut = truncate_session({folder, id, {}, workers}, cut_ms);
      if (!cut) fail(cut.error().text);
    } else {
      copy_folder(folder, p.sessions() / "copy");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_ms += processor_ms(who) - cpu_before;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  state.SetLabel(fmt::format("{} min, cut at {} s{}", chunks * 5, cut_ms / 1000,
                             workers == 1 ? ", one thread" : ""));
}

BENCHMARK(BM_Edit<Edit::Copy>)
    ->Name("BM_CopyFolder")
    ->Args({12, 0, 0})
    ->Args({2, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Edit<Edit::Split>)
    ->Name("BM_SplitAt60s")
    ->Args({12, 60, 0})
    ->Args({12, 60, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Edit<Edit::Truncate>)
    ->Name("BM_TruncateAt60s")
    ->Args({12, 60, 0})
    ->Args({12, 60, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Just before the middle, inside a chunk: its tracks are cut too.
BENCHMARK(BM_Edit<Edit::Split>)
    ->Name("BM_SplitNearMiddle")
    ->Args({2, 290, 0})
    ->Args({12, 1790, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace tamsu::sessions
