/*
 * Tests the microphone choice on plain lists, and the whole hot-key start on a real runtime with a
 * fake recording and the in-memory shell. The fixture's services read ready_, listing_ and
 * throw_in_listing_ when a task runs, so a test sets these before it spawns one. Tasks are joined
 * before their effects are checked, since the work happens on the runtime's threads. Where cases
 * must not see each other's events, each gets a shell of its own with the same services
 * registered.
 */
#include "tamsu/app/recording/hotkey_start.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

audio::AudioSource node(std::uint32_t id, std::string name, audio::DeviceKind kind,
                        bool is_virtual = false) {
  audio::AudioSource source;
  source.id = id;
  // The key takes its copy first, because the next line moves the name away.
  source.key = name;
  source.node_name = std::move(name);
  source.kind = kind;
  source.is_virtual = is_virtual;
  return source;
}

TEST(HotkeyMicrophone, RulesInOrder) {
  using audio::DeviceKind;
  // usb_mic stands before laptop_mic on purpose for the cases: 4 can only come from a rule that
  // matched by name, while 3 is what list order gives.
  const std::vector<audio::AudioSource> graph = {
      node(1, "virt_in", DeviceKind::Mic, true), node(2, "speakers.monitor", DeviceKind::Monitor),
      node(3, "usb_mic", DeviceKind::Mic), node(4, "laptop_mic", DeviceKind::Mic)};
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> system_default;
    std::optional<std::uint32_t> chosen;
  };
  // In the second case "gone_mic" matches no node, so the default "laptop_mic" gives 4, where list
  // order would have given 3. In the fourth "virt_in" matches by name but is virtual, so the
  // choice falls through to 3.
  const Case cases[] = {
      {"stored input, even virtual", "virt_in", "laptop_mic", 1},
      {"stored input unplugged: the default", "gone_mic", "laptop_mic", 4},
      {"stored monitor is not an input", "speakers.monitor", std::nullopt, 3},
      {"virtual default skipped", std::nullopt, "virt_in", 3},
      {"no default: first real input", std::nullopt, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_hotkey_microphone(graph, c.stored, c.system_default);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->id, *c.chosen);
    }
  }
  // Even a default source that names the virtual input must not bring it in when no real input
  // exists.
  const std::vector<audio::AudioSource> no_real = {
      node(1, "virt_in", DeviceKind::Mic, true), node(2, "speakers.monitor", DeviceKind::Monitor)};
  EXPECT_EQ(choose_hotkey_microphone(no_real, std::nullopt, "virt_in"), std::nullopt);
}

class HotkeyStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = runtime::Runtime::create(runtime::RuntimeOptions{});
    ASSERT_TRUE(created.has_value());
    runtime_.emplace(std::move(*created));
    rec_.install(shell_);
    // Points into the optional, so the runtime is put there first and must not be moved or
    // replaced while the services are in use.
    services_->runtime = &*runtime_;
    services_->ready_to_record = [this] { return ready_; };
    // Runs on a thread of the runtime and returns a copy of listing_, so the members it reads may
    // change only while no task is running.
    services_->list_sources = [this]() -> std::expected<HotkeySources, AppError> {
      if (throw_in_listing_) throw std::runtime_error("graph gone");
      return listing_;
    };
    // No wait before the focus check, as the in-memory shell needs no time to move the focus.
    services_->mini_window_delay = std::chrono::milliseconds(0);
    services_->clock = &rec_.clock;
    shell_.states().manage(services_);
    shell_.add_window("main");
    shell_.add_window("mini");
  }
  // The runtime ends before the members do: the flags and the listing are declared after it and
  // would be destroyed first, while a job might still read them. The check covers a SetUp that
  // stopped before the runtime was made.
  void TearDown() override {
    if (runtime_) runtime_->shutdown(std::chrono::seconds(5));
  }

  // The joined value shows that the task completed, not that a recording began: a failed start is
  // logged inside the task and still ends normally. Tests check the requests or events for the
  // outcome.
  void run(bool reminder = false) {
    auto task = reminder ? reminder_start_task(shell_) : hotkey_start_task(shell_);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->join().has_value());
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : shell_.events()) names.push_back(event.name);
    return names;
  }

  testing::FakeRecording rec_;
  InMemoryShell shell_;
  std::optional<runtime::Runtime> runtime_;
  std::shared_ptr<HotkeyStartServices> services_ = std::make_shared<HotkeyStartServices>();
  bool ready_ = true;
  bool throw_in_listing_ = false;
  // The default source is the second node, so a start from id 4 shows that the default was used
  // and not list order.
  std::expected<HotkeySources, AppError> listing_ = HotkeySources{
      {node(3, "usb_mic", audio::DeviceKind::Mic), node(4, "laptop_mic", audio::DeviceKind::Mic)},
      "laptop_mic"};
};

TEST_F(HotkeyStartTest, APressStartsFromTheChosenMicrophone) {
  struct Case {
    const char* name;
    bool main_focused;
    std::vector<std::string> window_operations;
  };
  // The first three operations come from presenting the main window, the last three from showing
  // the small one, which takes place only without focus on the main window.
  const Case cases[] = {
      {"main window took the focus", true, {"hide:mini", "show:main", "focus:main"}},
      {"main window did not",
       false,
       {"hide:mini", "show:main", "focus:main", "show:mini", "focus:mini", "hide:main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRecording rec;
    InMemoryShell shell;
    rec.install(shell);
    // The services are shared between the cases, while the title is made from their clock; it has
    // to be this case's clock for the title to match below.
    services_->clock = &rec.clock;
    shell.states().manage(services_);
    shell.add_window("main");
    shell.add_window("mini");
    // Left unset, the main window has no focus, as on a desktop that refuses to raise it.
    if (c.main_focused) shell.set_focused_window("main");

    auto task = hotkey_start_task(shell);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->join().has_value());

    ASSERT_EQ(rec.requests.size(), 1u);
    const StartRequest& request = rec.requests[0];
    EXPECT_EQ(request.mic_source_id, 4u);  // the default input
    EXPECT_EQ(request.title, format_clock_time(common::local_civil_now(rec.clock), true));
    EXPECT_EQ(request.single_local_speaker, true);
    EXPECT_FALSE(request.session_id.has_value());
    EXPECT_FALSE(request.system_source_id.has_value());
    std::vector<std::string> names;
    for (const auto& event : shell.events()) names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"recording:snapshot", "library:changed",
                                               "hotkey:started"}));
    EXPECT_EQ(shell.events().back().payload, "null");
    EXPECT_EQ(shell.window_operations(), c.window_operations);
    // The recording is ended and its teardowns awaited before rec and shell go out of scope with
    // this case.
    ASSERT_TRUE(stop_or_cancel(shell, *rec.handle, FinishMode::Cancel));
    EXPECT_TRUE(
        rec.handle->teardowns->wait_for_zero(common::real_clock(), std::chrono::seconds(10)));
  }
}

TEST_F(HotkeyStartTest, OutcomesThatStartNothing) {
  log::Capture logs;
  // Used both as the listing's result and to build the expected payload, so the event is held to
  // the friendly sentence and the log line to the technical text.
  const AppError listing_failed = AppError::recording("list sources: PipeWire: connect: refused");
  struct Case {
    const char* name;
    bool ready;
    std::expected<HotkeySources, AppError> listing;
    std::vector<InMemoryShell::Event> events;
    // Null means the log is not checked for this case.
    const char* log_line;
  };
  const Case cases[] = {
      {"not ready to record", false, listing_, {}, nullptr},
      {"sources cannot be listed",
       true,
       std::unexpected(listing_failed),
       {{"hotkey:start-failed",
         json::write_json_compact(json::JsonValue(friendly_message(listing_failed)))}},
       "record hotkey: audio enumeration failed: recording: list sources: PipeWire: connect: "
       "refused"},
      {"only virtual inputs and monitors",
       true,
       HotkeySources{{node(1, "virt_in", audio::DeviceKind::Mic, true),
                      node(2, "speakers.monitor", audio::DeviceKind::Monitor)},
                     std::nullopt},
       {{"hotkey:no-mic", "null"}},
       "record hotkey: no microphone to start from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryShell shell;
    rec_.install(shell);
    shell.states().manage(services_);
    shell.add_window("main");
    shell.add_window("mini");
    ready_ = c.ready;
    listing_ = c.listing;
    auto task = hotkey_start_task(shell);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->join().has_value());
    EXPECT_TRUE(rec_.requests.empty());
    // A fatal check, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(shell.events().size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(shell.events()[i].name, c.events[i].name);
      EXPECT_EQ(shell.events()[i].payload, c.events[i].payload);
    }
    EXPECT_EQ(shell.window_operations(),
              (std::vector<std::string>{"hide:mini", "show:main", "focus:main"}));
    if (c.log_line != nullptr) {
      EXPECT_EQ(logs.count(c.log_line), 1) << c.log_line;
    }
  }
}

TEST_F(HotkeyStartTest, APressDuringARecordingOrAPauseOnlyShowsTheMainWindow) {
  run();
  ASSERT_EQ(rec_.requests.size(), 1u);
  // The first round meets a running recording. The second pauses it, and it stays paused, which
  // the last check relies on.
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "recording");
    if (paused) {
      ASSERT_TRUE(pause_active_session(*rec_.state, *rec_.handle, rec_.clock));
    }
    const auto events_before = shell_.events().size();
    run();
    EXPECT_EQ(rec_.requests.size(), 1u);
    EXPECT_EQ(shell_.events().size(), events_before);
    const auto ops = shell_.window_operations();
    // Earlier presses left their operations in the same list, so only the last three belong to
    // this one. The first start already made at least three, so the range exists.
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"hide:mini", "show:main", "focus:main"}));
  }
  EXPECT_EQ(rec_.recorder().state(), records::RecorderState::Paused);
}

TEST_F(HotkeyStartTest, TwoPressesAtOnceStartOneRecordingAndReportNoFailure) {
  // Both presses list the sources before either recording has begun.
  std::mutex mutex;
  // The listing works as a gate: each job counts itself and waits for the second, so both presses
  // pass the check for a running recording before either begins one. If only one job came, the
  // wait would end after five seconds and the count of 2 below would fail.
  std::condition_variable arrived;
  int listing = 0;
  services_->list_sources = [&]() -> std::expected<HotkeySources, AppError> {
    std::unique_lock lock(mutex);
    ++listing;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return listing >= 2; });
    return listing_;
  };
  auto first = hotkey_start_task(shell_);
  auto second = hotkey_start_task(shell_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->join().has_value());
  EXPECT_TRUE(second->join().has_value());
  EXPECT_EQ(listing, 2);
  // One of the two gets AlreadyRecording from begin_recording; it shows the main window and sends
  // no event, so the list below holds the winner's events alone.
  EXPECT_EQ(rec_.requests.size(), 1u);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"recording:snapshot", "library:changed", "hotkey:started"}));
  ASSERT_TRUE(stop_or_cancel(shell_, *rec_.handle, FinishMode::Cancel));
  EXPECT_TRUE(
      rec_.handle->teardowns->wait_for_zero(common::real_clock(), std::chrono::seconds(10)));
}

TEST_F(HotkeyStartTest, AFailedStartIsReportedWithTheUsersSentence) {
  log::Capture logs;
  const AppError refused = AppError::recording("mic source 4 not found");
  // Fails at the capture, after a microphone was chosen, so the error comes from begin_recording
  // and not from the listing.
  rec_.services->start_capture =
      [&](const CaptureStart&) -> std::expected<StartedRecorder, AppError> {
    return std::unexpected(refused);
  };
  run();
  EXPECT_EQ(event_names(), std::vector<std::string>{"hotkey:start-failed"});
  EXPECT_EQ(shell_.events()[0].payload,
            json::write_json_compact(json::JsonValue(friendly_message(refused))));
  EXPECT_EQ(logs.count("record hotkey: start failed: recording: mic source 4 not found"), 1);
  EXPECT_EQ(shell_.window_operations(),
            (std::vector<std::string>{"hide:mini", "show:main", "focus:main"}));
}

TEST_F(HotkeyStartTest, AJobThatDidNotCompleteIsLoggedByTheTaskThatRanIt) {
  log::Capture logs;
  // The exception becomes the outer result of the job, which is returned and not shown: no event
  // goes out, and the log prefix alone tells the hot key from the reminder.
  throw_in_listing_ = true;
  run();
  run(true);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(logs.count_containing("record hotkey: recording: audio enum task failed: "), 1);
  EXPECT_EQ(logs.count_containing("reminder start: recording: audio enum task failed: "), 1);
}

}  // namespace
}  // namespace tamsu::app
