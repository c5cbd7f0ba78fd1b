/*
 * Checks the workflow record readers and writers by feeding them JSON and comparing the exact
 * output text or error message. The input is mostly built by small helpers: one produces a
 * workflow with a single member swapped, another a condition tree of a chosen depth, and two more
 * give filled-in sample records. Many inputs go through two routes, straight from text and through
 * a parsed value tree, because the two can differ in duplicate keys, messages and positions. Later
 * tests compare whole files character by character and read them back, so a change in member
 * order, null handling or wording shows up here.
 */
#include "tamsu/records/workflows.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// A workflow whose one member `part` is `input`, the others well formed.
std::string workflow_text(std::string_view part, std::string_view input) {
  // `input` is pasted in as raw JSON, so a string has to bring its own quotes: `"imported"` with
  // quotes is a trigger, while a bare 5 is a number. A `part` that matches none of the seven keys
  // leaves the workflow wholly on its fallbacks.
  auto member = [&](std::string_view key, std::string_view fallback) {
    return "\"" + std::string(key) + "\":" + std::string(key == part ? input : fallback);
  };
  return "{" + member("id", "\"w1\"") + "," + member("name", "\"Plan\"") + "," +
         member("enabled", "true") + "," + member("trigger", "\"finalized\"") + "," +
         member("condition", R"({"type":"all","children":[]})") + "," +
         member("actions", R"([{"type":"push_integration","integration_id":"i1"}])") + "," +
         member("created_at_unix_seconds", "0") + "}";
}

// The part read back, written again, or the reader's message.
std::string part_written(const json::Result<Workflow>& read, std::string_view part) {
  // The error message and the written part share one return type, so a case table can hold either
  // in the same column.
  if (!read) return read.error().message;
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  // Only these three parts have a writer here. A case on another member, such as
  // `created_at_unix_seconds`, can therefore only state an error message.
  if (part == "trigger") w.write_string(workflow_trigger_text(read->trigger));
  if (part == "condition") write_condition_node(w, read->condition);
  if (part == "actions") write_action_steps(w, read->actions);
  return *std::move(w).finish();
}

// Runs each case through both readers. Objects and arrays are both accepted forms for a node or
// step; in an array the tag comes first and the reported length leaves it out, so
// `["has_tag","a","b"]` has length 2.
TEST(WorkflowRecords, ReadFromTextAndFromAValue) {
  struct Case {
    std::string_view part;
    std::string input;
    std::string text;
    // Empty: the same as from text. A value tree holds one member per key,
    // so a key given twice in the text is its last one there.
    std::string value = {};
  };
  // Shared by the cases whose result is a prompt step with neither optional member set. Both are
  // written as null, even when the input left them out.
  const std::string run_prompt_alone =
      R"([{"type":"run_prompt","prompt_id":"p","send_to_integration":null,"write_to_dir":null}])";
  // A numeric `type` is accepted for a node inside `children`, where 3 selects `has_participant`
  // and 7 is out of range, but refused on the outermost condition and on an action step. Variant
  // names are case-sensitive. Unknown members such as `note`, or a member belonging to another
  // variant, are dropped without an error.
  const Case cases[] = {
      {"condition", R"({"children":[],"type":"any","note":1})", R"({"type":"any","children":[]})"},
      {"condition", R"({"type":"has_tag","tag_id":"a","needle":"x"})",
       R"({"type":"has_tag","tag_id":"a"})"},
      {"condition", R"({"type":"has_tag"})", "missing field `tag_id`"},
      {"condition", R"({"type":"has_tag","tag_id":"a","tag_id":"b"})", "duplicate field `tag_id`",
       R"({"type":"has_tag","tag_id":"b"})"},
      {"condition", R"({"type":"has_tag","type":"has_tag","tag_id":"a"})", "duplicate field `type`",
       R"({"type":"has_tag","tag_id":"a"})"},
      {"condition", R"({"type":"all"})", "missing field `children`"},
      {"condition", R"({"type":"has_tag","tag_id":null})", "invalid type: null, expected a string"},
      {"condition", R"(["has_tag","t1"])", R"({"type":"has_tag","tag_id":"t1"})"},
      {"condition", "[]", "missing field `type`"},
      {"condition", R"(["has_tag","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"condition", R"(["all"])",
       "invalid length 0, expected struct variant ConditionNode::All with 1 element"},
      {"condition", R"({"type":"all","children":[{"type":3,"contact_id":"c1"}]})",
       R"({"type":"all","children":[{"type":"has_participant","contact_id":"c1"}]})"},
      {"condition", R"({"type":"all","children":[{"type":7}]})",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"condition", R"({"type":0,"children":[]})",
       "invalid type: integer `0`, expected variant identifier"},
      {"condition", R"({"type":"Any","children":[]})",
       "unknown variant `Any`, expected one of `all`, `any`, `has_tag`, `has_participant`, "
       "`title_contains`"},
      {"condition", "5",
       "invalid type: integer `5`, expected internally tagged enum ConditionNode"},
      {"condition", R"({"type":"any","children":5})",
       "invalid type: integer `5`, expected a sequence"},
      {"trigger", R"({"finalized":null})", R"("finalized")"},
      {"trigger", R"({"imported":null})", R"("imported")"},
      {"trigger", R"({"finalized":1})", "invalid type: integer `1`, expected unit"},
      {"trigger", "5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"trigger", R"("Finalized")",
       "unknown variant `Finalized`, expected one of `finalized`, `deleted`, `imported`, "
       "`finalize_failed`"},
      {"trigger", "{}", "expected value", "invalid value: map, expected map with a single key"},
      {"actions", R"([["run_prompt","p",null,null]])", run_prompt_alone},
      {"actions", R"([["run_prompt","p"]])",
       "invalid length 1, expected struct variant ActionStep::RunPrompt with 3 elements"},
      {"actions", R"([["push_integration","i9"]])",
       R"([{"type":"push_integration","integration_id":"i9"}])"},
      {"actions", R"([{"type":"run_prompt","prompt_id":"p","integration_id":"x"}])",
       run_prompt_alone},
      {"actions", R"([{"prompt_id":"p","write_to_dir":"/d","type":"run_prompt"}])",
       R"([{"type":"run_prompt","prompt_id":"p","send_to_integration":null,"write_to_dir":"/d"}])"},
      {"actions", R"([{"type":"push_integration"}])", "missing field `integration_id`"},
      {"actions", R"([{"type":"run_prompt"}])", "missing field `prompt_id`"},
      {"actions", "[]", "[]"},
      {"actions", "null", "invalid type: null, expected a sequence"},
      {"actions", "[5]", "invalid type: integer `5`, expected internally tagged enum ActionStep"},
      {"actions", R"([{"type":"Run_prompt"}])",
       "unknown variant `Run_prompt`, expected `run_prompt` or `push_integration`"},
      {"actions", R"([{"type":1}])", "invalid type: integer `1`, expected variant identifier"},
      {"created_at_unix_seconds", "1.5", "invalid type: floating point `1.5`, expected i64"},
  };
  for (const Case& c : cases) {
    const std::string text = workflow_text(c.part, c.input);
    auto from_text = deserialize_workflow(text);
    EXPECT_EQ(part_written(from_text, c.part), c.text) << text;
    auto value = json::parse_json(text);
    // Each input has to be well-formed JSON, even where the workflow reader refuses it. The
    // assertion ends the test here because the value is dereferenced next.
    ASSERT_TRUE(value) << text;
    auto from_value = workflow_from_value(*value);
    // An empty `value` falls back to `text`, so only the cases where the two routes differ spell
    // out both. For trigger 5 the text reader says "expected value", while the value reader names
    // the type it found.
    EXPECT_EQ(part_written(from_value, c.part), c.value.empty() ? c.text : c.value) << text;
    if (from_value) {
      EXPECT_EQ(from_value->id, "w1");
    } else {
      EXPECT_EQ(from_value.error().line, 0u) << text;
    }
  }
}

// Calls the readers for single parts directly, without a surrounding workflow, and holds them to
// the same messages as the table above.
TEST(WorkflowRecords, TheStandaloneReadersAgree) {
  EXPECT_EQ(condition_node_from_value(5).error().message,
            "invalid type: integer `5`, expected internally tagged enum ConditionNode");
  EXPECT_EQ(workflow_trigger_from_value(json::JsonValue::Object{}).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(workflow_trigger_from_value(5).error().message,
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(workflow_trigger_from_text("deleted"), WorkflowTrigger::Deleted);
  EXPECT_EQ(workflow_trigger_from_text("Deleted").error().message,
            "unknown variant `Deleted`, expected one of `finalized`, `deleted`, `imported`, "
            "`finalize_failed`");
  EXPECT_EQ(action_steps_from_value(nullptr).error().message,
            "invalid type: null, expected a sequence");
  // An array is an accepted form for a whole workflow too, so the empty one fails on its length, 0
  // of 7, and not on its type.
  EXPECT_EQ(deserialize_workflow("[]").error().message,
            "invalid length 0, expected struct Workflow with 7 elements");
  // Six of the seven members are present, so the message can only be about the last one.
  auto missing = json::parse_json(R"({"id":"","name":"n","enabled":true,"trigger":"finalized",
      "condition":{"type":"all","children":[]},"actions":[]})");
  EXPECT_EQ(workflow_from_value(*missing).error().message,
            "missing field `created_at_unix_seconds`");
}

// `depth` counts nodes with the leaf included: chain(1) is the bare tag, and chain(3) is an `all`
// holding an `all` holding the tag.
ConditionNode chain(std::size_t depth) {
  ConditionNode node = ConditionNode::has_tag("t");
  // Starts at 1 because the leaf is already the first level; a depth of 0 thus gives the same node
  // as 1.
  for (std::size_t level = 1; level < depth; ++level) node = ConditionNode::all({node});
  return node;
}

// Tests both sides of the limit, 32 and 33. It applies when reading from a value tree; the text
// reader for files takes deeper conditions, as the 127-level test shows with 62 nodes. The writer
// has no such limit at 33 either, since it produces the input here.
TEST(WorkflowRecords, ACommandsConditionIsAtMost32Deep) {
  for (std::size_t depth : {32u, 33u}) {
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    write_condition_node(w, chain(depth));
    auto value = json::parse_json(*std::move(w).finish());
    ASSERT_TRUE(value);
    auto node = condition_node_from_value(*value);
    // Wraps the same tree in a workflow, so the limit is seen to count from the condition's own
    // root and not from the workflow around it.
    auto workflow_value =
        json::parse_json(workflow_text("condition", json::write_json_compact(*value)));
    auto workflow = workflow_from_value(*workflow_value);
    if (depth == 32) {
      ASSERT_TRUE(node) << node.error().message;
      EXPECT_EQ(*node, chain(32));
      EXPECT_TRUE(workflow);
    } else {
      EXPECT_EQ(node.error().message, "condition nested deeper than 32 levels");
      EXPECT_EQ(workflow.error().message, "condition nested deeper than 32 levels");
    }
  }
}

// A failure deep inside a condition is reported at the end of the outermost condition, not at the
// node that caused it.
TEST(WorkflowRecords, FailuresInsideAConditionArePlacedPastIt) {
  const std::string condition =
      R"({"type":"all","children":[{"type":"any","children":[{"type":"has_tag"}]}]})";
  const std::string file =
      "{\n  \"workflows\": [\n    " + workflow_text("condition", condition) + "\n  ]\n}";
  auto read = deserialize_workflows_file(file);
  ASSERT_FALSE(read);
  const std::size_t line_start = file.find("    {");
  // One past the condition's last brace. Columns count from 1, so subtracting `line_start` gives
  // the column of that brace itself: 78 characters come before the condition and it is 74 long,
  // hence column 152.
  const std::size_t closing = file.find(condition) + condition.size();
  EXPECT_EQ(read.error().to_string(),
            "missing field `tag_id` at line 3 column " + std::to_string(closing - line_start));

  // An unknown variant is told where its name ends.
  const std::string outer = R"({"type":"Any","children":[]})";
  auto unknown = deserialize_condition_node(outer);
  // The closing quote of `"Any"` is the 13th character: the brace is 1, `"type"` takes 2 to 7, the
  // colon 8, and the name with its quotes 9 to 13.
  EXPECT_EQ(unknown.error().column, 13u);
}

// The leaf has no list of children, so a chain of n nodes adds n + (n - 1) levels to the three
// outer ones. 62 nodes make 3 + 62 + 61 = 126, which fits; 63 make 128, which does not. Each extra
// node adds two levels, so a chain cannot land on 127 exactly.
TEST(WorkflowRecords, TheFileNestsTo127Levels) {
  // The envelope, the list and the workflow are three levels; each node and
  // each list of children one more.
  auto file_with = [](std::size_t depth) {
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    write_condition_node(w, chain(depth));
    return "{\"workflows\":[" + workflow_text("condition", *std::move(w).finish()) + "]}";
  };
  EXPECT_TRUE(deserialize_workflows_file(file_with(62)));
  auto too_deep = deserialize_workflows_file(file_with(63));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

// Picks values that are easy to lose on the way: spaces around the name, an `all` with no
// children, and a prompt step with both optional members unset.
Workflow sample_workflow() {
  Workflow workflow;
  workflow.id = "0b7d5f7e-3f0b-4e5c-9a8e-5d6c7b8a9f01";
  workflow.name = " Plan ";
  workflow.enabled = true;
  workflow.trigger = WorkflowTrigger::Finalized;
  workflow.condition = ConditionNode::any(
      {ConditionNode::has_tag("t1"), ConditionNode::all(), ConditionNode::title_contains("plan")});
  workflow.actions = {RunPromptStep{"p1", std::nullopt, std::nullopt}, PushIntegrationStep{"i1"}};
  workflow.created_at_unix_seconds = 1'700'000'000;
  return workflow;
}

// The literal fixes the layout of the file: two-space indentation, members in a set order, unset
// optionals as null, an empty list as `[]` on one line, and no newline after the last brace.
TEST(WorkflowRecords, TheFileIsWrittenPrettyAndReadsBackEqual) {
  WorkflowsFile file{1, {sample_workflow()}};
  const std::string text = serialize_workflows_file(file);
  EXPECT_EQ(text, R"({
  "schema_version": 1,
  "workflows": [
    {
      "id": "0b7d5f7e-3f0b-4e5c-9a8e-5d6c7b8a9f01",
      "name": " Plan ",
      "enabled": true,
      "trigger": "finalized",
      "condition": {
        "type": "any",
        "children": [
          {
            "type": "has_tag",
            "tag_id": "t1"
          },
          {
            "type": "all",
            "children": []
          },
          {
            "type": "title_contains",
            "needle": "plan"
          }
        ]
      },
      "actions": [
        {
          "type": "run_prompt",
          "prompt_id": "p1",
          "send_to_integration": null,
          "write_to_dir": null
        },
        {
          "type": "push_integration",
          "integration_id": "i1"
        }
      ],
      "created_at_unix_seconds": 1700000000
    }
  ]
})");
  EXPECT_EQ(deserialize_workflows_file(text), file);
  EXPECT_EQ(deserialize_workflow(serialize_workflow(file.workflows[0])), file.workflows[0]);
  EXPECT_EQ(serialize_workflow_list({}), "[]");

  // Goes through all four triggers, so each one's written name has to map back to the same
  // enumerator.
  for (WorkflowTrigger trigger : {WorkflowTrigger::Finalized, WorkflowTrigger::Deleted,
                                  WorkflowTrigger::Imported, WorkflowTrigger::FinalizeFailed}) {
    Workflow workflow = sample_workflow();
    workflow.trigger = trigger;
    EXPECT_EQ(deserialize_workflow(serialize_workflow(workflow))->trigger, trigger);
  }

  // Both members of the envelope may be absent, and the result then equals a default-constructed
  // file. A version other than 1 is read and kept as it stands, not refused.
  auto empty = deserialize_workflows_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WorkflowsFile{});
  EXPECT_EQ(deserialize_workflows_file(R"({"schema_version":7})")->schema_version, 7u);
}

// Complements the sample workflow: the prompt step has both optional members set, the time is
// negative to show that it is signed, and `session_title` stays unset.
QueuedRun sample_run() {
  QueuedRun run;
  run.run_id = "r1";
  run.workflow_id = "w1";
  run.workflow_name = "Plan";
  run.session_id = "s1";
  run.tag_ids = {"t1"};
  run.trigger = WorkflowTrigger::FinalizeFailed;
  run.actions = {RunPromptStep{"p1", "i1", "/out"}};
  run.attempts = 2;
  run.created_at_unix_seconds = -5;
  return run;
}

TEST(WorkflowRecords, QueuedRunsAndStepsReadByTheRecordRules) {
  // `member` must bring its own leading comma, since it is pasted right before the closing brace.
  // The base text lacks `attempts` and `session_title`; only the first of these is required.
  auto with = [](std::string_view member) {
    return std::string(R"({"run_id":"r","workflow_id":"w","workflow_name":"n","session_id":"s",)") +
           R"("tag_ids":[],"trigger":"deleted","actions":[],"created_at_unix_seconds":0)" +
           std::string(member) + "}";
  };
  struct Case {
    std::string input;
    std::string result;
  };
  // `attempts` has to fit 32 unsigned bits, so 4294967295 reads and one more fails. In an object
  // the title may be left out, but in an array it needs a null to hold its place: without it the
  // tag list `[]` lands in the fifth slot, where a string is wanted.
  const Case cases[] = {
      {with(R"(,"attempts":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"(,"attempts":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"(,"attempts":4294967295)"), "ok"},
      {with(R"(,"attempts":0,"session_title":null)"), "ok"},
      {R"({"run_id":"r","workflow_id":"w","workflow_name":"n","session_id":"s","trigger":"deleted",)"
       R"("actions":[],"attempts":0,"created_at_unix_seconds":0})",
       "missing field `tag_ids`"},
      {R"(["r","w","n","s",[],"deleted",[],0,0])", "invalid type: sequence, expected a string"},
      {R"(["r","w","n","s",null,[],"deleted",[],0])",
       "invalid length 9, expected struct QueuedRun with 10 elements"},
      {R"(["r","w","n","s",null,[],"deleted",[],0,0])", "ok"},
  };
  for (const Case& c : cases) {
    auto run = deserialize_queued_run(c.input);
    EXPECT_EQ(run ? std::string("ok") : run.error().message, c.result) << c.input;
  }
  auto untitled = deserialize_queued_run(with(R"(,"attempts":4294967295)"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->session_title, std::nullopt);
  EXPECT_EQ(untitled->attempts, 4294967295u);
  // Passes the single run as a pointer and a count. The title was absent in the input, yet it is
  // written out as an explicit null.
  EXPECT_NE(serialize_queued_run_list({&*untitled, 1}).find(R"("session_title":null)"),
            std::string::npos);

  EXPECT_EQ(
      deserialize_step_record(R"({"label":"a","status":"ok","duration_ms":1.5})").error().message,
      "invalid type: floating point `1.5`, expected u64");
  // A step record can be read from an array as well, with its members in declaration order.
  EXPECT_EQ(deserialize_step_record(R"(["a","ok",0])"), (StepRecord{"a", "ok", 0}));

  QueueFile queue{1, {sample_run()}};
  const std::string text = serialize_queue_file(queue);
  EXPECT_EQ(text, R"({
  "schema_version": 1,
  "runs": [
    {
      "run_id": "r1",
      "workflow_id": "w1",
      "workflow_name": "Plan",
      "session_id": "s1",
      "session_title": null,
      "tag_ids": [
        "t1"
      ],
      "trigger": "finalize_failed",
      "actions": [
        {
          "type": "run_prompt",
          "prompt_id": "p1",
          "send_to_integration": "i1",
          "write_to_dir": "/out"
        }
      ],
      "attempts": 2,
      "created_at_unix_seconds": -5
    }
  ]
})");
  EXPECT_EQ(deserialize_queue_file(text), queue);
}

// A history holds one compact record per line. The reader returns the records it can read, in
// order, and passes over the other lines without failing as a whole.
TEST(WorkflowRecords, HistoryLinesSkipWhatDoesNotRead) {
  WorkflowRunRecord run;
  run.run_id = "r1";
  run.at_unix_seconds = 1'700'000'000;
  run.workflow_id = "w1";
  run.workflow_name = "Plan";
  run.session_id = "s1";
  run.trigger = WorkflowTrigger::Finalized;
  run.status = "ok";
  const std::string line = serialize_workflow_run_record(run);
  EXPECT_EQ(
      line,
      R"({"run_id":"r1","at_unix_seconds":1700000000,"workflow_id":"w1","workflow_name":"Plan",)"
      R"("session_id":"s1","session_title":null,"trigger":"finalized","status":"ok","steps":[]})"
      "\n");
  // Drops the trailing newline so that the line can be damaged or joined with others below.
  std::string bare = line.substr(0, line.size() - 1);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = bare;
    // `from` must occur in the line: otherwise find() gives npos and replace() throws. Only the
    // first occurrence is changed, and `bare` itself stays intact.
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  WorkflowRunRecord second = run;
  second.run_id = "r2";
  second.steps = {{"Run prompt", "ok", 12}};
  const std::string second_line = serialize_workflow_run_record(second);

  // Nine lines, of which two are read: the third, despite its carriage return, and the last,
  // despite having no newline. Between them come two records run together, a record cut off after
  // 40 characters, a fractional time, a negative step duration and a miscased trigger. One bad
  // step is enough to drop its whole record.
  const std::string history =
      "\n   \n" + bare + "\r\n" + bare + bare + "\n" + bare.substr(0, 40) + "\n" +
      with("1700000000", "1.5") + "\n" +
      with("\"steps\":[]", R"("steps":[{"label":"a","status":"ok","duration_ms":-1}])") + "\n" +
      with("\"finalized\"", "\"Finalized\"") + "\n" + second_line.substr(0, second_line.size() - 1);
  const std::vector<WorkflowRunRecord> read = read_workflow_run_records(history);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], run);
  EXPECT_EQ(read[1], second);

  std::string error = "first line\nsecond ";
  while (error.size() < 300) error += "x";
  const std::string status = step_error_status(error);
  // The newline becomes a space and the message is cut to 200 characters, not counting the "error:
  // " prefix. The opening words take 18 of them, which leaves 182 of the x's.
  EXPECT_EQ(status, "error: first line second " + std::string(200 - 18, 'x'));
  // The cut counts characters, not bytes: 7 bytes of prefix, 2 for the umlaut in UTF-8 and 199 for
  // the b's, 208 in all.
  EXPECT_EQ(step_error_status("ä" + std::string(300, 'b')).size(), 7u + 2u + 199u);
  WorkflowRunRecord failed = run;
  failed.steps = {{"Push", status, 3}};
  const std::string failed_line = serialize_workflow_run_record(failed);
  // The first newline has to be the final character; one inside the record would split it into two
  // lines that the reader skips.
  EXPECT_EQ(failed_line.find('\n'), failed_line.size() - 1);
  EXPECT_EQ(read_workflow_run_records(failed_line).at(0), failed);
}

// An empty `step_label` is still written, so the receiver gets the same seven keys even when no
// step is named.
TEST(WorkflowRecords, TheProgressPayloadHoldsSevenMembersInOrder) {
  EXPECT_EQ(serialize_workflow_run_progress({"r1", "Plan", "s1", 2, 2, "", "partial"}),
            R"({"run_id":"r1","workflow_name":"Plan","session_id":"s1","step_index":2,)"
            R"("step_count":2,"step_label":"","status":"partial"})");
}

}  // namespace
}  // namespace tamsu::records
