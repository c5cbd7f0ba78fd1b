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

// Sets a queue whose bytes `read` do not parse aside, so that it stays for
// whoever wants to look at it and the queue can start afresh; an earlier
// copy set aside in the same second keeps its name. False when it could not
// be moved, or another writer's file took its place meanwhile: then nothing
// may be written over what is there.
bool set_aside(const QueueContext& queue, const std::string& parse_error,
               const syncsafe::Bytes& read) {
  auto kept = syncsafe::keep_aside(queue_path(queue), now_seconds(queue), read);
  if (!kept) {
    TAMSU_WARN(kTarget,
               "workflow queue: parse workflow_queue.json: {}; setting it aside failed: {}",
               parse_error, kept.error().display());
    return false;
  }
  const std::string name = kept->filename().string();
  TAMSU_WARN(kTarget, "workflow queue: parse workflow_queue.json: {}; set aside as {}", parse_error,
             name);
  if (queue.on_damaged) queue.on_damaged(name);
  return true;
}

// The queue as this process last read or wrote it, with the file's exact
// bytes. Each change reads the file again, but a file that still holds
// these bytes is not parsed again: parsing a long queue costs more than the
// change itself, and the engine changes it twice a run. Only with the queue
// lock held.
struct KnownQueue {
  fs::path path;
  std::string text;
  records::QueueFile file;
  bool valid = false;
};

KnownQueue& known_queue() {
  static KnownQueue known;
  return known;
}

// With the queue lock held. The queue to change in place; saved through
// `save_locked`, which also keeps it as known, or forgotten on failure.
Result<records::QueueFile*> load_locked(const QueueContext& queue) {
  KnownQueue& known = known_queue();
  const fs::path path = queue_path(queue);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    known.valid = false;
    known.path = path;
    known.file = records::QueueFile{};
    return &known.file;
  }
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    known.valid = false;
    return std::unexpected(WorkflowError::io(bytes.error().display()));
  }
  const std::string_view text = syncsafe::as_text(*bytes);
  if (known.valid && known.path == path && known.text == text) return &known.file;
  known.valid = false;
  known.path = path;
  auto file = records::deserialize_queue_file(text);
  if (!file) {
    if (!set_aside(queue, file.error().to_string(), *bytes))
      return std::unexpected(WorkflowError::config(
          fmt::format("parse workflow_queue.json: {}", file.error().to_string())));
    known.file = records::QueueFile{};
    return &known.file;
  }
  known.file = std::move(*file);
  known.text = std::string(text);
  known.valid = true;
  return &known.file;
}

Result<void> save_locked(const QueueContext& queue, const records::QueueFile& file) {
  KnownQueue& known = known_queue();
  std::string text = records::serialize_queue_file(file);
  known.valid = false;
  // Taken as not made while the file holds it, a claim would be counted
  // again by the next one (a run given up unstarted), and the runs given up
  // on the way would leave without their history lines.
  auto written =
      syncsafe::write_atomic_synced_or_in_place(queue_path(queue), syncsafe::as_bytes(text));
  if (!written) return std::unexpected(WorkflowError::io(written.error().display()));
  if (&file != &known.file) known.file = file;
  known.path = queue_path(queue);
  known.text = std::move(text);
  known.valid = true;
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
  auto file = load_locked(queue);
  if (!file) return std::unexpected(file.error());
  return **file;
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
  auto loaded = load_locked(queue);
  if (!loaded) return std::unexpected(loaded.error());
  records::QueueFile& file = **loaded;
  const std::int64_t now = now_seconds(queue);
  for (const records::Workflow* workflow : applying) {
    file.runs.push_back(new_run(queue, *workflow, trigger, session, now));
  }
  if (auto saved = save_locked(queue, file); !saved) return std::unexpected(saved.error());
  return applying.size();
}

namespace {

// With the queue lock held: gives up the first runs started too often and
// raises the next one's attempts, in `file`; the given-up runs are
// returned for their history lines, written once the queue is saved.
std::optional<records::QueuedRun> claim_in(records::QueueFile& file,
                                           std::vector<records::QueuedRun>& given_up) {
  // A run that ended its process (or its task) twice would do so again: it
  // is given up rather than repeating its model calls and posts for ever.
  while (!file.runs.empty() && file.runs.front().attempts >= kGiveUpAttempts) {
    given_up.push_back(std::move(file.runs.front()));
    file.runs.erase(file.runs.begin());
  }
  if (file.runs.empty()) return std::nullopt;
  ++file.runs.front().attempts;
  return file.runs.front();
}

void record_given_up(const QueueContext& queue, const std::vector<records::QueuedRun>& given_up) {
  for (const records::QueuedRun& run : given_up) {
    (void)append_workflow_history(queue.profile_dir, gave_up_record(run, now_seconds(queue)));
  }
}

}  // namespace

std::optional<records::QueuedRun> claim_next_run(const QueueContext& queue) {
  std::lock_guard lock(queue_mutex());
  auto loaded = load_locked(queue);
  if (!loaded) return std::nullopt;
  records::QueueFile& file = **loaded;
  std::vector<records::QueuedRun> given_up;
  std::optional<records::QueuedRun> claimed = claim_in(file, given_up);
  if (given_up.empty() && !claimed) return std::nullopt;
  if (!save_locked(queue, file)) return std::nullopt;
  record_given_up(queue, given_up);
  return claimed;
}

Result<void> remove_queued_run(const QueueContext& queue, std::string_view run_id) {
  std::lock_guard lock(queue_mutex());
  auto loaded = load_locked(queue);
  if (!loaded) return std::unexpected(loaded.error());
  records::QueueFile& file = **loaded;
  std::erase_if(file.runs, [&](const records::QueuedRun& run) { return run.run_id == run_id; });
  return save_locked(queue, file);
}

Result<std::optional<records::QueuedRun>> remove_and_claim_next(const QueueContext& queue,
                                                                std::string_view run_id) {
  std::lock_guard lock(queue_mutex());
  auto loaded = load_locked(queue);
  if (!loaded) return std::unexpected(loaded.error());
  records::QueueFile& file = **loaded;
  std::erase_if(file.runs, [&](const records::QueuedRun& run) { return run.run_id == run_id; });
  std::vector<records::QueuedRun> given_up;
  std::optional<records::QueuedRun> claimed = claim_in(file, given_up);
  if (auto saved = save_locked(queue, file); !saved) return std::unexpected(saved.error());
  record_given_up(queue, given_up);
  return claimed;
}

Result<void> release_claim(const QueueContext& queue, std::string_view run_id) {
  std::lock_guard lock(queue_mutex());
  auto loaded = load_locked(queue);
  if (!loaded) return std::unexpected(loaded.error());
  records::QueueFile& file = **loaded;
  auto found = std::find_if(file.runs.begin(), file.runs.end(),
                            [&](const records::QueuedRun& run) { return run.run_id == run_id; });
  if (found == file.runs.end() || found->attempts == 0) return {};
  --found->attempts;
  return save_locked(queue, file);
}

Result<void> recover_startup(const QueueContext& queue) {
  std::lock_guard lock(queue_mutex());
  auto loaded = load_locked(queue);
  if (!loaded) return std::unexpected(loaded.error());
  // Copied, not moved: the loaded queue stays as the file holds it when
  // nothing is given up.
  const records::QueueFile& file = **loaded;
  records::QueueFile kept;
  std::vector<records::QueuedRun> given_up;
  for (const records::QueuedRun& run : file.runs) {
    (run.attempts >= kGiveUpAttempts ? given_up : kept.runs).push_back(run);
  }
  if (given_up.empty()) return {};
  // Recorded once they have left the file, as a claim does: a queue that
  // cannot be written keeps them for the next start, which would record
  // them a second time.
  if (auto saved = save_locked(queue, kept); !saved) return saved;
  record_given_up(queue, given_up);
  return {};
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
