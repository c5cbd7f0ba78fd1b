// The built-in model for real in the running program: the worker tamsu-llm
// on a small instruction model (HuggingFaceTB/SmolLM2-135M-Instruct from
// the model hub, converted by llm-worker/testing/small_model.py), served as
// the built-in model's one file from a loopback server, installed through
// the download queue, chosen and warmed up; the worker ends when the vault
// locks. The automation program's processor setting
// (TAMSU_LLM_ON_CPU) lets the verdict pass without a graphics card.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::WebDriver;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The worker processes started for this profile (they inherit its folder).
int workers_of(const fs::path& profile) {
  std::error_code error;
  const fs::path worker = fs::canonical(TAMSU_LLM_PROGRAM, error);
  const std::string marker = "TAMSU_PROFILE_DIR=" + profile.string();
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) != worker) continue;
    const std::string environment = read_whole(entry.path() / "environ");
    if (environment.find(marker) != std::string::npos) ++count;
  }
  return count;
}

std::string cache_folder() {
  if (const char* named = std::getenv("TAMSU_TEST_MODEL_CACHE"); named && named[0] != '\0') {
    return named;
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : "/tmp") / ".cache" / "tamsu-test-models").string();
}

TEST(BuiltinModelWindows, InstallsAndWarmsUpOnTheRealWorkerAndEndsItWithTheVault) {
  common::ChildCommand convert{.program = TAMSU_PYTHON,
                               .args = {TAMSU_SMALL_MODEL_SCRIPT, cache_folder()},
                               .env = {{"PYTHONPATH", TAMSU_LLAMA_GGUF_PY}}};
  auto converted = common::run_child(convert, 600s);
  ASSERT_TRUE(converted && converted->status.success())
      << (converted ? converted->stderr_bytes : converted.error().display());
  std::string model_path = converted->stdout_bytes;
  while (!model_path.empty() && model_path.back() == '\n') model_path.pop_back();
  const std::string model = read_whole(model_path);
  ASSERT_GT(model.size(), 1000000u);

  tamsu::testing::TempDir home("tamsu-desktop");
  tamsu::testing::TempDir profile("tamsu-profile");
  http::testing::TestServer server;
  server.serve("/llm/smollm2.gguf", http::testing::Script{.body = model});
  std::ofstream(home / "catalogue.json") << fmt::format(
      R"({{"ca_file":{},"whisper_base_url":{},"llm_base_url":{},"models":[)"
      R"({{"id":"gemma-4-e4b-it-q4","display_name":"Gemma 4 E4B","kind":"llm","files":[)"
      R"({{"name":"smollm2.gguf","sha256":"{}","size_bytes":{}}}]}}]}})",
      js_string(server.ca_file().string()), js_string(server.url("/hub")),
      js_string(server.url("/llm")), common::hex_encode(common::sha256(model)), model.size());

  auto desktop = DesktopSession::start(home.path(), Rendering::Software);
  ASSERT_TRUE(desktop) << desktop.error();
  const testing::Environment env = {
      {"TAMSU_PROFILE_DIR", profile.path().string()},
      {"TAMSU_TEST_MODEL_CATALOGUE", (home / "catalogue.json").string()},
      {"TAMSU_LLM_BIN", TAMSU_LLM_PROGRAM},
      {"TAMSU_LLM_ON_CPU", "1"}};
  auto started = WebDriver::start(**desktop, TAMSU_AUTOMATION_PROGRAM, env);
  ASSERT_TRUE(started) << started.error();
  WebDriver& driver = **started;
  ASSERT_TRUE(
      driver.wait_until("return !!document.querySelector('[data-testid=\"build-stamp\"]')", 15s));

  ASSERT_EQ(page_invoke(driver, "init_vault_machine_mode"), "null");
  ASSERT_EQ(
      page_invoke(driver, "download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})"),
      "null");
  const auto installed_by = std::chrono::steady_clock::now() + 120s;
  std::string status = page_invoke(driver, "builtin_model_status");
  while (status.find(R"("installed":true)") == std::string::npos &&
         std::chrono::steady_clock::now() < installed_by) {
    std::this_thread::sleep_for(200ms);
    status = page_invoke(driver, "builtin_model_status");
  }
  ASSERT_NE(status.find(R"("installed":true)"), std::string::npos) << status;
  // Installed on a capable machine with no provider chosen: chosen, and
  // warmed up on the real worker, which stays running for the next task.
  EXPECT_NE(page_invoke(driver, "machine_settings").find(R"("ai_provider":"local")"),
            std::string::npos);
  const auto warmed_by = std::chrono::steady_clock::now() + 120s;
  while (
      (status.find(R"("warming":false)") == std::string::npos || workers_of(profile.path()) != 1) &&
      std::chrono::steady_clock::now() < warmed_by) {
    std::this_thread::sleep_for(200ms);
    status = page_invoke(driver, "builtin_model_status");
  }
  EXPECT_NE(status.find(R"("warm_failed":null)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("capability":"fast")"), std::string::npos) << status;
  EXPECT_EQ(workers_of(profile.path()), 1);

  ASSERT_EQ(page_invoke(driver, "lock_vault"), "null");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (workers_of(profile.path()) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(workers_of(profile.path()), 0);
}

}  // namespace
}  // namespace tamsu::shell
