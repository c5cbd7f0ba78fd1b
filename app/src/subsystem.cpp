/*
 * Drives a program's subsystems from start-up to exit: it collects their command rows, registers
 * their states, runs their setup and exit steps, and closes the process down. Steps are ordered by
 * place across all entries, and by entry order within one place. Verbose services, setup steps,
 * exit steps and task stops run through guarded, so a failure becomes a warning and the next one
 * still runs. Tasks that setup leaves in the context are stopped by run_exit, so both must get the
 * same context. run_exit_sequence stands apart and works only on the callbacks it is given.
 */
#include "tamsu/app/subsystem.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";
// Of the exit's five seconds, what the threads handed to the late joiner get.
constexpr std::chrono::milliseconds kLateThreadsLimit{1000};

// A step is a subsystem's code run from start-up: whatever it throws stops
// at this boundary as a failed step, never as the end of the program.
template <typename Fn>
StepResult guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    // A thrown value outside std::exception has no text to read, so a fixed one stands in.
    return std::unexpected(std::string("unknown failure"));
  }
}

// A name not in the list gets the list's length, so it sorts after the named ones and ties with
// other unnamed ones. With {"AppState", "VaultState"}, "VaultState" gives 1 and "Other" gives 2.
std::size_t order_of(std::span<const std::string_view> order, std::string_view name) {
  const auto found = std::find(order.begin(), order.end(), name);
  return static_cast<std::size_t>(found - order.begin());
}

// Every place the entries fill, lowest first, each once.
template <typename Actions>
std::vector<Place> places_of(std::span<const Subsystem> entries, Actions Subsystem::*actions) {
  std::vector<Place> places;
  for (const Subsystem& entry : entries) {
    for (const auto& action : entry.*actions) places.push_back(action.step);
  }
  // Sorting must come first, since unique drops only neighbouring repeats: 19, 5, 1, 6, 5 becomes
  // 1, 5, 5, 6, 19 and then 1, 5, 6, 19.
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

class ProcessEnvironment final : public EnvironmentVariables {
 public:
  std::optional<std::string> get(const char* name) const override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // Text that is not valid UTF-8 counts as unset. A variable set to nothing still gives an empty
    // string.
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  std::expected<void, std::string> set(const char* name, const std::string& value) override {
    if (::setenv(name, value.c_str(), 1) != 0) {
      return std::unexpected(std::string("set ") + name + "=" + value + ": " +
                             std::strerror(errno));
    }
    return {};
  }
};

}  // namespace

EnvironmentVariables& process_environment() {
  static ProcessEnvironment environment;
  return environment;
}

std::vector<CommandDef> subsystem_rows(std::span<const Subsystem> entries) {
  std::vector<const RowGroup*> groups;
  for (const Subsystem& entry : entries) {
    for (const RowGroup& group : entry.rows) {
      // The pointers refer into the caller's entries and are used only during this call.
      if (group.rows) groups.push_back(&group);
    }
  }
  // Stable: groups of one place keep the entries' order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const RowGroup* a, const RowGroup* b) { return a->place < b->place; });
  std::vector<CommandDef> rows;
  for (const RowGroup* group : groups) {
    for (CommandDef& row : group->rows()) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> register_subsystem_states(StartupContext& ctx,
                                                   std::span<const Subsystem> entries,
                                                   std::span<const std::string_view> order) {
  StateOffers offered;
  for (const Subsystem& entry : entries) {
    if (entry.states) entry.states(ctx, offered);
  }
  // Offers are gathered from all entries before any is registered, because the wanted order cuts
  // across subsystems.
  std::vector<StateOffers::Offer> offers = std::move(offered.offers());
  // Stable: offers outside the named order keep the entries' order.
  std::stable_sort(offers.begin(), offers.end(),
                   [order](const StateOffers::Offer& a, const StateOffers::Offer& b) {
                     return order_of(order, a.name) < order_of(order, b.name);
                   });
  std::vector<std::string> registered;
  for (StateOffers::Offer& offer : offers) {
    if (!offer.register_in(ctx.shell.states())) {
      TAMSU_WARN(kTarget, "start-up: state {} offered twice; the first stays", offer.name);
      continue;
    }
    // Only accepted offers reach the result, so a refused duplicate is not listed twice.
    registered.push_back(offer.name);
  }
  return registered;
}

void start_verbose_services(std::span<const Subsystem> entries) {
  for (const Subsystem& entry : entries) {
    if (!entry.when_verbose) continue;
    // when_verbose reports nothing itself, so only an exception can make this a failure.
    if (auto started = guarded([&]() -> StepResult {
          entry.when_verbose();
          return {};
        });
        !started) {
      TAMSU_WARN(kTarget, "{}: {}", entry.name, started.error());
    }
  }
}

void run_setup(StartupContext& ctx, std::span<const Subsystem> entries) {
  // The entries are scanned again for each place, which lets their steps interleave: with places 1
  // and 5 in A and 5 and 6 in B, the run is A1, A5, B5, B6.
  for (const Place step : places_of(entries, &Subsystem::setup)) {
    for (const Subsystem& entry : entries) {
      for (const SetupAction& action : entry.setup) {
        if (action.step != step || !action.run) continue;
        if (auto done = guarded([&] { return action.run(ctx); }); !done) {
          TAMSU_WARN(kTarget, "{}", done.error());
        }
      }
    }
  }
}

void run_exit(StartupContext& ctx, std::span<const Subsystem> entries) {
  for (const Place step : places_of(entries, &Subsystem::exit)) {
    for (const Subsystem& entry : entries) {
      for (const ExitAction& action : entry.exit) {
        if (action.step != step || !action.run) continue;
        if (auto done = guarded([&]() -> StepResult {
              action.run(ctx);
              return {};
            });
            !done) {
          TAMSU_WARN(kTarget, "{}: exit: {}", entry.name, done.error());
        }
      }
    }
  }
  // The last task kept stops first, so a task can still use the ones started before it. Each is
  // taken off the list before its stop runs, so a stop that throws is not tried again.
  while (!ctx.tasks.empty()) {
    BackgroundTask task = std::move(ctx.tasks.back());
    ctx.tasks.pop_back();
    if (!task.stop) continue;
    if (auto done = guarded([&]() -> StepResult {
          task.stop();
          return {};
        });
        !done) {
      TAMSU_WARN(kTarget, "{}: stop: {}", task.name, done.error());
    }
  }
}

// An empty callback is skipped. Of the exit's five seconds, live workers may take three and late
// threads one, which leaves about one for the rest.
void run_exit_sequence(const ExitServices& services) {
  if (services.stop_recording) services.stop_recording();
  if (services.release_playback_files) services.release_playback_files();
  if (services.cancel_live_workers) services.cancel_live_workers(std::chrono::seconds(3));
  if (services.stop_owned_threads) services.stop_owned_threads();
  // The threads their owners stopped waiting for (a writer the disk holds
  // up): joined when they have ended, named in the log when they have not.
  (void)runtime::join_late_threads(kLateThreadsLimit);
  // Log lines go to the file with one write each: nothing is buffered.
  TAMSU_INFO(kTarget, "app exit: done");
  // Must stay last: the callback may end the process at once, and nothing after it would run.
  if (services.end_process) services.end_process(0);
}

}  // namespace tamsu::app
