/*
 * Runs the assistant's commands by name with JSON arguments and checks what comes out on every
 * side: the command's answer, the events the shell collects, the files in the session folder and
 * the requests the provider server received. A call goes through the dispatcher to a command row,
 * which finds its services among the states set-up put into the shell. Events and requests add up
 * over a whole test, so later checks either expect running totals or subtract a count taken
 * beforehand. The repair generators and the workflow's analysis are instead taken straight from
 * the shell, without a command.
 */
#include "tamsu/app/assistant/assistant_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/assistant/questions.hpp"
#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/assistant/testing/word_count_model.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/workflows/engine.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using assistant::testing::AssistantProfile;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;

// GoogleTest builds a new fixture object for each test, so the shell, its events and the server's
// request log start afresh every time. The members below are built in the order they are declared
// and destroyed in reverse.
class AssistantCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ordinary answers are set first; a test that needs another reply queues it for the chat
    // path, or changes the latency or the stream pieces, before its call.
    AssistantProfile::answer_summaries(fake_);
    profile_.select_local_server(fake_);
    shell_.states().manage(profile_.shared_state());
    shell_.states().manage(vault_);
    shell_.states().manage(make_ai_jobs(shell_));
    auto services = std::make_shared<AssistantServices>();
    // A function, not a stored result: the provider is looked up when a command asks, so a test
    // can call select_none() after set-up and the next command sees it.
    services->resolution = [this] { return profile_.context().resolution; };
    services->runtime = &*runtime_;
    shell_.states().manage(services);
    ASSERT_TRUE(runtime_);
  }
  // Stops the runtime while the shell, profile and server it may be working with are still alive,
  // waiting at most five seconds. The outcome is dropped because the test has already made its
  // checks.
  void TearDown() override {
    if (runtime_) (void)runtime_->shutdown(std::chrono::seconds(5));
  }

  // The answer comes back whether the command resolved or was refused; tests read `resolved` first
  // and then `text`, which holds JSON in both cases. The default "{}" suits commands that take no
  // arguments.
  CommandAnswer call(std::string_view name, const std::string& args = "{}") {
    return call_command(dispatcher_, name, args);
  }
  // Payloads in the order they were emitted, so an index tells the first announcement from the
  // second. Empty when no event had that name.
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : shell_.events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  // Names of all events in emission order, for checks on how different events follow each other
  // and that no extra one slipped in.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& event : shell_.events()) out.push_back(event.name);
    return out;
  }

  FakeProviderServer fake_;
  AssistantProfile profile_;
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  InMemoryShell shell_;
  std::expected<runtime::Runtime, runtime::RuntimeError> runtime_ =
      runtime::Runtime::create(runtime::RuntimeOptions{});
  // Keeps the address of shell_, so it is declared after it and goes away before it.
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, assistant_command_rows()}};
};

TEST_F(AssistantCommands, ARegenerationHoldsOtherJobsOffAndAnnouncesItsJobTwice) {
  const fs::path folder = profile_.session("tamsu-1");
  profile_.session("tamsu-2");
  // Each reply takes 400 ms, which keeps the regeneration running long enough for the list and the
  // two refused calls below to be made while it is in progress.
  fake_.set_latency(std::chrono::milliseconds(400));
  CommandAnswer regenerated;
  std::thread regenerating(
      [&] { regenerated = call("summary_regenerate", R"({"sessionId":"tamsu-1"})"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until the job is listed. Without this the calls below could get in before the thread had
  // started, and be admitted instead of refused. The five-second limit turns a job that never
  // shows up into failed checks rather than a hang.
  while (call("ai_jobs_list").text == "[]" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const CommandAnswer listed = call("ai_jobs_list");
  // While it runs: chapters of another session and a second regeneration
  // are refused.
  const CommandAnswer chapters =
      call("extract_session_chapters", R"({"req":{"session_id":"tamsu-2"}})");
  // The same session and the same kind of job: a repeat is turned away just like work on another
  // session, not queued behind the first or merged with it.
  const CommandAnswer again = call("summary_regenerate", R"({"sessionId":"tamsu-1"})");
  // Joined before the first check. `regenerated` is written by the thread and may be read only
  // after this, and a failing ASSERT returns from the test, where destroying a thread that is
  // still joinable would end the whole process.
  regenerating.join();

  EXPECT_NE(listed.text.find(R"("session_id":"tamsu-1","kind":"summary")"), std::string::npos)
      << listed.text;
  for (const CommandAnswer* busy : {&chapters, &again}) {
    EXPECT_FALSE(busy->resolved);
    EXPECT_NE(busy->text.find("AiJobBusy"), std::string::npos) << busy->text;
    EXPECT_NE(busy->text.find("Another AI task is still running. Wait for it to finish."),
              std::string::npos);
  }
  ASSERT_TRUE(regenerated.resolved) << regenerated.text;
  EXPECT_NE(regenerated.text.find(R"("tldr":"We agreed to ship on Friday.")"), std::string::npos);
  EXPECT_EQ(AssistantProfile::head(folder / "summary.json"), "TSS1");
  EXPECT_NE(AssistantProfile::read(folder / "summary.md"), "<missing>");
  // The slot is free once the command has answered; a job left behind here would block all later
  // ones.
  EXPECT_EQ(call("ai_jobs_list").text, "[]");

  // The job with, then without it, the library told in between.
  const std::vector<std::string> names = event_names();
  // Compares the complete list, so it also shows that the two refused calls and the ai_jobs_list
  // polls emitted nothing.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ai-jobs:changed", "library:changed", "ai-jobs:changed"}));
  const std::vector<std::string> jobs = events_named("ai-jobs:changed");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[0].find(R"("session_id":"tamsu-1")"), std::string::npos);
  EXPECT_EQ(jobs[1], "[]");
  EXPECT_EQ(events_named("library:changed"),
            (std::vector<std::string>{R"({"kind":"updated","session_id":"tamsu-1"})"}));
}

// A cut holds the session lifecycle lock from its busy test to its end,
// here while it replaces the transcript: a summary or chapters asked for
// meanwhile wait for it and are made of what it left, never of the part it
// removed.
TEST_F(AssistantCommands, ASummaryOrChaptersAskedForDuringACutAreMadeOfWhatItLeft) {
  const struct {
    const char* id;
    const char* command;
    const char* args;
  } cases[] = {{"tamsu-1", "summary_regenerate", R"({"sessionId":"tamsu-1"})"},
               {"tamsu-2", "extract_session_chapters", R"({"req":{"session_id":"tamsu-2"}})"}};
  // Both cases share one server, whose log keeps the first case's requests; asked_before marks
  // where the second case's own requests begin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path folder = profile_.session(c.id);
    const std::size_t asked_before = fake_.server().requests_for(kChatPath).size();
    CommandAnswer answer;
    // Declared outside the block below so that it outlives the lock: the join has to come after
    // the lock is released, or the job would wait for the lock while this thread waited for the
    // job.
    std::thread asking;
    {
      auto cutting = recording::lock_session_lifecycle();
      asking = std::thread([&] { answer = call(c.command, c.args); });
      // The job appears in the list before it gets the lifecycle lock, so a non-empty list means
      // the command has been admitted and is on its way to the lock this thread holds.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (call("ai_jobs_list").text == "[]" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Long enough for a job that did not wait to send its request.
      for (int i = 0; i < 500 && fake_.server().requests_for(kChatPath).size() == asked_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      AssistantProfile::write(folder / "transcript.md",
                              "[00:00:05] Dana: Let us start with the release.\n");
    }
    asking.join();
    ASSERT_TRUE(answer.resolved) << answer.text;
    const auto asked = fake_.server().requests_for(kChatPath);
    // Makes sure there is something to check: with no new request the loop below would pass
    // without looking at a single body.
    ASSERT_GT(asked.size(), asked_before);
    for (std::size_t i = asked_before; i < asked.size(); ++i) {
      EXPECT_NE(asked[i].body.find("Let us start with the release."), std::string::npos);
      EXPECT_EQ(asked[i].body.find("We ship on Friday."), std::string::npos)
          << "made of the part the cut removed";
    }
  }
}

// What a session repair rebuilds with: the stored summary and chapters,
// from the settings' provider and the default prompt.
TEST_F(AssistantCommands, TheRepairGeneratorsStoreTheSummaryAndChapters) {
  const fs::path folder = profile_.session("tamsu-1");
  // Takes only the shell: the generators find the provider and the stores through the states
  // managed there, as the command rows do.
  RepairGenerators generators = repair_generators(shell_);
  auto summary = generators.summary("tamsu-1");
  ASSERT_TRUE(summary) << fmt_app_error(summary.error());
  EXPECT_EQ(AssistantProfile::head(folder / "summary.json"), "TSS1");
  auto chapters = generators.chapters("tamsu-1");
  ASSERT_TRUE(chapters) << fmt_app_error(chapters.error());
  EXPECT_NE(AssistantProfile::read(folder / "chapters.json"), "<missing>");
  // A session that was never created gives an error, not an empty success.
  EXPECT_FALSE(generators.summary("tamsu-gone"));
}

TEST_F(AssistantCommands, AFailedJobLeavesTheListAndTheNextIsAdmitted) {
  // No transcript.md at all in this session. The summary treats that as a failure, while chapters
  // further down treat the same session as one with nothing to do.
  profile_.session("tamsu-1", assistant::testing::with_transcript(std::nullopt));
  CommandAnswer failed = call("summary_regenerate", R"({"sessionId":"tamsu-1"})");
  EXPECT_EQ(message_of(failed),
            "config: session tamsu-1: no transcript.md \u2014 run transcribe + dedup first");
  EXPECT_EQ(call("ai_jobs_list").text, "[]");
  // Two announcements even for a failed job, one with the job listed and one after it left. The
  // library is not told, since nothing was stored.
  EXPECT_EQ(events_named("ai-jobs:changed").size(), 2u);
  EXPECT_TRUE(events_named("library:changed").empty());

  // With no provider selected the chapters command still resolves: the empty transcript is noticed
  // before a provider is needed.
  profile_.select_none();
  CommandAnswer skipped = call("extract_session_chapters", R"({"req":{"session_id":"tamsu-1"}})");
  ASSERT_TRUE(skipped.resolved) << skipped.text;
  EXPECT_EQ(skipped.text, R"({"chapters":[],"skipped":true,"reason":"transcript is empty"})");
  // The running total: two from the failed summary and two from the skipped chapters, so a skipped
  // job is announced like any other.
  EXPECT_EQ(events_named("ai-jobs:changed").size(), 4u);
  // A skipped run stores nothing, so loading afterwards answers null, the same as for a session
  // whose chapters were never asked for.
  EXPECT_EQ(call("load_session_chapters", R"({"sessionId":"tamsu-1"})").text, "null");
  // A session id that contains path parts is refused by the id check itself, not reported as a
  // missing session.
  EXPECT_EQ(message_of(call("summary_load", R"({"sessionId":"../elsewhere"})")),
            "config: invalid session id: ../elsewhere");
}

// A server that answers a failure with 200 and an error object: the
// regeneration fails at once with the server's words in the sentence the
// window shows, and leaves the list.
TEST_F(AssistantCommands, ARegenerationRefusedInASuccessfulReplyShowsTheServersMessage) {
  const fs::path folder = profile_.session("tamsu-1");
  const std::size_t asked_before = fake_.server().requests_for(kChatPath).size();
  // Queued for the chat path, this reply is used for the next request there in place of the
  // ordinary summary.
  fake_.server().enqueue(std::string(kChatPath),
                         {.status = 200, .body = R"({"error":{"message":"No model is loaded."}})"});
  CommandAnswer failed = call("summary_regenerate", R"({"sessionId":"tamsu-1"})");
  ASSERT_FALSE(failed.resolved);
  // The message keeps the full request path, while the friendly sentence checked below shortens it
  // to "completions"; both end with the server's own words.
  EXPECT_EQ(message_of(failed),
            "config: summarize: emit_summary failed: the provider returned an error (HTTP 200 "
            "from /v1/chat/completions) \u2014 No model is loaded.");
  auto record = json::parse_json(failed.text);
  ASSERT_TRUE(record) << failed.text;
  // `friendly` is a separate member of the error record, next to the message. Only its ending is
  // compared, so the words that lead into it may differ.
  const std::string* friendly = record->find("friendly")->as_string();
  ASSERT_NE(friendly, nullptr) << failed.text;
  EXPECT_TRUE(
      friendly->ends_with("the provider returned an error (HTTP 200 from completions) "
                          "\u2014 No model is loaded."))
      << *friendly;
  // Asked once: a refusal is not read as a reply that missed the schema.
  EXPECT_EQ(fake_.server().requests_for(kChatPath).size(), asked_before + 1);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), "<missing>");
  EXPECT_EQ(call("ai_jobs_list").text, "[]");
}

// A reply that is not the summary's JSON, before and after the re-ask:
// the summary stored before stays whole, and the window is told what
// happened in a sentence, the reader's words kept in the message.
TEST_F(AssistantCommands, ARegenerationWhoseRepliesNeverFitKeepsTheSummaryAndSaysWhy) {
  const fs::path folder = profile_.session("tamsu-1");
  // A real summary has to exist first; otherwise "unchanged" would only compare two missing files.
  ASSERT_TRUE(call("summary_regenerate", R"({"sessionId":"tamsu-1"})").resolved);
  const std::string stored = AssistantProfile::read(folder / "summary.json");
  const std::string markdown = AssistantProfile::read(folder / "summary.md");
  const std::size_t asked_before = fake_.server().requests_for(kChatPath).size();
  // The content is wrong in two ways: the fence makes it invalid JSON, and the object inside holds
  // nothing but a tldr. The error expected below comes from the first, the JSON parse.
  const std::string fenced = "```json\n{\"tldr\":\"Half\"}\n```";  // a code fence around the object
  // Two bad replies, one for the first ask and one for the re-ask. With a single one queued, the
  // second ask would not meet a bad reply from this test. The reply body itself is valid JSON,
  // with the fenced text as a string at choices[0].message.content.
  for (int i = 0; i < 2; ++i) {
    json::JsonValue::Object message{{"role", "assistant"}, {"content", fenced}};
    json::JsonValue::Object choice{{"message", json::JsonValue(std::move(message))}};
    json::JsonValue::Object answer{{"choices", json::JsonValue::List{json::JsonValue(choice)}}};
    fake_.server().enqueue(std::string(kChatPath),
                           {.status = 200, .body = json::write_json_compact(answer)});
  }
  CommandAnswer failed = call("summary_regenerate", R"({"sessionId":"tamsu-1"})");
  ASSERT_FALSE(failed.resolved);
  // Only the start is fixed; what follows is the JSON reader's own description of the error.
  EXPECT_TRUE(message_of(failed).starts_with(
      "config: summarize: could not parse provider response: content json: "))
      << message_of(failed);
  auto record = json::parse_json(failed.text);
  ASSERT_TRUE(record) << failed.text;
  const std::string* friendly = record->find("friendly")->as_string();
  ASSERT_NE(friendly, nullptr) << failed.text;
  EXPECT_EQ(*friendly,
            "The AI model's answer couldn't be read as a summary, even when it was asked a "
            "second time. Try again, or choose another model in Settings \u2192 Providers.");
  const auto requests = fake_.server().requests_for(kChatPath);
  // Exactly two asks, so the command gives up after one re-ask. The second request's body tells
  // the model that its first reply did not fit.
  ASSERT_EQ(requests.size(), asked_before + 2);
  EXPECT_NE(requests.back().body.find("did not fit the schema"), std::string::npos);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.json"), stored);
  EXPECT_EQ(AssistantProfile::read(folder / "summary.md"), markdown);
}

// Raw string literals keep the backslash and n as two characters, so "# Mine\n" is a JSON escape
// both in the arguments sent and in the answer searched. Before any summary is stored, loading
// answers null.
TEST_F(AssistantCommands, AnEditIsLoadedBackAndAnnounced) {
  profile_.session("tamsu-1");
  EXPECT_EQ(call("summary_load", R"({"sessionId":"tamsu-1"})").text, "null");
  ASSERT_TRUE(
      call("summary_save_edit", R"({"sessionId":"tamsu-1","markdown":"# Mine\n"})").resolved);
  const CommandAnswer loaded = call("summary_load", R"({"sessionId":"tamsu-1"})");
  ASSERT_TRUE(loaded.resolved) << loaded.text;
  EXPECT_NE(loaded.text.find(R"("markdown":"# Mine\n","user_edited":true)"), std::string::npos)
      << loaded.text;
  EXPECT_NE(loaded.text.find(R"("provider":"user")"), std::string::npos);
  // One announcement for the save; neither of the two loads adds another.
  EXPECT_EQ(events_named("library:changed"),
            (std::vector<std::string>{R"({"kind":"updated","session_id":"tamsu-1"})"}));
}

TEST_F(AssistantCommands, PromptsAndAnalysesThroughTheirRows) {
  const CommandAnswer listed = call("list_prompts");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_TRUE(listed.text.starts_with(R"([{"id":"builtin:tamsu","name":"Tamsu Summarizer",)"));
  // A null id asks for a new prompt. The name is trimmed, " Risks " to "Risks", and the output
  // goes in as {"sectioned":null} but comes back as the plain string "sectioned".
  const CommandAnswer saved = call(
      "save_prompt",
      R"({"req":{"id":null,"name":" Risks ","directive_md":"List risks.","output":{"sectioned":null}}})");
  ASSERT_TRUE(saved.resolved) << saved.text;
  EXPECT_NE(saved.text.find(R"("name":"Risks","output":"sectioned","directive_md":"List risks.")"),
            std::string::npos)
      << saved.text;
  // This request lacks members the one above had, so it is turned away while its arguments are
  // being read and no prompt is saved.
  EXPECT_NE(message_of(call("save_prompt", R"({"req":{"name":"x","directive_md":"d"}})"))
                .find("invalid args `req`"),
            std::string::npos);
  EXPECT_EQ(message_of(call("delete_prompt", R"({"id":"builtin:pm"})")),
            "config: built-in prompts cannot be deleted");
  EXPECT_EQ(call("set_default_summary_prompt", R"({"id":"builtin:pm"})").text, "null");
  EXPECT_NE(call("reset_prompt", R"({"id":"builtin:otter"})").text.find("Chaptered Meeting Notes"),
            std::string::npos);

  profile_.session("tamsu-1");
  const CommandAnswer ran =
      call("run_analysis", R"({"req":{"session_id":"tamsu-1","prompt_id":"builtin:pm"}})");
  ASSERT_TRUE(ran.resolved) << ran.text;
  EXPECT_TRUE(ran.text.starts_with(
      R"({"prompt_id":"builtin:pm","prompt_name":"Project Manager coaching","markdown":")"))
      << ran.text;
  // Loading gives back the very text the run answered with, so a window can treat both answers
  // alike. Results are kept per session and prompt, which is why the next id, never run here,
  // answers null.
  EXPECT_EQ(call("analysis_load", R"({"sessionId":"tamsu-1","promptId":"builtin:pm"})").text,
            ran.text);
  EXPECT_EQ(call("analysis_load", R"({"sessionId":"tamsu-1","promptId":"adhoc"})").text, "null");
  // Two kinds of refusal: this request can be read but names neither a prompt nor a directive,
  // while the next one has no session_id and fails as it is read.
  EXPECT_EQ(message_of(call("run_analysis", R"({"req":{"session_id":"tamsu-1"}})")),
            "config: provide a prompt_id or a non-empty directive");
  EXPECT_NE(message_of(call("run_analysis", R"({"req":{"prompt_id":"builtin:pm"}})"))
                .find("missing field `session_id`"),
            std::string::npos);
}

// The question and chat rows, with a search model of word counts.
class QuestionCommands : public AssistantCommands {
 protected:
  // Runs the base set-up first for the states and the provider all commands share, then adds the
  // model slot the question rows search with.
  void SetUp() override {
    AssistantCommands::SetUp();
    shell_.states().manage(
        std::make_shared<assistant::EmbeddingModelSlot>(assistant::testing::word_count_model));
  }
  // Messages from all channels in order, each as the raw JSON text that was sent, so a streamed
  // string still has its quotes.
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    for (const auto& m : shell_.channel_messages()) out.push_back(m.message);
    return out;
  }
};

TEST_F(QuestionCommands, RequestsAreCheckedBeforeAnyWork) {
  profile_.session("tamsu-1");
  // In turn: no query, a provider name that does not exist, and a negative time. Each is refused
  // while `req` is being read, before a channel message or a request goes out.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"qa_ask_stream", R"({"onToken":"__CHANNEL__:1","req":{}})"},
      {"qa_ask_stream", R"({"onToken":"__CHANNEL__:1","req":{"query":"a","provider":"nope"}})"},
      {"live_chat_send_stream",
       R"({"onToken":"__CHANNEL__:1","req":{"session_id":"tamsu-1","user_text":"hi","tail_end_ms":-1}})"},
  };
  for (const auto& [name, args] : refused) {
    const CommandAnswer answer = call(name, args);
    EXPECT_FALSE(answer.resolved) << args;
    EXPECT_NE(answer.text.find("invalid args `req`"), std::string::npos) << answer.text;
  }
  // Looks at requests on every path, not just the chat path.
  EXPECT_TRUE(fake_.server().requests().empty());
  EXPECT_TRUE(pieces().empty());
}

TEST_F(QuestionCommands, AnAnswerStreamsAndResolvesWithItsCitations) {
  profile_.session("tamsu-1");
  // The pieces joined, "On " and "Friday.", must equal the answer in the final reply, so the
  // stream and the resolved value cannot drift apart.
  fake_.set_stream_pieces({"On ", "Friday."});
  const CommandAnswer asked =
      call("qa_ask_stream", R"({"onToken":"__CHANNEL__:4","req":{"query":" When do we ship? "}})");
  ASSERT_TRUE(asked.resolved) << asked.text;
  EXPECT_EQ(pieces(), (std::vector<std::string>{R"("On ")", R"("Friday.")"}));
  // The members in their documented order.
  const auto in_order = [](const std::string& text, const std::vector<std::string>& keys) {
    std::size_t at = 0;
    for (const std::string& key : keys) {
      at = text.find("\"" + key + "\":", at);
      if (at == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(
      in_order(asked.text, {"query", "answer", "citations", "session_id", "session_title",
                            "created_at_unix_seconds", "chunk_index", "start_ms", "excerpt",
                            "score", "indexed_sessions", "total_chunks", "unreadable_sessions"}))
      << asked.text;
  auto reply = json::parse_json(asked.text);
  ASSERT_TRUE(reply && reply->as_object()) << asked.text;
  // The reply carries the trimmed question, not the text as it was typed with spaces around it.
  EXPECT_EQ(*reply->find("query")->as_string(), "When do we ship?");
  EXPECT_EQ(*reply->find("answer")->as_string(), "On Friday.");
  const auto& citations = *reply->find("citations")->as_list();
  ASSERT_FALSE(citations.empty());
  EXPECT_EQ(*citations[0].find("session_title")->as_string(), "Weekly sync");

  // Without a content key the session's chat does not load.
  sealfile::sealing_state().clear_sealing_keys();
  const CommandAnswer locked = call("live_chat_load", R"({"sessionId":"tamsu-1"})");
  EXPECT_FALSE(locked.resolved);
  EXPECT_NE(locked.text.find("VaultLocked"), std::string::npos) << locked.text;
}

// A question builds and replaces the sessions' search index files: asked
// while the profile moves, it would write them into the folder left
// behind. It is refused before it reads or writes anything.
TEST_F(QuestionCommands, AQuestionWhileTheProfileMovesIsRefusedAndIndexesNothing) {
  const fs::path folder = profile_.session("tamsu-1");
  // Relative names of everything below the session folder, directories included. Sorted because
  // the iterator's order is unspecified and two listings could otherwise differ with nothing
  // changed. Names only: the contents are not compared.
  const auto files_in = [&folder] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files_in();
  // Closed only after the session has been created and listed, so the question is the first thing
  // to meet the closed gate.
  auto closed = common::profile_writer_gate().close();
  ASSERT_TRUE(closed) << closed.error();
  const CommandAnswer asked =
      call("qa_ask_stream", R"({"onToken":"__CHANNEL__:4","req":{"query":"When do we ship?"}})");
  EXPECT_FALSE(asked.resolved);
  EXPECT_EQ(message_of(asked), fmt::format("config: {}", common::WriterGate::kClosedText));
  EXPECT_EQ(files_in(), before);
  EXPECT_TRUE(fake_.server().requests().empty());
}

// The window tells where each track's lines in the tail end; the stored
// chat gives them back, so a window opened again resumes each track.
TEST_F(QuestionCommands, AChatTurnKeepsWhereEachTrackWasGiven) {
  profile_.session("tamsu-1");
  fake_.set_stream_pieces({"Yes."});
  const CommandAnswer sent =
      call("live_chat_send_stream",
           R"({"onToken":"__CHANNEL__:2","req":{"session_id":"tamsu-1","user_text":"Agreed?",)"
           R"("transcript_tail":"Others: Friday.","tail_end_ms":9000,"mic_end_ms":6000,)"
           R"("system_end_ms":9000}})");
  ASSERT_TRUE(sent.resolved) << sent.text;
  const CommandAnswer loaded = call("live_chat_load", R"({"sessionId":"tamsu-1"})");
  ASSERT_TRUE(loaded.resolved) << loaded.text;
  auto chat = json::parse_json(loaded.text);
  ASSERT_TRUE(chat && chat->as_object()) << loaded.text;
  EXPECT_EQ(chat->find("transcript_cursor_ms")->as_u64(), 9000u);
  ASSERT_NE(chat->find("mic_cursor_ms"), nullptr) << loaded.text;
  EXPECT_EQ(chat->find("mic_cursor_ms")->as_u64(), 6000u);
  EXPECT_EQ(chat->find("system_cursor_ms")->as_u64(), 9000u);
}

// A workflow's prompt step runs the analysis the run_analysis row runs and
// writes its Markdown, exactly, into the folder under the run's name.
TEST_F(AssistantCommands, AWorkflowPromptStepWritesTheAnalysisIntoItsFolder) {
  profile_.session("tamsu-17");
  const std::filesystem::path out = profile_.root() / "notes-out";
  std::filesystem::create_directories(out);
  // 2026-01-05T10:00:00Z
  common::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767607200))};
  workflows::StepServices services;
  services.clock = &clock;
  // Adapts the analysis to the step's signature. The app error becomes plain text here, and that
  // text is what ends up in the step's status when the analysis refuses.
  services.analyze =
      [analysis = prompt_analysis(shell_)](
          std::string_view session_id,
          std::string_view prompt_id) -> std::expected<records::AnalysisResult, std::string> {
    auto result = analysis(session_id, prompt_id);
    if (!result) return std::unexpected(fmt_app_error(result.error()));
    return std::move(*result);
  };
  // Approves every folder, so the approval check never decides the outcome in this test.
  services.folder_approved = [](std::string_view) { return true; };
  // Each character of the title that is not kept becomes one dash, with no merging: ": " gives two
  // and " / " three. It goes by character, not by byte: é, a space, ☕ and a space give four
  // dashes, though they take seven bytes in UTF-8. With no title that part is left out along with
  // its dash. The colon in builtin:pm turns into a dash too.
  const struct {
    std::optional<std::string> title;
    std::string file;
  } cases[] = {
      {"Q3: Plan / Review", "2026-01-05-Q3--Plan---Review-tamsu-17-builtin-pm.md"},
      {"Caf\u00e9 \u2615 talk", "2026-01-05-Caf----talk-tamsu-17-builtin-pm.md"},
      {std::nullopt, "2026-01-05-tamsu-17-builtin-pm.md"},
  };
  for (const auto& c : cases) {
    records::QueuedRun run;
    run.run_id = "run-1";
    run.session_id = "tamsu-17";
    run.session_title = c.title;
    run.actions = {records::RunPromptStep{"builtin:pm", std::nullopt, out.string()}};
    auto record = workflows::run_workflow_steps(run, services, {});
    ASSERT_EQ(record.status, "ok") << record.steps[0].status;
    const std::filesystem::path written = out / c.file;
    std::ifstream in(written, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Loaded after each run, so the file is compared with the analysis as that run left it in the
    // store.
    auto stored = call("analysis_load", R"({"sessionId":"tamsu-17","promptId":"builtin:pm"})");
    auto markdown = json::parse_json(stored.text);
    ASSERT_TRUE(markdown && markdown->find("markdown")) << stored.text;
    EXPECT_EQ(text.str(), *markdown->find("markdown")->as_string()) << c.file;
    // The word struct is needed because stat is also the name of the function called below. The
    // mask 0777 drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    struct stat info {};
    ASSERT_EQ(::stat(written.c_str(), &info), 0) << c.file;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // A prompt deleted after the run was queued: the analysis's own refusal.
  records::QueuedRun gone;
  gone.run_id = "run-2";
  gone.session_id = "tamsu-17";
  gone.actions = {records::RunPromptStep{"custom:gone", std::nullopt, out.string()}};
  // The run still returns a record instead of failing outright: its status is "error" and the
  // reason stands in the step's own status.
  auto record = workflows::run_workflow_steps(gone, services, {});
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.steps[0].status.find("unknown prompt: custom:gone"), std::string::npos)
      << record.steps[0].status;
}

}  // namespace
}  // namespace tamsu::app
