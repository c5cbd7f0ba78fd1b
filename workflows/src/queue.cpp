#include "tamsu/workflows/queue.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/uuid.hpp"
#include "tamsu/library/history_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::workflows {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "workflows";

// Held across each load, change and save of the queue: an enqueue comes from
// whichever thread raised the event, while the engine claims and removes.
std::mutex& queue_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path queue_path(const QueueContext& queue) { return queue.profile_dir / kQueueFile; }

std::int64_t now_seconds(const QueueContext& queue) {
  return std::max<std::int64_t>(0, common::unix_seconds(queue.clock->wall_now()));
}

// Sets a queue that does not parse aside, so that it stays for whoever wants
// to look at it and the queue can start afresh.
void set_aside(const QueueContext& queue, const std::string& parse_error) {
  const std::string name = fmt::format("{}.corrupt-{}", kQueueFile, now_seconds(queue));
  auto moved = syncsafe::rename_retrying(queue_path(queue), queue.profile_dir / name);
  if (!moved) {
    TAMSU_WARN(kTarget,
               "workflow queue: parse workflow_queue.json: {}; setting it aside failed: {}",
               parse_error, moved.error().display());
    return;
  }
  TAMSU_WARN(kTarget, "workflow queue: parse workflow_queue.json: {}; set aside as {}", parse_error,
             name);
  if (queue.on_damaged) queue.on_damaged(name);
}

// With the queue lock held.
Result<records::QueueFile> load_locked(const QueueContext& queue) {
  const fs::path path = queue_path(queue);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return records::QueueFile{};
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(WorkflowError::io(bytes.error().display()));
  auto file = records::deserialize_queue_file(syncsafe::as_text(*bytes));
  if (!file) {
    set_aside(queue, file.error().to_string());
    return records::QueueFile{};
  }
  return std::move(*file);
}

Result<void> save_locked(const QueueContext& queue, const records::QueueFile& file) {
  const std::string text = records::serialize_queue_file(file);
  auto written = syncsafe::write_atomic_synced(queue_path(queue), syncsafe::as_bytes(text));
  if (!written) return std::unexpected(WorkflowError::io(written.error().display()));
  return {};
}

records::QueuedRun new_run(const QueueContext& queue, const records::Workflow& workflow,
                           records::WorkflowTrigger trigger, const SessionSnapshot& session,
                           std::int64_t now) {
  records::QueuedRun run;
  run.run_id = queue.new_id ? queue.new_id() : common::new_uuid_string();
  run.workflow_id = workflow.id;
  run.workflow_name = workflow.name;
  run.session_id = session.session_id;
  run.session_title = session.title;
  run.tag_ids = session.tag_ids;
  run.trigger = trigger;
  run.actions = workflow.actions;
  run.attempts = 0;
  run.created_at_unix_seconds = now;
  return run;
}

}  // namespace

Result<records::QueueFile> load_workflow_queue(const QueueContext& queue) {
  std::lock_guard lock(queue_mutex());
  return load_locked(queue);
}

Result<void> save_workflow_queue(const QueueContext& queue, const records::QueueFile& file) {
  std::lock_guard lock(queue_mutex());
  return save_locked(queue, file);
}

Result<std::size_t> enqueue_workflow_runs(const QueueContext& queue,
                                          records::WorkflowTrigger trigger,
                                          const SessionSnapshot& session) {
  auto stored = load_workflows(queue.profile_dir);
  if (!stored) return std::unexpected(stored.error());
  std::vector<const records::Workflow*> applying;
  for (const records::Workflow& workflow : stored->workflows) {
    if (workflow.enabled && workflow.trigger == trigger &&
        condition_matches(workflow.condition, session)) {
      applying.push_back(&workflow);
    }
  }
  if (applying.empty()) return 0;
  std::lock_guard lock(queue_mutex());
  auto file = load_locked(queue);
  if (!file) return std::unexpected(file.error());
  const std::int64_t now = now_seconds(queue);
  for (const records::Workflow* workflow : applying) {
    file->runs.push_back(new_run(queue, *workflow, trigger, session, now));
  }
  if (auto saved = save_locked(queue, *file); !saved) return std::unexpected(saved.error());
  return applying.size();
}

std::optional<records::QueuedRun> claim_next_run(const QueueContext& queue) {
  std::lock_guard lock(queue_mutex());
  auto file = load_locked(queue);
  if (!file) return std::nullopt;
  // A run that ended its process (or its task) twice would do so again: it
  // is given up rather than repeating its model calls and posts for ever.
  std::vector<records::QueuedRun> given_up;
  while (!file->runs.empty() && file->runs.front().attempts >= kGiveUpAttempts) {
    given_up.push_back(std::move(file->runs.front()));
    file->runs.erase(file->runs.begin());
  }
  std::optional<records::QueuedRun> claimed;
  if (!file->runs.empty()) {
    ++file->runs.front().attempts;
    claimed = file->runs.front();
  }
  if (given_up.empty() && !claimed) return std::nullopt;
  if (!save_locked(queue, *file)) return std::nullopt;
  for (const records::QueuedRun& run : given_up) {
    (void)append_workflow_history(queue.profile_dir, gave_up_record(run, now_seconds(queue)));
  }
  return claimed;
}

Result<void> remove_queued_run(const QueueContext& queue, std::string_view run_id) {
  std::lock_guard lock(queue_mutex());
  auto file = load_locked(queue);
  if (!file) return std::unexpected(file.error());
  std::erase_if(file->runs, [&](const records::QueuedRun& run) { return run.run_id == run_id; });
  return save_locked(queue, *file);
}

Result<void> recover_startup(const QueueContext& queue) {
  std::lock_guard lock(queue_mutex());
  auto file = load_locked(queue);
  if (!file) return std::unexpected(file.error());
  records::QueueFile kept;
  std::vector<records::QueuedRun> given_up;
  for (records::QueuedRun& run : file->runs) {
    (run.attempts >= kGiveUpAttempts ? given_up : kept.runs).push_back(std::move(run));
  }
  if (given_up.empty()) return {};
  for (const records::QueuedRun& run : given_up) {
    (void)append_workflow_history(queue.profile_dir, gave_up_record(run, now_seconds(queue)));
  }
  return save_locked(queue, kept);
}

records::WorkflowRunRecord gave_up_record(const records::QueuedRun& run,
                                          std::int64_t at_unix_seconds) {
  records::WorkflowRunRecord record;
  record.run_id = run.run_id;
  record.at_unix_seconds = at_unix_seconds;
  record.workflow_id = run.workflow_id;
  record.workflow_name = run.workflow_name;
  record.session_id = run.session_id;
  record.session_title = run.session_title;
  record.trigger = run.trigger;
  record.status = std::string(kGaveUpStatus);
  return record;
}

Result<void> append_workflow_history(const fs::path& profile_dir,
                                     const records::WorkflowRunRecord& record) {
  records::WorkflowRunRecord kept = record;
  kept.session_title.reset();
  std::string line = records::serialize_workflow_run_record(kept);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto appended = library::jsonl_store_append_line(profile_dir / kHistoryFolder, line);
  if (!appended) {
    return std::unexpected(appended.error().kind == library::LibraryError::Kind::Io
                               ? WorkflowError::io(appended.error().text)
                               : WorkflowError::config(appended.error().text));
  }
  return {};
}

std::vector<records::WorkflowRunRecord> read_workflow_history(const fs::path& profile_dir,
                                                              std::size_t limit, std::size_t skip) {
  return library::jsonl_store_read<records::WorkflowRunRecord>(
      profile_dir / kHistoryFolder, limit, skip,
      [](std::string_view line) { return records::deserialize_workflow_run_record(line); });
}

}  // namespace tamsu::workflows
