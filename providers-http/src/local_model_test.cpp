#include "tamsu/providers-http/local_model.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/providers-http/resolution.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"

namespace tamsu::providers_http {
namespace {

namespace fake = tamsu::testing::fake_llm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::vector<ChatMessage> kHello = {{"user", "hi"}};

// The built-in model's worker threads among those listed.
int worker_threads(const std::vector<tamsu::testing::ListedThread>& threads) {
  int count = 0;
  for (const auto& thread : threads) {
    if (thread.name == "tamsu-llm-out" || thread.name == "tamsu-llm-err" ||
        thread.name == "tamsu-llm-idle") {
      ++count;
    }
  }
  return count;
}
int worker_threads() { return worker_threads(tamsu::testing::listed_threads()); }

// Once the workers are joined, /proc may still list them for a moment.
bool workers_gone() {
  return tamsu::testing::wait_for_threads(
      [](const auto& listed) { return worker_threads(listed) == 0; }, 3s);
}

bool process_exists(int pid) {
  return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto deadline = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LocalModelTest : public ::testing::Test {
 protected:
  // As the program does at start-up: a write to a worker that died is an
  // error of the write, not the end of the process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  std::shared_ptr<LocalModel> model(std::vector<std::pair<std::string, std::string>> env = {},
                                    LocalModelOptions options = {}) {
    options.env = std::move(env);
    options.env.emplace_back(fake::kLogEnv, log_path());
    return new_local_model(fake::kProgram, "/models/M.gguf", kBuiltinContextTokens,
                           std::move(options));
  }

  std::string log_path() const { return (dir_ / "fake.log").string(); }
  std::string once_path() const { return (dir_ / "once").string(); }
  std::vector<std::string> logged(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : fake::log_lines(log_path())) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // The request lines the fake read, without "request {pid} ".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& line : logged("request ")) out.push_back(line.substr(line.find(' ', 8) + 1));
    return out;
  }

  tamsu::testing::TempDir dir_{"tamsu-llm-test"};
};

TEST_F(LocalModelTest, FirstRequestStartsTheWorkerWhichOutlivesTheRequestsThread) {
  auto m = model({{fake::kTextEnv, R"({"a":1})"}});
  EXPECT_EQ(local_worker_pid(*m), std::nullopt);

  // The first request comes from a thread that then ends.
  std::expected<std::string, summarize::ProviderError> first =
      std::unexpected(summarize::ProviderError::built_in("not run"));
  std::thread([&] { first = local_chat_text(*m, "be brief", kHello, 7); }).join();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, R"({"a":1})");
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_exists(*pid));

  const json::JsonValue schema = *json::parse_json(R"({"type":"object"})");
  auto second = local_structured_reply(*m, "sys", "the text", &schema, 5120);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *json::parse_json(R"({"a":1})"));
  EXPECT_EQ(local_worker_pid(*m), pid);

  const auto starts = logged("start ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], fmt::format("start {} --model /models/M.gguf --ctx 20480", *pid));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                R"({"id":"q1","system":"be brief","messages":[{"role":"user","content":"hi"}],)"
                R"("max_tokens":7})",
                R"({"id":"q2","system":"sys","messages":[{"role":"user","content":"the text"}],)"
                R"("schema":{"type":"object"},"max_tokens":5120})"}));
  // Each worker thread names itself once it runs, so /proc may show it
  // under its starter's name for a moment.
  EXPECT_TRUE(tamsu::testing::wait_for_threads(
      [](const auto& listed) { return worker_threads(listed) == 3; }, 3s))
      << worker_threads();
}

TEST_F(LocalModelTest, ConcurrentFirstRequestsShareOneWorker) {
  auto m = model({{fake::kDelayEnv, "30"}});
  std::vector<std::expected<std::string, summarize::ProviderError>> got(
      3, std::unexpected(summarize::ProviderError::built_in("not run")));
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&m, &slot] { slot = local_chat_text(*m, "", kHello, 1); });
  }
  for (auto& t : threads) t.join();
  for (auto& one : got) EXPECT_EQ(one.value_or("failed"), "ready");
  EXPECT_EQ(logged("start ").size(), 1u);
  std::set<std::string> ids;
  for (const auto& line : requests()) ids.insert(line.substr(0, 12));
  EXPECT_EQ(ids, (std::set<std::string>{R"({"id":"q1",")", R"({"id":"q2",")", R"({"id":"q3",")"}));
}

// A request that waits for the worker while another request kills it (the
// worker died answering that one) goes to a new worker, not to the dead one.
TEST_F(LocalModelTest, ARequestQueuedBehindAWorkerThatDiesGetsANewWorker) {
  auto m = model({{fake::kReplyEnv, std::string(fake::kReplyExit)},
                  {fake::kOnceEnv, once_path()},
                  {fake::kDelayEnv, "200"}});
  std::expected<std::string, summarize::ProviderError> first = "not run";
  std::expected<std::string, summarize::ProviderError> second = "not run";
  std::thread a([&] { first = local_chat_text(*m, "", kHello, 1); });
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  std::thread b([&] { second = local_chat_text(*m, "", kHello, 1); });
  a.join();
  b.join();
  EXPECT_EQ(first ? *first : first.error().to_string(),
            "Built-in model failed: the worker exited before replying");
  EXPECT_EQ(second ? *second : second.error().to_string(), "ready");
  EXPECT_EQ(logged("start ").size(), 2u);
  stop_local_model(*m);
  EXPECT_TRUE(tamsu::testing::child_pids().empty());
}

// What each reply mode gives the request, and what becomes of the worker.
TEST_F(LocalModelTest, ReplyModesTable) {
  struct Case {
    std::string_view mode;
    const char* first;  // the first request's answer or failure text
    int starts;         // processes started by the two requests
    bool kept;          // the worker of the first request answered the second
  };
  const std::vector<Case> cases = {
      {fake::kReplyText, "ready", 1, true},
      {fake::kReplyForeignFirst, "ready", 1, true},
      {fake::kReplyNotJsonOnce,
       "Built-in model failed: bad reply line: expected ident at line 1 "
       "column 2",
       1, true},
      {fake::kReplyError, "Built-in model failed: the model failed", 1, true},
      {fake::kReplyEmpty, "Built-in model failed: empty reply", 1, true},
      {fake::kReplyExit, "Built-in model failed: the worker exited before replying", 2, false},
      {fake::kReplyPartialExit, "Built-in model failed: the worker exited before replying", 2,
       false},
      {fake::kReplyLongLine, "Built-in model failed: read: a reply line longer than 8388608 bytes",
       2, false},
      {fake::kReplyJustOverLine,
       "Built-in model failed: read: a reply line longer than 8388608 bytes", 2, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    std::filesystem::remove(once_path());
    auto m = model({{fake::kReplyEnv, std::string(c.mode)}, {fake::kOnceEnv, once_path()}});
    auto first = local_chat_text(*m, "", kHello, 1);
    EXPECT_EQ(first ? *first : first.error().to_string(), c.first) << c.mode;
    const auto pid = local_worker_pid(*m);
    auto second = local_chat_text(*m, "", kHello, 1);
    EXPECT_EQ(second.value_or("failed"), "ready") << c.mode;
    EXPECT_EQ(logged("start ").size(), static_cast<std::size_t>(c.starts)) << c.mode;
    EXPECT_EQ(local_worker_pid(*m) == pid, c.kept) << c.mode;
    if (!c.kept && pid) {
      EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
    }
  }
}

TEST_F(LocalModelTest, StructuredRepliesReadTheTextAsJson) {
  log::Capture capture;
  auto limit = model(
      {{fake::kReplyEnv, std::string(fake::kReplyAtLimit)}, {fake::kTextEnv, R"( {"x":[1,2]} )"}});
  // The built-in model's own output cap.
  auto got = local_structured_reply(*limit, "", "u", nullptr, 5120);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, *json::parse_json(R"({"x":[1,2]})"));
  EXPECT_EQ(capture.count("tamsu-llm reply q1 stopped at its 5120-token limit"), 1);
  EXPECT_EQ(capture.count("tamsu-llm reply q1: 12 prompt, 5120 output tokens in 0.2s"), 1);

  auto prose = model({{fake::kTextEnv, "Sure! {\"x\":1}"}});
  auto bad = local_structured_reply(*prose, "", "u", nullptr, 40);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), summarize::ProviderError::Kind::Parse);
  EXPECT_TRUE(
      bad.error().to_string().starts_with("could not parse provider response: worker "
                                          "json: "))
      << bad.error().to_string();
  EXPECT_FALSE(bad.error().to_string().ends_with(")")) << bad.error().to_string();
  // Unreadable because it stopped at the cap: told so.
  auto cut =
      model({{fake::kReplyEnv, std::string(fake::kReplyAtLimit)}, {fake::kTextEnv, R"({"x":[1,)"}});
  auto unfinished = local_structured_reply(*cut, "", "u", nullptr, 5120);
  ASSERT_FALSE(unfinished);
  EXPECT_TRUE(
      unfinished.error().to_string().ends_with(" (the reply was cut off at its output limit)"))
      << unfinished.error().to_string();

  // The transport sends the schema with its own cap, whatever the tool.
  BuiltinTransport transport(prose);
  const json::JsonValue schema = *json::parse_json(R"({"type":"object"})");
  (void)transport.complete("s", "u", "emit_summary", schema);
  EXPECT_TRUE(requests().back().ends_with(R"("schema":{"type":"object"},"max_tokens":5120})"));
}

TEST_F(LocalModelTest, AWorkerKilledWhileIdleIsFoundOutAndReplaced) {
  auto m = model();
  ASSERT_TRUE(local_chat_text(*m, "", kHello, 1));
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  std::this_thread::sleep_for(20ms);
  // The write meets a closed pipe (the process goes on), or the reply
  // channel has closed already.
  auto found = local_chat_text(*m, "", kHello, 1);
  ASSERT_FALSE(found);
  const std::string text = found.error().to_string();
  EXPECT_TRUE(text == "Built-in model failed: worker went away: Broken pipe (os error 32)" ||
              text == "Built-in model failed: the worker exited before replying")
      << text;
  EXPECT_EQ(local_chat_text(*m, "", kHello, 1).value_or("failed"), "ready");
  EXPECT_EQ(logged("start ").size(), 2u);
}

// A worker that died between requests is reaped at the watchdog's next
// look, not left a zombie until its idle time is up.
TEST_F(LocalModelTest, AWorkerThatDiesWhileIdleIsReapedAtTheNextLook) {
  auto m = model({}, {.idle_timeout = 4s, .env = {}});
  ASSERT_TRUE(local_chat_text(*m, "", kHello, 1));
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Looked at every second; a zombie stays listed until it is reaped.
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }, 2500ms));
  EXPECT_EQ(local_worker_pid(*m), std::nullopt);
  EXPECT_EQ(local_chat_text(*m, "", kHello, 1).value_or("failed"), "ready");
  EXPECT_EQ(logged("start ").size(), 2u);
}

TEST_F(LocalModelTest, IdleWorkerEndsAndTheNextRequestStartsAnother) {
  auto m = model({}, {.idle_timeout = 100ms, .env = {}});
  ASSERT_TRUE(local_chat_text(*m, "", kHello, 1));
  const auto used = Steady::now();
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return !process_exists(*pid); }));
  const auto gone = Steady::now() - used;
  // 100 ms idle, looked at every 25 ms: gone within 125 ms of the last
  // use; the rest for the kill, the reap and this machine's load (a
  // sanitizer run on two loaded processors took 408 ms), still short of
  // most of a look once a second (which would come 100 to 1,100 ms after).
  EXPECT_GE(gone, 90ms);
  EXPECT_LT(gone, 600ms);
  EXPECT_EQ(local_worker_pid(*m), std::nullopt);
  EXPECT_TRUE(workers_gone());

  ASSERT_TRUE(local_chat_text(*m, "", kHello, 1));
  EXPECT_EQ(logged("start ").size(), 2u);
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-llm-idle", 1, 3s));
}

TEST_F(LocalModelTest, AWorkerThatNeverAnswersFailsAtTheOneDeadline) {
  auto m = model({{fake::kReplyEnv, std::string(fake::kReplyForeignForever)}},
                 {.reply_timeout = 300ms, .env = {}});
  const auto start = Steady::now();
  auto got = local_chat_text(*m, "", kHello, 1);
  const auto took = Steady::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Built-in model failed: no reply within 0 s");
  // Lines for other ids every 10 ms do not restart the wait.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(local_worker_pid(*m), std::nullopt);
}

// A request larger than a pipe holds, to a worker that reads nothing: the
// write is bounded by the request's deadline, and the worker killed at it.
TEST_F(LocalModelTest, AWorkerThatStopsReadingFailsAtTheDeadline) {
  auto m = model({{fake::kReplyEnv, std::string(fake::kReplyDeaf)}},
                 {.reply_timeout = 500ms, .env = {}});
  const std::vector<ChatMessage> large = {{"user", std::string(256 * 1024, 'w')}};
  const auto start = Steady::now();
  auto got = local_chat_text(*m, "", large, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Built-in model failed: no reply within 0 s");
  EXPECT_LT(Steady::now() - start, 10s);
  EXPECT_EQ(local_worker_pid(*m), std::nullopt);
  EXPECT_TRUE(tamsu::testing::child_pids().empty());
  stop_local_model(*m);
  EXPECT_TRUE(workers_gone());
}

TEST_F(LocalModelTest, StopEndsTheWaitingRequestAndEveryLaterOne) {
  auto never = model();
  stop_local_model(*never);
  EXPECT_EQ(local_chat_text(*never, "", kHello, 1).error().to_string(),
            "Built-in model failed: the built-in model was stopped");

  auto m = model({{fake::kReplyEnv, std::string(fake::kReplySilent)}});
  std::expected<std::string, summarize::ProviderError> waiting = "not run";
  std::thread request([&] { waiting = local_chat_text(*m, "", kHello, 1); });
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  // One more queued behind it, on the worker's request lock.
  std::expected<std::string, summarize::ProviderError> queued = "not run";
  std::thread behind([&] { queued = local_chat_text(*m, "", kHello, 1); });
  std::this_thread::sleep_for(50ms);
  stop_local_model(*m);
  request.join();
  behind.join();
  // The request the stop cut off is told what ended it.
  EXPECT_EQ(waiting.error().to_string(), "Built-in model failed: the built-in model was stopped");
  EXPECT_EQ(queued ? *queued : queued.error().to_string(),
            "Built-in model failed: the built-in model was stopped");
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_EQ(local_chat_text(*m, "", kHello, 1).error().to_string(),
            "Built-in model failed: the built-in model was stopped");
  EXPECT_EQ(logged("start ").size(), 1u);
  EXPECT_TRUE(workers_gone());
}

// A request larger than a pipe holds waits for the worker to read it (the
// real worker reads nothing until its model has loaded): a cancel or a stop
// ends that wait at once, told as what it was.
TEST_F(LocalModelTest, ACancelOrAStopEndsARequestStillBeingWritten) {
  const std::vector<ChatMessage> large = {{"user", std::string(256 * 1024, 'w')}};
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "cancel");
    auto m =
        model({{fake::kReplyEnv, std::string(fake::kReplyDeaf)}}, {.reply_timeout = 5s, .env = {}});
    std::atomic<bool> cancel{false};
    const std::function<bool()> cancelled = [&] { return cancel.load(); };
    std::expected<WorkerReply, summarize::ProviderError> got = WorkerReply{};
    std::thread request([&] { got = local_request(*m, "", large, nullptr, 1, cancelled); });
    ASSERT_TRUE(eventually([&] { return local_worker_pid(*m).has_value(); }));
    const auto pid = *local_worker_pid(*m);
    std::this_thread::sleep_for(100ms);
    const auto start = Steady::now();
    if (stop) {
      stop_local_model(*m);
    } else {
      cancel.store(true);
    }
    request.join();
    EXPECT_LT(Steady::now() - start, 1s);
    EXPECT_EQ(got ? std::string("answered") : got.error().to_string(),
              stop ? "Built-in model failed: the built-in model was stopped"
                   : "Built-in model failed: cancelled");
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
    stop_local_model(*m);
    EXPECT_TRUE(workers_gone());
  }
}

// A job cancelled while the worker works on its request ends at once, not
// at the reply's deadline, and so does one queued behind it; the worker,
// which would go on with the reply and hold every later request, is killed,
// and the next request starts another.
TEST_F(LocalModelTest, ACancelledJobEndsAtOnceAndItsWorkerWithIt) {
  auto m =
      model({{fake::kReplyEnv, std::string(fake::kReplySilent)}, {fake::kOnceEnv, once_path()}},
            {.reply_timeout = 5s, .env = {}});
  std::atomic<bool> cancel{false};
  ClientSetup setup;
  setup.cancelled = [&] { return cancel.load(); };
  // The job's transport, as the summaries and chapters get it.
  auto transport = build_chat_transport(records::ProviderKind::Local, nullptr, nullptr, m, setup);
  ASSERT_TRUE(transport);
  const json::JsonValue schema = json::parse_json(R"({"type":"object"})").value();
  std::expected<json::JsonValue, summarize::ProviderError> working = json::JsonValue();
  std::thread job([&] { working = (*transport)->complete("", "hi", "tool", schema); });
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  const auto pid = local_worker_pid(*m);
  ASSERT_TRUE(pid);
  std::expected<WorkerReply, summarize::ProviderError> queued = WorkerReply{};
  std::thread behind([&] { queued = local_request(*m, "", kHello, nullptr, 1, setup.cancelled); });
  std::this_thread::sleep_for(50ms);

  const auto start = Steady::now();
  cancel.store(true);
  job.join();
  behind.join();
  EXPECT_LT(Steady::now() - start, 1s);
  EXPECT_EQ(working ? std::string("answered") : working.error().to_string(),
            "Built-in model failed: cancelled");
  EXPECT_EQ(queued ? std::string("answered") : queued.error().to_string(),
            "Built-in model failed: cancelled");
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
  EXPECT_EQ(requests().size(), 1u);

  auto next = local_chat_text(*m, "", kHello, 1);
  EXPECT_EQ(next.value_or("failed"), "ready");
  EXPECT_EQ(logged("start ").size(), 2u);
  stop_local_model(*m);
  EXPECT_TRUE(workers_gone());
}

TEST_F(LocalModelTest, AProgramThatCannotStartFailsEachTimeAndLeavesNothing) {
  auto m = new_local_model((dir_ / "tamsu-llm").string(), "m", kBuiltinContextTokens);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = local_chat_text(*m, "", kHello, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              fmt::format("Built-in model failed: start {}: No such file or directory (os error 2)",
                          (dir_ / "tamsu-llm").string()));
  }
  EXPECT_EQ(worker_threads(), 0);
}

TEST_F(LocalModelTest, StandardErrorGoesToTheLogCutAndByPrefix) {
  log::Capture capture;
  const std::string chatter(3000, 'x');
  {
    auto banner = model({{fake::kStderrEnv, "tamsu-llm: model loaded"}});
    ASSERT_TRUE(local_chat_text(*banner, "", kHello, 1));
    auto noise = model({{fake::kStderrEnv, chatter}});
    ASSERT_TRUE(local_chat_text(*noise, "", kHello, 1));
    // A line that is not UTF-8 is dropped, and the lines after it still
    // come: a drain that stopped would let the worker's error pipe fill.
    auto garbled = model({{fake::kStderrEnv, "\xff\xfe broken\ntamsu-llm: after"}});
    ASSERT_TRUE(local_chat_text(*garbled, "", kHello, 1));
  }
  // Both models are gone: their drains have read everything and ended.
  int banner_info = 0;
  int noise_debug = 0;
  for (const auto& r : capture.records()) {
    if (r.target != "summarize::local") continue;
    banner_info += r.message == "tamsu-llm: model loaded" && r.level == log::Level::Info;
    noise_debug +=
        r.message == std::string(kLongestLoggedWorkerLine, 'x') && r.level == log::Level::Debug;
  }
  EXPECT_EQ(banner_info, 1);
  EXPECT_EQ(noise_debug, 1);
  EXPECT_EQ(capture.count("tamsu-llm: after"), 1);
  EXPECT_EQ(capture.count_containing("broken"), 0);
}

TEST(WorkerLines, RequestLineAndReplyReading) {
  const json::JsonValue schema = *json::parse_json(R"({"b":1,"a":"\n"})");
  EXPECT_EQ(worker_request_line("q7", "s\"", {{"user", "é\t"}, {"assistant", ""}}, &schema, 3)
                .value_or(""),
            R"({"id":"q7","system":"s\"","messages":[{"role":"user","content":"é\t"},)"
            R"({"role":"assistant","content":""}],"schema":{"a":"\n","b":1},"max_tokens":3})");
  EXPECT_EQ(worker_request_line("q1", "", {}, nullptr, 0).value_or(""),
            R"({"id":"q1","system":"","messages":[],"max_tokens":0})");

  auto full = read_worker_reply(
      R"( {"id":"q1","text":"hi","error":null,"prompt_tokens":4,"completion_tokens":2,)"
      R"("seconds":1.25,"extra":[1]} )");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->id, "q1");
  EXPECT_EQ(full->text, "hi");
  EXPECT_EQ(full->error, std::nullopt);
  EXPECT_EQ(full->prompt_tokens, 4u);
  EXPECT_EQ(full->completion_tokens, 2u);
  EXPECT_EQ(full->seconds, 1.25);
  auto bare = read_worker_reply(R"({"id":"q2"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text, std::nullopt);
  EXPECT_EQ(bare->completion_tokens, 0u);

  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"text":"x"})", "missing field `id`"},
      {R"({"id":"q1","id":"q1"})", "duplicate field `id`"},
      {R"({"id":"q1","completion_tokens":-1})", "invalid value: integer `-1`"},
      {R"({"id":"q1","prompt_tokens":1.5})", "invalid type: floating point `1.5`"},
      {R"({"id":"q1","prompt_tokens":4294967296})", "invalid value: integer `4294967296`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"q1"} {"id":"q2"})", "trailing characters"},
      {"this is not json", "expected ident"},
  };
  for (const auto& [line, error] : bad) {
    auto got = read_worker_reply(line);
    ASSERT_FALSE(got) << line;
    EXPECT_TRUE(got.error().to_string().starts_with(error)) << got.error().to_string();
  }
}

}  // namespace
}  // namespace tamsu::providers_http
