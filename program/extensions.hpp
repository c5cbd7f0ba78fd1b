// What sets one build of the program apart from the other: the shipped
// `tamsu` links shipped.cpp (nothing added), the window tests'
// `tamsu-automation` links automation.cpp (a WebDriver hook and a few
// command rows that let a test reach into the core). Everything else is the
// same code, compiled once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/shell/gtk_shell.hpp"

namespace tamsu::program {

struct Extensions {
  // Null in the shipped program.
  std::shared_ptr<shell::AutomationHook> automation;
  // Rows added to the command table.
  std::vector<app::CommandDef> rows;
  // The model catalogue downloads use; null: the compiled one. Only the
  // automation build reads a test catalogue (TAMSU_TEST_MODEL_CATALOGUE).
  std::shared_ptr<const models::Catalogue> model_catalogue;
  // The built-in model's worker program; none: the one beside the
  // executable. Only the automation build reads one from the environment.
  std::optional<std::filesystem::path> builtin_worker;
  // A machine without a graphics card may run the built-in model (on its
  // processor, slowly): only the automation build, for tests of the real
  // worker (TAMSU_LLM_ON_CPU).
  bool builtin_on_cpu = false;
  // How long an unused worker of the built-in model is kept instead of
  // 300 s; only the automation build, so that a test sees it end
  // (TAMSU_LLM_IDLE_SECONDS).
  std::optional<std::chrono::seconds> builtin_idle;
  // The phone link's port instead of 7845; only the automation build reads
  // one (TAMSU_TEST_SYNC_PORT; 0 takes any free port, which the log names).
  std::optional<std::uint16_t> sync_port;
};

// `table` is the program's own command table, before the rows added here.
Extensions program_extensions(std::span<const app::CommandDef> table);

}  // namespace tamsu::program
