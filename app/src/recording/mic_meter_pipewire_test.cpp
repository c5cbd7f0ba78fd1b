/*
 * Runs preview meters against a fake PipeWire microphone and judges them by the events that reach
 * an in-memory shell and by the registry's counts. The fixture puts one registry in the shell's
 * state and builds two dispatchers over it: one whose calls are answered before invoke returns,
 * and one that parks each call so a test can choose the run order. Meter threads send events while
 * the test thread polls for them, so the checks wait with deadlines. A test must stop or release
 * its meters before it checks that no thread is left.
 */
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

class PreviewMeter : public PipeWireTest {
 protected:
  // Sends one command and expects a success answer by the time invoke returns, which holds because
  // dispatcher_ is given no task runner. The error answer is dropped, so a refusal shows up only
  // as *ok still being false.
  void call(std::string_view name, std::string args) {
    auto value = json::parse_json(args);
    ASSERT_TRUE(value.has_value());
    // Shared rather than a plain local, so the responder can still write to it if it is called
    // after this function has returned.
    auto ok = std::make_shared<bool>(false);
    invoke(dispatcher_, InvokeCall{std::string(name), *value, "main",
                                   Responder([ok](JsonText) { *ok = true; }, [](JsonText) {})});
    EXPECT_TRUE(*ok) << name;
  }

  std::vector<InMemoryShell::Event> events_named(std::string_view name) {
    std::vector<InMemoryShell::Event> out;
    for (auto& event : shell_.events())
      if (event.name == name) out.push_back(event);
    return out;
  }

  // Runs a meter on `source` for `length` from its first level (its start,
  // a graph reading and a stream, takes a loaded machine a while of its
  // own), then stops it; the levels it sent.
  std::vector<InMemoryShell::Event> levels_for(const std::string& request, std::uint32_t source,
                                               std::chrono::milliseconds length) {
    // The request id is part of the event name, so the levels of one meter never mix with those of
    // a meter under another id.
    const std::string event = "mic-level:" + request;
    call("start_mic_meter",
         R"({"requestId":")" + request + R"(","sourceId":)" + std::to_string(source) + "}");
    const auto asked = std::chrono::steady_clock::now();
    while (events_named(event).empty() && std::chrono::steady_clock::now() - asked < 5s)
      std::this_thread::sleep_for(5ms);
    // Not an ASSERT, so the meter is still stopped below and its thread does not run on into the
    // next steps.
    EXPECT_FALSE(events_named(event).empty()) << "no level within 5 s of the start";
    std::this_thread::sleep_for(length);
    call("stop_mic_meter", R"({"requestId":")" + request + R"("})");
    // The events are read only after the thread has ended; otherwise a late level could still
    // arrive after the list was taken.
    EXPECT_TRUE(meters_->wait_for_threads(5s));
    return events_named(event);
  }

  // A new node may take a while to appear in the graph, so this tries up to 50 times with 100 ms
  // between, about 5 s. A failed snapshot counts as one more try. On failure it records a test
  // failure and returns 0.
  std::uint32_t node_id(std::string_view node_name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (auto graph = audio::snapshot_pipewire_graph()) {
        for (const auto& source : *graph)
          if (source.node_name == node_name) return source.id;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no node " << node_name;
    return 0;
  }

  InMemoryShell shell_;
  // Members are initialised in the order they are declared, so shell_ must stay above this one and
  // this one above the dispatchers: the registry is then in the shell's state before any command
  // can look for it.
  std::shared_ptr<PreviewMeterRegistry> meters_ = [this] {
    auto meters = std::make_shared<PreviewMeterRegistry>();
    shell_.states().manage(meters);
    return meters;
  }();
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, mic_meter_command_rows()}};
  // Asynchronous calls wait here until the test runs them, in the order it
  // picks, as the runtime's threads may.
  std::vector<std::function<void()>> held_;
  Dispatcher holding_dispatcher_{DispatcherConfig{
      &shell_, [this](std::function<void()> task) { held_.push_back(std::move(task)); },
      mic_meter_command_rows()}};
};

// Gives -1.0 for a payload that does not parse or an rms that is not a number, a value no real
// level has, so the caller's comparison fails too.
double rms_of(const InMemoryShell::Event& event) {
  auto value = json::parse_json(event.payload);
  EXPECT_TRUE(value.has_value()) << event.payload;
  return value ? value->find("rms")->as_f64().value_or(-1.0) : -1.0;
}

TEST_F(PreviewMeter, LevelsStopUnknownSourceAndRelease) {
  tamsu::testing::ModuleScope devices(harness());
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic.has_value()) << mic.error();
  const auto id = node_id("t_mic");
  PreviewMeterRegistry& registry = *meters_;

  // Silence still gives events, with 0.
  const auto silent = levels_for("s", id, 1s);
  // At about ten events a second, 1 s should give ten or so; 7 leaves room for a slow machine.
  EXPECT_GE(silent.size(), 7u);
  for (const auto& event : silent) EXPECT_EQ(rms_of(event), 0.0);
  EXPECT_EQ(registry.count(), 0u);

  // A 0.5 sine: about ten events a second near 0.5.
  const auto wav = harness().runtime_dir() / "half.wav";
  // The file holds 20 s of tone, so it is still playing while the meter starts and runs for its 2
  // s.
  ASSERT_TRUE(
      tamsu::testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(),
                                   "synth", "20", "sine", "440", "vol", "0.5"}));
  auto player = harness().play("t_mic_sink", wav);
  ASSERT_TRUE(player.has_value()) << player.error();
  std::this_thread::sleep_for(500ms);
  const auto loud = levels_for("a", id, 2s);
  EXPECT_EQ(registry.count(), 0u);
  // Two seconds at ten a second is about 20 events, and the bounds allow five either way.
  EXPECT_GE(loud.size(), 15u);
  EXPECT_LE(loud.size(), 25u);
  ASSERT_GE(loud.size(), 4u);
  // Takes an event from the middle, such as index 10 of 20, away from the meter's start and stop.
  EXPECT_NEAR(rms_of(loud[loud.size() / 2]), 0.5, 0.03);
  // A find result of 0 means that the payload begins with this text, so request_id must be the
  // first field.
  EXPECT_EQ(loud.back().payload.find("{\"request_id\":\"a\""), 0u) << loud.back().payload;

  // A source that does not exist: one refresh, then the error with the id.
  call("start_mic_meter", R"({"requestId":"x","sourceId":999999})");
  ASSERT_TRUE(registry.wait_for_threads(5s));
  // These are the events since the fixture was made, so the exact match below also shows that the
  // two earlier meters sent neither kind.
  const auto all = shell_.events();
  std::vector<std::string> tail;
  for (const auto& event : all)
    if (event.name == "audio-sources-changed" || event.name.starts_with("mic-meter-error"))
      tail.push_back(event.name + "=" + event.payload);
  EXPECT_EQ(tail,
            (std::vector<std::string>{"audio-sources-changed=null", "mic-meter-error:x=\"x\""}));
  EXPECT_EQ(registry.count(), 0u);

  // A replaced meter is no longer registered but still counts until its
  // thread ends; releasing waits for it too.
  call("start_mic_meter", R"({"requestId":"r","sourceId":)" + std::to_string(id) + "}");
  call("start_mic_meter", R"({"requestId":"r","sourceId":)" + std::to_string(id) + "}");
  EXPECT_EQ(registry.count(), 1u);
  // Without this pause the release could come before the new meter has opened its stream.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(release_preview_meters(registry, 5s));
  EXPECT_EQ(registry.live_threads(), 0u);
  EXPECT_EQ(registry.count(), 0u);
}

// A meter's start and stop are tasks that may run in either order; the
// request made last for an id decides whether a meter runs. A stop that
// runs before the start it came after leaves no meter holding the
// microphone.
TEST_F(PreviewMeter, TheLastRequestForAnIdWinsWhicheverTaskRunsFirst) {
  tamsu::testing::ModuleScope devices(harness());
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic.has_value()) << mic.error();
  const auto id = node_id("t_mic");
  PreviewMeterRegistry& registry = *meters_;
  // run_order holds indexes into requests: requests are sent in the order listed, and their tasks
  // then run in run_order.
  struct Case {
    std::vector<std::string> requests;
    std::vector<std::size_t> run_order;
    bool running;
  };
  // In the fourth case the last start runs first and begins a meter; the stop and the first start
  // then run late and must leave it alone. In the sixth the stop runs first, so both starts that
  // follow must start nothing.
  const std::vector<Case> cases = {
      {{"start", "stop"}, {0, 1}, false},
      {{"start", "stop"}, {1, 0}, false},
      {{"stop", "start"}, {1, 0}, true},
      {{"start", "stop", "start"}, {2, 1, 0}, true},
      {{"start", "stop", "start"}, {0, 2, 1}, true},
      {{"start", "start", "stop"}, {2, 0, 1}, false},
      {{"start", "start", "stop"}, {1, 2, 0}, false},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& each = cases[c];
    // An id of its own for each case keeps what the registry remembers about one case from
    // deciding the next.
    const std::string request = "order" + std::to_string(c);
    SCOPED_TRACE(
        request + ": " +
        fmt::format("{} run as {}", fmt::join(each.requests, ","), fmt::join(each.run_order, ",")));
    // Tasks already run stay in the list, so it is emptied to make run_order count from 0 again.
    held_.clear();
    auto answered = std::make_shared<int>(0);
    for (const std::string& kind : each.requests) {
      std::string args = R"({"requestId":")" + request + R"(")";
      if (kind == "start") args += R"(,"sourceId":)" + std::to_string(id);
      auto value = json::parse_json(args + "}");
      ASSERT_TRUE(value.has_value());
      invoke(holding_dispatcher_,
             InvokeCall{kind + "_mic_meter", *value, "main",
                        Responder([answered](JsonText) { ++*answered; }, [](JsonText) {})});
    }
    // Checked before the loop, since run_order indexes held_ and a call that was not held would
    // send it past the end.
    ASSERT_EQ(held_.size(), each.requests.size());
    for (std::size_t at : each.run_order) held_[at]();
    // A request that was overtaken is still answered as a success, not as an error.
    EXPECT_EQ(*answered, static_cast<int>(each.requests.size()));
    // Waiting for a level shows that the surviving meter really reads the microphone and is not
    // merely registered.
    if (each.running) {
      const std::string event = "mic-level:" + request;
      const auto asked = std::chrono::steady_clock::now();
      while (events_named(event).empty() && std::chrono::steady_clock::now() - asked < 5s)
        std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(events_named(event).empty()) << "the meter asked for last sent no level";
      EXPECT_EQ(registry.request_ids(), std::vector<std::string>{request});
      EXPECT_TRUE(release_preview_meters(registry, 5s));
    } else {
      EXPECT_TRUE(registry.wait_for_threads(3s)) << "a meter still holds the microphone";
      EXPECT_EQ(registry.count(), 0u);
      EXPECT_TRUE(release_preview_meters(registry, 5s));
    }
    EXPECT_EQ(registry.live_threads(), 0u);
  }
}

}  // namespace
}  // namespace tamsu::app
