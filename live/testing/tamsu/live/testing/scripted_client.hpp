// For tests: coroutines run to completion on a private io_context, and a
// streaming client that plays a script.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::live::testing {

inline void run_to_end(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  bool failed = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failed = e != nullptr; });
  io.run();
  if (failed) throw std::runtime_error("task failed");
}

inline records::Segment segment(std::string text, std::uint32_t start_ms, std::uint32_t end_ms) {
  records::Segment s;
  s.text = std::move(text);
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  return s;
}

// A recognizer that plays a script: `events` once `after_frames` audio
// frames came, then reads until the audio ends and finishes with `finals`
// (or fails with `fail_later` at the next frame); or fails at once with
// `fail_with`; or throws `throw_with` at once; or never ends. As a real
// recognizer does, a script finals only speech it has heard by then: the
// consumer weighs a line against the track's level history, and all the
// history is sure to hold is the frames the client was given.
class ScriptedClient final : public providers_local::StreamingClient {
 public:
  std::string model_name = "scripted";
  std::optional<std::string> fail_with;
  std::optional<std::string> throw_with;
  bool never_ends = false;
  std::vector<providers_local::StreamEvent> events;
  std::vector<records::Segment> finals;
  std::size_t after_frames = 1;
  std::optional<std::string> fail_later;
  // Reports falling behind on every frame it receives.
  bool behind_on_every_frame = false;

  std::string_view provider() const override { return "scripted"; }
  std::string_view model() const override { return model_name; }
  bool os_managed() const override { return false; }

  boost::asio::awaitable<providers_local::StreamResult> run(
      runtime::Receiver<providers_local::AudioFrame> audio,
      runtime::Sender<providers_local::StreamEvent> sender) override {
    if (fail_with) co_return std::unexpected(*fail_with);
    if (throw_with) throw std::runtime_error(*throw_with);
    if (never_ends) {
      for (;;) {
        auto sleeping = runtime::sleep_for(std::chrono::hours(1));
        (void)co_await std::move(sleeping);
      }
    }
    std::size_t frames = 0;
    for (;;) {
      auto receiving = audio.recv();
      auto frame = co_await std::move(receiving);
      if (!frame) break;
      if (behind_on_every_frame) {
        auto reporting = sender.send(providers_local::FallingBehindEvent{});
        (void)co_await std::move(reporting);
      }
      ++frames;
      if (fail_later && frames > after_frames) co_return std::unexpected(*fail_later);
      if (frames != after_frames) continue;
      for (const auto& event : events) {
        auto sending = sender.send(event);
        (void)co_await std::move(sending);
      }
    }
    co_return finals;
  }
};

}  // namespace tamsu::live::testing
