// The program's command table on a program started in a home folder of its
// own, for the probes that call every row: the profile's state, the
// subsystems' states registered and their set-up run; their exit runs when
// the fixture ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "subsystems.hpp"
#include "table_environment.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {

class TableProgram : public ::testing::Test {
 protected:
  explicit TableProgram(std::string_view name) : home_(name) {
    user_.home = home_.path().string();
    profile_ = home_.path() / "profile";
    std::filesystem::create_directories(profile_ / "sessions");
  }
  ~TableProgram() override { stop(); }

  // Starts the program on the profile; a fixture calls it once its own
  // set-up is in place.
  void start() {
    state_ = profile::app_state_new(profile_);
    register_profile_roots(*state_);
    subsystems_ = program_subsystems({.state = state_,
                                      .env = user_,
                                      .model_catalogue = {},
                                      .extra_rows = {},
                                      .builtin_worker = {}});
    ctx_.emplace(app::StartupContext{.shell = shell_,
                                     .spawn = [](std::function<void()> task) { task(); },
                                     .environment = &environment_});
    (void)app::register_subsystem_states(*ctx_, subsystems_, kStateOrder);
    app::run_setup(*ctx_, subsystems_);
  }

  // Runs the subsystems' exit, once.
  void stop() {
    if (ctx_) app::run_exit(*ctx_, subsystems_);
    ctx_.reset();
  }

  // A vault made on the profile with `passphrase`, and opened.
  void open_new_vault(const char* passphrase) {
    auto lifecycle = shell_.states().get<vault::VaultLifecycle>();
    auto vault = shell_.states().get<vault::VaultState>();
    ASSERT_TRUE(lifecycle && vault);
    {
      auto held = vault->lock_lifecycle();
      ASSERT_TRUE(vault::create_vault(held, profile_, *vault, passphrase));
    }
    lifecycle->on_vault_opened();
  }

  testing::TempDir home_;
  profile::UserEnvironment user_;
  std::filesystem::path profile_;
  std::shared_ptr<profile::AppState> state_;
  app::InMemoryShell shell_;
  TableEnvironment environment_;
  std::vector<app::Subsystem> subsystems_;
  std::optional<app::StartupContext> ctx_;
};

}  // namespace tamsu::program
