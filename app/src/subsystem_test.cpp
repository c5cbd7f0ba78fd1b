/*
 * Checks the order and the failure handling of start-up and exit. The registry tests build entries
 * by hand over an in-memory shell, let the steps note their names in a vector and compare it with
 * the expected run, while a log capture counts the warnings. The exit tests put recorders in place
 * of the real services, and the last one lets a forked child really end, so that its log file can
 * be read afterwards.
 */
#include "tamsu/app/subsystem.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::app {
namespace {

// The registry is keyed by type, so each probe is a type of its own; state_name is what the
// program order is matched against.
struct RegistryProbeA {
  static constexpr std::string_view state_name = "AudioSources";
};
struct RegistryProbeB {
  static constexpr std::string_view state_name = "AppState";
};
// This name is left out of the order list, to show where unnamed states land.
struct RegistryProbeC {
  static constexpr std::string_view state_name = "SomethingOfItsOwn";
};
struct RegistryProbeD {
  static constexpr std::string_view state_name = "VaultState";
};

// No step in these tests uses spawn, so it is left empty.
StartupContext probe_context(InMemoryShell& shell) {
  return StartupContext{.shell = shell, .spawn = {}};
}

// Places as a program would name them.
constexpr Place kPlaybackFolder = 1;
constexpr Place kTray = 5;
constexpr Place kDownloadQueue = 6;
constexpr Place kHiddenWindows = 19;
// Exit places are a scale apart from the setup places above. Both use 1, but run_setup and
// run_exit each collect their own, so the two never meet.
constexpr Place kStopRecording = 1;
constexpr Place kShellEmitters = 4;

TEST(SubsystemRegistry, StatesFollowTheProgramOrderAndUnnamedOnesKeepEntryOrder) {
  InMemoryShell shell;
  std::vector<Subsystem> entries(2);
  entries[0].name = "first";
  entries[0].states = [](StartupContext&, StateOffers& offers) {
    offers.offer(std::make_shared<RegistryProbeC>());
    offers.offer(std::make_shared<RegistryProbeA>());
  };
  entries[1].name = "second";
  entries[1].states = [](StartupContext&, StateOffers& offers) {
    offers.offer(std::make_shared<RegistryProbeD>());
    offers.offer(std::make_shared<RegistryProbeB>());
    // A second object of a registered type: the first stays, said in the log.
    offers.offer(std::make_shared<RegistryProbeA>());
  };
  log::Capture capture;
  StartupContext ctx = probe_context(shell);
  // The offers arrive as C, A, D, B, A with positions 3, 2, 1, 0, 2. The stable sort gives B, D,
  // A, A, C, and the second A is refused.
  constexpr std::string_view kOrder[] = {"AppState", "VaultState", "AudioSources"};
  std::vector<std::string> order = register_subsystem_states(ctx, entries, kOrder);
  EXPECT_EQ(order, (std::vector<std::string>{"AppState", "VaultState", "AudioSources",
                                             "SomethingOfItsOwn"}));
  EXPECT_EQ(capture.count("start-up: state AudioSources offered twice; the first stays"), 1);
}

// Rows named as given, for a group.
std::function<std::vector<CommandDef>()> rows_named(std::vector<std::string_view> names) {
  // Names are captured by value because the returned function outlives the parameter. The views
  // themselves must point at text that lasts, as the literals used here do.
  return [names] {
    std::vector<CommandDef> rows;
    for (std::string_view name : names) {
      CommandDef row;
      row.name = name;
      rows.push_back(std::move(row));
    }
    return rows;
  };
}

TEST(SubsystemRegistry, RowGroupsFollowTheirPlacesAndEntryOrderWithinOne) {
  std::vector<Subsystem> entries(2);
  // Place 3 is listed before place 1, so plain entry order would put "c" first and the test would
  // notice.
  entries[0].rows = {{3, rows_named({"c"})}, {1, rows_named({"a1", "a2"})}};
  // A group without rows counts for nothing.
  entries[1].rows = {{1, rows_named({"b"})}, {2, nullptr}};
  std::vector<std::string_view> names;
  for (const CommandDef& row : subsystem_rows(entries)) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"a1", "a2", "b", "c"}));
}

TEST(SubsystemRegistry, SetupRunsInStepOrderAndAFailingStepLetsTheNextRun) {
  InMemoryShell shell;
  std::vector<std::string> ran;
  std::vector<Subsystem> entries(2);
  // The places are listed out of order on purpose: 19 and 5 here, 1, 6 and 5 in the second entry.
  // The expected run is 1, 5, 5, 6, 19, with the first entry's tray step ahead of the second's.
  entries[0].setup = {
      {kHiddenWindows,
       [&](StartupContext&) -> StepResult {
         ran.push_back("hidden windows");
         return {};
       }},
      {kTray,
       [&](StartupContext&) -> StepResult {
         ran.push_back("tray");
         return std::unexpected(std::string("system tray unavailable: none here"));
       }},
  };
  entries[1].setup = {
      {kPlaybackFolder,
       [&](StartupContext&) -> StepResult {
         ran.push_back("playback");
         return {};
       }},
      {kDownloadQueue,
       [&](StartupContext&) -> StepResult {
         ran.push_back("downloads");
         // Covers the other way to fail: the tray step returns its error, this one throws. Both
         // must end as one warning each, with the later steps still run.
         throw std::runtime_error("queue file vanished");
       }},
      {kTray,
       [&](StartupContext&) -> StepResult {
         ran.push_back("tray of the second");
         return {};
       }},
  };
  log::Capture capture;
  StartupContext ctx = probe_context(shell);
  run_setup(ctx, entries);
  EXPECT_EQ(ran, (std::vector<std::string>{"playback", "tray", "tray of the second", "downloads",
                                           "hidden windows"}));
  EXPECT_EQ(capture.count("system tray unavailable: none here"), 1);
  EXPECT_EQ(capture.count("queue file vanished"), 1);
}

TEST(SubsystemRegistry, ExitStepsRunInOrderThenTasksStopLastStartedFirst) {
  InMemoryShell shell;
  std::vector<std::string> ran;
  std::vector<Subsystem> entries(1);
  entries[0].setup = {{kDownloadQueue, [&](StartupContext& ctx) -> StepResult {
                         // The kept callbacks do nothing during setup; they wait in the context
                         // until run_exit calls them, so "feed", kept second, stops first.
                         ctx.keep({"queue", [&] { ran.push_back("stop queue"); }});
                         ctx.keep({"feed", [&] { ran.push_back("stop feed"); }});
                         return {};
                       }}};
  // Listed with place 4 before place 1, so the order seen comes from the places and not from the
  // list.
  entries[0].exit = {
      {kShellEmitters, [&](StartupContext&) { ran.push_back("meters"); }},
      {kStopRecording, [&](StartupContext&) { ran.push_back("recording"); }},
  };
  StartupContext ctx = probe_context(shell);
  run_setup(ctx, entries);
  run_exit(ctx, entries);
  EXPECT_EQ(ran, (std::vector<std::string>{"recording", "meters", "stop feed", "stop queue"}));
  // Stopped tasks leave the list, so a second run_exit would not stop them again.
  EXPECT_TRUE(ctx.tasks.empty());
}

TEST(ExitSequence, StopsTheRecordingFirstAndEndsTheProcessLast) {
  std::vector<std::string> steps;
  ExitServices services;
  services.stop_recording = [&] { steps.push_back("recording"); };
  services.release_playback_files = [&] { steps.push_back("playback"); };
  // The sequence passes three seconds, which convert to the 3000 recorded here.
  services.cancel_live_workers = [&](std::chrono::milliseconds limit) {
    steps.push_back("live " + std::to_string(limit.count()));
  };
  services.stop_owned_threads = [&] { steps.push_back("threads"); };
  services.end_process = [&](int status) { steps.push_back("exit " + std::to_string(status)); };
  run_exit_sequence(services);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"recording", "playback", "live 3000", "threads", "exit 0"}));
}

// A thread whose owner stopped waiting for it (a writer the disk holds up)
// holds the exit up a second at most, and is named in the log. The exit
// waits out its second; what lies past it is the machine's scheduling (on a
// loaded two-processor machine 0.8 s more has been seen), bounded well
// inside the exit's five seconds.
TEST(ExitSequence, AThreadLeftToTheLateJoinerHoldsTheExitUpASecondAtMost) {
  log::Capture logs;
  // The thread holds its own share of the flag, so the flag lives as long as either side needs it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread stuck([release] {
    runtime::set_current_thread_name("stuck-writer");
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  // Named before it is handed over, as an owner's thread is.
  ASSERT_TRUE(tamsu::testing::wait_until(
      [] { return tamsu::testing::threads_named("stuck-writer") == 1; }, std::chrono::seconds(2)));
  // After the move the late joiner owns the thread, and this test can no longer join it directly.
  runtime::join_when_ended(std::move(stuck));
  bool ended = false;
  // The other callbacks stay empty and are skipped, so the time measured is nearly all spent
  // waiting for the late thread.
  ExitServices services;
  services.end_process = [&](int) { ended = true; };
  const auto exiting = std::chrono::steady_clock::now();
  run_exit_sequence(services);
  const auto held = std::chrono::steady_clock::now() - exiting;
  EXPECT_TRUE(ended);
  // The lower bound shows that the full second was granted; the upper one leaves two more for a
  // slow machine.
  EXPECT_GE(held, std::chrono::milliseconds(1000));
  EXPECT_LT(held, std::chrono::milliseconds(3000));
  EXPECT_EQ(logs.count_containing("thread \"stuck-writer\" still runs at exit"), 1);
  // The thread is let go and joined here so that it does not linger into later tests, where
  // another exit sequence would wait for it.
  release->store(true);
  EXPECT_EQ(runtime::join_late_threads(std::chrono::seconds(5)), 0U);
}

TEST(ExitSequence, TheLastLineIsInTheFileWhenTheProcessEnds) {
  tamsu::testing::TempDir dir;
  // The sequence has to end a real process, so it runs in a child and the parent looks at what is
  // left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = log::init_logging(dir.path() / "logs", false);
    // The status tells the outcomes apart: 3 means logging did not start, 4 means the sequence
    // returned without ending the process, and 0 is the wanted end.
    if (!file) ::_exit(3);
    ExitServices services;
    // _exit skips the flushing and destructors of a normal exit, so a line still held in a buffer
    // would be lost and the search below would fail.
    services.end_process = [](int status) { ::_exit(status); };
    run_exit_sequence(services);
    ::_exit(4);
  }
  int status = 0;
  // Waiting first makes sure that the child has finished writing before its files are read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text;
  // The log file's name is not assumed: everything in the directory is read and joined into one
  // text.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs")) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("app exit: done"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamsu::app
