/*
 * Calls the workflow commands through a dispatcher, against a profile folder on disk, a vault and
 * an in-memory shell, and checks both the JSON replies and what is stored. The fixture shares its
 * state objects with the shell, so a vault closed or a pick remembered by a test is what the
 * commands then see. Saving a workflow is the usual entry: its output folders are checked against
 * the picks, and the approvals go into the vault, where later steps look them up. Further tests go
 * past the commands to the step services, the queue and the engine, with a local HTTP server as
 * receiver.
 */
#include "tamsu/app/workflows/workflows_commands.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/workflows/workflow_engine.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/integrations/integrations.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// SetUp creates the vault with this text and relock_and_reopen unlocks it with the same one.
constexpr std::string_view kWorkflowVaultPassphrase = "correct horse battery staple";

// The arguments are pasted in without escaping, so id and name must hold no quote or backslash,
// and actions must already be a JSON array. An empty id asks for a new workflow, any other must
// name a stored one. The creation time is fixed at 5 so that a test can tell whether the reply
// took it over.
std::string workflow_upsert_args(std::string_view id, std::string_view name,
                                 std::string_view actions, std::string_view trigger = "finalized") {
  return std::string(R"({"req":{"id":")") + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","enabled":true,"trigger":")" + std::string(trigger) +
         R"(","condition":{"type":"all","children":[]},"actions":)" + std::string(actions) +
         R"(,"created_at_unix_seconds":5}})";
}

// One run_prompt step that writes into the folder. The path goes in unescaped as well.
std::string write_to_args(const fs::path& folder) {
  return R"([{"type":"run_prompt","prompt_id":"p","write_to_dir":")" + folder.string() + R"("}])";
}

class WorkflowCommands : public ::testing::Test {
 protected:
  // The shell is given the same shared objects that the fixture keeps. This must happen before the
  // first call.
  void SetUp() override {
    shell_.states().manage(state_);
    shell_.states().manage(vault_);
    shell_.states().manage(picks_);
    auto lifecycle = vault_->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile_.root(), *vault_, kWorkflowVaultPassphrase));
  }
  // The default is an empty object rather than empty text, because call_command answers with an
  // error for arguments that do not parse as JSON.
  CommandAnswer call(std::string_view name, const std::string& args = "{}") {
    return call_command(dispatcher_, name, args);
  }
  fs::path file() const { return profile_.root() / "workflows.json"; }
  // Read in binary, so that two results compare byte for byte. A file that cannot be opened gives
  // an empty string.
  std::string bytes() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Reads the vault's decrypted keys, not workflows.json. If the keys cannot be read, the list is
  // empty too, so an empty result alone does not tell the two cases apart.
  std::vector<std::string> approvals() const {
    auto dirs = vault_->read_keys(
        [](const records::DecryptedKeys& keys) { return keys.workflow_output_dirs; });
    return dirs.value_or(std::vector<std::string>{});
  }
  // The id of the workflow a reply holds.
  static std::string id_of(const CommandAnswer& answer) {
    // A refusal's text may be no JSON, hold no id, or hold one that is not a string; each of these
    // gives an empty string.
    auto value = json::parse_json(answer.text);
    if (!value || !value->find("id") || !value->find("id")->as_string()) return "";
    return *value->find("id")->as_string();
  }
  // Closes and unlocks under one lifecycle guard. A failed ASSERT_TRUE in here returns from this
  // helper only, and the calling test goes on.
  void relock_and_reopen() {
    auto lifecycle = vault_->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, profile_.root(), *vault_, kWorkflowVaultPassphrase));
  }

  // The order of these members matters: state_ is built from profile_'s root, and dispatcher_
  // takes the address of shell_, so each must come after what it uses.
  sealfile::testing::SealedProfile profile_;
  std::shared_ptr<profile::AppState> state_ = profile::app_state_new(profile_.root());
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  std::shared_ptr<DialogPicks> picks_ = std::make_shared<DialogPicks>();
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, workflow_command_rows()}};
};

// Takes one workflow through its life: an empty list, a save, the list again, refusals that change
// nothing, and the delete.
TEST_F(WorkflowCommands, ListSaveAndDelete) {
  EXPECT_EQ(call("workflows_list").text, "[]");
  const std::string push = R"([{"type":"push_integration","integration_id":"i1"}])";
  CommandAnswer saved = call("workflow_upsert", workflow_upsert_args("", " Plan ", push));
  ASSERT_TRUE(saved.resolved) << saved.text;
  const std::string id = id_of(saved);
  // The request carried an empty id, so the command made this one. The length check also fails if
  // id_of found none.
  EXPECT_EQ(id.size(), 36u);
  // The 5 from the request must not come back: a new workflow does not take its creation time from
  // the caller.
  EXPECT_EQ(saved.text.find(R"("created_at_unix_seconds":5)"), std::string::npos);
  // Compared as text, so saving and listing must write the same fields in the same order.
  EXPECT_EQ(call("workflows_list").text, "[" + saved.text + "]");

  struct Case {
    std::string command;
    std::string args;
    std::string message;
  };
  // Each row must be refused with exactly its message. A name of three blanks counts as no name,
  // and a run_prompt step that is fine under the default trigger is refused under "deleted".
  const Case cases[] = {
      {"workflow_upsert", workflow_upsert_args("nope", "x", push),
       "config: no such workflow: nope"},
      {"workflow_upsert", workflow_upsert_args("", "   ", push), "config: workflow needs a name"},
      {"workflow_upsert", workflow_upsert_args("", "x", "[]"),
       "config: workflow needs at least one action"},
      {"workflow_upsert",
       workflow_upsert_args("", "x", R"([{"type":"run_prompt","prompt_id":"p"}])", "deleted"),
       "config: Run-prompt steps need a transcript — only available on the \"Recording "
       "finalized\" trigger"},
      {"workflow_delete", R"({"id":"nope"})", "config: no such workflow: nope"},
  };
  // Taken after the one good save, so it holds that workflow. The refused calls must leave it as
  // it is.
  const std::string before = bytes();
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(call(c.command, c.args)), c.message) << c.args;
  }
  EXPECT_EQ(bytes(), before);

  // The argument is read whole before anything else.
  CommandAnswer missing = call(
      "workflow_upsert",
      R"({"req":{"id":"","name":"n","enabled":true,"trigger":"finalized","condition":{"type":"all","children":[]},"actions":[]}})");
  // The request lacks the creation time and also has an empty action list. That the missing field
  // is reported, not the missing action, shows that decoding comes ahead of the workflow's own
  // checks.
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("missing field `created_at_unix_seconds`"), std::string::npos)
      << missing.text;
  EXPECT_NE(missing.text.find("`req`"), std::string::npos) << missing.text;

  EXPECT_EQ(call("workflow_delete", R"({"id":")" + id + R"("})").text, "null");
  EXPECT_EQ(call("workflows_list").text, "[]");
}

// Saving needs the open vault and stops at the lock, while listing does not ask for it and gets as
// far as the broken text.
TEST_F(WorkflowCommands, ALockedVaultRefusesBeforeTheFileIsRead) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // commands run.
  std::ofstream(file()) << "{ broken";
  {
    // The braces release the lifecycle guard before the calls below, so that no command could wait
    // for a lock its own thread holds.
    auto lifecycle = vault_->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_);
  }
  const std::string push = R"([{"type":"push_integration","integration_id":"i1"}])";
  EXPECT_EQ(message_of(call("workflow_upsert", workflow_upsert_args("", "x", push))),
            "vault is locked");
  EXPECT_NE(message_of(call("workflows_list")).find("parse workflows.json: "), std::string::npos);
}

// Follows one pick through a refusal, a failed save, a good save, later updates and a reopened
// vault. Both folders exist from the start, so existence is not what decides.
TEST_F(WorkflowCommands, OutputFoldersNeedTheirPick) {
  const fs::path out = profile_.root() / "out";
  const fs::path other = profile_.root() / "other";
  fs::create_directories(out);
  fs::create_directories(other);
  const std::string not_chosen = "config: the folder was not chosen in the folder picker";

  // Ahead of the name's refusal, and nothing stored.
  EXPECT_EQ(message_of(call("workflow_upsert", workflow_upsert_args("", "  ", write_to_args(out)))),
            not_chosen);
  EXPECT_FALSE(fs::exists(file()));

  // The save looks for the pick under this same key.
  picks_->remember("workflow-output", out);
  // A failed save keeps the pick.
  fs::create_directory(file());
  // A directory stands where workflows.json belongs, so this save fails although the folder was
  // picked.
  EXPECT_FALSE(
      call("workflow_upsert", workflow_upsert_args("", "Out", write_to_args(out))).resolved);
  // Only the obstacle is removed. No new pick is made, so the next save succeeds on the one
  // remembered above.
  fs::remove(file());
  CommandAnswer saved =
      call("workflow_upsert", workflow_upsert_args("", "Out", write_to_args(out)));
  ASSERT_TRUE(saved.resolved) << saved.text;
  // Approvals hold the canonical path, so the expected value is resolved in the same way before
  // comparing.
  EXPECT_EQ(approvals(), std::vector<std::string>{fs::canonical(out).string()});

  // The pick is used up: the same folder again needs none, another one a
  // new pick.
  const std::string id = id_of(saved);
  // The id makes this an update of a workflow that already names the folder, which is then kept
  // without a pick.
  EXPECT_TRUE(
      call("workflow_upsert", workflow_upsert_args(id, "Out", write_to_args(out))).resolved);
  // This folder is neither on the stored workflow nor picked, so the same update is refused.
  EXPECT_EQ(
      message_of(call("workflow_upsert", workflow_upsert_args(id, "Out", write_to_args(other)))),
      not_chosen);

  // What is read after this must have been stored with the vault, not just held in memory.
  relock_and_reopen();
  EXPECT_EQ(approvals(), std::vector<std::string>{fs::canonical(out).string()});
}

// workflows.json is plain: a folder typed into it needs no pick to be kept,
// but it is never approved, so no step may write there.
TEST_F(WorkflowCommands, AFolderTypedIntoTheFileIsNotApproved) {
  const fs::path typed = profile_.root() / "typed";
  fs::create_directories(typed);
  // Saved straight to disk, past the command, as an edit by hand would be: no pick is checked on
  // this way.
  records::Workflow workflow;
  workflow.id = "hand-made";
  workflow.name = "Hand made";
  workflow.actions = {records::RunPromptStep{"p", std::nullopt, typed.string()}};
  ASSERT_TRUE(workflows::save_workflows(profile_.root(), {1, {workflow}}));
  // The stored workflow already names the folder, so the save goes through, yet it must add no
  // approval.
  EXPECT_TRUE(
      call("workflow_upsert", workflow_upsert_args("hand-made", "Kept", write_to_args(typed)))
          .resolved);
  EXPECT_TRUE(approvals().empty());
  auto approved = vault_->read_keys([&](const records::DecryptedKeys& keys) {
    return workflows::output_folder_approved(keys, typed.string());
  });
  // The result wraps a bool. Comparing it with false also fails if the keys could not be read, so
  // this proves a real "no".
  EXPECT_EQ(approved, false);

  // Picked again in the folder picker, as the run's failure asks, it is
  // approved by the next save, and the pick is used up.
  picks_->remember("workflow-output", typed);
  EXPECT_TRUE(
      call("workflow_upsert", workflow_upsert_args("hand-made", "Kept", write_to_args(typed)))
          .resolved);
  EXPECT_EQ(approvals(), std::vector<std::string>{fs::canonical(typed).string()});
  // The save consumed the pick; from here on the approval in the vault is what counts.
  EXPECT_FALSE(picks_->check("workflow-output", typed.string()));
}

TEST_F(WorkflowCommands, HistoryAndQueueRows) {
  EXPECT_EQ(call("workflow_history_read", R"({"limit":10,"skip":0})").text, "[]");
  EXPECT_EQ(call("workflow_queue_state").text, "[]");
  // One record more than the largest page. With only 500 records, a read without a cap would
  // return 500 as well and the test would show nothing.
  for (int i = 0; i < 501; ++i) {
    records::WorkflowRunRecord record;
    record.run_id = "r" + std::to_string(i);
    record.session_id = "gone-session";
    record.session_title = "never stored";
    record.status = "ok";
    ASSERT_TRUE(workflows::append_workflow_history(profile_.root(), record));
  }
  auto page = json::parse_json(call("workflow_history_read", R"({"limit":10000,"skip":0})").text);
  ASSERT_TRUE(page && page->as_list());
  // 10000 were asked for and 500 come back: a limit that is too large is cut down, not refused.
  EXPECT_EQ(page->as_list()->size(), 500u);
  const std::string newest = call("workflow_history_read", R"({"limit":1,"skip":0})").text;
  // The newest comes first, so of r0 to r500 the page holds r500. The title put into the record
  // comes back as null, and fields the loop left alone show their defaults.
  EXPECT_EQ(newest, R"([{"run_id":"r500","at_unix_seconds":0,"workflow_id":"","workflow_name":"",)"
                    R"("session_id":"gone-session","session_title":null,"trigger":"finalized",)"
                    R"("status":"ok","steps":[]}])");
  // Zero is a valid limit and gives an empty page.
  EXPECT_EQ(call("workflow_history_read", R"({"limit":0,"skip":0})").text, "[]");
  // skip has no default, so leaving it out is an error that names it.
  CommandAnswer no_skip = call("workflow_history_read", R"({"limit":10})");
  EXPECT_FALSE(no_skip.resolved);
  EXPECT_NE(no_skip.text.find("skip"), std::string::npos) << no_skip.text;

  // The queue's rows, and a damaged queue set aside with its notice.
  std::ofstream(profile_.root() / "workflow_queue.json") << "not json";
  // A damaged file reads as an empty queue instead of failing the command; the event checked below
  // reports it.
  EXPECT_EQ(call("workflow_queue_state").text, "[]");
  bool noticed = false;
  for (const auto& event : shell_.events()) {
    // Comparing the position with 0 ties the match to the start of the payload, and the text stops
    // where the file name begins to vary.
    noticed |= event.name == "workflow:queue-damaged" &&
               event.payload.find(R"({"file":"workflow_queue.json.corrupt-)") == 0;
  }
  EXPECT_TRUE(noticed);
  records::Workflow workflow;
  workflow.id = "w";
  workflow.name = "W";
  workflow.actions = {records::PushIntegrationStep{"i1"}};
  ASSERT_TRUE(workflows::save_workflows(profile_.root(), {1, {workflow}}));
  workflows::SessionSnapshot facts;
  facts.session_id = "tamsu-1";
  // No engine has been started here, so the queued run stays in place for the checks below.
  dispatch_workflows(shell_, records::WorkflowTrigger::Finalized, facts);
  auto rows = json::parse_json(call("workflow_queue_state").text);
  ASSERT_TRUE(rows && rows->as_list() && rows->as_list()->size() == 1u);
  const json::JsonValue& row = rows->as_list()->front();
  // The snapshot gave just a session id, so the title is null, there are no tags and nothing has
  // been attempted yet.
  EXPECT_EQ(row.find("session_title")->is_null(), true);
  EXPECT_EQ(row.find("tag_ids")->as_list()->size(), 0u);
  EXPECT_EQ(*row.find("attempts")->as_u64(), 0u);
}

// Checks the folder when a step runs, where the tests above check it when a workflow is saved.
TEST_F(WorkflowCommands, StepsWriteOnlyIntoFoldersTheUserPicked) {
  const fs::path out = profile_.root() / "out";
  const fs::path typed = profile_.root() / "typed";
  fs::create_directories(out);
  fs::create_directories(typed);
  picks_->remember("workflow-output", out);
  ASSERT_TRUE(
      call("workflow_upsert", workflow_upsert_args("", "Out", write_to_args(out))).resolved);
  // Made while the vault is open, but the approvals are looked up at each question: the same
  // object reports the lock further down.
  workflows::StepServices services = workflow_step_services(shell_);
  EXPECT_EQ(services.folder_approved(out.string()), true);
  EXPECT_EQ(services.folder_approved(typed.string()), false);

  // The vault locked while the step's model was asked: the folder the user
  // picked can no longer be looked up, and the step says why rather than
  // asking for a pick the user made.
  services.analyze = [this](
                         std::string_view,
                         std::string_view) -> std::expected<records::AnalysisResult, std::string> {
    // Replaces the model and closes the vault before it answers, which puts the lock between the
    // save's approval and the write.
    auto lifecycle = vault_->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_);
    // A good result, so the error recorded below comes from the folder lookup and not from the
    // analysis.
    return records::AnalysisResult{"p", "P", "# Notes\n", 0};
  };
  // Built by hand and passed straight to run_workflow_steps, so neither queue nor engine takes
  // part.
  records::QueuedRun run;
  run.run_id = "r";
  run.session_id = "tamsu-1";
  run.actions = {records::RunPromptStep{"p", std::nullopt, out.string()}};
  const records::WorkflowRunRecord record = workflows::run_workflow_steps(run, services, {});
  ASSERT_EQ(record.steps.size(), 1u);
  EXPECT_EQ(record.steps[0].status, "error: vault is locked");
  // The folder is checked before anything is written, so no partial file may be left either.
  EXPECT_TRUE(fs::is_empty(out));
  const auto locked = services.folder_approved(out.string());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "vault is locked");
}

// A destination that refuses by echoing what it was sent: the step's text,
// which the workflow history keeps in the clear, names the refusal without
// the receiver's words.
TEST_F(WorkflowCommands, ARefusalEchoingTheDocumentLeavesItOutOfTheStepsText) {
  http::testing::TestServer receiver({.tls = false});
  receiver.route("/hook", [](const http::testing::RecordedRequest& request) {
    // The whole request comes back as the reply, so an error that quoted the reply would contain
    // the document.
    return http::testing::Reply{.status = 400, .body = request.body};
  });
  records::UpsertIntegration destination;
  destination.name = "Hook";
  destination.webhook_url = receiver.url("/hook");
  auto saved = integrations::upsert_integration(profile_.root(), *vault_, destination);
  ASSERT_TRUE(saved) << saved.error().text;
  const workflows::StepServices services = workflow_step_services(shell_);
  auto posted =
      services.post("tamsu-1", saved->id, R"({"analysis":"Layoffs in March"})", "r:0", "r");
  ASSERT_FALSE(posted);
  // Exact equality: a single echoed word would fail the test.
  EXPECT_EQ(posted.error(), "webhook returned 400 Bad Request");
  // The refusal came from the receiver itself, and it was not tried a second time.
  ASSERT_EQ(receiver.requests_for("/hook").size(), 1u);
}

// A send to a destination whose answer comes once the exit has begun ends
// its run: the run is recorded and leaves the queue, so the next start
// posts nothing again (it was left queued, and the receiver got it twice).
TEST_F(WorkflowCommands, ASendAnsweredAfterTheExitIsNotPostedAgainAtTheNextStart) {
  using namespace std::chrono_literals;
  http::testing::TestServer receiver({.tls = false});
  std::mutex gate;
  // The handler needs this mutex to answer, so the test decides when the reply goes out.
  std::unique_lock held(gate);
  std::atomic<bool> reached{false};
  receiver.route("/hook", [&](const http::testing::RecordedRequest&) {
    // Set before the handler waits, so the test learns that the request has arrived while its
    // answer is still held back.
    reached = true;
    std::lock_guard wait(gate);
    return http::testing::Reply{.status = 200};
  });
  records::UpsertIntegration destination;
  destination.name = "Hook";
  destination.webhook_url = receiver.url("/hook");
  auto saved = integrations::upsert_integration(profile_.root(), *vault_, destination);
  ASSERT_TRUE(saved) << saved.error().text;

  records::QueuedRun run;
  run.run_id = "r";
  run.workflow_id = "w";
  run.workflow_name = "W";
  run.session_id = "tamsu-1";
  run.trigger = records::WorkflowTrigger::Deleted;
  run.actions = {records::PushIntegrationStep{saved->id}};
  const workflows::QueueContext queue = workflow_queue_context(shell_, profile_.root());
  records::QueueFile file;
  file.runs = {run};
  // The run is on disk before any engine exists, so the first start finds it as work left in the
  // queue.
  ASSERT_TRUE(workflows::save_workflow_queue(queue, file));

  // Shared by both starts, so that they differ only in what the queue holds.
  const auto start = [&](runtime::Runtime& runtime) {
    auto engine = start_workflow_engine(shell_, runtime);
    engine->wake();
    return engine;
  };
  auto first = std::make_unique<runtime::Runtime>(std::move(*runtime::Runtime::create({})));
  auto engine = start(*first);
  // The exit must begin with the send under way, so the test waits for the request before it stops
  // the engine.
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return reached.load(); }, 10s));
  // This order is the case under test: stop, then release the answer, then shut down. Unlocking
  // first could let the reply arrive before the exit.
  engine->stop();
  held.unlock();
  first->shutdown(5s);
  auto left = workflows::load_workflow_queue(queue);
  ASSERT_TRUE(left);
  // Read together with the history below: the run left the queue because it ended with a record,
  // not because it was dropped.
  EXPECT_TRUE(left->runs.empty());
  auto history = workflows::read_workflow_history(profile_.root(), 10, 0);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "ok");

  auto second = std::make_unique<runtime::Runtime>(std::move(*runtime::Runtime::create({})));
  engine = start(*second);
  // That nothing happens cannot be polled for, so a fixed pause gives a second post time to show
  // itself.
  std::this_thread::sleep_for(300ms);
  engine->stop();
  second->shutdown(5s);
  // The same receiver served both starts, so this counts the posts of both.
  EXPECT_EQ(receiver.requests_for("/hook").size(), 1u);
}

}  // namespace
}  // namespace tamsu::app
