#include "tamsu/providers-http/local_model.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "local_worker_pipes.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::providers_http {
namespace {

using summarize::ProviderError;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kTarget = kWorkerLogTarget;
constexpr std::chrono::milliseconds kShortestWatchPeriod{20};
// How often a request that can be cancelled looks at its caller's flag.
constexpr std::chrono::milliseconds kCancelLook{50};

}  // namespace

// One running worker process, shared by the model's slot and each request
// in flight. The last reference kills and reaps the process, closes its
// input and joins its two reading threads.
struct LocalWorker {
  // Held from a request's write until its reply: one request at a time.
  // Timed, so that a request queued behind another can be cancelled.
  std::timed_mutex request_mutex;
  common::UniqueFd input;
  std::shared_ptr<LineChannel> replies = std::make_shared<LineChannel>();

  std::mutex child_mutex;
  common::ChildProcess child;

  std::thread output_reader;
  std::thread error_drain;

  // Set, before its request lock is let go, by the request that gives the
  // worker up: a request queued on that lock goes to a new worker instead.
  std::atomic<bool> retired{false};

  LocalWorker() = default;
  LocalWorker(const LocalWorker&) = delete;
  LocalWorker& operator=(const LocalWorker&) = delete;
  ~LocalWorker() {
    {
      std::lock_guard lock(child_mutex);
      child.kill();
      (void)child.wait_for(std::chrono::seconds(5));
      child = common::ChildProcess();
    }
    input.reset();
    replies->drop_receiver();
    // Their pipes reached their end when the process (and its group) died.
    if (output_reader.joinable()) output_reader.join();
    if (error_drain.joinable()) error_drain.join();
  }

  void kill() {
    std::lock_guard lock(child_mutex);
    child.kill();
  }
};

// What the model shares with its idle watchdog, which holds only this.
struct LocalModelState {
  std::mutex slot_mutex;
  std::shared_ptr<LocalWorker> worker;
  bool watchdog_running = false;
  bool stopped = false;
  bool model_gone = false;
  // Wakes the watchdog (with the slot lock) when the model stops or goes.
  std::condition_variable wake;
  std::atomic<Steady::rep> last_used{0};

  void touch() { last_used.store(Steady::now().time_since_epoch().count()); }
};

class LocalModel {
 public:
  LocalModel(std::string program, std::string model, std::uint32_t context, LocalModelOptions opts)
      : program_path(std::move(program)),
        model_path(std::move(model)),
        context_tokens(context),
        options(std::move(opts)) {
    state->touch();
  }
  LocalModel(const LocalModel&) = delete;
  LocalModel& operator=(const LocalModel&) = delete;
  ~LocalModel() {
    {
      std::lock_guard lock(state->slot_mutex);
      state->model_gone = true;
      state->wake.notify_all();
    }
    join_watchdog();
    std::shared_ptr<LocalWorker> last;
    {
      std::lock_guard lock(state->slot_mutex);
      last = std::move(state->worker);
    }
  }

  void join_watchdog() {
    std::lock_guard lock(watchdog_mutex);
    if (watchdog.joinable()) watchdog.join();
  }

  const std::string program_path;
  const std::string model_path;
  const std::uint32_t context_tokens;
  const LocalModelOptions options;
  const std::shared_ptr<LocalModelState> state = std::make_shared<LocalModelState>();
  std::atomic<std::uint64_t> next_id{0};

  std::mutex watchdog_mutex;
  std::thread watchdog;
};

namespace {

// Ends the worker once it has been idle for `idle`, or at once when its
// output has ended (it died between requests and waits to be reaped); ends
// itself when the slot is empty, the model stopped or went.
void watch_idle(std::shared_ptr<LocalModelState> state, std::chrono::milliseconds idle) {
  runtime::set_current_thread_name("tamsu-llm-idle");
  const auto period = std::max(idle / 4, kShortestWatchPeriod);
  std::shared_ptr<LocalWorker> retired;
  {
    std::unique_lock lock(state->slot_mutex);
    while (true) {
      state->wake.wait_for(lock, period, [&] { return state->model_gone || state->stopped; });
      if (state->model_gone || state->stopped || !state->worker) break;
      // A request in flight holds its own reference.
      if (state->worker.use_count() > 1) continue;
      const auto used = Steady::time_point(Steady::duration(state->last_used.load()));
      if (Steady::now() - used < idle && !state->worker->replies->closed()) continue;
      retired = std::move(state->worker);
      break;
    }
    state->watchdog_running = false;
  }
  // Killed, reaped and its threads joined outside the lock.
  retired.reset();
}

void start_watchdog(LocalModel& model) {
  std::lock_guard lock(model.watchdog_mutex);
  // The one before has given up its place already.
  if (model.watchdog.joinable()) model.watchdog.join();
  try {
    model.watchdog = std::thread(watch_idle, model.state, model.options.idle_timeout);
  } catch (const std::system_error& error) {
    TAMSU_WARN(kTarget, "tamsu-llm: no idle watchdog: {}", error.what());
    std::lock_guard slot(model.state->slot_mutex);
    model.state->watchdog_running = false;
  }
}

std::expected<std::shared_ptr<LocalWorker>, ProviderError> spawn_local_worker(
    const LocalModel& model) {
  common::ChildCommand command;
  command.program = model.program_path;
  command.args = {"--model", model.model_path, "--ctx", std::to_string(model.context_tokens)};
  command.env = model.options.env;
  command.stdin_mode = common::ChildStream::Pipe;
  command.stdout_mode = common::ChildStream::Pipe;
  command.stderr_mode = common::ChildStream::Pipe;
  // Whatever the worker starts dies with it.
  command.own_process_group = true;
  // The runner lives as long as the process: the child dies with the thread
  // that started it, never with the request's.
  auto started =
      runtime::run_on_normal_priority_runner([&command] { return common::spawn_child(command); });
  const auto start_failed = [&](std::string_view why) {
    return std::unexpected(
        ProviderError::built_in(fmt::format("start {}: {}", model.program_path, why)));
  };
  if (!started) return start_failed(started.error().text());
  if (!*started) return start_failed(started->error().display());

  auto worker = std::make_shared<LocalWorker>();
  worker->child = std::move(**started);
  worker->input = std::move(worker->child.stdin_pipe());
  // Only this end: the worker's own stays blocking.
  if (const int flags = ::fcntl(worker->input.get(), F_GETFL);
      flags < 0 || ::fcntl(worker->input.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return start_failed(os_error_text(errno));
  }
  try {
    worker->output_reader =
        std::thread(read_replies, std::move(worker->child.stdout_pipe()), worker->replies);
    worker->error_drain = std::thread(drain_stderr, std::move(worker->child.stderr_pipe()));
  } catch (const std::system_error& error) {
    // The worker's destructor kills the process and joins what did start.
    return start_failed(error.what());
  }
  return worker;
}

void retire_worker(LocalModelState& state, const std::shared_ptr<LocalWorker>& worker) {
  worker->retired.store(true);
  worker->kill();
  std::lock_guard lock(state.slot_mutex);
  if (state.worker == worker) state.worker.reset();
}

ProviderError built_in(std::string message) { return ProviderError::built_in(std::move(message)); }

// What a request the stop refused or ended is told.
ProviderError stopped_error() { return built_in("the built-in model was stopped"); }

}  // namespace

json::Result<std::string> worker_request_line(std::string_view id, std::string_view system,
                                              const std::vector<ChatMessage>& messages,
                                              const json::JsonValue* schema,
                                              std::uint32_t max_tokens) {
  std::size_t size = system.size() + 128;
  for (const auto& message : messages) size += message.role.size() + message.content.size() + 32;
  json::Writer w(json::WriterOptions{json::Layout::Compact, false, size + size / 8});
  w.begin_object();
  w.member("id", id);
  w.member("system", system);
  w.key("messages");
  w.begin_list();
  for (const auto& message : messages) {
    w.begin_object();
    w.member("role", message.role);
    w.member("content", message.content);
    w.end_object();
  }
  w.end_list();
  if (schema != nullptr) w.member("schema", *schema);
  w.member("max_tokens", max_tokens);
  w.end_object();
  return std::move(w).finish();
}

std::shared_ptr<LocalModel> new_local_model(std::string program_path, std::string model_path,
                                            std::uint32_t context_tokens,
                                            LocalModelOptions options) {
  return std::make_shared<LocalModel>(std::move(program_path), std::move(model_path),
                                      context_tokens, std::move(options));
}

const std::string& local_model_program(const LocalModel& model) { return model.program_path; }
const std::string& local_model_path(const LocalModel& model) { return model.model_path; }

std::optional<int> local_worker_pid(const LocalModel& model) {
  std::lock_guard lock(model.state->slot_mutex);
  if (!model.state->worker) return std::nullopt;
  std::lock_guard child(model.state->worker->child_mutex);
  return static_cast<int>(model.state->worker->child.pid());
}

std::expected<WorkerReply, ProviderError> local_request(LocalModel& model, std::string_view system,
                                                        const std::vector<ChatMessage>& messages,
                                                        const json::JsonValue* schema,
                                                        std::uint32_t max_tokens,
                                                        const std::function<bool()>& cancelled) {
  LocalModelState& state = *model.state;
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  const auto cancelled_failure = [] { return std::unexpected(built_in("cancelled")); };
  std::shared_ptr<LocalWorker> worker;
  std::unique_lock<std::timed_mutex> request;
  std::string line;
  std::string id;
  // Again when the worker was given up by the request ahead of this one
  // while this one waited for it.
  while (!request) {
    if (is_cancelled()) return cancelled_failure();
    bool start_watch = false;
    {
      std::lock_guard lock(state.slot_mutex);
      if (state.stopped) return std::unexpected(stopped_error());
      if (state.worker && !state.worker->retired.load()) {
        worker = state.worker;
      } else {
        // Started under the slot lock: concurrent first requests wait for
        // this one start.
        auto started = spawn_local_worker(model);
        if (!started) return std::unexpected(std::move(started.error()));
        worker = std::move(*started);
        state.worker = worker;
        start_watch = !state.watchdog_running;
        state.watchdog_running = true;
      }
    }
    state.touch();
    if (start_watch) start_watchdog(model);

    if (id.empty()) {
      id = fmt::format("q{}", model.next_id.fetch_add(1) + 1);
      auto encoded = worker_request_line(id, system, messages, schema, max_tokens);
      if (!encoded)
        return std::unexpected(built_in(fmt::format("encode: {}", encoded.error().to_string())));
      line = std::move(*encoded);
      line.push_back('\n');
    }

    request = std::unique_lock(worker->request_mutex, std::defer_lock);
    if (!cancelled) {
      request.lock();
    } else {
      while (!request.try_lock_for(kCancelLook)) {
        if (is_cancelled()) return cancelled_failure();
      }
      if (is_cancelled()) return cancelled_failure();
    }
    if (worker->retired.load()) {
      request.unlock();
      request.release();
      // Dropped here, not under the slot lock: the last holder reaps it.
      worker.reset();
    }
  }

  const auto timed_out = [&] {
    return built_in(fmt::format(
        "no reply within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(model.options.reply_timeout).count()));
  };
  // One deadline for the write and the whole wait: lines answering other
  // requests do not move it.
  const auto deadline = Steady::now() + model.options.reply_timeout;
  // A worker the stop ended: the request is told so, not how its pipes saw
  // the end. The stop marks the model before it kills the worker.
  const auto stopped = [&] {
    std::lock_guard lock(state.slot_mutex);
    return state.stopped;
  };
  std::function<bool()> give_up;
  if (cancelled) give_up = is_cancelled;
  if (auto written = write_until(worker->input.get(), line, deadline, give_up, kCancelLook);
      !written) {
    // What was written of the line is the start of a request the worker
    // would read with the next one's.
    worker->retired.store(true);
    request.unlock();
    retire_worker(state, worker);
    if (written.error().given_up) return cancelled_failure();
    if (written.error().timed_out) return std::unexpected(timed_out());
    if (stopped()) return std::unexpected(stopped_error());
    return std::unexpected(built_in(fmt::format("worker went away: {}", written.error().text)));
  }
  std::optional<WorkerReply> reply;
  std::optional<ProviderError> failure;
  bool retire = false;
  while (!reply && !failure) {
    LineItem item;
    const auto look = cancelled ? std::min(deadline, Steady::now() + kCancelLook) : deadline;
    switch (worker->replies->pop_until(look, item)) {
      case LineChannel::Wait::TimedOut:
        // The worker cannot be told to stop a reply, and left to finish it
        // would hold every later request behind it: it goes, and the next
        // request starts another.
        if (is_cancelled()) {
          failure = cancelled_failure().error();
        } else if (look < deadline) {
          break;
        } else {
          failure = timed_out();
        }
        retire = true;
        break;
      case LineChannel::Wait::Closed:
        failure = built_in("the worker exited before replying");
        retire = true;
        break;
      case LineChannel::Wait::Item:
        if (item.failure) {
          failure = built_in(fmt::format("read: {}", *item.failure));
          retire = true;
          break;
        }
        auto read = read_worker_reply(item.line);
        if (!read && item.unterminated) {
          // Cut off: the worker ended in the middle of a line.
          failure = built_in("the worker exited before replying");
          retire = true;
        } else if (!read) {
          failure = built_in(fmt::format("bad reply line: {}", read.error().to_string()));
        } else if (read->id == id) {
          reply = std::move(*read);
        }
        break;
    }
  }
  if (failure) {
    if (retire) worker->retired.store(true);
    request.unlock();
    if (retire) retire_worker(state, worker);
    if (retire && !is_cancelled() && stopped()) return std::unexpected(stopped_error());
    return std::unexpected(std::move(*failure));
  }
  TAMSU_INFO(kTarget, "tamsu-llm reply {}: {} prompt, {} output tokens in {:.1f}s", reply->id,
             reply->prompt_tokens, reply->completion_tokens, reply->seconds);
  state.touch();
  return std::move(*reply);
}

std::expected<std::string, ProviderError> local_chat_text(LocalModel& model,
                                                          std::string_view system,
                                                          const std::vector<ChatMessage>& messages,
                                                          std::uint32_t max_tokens) {
  auto reply = local_request(model, system, messages, nullptr, max_tokens);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error) return std::unexpected(built_in(std::move(*reply->error)));
  if (reply->text) return std::move(*reply->text);
  return std::unexpected(built_in("empty reply"));
}

std::expected<json::JsonValue, ProviderError> local_structured_reply(
    LocalModel& model, std::string_view system, std::string_view user,
    const json::JsonValue* schema, std::uint32_t max_tokens,
    const std::function<bool()>& cancelled) {
  const std::vector<ChatMessage> messages = {{"user", std::string(user)}};
  auto reply = local_request(model, system, messages, schema, max_tokens, cancelled);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->error) return std::unexpected(built_in(std::move(*reply->error)));
  // The worker also stops a reply where the context fills, short of its
  // limit: that reply is cut off all the same.
  const bool at_limit = reply->completion_tokens >= max_tokens;
  const bool context_full =
      std::uint64_t{reply->prompt_tokens} + reply->completion_tokens >= model.context_tokens;
  if (at_limit) {
    TAMSU_WARN(kTarget, "tamsu-llm reply {} stopped at its {}-token limit", reply->id, max_tokens);
  } else if (context_full) {
    TAMSU_WARN(kTarget, "tamsu-llm reply {} stopped where its {}-token context was full", reply->id,
               model.context_tokens);
  }
  const bool cut_off = at_limit || context_full;
  auto value = json::parse_json(reply->text.value_or(std::string()));
  if (!value) {
    std::string description = fmt::format("worker json: {}", value.error().to_string());
    if (cut_off) description += fmt::format(" ({})", ProviderError::kCutOff);
    return std::unexpected(ProviderError::parse(std::move(description)));
  }
  return std::move(*value);
}

void stop_local_model(LocalModel& model) {
  std::shared_ptr<LocalWorker> worker;
  {
    std::lock_guard lock(model.state->slot_mutex);
    model.state->stopped = true;
    worker = std::move(model.state->worker);
    model.state->wake.notify_all();
  }
  if (worker) {
    std::lock_guard lock(worker->child_mutex);
    worker->child.kill();
    (void)worker->child.wait_for(std::chrono::seconds(5));
  }
  worker.reset();
  model.join_watchdog();
}

std::expected<json::JsonValue, ProviderError> BuiltinTransport::complete(
    std::string_view system, std::string_view user, std::string_view,
    const json::JsonValue& schema) {
  return local_structured_reply(*model_, system, user, &schema, output_cap_, cancelled_);
}

}  // namespace tamsu::providers_http
