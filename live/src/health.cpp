// Capture health: every stage that first sees a track's frames stamps the
// track's activity; once a second the watch compares the stamps with the
// clock and reports each change of state once.
#include <boost/asio/this_coro.hpp>

#include "stages.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/live_event.hpp"

namespace tamsu::live {
namespace {

// Ages are compared with a strict greater-than, so 5000 ms without a frame still counts as flowing
// and 5001 ms is a stall.
constexpr std::uint64_t kStallMs = 5000;
constexpr std::uint64_t kSilenceMs = 10000;
constexpr std::uint64_t kDeadAirMs = 120000;

audio::CaptureTrack capture_track(Track track) {
  return track == Track::Mic ? audio::CaptureTrack::Mic : audio::CaptureTrack::System;
}

// A stamp later than `now` gives 0 instead of wrapping round to a huge age; the stages can stamp a
// frame after the watch has read its clock.
std::uint64_t age(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

// Ages of the "last heard" stamps count a never-set stamp as 1.
std::uint64_t stamp_age(std::uint64_t now, std::uint64_t stamp) {
  // A track that has delivered only zeros from the start becomes silent at 10002 ms, since 10002 -
  // 1 is the first age over 10000.
  return age(now, stamp == 0 ? 1 : stamp);
}

}  // namespace

// The thresholds nest. A peak of 5 refreshes only the non-zero stamp, 8 also the audible one, and
// 184 also sets `heard`, which nothing here clears. A frame of zeros still refreshes
// `last_frame_ms`, which is how the watch tells a silent stream from a dead one.
void stamp_frame(TrackActivity& activity, std::span<const std::int16_t> samples,
                 std::uint64_t t_ms) {
  activity.last_frame_ms.store(t_ms);
  const std::uint16_t peak = block_peak(samples);
  if (peak > 0) {
    activity.last_nonzero_ms.store(t_ms);
    if (peak > 183) {
      activity.heard.store(true);
      activity.last_audible_ms.store(t_ms);
    } else if (peak > 7) {
      activity.last_audible_ms.store(t_ms);
    }
  }
  // Floor 0 turns the dead-air stamp off; otherwise a peak equal to the floor is enough.
  const std::uint16_t floor = activity.dead_air_floor.load();
  if (floor > 0 && peak >= floor) activity.last_above_floor_ms.store(t_ms);
}

// The microphone must stay in entry 0, because the switch handling and the report index it
// directly. Both pointers must be set, as they are dereferenced unchecked.
CaptureHealthWatch new_health_watch(std::shared_ptr<TrackActivity> mic,
                                    std::shared_ptr<TrackActivity> system) {
  CaptureHealthWatch watch;
  watch.entries[0].track = Track::Mic;
  watch.entries[0].activity = std::move(mic);
  watch.entries[1].track = Track::System;
  watch.entries[1].activity = std::move(system);
  return watch;
}

// Takes the marker's present values as already seen, so only later changes are adopted; a floor
// already in force has to be put into the activity by the caller. Without a marker, switches are
// not followed.
void follow_mic_switches(CaptureHealthWatch& watch,
                         std::shared_ptr<recording::MicSwitchMarker> marker) {
  if (marker) {
    watch.seen_switch_ms = marker->switched_at_ms.load();
    watch.seen_floor = marker->gate_floor.load();
  }
  watch.mic_switch = std::move(marker);
}

namespace {

// The recorder writes the floor first and the switch time last; a floor
// that changes without a switch (a failover to the microphone in use)
// counts from now.
void adopt_mic_switch(CaptureHealthWatch& watch, std::uint64_t now_ms) {
  if (!watch.mic_switch) return;
  // Reading in the reverse of the recorder's order means that a new switch time comes with its new
  // floor. A tick between the two writes sees the new floor with the old time and counts from now;
  // the next tick then corrects the start to the switch time.
  const std::uint64_t switched = watch.mic_switch->switched_at_ms.load();
  const std::uint16_t floor = watch.mic_switch->gate_floor.load();
  if (switched == watch.seen_switch_ms && floor == watch.seen_floor) return;
  TrackActivity& mic = *watch.entries[0].activity;
  const std::uint64_t from = switched != watch.seen_switch_ms ? switched : now_ms;
  // The stamp is set before the floor, so a frame already measured against the new floor cannot
  // have its stamp overwritten by the older `from`.
  mic.last_above_floor_ms.store(std::max<std::uint64_t>(from, 1));
  mic.dead_air_floor.store(floor);
  watch.seen_switch_ms = switched;
  watch.seen_floor = floor;
}

}  // namespace

// Judges each track in the order stall, silence, quiet, dead air. The flags in the entry remember
// what was reported, so an event arises only when a flag changes.
std::vector<audio::DeviceEvent> evaluate_capture_health(CaptureHealthWatch& watch,
                                                        std::uint64_t now_ms, bool paused) {
  std::vector<audio::DeviceEvent> events;
  // Runs ahead of the pause check, so a switch made during a pause is taken over too.
  adopt_mic_switch(watch, now_ms);
  if (paused) {
    watch.paused = true;
    return events;
  }
  if (watch.paused) {
    // The paused time must never count as silence.
    watch.paused = false;
    // Only the stamps are re-based, not the flags: a track that was silent before the pause gets
    // its SilenceEnded on the next tick, when the fresh stamps are judged.
    const std::uint64_t now = std::max<std::uint64_t>(now_ms, 1);
    for (HealthEntry& entry : watch.entries) {
      TrackActivity& a = *entry.activity;
      // A fresh stamp here would start the stall timer of a system track that has not begun, and
      // report it dead 5 s after the resume.
      if (entry.track == Track::System && a.last_frame_ms.load() == 0) continue;
      a.last_frame_ms.store(now);
      a.last_audible_ms.store(now);
      a.last_nonzero_ms.store(now);
      a.last_above_floor_ms.store(now);
    }
    return events;
  }
  for (HealthEntry& entry : watch.entries) {
    TrackActivity& a = *entry.activity;
    const audio::CaptureTrack track = capture_track(entry.track);
    // The microphone has no such exemption: if it never delivers, its stamp of 0 makes it a stall
    // once the clock passes 5000 ms.
    if (entry.track == Track::System && a.last_frame_ms.load() == 0) continue;
    bool flowing = true;
    if (age(now_ms, a.last_frame_ms.load()) > kStallMs) {
      // Silence and quiet are not judged during a stall; their flags keep their state until frames
      // return.
      flowing = false;
      if (!entry.stalled) {
        entry.stalled = true;
        events.push_back({audio::StreamDied{track, audio::StreamDeathReason::no_frames()}});
      }
    } else {
      entry.stalled = false;
      if (stamp_age(now_ms, a.last_nonzero_ms.load()) > kSilenceMs) {
        if (!entry.silent) {
          entry.silent = true;
          events.push_back({audio::SilenceStarted{track}});
        }
        // Silence takes the place of quiet, so the two flags are never both set after a tick.
        if (entry.quiet) {
          entry.quiet = false;
          events.push_back({audio::QuietEnded{track}});
        }
      } else {
        if (entry.silent) {
          entry.silent = false;
          events.push_back({audio::SilenceEnded{track}});
        }
        // Judged in the same tick in which silence ends: when zeros give way to a peak of 5, the
        // audible stamp is still old, and SilenceEnded is followed by QuietStarted.
        if (stamp_age(now_ms, a.last_audible_ms.load()) > kSilenceMs) {
          if (!entry.quiet) {
            entry.quiet = true;
            events.push_back({audio::QuietStarted{track}});
          }
        } else if (entry.quiet) {
          entry.quiet = false;
          events.push_back({audio::QuietEnded{track}});
        }
      }
    }
    const std::uint16_t floor = a.dead_air_floor.load();
    if (floor > 0 && stamp_age(now_ms, a.last_above_floor_ms.load()) > kDeadAirMs) {
      // Dead air starts only when no other state already holds for the track. It ends on a loud
      // enough frame or when the floor drops to 0, but not while the track is stalled.
      if (flowing && !entry.silent && !entry.quiet && !entry.dead_air) {
        entry.dead_air = true;
        events.push_back({audio::DeadAirStarted{track}});
      }
    } else if (flowing && entry.dead_air) {
      entry.dead_air = false;
      events.push_back({audio::DeadAirEnded{track}});
    }
  }
  return events;
}

// The device channel is offered every event, the interface only a silent or dead microphone. The
// reference parameters must outlive the coroutine, so the caller has to await it while they exist.
boost::asio::awaitable<void> report_capture_health(
    CaptureHealthWatch& watch, std::uint64_t now_ms, bool paused, bool mic_muted,
    const runtime::Sender<audio::DeviceEvent>& device_events, const LiveEventSender& app_events,
    runtime::CancellationToken token) {
  for (audio::DeviceEvent& event : evaluate_capture_health(watch, now_ms, paused)) {
    TAMSU_DEBUG(kPipelineTarget, "capture health: {}", audio::debug_string(event));
    std::optional<std::uint64_t> silent_for;
    const TrackActivity& mic = *watch.entries[0].activity;
    if (const auto* died = std::get_if<audio::StreamDied>(&event.value);
        died != nullptr && died->track == audio::CaptureTrack::Mic) {
      // A dead stream is measured from its last frame, a silent one from its last non-zero sample.
      // With the last frame at 1000 ms and now 7000 ms, the payload carries 6000. Muting holds
      // back only the silence case.
      silent_for = age(now_ms, mic.last_frame_ms.load());
    } else if (const auto* silent = std::get_if<audio::SilenceStarted>(&event.value);
               silent != nullptr && silent->track == audio::CaptureTrack::Mic && !mic_muted) {
      silent_for = stamp_age(now_ms, mic.last_nonzero_ms.load());
    }
    (void)device_events.try_send(std::move(event));
    if (silent_for) {
      auto sending = app_events.send(
          {"recording:mic-silent", records::mic_silent_payload(*silent_for)}, token);
      (void)co_await std::move(sending);
    }
  }
}

// The watch is held by value, so its flags last from tick to tick. Without `shared` the track
// counts as neither paused nor muted.
boost::asio::awaitable<void> watch_capture_health(
    CaptureHealthWatch watch, StageClock clock, std::shared_ptr<recording::SupervisorShared> shared,
    runtime::Sender<audio::DeviceEvent> device_events, LiveEventSender app_events,
    runtime::CancellationToken token) {
  while (!token.is_cancelled()) {
    const bool paused = shared && shared->paused.load();
    const bool mic_muted = shared && shared->mic_muted.load();
    auto reporting = report_capture_health(watch, clock.since_start(), paused, mic_muted,
                                           device_events, app_events, token);
    co_await std::move(reporting);
    auto waiting = runtime::sleep_for(std::chrono::seconds(1), token);
    if (!co_await std::move(waiting)) break;
  }
}

// Only measures: the frames are dropped after stamping, and the loop ends when the receiver yields
// no more.
boost::asio::awaitable<void> run_track_meter(runtime::Receiver<recording::CapturedFrame> frames,
                                             std::shared_ptr<TrackActivity> activity,
                                             StageClock clock, runtime::CancellationToken token) {
  for (;;) {
    auto receiving = frames.recv(token);
    auto frame = co_await std::move(receiving);
    if (!frame) break;
    stamp_frame(*activity, frame->content(), clock.stamp());
  }
}

// Stamps each frame once, before sharing it out, so the activity is kept up even while one output
// refuses frames.
boost::asio::awaitable<void> fan_out_system_frames(
    runtime::Receiver<recording::CapturedFrame> frames, std::shared_ptr<TrackActivity> activity,
    StageClock clock, runtime::Sender<recording::CapturedFrame> first,
    runtime::Sender<recording::CapturedFrame> second, runtime::CancellationToken token) {
  for (;;) {
    auto receiving = frames.recv(token);
    auto frame = co_await std::move(receiving);
    if (!frame) break;
    stamp_frame(*activity, frame->content(), clock.stamp());
    // The first output gets a copy because the frame is still needed for the second, which takes
    // the original.
    const bool first_open = first.try_send(*frame).has_value();
    const bool second_open = second.try_send(std::move(*frame)).has_value();
    // Either output alone still needs the frames.
    if (!first_open && !second_open) break;
  }
}

}  // namespace tamsu::live
