// The record hot-key end to end on a private X server: the grabbed
// combination, pressed with xdotool, starts a recording through the core's
// start path (a recorder on the fake capture loop).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/hotkey_start.hpp"
#include "tamsu/app/settings/record_hotkey.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/shell/x11_hotkey.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::shell {
namespace {

using namespace std::chrono_literals;

// The key is copied before the name is moved from; the other order would leave the key without its
// text.
audio::AudioSource microphone(std::uint32_t id, std::string name) {
  audio::AudioSource source;
  source.id = id;
  source.key = name;
  source.node_name = std::move(name);
  source.kind = audio::DeviceKind::Mic;
  return source;
}

bool has_event(const app::InMemoryShell& shell, std::string_view name) {
  for (const auto& event : shell.events())
    if (event.name == name) return true;
  return false;
}

TEST(X11HotkeyStart, ControlAltRStartsARecording) {
  tamsu::testing::TempDir home;
  auto desktop = testing::DesktopSession::start(home.path());
  ASSERT_TRUE(desktop.has_value()) << desktop.error();

  app::testing::FakeRecording recording;
  app::InMemoryShell shell;
  recording.install(shell);
  shell.add_window("main");
  shell.add_window("mini");
  auto runtime = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(runtime.has_value());
  auto services = std::make_shared<app::HotkeyStartServices>();
  services->runtime = &*runtime;
  services->ready_to_record = [] { return true; };
  // A single microphone with id 7 and no second source, so the id in the recorded request shows
  // where it came from.
  services->list_sources = []() -> std::expected<app::HotkeySources, app::AppError> {
    return app::HotkeySources{{microphone(7, "alsa_input.usb")}, std::nullopt};
  };
  // No delay, so the test does not sit through a real one.
  services->mini_window_delay = 0ms;
  shell.states().manage(services);

  auto on_press = app::hotkey_shortcut_handler(shell);
  // The handler runs on the service's own thread, not on the test's; the combination it receives
  // is not needed.
  auto service = X11HotkeyService::open((*desktop)->display(),
                                        [on_press](const app::Accelerator&) { on_press(); });
  ASSERT_TRUE(service.has_value()) << service.error();
  const auto combination = app::parse_record_hotkey("Control+Alt+R");
  ASSERT_TRUE(combination.has_value());
  // Returns only after the server has accepted the grab, so the key press sent next cannot come
  // too early.
  ASSERT_TRUE((*service)->set_hotkey(*combination).has_value());

  auto xdotool =
      testing::ChildProcess::spawn({"xdotool", "key", "ctrl+alt+r"}, (*desktop)->environment());
  ASSERT_TRUE(xdotool.has_value()) << xdotool.error();
  EXPECT_EQ(xdotool->wait_exit(10s), 0);
  // The exit of xdotool says that the keys were sent, not that the recording has started. The
  // event is therefore polled every 20 ms for up to ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_event(shell, app::kHotkeyStartedEvent) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  ASSERT_TRUE(has_event(shell, app::kHotkeyStartedEvent));
  // One press must lead to exactly one recording request.
  ASSERT_EQ(recording.requests.size(), 1u);
  EXPECT_EQ(recording.requests[0].mic_source_id, 7u);
  EXPECT_TRUE(has_event(shell, "recording:snapshot"));

  // Released before the recording is cancelled, so that no further press can start another.
  ASSERT_TRUE((*service)->set_hotkey(std::nullopt).has_value());
  ASSERT_TRUE(app::stop_or_cancel(shell, *recording.handle, app::FinishMode::Cancel));
  // Waits for the teardown count to reach zero before the runtime is shut down.
  EXPECT_TRUE(recording.handle->teardowns->wait_for_zero(common::real_clock(), 10s));
  runtime->shutdown(5s);
}

}  // namespace
}  // namespace tamsu::shell
