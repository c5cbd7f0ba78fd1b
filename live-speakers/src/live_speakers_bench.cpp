// The live speaker workers while a session records: two-track audio
// (four far-end voices on the system track, the user on the microphone, in
// chunks of 300 s) is written through the recording's WAV writer at
// real-time pace while the live diarization worker and both naming workers
// follow it, with voice models of the real ones' size and shape (random
// weights: "resnet34" encoder, "segmentation-full") and a generated
// streaming diarizer.
//
//   tamsu_live_speakers_bench [--minutes=10] [--pace=1] [--workers=all|diarize|names|none]
//                             [--transcribe]
//
// `--pace=2` writes two seconds of audio per second of wall time;
// `--workers` runs only the diarization or only the naming workers, or
// none. `--transcribe` also runs the live pipeline on both tracks, as the
// recorder feeds it (every frame written is handed on), with the live
// engine the program plans for two processors over a generated Whisper
// model of the real `base` size whose decoder is steered to write a few
// words per window; its line lag is each line's arrival less its end, in
// audio time written (compare a run with `--workers=none`). The
// voice models' onnxruntime threads ("voiceprint-ort") of the diarization
// worker and of the naming workers' encoders carry one name, so a run of
// all workers gives them as one figure, and a run of one kind of worker
// says whose they are. Figures, printed at the end:
//   - each worker's RTF: CPU seconds of its threads (the worker and every
//     thread it started, which carry its name) over the audio seconds of
//     its track (the finalize pool's threads count as the live
//     diarization's: its segmenter runs its windows there);
//   - each worker's lag behind the written audio, sampled every second. A
//     naming worker's is exact: its audio source is wrapped and counts what
//     it handed on. The diarization worker's is taken from its passes: a
//     pass reads what was written when it began, so once it has ended the
//     worker trails by the audio written since that beginning;
//   - the diarization passes in the first and in the fourth minute of the
//     first chunk (wall and CPU, medians), with what the worker counted of
//     their work: the audio each read, the segmentation windows it ran,
//     how many passes embedded spans and how much, and the CPU per window
//     of the passes that embedded none;
//   - how long each worker took to drain after the recording stopped;
//   - with `--transcribe`, the live lines' lag per track (interim and
//     final lines apart) and the live pipeline's CPU ("tamsu-live-pipe"
//     and the decoder's threads, which carry its name).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/live/live_pipeline.hpp"
#include "tamsu/live/testing/pipeline_inputs.hpp"
#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/live_speakers/live_names.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/providers-local/whisper_engines.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"
#include "whisper_model_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kChunkSeconds = 300;
constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kStepFrames = 5;  // 100 ms of audio per write
constexpr auto kSample = 50ms;
constexpr const char* kSession = "bench";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// ------------------------------------------------------------- thread CPU

enum Group { kDiarize, kNamesSystem, kNamesMic, kVoiceModels, kLive, kOther, kGroups };
const char* const kGroupNames[kGroups] = {"live diarization", "live names, system",
                                          "live names, mic",  "voiceprint-ort",
                                          "live pipeline",    "writer, sampler"};

// The finalize pool runs the live diarization's segmentation windows; no
// other worker here uses it.
Group group_of(const std::string& comm) {
  if (comm.starts_with("live-diarize") || comm.starts_with("finalize-")) return kDiarize;
  if (comm.starts_with("live-names-s")) return kNamesSystem;
  if (comm.starts_with("live-names-m")) return kNamesMic;
  if (comm.starts_with(voiceprints::kWorkerThreadName)) return kVoiceModels;
  if (comm.starts_with("tamsu-live-pip")) return kLive;
  return kOther;
}

std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// On-CPU nanoseconds of one thread; schedstat when the kernel keeps it,
// else the clock ticks of stat.
double thread_cpu_s(const fs::path& task) {
  if (const std::string line = read_line(task / "schedstat"); !line.empty()) {
    return std::strtod(line.c_str(), nullptr) / 1e9;
  }
  const std::string stat = read_line(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += stat[i];
    }
  }
  if (fields.size() < 13) return 0;
  const double ticks =
      std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU per group. A thread's last reading is kept after it has ended, so a
// group's total never drops.
class CpuMeter {
 public:
  std::array<double, kGroups> read() {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      const std::string comm = read_line(entry.path() / "comm");
      const auto tid = std::stol(entry.path().filename().string());
      auto& thread = threads_[tid];
      const double cpu_s = thread_cpu_s(entry.path());
      // A thread's time never falls: less than before is a new thread that
      // was given the id of one that ended, whose time stays its group's.
      if (cpu_s + 1e-6 < thread.cpu_s) {
        ended_[thread.group] += thread.cpu_s;
        thread = Thread{};
      }
      thread.group = group_of(comm);
      thread.cpu_s = std::max(thread.cpu_s, cpu_s);
      names_[comm] += 0;
    }
    std::array<double, kGroups> total = ended_;
    for (const auto& [tid, thread] : threads_) total[thread.group] += thread.cpu_s;
    return total;
  }
  std::map<std::string, int> thread_names() {
    std::map<std::string, int> count;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      count[read_line(entry.path() / "comm")] += 1;
    }
    return count;
  }

 private:
  struct Thread {
    Group group = kOther;
    double cpu_s = 0;
  };
  std::map<long, Thread> threads_;
  std::array<double, kGroups> ended_{};
  std::map<std::string, int> names_;
};

// ------------------------------------------------------------- the session

// One chunk's two tracks: bursts of 2 to 8 s, 0.3 to 1.2 s apart, from four
// far-end voices (system) and the user (microphone). One minute of such a
// conversation is drawn and repeats every minute of the chunk, so that each
// minute gives the workers the same speech and what a pass costs late in a
// chunk compares with what it cost early.
struct ChunkAudio {
  std::vector<std::int16_t> system;
  std::vector<std::int16_t> mic;
};

ChunkAudio chunk_audio(std::uint32_t chunk, std::uint32_t length_ms) {
  using voiceprints::testing::ToneSpan;
  constexpr std::uint32_t kMinuteMs = 60000;
  const double pitches[] = {voiceprints::testing::kLowVoice, voiceprints::testing::kMiddleVoice,
                            voiceprints::testing::kHighVoice, voiceprints::testing::kHighestVoice,
                            2000.0};
  std::mt19937 random(chunk + 7);
  std::uniform_int_distribution<std::uint32_t> voice(0, 4);
  std::uniform_int_distribution<std::uint32_t> length(2000, 8000);
  std::uniform_int_distribution<std::uint32_t> gap(300, 1200);
  // The minute's bursts end at least a gap before it does.
  std::vector<std::pair<ToneSpan, bool>> minute;
  for (std::uint32_t at = gap(random); at + 2000 + 1200 < kMinuteMs;) {
    const std::uint32_t who = voice(random);
    const std::uint32_t end = std::min(at + length(random), kMinuteMs - 1200);
    minute.push_back({{at, end, pitches[who]}, who == 4});
    at = end + gap(random);
  }
  std::vector<ToneSpan> far;
  std::vector<ToneSpan> user;
  for (std::uint32_t base = 0; base < length_ms; base += kMinuteMs) {
    for (const auto& [span, mine] : minute) {
      if (base + span.start_ms + 2000 > length_ms) break;
      ToneSpan shifted = span;
      shifted.start_ms = base + span.start_ms;
      shifted.end_ms = std::min(base + span.end_ms, length_ms);
      (mine ? user : far).push_back(shifted);
    }
  }
  return {voiceprints::testing::tone_track(length_ms, far, chunk + 1000),
          voiceprints::testing::tone_track(length_ms, user, chunk)};
}

std::string chunk_relative(std::uint32_t index, const char* file) {
  return (records::chunk_dir_path(fs::path(), index) / file).generic_string();
}

// Chunks 1..open_chunk, the last one still recording unless `all_ended`;
// replaced whole as the recording does.
void write_manifest(const fs::path& folder, std::uint32_t open_chunk, bool all_ended) {
  records::SessionManifest manifest;
  for (std::uint32_t i = 1; i <= open_chunk; ++i) {
    records::ChunkManifest chunk;
    chunk.index = i;
    chunk.started_at_unix_seconds = 1700000000 + (i - 1) * kChunkSeconds;
    chunk.mic_wav_relative = chunk_relative(i, "mic.wav");
    chunk.system_wav_relative = chunk_relative(i, "system.wav");
    if (i < open_chunk || all_ended) chunk.ended_at_unix_seconds = 1700000000 + i * kChunkSeconds;
    manifest.chunks.push_back(chunk);
  }
  auto text = records::encode_session_manifest_pretty(manifest);
  if (!text) fail("manifest did not encode");
  const fs::path part = folder / "manifest.json.part";
  std::ofstream(part) << *text;
  std::error_code ec;
  fs::rename(part, folder / "manifest.json", ec);
  if (ec) fail("the manifest was not replaced: " + ec.message());
}

// Hands on what the worker's source delivers and counts it: the session
// time up to which the worker has taken the track in.
class CountingSource : public live_speakers::LiveAudioSource {
 public:
  CountingSource(std::unique_ptr<live_speakers::LiveAudioSource> inner, std::atomic<double>& taken)
      : inner_(std::move(inner)), taken_(taken) {}

  std::expected<void, syncsafe::IoError> read(bool final,
                                              const live_speakers::LiveAudioSink& sink) override {
    return inner_->read(final, [&](std::span<const float> samples, std::uint64_t consumed,
                                   std::uint32_t chunk_start_ms) {
      sink(samples, consumed, chunk_start_ms);
      taken_.store(chunk_start_ms / 1000.0 +
                   static_cast<double>(consumed + samples.size()) / kRate);
    });
  }

 private:
  std::unique_ptr<live_speakers::LiveAudioSource> inner_;
  std::atomic<double>& taken_;
};

// ------------------------------------------------------ live transcription

struct LiveLine {
  bool mic = false;
  bool final = false;
  double lag_s = 0;      // audio written when it came, less its end
  double written_s = 0;  // audio written when it came
};

// The live pipeline of both tracks as a recording runs it: the frames the
// writer writes are handed on as captured frames, and the lines it sends
// are timed against the audio written.
class LiveTranscription {
 public:
  LiveTranscription(const fs::path& folder, models::LiveEngineChoice choice,
                    const std::atomic<double>& written)
      : written_(written), inputs_(folder) {
    recording::LiveEngines engines;
    engines.primary = {"whisper", choice.primary.model};
    engines.clients = std::make_shared<models::LiveEngineChoice>(choice);
    inputs_.config.engines = std::move(engines);
    // The program's client for a Whisper plan (app/src/recording).
    auto started = live::start_live_pipeline(
        std::move(inputs_.config),
        [](runtime::Runtime& rt,
           const recording::LiveEngines& planned) -> std::optional<live::LiveClients> {
          const auto chosen =
              std::static_pointer_cast<const models::LiveEngineChoice>(planned.clients);
          const models::LiveEnginePlan& plan = chosen->primary;
          auto client = providers_local::linked_whisper_streaming_client(
              rt, models::whisper_streaming_options(plan));
          if (!client) return std::nullopt;
          return live::LiveClients{std::move(client), {}};
        });
    if (!started) fail("the live pipeline did not start: " + started.error().display());
    pipeline_ = std::move(*started);
    reader_ = std::thread([this] { read_events(); });
  }

  // One frame of each track, as written into chunk `chunk` at `position`.
  void send(std::span<const std::int16_t> system, std::span<const std::int16_t> mic,
            std::uint32_t chunk, std::uint64_t position) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    recording::CapturedFrame frame;
    frame.written = true;
    frame.chunk_index = chunk;
    frame.file_position = position;
    frame.track_offset = offset_;
    frame.stamp_ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                     static_cast<std::uint64_t>(now.tv_nsec);
    std::copy(system.begin(), system.end(), frame.samples.begin());
    if (!inputs_.system->try_send(frame)) dropped_ += 1;
    std::copy(mic.begin(), mic.end(), frame.samples.begin());
    if (!inputs_.mic->try_send(frame)) dropped_ += 1;
    offset_ += audio::kCaptureFrameSamples;
  }

  // The capture ends; the pipeline gives its last lines and stops.
  void stop() {
    inputs_.close_capture();
    pipeline_->stop();
    pipeline_.reset();
    reader_.join();
  }

  std::vector<LiveLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t errors() const { return errors_.load(); }

 private:
  void read_events() {
    while (true) {
      auto event = inputs_.events.recv_timeout(100ms);
      if (!event) {
        if (event.error().kind == runtime::ErrorKind::closed) return;
        continue;
      }
      if (event->name != "transcript:segment") continue;
      const double written = written_.load();
      auto body = json::parse_json(event->payload_json);
      if (!body) continue;
      const json::JsonValue* track = body->find("track");
      const json::JsonValue* kind = body->find("kind");
      const json::JsonValue* type = kind ? kind->find("type") : nullptr;
      const json::JsonValue* end = kind ? kind->find("end_ms") : nullptr;
      if (!track || !track->as_string() || !type || !type->as_string()) continue;
      if (*type->as_string() == "error") {
        errors_ += 1;
        continue;
      }
      if (!end || !end->as_u64()) continue;
      std::lock_guard lock(mutex_);
      lines_.push_back({*track->as_string() == "mic", *type->as_string() == "final",
                        written - static_cast<double>(*end->as_u64()) / 1000.0, written});
    }
  }

  const std::atomic<double>& written_;
  live::testing::PipelineInputs inputs_;
  std::unique_ptr<recording::LivePipeline> pipeline_;
  std::thread reader_;
  std::uint64_t offset_ = 0;
  std::uint64_t dropped_ = 0;
  std::atomic<std::uint64_t> errors_{0};
  std::mutex mutex_;
  std::vector<LiveLine> lines_;
};

// --------------------------------------------------------------- figures

// What the diarization worker counted of its own work.
struct Work {
  double read_s = 0;      // audio handed to the segmenter
  double embedded_s = 0;  // spans embedded, their length
  std::uint64_t spans = 0;
  std::uint64_t windows = 0;  // segmentation windows
};

Work work_of(const live_speakers::LiveDiarizeWork* work) {
  if (work == nullptr) return {};
  return {static_cast<double>(work->samples_read.load()) / kRate,
          static_cast<double>(work->embedded_ms.load()) / 1000.0, work->spans_embedded.load(),
          work->windows.load()};
}

struct Pass {
  double start_wall = 0, end_wall = 0;
  double written_at_start = 0;
  double cpu_s = 0;
  Work work;  // at its start, then what it did
};

struct Row {
  double wall = 0, written = 0;
  double lag[3] = {0, 0, 0};  // diarize, names system, names mic
  std::array<double, kGroups> cpu{};
};

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The value below which `share` of them lie (nearest rank).
double quantile(std::vector<double> values, double share) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct Options {
  double minutes = 10;
  double pace = 1;
  bool diarize = true;
  bool names = true;
  bool transcribe = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--minutes=")) {
      options.minutes = std::strtod(arg.c_str() + 10, nullptr);
    } else if (arg.starts_with("--pace=")) {
      options.pace = std::strtod(arg.c_str() + 7, nullptr);
    } else if (arg == "--workers=diarize") {
      options.names = false;
    } else if (arg == "--workers=names") {
      options.diarize = false;
    } else if (arg == "--workers=none") {
      options.diarize = false;
      options.names = false;
    } else if (arg == "--transcribe") {
      options.transcribe = true;
    } else if (arg != "--workers=all") {
      fail(
          "usage: tamsu_live_speakers_bench [--minutes=10] [--pace=1] "
          "[--workers=all|diarize|names|none] [--transcribe]");
    }
  }
  if (!(options.minutes > 0) || !(options.pace > 0)) fail("--minutes and --pace must be above 0");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  tamsu::testing::TempDir root("tamsu-live-speakers-bench");
  const fs::path voice_models = root.path() / "voice";
  const fs::path diarizer_models = root.path() / "diarizer";
  const fs::path folder = root.path() / "session";
  fs::create_directories(folder);
  fs::create_directories(voice_models);
  fs::create_directories(diarizer_models);
  if (!voiceprints::testing::write_voice_models(
          voice_models,
          {{"resnet34", "model.onnx"}, {"segmentation-full", "segmentation-3.0.onnx"}})) {
    fail("python3-onnx could not write the voice models");
  }
  if (!tamsu::testing::run_program(
          {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "diarizer", diarizer_models.string()})) {
    fail("the streaming diarizer could not be generated");
  }
  ::setenv("TAMSU_VOICEPRINT_DIR", voice_models.c_str(), 1);

  // The live engine the program plans for two processors, over the model
  // its first run installs ("Base (English)", at the real size here).
  std::optional<models::LiveEngineChoice> live_choice;
  if (options.transcribe) {
    const fs::path model = root.path() / "ggml-base.en.bin";
    tamsu::testing::WhisperModelSpec spec{tamsu::testing::whisper_base_dims()};
    spec.scripted_tokens = 8;
    if (auto made = tamsu::testing::write_whisper_model(model, spec); !made)
      fail("the Whisper model was not written: " + made.error());
    providers_local::SpeechModelRow row;
    row.kind = providers_local::SpeechModelKind::Whisper;
    row.catalogue_id = "ggml-base.en.bin";
    row.display_name = "Base (English)";
    row.install_path = model;
    live_choice = models::choose_live_engines({row}, records::WhisperTune{}, {}, 2);
    if (!live_choice) fail("no live engine was planned");
    std::printf("live engine: %s, %u thread(s), window cap %u ms, hops",
                live_choice->primary.label.c_str(), live_choice->primary.threads,
                live_choice->primary.window_cap_ms);
    for (const auto hop : live_choice->primary.hop_ladder_ms)
      std::printf(" %llu", static_cast<unsigned long long>(hop));
    std::printf(" ms\n");
  }

  const auto total_ms = static_cast<std::uint32_t>(options.minutes * 60000.0);
  const std::uint32_t chunks = (total_ms + kChunkSeconds * 1000 - 1) / (kChunkSeconds * 1000);
  write_manifest(folder, 1, false);
  for (std::uint32_t i = 1; i <= chunks; ++i) {
    fs::create_directories(records::chunk_dir_path(folder, i));
  }

  // One enrolled voice, so the naming workers run the encoder on their turns.
  std::vector<float> voice(256);
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  double norm = 0;
  for (float& x : voice) {
    x = normal(random);
    norm += x * x;
  }
  for (float& x : voice) x /= static_cast<float>(std::sqrt(norm));

  std::atomic<double> written{0};
  std::atomic<double> taken_system{0};
  std::atomic<double> taken_mic{0};
  std::atomic<std::uint64_t> updates{0};

  live_speakers::LiveNamesModels models = live_speakers::real_live_names_models();
  models.model_dir = [diarizer_models] { return diarizer_models; };
  const live_speakers::LiveNamesTiming names_timing;
  live_speakers::LiveNamesRegistry names(
      names_timing, models,
      [&](const live_speakers::LiveNamesTrack& track,
          std::unique_ptr<live_speakers::LiveAudioSource> source,
          const live_speakers::LiveSpeakersEmitter& emit,
          live_speakers::LiveNamesControl& control) {
        live_speakers::live_names_worker(
            track,
            std::make_unique<CountingSource>(std::move(source),
                                             track.is_mic ? taken_mic : taken_system),
            emit, control, models, names_timing);
      });
  // The worker's counts of its work, read by the sampler while it runs.
  std::mutex work_mutex;
  const live_speakers::LiveDiarizeWork* work = nullptr;
  const auto read_work = [&] {
    std::lock_guard lock(work_mutex);
    return work_of(work);
  };
  live_speakers::LiveDiarizeRegistry diarize(
      {}, [&](const fs::path& at, const std::string& id, live_speakers::LiveDiarizeFlags& flags) {
        struct Published {
          std::mutex& mutex;
          const live_speakers::LiveDiarizeWork*& work;
          ~Published() {
            std::lock_guard lock(mutex);
            work = nullptr;
          }
        } published{work_mutex, work};
        {
          std::lock_guard lock(work_mutex);
          work = &flags.work;
        }
        return live_speakers::live_diarize_thread_main(at, id, flags,
                                                       live_speakers::LiveDiarizeTiming{}.poll);
      });

  // The sampler: CPU per group every 50 ms, the diarization passes, a row
  // every second.
  CpuMeter meter;
  std::mutex figures_mutex;
  std::vector<Row> rows;
  std::vector<Pass> passes;
  std::atomic<bool> sampling{true};
  const Steady::time_point started = Steady::now();
  std::thread sampler([&] {
    std::optional<Pass> current;
    double idle_since = 0;
    double last_cpu = 0;
    Work last_work;
    double next_row = 1.0;
    std::optional<Pass> last_done;
    while (sampling.load()) {
      std::this_thread::sleep_for(kSample);
      const auto cpu = meter.read();
      const double now = seconds_since(started);
      const double audio = written.load();
      const bool busy = cpu[kDiarize] > last_cpu + 1e-4;
      std::lock_guard lock(figures_mutex);
      if (busy) {
        if (!current) {
          current = Pass{now - kSample.count() / 1000.0, now, audio, last_cpu, last_work};
        }
        current->end_wall = now;
        idle_since = now;
      } else if (current && now - idle_since > 0.25) {
        // Idle for more than a few samples: the pass has ended.
        current->cpu_s = cpu[kDiarize] - current->cpu_s;
        const Work done = read_work();
        current->work = {done.read_s - current->work.read_s,
                         done.embedded_s - current->work.embedded_s,
                         done.spans - current->work.spans, done.windows - current->work.windows};
        passes.push_back(*current);
        last_done = current;
        current.reset();
      }
      last_cpu = cpu[kDiarize];
      if (!current) last_work = read_work();
      if (now >= next_row) {
        next_row += 1.0;
        Row row;
        row.wall = now;
        row.written = audio;
        row.lag[0] = last_done ? audio - last_done->written_at_start : audio;
        row.lag[1] = audio - taken_system.load();
        row.lag[2] = audio - taken_mic.load();
        row.cpu = cpu;
        rows.push_back(row);
      }
    }
  });

  live_speakers::LiveNamesStart start;
  start.enabled = true;
  start.session_id = kSession;
  start.folder = folder;
  start.captions_shown = true;
  start.captions_now = [] { return true; };
  start.voices = {{"v-dana", "Dana", voice, false}};
  start.emit = [&updates](const live_speakers::LiveSpeakersUpdate&) { updates += 1; };
  if (options.names) names.start(std::move(start));
  if (options.diarize) diarize.start(kSession, folder);
  std::optional<LiveTranscription> live;
  if (live_choice) live.emplace(folder, *live_choice, written);

  // The writer, paced against the wall clock.
  const Steady::time_point write_start = Steady::now();
  std::uint64_t samples_total = 0;
  for (std::uint32_t c = 1; c <= chunks; ++c) {
    const std::uint32_t length_ms =
        std::min<std::uint32_t>(kChunkSeconds * 1000, total_ms - (c - 1) * kChunkSeconds * 1000);
    const ChunkAudio audio = chunk_audio(c, length_ms);
    if (c > 1) write_manifest(folder, c, false);
    const fs::path dir = records::chunk_dir_path(folder, c);
    auto system = audio::WavFrameWriter::open(dir / "system.wav", kRate);
    auto mic = audio::WavFrameWriter::open(dir / "mic.wav", kRate);
    auto mic_aec = audio::WavFrameWriter::open(dir / "mic_live_aec.wav", kRate);
    if (!system || !mic || !mic_aec) fail("a chunk file did not open");
    const std::size_t frames = audio.system.size() / audio::WavFrameWriter::kFrameSamples;
    for (std::size_t f = 0; f < frames; f += kStepFrames) {
      for (std::size_t k = f; k < std::min(frames, f + kStepFrames); ++k) {
        const std::size_t at = k * audio::WavFrameWriter::kFrameSamples;
        const auto frame = [&](const std::vector<std::int16_t>& track) {
          return std::span<const std::int16_t>(track).subspan(at,
                                                              audio::WavFrameWriter::kFrameSamples);
        };
        if (!system->write_frame(frame(audio.system), 0) ||
            !mic->write_frame(frame(audio.mic), 0) || !mic_aec->write_frame(frame(audio.mic), 0)) {
          fail("a frame was not written");
        }
        if (live) live->send(frame(audio.system), frame(audio.mic), c, at);
        samples_total += audio::WavFrameWriter::kFrameSamples;
      }
      const double audio_s = static_cast<double>(samples_total) / kRate;
      written.store(audio_s);
      std::this_thread::sleep_until(write_start +
                                    std::chrono::duration_cast<Steady::duration>(
                                        std::chrono::duration<double>(audio_s / options.pace)));
    }
    if (!system->close() || !mic->close() || !mic_aec->close()) fail("a chunk did not close");
  }
  write_manifest(folder, chunks, true);
  const double audio_s = written.load();
  const double write_wall = seconds_since(write_start);

  // Stopped: each worker drains what is left.
  const Steady::time_point stopped = Steady::now();
  names.stop(kSession);
  diarize.stop(kSession);
  names.finish(kSession, 600s);
  const double names_drain = seconds_since(stopped);
  auto pass = options.diarize ? diarize.finish(kSession, folder) : std::nullopt;
  const double diarize_drain = seconds_since(stopped);
  const auto thread_names = meter.thread_names();
  std::vector<LiveLine> live_lines;
  std::uint64_t live_dropped = 0;
  std::uint64_t live_errors = 0;
  if (live) {
    live_lines = live->lines();
    live_dropped = live->dropped();
    live->stop();
    live_errors = live->errors();
    live.reset();
  }
  sampling = false;
  sampler.join();
  const auto cpu = meter.read();

  std::lock_guard lock(figures_mutex);
  std::printf("audio %.0f s per track, written in %.1f s wall (pace %.2f), %u chunk(s) of %u s\n",
              audio_s, write_wall, options.pace, chunks, kChunkSeconds);
  std::printf("threads at the end:");
  for (const auto& [name, count] : thread_names) std::printf(" %s×%d", name.c_str(), count);
  std::printf("\n\nRTF (CPU s / audio s):\n");
  double sum = 0;
  for (std::size_t g = 0; g < kGroups; ++g) {
    const double rtf = cpu[g] / audio_s;
    if (g != kOther && g != kLive) sum += rtf;
    std::printf("  %-20s cpu %8.1f s  rtf %.4f\n", kGroupNames[g], cpu[g], rtf);
  }
  std::printf("  %-20s               rtf %.4f\n", "sum of the workers", sum);
  std::printf(
      "  (voiceprint-ort: the onnxruntime threads of the diarization worker's models and\n"
      "   of the naming workers' encoders; the sum counts them)\n");

  // A run without workers has no lag of theirs to give.
  if (options.diarize || options.names) {
    std::printf("\nlag behind the written audio (s), per minute of audio: max / at its end\n");
    std::printf("  minute   diarize         names system    names mic\n");
    const auto whole_minutes = static_cast<int>(std::ceil(audio_s / 60.0 - 1e-9));
    double max_lag[3] = {0, 0, 0};
    std::map<int, std::array<double, 3>> lag_at_end;
    for (int m = 1; m <= whole_minutes; ++m) {
      double top[3] = {0, 0, 0};
      const Row* last = nullptr;
      for (const Row& row : rows) {
        if (row.written <= (m - 1) * 60.0 || row.written > m * 60.0 + 1e-9) continue;
        for (int k = 0; k < 3; ++k) top[k] = std::max(top[k], row.lag[k]);
        last = &row;
      }
      if (last == nullptr) continue;
      for (int k = 0; k < 3; ++k) max_lag[k] = std::max(max_lag[k], top[k]);
      lag_at_end[m] = {last->lag[0], last->lag[1], last->lag[2]};
      std::printf("  %6d   %5.1f / %5.1f   %5.1f / %5.1f   %5.1f / %5.1f\n", m, top[0],
                  last->lag[0], top[1], last->lag[1], top[2], last->lag[2]);
    }
    std::printf("  highest  %5.1f           %5.1f           %5.1f\n", max_lag[0], max_lag[1],
                max_lag[2]);
  }

  // The passes of the first chunk's first and fourth minute; the first pass
  // loads the models and is left out, and so are the passes of a chunk's
  // first 10 s, before its first segmentation window fits, which do no
  // pass's work. What a pass costs follows what it did: the segmentation
  // windows it ran (one a second once a chunk has 10 s) and the spans it
  // embedded, so beside the medians come the work of the minute's passes
  // and the CPU per window of those that embedded nothing.
  struct Minute {
    std::vector<double> wall, cpu, read_s, windows, cpu_per_window;
    double embedded_s = 0;
    std::size_t embedding = 0;
  };
  Minute m1, m4;
  for (std::size_t i = 1; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    Minute* m = p.written_at_start < 60.0                                   ? &m1
                : p.written_at_start >= 180.0 && p.written_at_start < 240.0 ? &m4
                                                                            : nullptr;
    if (m == nullptr || p.work.windows == 0) continue;
    m->wall.push_back(p.end_wall - p.start_wall);
    m->cpu.push_back(p.cpu_s);
    m->read_s.push_back(p.work.read_s);
    m->windows.push_back(static_cast<double>(p.work.windows));
    m->embedded_s += p.work.embedded_s;
    if (p.work.spans > 0) {
      m->embedding += 1;
    } else if (p.work.windows > 0) {
      m->cpu_per_window.push_back(p.cpu_s / static_cast<double>(p.work.windows));
    }
  }
  std::printf("\nlive diarization passes (%zu in all), medians:\n", passes.size());
  for (const auto& [name, m] : {std::pair{"minute 1", &m1}, std::pair{"minute 4", &m4}}) {
    std::printf("  %s of chunk 1: %zu passes, wall %.3f s, cpu %.3f s\n", name, m->wall.size(),
                median(m->wall), median(m->cpu));
    std::printf(
        "    read %.2f s of audio and ran %.0f window(s); %zu of them embedded, %.1f s of "
        "spans in all; cpu per window of those that embedded nothing %.4f s\n",
        median(m->read_s), median(m->windows), m->embedding, m->embedded_s,
        median(m->cpu_per_window));
  }
  std::printf(
      "  minute 4 / minute 1: wall %.2f×, cpu %.2f×; cpu per window without embedding %.2f×\n",
      median(m4.wall) / median(m1.wall), median(m4.cpu) / median(m1.cpu),
      median(m4.cpu_per_window) / median(m1.cpu_per_window));

  std::printf(
      "\nafter the stop: names drained in %.2f s, diarization finished %.2f s after the "
      "stop (%s); %llu live-speakers update(s)\n",
      names_drain, diarize_drain,
      pass ? (std::to_string(pass->system.turns.size()) + " chunk(s) of turns, " +
              std::to_string(pass->embeddings.size()) + " vector(s)")
                 .c_str()
           : "no pass",
      static_cast<unsigned long long>(updates.load()));

  if (options.transcribe) {
    // The lines that came while the recording ran (the stop's last ones
    // wait for no more audio).
    std::printf("\nlive lines' lag (s: audio written when the line came, less its end)%s:\n",
                options.names || options.diarize ? ", with the workers" : ", without workers");
    for (const bool mic : {false, true}) {
      for (const bool final : {false, true}) {
        std::vector<double> lags;
        std::vector<double> first;
        std::vector<double> last;
        for (const LiveLine& line : live_lines) {
          if (line.mic != mic || line.final != final) continue;
          lags.push_back(line.lag_s);
          if (line.written_s <= 60.0) first.push_back(line.lag_s);
          if (line.written_s > audio_s - 60.0) last.push_back(line.lag_s);
        }
        std::printf(
            "  %-6s %-7s %4zu lines: median %5.2f, p90 %5.2f, max %5.2f; "
            "median in the first minute %5.2f, in the last %5.2f\n",
            mic ? "mic" : "system", final ? "final" : "interim", lags.size(), median(lags),
            quantile(lags, 0.9),
            lags.empty() ? std::nan("") : *std::max_element(lags.begin(), lags.end()),
            median(first), median(last));
      }
    }
    std::printf("  frames refused by the pipeline: %llu; error lines: %llu\n",
                static_cast<unsigned long long>(live_dropped),
                static_cast<unsigned long long>(live_errors));
  }
  // A live decode that the pipeline's stop stopped waiting for goes on on a
  // thread of its own; it ends before the process runs its exit handlers,
  // which free what it still reads.
  runtime::join_late_threads(std::chrono::minutes(5));
  if (options.diarize && !pass) return 1;
  return 0;
}
