// The runs waiting to be carried out, in `workflow_queue.json` in the
// profile, and the finished ones, in the JSON-lines store
// `workflow_history`. Both are plain files (never sealed). The queue is read
// afresh and replaced whole (0600, atomically) by every operation, under one
// process-wide lock, so an enqueue racing a claim or a removal loses neither
// change.
//
//   workflows::QueueContext queue{.profile_dir = dir};
//   auto added = workflows::enqueue_workflow_runs(queue, Trigger::Finalized, facts);
//   if (auto run = workflows::claim_next_run(queue)) { ...; remove_queued_run(queue, run->run_id);
//   } auto page = workflows::read_workflow_history(dir, 50, 0);
//
// A queue that no longer parses is set aside as
// "workflow_queue.json.corrupt-{unix seconds}" (reported once through
// `on_damaged`) and the queue starts afresh, rather than failing every later
// dispatch. The history holds no meeting title: it lies in the clear, and
// its reader adds the titles the library knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/workflows.hpp"
#include "tamsu/workflows/facts.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::workflows {

inline constexpr std::string_view kQueueFile = "workflow_queue.json";
inline constexpr std::string_view kHistoryFolder = "workflow_history";
// A first run started this many times without finishing is given up.
inline constexpr std::uint32_t kGiveUpAttempts = 2;
inline constexpr std::string_view kGaveUpStatus = "gave-up";

struct QueueContext {
  std::filesystem::path profile_dir;
  // Stamps queued runs, given-up records and the name of a set-aside file.
  const common::Clock* clock = &common::real_clock();
  // A new run's id; unset: a random version 4 UUID.
  std::function<std::string()> new_id;
  // A damaged queue was set aside under this file name (in the profile).
  std::function<void(std::string_view file_name)> on_damaged;
};

// No file, or no regular file: `schema_version` 1 and no runs.
[[nodiscard]] Result<records::QueueFile> load_workflow_queue(const QueueContext& queue);
// A save whose file is in place though the folder's flush after its rename
// failed counts as made (logged): readers already find it, here as in every
// operation below.
[[nodiscard]] Result<void> save_workflow_queue(const QueueContext& queue,
                                               const records::QueueFile& file);

// Appends one run per enabled workflow of the trigger whose condition holds,
// in file order; the queue is not touched when none applies. The number of
// runs added.
[[nodiscard]] Result<std::size_t> enqueue_workflow_runs(const QueueContext& queue,
                                                        records::WorkflowTrigger trigger,
                                                        const SessionSnapshot& session);

// The first run with its `attempts` raised and saved. A first run already
// started `kGiveUpAttempts` times is recorded as given up and dropped, and
// the next one is taken. None when the queue is empty or cannot be read or
// written.
std::optional<records::QueuedRun> claim_next_run(const QueueContext& queue);
// Drops every run of the id.
[[nodiscard]] Result<void> remove_queued_run(const QueueContext& queue, std::string_view run_id);
// A removal and the claim that follows it at once, in one rewrite of the
// queue: the engine's way from one run to the next. The claimed run, none
// when the queue is left empty; an error when the queue could not be read
// or written, and then neither took place.
[[nodiscard]] Result<std::optional<records::QueuedRun>> remove_and_claim_next(
    const QueueContext& queue, std::string_view run_id);
// Gives back the attempt of a run claimed but never started: the run of
// the id has its `attempts` lowered by one (none below 0) and is saved.
[[nodiscard]] Result<void> release_claim(const QueueContext& queue, std::string_view run_id);
// Gives up the runs started `kGiveUpAttempts` times or more (one "gave-up"
// record each, in order) and writes the rest back with version 1; writes
// nothing when none is given up.
[[nodiscard]] Result<void> recover_startup(const QueueContext& queue);

// The given-up record of a run, stamped `at_unix_seconds`.
records::WorkflowRunRecord gave_up_record(const records::QueuedRun& run,
                                          std::int64_t at_unix_seconds);

// Appends the record with its title left out.
[[nodiscard]] Result<void> append_workflow_history(const std::filesystem::path& profile_dir,
                                                   const records::WorkflowRunRecord& record);
// Newest first, at most `limit`, after skipping the `skip` newest; lines that
// do not read are skipped. Never fails.
std::vector<records::WorkflowRunRecord> read_workflow_history(
    const std::filesystem::path& profile_dir, std::size_t limit, std::size_t skip);

}  // namespace tamsu::workflows
