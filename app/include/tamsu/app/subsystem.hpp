// The one place where a subsystem joins the running program. Each subsystem
// is one `Subsystem` entry (the program lists them in
// program/subsystems.cpp); start-up registers the entries' state objects in
// the program's state order, serves their command rows, runs their set-up
// steps in step order and, at exit, runs their exit steps and stops their
// background tasks. A new subsystem touches its own library, its folder of
// app/ and its one entry, never the start-up code. The order of the states
// and the places of the steps and of the rows are the program's
// (program/startup_order.hpp): the core runs them in that order and names
// no subsystem.
//
//   app::Subsystem entry{.name = "downloads"};
//   entry.states = [state](app::StartupContext& ctx, app::StateOffers& offers) {
//     offers.offer(std::make_shared<Thing>(state));
//   };
//   entry.rows = {{RowPlace::Downloads, download_queue_command_rows}};
//   entry.setup = {{SetupStep::DownloadQueue, [state](app::StartupContext& ctx) {
//     auto queue = start_download_queue(ctx.shell, *state);
//     ctx.keep({"download queue", [queue] { queue->stop(); }});
//     return app::StepResult{};
//   }}};
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::app {

// Ends the program in order and starts it again with the same arguments, so
// start-up resolves the profile afresh.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void restart() = 0;
};

// A place in one of the program's orders: of the set-up steps, the exit
// steps and the groups of command rows. Lower places come first; several
// entries may fill one place (they run, or their rows follow, in entry
// order).
using Place = std::uint16_t;

// A thread or runner a subsystem started; `stop` ends and joins it.
// Stopped at exit after every exit step, the last started first.
struct BackgroundTask {
  std::string name;
  std::function<void()> stop;
};

// A step that failed: the text is logged as a warning (the step's own
// message, such as "system tray unavailable: …") and the next step runs.
using StepResult = std::expected<void, std::string>;

// The windows of the running program, which only the window shell has.
// Null in a core without windows (the tests' in-memory shell).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Builds the window of `config` (nothing when one of its label exists).
  [[nodiscard]] virtual std::expected<void, std::string> create_window(
      const WindowConfig& config) = 0;
  // What a press of the record hot-key does.
  virtual void set_record_hotkey_handler(std::function<void()> on_press) = 0;
};

// The process's environment variables, behind a port so that start-up's
// rules are tested on a table of their own and never on the process.
class EnvironmentVariables {
 public:
  virtual ~EnvironmentVariables() = default;
  // None when unset or not valid UTF-8.
  virtual std::optional<std::string> get(const char* name) const = 0;
  // Replaces any value; the error names the variable and the value.
  [[nodiscard]] virtual std::expected<void, std::string> set(const char* name,
                                                             const std::string& value) = 0;
};

// The real process environment. Setting is only safe while no other
// thread reads it: start-up and set-up, on the main thread.
EnvironmentVariables& process_environment();

// What set-up and the entries' steps are given. Built by start-up once the
// shell exists; lives until the program ends.
struct StartupContext {
  ShellPort& shell;
  // Runs a command's or a subsystem's work on the runtime.
  TaskSpawner spawn{};
  // Null where nothing may start runtime tasks of its own.
  runtime::Runtime* runtime = nullptr;
  WindowHost* windows = nullptr;
  // Ends the event loop and starts the program afresh (a profile switch);
  // null where nothing can restart.
  std::shared_ptr<Restarter> restarter{};
  // The interface's built-in style sheet; unset in a core without one.
  std::function<std::string()> builtin_stylesheet{};
  // The program's resource folder (`{program folder}/../share/tamsu`);
  // none in a build tree.
  std::optional<std::filesystem::path> resource_dir{};
  EnvironmentVariables* environment = &process_environment();

  // Keeps a background task for the exit, which stops it.
  void keep(BackgroundTask task) { tasks.push_back(std::move(task)); }
  std::vector<BackgroundTask> tasks{};
};

// State objects the entries offer; start-up registers them in the
// program's state order, those not named there after, in
// entry order. One collection serves every entry, so an entry may build on
// an object an earlier entry offered.
class StateOffers {
 public:
  template <typename T>
  void offer(std::shared_ptr<T> object) {
    std::shared_ptr<void> erased = object;
    offers_.push_back(Offer{std::string(T::state_name), std::move(erased),
                            [object = std::move(object)](StateRegistry& states) mutable {
                              return states.manage(std::move(object));
                            }});
  }

  // The object of this type an earlier entry offered; null when none did.
  template <typename T>
  std::shared_ptr<T> offered() const {
    for (const Offer& offer : offers_) {
      if (offer.name == T::state_name) return std::static_pointer_cast<T>(offer.object);
    }
    return nullptr;
  }

  struct Offer {
    std::string name;
    std::shared_ptr<void> object;
    std::function<bool(StateRegistry&)> register_in;
  };
  std::vector<Offer>& offers() { return offers_; }

 private:
  std::vector<Offer> offers_;
};

// Run once on the main thread after the main window exists and before the
// interface's first call is answered. A failing step is logged as a warning
// (its own message, such as "system tray unavailable: …") and the next one
// runs.
struct SetupAction {
  Place step = 0;
  std::function<StepResult(StartupContext&)> run;
};

// What ends the run, before the background tasks stop.
struct ExitAction {
  Place step = 0;
  std::function<void(StartupContext&)> run;
};

// Rows of the program's command table, at their place in it.
struct RowGroup {
  Place place = 0;
  std::function<std::vector<CommandDef>()> rows;
};

struct Subsystem {
  std::string name{};
  // Registered before the set-up runs (and before the bridge answers).
  std::function<void(StartupContext&, StateOffers&)> states{};
  // Its rows of the program's command table.
  std::vector<RowGroup> rows{};
  // Started right after the profile lock when the run is verbose (the
  // performance sampler); before any state object exists.
  std::function<void()> when_verbose{};
  std::vector<SetupAction> setup{};
  std::vector<ExitAction> exit{};
};

// Every entry's rows, the groups in the order of their places (entries in
// their order within a place).
std::vector<CommandDef> subsystem_rows(std::span<const Subsystem> entries);

// Registers the entries' state objects in `order` (state names), then the
// rest in entry order; returns the names in the order they were registered.
// A type offered twice keeps the first and logs the second.
std::vector<std::string> register_subsystem_states(StartupContext& ctx,
                                                   std::span<const Subsystem> entries,
                                                   std::span<const std::string_view> order);

// Runs the `when_verbose` starts.
void start_verbose_services(std::span<const Subsystem> entries);

// Runs every set-up step in the order of their places (entries in their
// order within a place). A failing step is logged as a warning and the next
// one runs.
void run_setup(StartupContext& ctx, std::span<const Subsystem> entries);

// The one way out, every part a port of the program's (each may be empty).
struct ExitServices {
  // Waits for a recording start in progress, then stops the active
  // recording, if any.
  std::function<void()> stop_recording;
  // Deletes the private playback copies.
  std::function<void()> release_playback_files;
  // Cancels every live naming and live diarization worker, waiting up to
  // the given time for each kind.
  std::function<void(std::chrono::milliseconds)> cancel_live_workers;
  // Stops the threads the program owns (feeds, watches, queues).
  std::function<void()> stop_owned_threads;
  // Ends the process at once; ::_exit in the program.
  std::function<void(int)> end_process;
};

// The recording stopped, the playback copies, the live workers, the owned
// threads, the late joiner's threads (one second at most; those still
// running are named in the log), the log, then end_process(0).
void run_exit_sequence(const ExitServices& services);

// Runs the exit steps in the order of their places, then stops the kept
// background tasks, the last started first.
void run_exit(StartupContext& ctx, std::span<const Subsystem> entries);

}  // namespace tamsu::app
