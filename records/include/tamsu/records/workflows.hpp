// The workflow records: a `Workflow` (trigger, condition tree, action steps)
// and `workflows.json` (`WorkflowsFile`); a run waiting in
// `workflow_queue.json` (`QueuedRun`, `QueueFile`); a finished run in the
// workflow history (`WorkflowRunRecord` with its `StepRecord`s), one compact
// JSON line each; and the "workflow:run" progress payload.
//
//   auto file = records::deserialize_workflows_file(bytes);  // the caller adds "parse
//   workflows.json: " std::string text = records::serialize_workflows_file(*file);    // pretty, no
//   final line feed std::string reply = records::serialize_workflow_list(file->workflows); auto req
//   = records::workflow_from_value(args.at("req"));       // a command argument
//   records::for_each_workflow_run_record(history, [](WorkflowRunRecord run) { ... });
//
// Every record is read by the JSON layer's rules: members in any order,
// unknown ones dropped, a member given twice refused, and the list form of
// the members in declaration order. Conditions and action steps are tagged
// records (key `type`), also taken as a list whose first element is the tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// The library event a workflow runs on, in declaration order.
enum class WorkflowTrigger : std::uint8_t { Finalized, Deleted, Imported, FinalizeFailed };

// "finalized", "deleted", "imported" or "finalize_failed".
std::string_view workflow_trigger_text(WorkflowTrigger trigger);
// The trigger of exactly that text, else the unknown-variant message.
[[nodiscard]] json::Result<WorkflowTrigger> workflow_trigger_from_text(std::string_view text);

// One node of a condition tree. `All` and `Any` own their children; the
// three leaves hold their one text in `text` (`tag_id`, `contact_id` or
// `needle`).
struct ConditionNode {
  enum class Kind : std::uint8_t { All, Any, HasTag, HasParticipant, TitleContains };
  Kind kind = Kind::All;
  std::vector<ConditionNode> children;
  std::string text;

  static ConditionNode all(std::vector<ConditionNode> children = {}) {
    return {Kind::All, std::move(children), {}};
  }
  static ConditionNode any(std::vector<ConditionNode> children = {}) {
    return {Kind::Any, std::move(children), {}};
  }
  static ConditionNode has_tag(std::string tag_id) { return {Kind::HasTag, {}, std::move(tag_id)}; }
  static ConditionNode has_participant(std::string contact_id) {
    return {Kind::HasParticipant, {}, std::move(contact_id)};
  }
  static ConditionNode title_contains(std::string needle) {
    return {Kind::TitleContains, {}, std::move(needle)};
  }
  bool operator==(const ConditionNode&) const = default;
};

// Levels of a tree: a leaf or a node without children is 1.
std::size_t condition_depth(const ConditionNode& node);
// The deepest tree a command may hand in: `workflows.json` can hold deeper
// ones, but not much deeper before its reader's nesting limit refuses the
// whole file, which would lose every workflow at once.
inline constexpr std::size_t kMaxConditionDepth = 32;

struct RunPromptStep {
  std::string prompt_id;
  std::optional<std::string> send_to_integration;
  std::optional<std::string> write_to_dir;
  bool operator==(const RunPromptStep&) const = default;
};
struct PushIntegrationStep {
  std::string integration_id;
  bool operator==(const PushIntegrationStep&) const = default;
};
using ActionStep = std::variant<RunPromptStep, PushIntegrationStep>;

struct Workflow {
  std::string id;
  std::string name;
  bool enabled = true;
  WorkflowTrigger trigger = WorkflowTrigger::Finalized;
  ConditionNode condition;
  std::vector<ActionStep> actions;
  std::int64_t created_at_unix_seconds = 0;
  bool operator==(const Workflow&) const = default;
};

inline constexpr std::uint32_t kWorkflowsFileVersion = 1;

struct WorkflowsFile {
  // Kept as read; 1 for a new file.
  std::uint32_t schema_version = kWorkflowsFileVersion;
  std::vector<Workflow> workflows;
  bool operator==(const WorkflowsFile&) const = default;
};

struct QueuedRun {
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::string session_id;
  std::optional<std::string> session_title;
  std::vector<std::string> tag_ids;
  WorkflowTrigger trigger = WorkflowTrigger::Finalized;
  std::vector<ActionStep> actions;
  std::uint32_t attempts = 0;
  std::int64_t created_at_unix_seconds = 0;
  bool operator==(const QueuedRun&) const = default;
};

struct QueueFile {
  std::uint32_t schema_version = 1;
  std::vector<QueuedRun> runs;
  bool operator==(const QueueFile&) const = default;
};

struct StepRecord {
  std::string label;
  std::string status;
  std::uint64_t duration_ms = 0;
  bool operator==(const StepRecord&) const = default;
};

struct WorkflowRunRecord {
  std::string run_id;
  std::int64_t at_unix_seconds = 0;
  std::string workflow_id;
  std::string workflow_name;
  std::string session_id;
  std::optional<std::string> session_title;
  WorkflowTrigger trigger = WorkflowTrigger::Finalized;
  std::string status;
  std::vector<StepRecord> steps;
  bool operator==(const WorkflowRunRecord&) const = default;
};

// The "workflow:run" progress payload.
struct WorkflowRunProgress {
  std::string run_id;
  std::string workflow_name;
  std::string session_id;
  std::uint64_t step_index = 0;
  std::uint64_t step_count = 0;
  std::string step_label;
  std::string status;
};

// ---------------------------------------------------------------- writers

// Compact: the reply forms.
void write_condition_node(json::Writer& w, const ConditionNode& node);
void write_action_steps(json::Writer& w, std::span<const ActionStep> actions);
void write_workflow(json::Writer& w, const Workflow& workflow);
void write_queued_run(json::Writer& w, const QueuedRun& run);
std::string serialize_workflow(const Workflow& workflow);
std::string serialize_workflow_list(std::span<const Workflow> workflows);
std::string serialize_queued_run_list(std::span<const QueuedRun> runs);
// `workflows.json` and `workflow_queue.json`: pretty, no final line feed.
std::string serialize_workflows_file(const WorkflowsFile& file);
std::string serialize_queue_file(const QueueFile& file);
// One history line, its line feed included.
std::string serialize_workflow_run_record(const WorkflowRunRecord& run);
std::string serialize_workflow_run_progress(const WorkflowRunProgress& progress);

// A failed step's status: "error: " and the message's first 200 characters,
// its line feeds made spaces, so the history keeps one record a line.
std::string step_error_status(std::string_view message);

// ---------------------------------------------------------------- readers

[[nodiscard]] json::Result<ConditionNode> deserialize_condition_node(std::string_view bytes);
[[nodiscard]] json::Result<std::vector<ActionStep>> deserialize_action_steps(
    std::string_view bytes);
[[nodiscard]] json::Result<WorkflowTrigger> deserialize_workflow_trigger(std::string_view bytes);
[[nodiscard]] json::Result<Workflow> deserialize_workflow(std::string_view bytes);
// `schema_version` 1 and no workflows when absent; one workflow that does
// not read makes the whole file unread.
[[nodiscard]] json::Result<WorkflowsFile> deserialize_workflows_file(std::string_view bytes);
[[nodiscard]] json::Result<QueuedRun> deserialize_queued_run(std::string_view bytes);
[[nodiscard]] json::Result<QueueFile> deserialize_queue_file(std::string_view bytes);
[[nodiscard]] json::Result<StepRecord> deserialize_step_record(std::string_view bytes);
// One history line by itself.
[[nodiscard]] json::Result<WorkflowRunRecord> deserialize_workflow_run_record(
    std::string_view line);

// Each record of a history text in line order; a line that does not read
// (blank, torn, foreign) costs only itself. `visit` answers false to stop.
template <class Visit>
void for_each_workflow_run_record(std::string_view text, Visit&& visit);
std::vector<WorkflowRunRecord> read_workflow_run_records(std::string_view text);

// Command arguments. A condition deeper than `kMaxConditionDepth` is
// refused with "condition nested deeper than 32 levels".
[[nodiscard]] json::Result<ConditionNode> condition_node_from_value(const json::JsonValue& value);
[[nodiscard]] json::Result<std::vector<ActionStep>> action_steps_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<WorkflowTrigger> workflow_trigger_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<Workflow> workflow_from_value(const json::JsonValue& value);

}  // namespace tamsu::records

#include "tamsu/common/lines.hpp"

namespace tamsu::records {

template <class Visit>
void for_each_workflow_run_record(std::string_view text, Visit&& visit) {
  common::for_each_line(text, [&](std::string_view line, bool) {
    auto run = deserialize_workflow_run_record(line);
    return run ? static_cast<bool>(visit(std::move(*run))) : true;
  });
}

}  // namespace tamsu::records
