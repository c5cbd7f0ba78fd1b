#include "tamsu/recording/recorder.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include "recorder_steps.hpp"
#include "session_files.hpp"
#include "supervisor_hooks.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/heartbeat.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

constexpr std::string_view kTarget = "recording::recorder";

// Queues a command for the capture loop; "control channel closed" once the
// loop has gone.
std::expected<void, audio::AudioError> tell_capture(const audio::CaptureCommandSender& commands,
                                                    audio::CaptureCommand::Variant command) {
  return audio::send_capture_command(commands, audio::CaptureCommand{std::move(command)});
}

// How long the supervisor's rebuild waits for the capture to say how it
// went: the capture thread builds a stream in milliseconds, also when the
// server does not answer.
constexpr auto kRebuildAnswerLimit = std::chrono::seconds(2);

// Sends a rebuild (SwitchMic, ReopenSystem) whose `rebuilt` is set here:
// whether the capture built the stream again. Not queued, not answered in
// time or answered with a failure, it did not.
template <class Rebuild>
bool rebuild_in_capture(const audio::CaptureCommandSender& commands, Rebuild rebuild) {
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<bool>();
  rebuild.rebuilt = std::move(answer_tx);
  if (!tell_capture(commands, std::move(rebuild))) return false;
  auto answer = answer_rx.recv_timeout(kRebuildAnswerLimit);
  return answer && *answer;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::uint64_t switched_at_ms(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) {
  if (now < start) return 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

// Waits up to `limit` for the capture thread to end and joins it; a thread
// still running then goes to the late joiner with one warning, so no owner
// blocks for good on a loop stuck in the sound server. Whether it ended.
bool join_capture_within(std::thread& thread, CaptureExit& exit, std::chrono::milliseconds limit) {
  if (!thread.joinable()) return true;
  bool ended = false;
  {
    std::unique_lock lock(exit.mutex);
    ended = exit.changed.wait_for(lock, limit, [&] { return exit.ended; });
  }
  if (ended) {
    thread.join();
    return true;
  }
  TAMSU_WARN(kTarget, "capture thread did not end within {}ms; joined once it ends", limit.count());
  runtime::join_when_ended(std::move(thread));
  return false;
}

class RecordOnlyPipeline final : public LivePipeline {
 public:
  void stop() override {}
  void shutdown() override {}
};

}  // namespace

std::string_view aec_override_name(AecOverride value) {
  switch (value) {
    case AecOverride::Auto:
      return "Auto";
    case AecOverride::Always:
      return "Always";
    case AecOverride::Never:
      return "Never";
  }
  return "Auto";
}

std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError> start_record_only_pipeline(
    LivePipelineConfig config) {
  TAMSU_INFO(kTarget, "live pipeline: start called, mode={}", config.engines ? "Realtime" : "Off");
  return std::make_unique<RecordOnlyPipeline>();
}

std::shared_ptr<OutputReroute> new_output_reroute(std::unique_ptr<RerouteRequest> request,
                                                  std::string_view mic_source) {
  auto state = std::make_shared<OutputReroute>();
  if (request) {
    if (auto swept = request->sweep(mic_source)) state->snapshot = std::move(*swept);
  }
  state->request = std::move(request);
  return state;
}

CaptureHandle::~CaptureHandle() {
  if (commands.queue()) (void)tell_capture(commands, audio::CaptureCommand::Stop{});
  if (exit) (void)join_capture_within(thread, *exit, stop_limit);
}

void HeartbeatThread::join() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

Recorder::~Recorder() {
  // The supervisor goes before capture, as in a stop: it must not rebuild
  // a stream or switch a microphone of a capture that is stopping. The
  // device events it acts on go with it.
  topology_subscription_.reset();
  supervisor_.reset();
  capture_.reset();
  heartbeat_thread_.reset();
  sleep_inhibitor_.reset();
  if (live_pipeline_) live_pipeline_->shutdown();
  live_pipeline_.reset();
  live_events_.reset();
  mic_tap_.reset();
  system_tap_.reset();
  mic_change_tx_.reset();
  proc_sampler_.reset();
  output_reroute_.reset();
}

bool Recorder::mic_voice_processed() const noexcept {
  return capture_ && capture_->mic_voice_processed && capture_->mic_voice_processed->load();
}

bool Recorder::mic_muted() const noexcept { return shared_->mic_muted.load(); }

bool Recorder::take_system_heard() noexcept {
  return system_counters_ && system_counters_->heard.exchange(false);
}

std::optional<runtime::Receiver<LiveEvent>> Recorder::take_live_events() noexcept {
  std::optional<runtime::Receiver<LiveEvent>> events = std::move(live_events_);
  live_events_.reset();
  return events;
}

// ---- chunks ----------------------------------------------------------------

Result<bool> update_recorder_manifest(Recorder& recorder, const ManifestChange& change) {
  const std::optional<records::ChunkManifest> pending = recorder.pending_chunk_;
  auto updated = update_session_manifest(recorder.handle_, [&](records::SessionManifest& manifest) {
    if (pending && std::none_of(manifest.chunks.begin(), manifest.chunks.end(),
                                [&](const auto& c) { return c.index == pending->index; })) {
      manifest.chunks.push_back(*pending);
    }
    change(manifest);
  });
  if (updated) recorder.pending_chunk_.reset();
  return updated;
}

std::uint32_t next_chunk_index(const records::SessionManifest& manifest) {
  std::uint32_t largest = 0;
  for (const auto& chunk : manifest.chunks) largest = std::max(largest, chunk.index);
  if (manifest.chunks.empty()) return 1;
  return largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
}

Result<RecorderSteps::PreparedChunk> RecorderSteps::prepare_chunk(Recorder& recorder) {
  const std::uint32_t index = next_chunk_index(recorder.handle_.manifest);
  const auto dir = records::chunk_dir_path(recorder.handle_.session_dir, index);
  std::vector<std::uint32_t> indexes;
  for (const auto& chunk : recorder.handle_.manifest.chunks) indexes.push_back(chunk.index);
  // Moves past a folder already on disk: it may hold audio of an entry the
  // manifest lost.
  syncsafe::NextChunkRequest request{.chunk_indexes = indexes, .chunk_dir = [&](std::uint32_t i) {
                                       return records::chunk_dir_path(recorder.handle_.session_dir,
                                                                      i);
                                     }};
  auto made = syncsafe::create_next_chunk_dir(request);
  if (!made) return std::unexpected(RecordingError::io(dir, made.error()));
  return PreparedChunk{
      OpenedChunk{made->index, record_secs_now(*recorder.clock_), recorder.clock_->monotonic_now()},
      made->dir / "mic.wav", made->dir / "system.wav"};
}

// Makes the next chunk's folder and switches capture to its files.
Result<RecorderSteps::OpenedChunk> RecorderSteps::open_capture_chunk(Recorder& recorder) {
  auto prepared = prepare_chunk(recorder);
  if (!prepared) return std::unexpected(prepared.error());
  if (!recorder.capture_) return std::unexpected(RecordingError::worker_died());
  if (auto opened =
          audio::request_open_chunk(recorder.capture_->commands, prepared->chunk.index,
                                    prepared->mic_path, prepared->system_path, kOpenChunkLimit);
      !opened) {
    return std::unexpected(RecordingError::audio_engine(opened.error()));
  }
  return prepared->chunk;
}

// Enters the chunk capture has just opened into the manifest.
Result<void> RecorderSteps::record_opened_chunk(Recorder& recorder, const OpenedChunk& opened) {
  const std::uint32_t chunk_index = opened.index;
  const std::int64_t started = opened.started;
  recorder.open_chunk_started_at_ = started;
  recorder.open_chunk_since_ = opened.since;
  const bool voice_processed = recorder.capture_->mic_voice_processed->load();
  records::ChunkManifest entry;
  entry.index = chunk_index;
  entry.started_at_unix_seconds = started;
  entry.mic_wav_relative = fmt::format("chunks/{:04}/{}", chunk_index, "mic.wav");
  entry.system_wav_relative = fmt::format("chunks/{:04}/{}", chunk_index, "system.wav");
  entry.mic_voice_processed = voice_processed;
  // When this append fails the chunk stays open here and in capture; the
  // entry waits in `pending_chunk` and goes in with the next update.
  recorder.pending_chunk_ = entry;
  auto updated = update_recorder_manifest(recorder, [](records::SessionManifest&) {});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<void> open_next_chunk(Recorder& recorder) {
  auto opened = RecorderSteps::open_capture_chunk(recorder);
  if (!opened) return std::unexpected(opened.error());
  return RecorderSteps::record_opened_chunk(recorder, *opened);
}

Result<void> close_open_chunk(Recorder& recorder) {
  return RecorderSteps::close_chunk_entry(recorder, true);
}

Result<void> RecorderSteps::close_chunk_entry(Recorder& recorder, bool files_finished) {
  const std::int64_t ended = record_secs_now(*recorder.clock_);
  const records::ChunkManifest* last = recorder.pending_chunk_ ? &*recorder.pending_chunk_
                                       : recorder.handle_.manifest.chunks.empty()
                                           ? nullptr
                                           : &recorder.handle_.manifest.chunks.back();
  // Capture's own totals once it has let go of the chunk's files: exact,
  // where the files on disk may still lack what capture held (a sealed
  // track's last partial segment above all).
  audio::ClosedTrackChunk mic = recorder.mic_counters_->closed();
  audio::ClosedTrackChunk sys = recorder.system_counters_->closed();
  const bool closed_by_capture =
      last != nullptr && mic.chunk_index == last->index && sys.chunk_index == last->index;
  if (!closed_by_capture) {
    // Capture has not let go of the files (their disk does not answer):
    // what they hold so far, as capture counts it, with no file read that
    // the same disk could hold up.
    const auto live = [](const TrackChunkCounters& counters) {
      return audio::ClosedTrackChunk{0,
                                     counters.first_stamp_ns.load(),
                                     counters.samples.load(),
                                     counters.zero_samples.load(),
                                     counters.longest_zero_run.load(),
                                     counters.file_samples.load()};
    };
    mic = live(*recorder.mic_counters_);
    sys = live(*recorder.system_counters_);
  }
  const std::uint64_t mic_host = mic.first_stamp_ns;
  const std::uint64_t mic_samples = mic.samples;
  const std::uint64_t mic_zero = mic.zero_samples;
  const std::uint64_t mic_run = mic.longest_zero_run;
  const std::uint64_t sys_host = sys.first_stamp_ns;
  const std::uint64_t sys_samples = sys.samples;
  // What the files hold, never more: frames a full disk refused are not in
  // them.
  const std::uint64_t audio_samples = std::max(mic.file_samples, sys.file_samples);
  const std::uint64_t rate =
      recorder.handle_.manifest.sample_rate == 0 ? 1 : recorder.handle_.manifest.sample_rate;
  const std::uint64_t duration = (audio_samples + rate / 2) / rate;
  if (mic_samples != 0 && saturating_mul(mic_zero, 10) > saturating_mul(mic_samples, 9)) {
    TAMSU_WARN(kTarget,
               "mic capture was {:.0f}% zero samples this chunk (longest run {} samples of {}) — "
               "dead device, or an OS voice processor gating a silent mic",
               static_cast<double>(mic_zero) * 100.0 / static_cast<double>(mic_samples), mic_run,
               mic_samples);
  }
  auto updated = update_recorder_manifest(recorder, [&](records::SessionManifest& manifest) {
    if (manifest.chunks.empty()) return;
    auto& entry = manifest.chunks.back();
    if (files_finished) {
      entry.ended_at_unix_seconds = ended;
      entry.duration_seconds = duration;
    } else {
      // Files whose end never reached the disk hold less than their time,
      // or no seal: nothing here says they are whole.
      entry.ended_at_unix_seconds.reset();
      entry.duration_seconds.reset();
    }
    entry.audio_samples = audio_samples;
    entry.mic_host_ns = mic_host != 0 ? std::optional(mic_host) : std::nullopt;
    entry.system_host_ns = sys_host != 0 ? std::optional(sys_host) : std::nullopt;
    entry.mic_samples = mic_samples;
    entry.system_samples = sys_samples;
    entry.mic_zero_samples = mic_zero;
    entry.mic_longest_zero_run = mic_run;
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<void> clear_last_chunk_end(Recorder& recorder) {
  auto updated = update_recorder_manifest(recorder, [](records::SessionManifest& manifest) {
    if (manifest.chunks.empty()) return;
    manifest.chunks.back().ended_at_unix_seconds.reset();
    manifest.chunks.back().duration_seconds.reset();
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<bool> rotate_chunk(Recorder& recorder) {
  if (recorder.rotation_) {
    if (auto answer = recorder.rotation_->request.poll()) {
      return RecorderSteps::finish_rotation(recorder, std::move(*answer));
    }
    if (std::chrono::steady_clock::now() - recorder.rotation_->asked < kOpenChunkLimit) {
      return false;
    }
    // Taken up by capture: its answer comes with a later tick.
    if (!recorder.rotation_->request.give_up()) return false;
    const std::uint32_t index = recorder.rotation_->request.chunk_index();
    recorder.rotation_.reset();
    recorder.rotation_retry_at_ = recorder.clock_->monotonic_now() + kRotationRetry;
    return std::unexpected(RecordingError::audio_engine(audio::AudioError::io(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::TimedOut,
                                        fmt::format("capture loop did not open chunk {} within {}s",
                                                    index, kOpenChunkLimit.count())))));
  }
  if (recorder.state_ != records::RecorderState::Recording || !recorder.open_chunk_started_at_)
    return false;
  const auto now = recorder.clock_->monotonic_now();
  const std::int64_t age =
      std::chrono::duration_cast<std::chrono::seconds>(now - recorder.open_chunk_since_).count();
  const std::int64_t interval = recorder.chunk_interval_.count();
  if (age < interval) return false;
  if (now < recorder.rotation_retry_at_) return false;
  if (!recorder.capture_) return std::unexpected(RecordingError::worker_died());
  // Asked without waiting: capture switches between two samples and keeps
  // the old chunk's totals, and a later tick closes the old chunk in the
  // manifest with them. Nothing here waits for capture (or the disk under
  // its track files); the caller runs it under the recording's chunk lock,
  // not the recording's own lock, as the folder and the manifest entries
  // go to the disk.
  auto prepared = RecorderSteps::prepare_chunk(recorder);
  if (!prepared) {
    recorder.rotation_retry_at_ = now + kRotationRetry;
    return std::unexpected(prepared.error());
  }
  auto sent = audio::send_open_chunk(recorder.capture_->commands, prepared->chunk.index,
                                     prepared->mic_path, prepared->system_path);
  if (!sent) {
    recorder.rotation_retry_at_ = now + kRotationRetry;
    return std::unexpected(RecordingError::audio_engine(sent.error()));
  }
  recorder.rotation_.emplace(Recorder::Rotation{std::move(*sent), prepared->chunk.started,
                                                prepared->chunk.since, age,
                                                std::chrono::steady_clock::now()});
  return false;
}

Result<bool> RecorderSteps::finish_rotation(Recorder& recorder, audio::OpenChunkResult answer) {
  Recorder::Rotation rotation = std::move(*recorder.rotation_);
  recorder.rotation_.reset();
  if (!answer) {
    // Capture stays on the old chunk, which stays open.
    recorder.rotation_retry_at_ = recorder.clock_->monotonic_now() + kRotationRetry;
    return std::unexpected(RecordingError::audio_engine(answer.error()));
  }
  const OpenedChunk opened{rotation.request.chunk_index(), rotation.started, rotation.since};
  recorder.open_chunk_started_at_.reset();
  const std::optional<audio::AudioError> unfinished = std::move(answer->previous_unfinished);
  if (auto closed = close_chunk_entry(recorder, !unfinished); !closed) {
    // Capture writes the new chunk already: it is the open one, and its
    // entry goes in with the next manifest update.
    (void)record_opened_chunk(recorder, opened);
    return std::unexpected(closed.error());
  }
  // An entry the manifest did not take waits in `pending_chunk`; the chunk
  // is open all the same.
  if (auto recorded = record_opened_chunk(recorder, opened); !recorded) {
    return std::unexpected(recorded.error());
  }
  if (unfinished) {
    // Capture goes on in the new chunk; the old one is entered as
    // unfinished and the caller hears why.
    return std::unexpected(RecordingError::audio_engine(*unfinished));
  }
  TAMSU_INFO(kTarget, "chunk rotated after {}s (interval {}s)", rotation.age,
             recorder.chunk_interval_.count());
  return true;
}

Result<void> RecorderSteps::settle_rotation(Recorder& recorder, std::chrono::milliseconds limit) {
  if (!recorder.rotation_) return {};
  std::optional<audio::OpenChunkResult> answer = recorder.rotation_->request.poll();
  if (!answer) {
    if (recorder.rotation_->request.give_up()) {
      // Capture never opens it; its folder stays empty (repair removes it).
      recorder.rotation_.reset();
      return {};
    }
    answer = recorder.rotation_->request.wait(limit);
  }
  // Refused by capture: it stays on the old chunk, still open, which the
  // stop or the pause then closes as any other.
  const bool refused = answer && !answer->has_value();
  // Taken up and not answered in time (the disk holds the old files up):
  // capture writes the new chunk, so it goes into the manifest all the same.
  auto finished = finish_rotation(recorder, answer ? std::move(*answer) : audio::OpenChunkResult{});
  if (!finished && refused) {
    TAMSU_WARN(kTarget, "chunk rotation failed: {}; the open chunk stays", finished.error());
    return {};
  }
  if (!finished) return std::unexpected(finished.error());
  return {};
}

Result<bool> RecorderSteps::close_capture_chunk(Recorder& recorder) {
  if (!recorder.capture_) return true;
  auto closed = audio::request_close_chunk(recorder.capture_->commands, kCloseChunkLimit);
  if (closed) return true;
  const audio::AudioError& error = closed.error();
  const bool capture_gone =
      error.kind() != audio::AudioError::Kind::Io ||
      (error.io_error().kind() == syncsafe::IoErrorKind::Other &&
       error.io_error().display() == "capture loop dropped the request to close the chunk");
  if (capture_gone) return std::unexpected(RecordingError::audio_engine(error));
  // The files hold what reached them; the manifest says that much.
  TAMSU_WARN(kTarget, "closing the chunk's files: {}; the manifest counts what they hold", error);
  return false;
}

std::uint64_t recorded_duration_ms(const Recorder& recorder) {
  const std::uint64_t rate =
      recorder.handle_.manifest.sample_rate == 0 ? 1 : recorder.handle_.manifest.sample_rate;
  std::uint64_t total = 0;
  const auto& chunks = recorder.handle_.manifest.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    std::uint64_t ms = 0;
    if (i + 1 == chunks.size() && recorder.open_chunk_started_at_) {
      ms = saturating_mul(
               records::wav_sample_count(recorder.handle_.session_dir, chunk).value_or(0), 1000) /
           rate;
    } else if (chunk.audio_samples) {
      ms = saturating_mul(*chunk.audio_samples, 1000) / rate;
    } else if (chunk.mic_samples || chunk.system_samples) {
      ms = saturating_mul(std::max(chunk.mic_samples.value_or(0), chunk.system_samples.value_or(0)),
                          1000) /
           rate;
    } else if (chunk.duration_seconds) {
      ms = saturating_mul(*chunk.duration_seconds, 1000);
    }
    total = total > std::numeric_limits<std::uint64_t>::max() - ms
                ? std::numeric_limits<std::uint64_t>::max()
                : total + ms;
  }
  return total;
}

std::optional<std::uint32_t> open_chunk_index(const Recorder& recorder) {
  if (!recorder.open_chunk_started_at_) return std::nullopt;
  if (recorder.pending_chunk_) return recorder.pending_chunk_->index;
  // A chunk is opened past every index the manifest knows.
  std::optional<std::uint32_t> largest;
  for (const auto& chunk : recorder.handle_.manifest.chunks)
    largest = std::max(largest.value_or(0), chunk.index);
  return largest;
}

void begin_recording_segment(records::SessionManifest& manifest, std::int64_t started_at) {
  std::optional<std::uint32_t> last;
  for (const auto& segment : manifest.recording_segments) {
    if (segment.last_chunk_index) last = std::max(last.value_or(0), *segment.last_chunk_index);
  }
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = started_at;
  segment.first_chunk_index =
      last ? (*last == std::numeric_limits<std::uint32_t>::max() ? *last : *last + 1) : 1;
  manifest.recording_segments.push_back(std::move(segment));
}

records::AecMode final_aec_mode(const records::SessionManifest& manifest,
                                bool speaker_routing_seen) {
  if (!manifest.chunks.empty() &&
      std::all_of(manifest.chunks.begin(), manifest.chunks.end(),
                  [](const auto& chunk) { return chunk.mic_voice_processed; })) {
    return records::AecMode::Capture;
  }
  return speaker_routing_seen ? records::AecMode::Always : records::AecMode::Disabled;
}

// ---- pause, resume, stop ---------------------------------------------------

Result<void> begin_pause(Recorder& recorder) {
  if (recorder.state_ != records::RecorderState::Recording) {
    return std::unexpected(
        RecordingError::invalid_transition(recorder.state_, records::RecorderState::Paused));
  }
  recorder.state_ = records::RecorderState::Paused;
  recorder.shared_->paused = true;
  return {};
}

Result<void> finish_pause(Recorder& recorder) {
  if (auto settled = RecorderSteps::settle_rotation(recorder, kCloseChunkLimit); !settled) {
    return settled;
  }
  auto sent = RecorderSteps::close_capture_chunk(recorder);
  if (!sent) return std::unexpected(sent.error());
  if (recorder.open_chunk_started_at_) {
    recorder.open_chunk_started_at_.reset();
    if (auto closed = close_open_chunk(recorder); !closed) return closed;
  }
  // A close capture has not answered yet still writes the chunk's last
  // frames, and the live feed must get them as the files do: the taps stay
  // then (no frame goes to them while no chunk is open).
  if (recorder.capture_ && *sent) {
    (void)tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicTap{std::nullopt});
    (void)tell_capture(recorder.capture_->commands,
                       audio::CaptureCommand::SetSystemTap{std::nullopt});
  }
  return write_heartbeat(recorder.heartbeat_path_, *recorder.clock_);
}

Result<void> pause_recorder(Recorder& recorder) {
  if (auto begun = begin_pause(recorder); !begun) return begun;
  return finish_pause(recorder);
}

Result<void> begin_resume(Recorder& recorder) {
  if (recorder.state_ != records::RecorderState::Paused) {
    return std::unexpected(
        RecordingError::invalid_transition(recorder.state_, records::RecorderState::Recording));
  }
  recorder.state_ = records::RecorderState::Recording;
  recorder.shared_->paused = false;
  return {};
}

Result<void> finish_resume(Recorder& recorder) {
  // Until a chunk opens the live feed gets nothing, as in a pause.
  const auto untap = [&recorder] {
    if (!recorder.capture_) return;
    (void)tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicTap{std::nullopt});
    (void)tell_capture(recorder.capture_->commands,
                       audio::CaptureCommand::SetSystemTap{std::nullopt});
  };
  if (recorder.capture_) {
    if (auto sent = tell_capture(recorder.capture_->commands,
                                 audio::CaptureCommand::SetMicTap{recorder.mic_tap_});
        !sent) {
      untap();
      return std::unexpected(RecordingError::audio_engine(sent.error()));
    }
    if (auto sent = tell_capture(recorder.capture_->commands,
                                 audio::CaptureCommand::SetSystemTap{recorder.system_tap_});
        !sent) {
      untap();
      return std::unexpected(RecordingError::audio_engine(sent.error()));
    }
  }
  if (auto opened = open_next_chunk(recorder); !opened) {
    untap();
    return opened;
  }
  return write_heartbeat(recorder.heartbeat_path_, *recorder.clock_);
}

bool undo_resume_without_chunk(Recorder& recorder) {
  if (recorder.state_ != records::RecorderState::Recording || recorder.open_chunk_started_at_)
    return false;
  recorder.state_ = records::RecorderState::Paused;
  recorder.shared_->paused = true;
  return true;
}

Result<void> resume_recorder(Recorder& recorder) {
  if (auto begun = begin_resume(recorder); !begun) return begun;
  auto finished = finish_resume(recorder);
  if (!finished) (void)undo_resume_without_chunk(recorder);
  return finished;
}

Result<void> RecorderSteps::finalize_manifest(Recorder& recorder, bool live_end_lost) {
  const bool routing_seen = recorder.shared_->speakers_routed.load();
  const std::int64_t now = record_secs_now(*recorder.clock_);
  auto updated = update_recorder_manifest(recorder, [&](records::SessionManifest& manifest) {
    manifest.aec_mode = final_aec_mode(manifest, routing_seen);
    if (live_end_lost) add_live_transcript_hole(manifest);
    if (manifest.chunks.empty()) return;
    for (auto it = manifest.recording_segments.rbegin(); it != manifest.recording_segments.rend();
         ++it) {
      if (!it->stopped_at_unix_seconds) {
        it->stopped_at_unix_seconds = now;
        it->last_chunk_index = manifest.chunks.back().index;
        break;
      }
    }
  });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// Stops the capture thread and joins it within its bound; its own result.
Result<void> RecorderSteps::stop_capture(Recorder& recorder) {
  CaptureHandle handle = std::move(*recorder.capture_);
  recorder.capture_.reset();
  (void)tell_capture(handle.commands, audio::CaptureCommand::SetMicTap{std::nullopt});
  (void)tell_capture(handle.commands, audio::CaptureCommand::SetSystemTap{std::nullopt});
  recorder.mic_tap_.reset();
  recorder.system_tap_.reset();
  if (auto sent = tell_capture(handle.commands, audio::CaptureCommand::Stop{}); !sent) {
    return std::unexpected(RecordingError::audio_engine(sent.error()));
  }
  if (!join_capture_within(handle.thread, *handle.exit, handle.stop_limit)) {
    return std::unexpected(RecordingError::audio_engine(
        fmt::format("capture loop did not stop within {}ms", handle.stop_limit.count())));
  }
  // Joined: the thread's last write is seen.
  const std::optional<Result<void>>& result = handle.exit->result;
  if (!result) return std::unexpected(RecordingError::worker_died());
  if (!*result) return std::unexpected(result->error());
  return {};
}

namespace {

// What a failed stop left open closed from the chunk files, as the launch
// closes a crashed recorder's, and then the heartbeat removed. A closing
// that fails keeps the heartbeat, for the next launch to close the session.
void close_after_failed_stop(ManifestHandle& handle, const std::filesystem::path& heartbeat_path) {
  std::optional<std::int64_t> last_beat;
  if (auto heartbeat = read_heartbeat(heartbeat_path))
    last_beat = static_cast<std::int64_t>(heartbeat->ts);
  if (auto repaired = repair_manifest_from_wavs(handle, last_beat); !repaired) {
    TAMSU_WARN(kTarget, "closing the session after a failed stop: {}", repaired.error());
    return;
  }
  (void)syncsafe::remove_file_retrying(heartbeat_path);
}

}  // namespace

Result<std::filesystem::path> stop_recorder(std::unique_ptr<Recorder> recorder, bool finalize) {
  Recorder& r = *recorder;
  std::optional<RecordingError> error;
  bool live_end_lost = false;
  if (r.state_ == records::RecorderState::Recording || r.state_ == records::RecorderState::Paused) {
    r.state_ = records::RecorderState::Stopped;
    if (auto settled = RecorderSteps::settle_rotation(r, kCloseChunkLimit); !settled) {
      error = settled.error();
    }
    // A disk that holds the chunk's files up holds the live pipeline's
    // files up too: its last lines are not waited for then.
    bool disk_answers = true;
    if (!error) {
      if (auto sent = RecorderSteps::close_capture_chunk(r); !sent) {
        error = sent.error();
      } else {
        disk_answers = *sent;
      }
    }
    if (!error && r.open_chunk_started_at_) {
      r.open_chunk_started_at_.reset();
      if (auto closed = close_open_chunk(r); !closed) error = closed.error();
    }
    if (!error) {
      // Joined before capture stops, so it cannot rewrite the heartbeat
      // after it is removed below.
      r.heartbeat_thread_.reset();
      // The supervisor goes before capture: it must not rebuild a stream
      // or switch a microphone of a capture that is stopping.
      r.supervisor_.reset();
      if (r.capture_) {
        if (auto stopped = RecorderSteps::stop_capture(r); !stopped) error = stopped.error();
      }
    }
    if (!error && r.live_pipeline_) {
      if (finalize && disk_answers) {
        r.live_pipeline_->stop();
      } else {
        // Let go without its last lines, and without the chunk's frames
        // capture wrote after the close was given up on: the live
        // transcript lacks the end of the recording, a hole for its
        // promotion to see.
        r.live_pipeline_->shutdown();
        live_end_lost = finalize;
      }
      r.live_pipeline_.reset();
    }
  } else {
    error = RecordingError::invalid_transition(r.state_, records::RecorderState::Stopped);
  }
  r.supervisor_.reset();
  RecorderSteps::give_back_muted_mic(r);
  if (r.output_reroute_) {
    {
      std::lock_guard lock(r.output_reroute_->mutex);
      if (!r.output_reroute_->snapshot.empty() && r.output_reroute_->request) {
        r.output_reroute_->request->restore(r.output_reroute_->snapshot);
      }
    }
    r.output_reroute_.reset();
  }
  r.proc_sampler_.reset();
  if (r.telemetry_.enabled()) {
    send_jsonl_record(r.telemetry_,
                      write_telemetry_event(telemetry_wall_ms(*r.clock_),
                                            TelemetryEnd{.dropped = r.telemetry_.dropped()}));
  }
  if (error) {
    // A failed stop ends the recording all the same: a heartbeat of this
    // process left behind would have every reader here take the session
    // for one still recorded. Joined first, so it cannot write it again.
    r.heartbeat_thread_.reset();
    close_after_failed_stop(r.handle_, r.heartbeat_path_);
    return std::unexpected(std::move(*error));
  }
  std::filesystem::path folder = r.handle_.session_dir;
  if (finalize) {
    if (auto finalized = RecorderSteps::finalize_manifest(r, live_end_lost); !finalized)
      return std::unexpected(finalized.error());
  }
  (void)syncsafe::remove_file_retrying(r.heartbeat_path_);
  return folder;
}

// ---- microphone ------------------------------------------------------------

Result<void> switch_recorder_mic(Recorder& recorder, const audio::AudioSource& source,
                                 SwitchLevels levels) {
  if (recorder.shared_->mic().node_id == source.id) return {};
  const std::string new_id = source.key;
  if (recorder.capture_) {
    if (auto sent = tell_capture(recorder.capture_->commands,
                                 audio::CaptureCommand::SwitchMic{source, std::nullopt});
        !sent) {
      return std::unexpected(RecordingError::audio_engine(sent.error()));
    }
  }
  if (recorder.mic_change_tx_)
    (void)recorder.mic_change_tx_->try_send(MicChange{source.id, new_id});
  recorder.speech_env_min_seed_->store(levels.floor_seed.value_or(kDefaultSpeechEnvSeed));
  if (recorder.mic_switch_marker_) {
    recorder.mic_switch_marker_->gate_floor = levels.gate_floor.value_or(0);
    recorder.mic_switch_marker_->switched_at_ms =
        switched_at_ms(recorder.start_instant_, std::chrono::steady_clock::now());
  }
  {
    std::lock_guard lock(recorder.shared_->current_mic_mutex);
    auto& mic = recorder.shared_->current_mic;
    if (new_id != mic.key) mic.previous_key = mic.key;
    mic.node_id = source.id;
    mic.key = new_id;
  }
  record_mic_switch(recorder.flight_recorder_, source.id, levels.floor_seed,
                    recorder.capture_ && recorder.capture_->mic_voice_processed->load());
  return {};
}

namespace {

// Tells the supervisor of a mute or unmute Tamsu is about to make.
std::function<void(std::uint32_t, float, bool)> own_write_noter(
    std::shared_ptr<SupervisorShared> shared, const common::Clock* clock,
    std::chrono::steady_clock::time_point start) {
  return [shared = std::move(shared), clock, start](std::uint32_t node, float volume,
                                                    bool now_muted) {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->monotonic_now() - start);
    const std::uint64_t at_ms = since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
    shared->own_volume_writes.append({node, volume, at_ms, now_muted});
  };
}

}  // namespace

MicMuteJob begin_mic_mute(Recorder& recorder, bool muted) {
  MicMuteJob job;
  job.muted = muted;
  job.was_muted = recorder.shared_->mic_muted.load();
  job.node = recorder.shared_->mic().node_id;
  job.get_volume = recorder.get_node_volume_;
  job.set_volume = recorder.set_node_volume_;
  job.set_mute = recorder.set_node_mute_;
  job.note_own_write = own_write_noter(recorder.shared_, recorder.clock_, recorder.start_instant_);
  if (muted) {
    // Before the volume is touched, so the auto-gain never works against it.
    recorder.shared_->mic_muted.store(true);
    if (recorder.capture_)
      (void)tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicMuted{true});
  } else {
    std::lock_guard lock(recorder.shared_->muted_mic_mutex);
    MutedMic& held = recorder.shared_->muted_mic;
    if (held.node != 0) {
      // The node the mute holds, which a failover whose new microphone
      // refused the mute left on the one before; and the volume the user
      // had, not full scale: unmuting must not blast a microphone that was
      // set low.
      job.node = held.node;
      job.volume = held.volume;
      // Marked under the recording's lock, before a stop can take it out.
      if (held.volume) held.unmuting = true;
    }
  }
  job.shared = recorder.shared_;
  return job;
}

namespace {

// Runs `beside` on a thread of its own while `here` runs on this one, so two
// calls into the sound server (each a `wpctl` of its own) answer in the time
// of one. Either gives false if it throws; where no thread can be started,
// one after the other.
void side_by_side(const std::function<bool()>& beside, bool& beside_ok,
                  const std::function<bool()>& here, bool& here_ok) {
  const auto guarded = [](const std::function<bool()>& call) {
    try {
      return call();
    } catch (...) {
      return false;
    }
  };
  std::thread thread;
  try {
    thread = std::thread([&] {
      runtime::set_current_thread_name("mic-mute");
      beside_ok = guarded(beside);
    });
  } catch (...) {
    beside_ok = guarded(beside);
  }
  here_ok = guarded(here);
  if (thread.joinable()) thread.join();
}

}  // namespace

void run_mic_mute(MicMuteJob& job) {
  if (job.note_own_write) job.note_own_write(job.node, job.volume.value_or(0.0f), job.muted);
  bool volume_ok = true;
  bool mute_ok = false;
  const std::function<bool()> set_mute = [&job] {
    return job.set_mute ? job.set_mute(job.node, job.muted) : false;
  };
  if (job.muted) {
    // The mute flag leaves the volume as it is, so the volume read beside
    // it is the one the user had. A read that fails leaves no volume to
    // give back; the mute itself still counts.
    std::optional<float> volume;
    bool read_ok = false;
    side_by_side(
        [&] {
          if (job.get_volume) volume = job.get_volume(job.node);
          return true;
        },
        read_ok, set_mute, mute_ok);
    job.volume = volume;
  } else if (job.volume && job.set_volume) {
    side_by_side([&] { return job.set_volume(job.node, *job.volume); }, volume_ok, set_mute,
                 mute_ok);
  } else {
    mute_ok = set_mute();
  }
  job.ok = mute_ok && volume_ok;
  if (!job.ok)
    TAMSU_WARN(kTarget, "mic {}: the sound server refused", job.muted ? "mute" : "unmute");
}

std::optional<MicMuteJob> end_mic_mute(Recorder& recorder, const MicMuteJob& job) {
  if (job.muted && (job.ok || job.was_muted)) {
    std::lock_guard lock(recorder.shared_->muted_mic_mutex);
    recorder.shared_->muted_mic = MutedMic{job.node, job.volume};
    return std::nullopt;
  }
  // An unmute, or a mute the sound server refused: its caller is told the
  // microphone is not muted, and capture records it, as the window then
  // shows. Only an unmute forgets the node and volume a mute before it
  // kept.
  std::optional<MicMuteJob> left;
  if (!job.muted) {
    std::lock_guard lock(recorder.shared_->muted_mic_mutex);
    const MutedMic held = recorder.shared_->muted_mic;
    // The mute is still held until here, so a failover while the unmute's
    // calls ran moved it to its new microphone: that one is unmuted too.
    if (held.node != 0 && held.node != job.node) {
      left = MicMuteJob{.muted = false,
                        .node = held.node,
                        .volume = held.volume,
                        .ok = false,
                        .was_muted = true,
                        .get_volume = job.get_volume,
                        .set_volume = job.set_volume,
                        .set_mute = job.set_mute,
                        .note_own_write = job.note_own_write,
                        .shared = job.shared};
    }
    recorder.shared_->muted_mic = MutedMic{};
  }
  if (recorder.capture_)
    (void)tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicMuted{false});
  recorder.shared_->mic_muted.store(false);
  return left;
}

// The unmute that lifts only the node's mute flag: the mute left the volume
// as it was, and the volume it read is the auto-gain's, which puts back the
// one it found itself.
static MicMuteJob lift_mute_flag(std::uint32_t node,
                                 std::function<bool(std::uint32_t, float)> set_volume,
                                 std::function<bool(std::uint32_t, bool)> set_mute) {
  MicMuteJob undo;
  undo.node = node;
  undo.set_volume = std::move(set_volume);
  undo.set_mute = std::move(set_mute);
  return undo;
}

MicMuteJob undo_mic_mute(const MicMuteJob& mute) {
  // The flag alone, as the mute set nothing else: the volume it read may be
  // the auto-gain's, and a stop that came meanwhile has put back the user's.
  // Taken back once the recording is over: no supervisor is left to tell.
  return lift_mute_flag(mute.node, mute.set_volume, mute.set_mute);
}

std::optional<MicMuteJob> end_mic_unmute_after_stop(const MicMuteJob& unmute) {
  if (unmute.muted || !unmute.volume || !unmute.shared) return std::nullopt;
  std::lock_guard lock(unmute.shared->muted_mic_mutex);
  MutedMic& held = unmute.shared->muted_mic;
  if (held.node != unmute.node || !held.unmuting) return std::nullopt;
  if (!held.given_back) {
    // The stop's give-back, still to come, writes the level again.
    held.unmuting = false;
    held.unmute_landed = true;
    return std::nullopt;
  }
  // The stop's put-back may have landed before this unmute's write: its
  // level again, which the auto-gain left in the record. No supervisor is
  // left to tell.
  MicMuteJob again = lift_mute_flag(held.node, unmute.set_volume, unmute.set_mute);
  again.volume = held.volume;
  held = MutedMic{};
  return again;
}

void RecorderSteps::give_back_muted_mic(Recorder& recorder) {
  // The mute flag is the sound server's: left set, it would silence every
  // other program and the next recording, whose window shows it unmuted.
  // Only the flag, which the auto-gain's put-back of its volume comes before.
  if (!recorder.shared_->mic_muted.load()) return;
  MicMuteJob undo;
  {
    // Decided in one step with the unmute's end, so that whichever of the
    // two comes last writes the level the auto-gain put back.
    std::lock_guard lock(recorder.shared_->muted_mic_mutex);
    MutedMic& held = recorder.shared_->muted_mic;
    if (held.node == 0) return;
    undo = lift_mute_flag(held.node, recorder.set_node_volume_, recorder.set_node_mute_);
    // An unmute's volume write that landed once the recording was out of
    // reach, perhaps after that put-back.
    if (held.unmute_landed) undo.volume = held.volume;
    if (held.unmuting) {
      held.given_back = true;
    } else {
      held = MutedMic{};
    }
  }
  run_mic_mute(undo);
  recorder.shared_->mic_muted.store(false);
}

bool set_recorder_mic_muted(Recorder& recorder, bool muted) {
  MicMuteJob job = begin_mic_mute(recorder, muted);
  run_mic_mute(job);
  if (auto left = end_mic_mute(recorder, job)) {
    run_mic_mute(*left);
    job.ok = job.ok && left->ok;
  }
  return job.ok;
}

std::vector<AudioNotice> drain_recorder_notices(Recorder& recorder) {
  std::vector<AudioNotice> notices;
  if (!recorder.supervisor_) return notices;
  for (;;) {
    auto next = recorder.supervisor_->notices().try_recv();
    if (!next) break;
    notices.push_back(std::move(*next));
  }
  return notices;
}

namespace {

// A muted recording stays muted on the microphone a failover went to, at
// the sound server too (capture writes silence either way, but the user was
// told the microphone is muted), and the one left is given back as the user
// had it. Nothing moves while a mute or unmute is still under way, or when
// the new microphone refused the mute: the node muted stays the one an
// unmute gives back.
void move_mute_to(const RecorderHookCells& c, std::uint32_t to) {
  if (!c.set_node_mute || !c.shared->mic_muted.load()) return;
  const MutedMic held = c.shared->muted();
  if (held.node == 0 || held.node == to) return;
  const auto noter = own_write_noter(c.shared, c.clock, c.start_instant);
  MicMuteJob mute{.muted = true,
                  .node = to,
                  .volume = {},
                  .ok = false,
                  .was_muted = true,
                  .get_volume = c.get_node_volume,
                  .set_volume = c.set_node_volume,
                  .set_mute = c.set_node_mute,
                  .note_own_write = noter,
                  .shared = c.shared};
  run_mic_mute(mute);
  if (!mute.ok) {
    TAMSU_WARN(kTarget, "mic failover: the mute did not follow the microphone to node {}", to);
    return;
  }
  bool moved = false;
  {
    std::lock_guard lock(c.shared->muted_mic_mutex);
    if (c.shared->mic_muted.load() && c.shared->muted_mic.node == held.node) {
      c.shared->muted_mic = MutedMic{to, mute.volume};
      moved = true;
    }
  }
  // Moved: the old microphone gets back its flag alone, as at the user's
  // own switch. Unmuted meanwhile: the new microphone is given back too.
  MicMuteJob give_back =
      moved ? lift_mute_flag(held.node, c.set_node_volume, c.set_node_mute) : undo_mic_mute(mute);
  give_back.note_own_write = noter;
  run_mic_mute(give_back);
}

}  // namespace

SupervisorCallbacks make_supervisor_hooks(RecorderHookCells cells) {
  auto c = std::make_shared<RecorderHookCells>(std::move(cells));
  SupervisorCallbacks hooks;
  hooks.switch_mic = [c](const InputSource& source) {
    const bool same = c->shared->mic().key == source.key;
    audio::AudioSource record;
    record.id = source.node_id;
    record.key = source.key;
    record.node_name = source.key;
    record.description = source.description;
    record.kind = source.kind;
    if (!rebuild_in_capture(c->commands, audio::CaptureCommand::SwitchMic{record, std::nullopt}))
      return false;
    (void)c->mic_change_tx.try_send(MicChange{source.node_id, source.key});
    LevelProfile profile;
    if (c->level_store)
      profile = c->level_store(source.description, c->shared->voice_processed.load());
    const float seed = profile.found ? profile.floor_seed : kDefaultSpeechEnvSeed;
    c->speech_env_min_seed->store(seed);
    c->mic_switch_marker->gate_floor = profile.gate_floor.value_or(0);
    if (!same) {
      c->mic_switch_marker->switched_at_ms =
          switched_at_ms(c->start_instant, std::chrono::steady_clock::now());
    }
    record_mic_switch(c->flight_recorder, source.node_id,
                      profile.found ? std::optional(seed) : std::nullopt,
                      c->shared->voice_processed.load());
    move_mute_to(*c, source.node_id);
    return true;
  };
  hooks.reopen_system = [c] {
    return rebuild_in_capture(c->commands, audio::CaptureCommand::ReopenSystem{});
  };
  hooks.reroute_output = [c] {
    if (!c->output_reroute) return;
    std::lock_guard lock(c->output_reroute->mutex);
    auto& request = *c->output_reroute->request;
    if (auto repointed = request.repoint_loopback(); !repointed) {
      TAMSU_WARN(kTarget, "output reroute: loopback repoint failed: {}", repointed.error());
    }
    if (auto swept = request.sweep(c->shared->mic().key); !swept) {
      TAMSU_WARN(kTarget, "output reroute: resweep failed: {}", swept.error());
    } else {
      c->output_reroute->snapshot.insert(c->output_reroute->snapshot.end(), swept->begin(),
                                         swept->end());
    }
  };
  hooks.restore_capture_sink = [c] {
    if (!c->output_reroute) return true;
    std::lock_guard lock(c->output_reroute->mutex);
    auto& request = *c->output_reroute->request;
    auto remade = request.restore_sink();
    if (!remade) {
      TAMSU_WARN(kTarget, "output reroute: capture sink not made again: {}", remade.error());
      return false;
    }
    if (!*remade) return true;
    // What was moved onto the old sink was the old server's streams; those
    // of the new one are moved onto the new sink.
    c->output_reroute->snapshot.clear();
    if (auto swept = request.sweep(c->shared->mic().key); !swept) {
      TAMSU_WARN(kTarget, "output reroute: sweep onto the new capture sink failed: {}",
                 swept.error());
    } else {
      c->output_reroute->snapshot = std::move(*swept);
    }
    return true;
  };
  hooks.route_stream = [c](std::uint32_t stream) {
    if (!c->output_reroute) return;
    std::lock_guard lock(c->output_reroute->mutex);
    auto routed = c->output_reroute->request->route_stream(stream, c->shared->mic().key);
    if (!routed) {
      TAMSU_WARN(kTarget, "route new stream {}: {}", stream, routed.error());
    } else if (*routed) {
      c->output_reroute->snapshot.push_back(**routed);
    }
  };
  hooks.list_sources = [c] {
    return c->list_sources ? c->list_sources() : std::vector<InputSource>{};
  };
  hooks.default_input = [c] {
    return c->default_source ? c->default_source() : std::optional<std::string>{};
  };
  if (c->bt_profile_port != nullptr) {
    hooks.downshift_bt_mic_codec = [port = c->bt_profile_port](const std::string& key) {
      return audio::downshift_bt_codec(key, *port);
    };
    hooks.bluez_device_stem = [](const std::string& key) { return audio::bluez_device_stem(key); };
  }
  hooks.announce_mic = [c] {
    const CurrentMic mic = c->shared->mic();
    (void)c->mic_change_tx.try_send(MicChange{mic.node_id, mic.key});
  };
  return hooks;
}

// ---- start-up --------------------------------------------------------------

namespace {

records::AecMode decide_aec(AecOverride value, const SinkQuery& query_sink) {
  switch (value) {
    case AecOverride::Always:
      return records::AecMode::Always;
    case AecOverride::Never:
      return records::AecMode::Disabled;
    case AecOverride::Auto:
      break;
  }
  if (!query_sink) return records::AecMode::Always;
  auto sink = query_sink();
  if (sink && sink->output_class == audio::OutputClass::Headphone)
    return records::AecMode::Disabled;
  return records::AecMode::Always;
}

// The new session's manifest: its sources, echo-cancellation mode and first
// recording segment.
records::SessionManifest first_session_manifest(const RecorderConfig& config, records::AecMode aec,
                                                std::int64_t created) {
  records::SessionManifest manifest;
  manifest.schema_version = records::kManifestSchemaVersion;
  manifest.session_id = config.session_id;
  manifest.created_at_unix_seconds = created;
  manifest.sample_rate = config.sample_rate;
  manifest.channels = 1;
  manifest.mic_source_id = config.mic_source_id;
  manifest.mic_source_node_name = config.mic_source_node_name;
  manifest.mic_source_description = config.mic_source_description;
  manifest.system_source_id = config.system_source_id;
  manifest.system_source_node_name = config.system_source_node_name;
  manifest.system_source_description = config.system_source_description;
  manifest.aec_mode = aec;
  manifest.meeting_id = new_uuid_string();
  records::RecordingSegment segment;
  segment.started_at_unix_seconds = created;
  segment.first_chunk_index = 1;
  manifest.recording_segments.push_back(std::move(segment));
  return manifest;
}

}  // namespace

// Starts the capture thread and waits (bounded) for its streams; the
// recorder then holds the loop's command channel and thread.
Result<void> RecorderSteps::start_capture_loop(Recorder& recorder, const RecorderConfig& config,
                                               runtime::Sender<audio::DeviceEvent> device_events) {
  recorder.mic_counters_ = std::make_shared<TrackChunkCounters>();
  recorder.system_counters_ = std::make_shared<TrackChunkCounters>();
  auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();

  if (!config.capture_main) return std::unexpected(RecordingError::worker_died());
  CaptureParams params{.ready = std::move(ready_tx),
                       .events = std::move(device_events),
                       .mic_counters = recorder.mic_counters_,
                       .system_counters = recorder.system_counters_,
                       .mic_source_id = config.mic_source_id,
                       .system_source_id = config.system_source_id,
                       .sample_rate = config.sample_rate,
                       .aec_override_auto = config.aec_mode_override == AecOverride::Auto};
  auto exit = std::make_shared<CaptureExit>();
  std::thread capture_thread(
      [main = config.capture_main, params = std::move(params), exit]() mutable {
        std::optional<Result<void>> result;
        try {
          result = main(std::move(params));
        } catch (const std::exception& e) {
          TAMSU_ERROR(kTarget, "capture thread failed: {}", e.what());
        }
        std::lock_guard lock(exit->mutex);
        exit->result = std::move(result);
        exit->ended = true;
        exit->changed.notify_all();
      });
  // The bound keeps a loop that never answers from holding the caller (and
  // the recording lock it holds) for good.
  auto ready = ready_rx.recv_timeout(config.capture_ready_limit);
  if (!ready && ready.error().kind != runtime::ErrorKind::closed) {
    // The recording fails now. From here the loop's report is refused, so a
    // loop that reports later finds nobody and ends by itself; one that
    // reported just now is stopped. Neither is waited for: the thread is
    // joined once it ends.
    TAMSU_WARN(kTarget, "capture loop not ready within {}ms", config.capture_ready_limit.count());
    ready_rx.close();
    if (auto late = ready_rx.try_recv()) {
      (void)tell_capture(late->commands, audio::CaptureCommand::Stop{});
    }
    runtime::join_when_ended(std::move(capture_thread));
    return std::unexpected(RecordingError::worker_died());
  }
  if (!ready) {
    // Ended without reporting: its own error, else a worker death.
    if (join_capture_within(capture_thread, *exit, config.capture_stop_limit) && exit->result &&
        !*exit->result) {
      return std::unexpected(exit->result->error());
    }
    return std::unexpected(RecordingError::worker_died());
  }
  recorder.capture_.emplace();
  recorder.capture_->commands = ready->commands;
  recorder.capture_->mic_voice_processed = ready->mic_voice_processed;
  recorder.capture_->thread = std::move(capture_thread);
  recorder.capture_->exit = std::move(exit);
  recorder.capture_->stop_limit = config.capture_stop_limit;
  return {};
}

// Starts the recording's supervisor on its device events: it acts on
// capture through the recorder's hooks and tells of trouble on the notice
// channel.
void RecorderSteps::start_supervision(Recorder& recorder, const RecorderConfig& config,
                                      runtime::Receiver<audio::DeviceEvent> events,
                                      runtime::Sender<MicChange> mic_changes,
                                      runtime::Sender<AudioNotice> notice_tx,
                                      runtime::Receiver<AudioNotice> notice_rx) {
  SupervisorContext context;
  context.events = channel_event_source(std::move(events));
  context.started_at = recorder.start_instant_;
  context.shared = recorder.shared_;
  context.callbacks =
      make_supervisor_hooks(RecorderHookCells{.commands = recorder.capture_->commands,
                                              .shared = recorder.shared_,
                                              .mic_change_tx = std::move(mic_changes),
                                              .speech_env_min_seed = recorder.speech_env_min_seed_,
                                              .mic_switch_marker = recorder.mic_switch_marker_,
                                              .flight_recorder = recorder.flight_recorder_,
                                              .start_instant = recorder.start_instant_,
                                              .level_store = config.level_store,
                                              .output_reroute = recorder.output_reroute_,
                                              .list_sources = config.list_sources,
                                              .default_source = config.default_source,
                                              .bt_profile_port = config.bt_profile_port,
                                              .get_node_volume = config.get_node_volume,
                                              .set_node_volume = config.set_node_volume,
                                              .set_node_mute = config.set_node_mute,
                                              .clock = config.clock});
  context.aec_forced = config.aec_mode_override != AecOverride::Auto;
  context.notices = notice_tx;
  context.mic_counters = recorder.mic_counters_;
  context.system_counters = recorder.system_counters_;
  context.session_dir = recorder.handle_.session_dir;
  context.system_source_key = config.system_source_node_name;
  context.clock = config.clock;
  recorder.supervisor_ = spawn_supervisor(std::move(context), notice_tx, std::move(notice_rx));
}

// The session folder with its first manifest and heartbeat, the telemetry
// and its process sampler, and the cells the recording's threads share.
Result<std::unique_ptr<Recorder>> RecorderSteps::create_session(const RecorderConfig& config) {
  const common::Clock& clock = *config.clock;
  const records::AecMode aec = decide_aec(config.aec_mode_override, config.query_sink);
  const std::int64_t created = record_secs_now(clock);
  records::SessionManifest manifest = first_session_manifest(config, aec, created);
  const std::int64_t start_wall_ms = std::max<std::int64_t>(0, telemetry_wall_ms(clock));

  auto written = write_initial_manifest(config.session_dir, std::move(manifest));
  if (!written) return std::unexpected(written.error());

  auto recorder = std::unique_ptr<Recorder>(new Recorder());
  recorder->handle_.session_dir = written->session_dir;
  recorder->handle_.manifest = std::move(written->manifest);
  recorder->clock_ = config.clock;
  recorder->chunk_interval_ = config.chunk_interval;
  recorder->get_node_volume_ = config.get_node_volume;
  recorder->set_node_volume_ = config.set_node_volume;
  recorder->set_node_mute_ = config.set_node_mute;
  recorder->heartbeat_path_ = config.session_dir / "heartbeat";
  if (auto beat = write_heartbeat(recorder->heartbeat_path_, clock); !beat) {
    return std::unexpected(beat.error());
  }

  recorder->telemetry_ = open_telemetry(config.session_dir);
  if (recorder->telemetry_.enabled()) {
    RecordingInfo info;
    info.session_id = config.session_id;
    info.session_start_wall_ms = start_wall_ms;
    info.live_mode = config.live_engines ? "realtime" : "off";
    if (config.live_engines) {
      info.engine = config.live_engines->primary;
      info.fallbacks = config.live_engines->fallbacks;
    }
    info.mic_device = config.mic_source_description;
    info.system_device = config.system_source_description;
    info.sample_rate = config.sample_rate;
    send_jsonl_record(recorder->telemetry_,
                      write_telemetry_event(telemetry_wall_ms(clock),
                                            TelemetryHeader{config.host, std::move(info)}));
  }
  recorder->proc_sampler_ =
      spawn_proc_sampler(recorder->telemetry_, std::chrono::seconds(5), clock);

  recorder->shared_ = std::make_shared<SupervisorShared>();
  const bool always = aec == records::AecMode::Always;
  recorder->shared_->speakers_routed = always;
  recorder->shared_->paused = false;
  recorder->shared_->live_aec_engaged = always;
  {
    std::lock_guard lock(recorder->shared_->current_mic_mutex);
    recorder->shared_->current_mic =
        CurrentMic{config.mic_source_key, std::nullopt, config.mic_source_id};
  }
  return recorder;
}

// The heartbeat thread, which also watches where the output plays.
void RecorderSteps::start_heartbeat(Recorder& recorder, const RecorderConfig& config) {
  HeartbeatContext beat;
  beat.path = recorder.heartbeat_path_;
  recorder.heartbeat_thread_.emplace();
  beat.stop = recorder.heartbeat_thread_->stop;
  beat.speaker_routing_seen =
      std::shared_ptr<std::atomic<bool>>(recorder.shared_, &recorder.shared_->speakers_routed);
  beat.watch_routing = config.aec_mode_override == AecOverride::Auto;
  beat.query_sink = config.query_sink;
  beat.clock = config.clock;
  recorder.heartbeat_thread_->thread = std::thread(heartbeat_thread_main, std::move(beat));
}

// What capture says of the microphone, and its level profile: the shared
// cells, the speech-level seed and the flight recorder's first record.
LevelProfile RecorderSteps::describe_microphone(Recorder& recorder, const RecorderConfig& config) {
  // The loop says whether the system processes the microphone's voice; the
  // supervisor and the live pipeline read it from the shared cells.
  const bool voice_processed =
      recorder.capture_->mic_voice_processed && recorder.capture_->mic_voice_processed->load();
  recorder.shared_->voice_processed.store(voice_processed);
  if (voice_processed) {
    TAMSU_INFO(kTarget,
               "mic capture is OS voice-processed: echo cancellation happens in the capture path "
               "and the software AEC stage never runs (override={})",
               aec_override_name(config.aec_mode_override));
  }
  LevelProfile profile;
  if (config.level_store)
    profile = config.level_store(config.mic_source_description, voice_processed);
  recorder.speech_env_min_seed_ = std::make_shared<std::atomic<float>>(
      profile.found ? profile.floor_seed : kDefaultSpeechEnvSeed);
  recorder.flight_recorder_ =
      open_flight_recorder(config.flight_recorder_enabled, config.session_dir);
  record_session_start(
      recorder.flight_recorder_, config.mic_source_description, config.mic_source_id,
      config.system_source_description, config.sample_rate,
      profile.found ? std::optional(recorder.speech_env_min_seed_->load()) : std::nullopt,
      voice_processed);
  return profile;
}

// Taps capture's frames and starts the live pipeline on them. A failure
// takes the taps back, so capture holds nothing of a pipeline that never
// ran; no chunk is open yet, so no audio is left behind either.
Result<void> RecorderSteps::start_live_pipeline(Recorder& recorder, const RecorderConfig& config,
                                                LiveLinks links) {
  auto [mic_tx, mic_rx] = runtime::unbounded_channel<CapturedFrame>();
  auto [sys_tx, sys_rx] = runtime::unbounded_channel<CapturedFrame>();
  auto [live_tx, live_rx] = runtime::bounded_channel<LiveEvent>(kLiveEventCapacity);
  const auto untap = [&recorder] {
    (void)tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicTap{std::nullopt});
    (void)tell_capture(recorder.capture_->commands,
                       audio::CaptureCommand::SetSystemTap{std::nullopt});
    recorder.mic_tap_.reset();
    recorder.system_tap_.reset();
    recorder.live_events_.reset();
  };
  if (auto sent =
          tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetMicTap{mic_tx});
      !sent) {
    untap();
    return std::unexpected(RecordingError::audio_engine(sent.error()));
  }
  if (auto sent =
          tell_capture(recorder.capture_->commands, audio::CaptureCommand::SetSystemTap{sys_tx});
      !sent) {
    untap();
    return std::unexpected(RecordingError::audio_engine(sent.error()));
  }
  recorder.mic_tap_ = std::move(mic_tx);
  recorder.system_tap_ = std::move(sys_tx);
  recorder.live_events_ = std::move(live_rx);

  const auto transcript = config.session_dir / "live_transcript.jsonl";
  LivePipelineConfig live{
      .device_events = std::move(links.device_events),
      .notices = std::move(links.notices),
      .live_terms = config.live_terms,
      .transcript_path = transcript,
      .mic_key = config.mic_source_key,
      .engines = config.live_engines,
      .live_aec_dir = config.live_aec_wavs ? std::optional(config.session_dir) : std::nullopt,
      .start_instant = recorder.start_instant_,
      .mic_frames = std::move(mic_rx),
      .system_frames = std::move(sys_rx),
      .live_events = std::move(live_tx),
      .speech_env_min_seed = recorder.speech_env_min_seed_,
      .mic_changes = std::move(links.mic_changes),
      .shared = recorder.shared_,
      .flight_recorder = recorder.flight_recorder_,
      .telemetry = recorder.telemetry_,
      .gate_floor = links.profile.gate_floor,
      .sample_rate = config.sample_rate,
      .mic_node = config.mic_source_id,
      .get_node_volume = config.get_node_volume,
      .set_node_volume = config.set_node_volume,
      .restore_node_volume = config.restore_node_volume,
      .clock = config.clock};
  auto pipeline = config.start_live_pipeline ? config.start_live_pipeline(std::move(live))
                                             : start_record_only_pipeline(std::move(live));
  if (!pipeline) {
    untap();
    return std::unexpected(RecordingError::io(transcript, pipeline.error()));
  }
  recorder.live_pipeline_ = std::move(*pipeline);
  recorder.mic_switch_marker_ = recorder.live_pipeline_->mic_switch_marker;
  recorder.system_marker_ = recorder.live_pipeline_->system_marker;
  return {};
}

// The device events from the topology watch, and the output reroute whose
// streams a stop moves back.
void RecorderSteps::watch_devices(Recorder& recorder, RecorderConfig& config,
                                  const runtime::Sender<audio::DeviceEvent>& device_events) {
  recorder.topology_hub_ = config.topology_hub;
  if (config.topology_hub) {
    recorder.topology_subscription_ =
        audio::subscribe_topology_events(*config.topology_hub, device_events);
  }
  if (config.output_reroute)
    recorder.output_reroute_ =
        new_output_reroute(std::move(config.output_reroute), config.mic_source_key);
}

Result<std::unique_ptr<Recorder>> start_recorder(RecorderConfig config) {
  auto created = RecorderSteps::create_session(config);
  if (!created) return std::unexpected(created.error());
  // From here a failed step returns and the recorder's destructor stops
  // and joins what the steps before it started.
  std::unique_ptr<Recorder> recorder = std::move(*created);
  RecorderSteps::start_heartbeat(*recorder, config);
  recorder->sleep_inhibitor_ = system_sleep::start_sleep_inhibitor("Tamsu is recording");

  auto [event_tx, event_rx] = runtime::unbounded_channel<audio::DeviceEvent>();
  if (auto started = RecorderSteps::start_capture_loop(*recorder, config, event_tx); !started) {
    return std::unexpected(started.error());
  }
  recorder->start_instant_ = config.clock->monotonic_now();
  const LevelProfile profile = RecorderSteps::describe_microphone(*recorder, config);

  auto [change_tx, change_rx] = runtime::unbounded_channel<MicChange>();
  auto [notice_tx, notice_rx] = runtime::unbounded_channel<AudioNotice>();
  recorder->mic_change_tx_ = change_tx;
  if (auto started = RecorderSteps::start_live_pipeline(*recorder, config,
                                                        {.device_events = event_tx,
                                                         .notices = notice_tx,
                                                         .mic_changes = std::move(change_rx),
                                                         .profile = profile});
      !started) {
    return std::unexpected(started.error());
  }

  RecorderSteps::watch_devices(*recorder, config, event_tx);
  RecorderSteps::start_supervision(*recorder, config, std::move(event_rx), change_tx, notice_tx,
                                   std::move(notice_rx));
  event_tx.reset();
  notice_tx.reset();

  // Chunk 1 comes last: no step before it can fail with audio on disk.
  recorder->state_ = records::RecorderState::Recording;
  recorder->open_chunk_started_at_.reset();
  recorder->rotation_retry_at_ = {};
  if (auto opened = open_next_chunk(*recorder); !opened) {
    if (auto stopped = stop_recorder(std::move(recorder), false); !stopped) {
      TAMSU_WARN(kTarget, "recording: teardown after a failed first chunk: {}", stopped.error());
    }
    return std::unexpected(opened.error());
  }
  return recorder;
}

}  // namespace tamsu::recording
