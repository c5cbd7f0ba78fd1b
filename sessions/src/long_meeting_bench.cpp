// Finalization's passes around the model over generated long meetings: the
// full transcription pass and the gap patch (on a scripted engine), the
// live promotion, the dedup pass with its transcript.md, and transcript.md's
// rendering alone, at 10, 60 and 180 minutes. A program of its own rather than Google Benchmark
// cases: each length is one session written once (two 16 kHz tracks, a transcript and a live
// transcript), and every pass runs once on it, timed and with the rise of the process's peak
// resident set (VmHWM, reset before each pass).
//
//   tamsu_sessions_long_meeting_bench [--one-chunk] [--unpunctuated] [minutes ...]
//
// By default the session is in chunks of 300 s, as the recorder rotates
// them; --one-chunk puts the whole meeting in one chunk, as an imported file
// or a chunk rebuilt from meeting.opus is. --unpunctuated leaves every
// sentence open, as a recognizer that writes no punctuation does, so that
// transcript.md joins each side's lines into one turn.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/dedup_pass.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/live_promotion.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/pipeline.hpp"
#include "tamsu/transcript/markdown.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'700'000'000;
constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kRotationSeconds = 300;
// Each chunk's 100 to 120 s have no live line: a gap for the patch.
constexpr std::uint32_t kHoleFromMs = 100'000;
constexpr std::uint32_t kHoleToMs = 120'000;

bool g_punctuated = true;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "long meeting bench: %s\n", what.c_str());
  std::abort();
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Resets VmHWM to the present resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

records::Segment segment(std::string_view side, std::uint32_t from, std::uint32_t to,
                         std::uint32_t n);

// A segment of four timed words for every second it is given, so that the
// passes place as many words as a recognizer's would.
class ScriptedEngine final : public providers_local::BatchEngine {
 public:
  std::string_view provider() const override { return "scripted"; }
  std::string_view model() const override { return "scripted-1"; }
  std::size_t max_parallel_tracks() const override { return 1; }

 private:
  std::expected<std::vector<records::Segment>, providers_local::EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>&,
      const runtime::CancellationToken&) const override {
    const auto ms = static_cast<std::uint32_t>(samples.size() / (kRate / 1000));
    std::vector<records::Segment> heard;
    for (std::uint32_t at = 0; at + 1000 <= ms; at += 1000)
      heard.push_back(segment("heard", at + 100, at + 900, at / 1000));
    return heard;
  }
};

// Four timed words, the last closing a sentence; each side has words of its
// own, so that no microphone line reads as the far end's bleed.
records::Segment segment(std::string_view side, std::uint32_t from, std::uint32_t to,
                         std::uint32_t n) {
  records::Segment s;
  s.start_ms = from;
  s.end_ms = to;
  constexpr std::uint32_t kWords = 4;
  for (std::uint32_t w = 0; w < kWords; ++w) {
    records::Word word;
    word.text = fmt::format("{}{}", side, (n * 7 + w) % 97);
    if (g_punctuated && w + 1 == kWords) word.text += '.';
    word.start_ms = from + (to - from) * w / kWords;
    word.end_ms = from + (to - from) * (w + 1) / kWords;
    if (!s.text.empty()) s.text += ' ';
    s.text += word.text;
    s.words.push_back(std::move(word));
  }
  return s;
}

void write_bytes(const fs::path& path, const std::string& text) {
  if (!sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())))
    fail("write " + path.string());
}

struct Written {
  std::uint32_t chunks = 0;
  std::uint64_t segments = 0;
  std::uint64_t live_lines = 0;
};

// The far end speaks the even seconds, the user the odd ones (the far end
// heard 46 dB down on the microphone); two segments a second a track, the
// live transcript holding every one but those in each chunk's hole.
Written write_meeting(const fs::path& folder, std::uint32_t minutes, std::uint32_t chunk_seconds) {
  const std::uint32_t total_seconds = minutes * 60;
  records::SessionManifest manifest;
  manifest.session_id = folder.filename().string();
  manifest.created_at_unix_seconds = kStart;
  manifest.sample_rate = kRate;
  manifest.channels = 1;
  if (!recording::write_initial_manifest(folder, manifest)) fail("manifest " + folder.string());
  records::SessionTranscript transcript;
  transcript.session_id = manifest.session_id;
  transcript.provider = "scripted";
  transcript.model = "scripted-1";
  std::string live;
  Written written;
  std::uint32_t n = 0;
  for (std::uint32_t begun = 0; begun < total_seconds; begun += chunk_seconds) {
    const std::uint32_t seconds = std::min(chunk_seconds, total_seconds - begun);
    records::ChunkManifest chunk;
    chunk.index = ++written.chunks;
    chunk.started_at_unix_seconds = kStart + begun;
    chunk.ended_at_unix_seconds = kStart + begun + seconds;
    chunk.duration_seconds = seconds;
    const std::string dir = fmt::format("chunks/{:04}", chunk.index);
    chunk.mic_wav_relative = dir + "/mic.wav";
    chunk.system_wav_relative = dir + "/system.wav";
    chunk.audio_samples = std::uint64_t{seconds} * kRate;
    chunk.system_samples = chunk.audio_samples;
    fs::create_directories(folder / dir);
    {
      std::vector<std::int16_t> mic(*chunk.audio_samples);
      std::vector<std::int16_t> system(mic.size());
      for (std::size_t i = 0; i < mic.size(); ++i) {
        const auto tone = static_cast<std::int16_t>(static_cast<int>(i % 40) * 400 - 8000);
        const bool far_end = (i / kRate) % 2 == 0;
        system[i] = far_end ? tone : 0;
        mic[i] = far_end ? static_cast<std::int16_t>(tone / 200) : tone;
      }
      if (!write_wav_16k(folder / chunk.mic_wav_relative, mic)) fail("mic.wav");
      if (!write_wav_16k(folder / chunk.system_wav_relative, system)) fail("system.wav");
    }
    records::TrackTranscript mic{records::TranscriptTrack::Mic, chunk.mic_wav_relative, {}};
    records::TrackTranscript system{
        records::TranscriptTrack::System, chunk.system_wav_relative, {}};
    for (std::uint32_t s = 0; s + 1 < seconds; s += 2) {
      const std::uint32_t at = s * 1000;
      system.segments.push_back(segment("far", at + 50, at + 500, n++));
      system.segments.push_back(segment("far", at + 520, at + 950, n++));
      mic.segments.push_back(segment("near", at + 1050, at + 1500, n++));
      mic.segments.push_back(segment("near", at + 1520, at + 1950, n++));
    }
    for (const records::TrackTranscript* track : {&system, &mic}) {
      for (const records::Segment& said : track->segments) {
        const std::uint32_t in_rotation =
            (begun * 1000 + said.start_ms) % (kRotationSeconds * 1000);
        if (in_rotation >= kHoleFromMs && in_rotation < kHoleToMs) continue;
        records::LiveTranscriptLine line;
        line.track = track == &system ? records::Track::System : records::Track::Mic;
        line.start_ms = begun * 1000 + said.start_ms;
        line.end_ms = begun * 1000 + said.end_ms;
        line.text = said.text;
        line.final = true;
        auto encoded = records::encode_live_transcript_line(line);
        if (!encoded) fail("live line");
        live += *encoded + "\n";
        ++written.live_lines;
      }
    }
    written.segments += mic.segments.size() + system.segments.size();
    transcript.chunks.push_back({chunk.index, {std::move(mic), std::move(system)}});
    manifest.chunks.push_back(std::move(chunk));
  }
  records::RecordingSegment stretch;
  stretch.started_at_unix_seconds = kStart;
  stretch.stopped_at_unix_seconds = kStart + total_seconds;
  manifest.recording_segments.push_back(stretch);
  auto manifest_text = recording::encode_session_manifest(manifest);
  if (!manifest_text || !recording::store_session_manifest(
                            recording::ManifestHandle{folder, manifest}, *manifest_text))
    fail("manifest");
  auto transcript_text = records::serialize_session_transcript(transcript);
  if (!transcript_text) fail("transcript");
  write_bytes(folder / std::string(kTranscriptFile), *transcript_text);
  write_bytes(folder / std::string(records::kLiveTranscriptFileName), live);
  return written;
}

template <typename Pass>
void timed(std::string_view name, Pass&& pass) {
  reset_peak();
  const long before = peak_kib();
  const auto start = Clock::now();
  pass();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-16s %9.3f s   peak rise %6.1f MiB\n", std::string(name).c_str(), seconds,
              static_cast<double>(peak_kib() - before) / 1024.0);
}

void run(const fs::path& root, std::uint32_t minutes, bool one_chunk) {
  const fs::path folder = root / fmt::format("tamsu-{}", minutes);
  const Written written = write_meeting(folder, minutes, one_chunk ? minutes * 60 : 300);
  std::printf("%u min: %u chunk(s), %llu segments, %llu live lines\n", minutes, written.chunks,
              static_cast<unsigned long long>(written.segments),
              static_cast<unsigned long long>(written.live_lines));
  auto loaded = recording::load_session_manifest(folder);
  if (!loaded) fail("load manifest");
  const std::string id = folder.filename().string();

  const ScriptedEngine engine;
  timed("full pass", [&] {
    transcribe::PipelineContext pass{folder};
    pass.select_engine = [&engine](const std::optional<std::string>&,
                                   const std::vector<std::string>&) {
      return std::expected<transcribe::EngineHandle, transcribe::TranscribeError>(
          transcribe::EngineHandle(std::shared_ptr<const providers_local::BatchEngine>(), &engine));
    };
    auto count = transcribe::run_transcribe_pipeline({id, std::nullopt, false}, pass,
                                                     [](std::uint64_t, std::uint64_t) {});
    if (!count) fail("full pass: " + count.error().text);
  });
  // Promotion writes the transcript afresh from the live lines.
  std::optional<PromotedLive> promoted;
  timed("promotion",
        [&] { promoted = try_promote_live_transcript(folder, loaded->manifest, id, {}); });
  if (!promoted) fail("not promoted");
  timed("gap patch", [&] {
    auto patched = gap_patch_transcript(folder, engine, promoted->gaps, promoted->chunks);
    if (!patched) fail("gap patch: " + patched.error());
  });
  timed("dedup", [&] {
    auto deduped = dedup_session(folder, id, {root});
    if (!deduped) fail("dedup: " + deduped.error().text);
  });
  auto bytes = sealfile::read_session_file(folder / std::string(kDedupTranscriptFile));
  if (!bytes) fail("read transcript.dedup.json");
  auto transcript = records::deserialize_session_transcript(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!transcript) fail("decode transcript.dedup.json");
  std::map<std::uint32_t, std::uint32_t> offsets;
  std::uint32_t at = 0;
  for (const records::ChunkManifest& chunk : loaded->manifest.chunks) {
    offsets[chunk.index] = at;
    at += static_cast<std::uint32_t>(chunk.duration_seconds.value_or(0) * 1000);
  }
  timed("transcript.md", [&] {
    const std::string markdown = transcript::render_transcript_markdown(*transcript, offsets, {});
    if (markdown.empty()) fail("no markdown");
  });
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tamsu::sessions

int main(int argc, char** argv) {
  bool one_chunk = false;
  std::vector<std::uint32_t> minutes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--one-chunk") {
      one_chunk = true;
    } else if (arg == "--unpunctuated") {
      tamsu::sessions::g_punctuated = false;
    } else {
      minutes.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
  }
  if (minutes.empty()) minutes = {10, 60, 180};
  const tamsu::testing::TempDir root("tamsu-long-meeting");
  for (const std::uint32_t length : minutes) tamsu::sessions::run(root.path(), length, one_chunk);
  return 0;
}
