#include "tamsu/app/subsystem.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

struct RegistryProbeA {
  static constexpr std::string_view state_name = "AudioSources";
};
struct RegistryProbeB {
  static constexpr std::string_view state_name = "AppState";
};
struct RegistryProbeC {
  static constexpr std::string_view state_name = "SomethingOfItsOwn";
};
struct RegistryProbeD {
  static constexpr std::string_view state_name = "VaultState";
};

StartupContext probe_context(InMemoryShell& shell) {
  return StartupContext{.shell = shell, .spawn = {}};
}

// Places as a program would name them.
constexpr Place kPlaybackFolder = 1;
constexpr Place kTray = 5;
constexpr Place kDownloadQueue = 6;
constexpr Place kHiddenWindows = 19;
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
  constexpr std::string_view kOrder[] = {"AppState", "VaultState", "AudioSources"};
  std::vector<std::string> order = register_subsystem_states(ctx, entries, kOrder);
  EXPECT_EQ(order, (std::vector<std::string>{"AppState", "VaultState", "AudioSources",
                                             "SomethingOfItsOwn"}));
  EXPECT_EQ(capture.count("start-up: state AudioSources offered twice; the first stays"), 1);
}

TEST(SubsystemRegistry, SetupRunsInStepOrderAndAFailingStepLetsTheNextRun) {
  InMemoryShell shell;
  std::vector<std::string> ran;
  std::vector<Subsystem> entries(2);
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
                         ctx.keep({"queue", [&] { ran.push_back("stop queue"); }});
                         ctx.keep({"feed", [&] { ran.push_back("stop feed"); }});
                         return {};
                       }}};
  entries[0].exit = {
      {kShellEmitters, [&](StartupContext&) { ran.push_back("meters"); }},
      {kStopRecording, [&](StartupContext&) { ran.push_back("recording"); }},
  };
  StartupContext ctx = probe_context(shell);
  run_setup(ctx, entries);
  run_exit(ctx, entries);
  EXPECT_EQ(ran, (std::vector<std::string>{"recording", "meters", "stop feed", "stop queue"}));
  EXPECT_TRUE(ctx.tasks.empty());
}

}  // namespace
}  // namespace tamsu::app
