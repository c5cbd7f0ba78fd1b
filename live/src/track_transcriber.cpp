// One track's transcription under its live supervisor: the recognizer's
// run is fed the track's audio, and a run that fails is restarted once
// (after it had produced output), replaced by the next fallback, or given
// up for record-only; the run that takes over hears the track again from
// where the failed one's last final line ended. A recognizer that keeps
// falling behind for three minutes is given up too. The recording itself
// never depends on it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "stages.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/live_event.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::live {
namespace {

using providers_local::StreamingClient;
using providers_local::StreamResult;

constexpr auto kCaughtUp = std::chrono::seconds(60);
constexpr auto kSustained = std::chrono::seconds(180);
constexpr std::uint64_t kStampWindowMs = 5000;
constexpr std::int64_t kStallLagMs = 250;

// What the task waits for: the next block of its audio, the end of that
// audio, or the end of a run.
struct AudioBlock {
  TrackAudio audio;
};
struct AudioClosed {};
struct RunEnded {
  std::uint64_t run = 0;
  StreamResult result;
};
using Inbox = std::variant<AudioBlock, AudioClosed, RunEnded>;

enum class Recovery { RestartSame, TryNext, RecordOnly };

std::string_view recovery_name(Recovery action) {
  switch (action) {
    case Recovery::RestartSame:
      return "RestartSame";
    case Recovery::TryNext:
      return "TryNext";
    case Recovery::RecordOnly:
      return "RecordOnly";
  }
  return "RecordOnly";
}

boost::asio::awaitable<void> forward_audio(runtime::Receiver<TrackAudio> audio,
                                           runtime::Sender<Inbox> inbox,
                                           runtime::CancellationToken token) {
  for (;;) {
    auto receiving = audio.recv(token);
    auto block = co_await std::move(receiving);
    if (!block) {
      if (block.error().kind == runtime::ErrorKind::closed) (void)inbox.try_send(AudioClosed{});
      co_return;
    }
    if (!inbox.try_send(AudioBlock{std::move(*block)})) co_return;
  }
}

// The audio a run was given past the end of its last final line, kept
// until a later final covers it: when the run fails, the run that takes
// over starts where that line ended and hears this audio again, so what
// was said after it is not lost with the failed run. Whole blocks are
// kept (the first may begin a little before the line's end), at most
// kMaxReplayMs of them: a run that finals nothing for longer than that
// has heard little but silence, and what the cap lets go of is counted as
// a hole in the live transcript when the run fails.
class RunReplay {
 public:
  explicit RunReplay(std::uint32_t sample_rate) : rate_(sample_rate == 0 ? 1 : sample_rate) {}

  // A new run starts at the first kept sample (the track's position
  // `track_samples` when nothing is kept); its own times count from there.
  void start_run(std::uint64_t track_samples) {
    if (blocks_.empty()) start_ = track_samples;
    run_start_ = start_;
    final_end_ms_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  std::uint32_t run_base_ms() const { return to_ms(run_start_); }
  const std::shared_ptr<std::atomic<std::uint32_t>>& final_end_ms() const { return final_end_ms_; }
  const std::deque<providers_local::AudioFrame>& blocks() const { return blocks_; }

  void add(const providers_local::AudioFrame& samples) {
    blocks_.push_back(samples);
    kept_ += samples.size();
    const std::uint64_t most = std::uint64_t{rate_} * kMaxReplayMs / 1000;
    while (kept_ > most && blocks_.size() > 1) drop_front();
    trim();
  }

  // Lets go of the blocks that end at or before the run's last final line.
  void trim() {
    const std::uint64_t covered = covered_end();
    while (!blocks_.empty() && start_ + blocks_.front().size() <= covered) drop_front();
  }

  // The samples between the run's last final line and the first kept one:
  // audio the cap let go of before any line covered it, which no run hears
  // again.
  std::uint32_t uncovered_dropped_ms() const {
    const std::uint64_t covered = covered_end();
    return start_ > covered ? to_ms(start_ - covered) : 0;
  }
  std::uint32_t kept_ms() const { return to_ms(kept_); }

 private:
  static constexpr std::uint64_t kMaxReplayMs = 60000;

  void drop_front() {
    start_ += blocks_.front().size();
    kept_ -= blocks_.front().size();
    blocks_.pop_front();
  }
  std::uint64_t covered_end() const {
    return run_start_ + std::uint64_t{final_end_ms_->load()} * rate_ / 1000;
  }
  std::uint32_t to_ms(std::uint64_t samples) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(samples * 1000 / rate_, UINT32_MAX));
  }

  std::uint32_t rate_;
  std::deque<providers_local::AudioFrame> blocks_;
  std::uint64_t kept_ = 0;   // samples in blocks_
  std::uint64_t start_ = 0;  // the track position of the first kept sample
  std::uint64_t run_start_ = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> final_end_ms_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// A run counts its times from its own first sample; a run started after
// another failed begins `base_ms` into the track, so its reports are moved
// there before the consumer takes them. The end of its latest final line
// goes to `final_end_ms` in the run's own times. `forwarded` goes with the
// last report.
boost::asio::awaitable<void> forward_run_events(
    runtime::Receiver<providers_local::StreamEvent> run_events,
    runtime::Sender<providers_local::StreamEvent> events, std::uint32_t base_ms,
    std::shared_ptr<std::atomic<std::uint32_t>> final_end_ms,
    [[maybe_unused]] runtime::Sender<std::monostate> forwarded, runtime::CancellationToken token) {
  for (;;) {
    auto receiving = run_events.recv(token);
    auto event = co_await std::move(receiving);
    if (!event) co_return;
    if (auto* interim = std::get_if<providers_local::InterimEvent>(&*event)) {
      shift_segment(interim->segment, base_ms);
    } else if (auto* final_event = std::get_if<providers_local::FinalEvent>(&*event)) {
      if (final_event->segment.end_ms > final_end_ms->load())
        final_end_ms->store(final_event->segment.end_ms);
      shift_segment(final_event->segment, base_ms);
    } else if (auto* lost = std::get_if<providers_local::LostSpeechEvent>(&*event)) {
      lost->start_ms = transcript::add_ms_saturating(lost->start_ms, base_ms);
      lost->end_ms = transcript::add_ms_saturating(lost->end_ms, base_ms);
    } else if (auto* stat = std::get_if<providers_local::StatEvent>(&*event)) {
      stat->stat.decoded_ms = transcript::add_ms_saturating(stat->stat.decoded_ms, base_ms);
      (void)events.try_send(std::move(*event));
      continue;
    }
    auto sending = events.send(std::move(*event), token);
    (void)co_await std::move(sending);
  }
}

boost::asio::awaitable<void> run_client(std::shared_ptr<StreamingClient> client,
                                        runtime::Receiver<providers_local::AudioFrame> audio,
                                        runtime::Sender<providers_local::StreamEvent> events,
                                        runtime::Sender<Inbox> inbox, std::uint64_t run,
                                        runtime::Receiver<std::monostate> forwarded) {
  StreamResult result;
  // A recognizer that throws has failed like one that answers an error:
  // the supervisor must hear of it, or the track waits for a run that
  // never ends and the user is never told.
  try {
    auto running = client->run(std::move(audio), std::move(events));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown failure"));
  }
  // The run's reports reach the consumer before the next run's.
  auto waiting = forwarded.recv();
  (void)co_await std::move(waiting);
  (void)inbox.try_send(RunEnded{run, std::move(result)});
}

}  // namespace

boost::asio::awaitable<void> send_live_error(const LiveEventSender& events, Track track,
                                             std::string message) {
  records::LiveSegmentEvent event;
  event.kind = records::LiveSegmentEvent::Kind::Error;
  event.track = track;
  event.message = std::move(message);
  auto sending = events.send({"transcript:segment", records::live_segment_body(event)});
  (void)co_await std::move(sending);
}

boost::asio::awaitable<void> send_engine_switched(const LiveEventSender& events, Track track,
                                                  std::string model) {
  auto sending = events.send({"engine-switched", records::engine_switched_payload(track, model)});
  (void)co_await std::move(sending);
}

bool is_sustained_falling_behind(FallingBehindWindow& window,
                                 std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(window.mutex);
  if (!window.first_behind) return false;
  const auto whole = [&](std::chrono::steady_clock::time_point at) {
    return now > at ? std::chrono::duration_cast<std::chrono::seconds>(now - at)
                    : std::chrono::seconds(0);
  };
  if (whole(window.last_behind) >= kCaughtUp) {
    window.first_behind.reset();
    return false;
  }
  return whole(*window.first_behind) >= kSustained;
}

void clear_falling_behind(FallingBehindWindow& window) {
  {
    std::lock_guard lock(window.mutex);
    window.first_behind.reset();
  }
  window.got_output.store(false);
}

std::vector<ClockStampState::Point> track_clock_stamps(ClockStampState& state, std::size_t samples,
                                                       std::uint32_t sample_rate,
                                                       std::uint32_t offset_ms,
                                                       std::uint64_t wall_ms) {
  std::vector<ClockStampState::Point> out;
  state.total_samples += samples;
  const std::uint64_t rate = sample_rate == 0 ? 1 : sample_rate;
  const std::uint64_t position64 = offset_ms + state.total_samples * 1000 / rate;
  const auto position = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(position64, std::numeric_limits<std::uint32_t>::max()));
  const ClockStampState::Point point{position, wall_ms};
  const auto lag = [](const ClockStampState::Point& p) {
    return static_cast<std::int64_t>(p.wall_ms) - static_cast<std::int64_t>(p.audio_ms);
  };
  if (!state.anchor) {
    state.anchor = point;
    state.anchor_recorded = true;
    state.window_start_ms = position;
    out.push_back(point);
    return out;
  }
  if (lag(point) - lag(*state.anchor) > kStallLagMs) {
    if (!state.anchor_recorded) out.push_back(*state.anchor);
    out.push_back(point);
    state.anchor = point;
    state.anchor_recorded = true;
    state.window_start_ms = position;
    return out;
  }
  if (lag(point) < lag(*state.anchor)) {
    state.anchor = point;
    state.anchor_recorded = false;
  }
  const std::uint64_t distance =
      position > state.window_start_ms ? position - state.window_start_ms : 0;
  if (distance >= kStampWindowMs) {
    if (!state.anchor_recorded) out.push_back(*state.anchor);
    state.window_start_ms = position;
    state.anchor = point;
    state.anchor_recorded = false;
  }
  return out;
}

void apply_gain(providers_local::AudioFrame& samples, float gain) {
  for (std::int16_t& s : samples) {
    const float scaled = std::round(static_cast<float>(s) * gain);
    s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
}

boost::asio::awaitable<void> run_track_transcriber(TrackTaskContext c,
                                                   runtime::CancellationToken token) {
  const Track track = c.track;
  const std::string_view name = records::track_label(track);
  const LiveEventSender events = c.consumer.app_events;
  auto label = c.consumer.label;
  auto behind = c.consumer.behind;
  const common::Clock& clock = *c.consumer.clock;
  auto [events_tx, events_rx] =
      runtime::bounded_channel<providers_local::StreamEvent>(recording::kLiveEventCapacity);
  {
    std::lock_guard lock(label->mutex);
    label->engine = std::string(c.primary->provider());
    label->model = std::string(c.primary->model());
  }
  const auto offset = c.consumer.offset;
  const auto telemetry = c.consumer.telemetry;
  c.consumer.done = c.done;
  c.runtime->spawn(
      fmt::format("live-consumer-{}", name),
      [rx = std::move(events_rx), ctx = c.consumer](runtime::CancellationToken t) mutable {
        return consume_transcript_events(std::move(rx), std::move(ctx), t);
      });
  TAMSU_INFO(kPipelineTarget, "live pipeline: calling client.run() for track {}", name);

  auto [inbox_tx, inbox_rx] = runtime::unbounded_channel<Inbox>();
  c.runtime->spawn(fmt::format("live-audio-{}", name), [audio = std::move(c.audio), tx = inbox_tx](
                                                           runtime::CancellationToken t) mutable {
    return forward_audio(std::move(audio), std::move(tx), t);
  });

  std::shared_ptr<StreamingClient> current = c.primary;
  std::deque<std::shared_ptr<StreamingClient>> candidates(c.fallbacks.begin(), c.fallbacks.end());
  std::uint32_t restarts = 0;
  std::uint64_t run_id = 0;
  bool input_open = true;
  ClockStampState stamps;
  RunReplay replay(c.sample_rate);
  std::vector<records::Segment> last_segments;

  // Record-only from here: read the audio until it closes.
  const auto drain = [&]() -> boost::asio::awaitable<void> {
    while (input_open) {
      auto receiving = inbox_rx.recv(token);
      auto item = co_await std::move(receiving);
      if (!item) co_return;
      if (std::holds_alternative<AudioClosed>(*item)) input_open = false;
    }
  };

  // Live transcription of this track ends for the rest of the recording;
  // `message` tells the user why. The rest of the track has no live lines,
  // which the other track's lines must not hide: counted as a hole, the
  // live transcript is never promoted and the batch pass transcribes all.
  const auto stop_live =
      [&](std::optional<std::string_view> message) -> boost::asio::awaitable<void> {
    if (c.consumer.writer) c.consumer.writer->count_cut_off_track();
    if (message) {
      auto erroring = send_live_error(events, track, std::string(*message));
      co_await std::move(erroring);
    }
    auto switching = send_engine_switched(events, track, "off");
    co_await std::move(switching);
    auto draining = drain();
    co_await std::move(draining);
  };

  // A failed run's audio that no run hears again (the cap let go of it, or
  // the track ended with nobody left to ask) has no live lines: counted as
  // a hole, so the batch pass transcribes it.
  const auto count_unheard = [&](std::uint32_t ms) {
    if (ms == 0) return;
    TAMSU_WARN(kPipelineTarget,
               "live supervisor ({}): {} ms past the last final line not heard again", name, ms);
    if (c.consumer.writer) c.consumer.writer->count_cut_off_track();
  };

  const auto choose_recovery = [&] {
    if (restarts == 0 && behind->got_output.load()) return Recovery::RestartSame;
    if (!candidates.empty()) return Recovery::TryNext;
    return Recovery::RecordOnly;
  };

  bool finished = false;
  while (!finished) {
    ++run_id;
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<providers_local::AudioFrame>();
    std::optional<runtime::Sender<providers_local::AudioFrame>> run_audio = std::move(audio_tx);
    const bool os_managed = current->os_managed();
    // Where this run's first sample lies on the track: where the last final
    // line of the run before it ended, or after everything the runs before
    // it were given.
    replay.start_run(stamps.total_samples);
    for (const auto& kept : replay.blocks()) (void)run_audio->try_send(kept);
    if (!input_open) run_audio.reset();
    const std::uint32_t base_ms = replay.run_base_ms();
    auto [shifted_tx, shifted_rx] =
        runtime::bounded_channel<providers_local::StreamEvent>(recording::kLiveEventCapacity);
    auto [forwarded_tx, forwarded_rx] = runtime::unbounded_channel<std::monostate>();
    c.runtime->spawn(
        fmt::format("live-run-events-{}", name),
        [rx = std::move(shifted_rx), tx = events_tx, base_ms, final_end = replay.final_end_ms(),
         done = std::move(forwarded_tx)](runtime::CancellationToken t) mutable {
          return forward_run_events(std::move(rx), std::move(tx), base_ms, std::move(final_end),
                                    std::move(done), t);
        });
    c.runtime->spawn(
        fmt::format("live-run-{}", name),
        [client = current, rx = std::move(audio_rx), tx = std::move(shifted_tx), inbox = inbox_tx,
         run = run_id, forwarded = std::move(forwarded_rx)](runtime::CancellationToken) mutable {
          return run_client(std::move(client), std::move(rx), std::move(tx), std::move(inbox), run,
                            std::move(forwarded));
        });
    bool live = true;
    bool demoted = false;
    std::optional<RunEnded> ended;
    while (!ended) {
      auto receiving = inbox_rx.recv(token);
      auto item = co_await std::move(receiving);
      if (!item) co_return;  // cancelled
      if (auto* done = std::get_if<RunEnded>(&*item)) {
        if (done->run == run_id) ended = std::move(*done);
        continue;
      }
      if (std::holds_alternative<AudioClosed>(*item)) {
        input_open = false;
        live = false;
        run_audio.reset();
        continue;
      }
      if (!run_audio) continue;  // demoted: nothing more for this run
      TrackAudio& block = std::get<AudioBlock>(*item).audio;
      if (!os_managed && !block.samples.empty() && block.gain != 1.0f)
        apply_gain(block.samples, block.gain);
      const std::uint32_t offset_ms = offset ? offset->load() : 0;
      for (const auto& stamp :
           track_clock_stamps(stamps, block.samples.size(), c.sample_rate, offset_ms,
                              static_cast<std::uint64_t>(unix_ms(clock)))) {
        if (telemetry.enabled()) {
          recording::send_jsonl_record(
              telemetry,
              recording::write_telemetry_event(static_cast<std::int64_t>(stamp.wall_ms),
                                               recording::TelemetryAnchor{track, stamp.audio_ms}));
        }
      }
      replay.add(block.samples);
      (void)run_audio->try_send(std::move(block.samples));
      if (is_sustained_falling_behind(*behind, clock.monotonic_now())) {
        run_audio.reset();
        demoted = true;
      }
    }
    if (!input_open) live = false;

    StreamResult& result = ended->result;
    last_segments.clear();
    if (!result && demoted) {
      TAMSU_WARN(kPipelineTarget, "live supervisor ({}): backend failed at close: {}", name,
                 result.error());
    } else if (!result && !live) {
      TAMSU_WARN(kPipelineTarget, "live supervisor ({}): backend failed at close: {}", name,
                 result.error());
      // The end of the track, past the last final line, goes to a run that
      // takes over when there is one to ask; else it is a hole in the live
      // transcript, for the batch pass.
      replay.trim();
      if (replay.blocks().empty() || choose_recovery() == Recovery::RecordOnly) {
        count_unheard(replay.uncovered_dropped_ms() + replay.kept_ms());
        finished = true;
        break;
      }
    } else if (result && demoted) {
      TAMSU_WARN(kPipelineTarget,
                 "live supervisor ({}): demoting to record-only — sustained falling-behind", name);
      last_segments = std::move(*result);
    } else if (result && live) {
      TAMSU_WARN(kPipelineTarget,
                 "live supervisor ({}): backend ended early; record-only remainder", name);
      last_segments = std::move(*result);
      auto stopping = stop_live(std::nullopt);
      co_await std::move(stopping);
      break;
    } else if (result) {
      last_segments = std::move(*result);
      break;
    }

    if (demoted) {
      auto stopping = stop_live(kLivePausedText);
      co_await std::move(stopping);
      break;
    }

    // A run failed (live, or at the close with audio past its last final
    // line); the next one starts where that line ended.
    replay.trim();
    count_unheard(replay.uncovered_dropped_ms());
    const Recovery action = choose_recovery();
    TAMSU_WARN(kPipelineTarget, "live supervisor ({}): backend {} failed ({}) → {}", name,
               current->provider(), result.error(), recovery_name(action));
    if (action == Recovery::RestartSame) {
      ++restarts;
      continue;
    }
    if (action == Recovery::TryNext) {
      std::shared_ptr<StreamingClient> next = candidates.front();
      candidates.pop_front();
      auto erroring = send_live_error(events, track,
                                      fmt::format("{} failed to transcribe — switching to {}.",
                                                  current->model(), next->model()));
      co_await std::move(erroring);
      auto switching = send_engine_switched(events, track, std::string(next->model()));
      co_await std::move(switching);
      {
        std::lock_guard lock(label->mutex);
        label->engine = std::string(next->provider());
        label->model = std::string(next->model());
      }
      current = std::move(next);
      restarts = 0;
      clear_falling_behind(*behind);
      continue;
    }
    auto stopping = stop_live(kLiveStoppedText);
    co_await std::move(stopping);
    break;
  }
  TAMSU_INFO(kPipelineTarget, "live pipeline: client.run() for {} returned Ok({} segments)", name,
             last_segments.size());
  // Leaving drops the event sender (the consumer drains and ends) and the
  // completion sender (stop stops waiting for this track).
}

}  // namespace tamsu::live
