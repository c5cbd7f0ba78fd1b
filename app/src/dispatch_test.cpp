/*
 * Runs commands through a real dispatcher on an in-memory shell and checks the answers, the log
 * and what the handlers saw. The fixture joins echoing test rows with the shell's own rows;
 * handlers note what they read in a shared list, and asynchronous work waits in a queue that is
 * run by hand on the test's thread. A probe catches the answer of a call, so a test can tell a
 * resolved, a rejected and a still unanswered call apart. The last tests cover the responder and
 * the state registry on their own.
 */
#include <deque>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tamsu/app/command_args.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// A row names the states it needs as strings, while its handler fetches them by type. state_name
// joins the two, so it has to equal the string in the rows.
struct TestAppState {
  static constexpr std::string_view state_name = "AppState";
  int calls = 0;
};
// The fixture never registers this type, which is what makes delete_voiceprint fail: that row
// names both AppState and VaultState.
struct TestVaultState {
  static constexpr std::string_view state_name = "VaultState";
};

// A default-made answer reads as a rejection with an empty text. call_with falls back to it when
// no answer came, after it has already failed the test.
struct ProbeAnswer {
  bool resolved = false;
  std::string text;
};

// Collects the one answer of a call.
struct Probe {
  // The optional stays empty until one of the callbacks runs. It is held through a shared pointer
  // because a queued task may keep the responder for longer than the probe lives.
  std::shared_ptr<std::optional<ProbeAnswer>> answer =
      std::make_shared<std::optional<ProbeAnswer>>();

  // Both callbacks capture a copy of the shared pointer and not the probe itself, so they stay
  // valid wherever the responder is moved.
  Responder responder() {
    auto a = answer;
    return Responder(
        [a](JsonText t) {
          *a = ProbeAnswer{true, std::move(t.text)};
        },
        [a](JsonText t) {
          *a = ProbeAnswer{false, std::move(t.text)};
        });
  }
};

// A text that does not parse fails the test without stopping it, and the caller goes on with a
// default value. The fatal ASSERT macros cannot be used here, since they need a function that
// returns void.
json::JsonValue parse_reply(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::JsonValue();
}

// Commands shaped like real rows, with handlers that echo what they read.
std::vector<CommandDef> test_rows(std::vector<std::string>* seen) {
  // The handlers keep the bare pointer to the list, so the list has to outlive any dispatcher
  // built from these rows.
  std::vector<CommandDef> rows;
  rows.push_back({"read_session",
                  CommandMode::Sync,
                  {{"sessionId", ArgType::Text}},
                  {"AppState"},
                  false,
                  [seen](CommandContext& ctx) -> CommandResult {
                    seen->push_back(ctx.text("sessionId"));
                    // This changes the registered object itself and not a copy;
                    // ArgumentsReachTheHandler reads the count back through the shell's registry.
                    ctx.state<TestAppState>()->calls++;
                    return to_json_text(json::JsonValue(ctx.text("sessionId")));
                  }});
  rows.push_back({"set_mic_muted",
                  CommandMode::Sync,
                  {{"muted", ArgType::Bool}},
                  {},
                  false,
                  [seen](CommandContext& ctx) -> CommandResult {
                    seen->push_back(ctx.boolean("muted") ? "muted" : "unmuted");
                    return JsonText{"null"};
                  }});
  rows.push_back({"summary_regenerate",
                  CommandMode::Sync,
                  {{"sessionId", ArgType::Text}, {"promptId", ArgType::OptionalText}},
                  {},
                  false,
                  [seen](CommandContext& ctx) -> CommandResult {
                    // The pointer is null both when the key is absent and when its value is null,
                    // so the handler cannot tell these two apart.
                    const std::string* prompt = ctx.optional_text("promptId");
                    seen->push_back(prompt ? *prompt : "<none>");
                    return JsonText{"null"};
                  }});
  rows.push_back({"session_apply_tag_suggestions",
                  CommandMode::Sync,
                  {{"sessionId", ArgType::Text},
                   {"tagIds", ArgType::TextList},
                   {"dismissTagIds", ArgType::TextList}},
                  {"AppState"},
                  false,
                  [seen](CommandContext& ctx) -> CommandResult {
                    seen->push_back(fmt::format("{}:{}", ctx.texts("tagIds").size(),
                                                ctx.texts("dismissTagIds").size()));
                    return JsonText{"null"};
                  }});
  // This handler notes nothing because the tests send the row only bad cutMs values, which are
  // refused before a handler runs. The same goes for switch_recording_mic with its sourceId and
  // for delete_voiceprint with its missing state.
  rows.push_back({"split_session_at",
                  CommandMode::Sync,
                  {{"sessionId", ArgType::Text}, {"cutMs", ArgType::U64}},
                  {},
                  false,
                  [](CommandContext&) -> CommandResult { return JsonText{"null"}; }});
  rows.push_back({"switch_recording_mic",
                  CommandMode::Sync,
                  {{"sourceId", ArgType::U32}},
                  {},
                  false,
                  [](CommandContext&) -> CommandResult { return JsonText{"null"}; }});
  rows.push_back({"qa_ask_stream",
                  CommandMode::Sync,
                  {{"query", ArgType::Text}, {"onToken", ArgType::Channel}},
                  {},
                  false,
                  [](CommandContext& ctx) -> CommandResult {
                    // The partial text goes out while the handler still runs, so it precedes the
                    // answer returned below. A failed send ends the command with the send error's
                    // message as its failure.
                    if (auto sent = ctx.channel("onToken").send(JsonText{R"j("partial")j"});
                        !sent) {
                      return std::unexpected(CommandFailure(sent.error().message));
                    }
                    return JsonText{R"j("done")j"};
                  }});
  rows.push_back(
      {"diarize_session",
       CommandMode::Sync,
       {{"sessionId", ArgType::Text}, {"track", ArgType::OptionalRecord, &kDiarizeTrackArg}},
       {},
       false,
       [seen](CommandContext& ctx) -> CommandResult {
         // A null pointer means that no track was given. Otherwise the enum's value is the index
         // into the name table, so the order of the names has to follow the order of the
         // enumerators.
         const DiarizeTrack* track = ctx.optional_record<DiarizeTrack>("track");
         seen->push_back(track ? std::string(kDiarizeTrackNames[static_cast<std::size_t>(*track)])
                               : "<all>");
         return JsonText{"null"};
       }});
  rows.push_back({"delete_voiceprint",
                  CommandMode::Sync,
                  {{"id", ArgType::Text}},
                  {"AppState", "VaultState"},
                  false,
                  [](CommandContext&) -> CommandResult { return JsonText{"null"}; }});
  rows.push_back(
      {"lock_vault", CommandMode::Sync, {}, {}, true, [](CommandContext&) -> CommandResult {
         // A failure made from a plain string is answered as a JSON string, while the AppError in
         // the next row is answered as a record with code, friendly, kind and message.
         return std::unexpected(std::string("vault busy"));
       }});
  rows.push_back(
      {"vault_status", CommandMode::Sync, {}, {}, false, [](CommandContext&) -> CommandResult {
         return std::unexpected(AppError::vault_locked());
       }});
  // The exception leaves the handler, and the dispatcher has to turn it into a rejection. Its
  // text, boom, is expected in the log but not in the answer.
  rows.push_back({"throws", CommandMode::Sync, {}, {}, false, [](CommandContext&) -> CommandResult {
                    throw std::runtime_error("boom");
                  }});
  // The one asynchronous test row: its work goes through the spawn function of the config, so
  // nothing is answered until the queued task runs.
  rows.push_back({"start_recording",
                  CommandMode::Async,
                  {{"req", ArgType::Json}},
                  {},
                  false,
                  [seen](CommandContext&) -> CommandResult {
                    seen->push_back("started");
                    return JsonText{"null"};
                  }});
  return rows;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    shell.states().manage(std::make_shared<TestAppState>());
    DispatcherConfig config;
    config.shell = &shell;
    // The task is parked here in place of being run on another thread. That keeps the tests
    // deterministic and lets them look at a call between its dispatch and its answer.
    config.spawn = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
    config.commands = test_rows(&seen);
    for (CommandDef& row : shell_command_rows()) config.commands.push_back(std::move(row));
    // The dispatcher takes a finished config, which exists only at the end of this constructor.
    // The optional allows the member to be declared before that.
    dispatcher.emplace(std::move(config));
  }

  // Goes through invoke and not invoke_handler, so that a name the dispatcher does not know is
  // answered too. Running the queue until it is empty makes asynchronous commands look synchronous
  // to the caller.
  ProbeAnswer call_with(std::string name, Payload payload) {
    Probe probe;
    invoke(*dispatcher, InvokeCall{std::move(name), std::move(payload), "main", probe.responder()});
    while (!queued.empty()) {
      // The task is taken off the queue before it runs, so it may queue further tasks and the loop
      // will still reach them in order.
      auto task = std::move(queued.front());
      queued.pop_front();
      task();
    }
    EXPECT_TRUE(probe.answer->has_value());
    return probe.answer->value_or(ProbeAnswer{});
  }

  ProbeAnswer call(std::string name, std::string_view json_payload) {
    return call_with(std::move(name), Payload(parse_reply(json_payload)));
  }

  // Members are destroyed in reverse order, so the dispatcher goes first, before the list, the
  // queue and the shell that its handlers and config point to. Keep it last.
  InMemoryShell shell;
  std::deque<std::function<void()>> queued;
  std::vector<std::string> seen;
  std::optional<Dispatcher> dispatcher;
};

// The rejection is the bare message. The test turns it into a JSON string before comparing, since
// that is the form in which the answer arrives.
struct ErrorCase {
  std::string name;
  std::optional<std::string> payload;  // nullopt: a raw byte body
  std::string rejection;
};

// Arguments are checked in the order in which the row declares them, and the first error is the
// answer: with sessionId 5, tagIds 3 and no dismissTagIds, only sessionId is reported. Numbers
// fail in two ways. A whole number out of range is an invalid value, such as -1 for a u64 or
// 4294967296, one above the largest u32, while 1.5 is an invalid type. A payload that is an array
// counts as one without the key, whereas a byte body has a text of its own. Names are
// case-sensitive.
TEST_F(DispatchTest, ArgumentAndNameErrorsHaveExactTextsAndNeverRunTheHandler) {
  const std::vector<ErrorCase> cases = {
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"Read_Session", R"j({"sessionId":"a"})j", "Command Read_Session not found"},
      {"read_session", "{}",
       "invalid args `sessionId` for command `read_session`: command read_session missing required "
       "key sessionId"},
      {"set_mic_muted", R"j({"muted":"yes"})j",
       "invalid args `muted` for command `set_mic_muted`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"read_session", std::nullopt,
       "invalid args `sessionId` for command `read_session`: command read_session expected a value "
       "for key "
       "sessionId but the IPC call used a bytes payload"},
      {"qa_ask_stream", R"j({"query":"q","onToken":"__CHANNEL__:x1"})j",
       "invalid args `onToken` for command `qa_ask_stream`: invalid channel value "
       "`__CHANNEL__:x1`, expected a "
       "string in the `__CHANNEL__:ID` format"},
      {"qa_ask_stream", R"j({"query":"q","onToken":7})j",
       "invalid args `onToken` for command `qa_ask_stream`: invalid channel value `7`, expected a "
       "string in the "
       "`__CHANNEL__:ID` format"},
      {"read_session", R"j(["a"])j",
       "invalid args `sessionId` for command `read_session`: command read_session missing required "
       "key sessionId"},
      {"session_apply_tag_suggestions", R"j({"sessionId":5,"tagIds":3})j",
       "invalid args `sessionId` for command `session_apply_tag_suggestions`: invalid type: "
       "integer `5`, expected a "
       "string"},
      {"session_apply_tag_suggestions", R"j({"sessionId":"s","tagIds":["a",1]})j",
       "invalid args `tagIds` for command `session_apply_tag_suggestions`: invalid type: integer "
       "`1`, expected a "
       "string"},
      {"split_session_at", R"j({"sessionId":"s","cutMs":-1})j",
       "invalid args `cutMs` for command `split_session_at`: invalid value: integer `-1`, expected "
       "u64"},
      {"split_session_at", R"j({"sessionId":"s","cutMs":1.5})j",
       "invalid args `cutMs` for command `split_session_at`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"switch_recording_mic", R"j({"sourceId":4294967296})j",
       "invalid args `sourceId` for command `switch_recording_mic`: invalid value: integer "
       "`4294967296`, expected "
       "u32"},
      {"diarize_session", R"j({"sessionId":"s","track":"Mic"})j",
       "invalid args `track` for command `diarize_session`: unknown variant `Mic`, expected one of "
       "`others`, `mic`, "
       "`both`"},
      {"delete_voiceprint", R"j({"id":"v"})j",
       "state not managed for field `VaultState` on command `delete_voiceprint`. Register the "
       "state object at "
       "start-up before using this command"},
      {"start_recording", "{}",
       "invalid args `req` for command `start_recording`: command start_recording missing required "
       "key req"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.value_or("<bytes>"));
    Payload payload = c.payload ? Payload(parse_reply(*c.payload)) : Payload(Bytes{1, 2, 3});
    ProbeAnswer answer = call_with(c.name, std::move(payload));
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, json_string_text(c.rejection).text);
  }
  // Checked once for the whole table: the fixture is shared by the cases, so a single entry here
  // would mean that one of the refused calls had still reached a recording handler.
  EXPECT_TRUE(seen.empty());
}

// The second call is the counter-check: it names a known command, so the number of lines about
// unknown commands has to stay at one.
TEST_F(DispatchTest, AnUnknownNameIsLoggedAsTheInterfacesFault) {
  log::Capture capture;
  call("no_such_command", "{}");
  call("read_session", R"j({"sessionId":"s-1"})j");
  EXPECT_EQ(capture.count("command not found: no_such_command"), 1);
  EXPECT_EQ(capture.count_containing("command not found"), 1);
}

// The handlers append in call order, so the list at the end is compared entry by entry with the
// calls above it. An entry too many or too few fails just as a wrong value does.
TEST_F(DispatchTest, ArgumentsReachTheHandler) {
  // The payload has a key that the row does not declare; it is ignored and does not make the call
  // fail.
  EXPECT_EQ(call("read_session", R"j({"sessionId":"s-1","extra":[1,2]})j").text, R"j("s-1")j");
  EXPECT_EQ(shell.states().get<TestAppState>()->calls, 1);
  call("set_mic_muted", R"j({"muted":true})j");
  // An optional argument absent, null, or with the payload not an object.
  call("summary_regenerate", R"j({"sessionId":"s"})j");
  call("summary_regenerate", R"j({"sessionId":"s","promptId":null})j");
  call("summary_regenerate", R"j({"sessionId":"s","promptId":"p"})j");
  call("session_apply_tag_suggestions", R"j({"sessionId":"s","tagIds":[],"dismissTagIds":[]})j");
  // The variant is sent here as an object whose one key is its name and whose value is null, and
  // it reads as mic. The null track in the next call means no track at all.
  call("diarize_session", R"j({"sessionId":"s","track":{"mic":null}})j");
  call("diarize_session", R"j({"sessionId":"s","track":null})j");
  EXPECT_EQ(seen, (std::vector<std::string>{"s-1", "muted", "<none>", "<none>", "p", "0:0", "mic",
                                            "<all>"}));
}

// build_info is not among the test rows; it comes with the shell's rows. A byte body makes
// read_session fail as soon as it looks for its key, so a resolved answer here shows that the
// payload was not looked at.
TEST_F(DispatchTest, ACommandWithoutArgumentsIgnoresAnyPayload) {
  ProbeAnswer with_bytes = call_with("build_info", Payload(Bytes{0xff}));
  EXPECT_TRUE(with_bytes.resolved);
  EXPECT_EQ(call("build_info", "[1]").text, with_bytes.text);
}

// Covers the three ways in which a handler can fail: an AppError, a plain string and an exception.
// The records are compared as whole texts, so the alphabetical order of their keys is part of what
// is checked.
TEST_F(DispatchTest, HandlerFailuresBecomeErrorRecordsOrPlainTexts) {
  log::Capture capture;
  ProbeAnswer locked = call("vault_status", "{}");
  EXPECT_FALSE(locked.resolved);
  EXPECT_EQ(
      locked.text,
      R"j({"code":"TAMSU-E017","friendly":"The vault is locked. Unlock it to continue.","kind":"VaultLocked","message":"vault is locked"})j");

  ProbeAnswer plain = call("lock_vault", "{}");
  EXPECT_FALSE(plain.resolved);
  EXPECT_EQ(plain.text, R"j("vault busy")j");

  ProbeAnswer thrown = call("throws", "{}");
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(
      thrown.text,
      R"j({"code":"TAMSU-E014","friendly":"Something went wrong inside Tamsu, so this didn't finish. Try again; if it keeps happening, Tamsu's log says what failed.","kind":"Config","message":"config: Something went wrong inside Tamsu, so this didn't finish. Try again; if it keeps happening, Tamsu's log says what failed."})j");
  EXPECT_EQ(capture.count("command throws threw: boom"), 1);
}

// A true result from invoke_handler means only that the command was taken on, even though its req
// is missing. The arguments are read when the queued task runs, so the rejection comes from there.
TEST_F(DispatchTest, AsynchronousArgumentErrorArrivesAfterDispatchReturned) {
  Probe probe;
  InvokeCall c{"start_recording", Payload(parse_reply("{}")), "main", probe.responder()};
  EXPECT_TRUE(dispatcher->invoke_handler(c));
  EXPECT_FALSE(probe.answer->has_value());
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  ASSERT_TRUE(probe.answer->has_value());
  EXPECT_FALSE((*probe.answer)->resolved);
  EXPECT_EQ((*probe.answer)->text,
            json_string_text(
                "invalid args `req` for command `start_recording`: command start_recording missing "
                "required key req")
                .text);

  // With req present the handler runs. The list holds a single entry because the earlier call
  // failed before its handler was reached.
  EXPECT_TRUE(call("start_recording", R"j({"req":{}})j").resolved);
  EXPECT_EQ(seen, std::vector<std::string>{"started"});
}

// For an unknown name invoke_handler returns false and leaves the responder unused, so the caller
// still has to answer. With call_with, the same name gets its "not found" text.
TEST_F(DispatchTest, UnknownNamesAreLeftToTheShell) {
  Probe probe;
  InvokeCall c{"Read_Session", Payload(parse_reply("{}")), "main", probe.responder()};
  EXPECT_FALSE(dispatcher->invoke_handler(c));
  EXPECT_FALSE(probe.answer->has_value());
}

// The number after the prefix is the channel's id, so __CHANNEL__:17 delivers to channel 17. The
// partial text is recorded by the shell and does not pass through the responder, which gets only
// the final answer.
TEST_F(DispatchTest, ChannelCarriesPartialResultsBeforeTheAnswer) {
  ProbeAnswer answer = call("qa_ask_stream", R"j({"query":"q","onToken":"__CHANNEL__:17"})j");
  EXPECT_EQ(answer.text, R"j("done")j");
  auto messages = shell.channel_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel_id, 17u);
  EXPECT_EQ(messages[0].message, R"j("partial")j");
}

// Both callbacks raise the same counter, so the test also catches a rejection that follows a
// resolve and not only a second resolve.
TEST(Responder, AnswersOnlyOnce) {
  int answers = 0;
  Responder r([&](JsonText) { ++answers; }, [&](JsonText) { ++answers; });
  r.resolve(JsonText{"1"});
  r.reject(JsonText{"2"});
  r.resolve(JsonText{"3"});
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace tamsu::app

namespace tamsu::app {
namespace {

// A second object of a registered type is refused with false and the first one stays, so pointers
// handed out earlier still refer to the current state. Looking up an unregistered type gives null.
TEST(StateRegistry, OneObjectPerTypeFoundByTypeAndName) {
  StateRegistry registry;
  auto first = std::make_shared<TestAppState>();
  EXPECT_FALSE(registry.has("AppState"));
  EXPECT_EQ(registry.get<TestAppState>(), nullptr);
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<TestAppState>()));
  EXPECT_EQ(registry.get<TestAppState>(), first);
  EXPECT_TRUE(registry.has("AppState"));
  EXPECT_FALSE(registry.has("VaultState"));
  EXPECT_TRUE(registry.manage(std::make_shared<TestVaultState>()));
  EXPECT_TRUE(registry.has("VaultState"));
  // Registering another type must not disturb the object that is already held.
  EXPECT_EQ(registry.get<TestAppState>(), first);
}

}  // namespace
}  // namespace tamsu::app
