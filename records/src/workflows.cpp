/*
 * Reads and writes the JSON forms of workflows, queued runs, run records and run progress. Static
 * tables hold the field and variant names; the JSON reader reports a position in a table, and the
 * read functions turn that position into an enum value or a struct member. The write functions
 * emit the same names by hand or from the tables, so table order, enum order and written keys have
 * to stay in step. The public functions at the end wrap these readers and writers, for JSON text
 * or for an already parsed value, and the value forms also limit how deeply a condition nests.
 */
#include "tamsu/records/workflows.hpp"

#include <algorithm>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::records {
// Named rather than anonymous: the folder builds as one unit, where other
// records' readers use the same short names.
namespace workflow_io {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::TaggedSpec;
using json::Variant;
using json::Writer;

// Indexed by the numeric value of WorkflowTrigger and cast back from a position, so the order must
// equal the enum's. "deleted" sits at position 1 and therefore stands for the trigger whose value
// is 1.
constexpr std::string_view kTriggerTexts[] = {"finalized", "deleted", "imported",
                                              "finalize_failed"};

// Each condition variant has exactly one field. The reader relies on that when it ignores the
// field index, and the writer when it takes field 0 as the key.
constexpr Field kChildrenFields[] = {{"children"}};
constexpr Field kTagFields[] = {{"tag_id"}};
constexpr Field kContactFields[] = {{"contact_id"}};
constexpr Field kNeedleFields[] = {{"needle"}};
// The order must follow ConditionNode::Kind: read_condition casts a position in this table to a
// Kind, and write_condition_node uses the Kind to index back into it. A new kind needs its entry
// at the same position as its enumerator.
constexpr Variant kConditionVariants[] = {
    {"all", RecordSpec("ConditionNode::All", kChildrenFields, "struct variant")},
    {"any", RecordSpec("ConditionNode::Any", kChildrenFields, "struct variant")},
    {"has_tag", RecordSpec("ConditionNode::HasTag", kTagFields, "struct variant")},
    {"has_participant",
     RecordSpec("ConditionNode::HasParticipant", kContactFields, "struct variant")},
    {"title_contains", RecordSpec("ConditionNode::TitleContains", kNeedleFields, "struct variant")},
};
constexpr TaggedSpec kConditionSpec{"ConditionNode", kConditionVariants};

// Positions in kRunPromptFields, used as the case labels in read_action_step.
enum RunPromptField : std::size_t { kPromptId, kSendTo, kWriteTo };
constexpr Field kRunPromptFields[] = {{"prompt_id"},
                                      {"send_to_integration", Presence::Optional},
                                      {"write_to_dir", Presence::Optional}};
constexpr Field kPushFields[] = {{"integration_id"}};
// Position 0 has to stay run_prompt and position 1 push_integration, because read_action_step
// tests for 0 and write_action_step takes its type names from these two positions.
constexpr Variant kActionVariants[] = {
    {"run_prompt", RecordSpec("ActionStep::RunPrompt", kRunPromptFields, "struct variant")},
    {"push_integration", RecordSpec("ActionStep::PushIntegration", kPushFields, "struct variant")},
};
constexpr TaggedSpec kActionSpec{"ActionStep", kActionVariants};

// Same order as kWorkflowFields below; the switch in read_workflow depends on it.
enum WorkflowField : std::size_t {
  kWorkflowId,
  kWorkflowName,
  kWorkflowEnabled,
  kWorkflowTrigger,
  kWorkflowCondition,
  kWorkflowActions,
  kWorkflowCreated
};
constexpr Field kWorkflowFields[] = {{"id"},
                                     {"name"},
                                     {"enabled"},
                                     {"trigger"},
                                     {"condition"},
                                     {"actions"},
                                     {"created_at_unix_seconds"}};
constexpr RecordSpec kWorkflowSpec{"Workflow", kWorkflowFields};

// Shared by the workflows file and the queue file, which both have schema_version at position 0
// and their list at position 1. Reordering either table would break the test against kFileVersion.
enum FileField : std::size_t { kFileVersion, kFileList };
constexpr Field kWorkflowsFileFields[] = {{"schema_version", Presence::Defaulted},
                                          {"workflows", Presence::Defaulted}};
constexpr RecordSpec kWorkflowsFileSpec{"WorkflowsFile", kWorkflowsFileFields};
constexpr Field kQueueFileFields[] = {{"schema_version", Presence::Defaulted},
                                      {"runs", Presence::Defaulted}};
constexpr RecordSpec kQueueFileSpec{"QueueFile", kQueueFileFields};

// Positions in kQueuedRunFields. These enums are unscoped and share one namespace, so the prefixes
// keep the run_id of a queued run (kRunId) apart from that of a run record (kRecRunId).
enum QueuedRunField : std::size_t {
  kRunId,
  kRunWorkflowId,
  kRunWorkflowName,
  kRunSessionId,
  kRunSessionTitle,
  kRunTagIds,
  kRunTrigger,
  kRunActions,
  kRunAttempts,
  kRunCreated
};
constexpr Field kQueuedRunFields[] = {{"run_id"},
                                      {"workflow_id"},
                                      {"workflow_name"},
                                      {"session_id"},
                                      {"session_title", Presence::Optional},
                                      {"tag_ids"},
                                      {"trigger"},
                                      {"actions"},
                                      {"attempts"},
                                      {"created_at_unix_seconds"}};
constexpr RecordSpec kQueuedRunSpec{"QueuedRun", kQueuedRunFields};

enum StepField : std::size_t { kStepLabel, kStepStatus, kStepDuration };
constexpr Field kStepFields[] = {{"label"}, {"status"}, {"duration_ms"}};
constexpr RecordSpec kStepSpec{"StepRecord", kStepFields};

// Positions in kRunRecordFields, which is laid out several entries to a row: count across the
// rows, not down, when adding a field.
enum RunRecordField : std::size_t {
  kRecRunId,
  kRecAt,
  kRecWorkflowId,
  kRecWorkflowName,
  kRecSessionId,
  kRecSessionTitle,
  kRecTrigger,
  kRecStatus,
  kRecSteps
};
constexpr Field kRunRecordFields[] = {
    {"run_id"},        {"at_unix_seconds"}, {"workflow_id"},
    {"workflow_name"}, {"session_id"},      {"session_title", Presence::Optional},
    {"trigger"},       {"status"},          {"steps"}};
constexpr RecordSpec kRunRecordSpec{"WorkflowRunRecord", kRunRecordFields};

// Limits only the message passed to step_error_status; the "error: " prefix comes on top of it.
constexpr std::size_t kStepErrorChars = 200;

// ------------------------------------------------------------ reading

WorkflowTrigger read_trigger(Reader& r) {
  // The cast is valid because read_enum is given kTriggerTexts, whose positions are the enum's
  // values.
  return static_cast<WorkflowTrigger>(r.read_enum(kTriggerTexts, Reader::EnumListing::OneOf));
}

// Fills the node in place and calls itself for nested conditions. For
// {"type":"all","children":[{"type":"has_tag","tag_id":"t1"}]} the outer node gets kind All and
// one child, and the child gets kind HasTag and text "t1".
void read_condition(Reader& r, ConditionNode& node) {
  r.read_tagged(kConditionSpec, [&](std::size_t variant, const RecordSpec& fields) {
    // Set before the fields are read, since the callback below looks at the kind to decide between
    // a list and a string.
    node.kind = static_cast<ConditionNode::Kind>(variant);
    r.read_record(fields, [&](std::size_t) {
      if (node.kind == ConditionNode::Kind::All || node.kind == ConditionNode::Kind::Any) {
        // The reference from emplace_back stays valid during the nested call, because that call
        // only grows the child's own list and not this one.
        r.read_list([&] { read_condition(r, node.children.emplace_back()); });
      } else {
        // tag_id, contact_id and needle all land in the same member; only the kind tells which of
        // them the text is.
        node.text = r.read_string();
      }
    });
  });
}

std::optional<std::string> read_optional_text(Reader& r) {
  return r.read_optional([&] { return r.read_string(); });
}

// Builds the chosen alternative in a local and moves it into the step once its fields are read, so
// the step switches to the right alternative in a single assignment.
void read_action_step(Reader& r, ActionStep& step) {
  r.read_tagged(kActionSpec, [&](std::size_t variant, const RecordSpec& fields) {
    if (variant == 0) {
      RunPromptStep run;
      r.read_record(fields, [&](std::size_t field) {
        switch (field) {
          case kPromptId:
            run.prompt_id = r.read_string();
            break;
          case kSendTo:
            run.send_to_integration = read_optional_text(r);
            break;
          case kWriteTo:
            run.write_to_dir = read_optional_text(r);
            break;
        }
      });
      step = std::move(run);
    } else {
      PushIntegrationStep push;
      // push_integration has a single field, so the index carries no information and is ignored.
      r.read_record(fields, [&](std::size_t) { push.integration_id = r.read_string(); });
      step = std::move(push);
    }
  });
}

// Appends to the vector in input order. Workflows and queued runs both use it for their actions.
void read_actions(Reader& r, std::vector<ActionStep>& actions) {
  r.read_list([&] { read_action_step(r, actions.emplace_back()); });
}

// Reads the condition at whatever nesting the reader accepts; the limit of kMaxConditionDepth is
// applied afterwards by workflow_from_value.
void read_workflow(Reader& r, Workflow& workflow) {
  r.read_record(kWorkflowSpec, [&](std::size_t field) {
    switch (field) {
      case kWorkflowId:
        workflow.id = r.read_string();
        break;
      case kWorkflowName:
        workflow.name = r.read_string();
        break;
      case kWorkflowEnabled:
        workflow.enabled = r.read_bool();
        break;
      case kWorkflowTrigger:
        workflow.trigger = read_trigger(r);
        break;
      case kWorkflowCondition:
        read_condition(r, workflow.condition);
        break;
      case kWorkflowActions:
        read_actions(r, workflow.actions);
        break;
      case kWorkflowCreated:
        workflow.created_at_unix_seconds = r.read_i64();
        break;
    }
  });
}

// With only two fields in the spec, anything other than the version is the workflows list. A third
// field would need a switch here.
void read_workflows_file(Reader& r, WorkflowsFile& file) {
  r.read_record(kWorkflowsFileSpec, [&](std::size_t field) {
    if (field == kFileVersion) {
      file.schema_version = r.read_u32();
    } else {
      r.read_list([&] { read_workflow(r, file.workflows.emplace_back()); });
    }
  });
}

void read_queued_run(Reader& r, QueuedRun& run) {
  r.read_record(kQueuedRunSpec, [&](std::size_t field) {
    switch (field) {
      case kRunId:
        run.run_id = r.read_string();
        break;
      case kRunWorkflowId:
        run.workflow_id = r.read_string();
        break;
      case kRunWorkflowName:
        run.workflow_name = r.read_string();
        break;
      case kRunSessionId:
        run.session_id = r.read_string();
        break;
      case kRunSessionTitle:
        run.session_title = read_optional_text(r);
        break;
      case kRunTagIds:
        // Tag ids keep their input order, and repeated ids are kept as well.
        r.read_list([&] { run.tag_ids.push_back(r.read_string()); });
        break;
      case kRunTrigger:
        run.trigger = read_trigger(r);
        break;
      case kRunActions:
        read_actions(r, run.actions);
        break;
      case kRunAttempts:
        run.attempts = r.read_u32();
        break;
      case kRunCreated:
        run.created_at_unix_seconds = r.read_i64();
        break;
    }
  });
}

// Follows read_workflows_file, with the second field holding runs instead of workflows.
void read_queue_file(Reader& r, QueueFile& file) {
  r.read_record(kQueueFileSpec, [&](std::size_t field) {
    if (field == kFileVersion) {
      file.schema_version = r.read_u32();
    } else {
      r.read_list([&] { read_queued_run(r, file.runs.emplace_back()); });
    }
  });
}

// The status is taken as free text with no list of allowed values, which lets it hold messages
// such as those built by step_error_status.
void read_step(Reader& r, StepRecord& step) {
  r.read_record(kStepSpec, [&](std::size_t field) {
    switch (field) {
      case kStepLabel:
        step.label = r.read_string();
        break;
      case kStepStatus:
        step.status = r.read_string();
        break;
      case kStepDuration:
        step.duration_ms = r.read_u64();
        break;
    }
  });
}

// The trigger must be one of the known texts, while the run's status, like a step's, is accepted
// as any string.
void read_run_record(Reader& r, WorkflowRunRecord& run) {
  r.read_record(kRunRecordSpec, [&](std::size_t field) {
    switch (field) {
      case kRecRunId:
        run.run_id = r.read_string();
        break;
      case kRecAt:
        run.at_unix_seconds = r.read_i64();
        break;
      case kRecWorkflowId:
        run.workflow_id = r.read_string();
        break;
      case kRecWorkflowName:
        run.workflow_name = r.read_string();
        break;
      case kRecSessionId:
        run.session_id = r.read_string();
        break;
      case kRecSessionTitle:
        run.session_title = read_optional_text(r);
        break;
      case kRecTrigger:
        run.trigger = read_trigger(r);
        break;
      case kRecStatus:
        run.status = r.read_string();
        break;
      case kRecSteps:
        r.read_list([&] { read_step(r, run.steps.emplace_back()); });
        break;
    }
  });
}

// Runs on a condition that has already been read in full. A depth equal to kMaxConditionDepth
// passes; one level more is an error that names the limit. The functions that take a parsed value
// call it for conditions and whole workflows; those that take text do not.
json::Result<void> check_depth(const ConditionNode& node) {
  if (condition_depth(node) > kMaxConditionDepth) {
    return std::unexpected(json::JsonError{"condition nested deeper than " +
                                           std::to_string(kMaxConditionDepth) + " levels"});
  }
  return {};
}

// ------------------------------------------------------------ writing

void write_trigger(Writer& w, WorkflowTrigger trigger) {
  // Gives workflows, queued runs and run records the same "trigger" key and the same texts that
  // read_trigger accepts.
  w.member("trigger", workflow_trigger_text(trigger));
}

void write_action_step(Writer& w, const ActionStep& step) {
  w.begin_object();
  if (const auto* run = std::get_if<RunPromptStep>(&step)) {
    w.member("type", kActionVariants[0].wire_name);
    w.member("prompt_id", run->prompt_id);
    w.member("send_to_integration", run->send_to_integration);
    w.member("write_to_dir", run->write_to_dir);
  } else {
    // Every step that is not a RunPromptStep is taken to be a push. std::get throws
    // std::bad_variant_access on a different alternative, so a new kind of step needs its own
    // branch here as well as in read_action_step.
    w.member("type", kActionVariants[1].wire_name);
    w.member("integration_id", std::get<PushIntegrationStep>(step).integration_id);
  }
  w.end_object();
}

void write_workflows_file(Writer& w, const WorkflowsFile& file) {
  w.begin_object();
  w.member("schema_version", file.schema_version);
  w.key("workflows");
  // write_workflow is defined further down, outside workflow_io, and is found here through its
  // declaration in the enclosing namespace.
  w.write_list(file.workflows, write_workflow);
  w.end_object();
}

void write_queue_file(Writer& w, const QueueFile& file) {
  w.begin_object();
  w.member("schema_version", file.schema_version);
  w.key("runs");
  w.write_list(file.runs, write_queued_run);
  w.end_object();
}

void write_step(Writer& w, const StepRecord& step) {
  w.begin_object();
  w.member("label", step.label);
  w.member("status", step.status);
  w.member("duration_ms", step.duration_ms);
  w.end_object();
}

// Keys come out in the order of kRunRecordFields, which keeps the two easy to compare when a field
// is added.
void write_run_record(Writer& w, const WorkflowRunRecord& run) {
  w.begin_object();
  w.member("run_id", run.run_id);
  w.member("at_unix_seconds", run.at_unix_seconds);
  w.member("workflow_id", run.workflow_id);
  w.member("workflow_name", run.workflow_name);
  w.member("session_id", run.session_id);
  w.member("session_title", run.session_title);
  write_trigger(w, run.trigger);
  w.member("status", run.status);
  w.key("steps");
  w.write_list(run.steps, write_step);
  w.end_object();
}

// Describes one step of a run by its index, the step count and its label, where a run record
// carries the full list of steps. This file has a writer for progress but no matching reader.
void write_progress(Writer& w, const WorkflowRunProgress& progress) {
  w.begin_object();
  w.member("run_id", progress.run_id);
  w.member("workflow_name", progress.workflow_name);
  w.member("session_id", progress.session_id);
  w.member("step_index", progress.step_index);
  w.member("step_count", progress.step_count);
  w.member("step_label", progress.step_label);
  w.member("status", progress.status);
  w.end_object();
}

// Common path for the compact serializers; the workflows and queue files call write_json_text
// themselves to get the pretty layout.
template <class T, class Fn>
std::string compact(const T& record, Fn&& write) {
  return json::write_json_text(record, write, json::Layout::Compact);
}

}  // namespace workflow_io

// The value must be one of the four that kTriggerTexts covers, as the index is not checked. The
// returned view points at a string literal, so it stays valid for the whole program.
std::string_view workflow_trigger_text(WorkflowTrigger trigger) {
  return workflow_io::kTriggerTexts[static_cast<std::size_t>(trigger)];
}

// Compares exactly, case included: "imported" matches at position 2, while "Imported" gives an
// error. The message is built by the JSON reader's own helper from the same table.
json::Result<WorkflowTrigger> workflow_trigger_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(workflow_io::kTriggerTexts); ++i) {
    if (workflow_io::kTriggerTexts[i] == text) return static_cast<WorkflowTrigger>(i);
  }
  return std::unexpected(json::JsonError{json::Reader::unknown_variant_message(
      text, workflow_io::kTriggerTexts, json::Reader::EnumListing::OneOf)});
}

// A node without children counts as 1, and that includes an "all" or "any" with an empty list. An
// "all" holding an "any" that holds a "has_tag" gives 1 for the tag, 2 for the "any" and 3 for the
// whole.
std::size_t condition_depth(const ConditionNode& node) {
  std::size_t deepest = 0;
  for (const ConditionNode& child : node.children) {
    deepest = std::max(deepest, condition_depth(child));
  }
  return deepest + 1;
}

// The inverse of read_condition, recursing through write_list for nested conditions. A HasTag node
// with text "t1" becomes {"type":"has_tag","tag_id":"t1"}.
void write_condition_node(json::Writer& w, const ConditionNode& node) {
  const json::Variant& variant =
      workflow_io::kConditionVariants[static_cast<std::size_t>(node.kind)];
  w.begin_object();
  w.member("type", variant.wire_name);
  // Takes the key from the variant's only field, so "children", "tag_id", "contact_id" or "needle"
  // is chosen by the table and cannot drift from what the reader expects.
  w.key(variant.fields.fields[0].name);
  if (node.kind == ConditionNode::Kind::All || node.kind == ConditionNode::Kind::Any) {
    w.write_list(node.children, write_condition_node);
  } else {
    w.write_string(node.text);
  }
  w.end_object();
}

// Writes only the array, so the caller has to write the "actions" key first, as write_workflow and
// write_queued_run do.
void write_action_steps(json::Writer& w, std::span<const ActionStep> actions) {
  w.write_list(actions, workflow_io::write_action_step);
}

// Each w.key call must be followed directly by the value it names, here the condition object and
// then the action list.
void write_workflow(json::Writer& w, const Workflow& workflow) {
  w.begin_object();
  w.member("id", workflow.id);
  w.member("name", workflow.name);
  w.member("enabled", workflow.enabled);
  workflow_io::write_trigger(w, workflow.trigger);
  w.key("condition");
  write_condition_node(w, workflow.condition);
  w.key("actions");
  write_action_steps(w, workflow.actions);
  w.member("created_at_unix_seconds", workflow.created_at_unix_seconds);
  w.end_object();
}

// Writes the run's own workflow name and full action list beside the workflow id, so a queued run
// can be read back without looking up its workflow.
void write_queued_run(json::Writer& w, const QueuedRun& run) {
  w.begin_object();
  w.member("run_id", run.run_id);
  w.member("workflow_id", run.workflow_id);
  w.member("workflow_name", run.workflow_name);
  w.member("session_id", run.session_id);
  w.member("session_title", run.session_title);
  w.key("tag_ids");
  // write_list calls its function with the writer and one element, so plain strings need this
  // small adapter.
  w.write_list(run.tag_ids,
               [](json::Writer& out, const std::string& tag) { out.write_string(tag); });
  workflow_io::write_trigger(w, run.trigger);
  w.key("actions");
  write_action_steps(w, run.actions);
  w.member("attempts", run.attempts);
  w.member("created_at_unix_seconds", run.created_at_unix_seconds);
  w.end_object();
}

std::string serialize_workflow(const Workflow& workflow) {
  return workflow_io::compact(workflow, write_workflow);
}

// Produces a bare array, without the schema_version wrapper that serialize_workflows_file writes.
// deserialize_workflows_file expects the wrapped record, so the two forms are not interchangeable.
std::string serialize_workflow_list(std::span<const Workflow> workflows) {
  return workflow_io::compact(workflows, [](json::Writer& w, std::span<const Workflow> list) {
    w.write_list(list, write_workflow);
  });
}

std::string serialize_queued_run_list(std::span<const QueuedRun> runs) {
  return workflow_io::compact(runs, [](json::Writer& w, std::span<const QueuedRun> list) {
    w.write_list(list, write_queued_run);
  });
}

// Wraps the list in an object with its schema version; deserialize_workflows_file reads this form
// back.
std::string serialize_workflows_file(const WorkflowsFile& file) {
  return json::write_json_text(file, workflow_io::write_workflows_file, json::Layout::Pretty);
}

std::string serialize_queue_file(const QueueFile& file) {
  return json::write_json_text(file, workflow_io::write_queue_file, json::Layout::Pretty);
}

// The newline ends the record, so several results can be joined into one text with a record per
// line. The progress form below has no such ending, and a caller that needs one must add it.
std::string serialize_workflow_run_record(const WorkflowRunRecord& run) {
  return workflow_io::compact(run, workflow_io::write_run_record) + "\n";
}

std::string serialize_workflow_run_progress(const WorkflowRunProgress& progress) {
  return workflow_io::compact(progress, workflow_io::write_progress);
}

// Cuts the message first, then turns each newline into a space, so "disk full\nretry" becomes
// "error: disk full retry". Going byte by byte is fine in UTF-8, where a newline byte never occurs
// inside a longer character. Other control characters, such as a carriage return, are kept.
std::string step_error_status(std::string_view message) {
  std::string status = "error: ";
  for (char c : common::utf8_prefix(message, workflow_io::kStepErrorChars))
    status.push_back(c == '\n' ? ' ' : c);
  return status;
}

// Returns the condition as read, without the depth check that condition_node_from_value adds.
json::Result<ConditionNode> deserialize_condition_node(std::string_view bytes) {
  return json::read_json_record<ConditionNode>(bytes, workflow_io::read_condition);
}

json::Result<std::vector<ActionStep>> deserialize_action_steps(std::string_view bytes) {
  return json::read_json_record<std::vector<ActionStep>>(bytes, workflow_io::read_actions);
}

// Expects JSON, so the word must be in quotes: "deleted" with its quotes is read here, while the
// bare word belongs to workflow_trigger_from_text.
json::Result<WorkflowTrigger> deserialize_workflow_trigger(std::string_view bytes) {
  return json::read_json_record<WorkflowTrigger>(
      bytes,
      [](json::Reader& r, WorkflowTrigger& trigger) { trigger = workflow_io::read_trigger(r); });
}

json::Result<Workflow> deserialize_workflow(std::string_view bytes) {
  return json::read_json_record<Workflow>(bytes, workflow_io::read_workflow);
}

json::Result<WorkflowsFile> deserialize_workflows_file(std::string_view bytes) {
  return json::read_json_record<WorkflowsFile>(bytes, workflow_io::read_workflows_file);
}

json::Result<QueuedRun> deserialize_queued_run(std::string_view bytes) {
  return json::read_json_record<QueuedRun>(bytes, workflow_io::read_queued_run);
}

json::Result<QueueFile> deserialize_queue_file(std::string_view bytes) {
  return json::read_json_record<QueueFile>(bytes, workflow_io::read_queue_file);
}

json::Result<StepRecord> deserialize_step_record(std::string_view bytes) {
  return json::read_json_record<StepRecord>(bytes, workflow_io::read_step);
}

// Takes a single record; for a text holding many, use read_workflow_run_records.
json::Result<WorkflowRunRecord> deserialize_workflow_run_record(std::string_view line) {
  return json::read_json_record<WorkflowRunRecord>(line, workflow_io::read_run_record);
}

// Gathers the records in the order for_each_workflow_run_record delivers them. The callback
// returns true every time, so it never asks for an early stop. The result is a plain vector, which
// means the caller gets no error value, and an empty vector simply says that no record was
// delivered.
std::vector<WorkflowRunRecord> read_workflow_run_records(std::string_view text) {
  std::vector<WorkflowRunRecord> runs;
  for_each_workflow_run_record(text, [&](WorkflowRunRecord run) {
    runs.push_back(std::move(run));
    return true;
  });
  return runs;
}

// A read error is returned before the depth is looked at, so check_depth only ever sees a complete
// tree. Its error is wrapped again because it comes from a Result<void>, a different type from the
// one returned here.
json::Result<ConditionNode> condition_node_from_value(const json::JsonValue& value) {
  auto node = json::read_value_record<ConditionNode>(value, workflow_io::read_condition);
  if (!node) return node;
  if (auto depth = workflow_io::check_depth(*node); !depth) return std::unexpected(depth.error());
  return node;
}

// Needs no depth check, since an action step cannot contain other steps.
json::Result<std::vector<ActionStep>> action_steps_from_value(const json::JsonValue& value) {
  return json::read_value_record<std::vector<ActionStep>>(value, workflow_io::read_actions);
}

json::Result<WorkflowTrigger> workflow_trigger_from_value(const json::JsonValue& value) {
  return json::read_value_record<WorkflowTrigger>(
      value,
      [](json::Reader& r, WorkflowTrigger& trigger) { trigger = workflow_io::read_trigger(r); });
}

// Only the condition can nest without a fixed bound, so it is the one part whose depth is checked.
// A workflow that is too deep is rejected as a whole, not trimmed.
json::Result<Workflow> workflow_from_value(const json::JsonValue& value) {
  auto workflow = json::read_value_record<Workflow>(value, workflow_io::read_workflow);
  if (!workflow) return workflow;
  if (auto depth = workflow_io::check_depth(workflow->condition); !depth) {
    return std::unexpected(depth.error());
  }
  return workflow;
}

}  // namespace tamsu::records
