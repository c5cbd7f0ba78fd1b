#include "tamsu/app/models/builtin_model.hpp"

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/immutable.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
namespace fake = tamsu::testing::fake_llm;
using namespace std::chrono_literals;
using records::ProviderKind;
using tamsu::testing::ScopedEnv;

std::string shard_body(std::size_t size, char seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>(static_cast<std::size_t>(seed) + i * 7 % 251);
  }
  return body;
}

// This machine's stored choice: none made, or made (perhaps "no provider").
using Choice = std::optional<std::optional<ProviderKind>>;
const Choice kNoProvider{std::in_place};
Choice chosen(ProviderKind kind) { return Choice(std::in_place, kind); }

const std::string kFast = fake::probe_report("gpu", 8000000000);
const std::string kSlow = fake::probe_report("cpu", 8000000000);

// A profile with its vault, the built-in model's row of two generated
// shards on a loopback HTTPS server, fake-tamsu-llm as its worker, and the
// models rows over them. The machine's probe has the time a loaded machine
// may need to start it and hear it; a case that waits one out gives its own
// short limit.
struct BuiltinFixture {
  tamsu::testing::TempDir dir;
  tamsu::testing::TempDir logs;
  const std::string log = (logs.path() / "fake.log").string();
  ScopedEnv log_env{fake::kLogEnv, log.c_str()};
  ScopedEnv whisper_env{"TAMSU_WHISPER_MODEL_DIR", nullptr};
  ScopedEnv transducer_env{"TAMSU_NEMOTRON_MODEL_DIR", nullptr};
  std::optional<ScopedEnv> probe_env;
  InMemoryShell shell;
  std::shared_ptr<profile::AppState> state;
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();
  http::testing::TestServer server;
  models::Catalogue catalogue;
  std::vector<std::string> shards = {shard_body(90000, 'a'), shard_body(160000, 'b')};
  common::FakeClock clock;
  common::FakeSleeper sleeper{clock};
  std::shared_ptr<BuiltinModelState> builtin;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, rows()}};

  explicit BuiltinFixture(const std::string& probe = kFast,
                          std::chrono::milliseconds delete_wait = 5s,
                          std::chrono::milliseconds worker_idle = 300s,
                          std::chrono::milliseconds probe_deadline = 10s) {
    // A worker that dies mid-request must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    probe_env.emplace(fake::kProbeEnv, probe.c_str());
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = "studio";
    state = std::make_shared<profile::AppState>(std::move(options));
    shell.states().manage(state);
    shell.states().manage(vault);
    models::ModelRegistryEntry row{.id = std::string(models::kBuiltinModelId),
                                   .display_name = "Gemma 4 E4B",
                                   .license = "Apache-2.0",
                                   .license_url = "https://www.apache.org/licenses/LICENSE-2.0",
                                   .kind = models::ModelKind::LanguageModel,
                                   .multilingual = true};
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const std::string name = fmt::format("gemma-{}-of-2.gguf", i + 1);
      row.files.push_back(
          models::ModelFile{name, common::hex_encode(common::sha256(shards[i])), shards[i].size()});
      row.size_bytes += shards[i].size();
      server.serve("/llm/" + name, {.body = shards[i]});
    }
    catalogue.llm.push_back(row);
    catalogue.llm_base_url = server.url("/llm");
    catalogue.ca_file = server.ca_file();
    shell.states().manage(std::make_shared<SpeechModels>(shell, catalogue));
    BuiltinModelState::Config config;
    config.catalogue = &catalogue;
    config.worker_override = fs::path(fake::kProgram);
    config.probe_deadline = probe_deadline;
    config.delete_wait = delete_wait;
    config.sleeper = &sleeper;
    config.worker_options.idle_timeout = worker_idle;
    builtin = std::make_shared<BuiltinModelState>(shell, std::move(config));
    shell.states().manage(builtin);
    open_vault();
  }
  ~BuiltinFixture() {
    builtin->shutdown();
    if (auto running = shell.states().get<DownloadQueueHandle>()) running->queue->stop();
  }

  static std::vector<CommandDef> rows() {
    auto all = download_queue_command_rows();
    for (auto& row : builtin_model_command_rows()) all.push_back(std::move(row));
    return all;
  }
  void open_vault() {
    auto writer = vault->lock_writer();
    vault->slots(writer).set_keys(records::DecryptedKeys{});
  }
  void close_vault() {
    auto writer = vault->lock_writer();
    vault->slots(writer).set_keys(std::nullopt);
  }
  fs::path models_dir() const { return dir.path() / "models"; }
  fs::path model_dir() const { return models_dir() / "llm" / std::string(models::kBuiltinModelId); }
  // The shards and the marker a finished download leaves.
  void install_by_hand() {
    const auto& row = catalogue.llm.front();
    fs::create_directories(model_dir());
    for (std::size_t i = 0; i < shards.size(); ++i) {
      std::ofstream(model_dir() / row.files[i].name, std::ios::binary) << shards[i];
    }
    std::ofstream(model_dir() / ".verified", std::ios::binary) << models::verified_marker_text(row);
  }
  // A queue that is not started: its entries stay queued.
  std::shared_ptr<models::DownloadQueue> idle_queue(models::Installer installer = {}) {
    models::QueueConfig config;
    config.queue_file = dir.path() / "downloads.studio.json";
    config.models_dir = models_dir();
    config.catalogue = &catalogue;
    config.installer = std::move(installer);
    auto queue = std::make_shared<models::DownloadQueue>(std::move(config));
    shell.states().manage(std::make_shared<DownloadQueueHandle>(DownloadQueueHandle{queue}));
    return queue;
  }
  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    return call_command(dispatcher, name, args);
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : shell.events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  std::vector<std::string> fake_lines(std::string_view kind) const {
    std::vector<std::string> out;
    for (auto& line : fake::log_lines(log)) {
      if (line.starts_with(std::string(kind) + " ")) out.push_back(line);
    }
    return out;
  }
  Choice provider() { return profile::current_machine_settings(*state).ai_provider; }
};

// This process's threads, once the one normal-priority runner is there: the
// first worker started makes it, and it lives as long as the process (the
// program starts it at its launch), so a count before a case's first worker
// would miss it.
int threads_beside_the_runner() {
  runtime::ensure_normal_priority_runner();
  return tamsu::testing::thread_count();
}

bool finished(BuiltinFixture& f, std::size_t count) {
  return tamsu::testing::wait_until([&] { return f.payloads("download:finished").size() >= count; },
                                    10s);
}

TEST(BuiltinModelProbe, AVerdictIsKeptOnlyOnceAProbeWorked) {
  // The deadline ends the hanging probe; the fake worker that answers must
  // start and reply within it on a loaded, instrumented run as well (300 ms
  // was too short under the sanitizers beside a full test run).
  BuiltinFixture f(kSlow, 5s, 300s, 2s);
  {
    ScopedEnv hang(fake::kProbeHangEnv, "1");
    EXPECT_EQ(probe_builtin_model(*f.builtin), models::ModelCapability::Unsupported);
    EXPECT_TRUE(tamsu::testing::child_pids().empty());
  }
  ScopedEnv fast(fake::kProbeEnv, kFast.c_str());
  EXPECT_EQ(probe_builtin_model(*f.builtin), models::ModelCapability::Fast);
  EXPECT_EQ(probe_builtin_model(*f.builtin), models::ModelCapability::Fast);
  EXPECT_EQ(f.fake_lines("probe").size(), 2u);
}

TEST(BuiltinModelVerdict, GuardsAndTheOneSharedHandle) {
  BuiltinFixture f;
  f.close_vault();
  auto locked = builtin_model_verdict(*f.builtin);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, AppErrorKind::VaultLocked);
  EXPECT_TRUE(f.fake_lines("probe").empty());

  f.open_vault();
  EXPECT_EQ(fmt_app_error(builtin_model_verdict(*f.builtin).error()),
            "config: Built-in model isn't downloaded. Download the built-in model in Settings → "
            "Providers.");
  f.install_by_hand();
  auto first = builtin_model_verdict(*f.builtin);
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  EXPECT_EQ(providers_http::local_model_path(**first),
            (f.model_dir() / "gemma-1-of-2.gguf").string());
  EXPECT_EQ(*builtin_model_verdict(*f.builtin), *first);

  // Another model file: the old handle is stopped, a new one made.
  f.catalogue.llm.front().files.front().name = "gemma-renamed.gguf";
  f.install_by_hand();
  auto second = builtin_model_verdict(*f.builtin);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(providers_http::local_chat_text(**first, "", {{"user", "hi"}}, 1).error().to_string(),
            "Built-in model failed: the built-in model was stopped");
  EXPECT_TRUE(f.fake_lines("start").empty());
}

TEST(BuiltinModelStatus, TheRecordOnEitherKindOfMachine) {
  struct Case {
    std::string probe;
    std::string capability;
    std::string line;
  };
  for (const Case& c : {Case{kSlow, "unsupported", std::string(models::kNeedsGraphicsCardText)},
                        Case{kFast, "fast", "Fast on this machine."}}) {
    BuiltinFixture f(c.probe);
    const fs::path staging = models::builtin_staging_dir(f.models_dir());
    fs::create_directories(staging / "sub");
    std::ofstream(staging / "gemma-1-of-2.gguf", std::ios::binary) << std::string(300, 'x');
    std::ofstream(staging / "sub" / "skipped", std::ios::binary) << std::string(999, 'x');
    CommandAnswer status = f.call("builtin_model_status");
    ASSERT_TRUE(status.resolved) << status.text;
    EXPECT_EQ(status.text,
              fmt::format(R"({{"model":{{"id":"gemma-4-e4b-it-q4","display":"Gemma 4 E4B",)"
                          R"("installed":false,"bytes":250000,"license":"Apache-2.0",)"
                          R"("license_url":"https://www.apache.org/licenses/LICENSE-2.0",)"
                          R"("capability":"{}","capability_line":"{}","partial_bytes":300,)"
                          R"("warming":false,"warm_failed":null}},"provider":{{"state":"None",)"
                          R"("provider":null,"hint":"No AI provider selected. Set one up in )"
                          R"(Settings → Providers — or use the Copy buttons to paste into an )"
                          R"(LLM yourself."}}}})",
                          c.capability, c.line));
  }
  BuiltinFixture f(kSlow);
  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, ProviderKind::Local));
  EXPECT_NE(f.call("builtin_model_status").text.find(R"("state":"Unsupported")"),
            std::string::npos);
  f.close_vault();
  EXPECT_NE(
      f.call("builtin_model_status")
          .text.find(
              R"({"state":"VaultLocked","provider":"local","hint":"Unlock the vault to use AI."})"),
      std::string::npos);
}

// A worker that is not there is named as the cause, not the machine; a
// machine without a graphics card passes only where the test setting says
// the processor will do.
TEST(BuiltinModelVerdict, NamesAMissingWorkerAndTakesTheProcessorWhenAllowed) {
  BuiltinFixture f(kSlow);
  f.install_by_hand();
  const auto state_with = [&](std::optional<fs::path> worker, bool on_cpu) {
    BuiltinModelState::Config config;
    config.catalogue = &f.catalogue;
    config.worker_override = std::move(worker);
    config.probe_deadline = 5s;
    config.on_cpu = on_cpu;
    return std::make_unique<BuiltinModelState>(f.shell, std::move(config));
  };
  auto missing = state_with(f.dir.path() / "tamsu-llm", true);
  EXPECT_EQ(fmt_app_error(builtin_model_verdict(*missing).error()),
            "config: The built-in model's worker is missing from this installation.");
  EXPECT_EQ(fmt_app_error(select_builtin_model(*missing).error()),
            "config: The built-in model's worker is missing from this installation.");
  auto slow = state_with(fs::path(fake::kProgram), false);
  EXPECT_EQ(fmt_app_error(builtin_model_verdict(*slow).error()),
            "config: This computer can't run the built-in model. Needs a graphics card with 6 GB "
            "of memory or more.");
  auto on_cpu = state_with(fs::path(fake::kProgram), true);
  EXPECT_TRUE(builtin_model_verdict(*on_cpu));
  missing->shutdown();
  slow->shutdown();
  on_cpu->shutdown();
}

TEST(BuiltinModelInstall, ARequestIsRefusedOnAnUnsupportedMachineAndQueuedOnce) {
  {
    BuiltinFixture f(kSlow);
    auto queue = f.idle_queue();
    EXPECT_EQ(
        message_of(f.call("download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})")),
        "config: This computer can't run the built-in model. Needs a graphics card with 6 GB "
        "of memory or more.");
    EXPECT_TRUE(queue->entries().empty());
  }
  BuiltinFixture f;
  auto queue = f.idle_queue();
  f.install_by_hand();
  ASSERT_TRUE(request_builtin_model_download(*f.builtin));
  EXPECT_TRUE(queue->entries().empty());
  fs::remove_all(f.model_dir());
  for (int i = 0; i < 2; ++i) {
    CommandAnswer queued =
        f.call("download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})");
    ASSERT_TRUE(queued.resolved) << queued.text;
  }
  ASSERT_EQ(queue->entries().size(), 1u);
  EXPECT_EQ(queue->entries()[0].kind, models::QueueKind::Llm);
}

// An entry of the built-in model that used up its attempts is given fresh
// ones by a request, rather than the request answering success while the
// entry stays failed.
TEST(BuiltinModelInstall, ARequestGivesAFailedEntryFreshAttempts) {
  BuiltinFixture f;
  std::ofstream(f.dir.path() / "downloads.studio.json")
      << R"([{"kind":"llm","id":"gemma-4-e4b-it-q4","attempts":5,"last_error":"offline"}])";
  auto queue = f.idle_queue();
  queue->load_download_queue();
  ASSERT_FALSE(queue->is_download_pending(models::kBuiltinModelId));
  CommandAnswer queued =
      f.call("download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})");
  ASSERT_TRUE(queued.resolved) << queued.text;
  EXPECT_TRUE(queue->is_download_pending(models::kBuiltinModelId));
  ASSERT_EQ(queue->entries().size(), 1u);
  EXPECT_EQ(queue->entries()[0].attempts, 0u);
  EXPECT_EQ(queue->entries()[0].last_error, std::nullopt);
}

TEST(BuiltinModelInstall, AnInstallSelectsTheModelOnlyWithoutAChoiceAndWarmsItUp) {
  struct Case {
    std::optional<ProviderKind> chosen;
    std::optional<ProviderKind> after;
  };
  for (const Case& c : {Case{std::nullopt, ProviderKind::Local},
                        Case{ProviderKind::Openai, ProviderKind::Openai}}) {
    BuiltinFixture f;
    if (c.chosen) {
      ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, c.chosen));
    }
    start_download_queue(f.shell, *f.state, f.catalogue);
    ASSERT_TRUE(
        f.call("download_queue_enqueue", R"({"kind":"llm","id":"gemma-4-e4b-it-q4"})").resolved);
    ASSERT_TRUE(finished(f, 1));
    EXPECT_EQ(f.payloads("download:finished").back(),
              R"({"id":"gemma-4-e4b-it-q4","kind":"llm","outcome":"installed"})");
    f.builtin->wait_idle();
    EXPECT_EQ(f.provider(), Choice(std::in_place, c.after));
    EXPECT_EQ(f.builtin->fields().auto_selected, !c.chosen.has_value());
    EXPECT_TRUE(models::builtin_model_installed(f.catalogue, f.models_dir()));

    // The warm-up: the worker started with the model, one tiny request.
    const auto starts = f.fake_lines("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].ends_with(
        fmt::format("--model {} --ctx 20480", (f.model_dir() / "gemma-1-of-2.gguf").string())))
        << starts[0];
    const auto requests = f.fake_lines("request");
    ASSERT_EQ(requests.size(), 1u);
    const std::string line = requests[0].substr(requests[0].find('{'));
    EXPECT_EQ(line,
              R"({"id":"q1","system":"","messages":[{"role":"user","content":"Reply with the word )"
              R"(ready."}],"max_tokens":1})");
    const auto statuses = f.payloads("builtin-model:changed");
    ASSERT_FALSE(statuses.empty());
    bool warming_seen = false;
    for (const auto& status : statuses)
      warming_seen |= status.find(R"("warming":true)") != std::string::npos;
    EXPECT_TRUE(warming_seen);
    EXPECT_NE(statuses.back().find(R"("installed":true)"), std::string::npos);
    EXPECT_NE(statuses.back().find(R"("warming":false,"warm_failed":null)"), std::string::npos);
    if (!c.chosen) {
      EXPECT_NE(statuses.back().find(R"("provider":{"state":"Configured","provider":"local")"),
                std::string::npos)
          << statuses.back();
    }
  }
}

TEST(BuiltinModelWarmUp, AFailureTakesTheAutomaticChoiceBackAndTheNextSuccessClearsIt) {
  BuiltinFixture f;
  {
    ScopedEnv failing(fake::kReplyEnv, std::string(fake::kReplyError).c_str());
    start_download_queue(f.shell, *f.state, f.catalogue);
    ASSERT_TRUE(request_builtin_model_download(*f.builtin));
    ASSERT_TRUE(finished(f, 1));
    f.builtin->wait_idle();
  }
  auto fields = f.builtin->fields();
  EXPECT_EQ(fields.warm_failed, "Built-in model failed: the model failed");
  EXPECT_FALSE(fields.auto_selected);
  EXPECT_EQ(f.provider(), kNoProvider);
  EXPECT_NE(f.payloads("builtin-model:changed")
                .back()
                .find(R"("warm_failed":"Built-in model failed: the model failed")"),
            std::string::npos);

  // The vault was locked and opened again (a fresh worker), and the user
  // picks the built-in model: a warm-up again, which works.
  stop_builtin_worker(*f.builtin);
  ASSERT_TRUE(choose_builtin_provider(*f.builtin));
  f.builtin->wait_idle();
  EXPECT_EQ(f.builtin->fields().warm_failed, std::nullopt);
  EXPECT_EQ(f.provider(), chosen(ProviderKind::Local));
  EXPECT_EQ(f.fake_lines("request").size(), 2u);
}

TEST(BuiltinModelWarmUp, AChoiceTheUserMadeWhileItRanStays) {
  BuiltinFixture f;
  ScopedEnv failing(fake::kReplyEnv, std::string(fake::kReplyError).c_str());
  ScopedEnv slow(fake::kDelayEnv, "150");
  start_download_queue(f.shell, *f.state, f.catalogue);
  ASSERT_TRUE(request_builtin_model_download(*f.builtin));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return f.builtin->fields().warming; }, 10s));
  ASSERT_TRUE(choose_builtin_provider(*f.builtin));
  f.builtin->wait_idle();
  EXPECT_EQ(f.builtin->fields().warm_failed, "Built-in model failed: the model failed");
  EXPECT_EQ(f.provider(), chosen(ProviderKind::Local));
}

TEST(BuiltinModelWarmUp, TheWorkerOutlivesTheWarmUpsThreadUntilItHasBeenIdle) {
  BuiltinFixture f(kFast, 5s, 400ms);
  f.install_by_hand();
  std::thread([&] { warm_up_builtin_model(*f.builtin); }).join();
  EXPECT_EQ(f.builtin->fields().warm_failed, std::nullopt);
  EXPECT_EQ(tamsu::testing::child_pids().size(), 1u);
  // Each thread names itself once it runs, which on a busy machine can
  // come a moment after the warm-up's reply.
  for (const char* name : {"tamsu-llm-out", "tamsu-llm-err", "tamsu-llm-idle"}) {
    EXPECT_TRUE(tamsu::testing::wait_for_threads_named(name, 1, 300ms)) << name;
  }
  // Idle for its limit: the process goes, the shared handle stays and
  // starts another at the next request.
  ASSERT_TRUE(tamsu::testing::wait_until([] { return tamsu::testing::child_pids().empty(); }, 5s));
  EXPECT_TRUE(tamsu::testing::wait_until(
      [] { return tamsu::testing::threads_named("tamsu-llm-idle") == 0; }, 5s));
  EXPECT_TRUE(f.builtin->fields().has_worker);
  auto again = builtin_model_verdict(*f.builtin);
  ASSERT_TRUE(again);
  EXPECT_EQ(providers_http::local_chat_text(**again, "", {{"user", "hi"}}, 1), "ready");
  EXPECT_EQ(f.fake_lines("start").size(), 2u);
}

TEST(BuiltinModelWarmUp, AnUnsupportedMachineSkipsItQuietly) {
  BuiltinFixture f(kSlow);
  f.install_by_hand();
  warm_up_builtin_model(*f.builtin);
  f.builtin->wait_idle();
  EXPECT_TRUE(f.payloads("builtin-model:changed").empty());
  EXPECT_TRUE(f.fake_lines("start").empty());
}

TEST(BuiltinModelDeletion, DuringADownloadItCancelsWaitsAndRemovesEverything) {
  BuiltinFixture f;
  f.server.serve("/llm/gemma-2-of-2.gguf", {.body = f.shards[1], .stall_after = 50000});
  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, ProviderKind::Local));
  start_download_queue(f.shell, *f.state, f.catalogue);
  ASSERT_TRUE(request_builtin_model_download(*f.builtin));
  const fs::path staging = models::builtin_staging_dir(f.models_dir());
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] { return models::builtin_partial_bytes(f.models_dir()) >= 90000 + 50000; }, 10s));
  fs::create_directories(f.model_dir());  // an older copy
  const std::size_t events_before = f.shell.events().size();
  CommandAnswer deleted = f.call("builtin_model_delete");
  ASSERT_TRUE(deleted.resolved) << deleted.text;
  EXPECT_FALSE(fs::exists(f.model_dir()));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(f.provider(), kNoProvider);
  f.builtin->wait_idle();
  std::vector<std::string> after;
  const auto events = f.shell.events();
  for (std::size_t i = events_before; i < events.size(); ++i) after.push_back(events[i].name);
  EXPECT_NE(std::find(after.begin(), after.end(), "download-queue:changed"), after.end());
  ASSERT_FALSE(f.payloads("builtin-model:changed").empty());
  EXPECT_NE(f.payloads("builtin-model:changed").back().find(R"("state":"None")"),
            std::string::npos);
  EXPECT_FALSE(f.builtin->fields().deleting);
}

TEST(BuiltinModelDeletion, AFailedRemovalClearsDeletingAndTheNextOneWorks) {
  BuiltinFixture f;
  f.install_by_hand();
  const fs::path stuck = f.model_dir() / "gemma-2-of-2.gguf";
  if (!tamsu::testing::set_immutable(stuck, true)) {
    GTEST_SKIP() << "no immutable files here";
  }
  CommandAnswer refused = f.call("builtin_model_delete");
  EXPECT_TRUE(tamsu::testing::set_immutable(stuck, false));
  EXPECT_TRUE(message_of(refused).starts_with("io: delete model dir: ")) << refused.text;
  EXPECT_FALSE(f.builtin->fields().deleting);
  ASSERT_TRUE(f.call("builtin_model_delete").resolved);
  EXPECT_FALSE(fs::exists(f.model_dir()));
}

// A job of the built-in model that lets go only when the test says so,
// however long its cancel has been set.
struct HeldJob {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  models::Installer installer() {
    return [this](const models::QueueEntry&, const models::JobFlags&,
                  const models::StatusCallback&) -> std::expected<void, std::string> {
      started.set_value();
      released.wait();
      return std::unexpected(std::string(models::kCancelledText));
    };
  }
};

TEST(BuiltinModelDeletion, WhileItWaitsNothingSelectsOrWarmsUpTheModel) {
  BuiltinFixture f;
  HeldJob job;
  models::QueueConfig config;
  config.queue_file = f.dir.path() / "downloads.studio.json";
  config.models_dir = f.models_dir();
  config.catalogue = &f.catalogue;
  config.installer = job.installer();
  auto queue = std::make_shared<models::DownloadQueue>(std::move(config));
  f.shell.states().manage(std::make_shared<DownloadQueueHandle>(DownloadQueueHandle{queue}));
  queue->start();
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Llm, models::kBuiltinModelId));
  job.started.get_future().wait();
  auto deletion = std::async(std::launch::async, [&] { return delete_builtin_model(*f.builtin); });
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return f.builtin->fields().deleting; }, 5s));

  EXPECT_EQ(fmt_app_error(builtin_model_verdict(*f.builtin).error()),
            "config: The built-in model is being deleted.");
  f.install_by_hand();
  EXPECT_EQ(fmt_app_error(select_builtin_model(*f.builtin).error()),
            "config: Built-in model isn't downloaded. Download the built-in model in Settings → "
            "Providers.");
  // An installation that ends now leaves the choice, the status and the
  // worker alone.
  fs::remove_all(f.model_dir());
  const std::size_t statuses = f.payloads("builtin-model:changed").size();
  ASSERT_TRUE(install_builtin_model(*f.builtin, {}, [](const models::DownloadState&) {}));
  f.builtin->wait_idle();
  EXPECT_EQ(f.payloads("builtin-model:changed").size(), statuses);
  EXPECT_EQ(f.provider(), std::nullopt);
  EXPECT_TRUE(f.fake_lines("start").empty());

  job.release.set_value();
  ASSERT_TRUE(deletion.get());
  EXPECT_FALSE(fs::exists(f.model_dir()));
  EXPECT_FALSE(f.builtin->fields().deleting);
  queue->stop();
}

// The deletion right after a cancel of the running download: the runner
// is still removing that download's staged files, which the deletion
// removes too. It waits for the runner and then finds nothing left to do,
// rather than failing on files the runner took from under it.
TEST(BuiltinModelDeletion, RightAfterACancelItWaitsForTheRunnersCleanUp) {
  BuiltinFixture f;
  const fs::path staging = models::builtin_staging_dir(f.models_dir());
  fs::create_directories(staging);
  for (int i = 0; i < 20000; ++i) std::ofstream(staging / fmt::format("{}.gguf", i)) << i;
  auto queue = f.idle_queue([](const models::QueueEntry&, const models::JobFlags& flags,
                               const models::StatusCallback&) -> std::expected<void, std::string> {
    for (int i = 0; i < 5000 && !flags.cancel->load(); ++i) std::this_thread::sleep_for(1ms);
    return std::unexpected(std::string(models::kCancelledText));
  });
  queue->start();
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Llm, models::kBuiltinModelId));
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] { return queue->downloading() == std::string(models::kBuiltinModelId); }, 5s));
  ASSERT_TRUE(queue->cancel_download(models::kBuiltinModelId));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return !queue->downloading(); }, 5s));
  auto deleted = delete_builtin_model(*f.builtin);
  ASSERT_TRUE(deleted) << fmt_app_error(deleted.error());
  EXPECT_FALSE(fs::exists(staging));
  queue->stop();
}

// A model kept on another disk and linked into the profile's models folder
// counts as installed; its deletion takes the link (never what it points
// at), so the model is no longer installed once it answers that it went.
TEST(BuiltinModelDeletion, AModelFolderLinkedFromElsewhereGoesAsTheLink) {
  BuiltinFixture f;
  tamsu::testing::TempDir elsewhere;
  f.install_by_hand();
  const fs::path kept = elsewhere.path() / "gemma";
  fs::rename(f.model_dir(), kept);
  fs::create_directory_symlink(kept, f.model_dir());
  ASSERT_TRUE(models::builtin_model_installed(f.catalogue, f.models_dir()));
  auto deleted = delete_builtin_model(*f.builtin);
  ASSERT_TRUE(deleted) << fmt_app_error(deleted.error());
  EXPECT_FALSE(models::builtin_model_installed(f.catalogue, f.models_dir()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.model_dir())));
  EXPECT_TRUE(fs::exists(kept / f.catalogue.llm.front().files.front().name));
}

// The cancel's record cannot be saved (its file became a folder), but the
// model goes: the deletion answers that it went, with the warning.
TEST(BuiltinModelDeletion, AnUnsavedCancelIsAWarningOfADeletionThatWent) {
  BuiltinFixture f;
  f.install_by_hand();
  auto queue = f.idle_queue();
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Llm, models::kBuiltinModelId));
  const fs::path queue_file = f.dir.path() / "downloads.studio.json";
  fs::remove(queue_file);
  fs::create_directories(queue_file / "in-the-way");
  auto deleted = delete_builtin_model(*f.builtin);
  ASSERT_TRUE(deleted) << fmt_app_error(deleted.error());
  ASSERT_TRUE(deleted->warning);
  EXPECT_TRUE(deleted->warning->starts_with("the download queue was not saved: "))
      << *deleted->warning;
  EXPECT_FALSE(fs::exists(f.model_dir()));
  EXPECT_FALSE(f.builtin->fields().deleting);
}

TEST(BuiltinModelDeletion, ADownloadThatOutlastsTheWaitFailsItAndLeavesTheFiles) {
  BuiltinFixture f(kFast, 100ms);
  HeldJob job;
  auto queue = f.idle_queue(job.installer());
  f.install_by_hand();
  queue->start();
  ASSERT_TRUE(queue->enqueue_download(models::QueueKind::Llm, models::kBuiltinModelId));
  job.started.get_future().wait();
  auto deleted = delete_builtin_model(*f.builtin);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(fmt_app_error(deleted.error()),
            "io: delete model dir: the download did not stop within 100 ms");
  EXPECT_TRUE(fs::exists(f.model_dir()));
  EXPECT_FALSE(f.builtin->fields().deleting);
  job.release.set_value();
  queue->stop();
}

// The exit during a warm-up of its own thread: one stuck in the machine's
// probe, one waiting on a worker that never answers. Each is ended and
// joined, and no worker is started after.
TEST(BuiltinModelState, ShutdownDuringAWarmUpEndsAndJoinsIt) {
  struct Case {
    const char* what;
    const char* probe;
    const char* hang_from;
    const char* reply;
    const char* waits_for;
  };
  const std::vector<Case> cases = {
      // The installation's probe prints nothing, so the warm-up probes
      // again, and that probe never ends.
      {"probing", "", "2", "text", "probe"},
      {"waiting on the worker", kFast.c_str(), "0", "silent", "request"},
  };
  const int threads_before = threads_beside_the_runner();
  for (const auto& c : cases) {
    {
      ScopedEnv hang(fake::kProbeHangEnv, c.hang_from);
      ScopedEnv reply(fake::kReplyEnv, c.reply);
      BuiltinFixture f(c.probe, 5s, 300s, 120s);
      ASSERT_TRUE(install_builtin_model(*f.builtin, {}, [](const models::DownloadState&) {}))
          << c.what;
      const std::size_t probes = std::string_view(c.waits_for) == "probe" ? 2 : 1;
      ASSERT_TRUE(tamsu::testing::wait_until(
          [&] {
            return f.fake_lines("probe").size() == probes &&
                   (probes == 2 || !f.fake_lines("request").empty());
          },
          10s))
          << c.what;
      ASSERT_TRUE(
          tamsu::testing::wait_until([&] { return tamsu::testing::child_pids().size() == 1; }, 10s))
          << c.what;
      // One warm-up. The threads it starts for the worker carry its name
      // until they first run and take their own, which on a busy machine can
      // come after the request is out; a second warm-up would stay, held by
      // the probe or by the request ahead of it.
      EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-warm-up", 1, 5s))
          << c.what << ": " << tamsu::testing::threads_named("tamsu-warm-up") << " warm-ups";
      const auto start = std::chrono::steady_clock::now();
      f.builtin->shutdown();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
      EXPECT_TRUE(tamsu::testing::child_pids().empty()) << c.what;
      EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-warm-up", 0)) << c.what;
      EXPECT_EQ(f.fake_lines("start").size(), probes == 2 ? 0u : 1u) << c.what;
      EXPECT_EQ(fmt_app_error(builtin_model_verdict(*f.builtin).error()),
                "config: The program is closing.");
    }
    EXPECT_TRUE(tamsu::testing::wait_for_thread_count(threads_before)) << c.what;
  }
}

TEST(BuiltinModelState, ShutdownLeavesNoThreadOrWorker) {
  const int threads_before = threads_beside_the_runner();
  {
    BuiltinFixture f;
    f.install_by_hand();
    ASSERT_TRUE(choose_builtin_provider(*f.builtin));
    warm_up_builtin_model(*f.builtin);
    EXPECT_EQ(tamsu::testing::child_pids().size(), 1u);
    // The announcer names itself once it runs.
    EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-llm-state", 1, 5s));
    f.builtin->shutdown();
    EXPECT_TRUE(tamsu::testing::child_pids().empty());
    EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-llm-state", 0));
  }
  EXPECT_TRUE(tamsu::testing::wait_for_thread_count(threads_before));
}

}  // namespace
}  // namespace tamsu::app
