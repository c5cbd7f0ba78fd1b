// The built-in model for real in the running program: the worker tamsu-llm
// on a small instruction model (HuggingFaceTB/SmolLM2-135M-Instruct from
// the model hub, converted by llm-worker/testing/small_model.py), served as
// the built-in model's one file from a loopback server, installed through
// the download queue, chosen and warmed up; the worker ends once unused
// for its idle time, a meeting's summary is made on it, and it ends when
// the vault locks. The automation program's settings let the verdict pass
// without a graphics card (TAMSU_LLM_ON_CPU) and shorten the idle time
// (TAMSU_LLM_IDLE_SECONDS).
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer_text;
using testing::DesktopSession;
using testing::file_bytes;
using testing::js_string;
using testing::page_invoke;
using testing::Rendering;
using testing::WebDriver;

// The worker processes of this profile's program, ended but not reaped
// ones too: processes named tamsu-llm whose parent holds the profile's
// folder in its environment.
int workers_of(const fs::path& profile) {
  std::error_code error;
  const std::string marker = "TAMSU_PROFILE_DIR=" + profile.string();
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state parent ..."
    const std::string stat = file_bytes(entry.path() / "stat");
    const std::size_t name_end = stat.rfind(") ");
    if (name_end == std::string::npos || !stat.contains(" (tamsu-llm) ")) continue;
    std::istringstream rest(stat.substr(name_end + 2));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    const std::string environment = file_bytes(fs::path("/proc") / parent / "environ");
    if (environment.find(marker) != std::string::npos) ++count;
  }
  return count;
}

// Waits for `want` workers of the profile, at most `limit`.
bool workers_become(const fs::path& profile, int want, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (workers_of(profile) != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string cache_folder() {
  if (const char* named = std::getenv("TAMSU_TEST_MODEL_CACHE"); named && named[0] != '\0') {
    return named;
  }
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : "/tmp") / ".cache" / "tamsu-test-models").string();
}

// The worker's idle time in the program under test: long enough for the
// steps between two uses on a busy machine (a status read and a process
// count, a request after the one before), short enough that the case's
// wait for it to end is not most of its time.
constexpr std::chrono::seconds kIdle{8};

TEST(BuiltinModelWindows, InstallsWarmsUpAndSummarisesOnTheRealWorkerAndEndsIt) {
  common::ChildCommand convert{.program = TAMSU_PYTHON,
                               .args = {TAMSU_SMALL_MODEL_SCRIPT, cache_folder()},
                               .env = {{"PYTHONPATH", TAMSU_LLAMA_GGUF_PY}}};
  auto converted = common::run_child(convert, 600s);
  ASSERT_TRUE(converted && converted->status.success())
      << (converted ? converted->stderr_bytes : converted.error().display());
  std::string model_path = converted->stdout_bytes;
  while (!model_path.empty() && model_path.back() == '\n') model_path.pop_back();
  const std::string model = file_bytes(model_path);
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
      {"TAMSU_LLM_ON_CPU", "1"},
      {"TAMSU_LLM_IDLE_SECONDS", std::to_string(kIdle.count())}};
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
  // Installed on a capable machine with no provider chosen: chosen (once
  // the installation's last step has run, a moment after its files are
  // complete), and warmed up on the real worker, which stays running for
  // the next task.
  const auto warmed_by = std::chrono::steady_clock::now() + 120s;
  std::string settings = page_invoke(driver, "machine_settings");
  while (settings.find(R"("ai_provider":"local")") == std::string::npos &&
         std::chrono::steady_clock::now() < warmed_by) {
    std::this_thread::sleep_for(200ms);
    settings = page_invoke(driver, "machine_settings");
  }
  EXPECT_NE(settings.find(R"("ai_provider":"local")"), std::string::npos) << settings;
  while (
      (status.find(R"("warming":false)") == std::string::npos || workers_of(profile.path()) != 1) &&
      std::chrono::steady_clock::now() < warmed_by) {
    std::this_thread::sleep_for(200ms);
    status = page_invoke(driver, "builtin_model_status");
  }
  EXPECT_NE(status.find(R"("warm_failed":null)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("capability":"fast")"), std::string::npos) << status;
  EXPECT_EQ(workers_of(profile.path()), 1);

  // Unused for its idle time, it ends (the watchdog looks every quarter of
  // it), leaving nothing behind.
  EXPECT_TRUE(workers_become(profile.path(), 0, kIdle + kIdle / 2 + 30s));

  // A short meeting's summary on the built-in model: a new worker, and
  // the summary's own schema (lists of any length) answered within the
  // reply's limit.
  const std::string created =
      page_invoke(driver, "create_note_session", R"({"req":{"title":"Launch","notes_md":""}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string id = created.substr(1, created.size() - 2);
  std::ofstream(profile.path() / "sessions" / id / "transcript.md")
      << "[00:00:02] Ana: The launch moves to March because the supplier is late.\n"
         "[00:00:09] Ben: Then we keep the budget and tell the customers next week.\n"
         "[00:00:15] Ana: Agreed. Ben writes to the customers on Monday.\n";
  // The page keeps the answer: the driver's connection would not wait a
  // slow machine's minutes.
  ASSERT_TRUE(
      driver.execute("window.summaryAnswer = null; window.__TAMSU__.invoke('summary_regenerate', "
                     "{sessionId: " +
                     js_string(id) +
                     "}).then((a) => { window.summaryAnswer = a; }, "
                     "(e) => { window.summaryAnswer = {rejected: e}; }); return true;"));
  EXPECT_TRUE(driver.wait_until("return window.summaryAnswer !== null", 300s));
  const std::string summary = answer_text(driver.execute("return window.summaryAnswer"));
  auto record = json::parse_json(summary);
  ASSERT_TRUE(record && record->find("tldr") && record->find("tldr")->as_string()) << summary;
  EXPECT_NE(summary.find(R"("provider":"local")"), std::string::npos) << summary;
  EXPECT_EQ(file_bytes(profile.path() / "sessions" / id / "summary.json").substr(0, 4), "TSS1");
  EXPECT_EQ(workers_of(profile.path()), 1);

  // The vault locks: the worker ends at once.
  ASSERT_EQ(page_invoke(driver, "lock_vault"), "null");
  EXPECT_TRUE(workers_become(profile.path(), 0, 10s));
}

}  // namespace
}  // namespace tamsu::shell
