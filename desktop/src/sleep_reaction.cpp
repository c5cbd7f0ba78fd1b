/*
 * Pauses a running recording on suspend, resumes the same one on the wake and reports the outcome.
 * The caller's optional links the two events: suspend fills it only once the recording is paused,
 * and the wake empties it before acting, so one pause leads to at most one resume attempt. Errors
 * from the target are logged and not returned; fresh snapshots decide what really happened.
 */
#include "tamsu/desktop/sleep_reaction.hpp"

#include <utility>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::desktop {
namespace {

using system_sleep::PowerEvent;

constexpr std::string_view kTarget = "tamsu_app::sleep_watch";

bool shows_paused(const std::optional<SleepWatchSnapshot>& snapshot, const std::string& id) {
  return snapshot && snapshot->session_id == id && snapshot->paused;
}

SleepReaction on_suspend(std::optional<PausedForSleep>& paused, SleepWatchTarget& target,
                         std::int64_t at) {
  // A second suspend without a wake between keeps the first time: after suspends at 100 and 150
  // the payload still says 100.
  if (paused) return {};
  // Must come before the snapshot, which would otherwise miss a recording that is still starting.
  target.settle_start();
  auto before = target.snapshot();
  // A recording the user paused is the user's to resume.
  if (!before || before->paused) return {};
  if (auto done = target.pause(); !done) {
    TAMSU_WARN(kTarget, "recording: pause for system sleep failed: {}", done.error());
    // A pause can report an error and still take effect. Such a recording has to be remembered, or
    // the wake would leave it paused.
    if (!shows_paused(target.snapshot(), before->session_id)) return {};
  }
  TAMSU_INFO(kTarget, "recording: paused session {} for system sleep", before->session_id);
  paused = PausedForSleep{before->session_id, at};
  return {SleepReaction::Kind::SnapshotOnly, {}};
}

SleepReaction on_resume(std::optional<PausedForSleep>& paused, SleepWatchTarget& target,
                        std::int64_t at) {
  if (!paused) return {};
  PausedForSleep was = std::move(*paused);
  // Moving the value out leaves the optional engaged, so it is reset explicitly, before any
  // return. A repeated wake then finds nothing to do.
  paused.reset();
  if (!shows_paused(target.snapshot(), was.session_id)) {
    TAMSU_INFO(kTarget, "recording: session {} was stopped or resumed during sleep; no auto-resume",
               was.session_id);
    return {};
  }
  if (auto done = target.resume(); !done) {
    TAMSU_WARN(kTarget, "recording: resume after system sleep failed: {}", done.error());
  }
  // The snapshot decides, not the result of the call. A recording that runs despite a reported
  // error counts as resumed.
  auto after = target.snapshot();
  const bool resumed = after && after->session_id == was.session_id && !after->paused;
  if (resumed) {
    // A failed mark is only logged; the recording runs, so the payload still says it was resumed.
    if (auto marked = target.mark_post_sleep_segment(was.session_id); !marked) {
      TAMSU_WARN(kTarget, "recording: marking the post-sleep segment failed: {}", marked.error());
    }
    TAMSU_INFO(kTarget, "recording: resumed session {} after system sleep", was.session_id);
  } else {
    TAMSU_WARN(kTarget, "recording: session {} stays paused after system sleep", was.session_id);
  }
  return {SleepReaction::Kind::Slept,
          SleptPayload{was.session_id, was.paused_at_unix_seconds, at, resumed}};
}

}  // namespace

SleepReaction react_to_power_event(std::optional<PausedForSleep>& paused, PowerEvent event,
                                   SleepWatchTarget& target, std::int64_t at_unix_seconds) {
  // Every event other than a suspend is handled as a wake.
  return event == PowerEvent::Suspend ? on_suspend(paused, target, at_unix_seconds)
                                      : on_resume(paused, target, at_unix_seconds);
}

std::string slept_payload_json(const SleptPayload& p) {
  auto text = json::write_json_compact(p, [](json::Writer& w, const SleptPayload& s) {
    w.begin_object();
    w.member("session_id", s.session_id);
    w.member("paused_at_unix_seconds", s.paused_at_unix_seconds);
    w.member("resumed_at_unix_seconds", s.resumed_at_unix_seconds);
    w.member("resumed", s.resumed);
    w.end_object();
  });
  // If writing fails, the text is still valid JSON.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace tamsu::desktop
