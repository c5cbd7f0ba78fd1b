#include "tamsu/app/subsystem.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

// A step is a subsystem's code run from start-up: whatever it throws stops
// at this boundary as a failed step, never as the end of the program.
template <typename Fn>
StepResult guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

std::size_t order_of(std::string_view name) {
  const auto* found = std::find(std::begin(kStateOrder), std::end(kStateOrder), name);
  return static_cast<std::size_t>(found - std::begin(kStateOrder));
}

class ProcessEnvironment final : public EnvironmentVariables {
 public:
  std::optional<std::string> get(const char* name) const override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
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
  std::vector<CommandDef> rows;
  for (const Subsystem& entry : entries) {
    if (!entry.rows) continue;
    for (CommandDef& row : entry.rows()) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> register_subsystem_states(StartupContext& ctx,
                                                   std::span<const Subsystem> entries) {
  StateOffers offered;
  for (const Subsystem& entry : entries) {
    if (entry.states) entry.states(ctx, offered);
  }
  std::vector<StateOffers::Offer> offers = std::move(offered.offers());
  // Stable: offers outside the named order keep the entries' order.
  std::stable_sort(offers.begin(), offers.end(),
                   [](const StateOffers::Offer& a, const StateOffers::Offer& b) {
                     return order_of(a.name) < order_of(b.name);
                   });
  std::vector<std::string> registered;
  for (StateOffers::Offer& offer : offers) {
    if (!offer.register_in(ctx.shell.states())) {
      TAMSU_WARN(kTarget, "start-up: state {} offered twice; the first stays", offer.name);
      continue;
    }
    registered.push_back(offer.name);
  }
  if (auto vault = ctx.shell.states().get<vault::VaultState>()) {
    add_subsystem_vault_steps(vault->hooks(), entries);
  }
  return registered;
}

void add_subsystem_vault_steps(vault::VaultHooks& hooks, std::span<const Subsystem> entries) {
  for (const Subsystem& entry : entries) {
    for (const VaultAction& action : entry.vault_opened)
      hooks.add_opened_step(action.name, action.step);
    for (const VaultAction& action : entry.vault_closed)
      hooks.add_closed_step(action.name, action.step);
  }
}

void start_verbose_services(std::span<const Subsystem> entries) {
  for (const Subsystem& entry : entries) {
    if (!entry.when_verbose) continue;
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
  for (auto step = static_cast<std::uint8_t>(SetupStep::PlaybackFolder);
       step <= static_cast<std::uint8_t>(SetupStep::HiddenWindows); ++step) {
    for (const Subsystem& entry : entries) {
      for (const SetupAction& action : entry.setup) {
        if (static_cast<std::uint8_t>(action.step) != step || !action.run) continue;
        if (auto done = guarded([&] { return action.run(ctx); }); !done) {
          TAMSU_WARN(kTarget, "{}", done.error());
        }
      }
    }
  }
}

void run_exit(StartupContext& ctx, std::span<const Subsystem> entries) {
  for (auto step = static_cast<std::uint8_t>(ExitStep::StopRecording);
       step <= static_cast<std::uint8_t>(ExitStep::ShellEmitters); ++step) {
    for (const Subsystem& entry : entries) {
      for (const ExitAction& action : entry.exit) {
        if (static_cast<std::uint8_t>(action.step) != step || !action.run) continue;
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

}  // namespace tamsu::app
