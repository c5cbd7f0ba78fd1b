// The capture supervisor's tests: one recording's supervisor run on the
// test's thread, with fake time, scripted events and callbacks that record
// what they were asked.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/supervisor.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::recording::supervision {

using namespace std::chrono_literals;
using audio::CaptureTrack;
using audio::DeviceEvent;
using audio::DeviceKey;
using audio::DeviceKind;
using Instant = std::chrono::steady_clock::time_point;
using Ms = std::chrono::milliseconds;

// Events at set moments of fake time. Waiting moves the clock on: to the
// next event when it is due within the wait, else by the whole wait, until
// the end of the script closes the source.
class ScriptedEvents final : public EventSource {
 public:
  struct Step {
    Instant at;
    std::function<std::optional<DeviceEvent>()> act;
  };

  ScriptedEvents(common::FakeClock& clock, std::deque<Step> steps, Instant end)
      : clock_(clock), steps_(std::move(steps)), end_(end) {}

  Next next(std::chrono::nanoseconds timeout) override {
    Instant deadline = clock_.monotonic_now() + timeout;
    for (;;) {
      const Instant now = clock_.monotonic_now();
      if (!steps_.empty() && steps_.front().at <= deadline && steps_.front().at < end_) {
        if (steps_.front().at > now) clock_.advance(steps_.front().at - now);
        auto act = std::move(steps_.front().act);
        steps_.pop_front();
        if (auto event = act()) return Next{Outcome::Event, std::move(event)};
        continue;
      }
      if (deadline >= end_) {
        if (end_ > now) clock_.advance(end_ - now);
        return Next{Outcome::Closed, {}};
      }
      if (deadline > now) clock_.advance(deadline - now);
      return Next{Outcome::Timeout, {}};
    }
  }

 private:
  common::FakeClock& clock_;
  std::deque<Step> steps_;
  Instant end_;
};

inline const InputSource kMicA{"alsa_input.a", "a", "Mic A", 11, DeviceKind::Mic, false};
inline const InputSource kMicB{"alsa_input.b", "b", "Mic B", 12, DeviceKind::Mic, false};
inline const InputSource kMicC{"alsa_input.c", "c", "Mic C", 13, DeviceKind::Mic, false};
inline const InputSource kMicD{"alsa_input.d", "d", "Mic D", 14, DeviceKind::Mic, false};
inline const InputSource kMonitor{"alsa_output.x.monitor", "m",  "Monitor", 20,
                                  DeviceKind::Monitor,     false};
inline const InputSource kExcluded{"alsa_input.virtual", "v", "Virtual", 21, DeviceKind::Mic, true};

inline DeviceEvent died(CaptureTrack track) {
  return DeviceEvent{audio::StreamDied{track, audio::StreamDeathReason::target_gone()}};
}

// One recording's supervisor run on the test's thread, with fake time and
// callbacks that record what they were asked.
class Supervision : public ::testing::Test {
 protected:
  Supervision() {
    shared_->current_mic = CurrentMic{kMicA.key, std::nullopt, kMicA.node_id};
    sources_ = {kMicA, kMicB, kMonitor};
  }

  void at(Ms offset, DeviceEvent event) {
    steps_.push_back({offset, [event] { return std::optional<DeviceEvent>(event); }});
  }
  void at(Ms offset, std::function<void()> act) {
    steps_.push_back({offset, [act] {
                        act();
                        return std::optional<DeviceEvent>();
                      }});
  }

  // Runs the steps given so far, with times counted from now; `adjust`
  // changes the context before the run.
  std::vector<AudioNotice> run_until(Ms end,
                                     const std::function<void(SupervisorContext&)>& adjust = {}) {
    start_ = clock_.monotonic_now();
    std::stable_sort(steps_.begin(), steps_.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::deque<ScriptedEvents::Step> script;
    for (auto& step : steps_) script.push_back({start_ + step.offset, std::move(step.act)});
    steps_.clear();
    SupervisorContext context;
    context.events = std::make_unique<ScriptedEvents>(clock_, std::move(script), start_ + end);
    context.started_at = start_;
    context.shared = shared_;
    context.aec_forced = aec_forced_;
    context.clock = &clock_;
    context.sleeper = &sleeper_;
    context.callbacks.switch_mic = [this](const InputSource& source) {
      switches_.push_back(source.key);
      switch_times_.push_back(std::chrono::duration_cast<Ms>(clock_.monotonic_now() - start_));
      if (failing_rebuilds_ > 0) return --failing_rebuilds_, false;
      return switch_ok_;
    };
    context.callbacks.reopen_system = [this] {
      ++reopens_;
      if (failing_rebuilds_ > 0) return --failing_rebuilds_, false;
      return true;
    };
    context.callbacks.reroute_output = [this] { ++reroutes_; };
    context.callbacks.route_stream = [this](std::uint32_t id) { routed_.push_back(id); };
    context.callbacks.list_sources = [this] { return sources_; };
    context.callbacks.default_input = [this] { return default_input_; };
    context.callbacks.announce_mic = [this] { ++announces_; };
    if (adjust) adjust(context);
    auto [tx, rx] = runtime::unbounded_channel<AudioNotice>();
    context.notices = std::move(tx);
    supervisor_main(std::move(context));
    std::vector<AudioNotice> notices;
    while (auto notice = rx.try_recv()) notices.push_back(std::move(*notice));
    return notices;
  }

  struct PlannedStep {
    Ms offset;
    std::function<std::optional<DeviceEvent>()> act;
  };

  common::FakeClock clock_;
  common::FakeSleeper sleeper_{clock_};
  Instant start_;
  std::shared_ptr<SupervisorShared> shared_ = std::make_shared<SupervisorShared>();
  std::vector<PlannedStep> steps_;
  std::vector<InputSource> sources_;
  std::optional<std::string> default_input_;
  bool aec_forced_ = false;
  bool switch_ok_ = true;
  // The next rebuilds (microphone or system) capture fails to make.
  int failing_rebuilds_ = 0;

  std::vector<std::string> switches_;
  std::vector<Ms> switch_times_;
  int reopens_ = 0;
  int reroutes_ = 0;
  int announces_ = 0;
  std::vector<std::uint32_t> routed_;
  log::Capture logs_;
};

}  // namespace tamsu::recording::supervision
