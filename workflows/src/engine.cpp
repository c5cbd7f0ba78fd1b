#include "tamsu/workflows/engine.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tamsu/assistant/analyses.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;
using records::WorkflowTrigger;

constexpr std::string_view kTarget = "workflows";
constexpr std::size_t kTitleChars = 60;
constexpr std::string_view kWritingText = "a workflow is running \u2014 wait until it is done";

std::int64_t wall_seconds(const common::Clock& clock) {
  return std::max<std::int64_t>(0, common::unix_seconds(clock.wall_now()));
}

std::expected<void, std::string> unavailable(std::string_view what) {
  return std::unexpected(fmt::format("config: {} is not available", what));
}

void write_meeting(json::Writer& w, const records::QueuedRun& run) {
  w.key("meeting");
  w.begin_object();
  w.key("session_id");
  w.write_string(run.session_id);
  w.key("tag_ids");
  w.begin_list();
  for (const std::string& tag : run.tag_ids) w.write_string(tag);
  w.end_list();
  w.key("title");
  if (run.session_title) {
    w.write_string(*run.session_title);
  } else {
    w.write_null();
  }
  w.end_object();
}

// Members in ascending order at every level, as every delivered document.
std::string notice_payload(const records::QueuedRun& run, std::int64_t at) {
  json::Writer w({.layout = json::Layout::Compact});
  w.begin_object();
  w.key("at_unix_seconds");
  w.write_i64(at);
  w.key("event");
  w.write_string(records::workflow_trigger_text(run.trigger));
  write_meeting(w, run);
  w.key("source");
  w.write_string("tamsu");
  w.end_object();
  return std::move(w).finish().value_or(std::string{});
}

std::string analysis_payload(const records::QueuedRun& run, const records::AnalysisResult& result) {
  json::Writer w({.layout = json::Layout::Compact});
  w.begin_object();
  w.key("analysis");
  w.begin_object();
  w.key("markdown");
  w.write_string(result.markdown);
  w.key("prompt_id");
  w.write_string(result.prompt_id);
  w.key("prompt_name");
  w.write_string(result.prompt_name);
  w.end_object();
  write_meeting(w, run);
  w.key("source");
  w.write_string("tamsu");
  w.end_object();
  return std::move(w).finish().value_or(std::string{});
}

std::string strip_dashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('-');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of('-');
  return std::string(text.substr(first, last - first + 1));
}

std::expected<void, std::string> write_output(const records::QueuedRun& run,
                                              const records::RunPromptStep& step,
                                              const records::AnalysisResult& result,
                                              const StepServices& services) {
  const std::string& folder = *step.write_to_dir;
  std::error_code ec;
  if (folder.empty() || folder.front() != '/' || !fs::is_directory(fs::status(folder, ec))) {
    return std::unexpected(
        "config: " + fmt::format(fmt::runtime(kOutputFolderText), common::echoed_text(folder)));
  }
  // The folder in the step may have been typed into `workflows.json` by
  // anything that can write the profile; only the user's pick approves it.
  std::expected<bool, std::string> approved = false;
  if (services.folder_approved) approved = services.folder_approved(folder);
  if (!approved) return std::unexpected(std::move(approved.error()));
  if (!*approved) {
    return std::unexpected(
        "config: " + fmt::format(fmt::runtime(kUnapprovedFolderText), common::echoed_text(folder)));
  }
  const std::string name =
      output_file_name(*services.clock, run.session_title, run.session_id, step.prompt_id);
  // Atomic, 0600, and a link planted at the name is replaced, not followed;
  // a file in place whose folder's flush failed is there for the user to
  // open, so the step is done.
  auto written = syncsafe::write_atomic_synced_or_in_place(fs::path(folder) / name,
                                                           syncsafe::as_bytes(result.markdown));
  if (!written) return std::unexpected("io: " + written.error().display());
  return {};
}

std::expected<void, std::string> run_prompt(const records::QueuedRun& run,
                                            const records::RunPromptStep& step,
                                            const std::string& key, const StepServices& services) {
  if (!services.analyze) return unavailable("the prompt analysis");
  auto result = services.analyze(run.session_id, step.prompt_id);
  if (!result) return std::unexpected(std::move(result.error()));
  if (step.send_to_integration) {
    if (!services.post) return unavailable("delivery");
    auto sent = services.post(run.session_id, *step.send_to_integration,
                              analysis_payload(run, *result), key, run.run_id);
    if (!sent) return sent;
  }
  if (step.write_to_dir) return write_output(run, step, *result, services);
  return {};
}

std::expected<void, std::string> push(const records::QueuedRun& run,
                                      const records::PushIntegrationStep& step,
                                      const std::string& key, const StepServices& services) {
  if (run.trigger == WorkflowTrigger::Finalized) {
    if (!services.push_session) return unavailable("delivery");
    return services.push_session(run.session_id, step.integration_id, key, run.run_id);
  }
  // The session's files may be gone (a deletion): only a notice is sent.
  if (!services.post) return unavailable("delivery");
  return services.post(run.session_id, step.integration_id,
                       notice_payload(run, wall_seconds(*services.clock)), key, run.run_id);
}

std::string label_of(const records::ActionStep& step, const StepServices& services) {
  if (const auto* prompt = std::get_if<records::RunPromptStep>(&step)) {
    auto name = services.prompt_name ? services.prompt_name(prompt->prompt_id) : std::nullopt;
    return "Run prompt: " + name.value_or(prompt->prompt_id);
  }
  const auto& target = std::get<records::PushIntegrationStep>(step);
  auto name =
      services.integration_name ? services.integration_name(target.integration_id) : std::nullopt;
  return "Send to " + name.value_or(target.integration_id);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

std::string step_failure_status(std::string_view display) {
  return records::step_error_status(http::redact_urls(display));
}

std::string run_status(const std::vector<records::StepRecord>& steps) {
  const auto ok = std::count_if(steps.begin(), steps.end(), [](const records::StepRecord& step) {
    return step.status == "ok";
  });
  if (static_cast<std::size_t>(ok) == steps.size()) return "ok";
  return ok == 0 ? "error" : "partial";
}

std::string output_file_name(const common::Clock& clock,
                             const std::optional<std::string>& session_title,
                             std::string_view session_id, std::string_view prompt_id) {
  std::string date = "0000-00-00";
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm utc{};
  if (::gmtime_r(&now, &utc)) {
    char buffer[16];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &utc) == 10) date = buffer;
  }
  const std::string sanitized = assistant::analysis_file_stem(session_title.value_or(""));
  // Sanitised text is ASCII, so a byte is a character.
  const std::string title = strip_dashes(std::string_view(sanitized).substr(0, kTitleChars));
  std::string name = date + "-";
  if (!title.empty()) name += title + "-";
  return name + assistant::analysis_file_stem(session_id) + "-" +
         assistant::analysis_file_stem(prompt_id) + ".md";
}

records::WorkflowRunRecord run_workflow_steps(const records::QueuedRun& run,
                                              const StepServices& services,
                                              const StepReporter& report) {
  std::vector<records::StepRecord> steps;
  steps.reserve(run.actions.size());
  for (std::size_t index = 0; index < run.actions.size(); ++index) {
    const records::ActionStep& step = run.actions[index];
    std::string label = label_of(step, services);
    if (services.quitting && services.quitting()) {
      steps.push_back({std::move(label), step_failure_status(kNotRunText), 0});
      continue;
    }
    if (report) report(index, label);
    const auto started = std::chrono::steady_clock::now();
    // One key per step of the run, so a receiver can tell a retried post
    // from a new one.
    const std::string key = fmt::format("{}:{}", run.run_id, index);
    std::expected<void, std::string> done;
    if (const auto* prompt = std::get_if<records::RunPromptStep>(&step)) {
      done = run_prompt(run, *prompt, key, services);
    } else {
      done = push(run, std::get<records::PushIntegrationStep>(step), key, services);
    }
    std::string status = done ? std::string("ok") : step_failure_status(done.error());
    steps.push_back({std::move(label), std::move(status),
                     elapsed_ms(started, std::chrono::steady_clock::now())});
  }
  records::WorkflowRunRecord record;
  record.run_id = run.run_id;
  record.workflow_id = run.workflow_id;
  record.workflow_name = run.workflow_name;
  record.session_id = run.session_id;
  record.session_title = run.session_title;
  record.trigger = run.trigger;
  record.status = run_status(steps);
  record.steps = std::move(steps);
  record.at_unix_seconds = wall_seconds(*services.clock);
  return record;
}

// ---------------------------------------------------------------- wake signal

void WakeSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

void WakeSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool WakeSignal::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void WakeSignal::notify() {
  // Taken and dropped so a waiter between its look and its sleep sees it.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool WakeSignal::wait(const std::function<bool()>& done, std::chrono::milliseconds poll,
                      bool take_wake) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    if (take_wake && pending_) {
      pending_ = false;
      return true;
    }
    if (done && done()) return false;
    changed_.wait_for(lock, poll);
  }
}

// ---------------------------------------------------------------- engine

struct WorkflowEngine::State : std::enable_shared_from_this<WorkflowEngine::State> {
  EnginePorts ports;
  runtime::Runtime* runtime = nullptr;
  WakeSignal signal;
  std::optional<runtime::BlockingTask<void>> loop;

  // Waits for the wake, the stop or the interval on the injected clock. A
  // hold (after a failed removal) counts the interval from `held_from` and
  // lets no wake cut it short.
  void wait_interval(std::optional<std::chrono::steady_clock::time_point> held_from) {
    const auto deadline = held_from.value_or(ports.clock->monotonic_now()) + kEngineInterval;
    signal.wait([&] { return ports.clock->monotonic_now() >= deadline; }, ports.poll, !held_from);
  }

  records::WorkflowRunProgress progress(const records::QueuedRun& run) const {
    records::WorkflowRunProgress event;
    event.run_id = run.run_id;
    event.workflow_name = run.workflow_name;
    event.session_id = run.session_id;
    event.step_count = run.actions.size();
    return event;
  }

  void emit(const records::WorkflowRunProgress& event) const {
    if (ports.emit) ports.emit(event);
  }

  bool has_runs() const {
    auto file = load_workflow_queue(ports.queue);
    return file && !file->runs.empty();
  }

  // Whether a run may start now.
  bool may_claim() const {
    return !signal.stopping() && ports.vault_unlocked && ports.vault_unlocked();
  }

  struct Executed {
    // The run left the queue.
    bool removed = true;
    // The run claimed in the same rewrite as the removal, to be carried
    // out next.
    std::optional<records::QueuedRun> next;
    // When the removal failed: the hold before the next claim counts from
    // here, before the run's final event, whenever the loop looks again.
    std::optional<std::chrono::steady_clock::time_point> failed_at;
  };

  // On a blocking thread.
  Executed execute(const records::QueuedRun& run) {
    std::size_t started = 0;
    StepReporter report = [&](std::size_t index, std::string_view label) {
      ++started;
      records::WorkflowRunProgress event = progress(run);
      event.step_index = index;
      event.step_label = std::string(label);
      event.status = "running";
      emit(event);
    };
    StepServices steps = ports.steps;
    steps.quitting = [this] { return signal.stopping(); };
    records::WorkflowRunRecord record =
        ports.run_steps ? ports.run_steps(run, report) : run_workflow_steps(run, steps, report);
    // The program quit before its first step: it stays queued for the
    // next start, its attempt given back.
    if (started == 0 && !run.actions.empty() && signal.stopping()) {
      (void)release_claim(ports.queue, run.run_id);
      return {};
    }
    // Its steps are done, whatever they did: it is recorded and leaves the
    // queue even when the program is ending, or the next start would carry
    // them out again (a second post, a second model call). Only a run cut
    // off with the process stays queued for the next start.
    (void)append_workflow_history(ports.queue.profile_dir, record);
    if (signal.stopping()) {
      (void)remove_queued_run(ports.queue, run.run_id);
      return {};
    }
    // While runs may go on, the removal claims the next run in the same
    // rewrite of the queue: one rewrite a run instead of two.
    Executed executed;
    if (may_claim()) {
      auto next = remove_and_claim_next(ports.queue, run.run_id);
      executed.removed = next.has_value();
      if (next) executed.next = std::move(*next);
    } else {
      executed.removed = remove_queued_run(ports.queue, run.run_id).has_value();
    }
    if (!executed.removed) executed.failed_at = ports.clock->monotonic_now();
    records::WorkflowRunProgress event = progress(run);
    event.step_index = run.actions.size();
    event.status = record.status;
    emit(event);
    return executed;
  }

  void run_loop() {
    if (auto recovered = recover_startup(ports.queue); !recovered) {
      TAMSU_WARN(kTarget, "workflow recover_startup: {}", recovered.error().text);
    }
    std::optional<std::chrono::steady_clock::time_point> held_from;
    // A run claimed with the last one's removal but not started yet (the
    // vault was locked): the next look starts it without claiming it again,
    // and an exit gives its attempt back, so that only its real starts
    // count towards giving it up.
    std::optional<records::QueuedRun> run;
    for (;;) {
      wait_interval(std::exchange(held_from, std::nullopt));
      if (signal.stopping()) {
        if (run) (void)release_claim(ports.queue, run->run_id);
        return;
      }
      // A profile move copies the files and needs no writer beside it: the
      // runs hold a pass of the profile's writer gate from their claim to
      // their removal, and none starts while a move runs (the program
      // restarts after it). A look at an empty queue takes none.
      std::shared_ptr<common::WriterGate::Pass> writing;
      while (may_claim()) {
        if (!writing) {
          if (!has_runs()) {
            run.reset();
            break;
          }
          auto pass = common::profile_writer_gate().enter(std::string(kWritingText));
          if (!pass) break;
          writing = std::make_shared<common::WriterGate::Pass>(std::move(*pass));
        }
        if (!run) run = claim_next_run(ports.queue);
        if (!run) break;
        struct Outcome {
          // Hands the run's end over: whichever of the loop and the run's
          // thread comes second deals with a next run claimed meanwhile.
          std::mutex mutex;
          std::atomic<bool> done{false};
          // The loop ended before the run did.
          bool abandoned = false;
          Executed executed;
          std::string failure;
        };
        auto outcome = std::make_shared<Outcome>();
        auto task =
            runtime->spawn_blocking([self = shared_from_this(), run = *run, outcome, writing] {
              Executed executed;
              std::string failure;
              try {
                executed = self->execute(run);
              } catch (const std::exception& e) {
                failure = e.what();
              } catch (...) {
                failure = "unknown exception";
              }
              {
                std::lock_guard hand_over(outcome->mutex);
                // Nobody starts the run its removal claimed: its attempt
                // is given back, as at any exit.
                if (outcome->abandoned && executed.next) {
                  (void)release_claim(self->ports.queue, executed.next->run_id);
                  executed.next.reset();
                }
                outcome->executed = std::move(executed);
                outcome->failure = std::move(failure);
                outcome->done = true;
              }
              self->signal.notify();
            });
        (void)task;
        signal.wait([&] { return outcome->done.load(); }, ports.poll, false);
        {
          std::lock_guard hand_over(outcome->mutex);
          if (!outcome->done) {
            // Stopping; the run keeps its thread.
            outcome->abandoned = true;
            return;
          }
        }
        run = std::move(outcome->executed.next);
        if (!outcome->failure.empty()) {
          TAMSU_WARN(kTarget, "workflow run task panicked/cancelled: {}", outcome->failure);
        } else if (!outcome->executed.removed) {
          // Claimed again at once, it would run again and again: the next
          // look waits out the interval from the failure, whatever wakes it.
          held_from = outcome->executed.failed_at;
          break;
        }
      }
    }
  }
};

std::shared_ptr<WorkflowEngine> WorkflowEngine::start(runtime::Runtime& runtime,
                                                      EnginePorts ports) {
  auto state = std::make_shared<State>();
  state->ports = std::move(ports);
  state->runtime = &runtime;
  state->loop.emplace(runtime.spawn_blocking([state] { state->run_loop(); }));
  return std::shared_ptr<WorkflowEngine>(new WorkflowEngine(state));
}

WorkflowEngine::~WorkflowEngine() { stop(std::chrono::milliseconds(0)); }

void WorkflowEngine::wake() { state_->signal.wake(); }

void WorkflowEngine::notify() { state_->signal.notify(); }

void WorkflowEngine::stop(std::chrono::milliseconds timeout) {
  state_->signal.stop();
  if (state_->loop) (void)state_->loop->get_for(timeout);
}

}  // namespace tamsu::workflows
