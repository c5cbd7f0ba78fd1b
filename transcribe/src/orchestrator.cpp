#include "tamsu/transcribe/orchestrator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tamsu/audio/resample.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/energy_gate.hpp"

namespace tamsu::transcribe {
namespace {

namespace fs = std::filesystem;
using records::ChunkTranscript;
using records::Segment;
using records::TrackSource;
using records::TranscriptTrack;

constexpr std::string_view kTarget = "tamsu::transcribe";
constexpr std::uint32_t kEngineRate = 16000;
constexpr std::uint64_t kSecondMs = 1000;
constexpr std::size_t kShortestCutRun = 3;

std::unexpected<OrchestratorError> message_error(std::string text) {
  return std::unexpected(OrchestratorError{OrchestratorError::Kind::Message, std::move(text)});
}

std::optional<fs::path> joined(const fs::path& folder, const std::string& relative,
                               std::uint32_t chunk_index) {
  auto path = records::join_relative_path(folder, relative);
  if (!path) {
    TAMSU_WARN(kTarget, "chunk {}: refused track path: {}", chunk_index, path.error().message);
    return std::nullopt;
  }
  return std::move(*path);
}

// One chunk still to transcribe.
struct ChunkJob {
  std::string mic_relative;
  TranscriptTrack mic_kind = TranscriptTrack::Mic;
  std::string system_relative;
  std::optional<fs::path> mic_path;
  std::optional<fs::path> system_path;
  // The same tracks of the chunks recorded right before and after this one.
  TrackEdges mic_edges;
  TrackEdges system_edges;
  std::size_t position = 0;
  std::uint32_t chunk_index = 0;
};

// Owned by the orchestrator's thread; workers only send outcomes to it.
struct RunState {
  const fs::path& session_folder;
  std::vector<ChunkJob> jobs;
  std::vector<std::optional<TrackOutcome>> outcomes;
  std::vector<std::optional<ChunkTranscript>> results;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  const Progress& progress;
  // The engine's, stamped on every checkpoint.
  std::string provider{};
  std::string model{};
};

void report(RunState& state) {
  if (state.progress) state.progress(state.done, state.total);
}

OrchestratorError session_gone(const fs::path& session_folder) {
  return {OrchestratorError::Kind::Message,
          fmt::format("session folder {} is gone", session_folder.string())};
}

// A failed write costs only the chunk's reuse by a later run; a deleted
// session stops the run, since nothing of it may be written again.
std::expected<void, OrchestratorError> write_checkpoint(
    const fs::path& session_folder, const records::ChunkCheckpoint& checkpoint) {
  auto live = recording::lock_live_session(session_folder);
  if (!live) return std::unexpected(session_gone(session_folder));
  const fs::path folder =
      session_folder / records::chunk_folder_relative(checkpoint.chunk.chunk_index);
  if (auto made = syncsafe::create_dir_all_retrying(folder); !made) {
    TAMSU_WARN(kTarget, "chunk {}: checkpoint write failed: {}", checkpoint.chunk.chunk_index,
               made.error().display());
    return {};
  }
  if (auto written = records::write_chunk_checkpoint(session_folder, checkpoint); !written) {
    TAMSU_WARN(kTarget, "chunk {}: checkpoint write failed: {}", checkpoint.chunk.chunk_index,
               written.error().display());
  }
  return {};
}

// Keeps a track's outcome until its chunk's other track is in, then
// completes the chunk: its checkpoint, its result, progress.
std::expected<void, OrchestratorError> collect_track_outcome(RunState& state, std::size_t j,
                                                             TrackOutcome outcome) {
  state.outcomes[j] = std::move(outcome);
  const std::size_t k = j / 2;
  if (!state.outcomes[2 * k] || !state.outcomes[2 * k + 1]) return {};
  TrackOutcome mic = std::move(*state.outcomes[2 * k]);
  TrackOutcome system = std::move(*state.outcomes[2 * k + 1]);
  state.outcomes[2 * k].reset();
  state.outcomes[2 * k + 1].reset();
  const ChunkJob& job = state.jobs[k];

  records::ChunkCheckpoint checkpoint;
  checkpoint.chunk.chunk_index = job.chunk_index;
  checkpoint.chunk.tracks.push_back({job.mic_kind, job.mic_relative, std::move(mic.segments)});
  checkpoint.chunk.tracks.push_back(
      {TranscriptTrack::System, job.system_relative, std::move(system.segments)});
  checkpoint.sources = {std::move(mic.source), std::move(system.source)};
  checkpoint.provider = state.provider;
  checkpoint.model = state.model;
  if (auto written = write_checkpoint(state.session_folder, checkpoint); !written) return written;
  state.results[job.position] = std::move(checkpoint.chunk);
  ++state.done;
  report(state);
  return {};
}

std::expected<TrackOutcome, OrchestratorError> run_job(const EngineContext& context,
                                                       const ChunkJob& job, std::size_t j) {
  const bool mic = j % 2 == 0;
  try {
    return transcribe_chunk_track(
        context, job.chunk_index, mic ? "mic" : "system", mic ? job.mic_path : job.system_path,
        mic ? job.mic_relative : job.system_relative, mic ? job.mic_edges : job.system_edges);
  } catch (const std::exception& e) {
    return message_error(fmt::format("transcription fault: {}", e.what()));
  } catch (...) {
    return message_error("transcription fault: unknown exception");
  }
}

void log_failure(const ChunkJob& job, std::size_t j, const OrchestratorError& error) {
  TAMSU_WARN(kTarget, "chunk {}: {} track failed: {}", job.chunk_index,
             j % 2 == 0 ? "mic" : "system", error.display());
}

struct WorkerMessage {
  std::size_t job = 0;
  std::expected<TrackOutcome, OrchestratorError> outcome;
};

OrchestratorError cancelled() {
  return {OrchestratorError::Kind::Message, kTranscriptionCancelled};
}

std::expected<void, OrchestratorError> run_on_this_thread(
    RunState& state, const EngineContext& context, const runtime::CancellationToken& cancel) {
  for (std::size_t j = 0; j < 2 * state.jobs.size(); ++j) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled());
    auto outcome = run_job(context, state.jobs[j / 2], j);
    // A track the engine stopped at the token did not fail.
    if (!outcome && cancel.is_cancelled()) return std::unexpected(cancelled());
    if (!outcome) {
      log_failure(state.jobs[j / 2], j, outcome.error());
      return std::unexpected(std::move(outcome.error()));
    }
    if (auto collected = collect_track_outcome(state, j, std::move(*outcome)); !collected)
      return collected;
  }
  return {};
}

std::expected<void, OrchestratorError> run_on_workers(RunState& state, const EngineContext& context,
                                                      std::size_t workers,
                                                      const runtime::CancellationToken& cancel) {
  auto [sender, receiver] = runtime::unbounded_channel<WorkerMessage>();
  std::atomic<std::size_t> next_job = 0;
  std::atomic<bool> stop = false;
  const std::size_t total_jobs = 2 * state.jobs.size();
  const std::vector<ChunkJob>& jobs = state.jobs;

  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::optional<OrchestratorError> failure;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&, w, out = sender] {
        runtime::set_current_thread_name(fmt::format("tamsu-transcribe-{}", w));
        runtime::enter_background_priority();
        for (;;) {
          if (stop.load() || cancel.is_cancelled()) break;
          const std::size_t j = next_job.fetch_add(1);
          if (j >= total_jobs) break;
          if (!out.try_send(WorkerMessage{j, run_job(context, jobs[j / 2], j)})) break;
        }
      });
    } catch (const std::system_error& e) {
      // The workers already started still take every job.
      failure = OrchestratorError{OrchestratorError::Kind::Message,
                                  fmt::format("start a transcription worker: {}", e.what())};
      break;
    }
  }
  sender.reset();
  if (threads.empty()) return std::unexpected(std::move(*failure));
  failure.reset();
  bool session_deleted = false;

  for (;;) {
    auto message = receiver.recv_timeout(std::chrono::seconds(1));
    if (!message) {
      if (message.error().kind == runtime::ErrorKind::timeout) continue;
      break;
    }
    if (message->outcome) {
      // Finished chunks are still checkpointed after a track failed, for a
      // resumed run; never once the session is gone.
      if (session_deleted) continue;
      auto collected = collect_track_outcome(state, message->job, std::move(*message->outcome));
      if (collected) continue;
      stop.store(true);
      session_deleted = true;
      failure = std::move(collected.error());
      continue;
    }
    stop.store(true);
    if (cancel.is_cancelled()) {
      if (!failure) failure = cancelled();
      continue;
    }
    log_failure(state.jobs[message->job / 2], message->job, message->outcome.error());
    if (!failure) failure = std::move(message->outcome.error());
  }
  for (std::thread& thread : threads) thread.join();
  if (failure) return std::unexpected(std::move(*failure));
  // Workers that saw the token left jobs unclaimed.
  if (cancel.is_cancelled() && state.done < state.total) return std::unexpected(cancelled());
  return {};
}

// A source matches only with the same file, size and samples: a rewritten
// track must not reuse words transcribed from the old one. Nor may the
// words of another model (the user chose a new one since) be taken for
// this one's.
bool checkpoint_still_fits(const records::ChunkCheckpoint& checkpoint, const ChunkJob& job,
                           const RunState& state) {
  if (checkpoint.chunk.chunk_index != job.chunk_index) return false;
  if (checkpoint.provider != state.provider || checkpoint.model != state.model) return false;
  if (checkpoint.chunk.tracks.size() != 2 || checkpoint.sources.size() != 2) return false;
  return checkpoint.sources[0] == current_track_source(job.mic_path, job.mic_relative) &&
         checkpoint.sources[1] == current_track_source(job.system_path, job.system_relative);
}

float as_float(std::int16_t sample) { return static_cast<float>(sample) / 32768.0F; }
float as_float(float sample) { return sample; }

// Gives back a vector's memory (assigning `{}` keeps it).
template <typename Sample>
void release(std::vector<Sample>& samples) {
  std::vector<Sample>().swap(samples);
}

// A track of one lane of 16-bit samples read again, as the floats the engine
// takes (each sample ÷ 32768, as `engine_input` makes them), and held to the
// `count` samples the first read gave: a file that changed between the two
// reads is an error, not a transcript of other audio.
std::expected<std::vector<float>, std::string> whole_track_floats(const fs::path& path,
                                                                  std::size_t count) {
  auto track = audio::load_wav_track(path);
  if (!track) return std::unexpected(track.error().to_string());
  if (track->samples.size() != count) {
    return std::unexpected(fmt::format("wav {}: changed while read ({} samples, then {})",
                                       path.string(), count, track->samples.size()));
  }
  return std::move(track->samples);
}

// The samples of the kept spans (all of them without spans) as the engine
// takes them, made in one vector of their own length.
template <typename Sample>
std::vector<float> engine_input(const std::vector<Sample>& samples,
                                const std::vector<KeptSpan>& spans) {
  const auto bounds = [&](const KeptSpan& span) {
    const std::size_t from = std::min<std::size_t>(span.track_ms * 16, samples.size());
    const std::size_t to =
        std::min<std::size_t>((span.track_ms + span.length_ms) * 16, samples.size());
    return std::pair{from, std::max(from, to)};
  };
  std::size_t length = spans.empty() ? samples.size() : 0;
  for (const KeptSpan& span : spans) {
    const auto [from, to] = bounds(span);
    length += to - from;
  }
  std::vector<float> out;
  out.reserve(length);
  const auto add = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out.push_back(as_float(samples[i]));
  };
  if (spans.empty()) add(0, samples.size());
  for (const KeptSpan& span : spans) {
    const auto [from, to] = bounds(span);
    add(from, to);
  }
  return out;
}

// Splits are looked for a second at most on each side of an edge, in 20 ms
// steps, and never past the middle of either chunk, so that the two edges
// of a short chunk keep their order.
constexpr std::int64_t kSplitStep = 320;
constexpr std::int64_t kSplitReach = kEngineRate;
// 1 dB in energy.
constexpr double kSplitTolerance = 1.2589;

// `count` samples of a 16 kHz session track from `from` on; none when they
// cannot all be read.
std::optional<std::vector<float>> edge_read(const fs::path& path, std::uint64_t from,
                                            std::uint64_t count) {
  std::vector<float> samples;
  auto read = audio::read_session_wav_samples(path, from, count, samples);
  if (!read || *read != count) {
    TAMSU_DEBUG(kTarget, "edge of {} not read: {}", path.string(),
                read ? fmt::format("{} of {} samples", *read, count) : read.error().display());
    return std::nullopt;
  }
  return samples;
}

// Where the audio across an edge is split between the chunks on its two
// sides; the chunks before and after it each work this out alike from the
// same two files.
struct EdgeSplit {
  // From the edge, in samples (whole 20 ms frames): before it, the end of
  // the chunk before is heard with the chunk after; after it, the other way.
  std::int64_t offset = 0;
  // The audio between the edge and the split, on the side it lies.
  std::vector<float> moved;
};

std::optional<EdgeSplit> split_edge(const fs::path& before, const fs::path& after) {
  const std::optional<std::uint64_t> before_frames = audio::session_wav_frames(before);
  const std::optional<std::uint64_t> after_frames = audio::session_wav_frames(after);
  if (!before_frames || !after_frames) return std::nullopt;
  const std::int64_t reach =
      std::min<std::int64_t>({kSplitReach, static_cast<std::int64_t>(*before_frames / 2),
                              static_cast<std::int64_t>(*after_frames / 2)}) /
      kSplitStep * kSplitStep;
  if (reach == 0) return EdgeSplit{};
  const auto n = static_cast<std::uint64_t>(reach);
  auto tail = edge_read(before, *before_frames - n, n);
  if (!tail) return std::nullopt;
  auto head = edge_read(after, 0, n);
  if (!head) return std::nullopt;
  std::vector<float> around = std::move(*tail);
  around.insert(around.end(), head->begin(), head->end());
  // The quietest 20 ms about a split point; of those within 1 dB of it,
  // the one nearest the edge (after it before before it): steady sound, a
  // tone or a hum, keeps the edge where it is.
  // Every split point's 20 ms lies whole in what was read.
  const auto energy = [&](std::int64_t at) {
    double sum = 0.0;
    for (std::int64_t i = at - kSplitStep / 2; i < at + kSplitStep / 2; ++i) {
      const double v = around[static_cast<std::size_t>(i)];
      sum += v * v;
    }
    return sum;
  };
  std::vector<std::pair<std::int64_t, double>> candidates = {{0, energy(reach)}};
  for (std::int64_t step = kSplitStep; step < reach; step += kSplitStep) {
    for (const std::int64_t offset : {step, -step})
      candidates.emplace_back(offset, energy(reach + offset));
  }
  double quietest = std::numeric_limits<double>::infinity();
  for (const auto& [offset, e] : candidates) quietest = std::min(quietest, e);
  std::int64_t best = 0;
  for (const auto& [offset, e] : candidates) {
    if (e <= quietest * kSplitTolerance) {
      best = offset;
      break;
    }
  }
  EdgeSplit split;
  split.offset = best;
  if (best > 0) split.moved.assign(head->begin(), head->begin() + best);
  if (best < 0) split.moved.assign(around.begin() + (reach + best), around.begin() + reach);
  return split;
}

std::int16_t as_sample(float value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value * 32768.0F), -32768L, 32767L));
}

// The chunk's own samples, their edges moved to the splits with the chunks
// beside it; how far the start moved (ms, later is positive). A split
// that cannot be worked out leaves its edge where the file has it.
std::int64_t move_edges_to_splits(std::vector<std::int16_t>& samples, const fs::path& own,
                                  const TrackEdges& edges) {
  std::int64_t start_moved = 0;
  if (edges.after && syncsafe::is_regular(*edges.after)) {
    if (auto split = split_edge(own, *edges.after)) {
      if (split->offset < 0) {
        samples.resize(samples.size() -
                       std::min(samples.size(), static_cast<std::size_t>(-split->offset)));
      } else {
        std::ranges::transform(split->moved, std::back_inserter(samples), as_sample);
      }
    }
  }
  if (edges.before && syncsafe::is_regular(*edges.before)) {
    if (auto split = split_edge(*edges.before, own)) {
      const auto count = static_cast<std::size_t>(std::abs(split->offset));
      if (split->offset > 0) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(count, samples.size())));
      } else if (split->offset < 0) {
        std::vector<std::int16_t> lead(count);
        std::transform(split->moved.begin(), split->moved.end(), lead.begin(), as_sample);
        samples.insert(samples.begin(), lead.begin(), lead.end());
      }
      start_moved = split->offset / 16;
    }
  }
  return start_moved;
}

std::uint32_t to_ms32(std::uint64_t ms) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
}

// Input time to track time; an end time on a span's end stays in that span.
std::uint64_t map_time(std::uint64_t t, const std::vector<KeptSpan>& spans, bool is_end) {
  for (const KeptSpan& span : spans) {
    const std::uint64_t end = span.input_ms + span.length_ms;
    const bool inside = is_end ? (t > span.input_ms && t <= end) || (t == span.input_ms)
                               : t >= span.input_ms && t < end;
    if (inside) return span.track_ms + (t - span.input_ms);
  }
  const KeptSpan& last = spans.back();
  return last.track_ms + last.length_ms + (t - std::min(t, last.input_ms + last.length_ms));
}

// Rotation stamps a chunk's close and the next one's open within the same
// second or so of each other.
constexpr std::int64_t kRotationSeconds = 2;

bool goes_on_from(const records::ChunkRef& before, const records::ChunkRef& after,
                  const std::vector<std::uint32_t>& segment_first_chunks) {
  if (after.index != before.index + 1 || !before.ended_at_unix_seconds) return false;
  if (std::ranges::find(segment_first_chunks, after.index) != segment_first_chunks.end())
    return false;
  const std::int64_t gap = after.started_at_unix_seconds - *before.ended_at_unix_seconds;
  return gap >= -kRotationSeconds && gap <= kRotationSeconds;
}

}  // namespace

std::string OrchestratorError::display() const {
  if (kind == Kind::JsonDecode) return fmt::format("response decode error: {}", message);
  return message;
}

std::vector<KeptSpan> speech_spans(const std::vector<bool>& active_seconds,
                                   std::uint64_t duration_ms) {
  const std::size_t n = active_seconds.size();
  std::vector<bool> keep(n, true);
  for (std::size_t i = 0; i < n;) {
    if (active_seconds[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !active_seconds[j]) ++j;
    if (j - i >= kShortestCutRun) {
      const std::size_t from = i > 0 ? i + 1 : i;
      const std::size_t to = j < n ? j - 1 : j;
      for (std::size_t k = from; k < to; ++k) keep[k] = false;
    }
    i = j;
  }
  std::vector<KeptSpan> spans;
  std::uint64_t input = 0;
  for (std::size_t i = 0; i < n;) {
    if (!keep[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && keep[j]) ++j;
    const std::uint64_t start = i * kSecondMs;
    const std::uint64_t end = std::min<std::uint64_t>(j * kSecondMs, duration_ms);
    if (end > start) {
      spans.push_back({start, input, end - start});
      input += end - start;
    }
    i = j;
  }
  return spans;
}

void map_to_track_time(std::vector<Segment>& segments, const std::vector<KeptSpan>& spans) {
  if (spans.empty()) return;
  for (Segment& segment : segments) {
    segment.start_ms = to_ms32(map_time(segment.start_ms, spans, false));
    segment.end_ms = to_ms32(map_time(segment.end_ms, spans, true));
    for (records::Word& word : segment.words) {
      word.start_ms = to_ms32(map_time(word.start_ms, spans, false));
      word.end_ms = to_ms32(map_time(word.end_ms, spans, true));
    }
  }
}

void place_on_own_time(std::vector<Segment>& segments, std::int64_t start_moved_ms,
                       std::uint64_t own_ms) {
  const auto own_time = [&](std::uint32_t t) {
    const std::int64_t moved = std::int64_t{t} + start_moved_ms;
    return to_ms32(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(moved, 0)), own_ms));
  };
  for (Segment& segment : segments) {
    segment.start_ms = own_time(segment.start_ms);
    segment.end_ms = own_time(segment.end_ms);
    for (records::Word& word : segment.words) {
      word.start_ms = own_time(word.start_ms);
      word.end_ms = own_time(word.end_ms);
    }
  }
}

TrackSource current_track_source(const std::optional<fs::path>& wav, const std::string& relative) {
  TrackSource source{relative, std::nullopt, std::nullopt};
  if (!wav || !syncsafe::is_regular(*wav)) return source;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*wav, ec);
  if (ec) return source;
  auto frames = sealfile::read_wav_header(*wav);
  if (!frames) return source;
  source.bytes = size;
  source.samples = *frames;
  return source;
}

std::expected<TrackOutcome, OrchestratorError> transcribe_chunk_track(
    const EngineContext& context, std::uint32_t chunk_index, std::string_view track_name,
    const std::optional<fs::path>& wav, const std::string& relative, const TrackEdges& edges) {
  TrackOutcome outcome;
  outcome.source = TrackSource{relative, std::nullopt, std::nullopt};
  if (!wav || !syncsafe::is_regular(*wav)) {
    TAMSU_INFO(kTarget, "chunk {}: skipping {} \u2014 {} not on disk", chunk_index, track_name,
               wav ? wav->string() : relative);
    return outcome;
  }
  const fs::path& path = *wav;
  bool one_lane_16bit = false;
  {
    auto stream = sealfile::WavStream::open(path);
    std::expected<sealfile::WavHeader, std::string> header =
        stream ? sealfile::read_wav_stream_header(*stream)
               : std::expected<sealfile::WavHeader, std::string>(
                     std::unexpected(stream.error().display()));
    if (!header) {
      TAMSU_WARN(kTarget, "chunk {}: skipping unreadable {} track: {}", chunk_index, track_name,
                 header.error());
      return outcome;
    }
    one_lane_16bit = !header->is_float && header->bytes_per_sample == 2 && header->channels == 1;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) {
      outcome.source.bytes = size;
      outcome.source.samples = header->frames;
    }
  }
  TAMSU_INFO(kTarget, "transcribing chunk {} {} ({})", chunk_index, track_name, path.string());

  auto track = audio::read_wav_samples(path);
  if (!track) return message_error(track.error().to_string());
  const std::uint64_t own_ms = transcript::track_duration_ms(*track);
  // The recorder's rotation cuts on time, inside a word as often as not;
  // each chunk is heard from the split with the one before it to the split
  // with the one after it, so that a word across an edge is heard whole,
  // once. Only tracks at the rate every recording has.
  std::int64_t start_moved_ms = 0;
  const bool moved_edges = track->sample_rate == kEngineRate && (edges.before || edges.after);
  if (moved_edges) start_moved_ms = move_edges_to_splits(track->samples, path, edges);
  const std::vector<bool> active = transcript::window_activity_mask(*track, true, 0.0F);
  if (std::ranges::none_of(active, [](bool a) { return a; })) {
    TAMSU_INFO(kTarget, "skipping silent {} (RMS < {} dBFS)", path.string(), -65);
    return outcome;
  }
  const std::uint64_t duration_ms = transcript::track_duration_ms(*track);
  std::vector<KeptSpan> spans;
  if (context.cut_silence) spans = speech_spans(active, duration_ms);
  const bool cut = spans.size() > 1 || (spans.size() == 1 && spans[0].length_ms < duration_ms);
  if (!cut) spans.clear();
  // At 16 kHz only what the engine is given is made floats, straight from
  // the track's samples. A whole track goes as floats from the file itself
  // (below), its 16-bit samples let go first, so that it is never held in
  // both forms: an hour is 115 MB of samples and 230 MB of floats.
  const std::uint32_t rate = track->sample_rate;
  const std::size_t first_count = track->samples.size();
  std::vector<float> input;
  // The file read again holds its own edges, not the moved ones.
  if (rate == kEngineRate && (cut || !one_lane_16bit || moved_edges)) {
    input = engine_input(track->samples, spans);
    release(track->samples);
  } else {
    if (rate != kEngineRate) {
      // One track recorded at another rate would otherwise fail the whole
      // session; the engines all take 16 kHz.
      TAMSU_WARN(kTarget, "chunk {}: {} track is {} Hz; resampled to 16 kHz", chunk_index,
                 track_name, rate);
    }
    std::vector<float> samples;
    if (one_lane_16bit) {
      release(track->samples);
      auto again = whole_track_floats(path, first_count);
      if (!again) return message_error(again.error());
      samples = std::move(*again);
    } else {
      samples = engine_input(track->samples, {});
      release(track->samples);
    }
    if (rate == kEngineRate) {
      input = std::move(samples);
    } else {
      auto converted = audio::resample_signal(samples, rate, kEngineRate);
      if (!converted)
        return message_error(fmt::format("wav {}: {}", path.string(), converted.error()));
      release(samples);
      input = spans.empty() ? std::move(*converted) : engine_input(*converted, spans);
    }
  }
  auto segments = context.engine.transcribe(input, context.language, context.cancel);
  if (!segments) return message_error(segments.error().message);
  if (cut) map_to_track_time(*segments, spans);
  if (moved_edges) place_on_own_time(*segments, start_moved_ms, own_ms);
  outcome.segments = std::move(*segments);
  return outcome;
}

std::expected<records::SessionTranscript, OrchestratorError> orchestrate_transcription(
    const OrchestrateRequest& request) {
  auto manifest = records::read_manifest_ref(request.manifest_text);
  if (!manifest) {
    return std::unexpected(
        OrchestratorError{OrchestratorError::Kind::JsonDecode, manifest.error().message});
  }
  RunState state{request.session_folder,
                 {},
                 {},
                 {},
                 0,
                 manifest->chunks.size(),
                 request.progress,
                 std::string(request.engine.provider()),
                 std::string(request.engine.model())};
  state.results.resize(manifest->chunks.size());

  std::vector<ChunkJob> planned;
  planned.reserve(manifest->chunks.size());
  for (std::size_t p = 0; p < manifest->chunks.size(); ++p) {
    const records::ChunkRef& chunk = manifest->chunks[p];
    ChunkJob& job = planned.emplace_back();
    job.position = p;
    job.chunk_index = chunk.index;
    job.mic_relative = chunk.mic_wav_relative;
    if (chunk.mic_aec_wav_relative) {
      auto aec = records::join_relative_path(request.session_folder, *chunk.mic_aec_wav_relative);
      if (aec && syncsafe::is_regular(*aec)) {
        job.mic_relative = *chunk.mic_aec_wav_relative;
        job.mic_kind = TranscriptTrack::MicAec;
      } else {
        TAMSU_WARN(kTarget, "chunk {}: mic_aec missing ({}); falling back to raw mic.wav",
                   chunk.index, aec ? aec->string() : *chunk.mic_aec_wav_relative);
      }
    }
    job.mic_path = joined(request.session_folder, job.mic_relative, chunk.index);
    job.system_relative = chunk.system_wav_relative;
    job.system_path = joined(request.session_folder, job.system_relative, chunk.index);
  }
  // The recorder rotates chunks without losing a sample between them and
  // opens the next as it closes one; a pause starts a recording segment,
  // whose first chunk goes on from none.
  for (std::size_t p = 1; p < planned.size(); ++p) {
    ChunkJob& before = planned[p - 1];
    ChunkJob& after = planned[p];
    if (!goes_on_from(manifest->chunks[p - 1], manifest->chunks[p], manifest->segment_first_chunks))
      continue;
    before.mic_edges.after = after.mic_path;
    before.system_edges.after = after.system_path;
    after.mic_edges.before = before.mic_path;
    after.system_edges.before = before.system_path;
  }

  for (ChunkJob& job : planned) {
    if (request.resume) {
      auto checkpoint = records::read_chunk_checkpoint(request.session_folder, job.chunk_index);
      if (checkpoint && checkpoint_still_fits(*checkpoint, job, state)) {
        TAMSU_INFO(kTarget, "chunk {}: resumed from checkpoint", job.chunk_index);
        state.results[job.position] = std::move(checkpoint->chunk);
        ++state.done;
        report(state);
        continue;
      }
    }
    state.jobs.push_back(std::move(job));
  }
  state.outcomes.resize(2 * state.jobs.size());

  const EngineContext context{request.engine, request.language, request.cut_silence,
                              request.cancel};
  const std::size_t parallel = request.engine.max_parallel_tracks();
  const std::size_t workers = std::min(parallel, std::max<std::size_t>(2 * state.jobs.size(), 1));
  auto ran = parallel == 0 || workers == 1
                 ? run_on_this_thread(state, context, request.cancel)
                 : run_on_workers(state, context, workers, request.cancel);
  if (!ran) return std::unexpected(std::move(ran.error()));

  records::SessionTranscript transcript;
  transcript.session_id = manifest->session_id;
  transcript.provider = std::string(request.engine.provider());
  transcript.model = std::string(request.engine.model());
  transcript.transcribed_at_unix_seconds =
      static_cast<std::int64_t>(common::unix_now_secs(request.clock));
  for (auto& chunk : state.results) {
    if (chunk) transcript.chunks.push_back(std::move(*chunk));
  }
  return transcript;
}

}  // namespace tamsu::transcribe
