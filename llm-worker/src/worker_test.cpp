// tamsu-llm as the application runs it: a real process on a real GGUF
// model (the tiny generated one: random weights and a byte vocabulary, so
// the tests read the protocol and the limits, not the content).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/records/compute_probe.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::llm_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One running worker with its three pipes.
class Worker {
 public:
  static std::expected<Worker, std::string> start(const std::vector<std::string>& args) {
    common::ChildCommand command{.program = TAMSU_LLM_PROGRAM,
                                 .args = args,
                                 .stdin_mode = common::ChildStream::Pipe,
                                 .stdout_mode = common::ChildStream::Pipe,
                                 .stderr_mode = common::ChildStream::Pipe};
    auto child = common::spawn_child(command);
    if (!child) return std::unexpected(child.error().display());
    Worker worker;
    worker.child_ = std::move(*child);
    return worker;
  }

  bool write(std::string_view text) {
    const int fd = child_.stdin_pipe().get();
    while (!text.empty()) {
      const ssize_t put = ::write(fd, text.data(), text.size());
      if (put <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
  void close_input() { child_.stdin_pipe().reset(); }

  // The next line of its output, or none by the deadline or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 60s) {
    return next_line(child_.stdout_pipe().get(), out_, limit);
  }
  // All of its standard error once it has ended.
  std::string errors() {
    std::string all = err_;
    char block[8192];
    const int fd = child_.stderr_pipe().get();
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
      all.append(block, static_cast<std::size_t>(got));
    }
    return all;
  }
  std::expected<common::ExitStatus, common::ChildError> wait(std::chrono::milliseconds limit) {
    return child_.wait_for(limit);
  }

 private:
  static std::optional<std::string> next_line(int fd, std::string& pending,
                                              std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    while (true) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char block[8192];
      const ssize_t got = ::read(fd, block, sizeof block);
      if (got <= 0) return std::nullopt;
      pending.append(block, static_cast<std::size_t>(got));
    }
  }

  common::ChildProcess child_;
  std::string out_;
  std::string err_;
};

std::string request(std::string_view id, std::string_view content, std::uint32_t max_tokens,
                    std::string_view schema = {}, std::string_view system = "Answer briefly.") {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("id", id);
  w.member("system", system);
  w.key("messages");
  w.begin_list();
  w.begin_object();
  w.member("role", "user");
  w.member("content", content);
  w.end_object();
  w.end_list();
  w.member("max_tokens", max_tokens);
  w.end_object();
  std::string line = *std::move(w).finish();
  // As the application sends it: the schema's keys in their order.
  if (!schema.empty())
    line.insert(line.rfind(",\"max_tokens\""), fmt::format(",\"schema\":{}", schema));
  return line + "\n";
}

struct Read {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

Read read_reply(const std::string& line) {
  auto value = json::parse_json(line);
  EXPECT_TRUE(value) << line;
  Read read;
  if (!value) return read;
  if (const auto* id = value->find("id"); id && id->as_string()) read.id = *id->as_string();
  if (const auto* text = value->find("text"); text && text->as_string())
    read.text = *text->as_string();
  if (const auto* error = value->find("error"); error && error->as_string()) {
    read.error = *error->as_string();
  }
  if (const auto* n = value->find("completion_tokens"); n && n->as_u64()) {
    read.completion_tokens = *n->as_u64();
  }
  if (const auto* n = value->find("prompt_tokens"); n && n->as_u64()) {
    read.prompt_tokens = *n->as_u64();
  }
  return read;
}

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new tamsu::testing::TempDir("tamsu-llm-worker");
    if (auto model = generated("tiny.gguf")) model_ = new std::string(std::move(*model));
  }
  // The tiny model in the suite's folder, with the generator's options.
  static std::optional<std::string> generated(const std::string& name,
                                              std::vector<std::string> options = {}) {
    const fs::path model = dir_->path() / name;
    std::vector<std::string> args = {TAMSU_TINY_GGUF_SCRIPT, model.string()};
    args.insert(args.end(), options.begin(), options.end());
    common::ChildCommand generate{.program = TAMSU_PYTHON,
                                  .args = std::move(args),
                                  .env = {{"PYTHONPATH", TAMSU_LLAMA_CPP_DIR "/gguf-py"}}};
    auto written = common::run_child(generate, 120s);
    if (!written || !written->status.success()) return std::nullopt;
    return model.string();
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(model_, nullptr) << "tiny_gguf.py failed"; }

  static Worker serving(std::uint32_t context = 4096) {
    auto worker =
        Worker::start({"--model", *model_, "--ctx", std::to_string(context), "--threads", "2"});
    EXPECT_TRUE(worker) << worker.error();
    return std::move(*worker);
  }

  static tamsu::testing::TempDir* dir_;
  static std::string* model_;
};
tamsu::testing::TempDir* WorkerTest::dir_ = nullptr;
std::string* WorkerTest::model_ = nullptr;

TEST_F(WorkerTest, TheProbeReadsBackAsTheApplicationReadsIt) {
  auto worker = Worker::start({"--probe"});
  ASSERT_TRUE(worker) << worker.error();
  auto line = worker->read_line();
  ASSERT_TRUE(line);
  auto probe = records::read_compute_probe(*line);
  ASSERT_TRUE(probe) << probe.error().to_string() << ": " << *line;
  EXPECT_GT(probe->ram_bytes, 0u);
  ASSERT_FALSE(probe->devices.empty()) << *line;
  EXPECT_EQ(probe->devices.front().kind, "cpu");
  EXPECT_EQ(probe->devices.front().backend, "cpu");
  EXPECT_EQ(probe->devices.front().memory_bytes, probe->ram_bytes);
  EXPECT_NE(line->find(R"("threads":)"), std::string::npos) << *line;
  auto status = worker->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(worker->read_line(1s));
}

// A cgroup of the CPU controller with a quota of one processor, made beside
// this process's own; none when this process may not make one (not root,
// no such controller). It is removed when it goes.
class OneProcessorGroup {
 public:
  static std::optional<OneProcessorGroup> make() {
    std::ifstream listed("/proc/self/cgroup");
    for (std::string line; std::getline(listed, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      OneProcessorGroup group;
      bool v1 = false;
      for (std::string_view rest = controllers; !rest.empty();) {
        const auto comma = rest.find(',');
        v1 = v1 || rest.substr(0, comma) == "cpu";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (v1) {
        group.home_ = fs::path("/sys/fs/cgroup") / controllers / fs::path(path).relative_path();
      } else if (controllers.empty() && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
        group.home_ = fs::path("/sys/fs/cgroup") / fs::path(path).relative_path();
      } else {
        continue;
      }
      group.dir_ = group.home_ / fmt::format("tamsu-one-processor-{}", ::getpid());
      std::error_code ec;
      if (!fs::create_directory(group.dir_, ec)) continue;
      const bool set = v1 ? put(group.dir_ / "cpu.cfs_period_us", "100000") &&
                                put(group.dir_ / "cpu.cfs_quota_us", "100000")
                          : put(group.dir_ / "cpu.max", "100000 100000");
      if (set) return group;
      fs::remove(group.dir_, ec);
    }
    return std::nullopt;
  }
  OneProcessorGroup(OneProcessorGroup&& other) noexcept
      : home_(std::move(other.home_)), dir_(std::exchange(other.dir_, {})) {}
  OneProcessorGroup(const OneProcessorGroup&) = delete;
  ~OneProcessorGroup() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove(dir_, ec);
  }

  // Starts the worker inside the group: this process moves in for the
  // start (a child begins in its parent's group) and back out after it.
  std::expected<Worker, std::string> start(const std::vector<std::string>& args) {
    const std::string pid = std::to_string(::getpid());
    if (!put(dir_ / "cgroup.procs", pid)) return std::unexpected(std::string("cannot join"));
    auto worker = Worker::start(args);
    if (!put(home_ / "cgroup.procs", pid)) ADD_FAILURE() << "this test stays in " << dir_;
    return worker;
  }

 private:
  OneProcessorGroup() = default;
  static bool put(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path home_;
  fs::path dir_;
};

// In a container whose CPU quota is smaller than its processor mask, the
// worker counts the processors the quota lets it keep busy, as the
// application does.
TEST_F(WorkerTest, ItCountsTheProcessorsACpuQuotaLeavesIt) {
  auto group = OneProcessorGroup::make();
  if (!group) GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
  auto worker = group->start({"--probe"});
  ASSERT_TRUE(worker) << worker.error();
  auto line = worker->read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("kind":"cpu","memory_bytes":)"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("threads":1})"), std::string::npos) << *line;
  auto status = worker->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Ten requests sent at once are answered one at a time, in order; a
// limit of one token gives one token; a schema gives text that follows it;
// the end of the input ends the worker at once.
TEST_F(WorkerTest, AnswersInOrderWithinTheLimitsAndEndsWithItsInput) {
  Worker worker = serving();
  std::string batch;
  for (int i = 1; i <= 10; ++i) batch += request(fmt::format("q{}", i), "Say something.", 3);
  ASSERT_TRUE(worker.write(batch));
  for (int i = 1; i <= 10; ++i) {
    auto line = worker.read_line();
    ASSERT_TRUE(line) << i << ": " << worker.errors();
    const Read reply = read_reply(*line);
    EXPECT_EQ(reply.id, fmt::format("q{}", i));
    EXPECT_FALSE(reply.error) << *reply.error;
    EXPECT_TRUE(reply.text) << *line;
    EXPECT_LE(reply.completion_tokens, 3u);
  }

  ASSERT_TRUE(worker.write(request("one", "Say something.", 1)));
  auto one = worker.read_line();
  ASSERT_TRUE(one);
  EXPECT_EQ(read_reply(*one).completion_tokens, 1u) << *one;

  // This model's text never closes a string of its own accord: the open
  // schema shows the grammar's start, a bounded one its whole.
  ASSERT_TRUE(worker.write(request(
      "open", "Give the meeting a title.", 12,
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})")));
  auto open = worker.read_line();
  ASSERT_TRUE(open);
  const Read started = read_reply(*open);
  ASSERT_TRUE(started.text) << *open;
  EXPECT_TRUE(started.text->starts_with("{")) << *started.text;
  EXPECT_NE(started.text->find("\"title\""), std::string::npos) << *started.text;
  ASSERT_TRUE(worker.write(
      request("titled", "Give the meeting a title.", 200,
              R"({"type":"object","properties":{"title":{"type":"string","maxLength":8},)"
              R"("n":{"type":"integer"}},"required":["title","n"]})")));
  auto titled = worker.read_line();
  ASSERT_TRUE(titled);
  const Read structured = read_reply(*titled);
  ASSERT_TRUE(structured.text) << *titled;
  auto value = json::parse_json(*structured.text);
  ASSERT_TRUE(value) << *structured.text;
  ASSERT_NE(value->find("title"), nullptr) << *structured.text;
  EXPECT_NE(value->find("title")->as_string(), nullptr);
  // In the schema's order, not sorted.
  EXPECT_LT(structured.text->find("\"title\""), structured.text->find("\"n\"")) << *structured.text;

  // A long request under way, then the input closes.
  ASSERT_TRUE(worker.write(request("long", "Go on.", 100000)));
  std::this_thread::sleep_for(200ms);
  const auto closed = Steady::now();
  worker.close_input();
  auto status = worker.wait(5s);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_LT(Steady::now() - closed, 1s);
  EXPECT_TRUE(status->success());
  const std::string errors = worker.errors();
  EXPECT_NE(errors.find("tamsu-llm: model loaded: " + *model_), std::string::npos) << errors;
  EXPECT_NE(errors.find("tamsu-llm: reply q10: "), std::string::npos) << errors;
  // No request or reply text reaches the log.
  EXPECT_EQ(errors.find("Say something."), std::string::npos) << errors;
}

// Each request it cannot serve is answered with the reason, and the next
// one is served.
TEST_F(WorkerTest, ARequestItCannotServeIsAnsweredAndTheNextServed) {
  Worker worker = serving(256);
  struct Case {
    const char* what;
    std::string line;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"id\":\"q1\",\n", "q1", "malformed request: "},
      {"not JSON at all", "hello\n", "", "malformed request: "},
      {"a field of the wrong type",
       R"({"id":"q2","messages":[{"role":"user","content":"x"}],"max_tokens":"many"})"
       "\n",
       "q2", "malformed request: \"max_tokens\" must be a whole number from 1"},
      {"a prompt longer than the context", request("q3", std::string(600, 'a'), 4), "q3",
       "the prompt has "},
      {"a schema it cannot compile",
       request("q4", "x", 4, R"({"type":"object","properties":{"a":{"$ref":"#/nowhere"}}})"), "q4",
       "the schema cannot be used: "},
      {"a type no schema has", request("q5", "x", 4, R"({"type":"frobnicate"})"), "q5",
       "the schema cannot be used: "},
      {"a line over 16 MiB", request("q6", std::string((16 << 20) + 10, 'x'), 4), "q6",
       "the request line is longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(worker.write(c.line)) << c.what;
    auto line = worker.read_line();
    ASSERT_TRUE(line) << c.what << ": " << worker.errors();
    const Read reply = read_reply(*line);
    EXPECT_EQ(reply.id, c.id) << c.what;
    ASSERT_TRUE(reply.error) << c.what << ": " << *line;
    EXPECT_TRUE(reply.error->starts_with(c.error)) << c.what << ": " << *reply.error;
    EXPECT_FALSE(reply.text) << c.what;

    ASSERT_TRUE(worker.write(request("next", "x", 1))) << c.what;
    auto next = worker.read_line();
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(read_reply(*next).id, "next") << c.what;
    EXPECT_FALSE(read_reply(*next).error) << c.what;
  }
  worker.close_input();
  EXPECT_TRUE(worker.wait(5s));
}

// A NUL character inside a text (which JSON may carry) costs only itself:
// the meeting after it still reaches the model.
TEST_F(WorkerTest, ANulCharacterInATextDoesNotEndTheText) {
  Worker worker = serving();
  const std::string rest(400, 'x');
  ASSERT_TRUE(worker.write(request("plain", "Notes: " + rest, 1)));
  ASSERT_TRUE(worker.write(request("nul", std::string("Notes: \0", 8) + rest, 1)));
  auto plain = worker.read_line();
  auto nul = worker.read_line();
  ASSERT_TRUE(plain && nul) << worker.errors();
  const Read with = read_reply(*nul);
  ASSERT_FALSE(with.error) << *with.error;
  EXPECT_GT(with.prompt_tokens, 400u) << *nul;
  EXPECT_EQ(with.prompt_tokens, read_reply(*plain).prompt_tokens) << *plain << " / " << *nul;
  worker.close_input();
  EXPECT_TRUE(worker.wait(5s));
}

// The text of a control token inside a meeting's text or a prompt (a
// transcript that quotes one, a pasted chat log) is read as that text,
// never as the token: it cannot end a turn of the conversation or start one.
// "</s>" is this model's end of text; "<\s>" is as many bytes that no token
// spells.
TEST_F(WorkerTest, AControlTokensTextInsideATextIsOnlyText) {
  Worker worker = serving();
  const std::string quoted = "Notes: </s></s> and more";
  const std::string escaped = "Notes: <\\s><\\s> and more";
  ASSERT_TRUE(worker.write(request("in-text", quoted, 1)));
  ASSERT_TRUE(worker.write(request("in-text-plain", escaped, 1)));
  ASSERT_TRUE(worker.write(request("in-system", "x", 1, {}, quoted)));
  ASSERT_TRUE(worker.write(request("in-system-plain", "x", 1, {}, escaped)));
  std::vector<Read> replies;
  for (int i = 0; i < 4; ++i) {
    auto line = worker.read_line();
    ASSERT_TRUE(line) << worker.errors();
    replies.push_back(read_reply(*line));
    ASSERT_FALSE(replies.back().error) << *replies.back().error;
  }
  EXPECT_EQ(replies[0].prompt_tokens, replies[1].prompt_tokens);
  EXPECT_EQ(replies[2].prompt_tokens, replies[3].prompt_tokens);
  worker.close_input();
  EXPECT_TRUE(worker.wait(5s));
}

TEST_F(WorkerTest, AModelItCannotLoadEndsItWithStatusTwo) {
  const fs::path garbage = dir_->path() / "garbage.gguf";
  std::ofstream(garbage) << "this is not a model";
  for (const fs::path& file : {dir_->path() / "missing.gguf", garbage}) {
    auto worker = Worker::start({"--model", file.string(), "--ctx", "512"});
    ASSERT_TRUE(worker) << worker.error();
    auto status = worker->wait(30s);
    ASSERT_TRUE(status) << file;
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2) << file;
    const std::string errors = worker->errors();
    int ours = 0;
    std::size_t at = 0;
    for (std::size_t found; (found = errors.find("tamsu-llm:", at)) != std::string::npos;
         at = found + 1) {
      ++ours;
    }
    EXPECT_EQ(ours, 1) << errors;
    EXPECT_NE(errors.find("tamsu-llm: cannot load the model " + file.string() + ": "),
              std::string::npos)
        << errors;
  }
}

// A model whose every score is NaN (a damaged file, a back end's overflow)
// gives a schema's grammar no token it allows to draw: the request with the
// schema is answered with the reason instead of ending the worker, which
// serves the next request.
TEST_F(WorkerTest, AModelWhoseScoresAreNotNumbersRefusesASchemaAndGoesOn) {
  const auto model = generated("nan-scores.gguf", {"--nan-scores"});
  ASSERT_TRUE(model) << "tiny_gguf.py --nan-scores failed";
  auto worker = Worker::start({"--model", *model, "--ctx", "512", "--threads", "2"});
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_TRUE(worker->write(request(
      "titled", "Give the meeting a title.", 20,
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})")));
  auto titled = worker->read_line();
  ASSERT_TRUE(titled) << worker->errors();
  const Read refused = read_reply(*titled);
  EXPECT_EQ(refused.id, "titled");
  ASSERT_TRUE(refused.error) << *titled;
  EXPECT_EQ(*refused.error, "no token the schema allows could be drawn");
  EXPECT_FALSE(refused.text);

  ASSERT_TRUE(worker->write(request("plain", "Say something.", 3)));
  auto plain = worker->read_line();
  ASSERT_TRUE(plain) << worker->errors();
  EXPECT_EQ(read_reply(*plain).id, "plain");
  EXPECT_FALSE(read_reply(*plain).error) << *plain;
  worker->close_input();
  auto status = worker->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// A worker that llama.cpp aborts (here on a WordPiece vocabulary's byte
// token, which it cannot turn into text) writes only replies on its standard
// output, whatever its abort prints (a debugger's backtrace, where one is
// installed): the application's client sees the worker end, not lines it
// would take for bad replies from a worker it keeps.
TEST_F(WorkerTest, AnAbortPrintsNothingAmongTheReplies) {
  const auto model = generated("wordpiece.gguf", {"--wordpiece"});
  ASSERT_TRUE(model) << "tiny_gguf.py --wordpiece failed";
  {
    auto worker = Worker::start({"--model", *model, "--ctx", "512", "--threads", "2"});
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(worker->write(request("q1", "Say something.", 3)));
    const auto line = worker->read_line();
    EXPECT_FALSE(line) << *line;
    auto status = worker->wait(30s);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGABRT);
    EXPECT_NE(worker->errors().find("fatal error"), std::string::npos);
  }
  auto client = providers_http::new_local_model(TAMSU_LLM_PROGRAM, *model, 512,
                                                {.reply_timeout = 60s, .env = {}});
  auto text = providers_http::local_chat_text(*client, "", {{"user", "Say something."}}, 3);
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error().to_string(), "Built-in model failed: the worker exited before replying");
  EXPECT_FALSE(providers_http::local_worker_pid(*client));
  providers_http::stop_local_model(*client);
  EXPECT_TRUE(tamsu::testing::child_pids().empty());
}

// The application's client on the real worker: a text, a structured reply,
// the worker ended when idle and started again, and stopped for good
// without a process left.
TEST_F(WorkerTest, TheApplicationsClientDrivesTheRealWorker) {
  auto model = providers_http::new_local_model(
      TAMSU_LLM_PROGRAM, *model_, 4096, {.reply_timeout = 60s, .idle_timeout = 300ms, .env = {}});
  auto text =
      providers_http::local_chat_text(*model, "", {{"user", "Reply with the word ready."}}, 1);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_FALSE(text->empty());
  const auto first = providers_http::local_worker_pid(*model);
  ASSERT_TRUE(first);

  const json::JsonValue schema = *json::parse_json(
      R"({"type":"object","properties":{"title":{"type":"string","maxLength":6}},"required":["title"]})");
  auto structured =
      providers_http::local_structured_reply(*model, "Be brief.", "A title, please.", &schema, 100);
  ASSERT_TRUE(structured) << structured.error().to_string();
  ASSERT_NE(structured->find("title"), nullptr);

  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] { return !providers_http::local_worker_pid(*model).has_value(); }, 10s));
  // The idle watchdog lets go of the worker first and reaps it after, outside
  // the model's lock, so the process may outlive the pid's going by a moment.
  EXPECT_TRUE(tamsu::testing::wait_until([] { return tamsu::testing::child_pids().empty(); }, 10s));
  ASSERT_TRUE(providers_http::local_chat_text(*model, "", {{"user", "Again."}}, 2));
  const auto second = providers_http::local_worker_pid(*model);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  providers_http::stop_local_model(*model);
  EXPECT_TRUE(tamsu::testing::child_pids().empty());
}

// A reply that fills the context stops short of its own limit; unreadable,
// it is told as cut off, as one stopped at the limit is.
TEST_F(WorkerTest, AStructuredReplyStoppedByAFullContextIsToldAsCutOff) {
  log::Capture capture;
  auto model = providers_http::new_local_model(TAMSU_LLM_PROGRAM, *model_, 96,
                                               {.reply_timeout = 60s, .env = {}});
  // This model never closes the string: only the context's end stops it.
  const json::JsonValue schema = *json::parse_json(
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})");
  auto reply =
      providers_http::local_structured_reply(*model, "", "A title, please.", &schema, 5120);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), summarize::ProviderError::Kind::Parse);
  EXPECT_TRUE(reply.error().to_string().ends_with(" (the reply was cut off at its output limit)"))
      << reply.error().to_string();
  EXPECT_EQ(capture.count("tamsu-llm reply q1 stopped where its 96-token context was full"), 1);
  providers_http::stop_local_model(*model);
}

// A small real instruction model from the model hub, converted once into
// the folder TAMSU_TEST_MODEL_CACHE names (~/.cache/tamsu-test-models when
// unset): its chat template, its end of turn and a schema's grammar on
// text that means something.
class SmallModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    fs::path cache;
    if (const char* named = std::getenv("TAMSU_TEST_MODEL_CACHE"); named && named[0] != '\0') {
      cache = named;
    } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
      cache = fs::path(home) / ".cache" / "tamsu-test-models";
    }
    common::ChildCommand convert{.program = TAMSU_PYTHON,
                                 .args = {TAMSU_SMALL_MODEL_SCRIPT, cache.string()},
                                 .env = {{"PYTHONPATH", TAMSU_LLAMA_CPP_DIR "/gguf-py"}}};
    auto written = common::run_child(convert, 600s);
    if (written && written->status.success()) {
      std::string path = written->stdout_bytes;
      while (!path.empty() && path.back() == '\n') path.pop_back();
      model_ = new std::string(path);
    } else {
      failure_ = new std::string(written ? written->stderr_bytes : written.error().display());
    }
  }
  static void TearDownTestSuite() {
    delete model_;
    delete failure_;
  }
  void SetUp() override { ASSERT_NE(model_, nullptr) << "small_model.py failed: " << *failure_; }

  static std::string* model_;
  static std::string* failure_;
};
std::string* SmallModelTest::model_ = nullptr;
std::string* SmallModelTest::failure_ = nullptr;

TEST_F(SmallModelTest, AnswersInItsTemplateAndFollowsASchema) {
  auto worker = Worker::start({"--model", *model_, "--ctx", "4096"});
  ASSERT_TRUE(worker) << worker.error();
  // It ends its turn well before the limit: the template is its own.
  ASSERT_TRUE(worker->write(request("q1", "What is the capital of France?", 200)));
  auto plain = worker->read_line(120s);
  ASSERT_TRUE(plain) << worker->errors();
  const Read answered = read_reply(*plain);
  ASSERT_TRUE(answered.text) << *plain;
  EXPECT_FALSE(answered.text->empty());
  EXPECT_LT(answered.completion_tokens, 200u) << *plain;

  ASSERT_TRUE(worker->write(request(
      "q2", "Give a title for a meeting about next year's budget.", 200,
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})")));
  auto titled = worker->read_line(120s);
  ASSERT_TRUE(titled) << worker->errors();
  const Read structured = read_reply(*titled);
  ASSERT_TRUE(structured.text) << *titled;
  auto value = json::parse_json(*structured.text);
  ASSERT_TRUE(value) << *structured.text;
  ASSERT_NE(value->find("title"), nullptr) << *structured.text;
  EXPECT_NE(value->find("title")->as_string(), nullptr) << *structured.text;
  worker->close_input();
  EXPECT_TRUE(worker->wait(5s));
}

// A short meeting's summary through the application's client, as the
// summary run asks the built-in model: one structured reply.
TEST_F(SmallModelTest, SummarisesAShortMeetingThroughTheApplicationsClient) {
  auto model = providers_http::new_local_model(
      TAMSU_LLM_PROGRAM, *model_, 4096, {.reply_timeout = 300s, .idle_timeout = 300s, .env = {}});
  const json::JsonValue schema = *json::parse_json(
      R"({"type":"object","properties":{"summary":{"type":"string","maxLength":400},)"
      R"("decisions":{"type":"array","items":{"type":"string","maxLength":120},"maxItems":3}},)"
      R"("required":["summary","decisions"]})");
  const std::string transcript =
      "Ana: Let's start. The launch moves to March because the supplier is late.\n"
      "Ben: Then we keep the budget as it is and tell the customers next week.\n"
      "Ana: Agreed. Ben writes to the customers on Monday.\n";
  auto summary = providers_http::local_structured_reply(
      *model, "Summarise the meeting transcript. Reply in JSON.", transcript, &schema, 800);
  ASSERT_TRUE(summary) << summary.error().to_string();
  const auto* text = summary->find("summary");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->as_string(), nullptr);
  EXPECT_FALSE(text->as_string()->empty());
  ASSERT_NE(summary->find("decisions"), nullptr);
  EXPECT_NE(summary->find("decisions")->as_list(), nullptr);
  providers_http::stop_local_model(*model);
  EXPECT_TRUE(tamsu::testing::child_pids().empty());
}

}  // namespace
}  // namespace tamsu::llm_worker
