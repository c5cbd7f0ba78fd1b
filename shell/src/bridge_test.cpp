/*
 * Drives a BridgeRouter joined to a real Dispatcher with page calls, core events and channel
 * messages, and checks what comes back. A test goes through Bridge::call, which hands the router a
 * request; the dispatcher either answers at once or leaves a task in a queue that run_held
 * empties. In the other direction, events and channel messages pass from RouterPort to the router,
 * which turns them into scripts for FakeHost. Scripts and answers land in the same log, so a test
 * can compare their order, and usually clears it after set-up calls. Expected protocol texts come
 * partly from a shared JSON vector file and partly from literals.
 */
#include "tamsu/shell/bridge.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/vault/vault_commands.hpp"
#include "tamsu/app/windows/windows.hpp"
#include "tamsu/common/base64.hpp"

namespace tamsu::shell {
namespace {

// A file that cannot be opened gives an empty string, not an error, so callers notice it only when
// they parse the text. Binary mode keeps the bytes as they are on disk.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Records, in one log, the scripts evaluated in pages and the answers of
// calls, so their order can be checked.
class FakeHost final : public BridgeHost {
 public:
  // Writes the target first, as in "main <- script", so a test sees which page got the script as
  // well as its text.
  void evaluate(std::string_view label, std::string script) override {
    std::lock_guard lock(mutex);
    log.push_back(std::string(label) + " <- " + script);
  }
  // Knows one module command, the clipboard write, which it records and answers with null.
  // Anything else is rejected with a JSON string, as error answers must be JSON texts too.
  void run_module_command(std::string_view label, std::string_view module, std::string_view command,
                          const json::JsonValue& args, app::Responder& responder) override {
    if (module == "clipboard-manager" && command == "write_text") {
      {
        // The inner scope frees the mutex before the responder is used. If resolving runs the
        // answer callback on this thread, that callback calls note, which locks the same
        // non-recursive mutex.
        std::lock_guard lock(mutex);
        // Needs a string under "text". The text "x" sent by the main window is stored as "x from
        // main".
        clipboard.push_back(*args.find("text")->as_string() + " from " + std::string(label));
      }
      responder.resolve(app::JsonText{"null"});
      return;
    }
    responder.reject(app::json_string_text("Command is not available"));
  }
  // Lets Bridge::call put its answers between the scripts; two separate logs could not show that a
  // channel message came before the answer.
  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }

  // Held by the methods above while they write to log or clipboard. The tests read and clear both
  // directly, once the calls that fill them have returned.
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> clipboard;
};

// The core's view of the shell, as the GTK shell gives it: channel
// messages go through the router.
class RouterPort final : public app::ShellPort {
 public:
  // No test registers a state here, which is why reminder_payload answers "state not managed"
  // further down.
  app::StateRegistry& states() override { return states_; }
  std::expected<void, app::ShellError> emit_all(std::string_view event,
                                                std::string_view payload) override {
    return wrap(router->emit_all(event, payload));
  }
  std::expected<void, app::ShellError> emit_to(std::string_view label, std::string_view event,
                                               std::string_view payload) override {
    return wrap(router->emit_to(label, event, payload));
  }
  std::expected<void, app::ShellError> send_channel(std::uint32_t id,
                                                    std::string_view message) override {
    return wrap(router->send_channel(id, message));
  }
  // Window queries and changes succeed for whatever label is given, so no test outcome depends on
  // a real window.
  bool has_window(std::string_view) override { return true; }
  std::expected<void, app::ShellError> show_window(std::string_view) override { return {}; }
  std::expected<void, app::ShellError> hide_window(std::string_view) override { return {}; }
  std::expected<std::optional<std::filesystem::path>, app::ShellError> run_file_dialog(
      const app::FileDialog&) override {
    // Success with no path inside, which differs from an error: the dialog ran and gave no file.
    return std::optional<std::filesystem::path>();
  }
  // Succeeds and records nothing. Clipboard writes asked for by a page take another way, through
  // FakeHost::run_module_command.
  std::expected<void, app::ShellError> write_clipboard_text(std::string_view) override {
    return {};
  }

  // Not owned, and null until Bridge's constructor sets it: the dispatcher needs the port before
  // the router can exist. The emit and channel methods dereference it, so it must be set before
  // they run and set again whenever the router is replaced.
  BridgeRouter* router = nullptr;

 private:
  // Carries the router's error text over as the message of a ShellError, so a test can compare it,
  // as with "channel 7 is closed".
  static std::expected<void, app::ShellError> wrap(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(app::ShellError{result.error()});
    return {};
  }
  app::StateRegistry states_;
};

// A command that streams two fragments through its channel and then
// answers; asynchronous, so a test can hold its task.
app::CommandDef streaming_command() {
  // The Async mode is what leaves the call open: its task goes to the dispatcher's executor, and
  // Bridge keeps it there until run_held.
  return app::CommandDef{
      .name = "stream_two",
      .mode = app::CommandMode::Async,
      .args = {{"onToken", app::ArgType::Channel}},
      .states = {},
      .plain_errors = true,
      .handler = [](app::CommandContext& ctx) -> app::CommandResult {
        const app::Channel& channel = ctx.channel("onToken");
        // Messages are JSON texts, so the inner quotes belong to the value and the page receives
        // "Hel" as a string. The second send is skipped when the first one fails.
        if (!channel.send(app::JsonText{"\"Hel\""}) || !channel.send(app::JsonText{"\"lo\""})) {
          return std::unexpected(std::string("channel closed"));
        }
        return app::JsonText{"{\"text\":\"Hello\"}"};
      },
  };
}

// A command whose result is raw bytes of a type: those of the shared
// vectors' raw answers, or a failure when asked for one.
app::CommandDef raw_command(std::string content_type, std::vector<std::uint8_t> bytes) {
  // The handler captures copies of the type and the bytes, so the definition stays usable after
  // this function's arguments are gone.
  return app::CommandDef{
      .name = "raw_bytes",
      .mode = app::CommandMode::Async,
      .args = {{"fail", app::ArgType::Bool}},
      .states = {},
      .plain_errors = false,
      .handler = [content_type, bytes](app::CommandContext& ctx) -> app::CommandResult {
        // With plain_errors off, this failure reaches the page as an object starting with "code",
        // not as a bare string.
        if (ctx.boolean("fail")) return std::unexpected(app::AppError::config("no bytes"));
        return app::raw_answer(content_type, bytes);
      },
  };
}

// The application side of one test, wired together. The dispatcher and router are declared after
// the authority, host and port they are built from, so they are destroyed before them. The
// executor captures this, so a Bridge has to stay where it was built.
struct Bridge {
  explicit Bridge(app::PermissionAuthority rights = app::application_permission_authority(),
                  std::vector<app::CommandDef> extra = {})
      : authority(std::move(rights)) {
    // The core's rows and those of two subsystems whose rights differ by
    // window.
    std::vector<app::CommandDef> table = app::shell_command_rows();
    for (app::CommandDef& row : app::window_command_rows()) table.push_back(std::move(row));
    for (app::CommandDef& row : app::vault_command_rows()) table.push_back(std::move(row));
    table.push_back(streaming_command());
    for (app::CommandDef& row : extra) table.push_back(std::move(row));
    // The executor stores tasks without running them, so a test can look at a call that has
    // started and not yet answered.
    dispatcher = std::make_unique<app::Dispatcher>(app::DispatcherConfig{
        &port, [this](std::function<void()> task) { held.push_back(std::move(task)); },
        std::move(table)});
    // The order matters: the router takes a reference to the dispatcher, and the port can point at
    // the router only once it exists.
    router = std::make_unique<BridgeRouter>(authority, *dispatcher, host);
    port.router = router.get();
  }

  // Sends a call from a page of the application and gives the answer, or
  // nothing while an asynchronous command's task is held.
  std::optional<BridgeAnswer> call(std::string window, std::string command, std::string body,
                                   std::string page = std::string(kAppStartUrl),
                                   std::string method = "POST") {
    // The slot is shared because the callback may run long after this method has returned, from
    // run_held; a local variable would be gone by then.
    auto answer = std::make_shared<std::optional<BridgeAnswer>>();
    // The command must arrive already percent-escaped, without its leading slash. The origin is
    // fixed to the application's own, so tests of other origins call the router directly.
    router->handle(BridgeRequest{std::move(window), std::move(page), std::string(kAppOrigin),
                                 std::move(method), "/" + std::move(command), std::move(body)},
                   [this, answer](BridgeAnswer a) {
                     // Logged before the move below, which would leave the body unspecified.
                     host.note(fmt::format("answer {} {}", a.status, a.body));
                     *answer = std::move(a);
                   });
    // Keeps the slot of the latest call alone. The answer of an earlier held call still appears in
    // the log, but can no longer be read here.
    last = answer;
    return *answer;
  }

  // Takes the whole queue before running it. A task that posts another then adds to an empty
  // vector, not to the one being walked, and the new task waits for the next run_held.
  void run_held() {
    std::vector<std::function<void()>> tasks;
    tasks.swap(held);
    for (auto& task : tasks) task();
  }

  app::PermissionAuthority authority;
  FakeHost host;
  RouterPort port;
  std::vector<std::function<void()>> held;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<BridgeRouter> router;
  // Filled in later for a held call: empty after call returns, then set when its task answers.
  std::shared_ptr<std::optional<BridgeAnswer>> last;
};

TEST(BridgeVectors, CallsAnswerAsTheProtocolSays) {
  auto vectors = json::parse_json(read_file(TAMSU_BRIDGE_VECTORS));
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  const json::JsonValue::List* calls = vectors->find("calls")->as_list();
  ASSERT_NE(calls, nullptr);
  // Guards against a vector file that lost its entries, with which the loop would pass while
  // checking little or nothing.
  ASSERT_GE(calls->size(), 10u);
  for (const json::JsonValue& vector : *calls) {
    const std::string& title = *vector.find("title")->as_string();
    const json::JsonValue& request = *vector.find("request");
    std::string url = *request.find("url")->as_string();
    constexpr std::string_view kPrefix = "ipc://localhost/";
    ASSERT_TRUE(url.starts_with(kPrefix)) << title;
    // A fresh Bridge for each vector, so listeners and channels of one cannot change the answer of
    // the next.
    Bridge bridge;
    auto answer = bridge.call(*vector.find("window")->as_string(), url.substr(kPrefix.size()),
                              *request.find("body")->as_string(), std::string(kAppStartUrl),
                              *request.find("method")->as_string());
    // An asynchronous command answers the same once its task has run.
    if (!answer) {
      bridge.run_held();
      answer = *bridge.last;
    }
    ASSERT_TRUE(answer) << title;
    EXPECT_EQ(static_cast<std::uint64_t>(answer->status), vector.find("status")->as_u64()) << title;
    if (const json::JsonValue* body = vector.find("body")) {
      EXPECT_EQ(answer->body, *body->as_string()) << title;
    } else {
      // For answers whose text is not fixed. regex_match must cover the whole body, so extra text
      // before or after the pattern fails.
      EXPECT_TRUE(
          std::regex_match(answer->body, std::regex(*vector.find("body_pattern")->as_string())))
          << title << ": " << answer->body;
    }
  }
}

TEST(BridgeVectors, ARawAnswerKeepsItsBytesAndType) {
  auto vectors = json::parse_json(read_file(TAMSU_BRIDGE_VECTORS));
  ASSERT_TRUE(vectors);
  for (const json::JsonValue& vector : *vectors->find("raw_answers")->as_list()) {
    const std::string& title = *vector.find("title")->as_string();
    const std::string& type = *vector.find("content_type")->as_string();
    auto bytes = common::base64_decode(*vector.find("bytes_base64")->as_string());
    ASSERT_TRUE(bytes) << title;
    Bridge bridge(app::application_permission_authority(), {});
    // Replaces the dispatcher with one that knows just the raw command and has no executor. The
    // answer is then expected within the call itself, though the command is Async, and run_held is
    // not needed. The old router still refers to the old dispatcher here, so it must be replaced
    // before the next call.
    bridge.dispatcher = std::make_unique<app::Dispatcher>(app::DispatcherConfig{
        &bridge.port, {}, std::vector<app::CommandDef>{raw_command(type, *bytes)}});
    bridge.router =
        std::make_unique<BridgeRouter>(bridge.authority, *bridge.dispatcher, bridge.host);
    // The port still holds the address of the router just destroyed.
    bridge.port.router = bridge.router.get();
    auto answer = bridge.call("main", "raw_bytes", R"({"fail":false})");
    ASSERT_TRUE(answer) << title;
    EXPECT_EQ(answer->status, 200) << title;
    EXPECT_EQ(answer->content_type, type) << title;
    // Built from the byte range, not from a C string, so a zero byte neither ends the comparison
    // nor gets lost.
    EXPECT_EQ(answer->body, std::string(bytes->begin(), bytes->end())) << title;
    // Its failure is the JSON error value like any other.
    auto failed = bridge.call("main", "raw_bytes", R"({"fail":true})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(failed->content_type, "application/json");
    EXPECT_TRUE(failed->body.starts_with(R"({"code":)")) << failed->body;
  }
}

TEST(BridgeVectors, ScriptsAndChannelArguments) {
  auto vectors = json::parse_json(read_file(TAMSU_BRIDGE_VECTORS));
  ASSERT_TRUE(vectors);
  for (const json::JsonValue& vector : *vectors->find("scripts")->as_list()) {
    const std::string& title = *vector.find("title")->as_string();
    std::expected<std::string, std::string> script;
    // A vector with an "event" key describes an event script; one without it must have "channel"
    // and "message".
    if (const json::JsonValue* event = vector.find("event")) {
      script = event_script(*event->as_string(), *vector.find("payload")->as_string());
    } else {
      script = channel_script(static_cast<std::uint32_t>(*vector.find("channel")->as_u64()),
                              *vector.find("message")->as_string());
    }
    ASSERT_TRUE(script) << title << ": " << script.error();
    EXPECT_EQ(*script, *vector.find("script")->as_string()) << title;
  }
  for (const json::JsonValue& vector : *vectors->find("channel_arguments")->as_list()) {
    auto args = json::parse_json(*vector.find("args")->as_string());
    ASSERT_TRUE(args);
    std::vector<std::uint32_t> expected;
    for (const json::JsonValue& id : *vector.find("channels")->as_list()) {
      expected.push_back(static_cast<std::uint32_t>(*id.as_u64()));
    }
    // Vectors compare element by element, so the order and number of the ids count, not just which
    // ones occur.
    EXPECT_EQ(channel_ids_of(*args), expected) << *vector.find("args")->as_string();
  }
}

TEST(BridgeCaller, PagesOutsideTheApplicationAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string window;
    std::string page;
  };
  const Case cases[] = {
      {"main", "about:blank"},
      {"main", "https://example.org/"},
      {"main", "tamsu://localhost.example.org/index.html"},
      {"main", "tamsu://localhostx/"},
      {"main", "file:///tmp/index.html"},
      {"main", ""},
      {"", std::string(kAppStartUrl)},
  };
  for (const Case& c : cases) {
    Bridge bridge;
    // A clipboard write leaves a trace in the host, so the test can tell a call refused beforehand
    // from one that ran and then answered 403.
    auto answer =
        bridge.call(c.window, "plugin%3Aclipboard-manager%7Cwrite_text", R"({"text":"x"})", c.page);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403) << c.page;
    EXPECT_TRUE(bridge.host.clipboard.empty()) << c.page;
  }
  // A frame of another origin inside an application page.
  for (const char* origin : {"null", "https://example.org", "tamsu://localhost.evil"}) {
    Bridge bridge;
    auto answer = std::make_shared<std::optional<BridgeAnswer>>();
    bridge.router->handle(
        BridgeRequest{"main", std::string(kAppStartUrl), origin, "POST", "/build_info", "{}"},
        [answer](BridgeAnswer a) { *answer = std::move(a); });
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->status, 403) << origin;
  }
  // The same request with the application's own origin succeeds, which shows that the origin alone
  // caused the refusals above.
  Bridge bridge;
  auto answer = std::make_shared<std::optional<BridgeAnswer>>();
  bridge.router->handle(BridgeRequest{"main", std::string(kAppStartUrl), std::string(kAppOrigin),
                                      "POST", "/build_info", "{}"},
                        [answer](BridgeAnswer a) { *answer = std::move(a); });
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_TRUE(is_app_page("tamsu://localhost"));
  EXPECT_TRUE(is_app_page("tamsu://localhost/library"));
}

TEST(BridgeCommands, NonPluginKeysSkipTheModuleCheck) {
  Bridge bridge;
  // A window label the grant table does not know gets no module command,
  // yet application commands run for it.
  auto listen = bridge.call("settings", "plugin%3Aevent%7Clisten", R"({"event":"a"})");
  EXPECT_EQ(listen->body, "\"Command plugin:event|listen not allowed by ACL\"");
  auto info = bridge.call("settings", "build_info", "{}");
  EXPECT_EQ(info->status, 200);
  // The small windows reach what their views call, and nothing else.
  EXPECT_EQ(bridge.call("mini", "build_info", "{}")->status, 200);
  // Past the window's rights to the dispatcher, which this test gives no
  // reminder state.
  EXPECT_EQ(bridge.call("reminder", "reminder_payload", "{}")->body,
            "\"state not managed for field `ReminderState` on command `reminder_payload`. "
            "Register the state object at start-up before using this command\"");
  // The same command fails at an earlier stage here: the rights stop mini, while the reminder
  // window got as far as the missing state. The two texts tell the stages apart.
  EXPECT_EQ(bridge.call("mini", "reminder_payload", "{}")->body,
            "\"Command reminder_payload not allowed by ACL\"");
  // A vault command passes the main window's rights: its task starts.
  EXPECT_FALSE(bridge.call("main", "reset_vault", "{}").has_value());
  EXPECT_EQ(bridge.held.size(), 1u);
}

TEST(BridgeEvents, CoreEventsReachOnlyListeningPages) {
  Bridge bridge;
  ASSERT_EQ(
      bridge.call("main", "plugin%3Aevent%7Clisten", R"({"event":"library:changed"})")->status,
      200);
  ASSERT_EQ(
      bridge.call("mini", "plugin%3Aevent%7Clisten", R"({"event":"recording:snapshot"})")->status,
      200);
  // Drops the two answers to the listen calls, which share the log with the scripts.
  bridge.host.log.clear();

  ASSERT_TRUE(
      bridge.port.emit_all("library:changed", R"({"kind":"added","session_id":"tamsu-1"})"));
  ASSERT_TRUE(bridge.port.emit_all("recording:snapshot", "null"));
  // Main listens to library:changed alone, so this emission succeeds without producing a script:
  // three emissions, two lines in the log.
  ASSERT_TRUE(bridge.port.emit_to("main", "recording:snapshot", "null"));
  EXPECT_EQ(
      bridge.host.log,
      (std::vector<std::string>{
          R"(main <- window.__TAMSU_IPC__.event({"event":"library:changed","payload":{"kind":"added","session_id":"tamsu-1"}});)",
          R"(mini <- window.__TAMSU_IPC__.event({"event":"recording:snapshot","payload":null});)"}));

  // Two listens need two unlistens; a reload drops everything at once.
  bridge.call("main", "plugin%3Aevent%7Clisten", R"({"event":"library:changed"})");
  bridge.call("main", "plugin%3Aevent%7Cunlisten", R"({"event":"library:changed"})");
  // Listens are counted: one from the start, plus one, minus one leaves one, so main is still
  // listed, and listed once.
  EXPECT_EQ(bridge.router->listeners_of("library:changed"), std::vector<std::string>{"main"});
  bridge.router->page_started("main");
  EXPECT_TRUE(bridge.router->listeners_of("library:changed").empty());
  EXPECT_EQ(bridge.router->listeners_of("recording:snapshot"), std::vector<std::string>{"mini"});

  // A name or payload the shell does not accept fails the emission.
  EXPECT_FALSE(bridge.port.emit_all("bad name", "null"));
  // The payload becomes part of a script's source, so it has to be a complete JSON text; this one
  // would close the event call early and start another.
  EXPECT_FALSE(bridge.port.emit_all("library:changed", "1); alert(1"));
  // Empty text is not JSON either. An event without data sends "null".
  EXPECT_FALSE(bridge.port.emit_all("library:changed", ""));
}

// Events named after a session carry its id, and a session id may hold a
// dot (a phone's session keeps the phone's own id, any valid one): its
// page must still follow the session's finalization.
TEST(BridgeEvents, EventsNamedAfterAnySessionIdReachTheirPage) {
  Bridge bridge;
  for (const char* id : {"tamsu-1700000000", "rec.1700000000.m4a", "call_2.v2"}) {
    SCOPED_TRACE(id);
    const std::string event = fmt::format("tamsu://session/{}/progress", id);
    // Doubled braces are fmt's escape for single ones; only the plain pair takes the event name.
    auto listened =
        bridge.call("main", "plugin%3Aevent%7Clisten", fmt::format(R"({{"event":"{}"}})", event));
    ASSERT_TRUE(listened);
    EXPECT_EQ(listened->status, 200) << listened->body;
    // Listeners from earlier rounds remain, but they are for other event names, so exactly one
    // script is expected after this.
    bridge.host.log.clear();
    EXPECT_TRUE(bridge.port.emit_all(event, R"({"stage":"done"})"));
    EXPECT_EQ(
        bridge.host.log,
        std::vector<std::string>{fmt::format(
            R"(main <- window.__TAMSU_IPC__.event({{"event":"{}","payload":{{"stage":"done"}}}});)",
            event)});
  }
}

// Pages are granted no emission; should a later grant add it, core event
// names stay the core's.
app::PermissionAuthority authority_with_emit() {
  // Starts from the application's own capability, so the pages keep their usual rights, such as
  // listening, and gain just the two below.
  app::Capability capability = app::application_capability();
  capability.permissions.push_back("core:event:allow-emit");
  capability.permissions.push_back("core:event:allow-emit-to");
  auto tables = app::build_grant_tables(app::permission_catalogue(), capability);
  return app::PermissionAuthority(std::move(*tables));
}

TEST(BridgeEvents, PagesEmitOnlyPageEvents) {
  Bridge bridge(authority_with_emit());
  bridge.call("mini", "plugin%3Aevent%7Clisten", R"({"event":"page:ping"})");
  bridge.call("main", "plugin%3Aevent%7Clisten", R"({"event":"page:ping"})");
  bridge.host.log.clear();
  EXPECT_EQ(bridge
                .call("main", "plugin%3Aevent%7Cemit_to",
                      R"({"target":"mini","event":"page:ping","payload":{"b":1,"a":2}})")
                ->status,
            200);
  // The script comes before the call's own answer, hence front. The keys sent as b, a arrive as a,
  // b, so the payload was parsed and written anew, not copied as text.
  EXPECT_EQ(
      bridge.host.log.front(),
      R"(mini <- window.__TAMSU_IPC__.event({"event":"page:ping","payload":{"a":2,"b":1}});)");
  // The permission is granted here, so this refusal rests on the event's name and has a different
  // text from the ACL one.
  EXPECT_EQ(
      bridge.call("main", "plugin%3Aevent%7Cemit", R"({"event":"library:changed","payload":null})")
          ->body,
      "\"event library:changed is reserved for the core\"");
  // Aiming at its own window does not help a page: the reserved names hold for emit_to as for
  // emit.
  EXPECT_EQ(bridge
                .call("main", "plugin%3Aevent%7Cemit_to",
                      R"({"target":"main","event":"tamsu://close/ask"})")
                ->body,
            "\"event tamsu://close/ask is reserved for the core\"");
}

TEST(BridgeChannels, MessagesPrecedeTheAnswerAndEndWithIt) {
  Bridge bridge;
  auto pending = bridge.call("main", "stream_two", R"({"onToken":"__CHANNEL__:7"})");
  EXPECT_FALSE(pending);
  // While the call runs, its channel is the main window's.
  auto stolen = bridge.call("mini", "stream_two", R"({"onToken":"__CHANNEL__:7"})");
  ASSERT_TRUE(stolen);
  EXPECT_EQ(stolen->body, "\"channel 7 belongs to another window\"");

  bridge.host.log.clear();
  bridge.run_held();
  EXPECT_EQ(bridge.host.log,
            (std::vector<std::string>{R"(main <- window.__TAMSU_IPC__.channel(7,"Hel");)",
                                      R"(main <- window.__TAMSU_IPC__.channel(7,"lo");)",
                                      R"(answer 200 {"text":"Hello"})"}));
  // The answer closed the channel, so a late message gets an error instead of reaching a page that
  // no longer expects it.
  auto closed = bridge.port.send_channel(7, "\"late\"");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "channel 7 is closed");
  // Free again for any window.
  bridge.call("settings", "stream_two", R"({"onToken":"__CHANNEL__:7"})");
  bridge.run_held();
  EXPECT_EQ(bridge.host.log.back(), R"(answer 200 {"text":"Hello"})");
}

TEST(BridgePaths, CommandNamesAreUnescapedStrictly) {
  EXPECT_EQ(command_from_bridge_path("/build_info"), "build_info");
  EXPECT_EQ(command_from_bridge_path("/plugin%3Awindow%7Cset_theme"), "plugin:window|set_theme");
  // Escaping ":" and "|" is optional; both spellings give the same command.
  EXPECT_EQ(command_from_bridge_path("/plugin:window|set_theme"), "plugin:window|set_theme");
  // In order: no leading slash or no name, an escape cut short, one with non-hex digits, then an
  // escaped slash, a raw space, a zero byte and non-ASCII letters.
  for (const char* bad :
       {"", "/", "build_info", "/a%2", "/a%zz", "/a%2Fb", "/a b", "/a%00", "/caf%C3%A9"}) {
    EXPECT_FALSE(command_from_bridge_path(bad)) << bad;
  }
}

TEST(Navigation, OnlyTheApplicationLoadsAndWebLinksLeave) {
  struct Case {
    std::string_view uri;
    bool new_window;
    NavigationVerdict verdict;
  };
  // The new_window flag changes the verdict for the application's own pages and about:blank, from
  // Allow to Cancel, while web links go to the browser either way. Schemes other than these are
  // cancelled.
  const Case cases[] = {
      {"tamsu://localhost/index.html", false, NavigationVerdict::Allow},
      {"tamsu://localhost/library", false, NavigationVerdict::Allow},
      {"about:blank", false, NavigationVerdict::Allow},
      {"https://example.org/", false, NavigationVerdict::OpenInBrowser},
      {"http://example.org/help", false, NavigationVerdict::OpenInBrowser},
      {"https://example.org/", true, NavigationVerdict::OpenInBrowser},
      {"tamsu://localhost/index.html", true, NavigationVerdict::Cancel},
      {"about:blank", true, NavigationVerdict::Cancel},
      {"file:///home/user/meeting.wav", false, NavigationVerdict::Cancel},
      {"data:text/html,<p>x</p>", false, NavigationVerdict::Cancel},
      {"javascript:alert(1)", false, NavigationVerdict::Cancel},
      {"ipc://localhost/build_info", false, NavigationVerdict::Cancel},
      {"tamsu://elsewhere/index.html", false, NavigationVerdict::Cancel},
      {"mailto:someone@example.org", false, NavigationVerdict::Cancel},
  };
  for (const Case& c : cases)
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window), c.verdict) << c.uri;
}

TEST(BridgeScripts, MetadataNamesTheWindow) {
  // defineProperty leaves the property read-only by default, and freeze does the same for the
  // label inside, so scripts in the page cannot rename their window.
  EXPECT_EQ(
      metadata_script("mini"),
      R"(Object.defineProperty(window,"__TAMSU_METADATA__",{value:Object.freeze({label:"mini"})});)");
}

}  // namespace
}  // namespace tamsu::shell
