/*
 * Tests the assistant tools and the endpoint's commands against a real vault and a profile on
 * disk. The fixture registers the states the code looks up, and the service callbacks it leaves
 * out are filled in by the tests that need them. Tool tests call the host directly; command tests
 * go through the dispatcher, and some reach the running server over a raw socket or an outside
 * client. Several tests close the process-wide writer gate for the length of a block to stand for
 * a moving profile, then repeat the call once it is open.
 */
#include "tamsu/app/mcp/mcp_commands.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/assistant/testing/word_count_model.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/http/testing/raw_socket.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/mcp/catalogue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the fixture, which creates the vault with it, and the server test, which locks that
// vault and must unlock it again.
constexpr std::string_view kMcpPassphrase = "Vq7-plinth-Marrow-9zebra-quill";

// Throws on failure because the result initialises a fixture member, where there is no test body
// yet for an ASSERT to leave.
runtime::Runtime make_mcp_runtime() {
  auto made = runtime::Runtime::create(runtime::RuntimeOptions{});
  if (!made) throw std::runtime_error("runtime");
  return std::move(*made);
}

// Port 0 lets the system choose a free one. The listener closes when the function returns, which
// leaves the number free for the server under test. 0 comes back if no listener could be opened.
std::uint16_t free_mcp_port() {
  auto probe = http::server::listen_loopback(0, {});
  return probe ? probe->port() : 0;
}

// The order of the members matters: the sealed profile comes first because the state is built from
// its root, and the shell comes before the dispatcher, which takes its address.
struct McpFixture {
  sealfile::testing::SealedProfile sealed;
  runtime::Runtime runtime = make_mcp_runtime();
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();
  std::shared_ptr<mcp::McpHandle> handle = std::make_shared<mcp::McpHandle>();
  std::shared_ptr<McpServices> services = std::make_shared<McpServices>();
  InMemoryShell shell;
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, mcp_command_rows()}};

  McpFixture() {
    shell.states().manage(state);
    shell.states().manage(vault);
    shell.states().manage(handle);
    shell.states().manage(services);
    services->runtime = &runtime;
    // The host finds the vault and the services through the shell at each call, so services set
    // later by a test are seen without building it again.
    services->host = make_mcp_tool_host(shell);
    services->vault_error = [](const vault::VaultError& e) { return AppError::config(e.text); };
    services->library_context = [this] {
      library::LibraryContext context;
      context.profile_dir = sealed.root();
      return context;
    };
    services->library_error_text = [](const library::LibraryError& e) { return e.text; };
    services->assistant_error_text = [](const assistant::AssistantError& e) { return e.text; };
    auto lifecycle = vault->lock_lifecycle();
    EXPECT_TRUE(vault::create_vault(lifecycle, sealed.root(), *vault, kMcpPassphrase));
    // The cached index lives outside the fixture, so rows left by an earlier test could otherwise
    // be listed in this one.
    library::invalidate_library_index();
  }
  ~McpFixture() {
    // The server runs on the runtime, so it is stopped before the runtime is shut down. Each step
    // waits five seconds at most, so a stuck server cannot hang the whole run.
    handle->stop(5s);
    (void)runtime.shutdown(5s);
  }

  // Saves the settings but restarts nothing: a server already running keeps its port and token
  // until mcp_apply or a restart. A failed ASSERT leaves just this helper, and the test goes on.
  void settings(bool enabled, std::uint16_t port, bool allow_write = false) {
    auto settings = profile::current_machine_settings(*state);
    settings.mcp_enabled = enabled;
    settings.mcp_port = port;
    settings.mcp_allow_write = allow_write;
    auto lock = state->lock_machine_settings();
    ASSERT_TRUE(profile::save_machine_settings_file(*state, lock, settings).has_value());
  }

  // Writes a session's files straight to its folder, without the import code and without dropping
  // the cached library index.
  void session(const std::string& id, std::int64_t at, std::string_view transcript = {}) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = at;
    auto bytes = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(bytes);
    const fs::path folder = sealed.session(id);
    ASSERT_TRUE(sealfile::write_session_bytes(
        folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    // With the default argument no transcript file is written at all, which is a different case
    // from a file holding only white space.
    if (!transcript.empty()) {
      ASSERT_TRUE(sealfile::write_session_bytes(
          folder / "transcript.md",
          std::vector<std::uint8_t>(transcript.begin(), transcript.end())));
    }
  }

  // Calls the host without the server, so neither a port nor a token is involved. Text that is not
  // valid JSON is passed on as a default JsonValue instead of failing the test.
  mcp::ToolOutcome tool(std::string_view name, std::string_view arguments = "{}") {
    auto value = json::parse_json(arguments);
    return services->host->call_tool(name, value ? *value : json::JsonValue());
  }
};

TEST(McpTools, EveryToolAnswersTheLockedVaultSentence) {
  McpFixture f;
  auto lifecycle = f.vault->lock_lifecycle();
  vault::close_vault(lifecycle, *f.vault);
  // The catalogue is taken with writes allowed, so the import is covered too. The calls carry no
  // arguments and the fixture has writes switched off, so the locked sentence must win over both
  // of those refusals.
  for (const auto& tool : mcp::tool_catalogue(true)) {
    auto outcome = f.tool(tool.name);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "Tamsu's vault is locked — unlock the app first.") << tool.name;
  }
}

TEST(McpTools, ListSessionsBoundsItsLimitAndReadsTranscriptsById) {
  McpFixture f;
  // Thirty sessions a second apart, and one much later with a transcript: 31 in all, more than the
  // default limit of 25.
  for (int i = 0; i < 30; ++i) f.session(fmt::format("tamsu-{}", 1700000000 + i), 1700000000 + i);
  f.session("tamsu-note", 1800000000, "We ship on Friday.");
  auto count = [&](std::string_view arguments) {
    auto outcome = f.tool("list_sessions", arguments);
    EXPECT_TRUE(outcome.ok) << outcome.text;
    auto rows = json::parse_json(outcome.text);
    // 999 stands for an answer that is not a JSON list; it matches none of the counts expected
    // below.
    return rows && rows->as_list() ? rows->as_list()->size() : 999u;
  };
  EXPECT_EQ(count("{}"), 25u);
  EXPECT_EQ(f.tool("list_sessions", R"({"limit":0})").text, "[]");
  // A negative number and, on the next line, one written with a fraction are not taken as limits,
  // so both give the default 25 rather than an error or 2 rows.
  EXPECT_EQ(count(R"({"limit":-3})"), 25u);
  EXPECT_EQ(count(R"({"limit":2.0})"), 25u);
  EXPECT_EQ(count(R"({"limit":1000})"), 31u);
  // The one row must be the note: its time, 1800000000, is later than the last of the thirty,
  // 1700000029, so the newest session is listed first.
  auto first = f.tool("list_sessions", R"({"limit":1})").text;
  // Pretty, in the row's order, without the interface's own marks.
  EXPECT_TRUE(
      first.starts_with("[\n  {\n    \"session_id\": \"tamsu-note\",\n    "
                        "\"created_at_unix_seconds\": 1800000000,"))
      << first;
  // Ties the row's last member to the closing brackets, so a further member written after it would
  // fail here.
  EXPECT_NE(first.find("\"waiting_for_key\": false\n  }\n]"), std::string::npos) << first;

  EXPECT_EQ(f.tool("get_transcript", R"({"session_id":"tamsu-note"})").text, "We ship on Friday.");
  // The edges of the id check. Blank text counts as missing, while " x" is present but invalid,
  // since the text is not trimmed. 256 characters are too many; 255 pass the check and get as far
  // as the missing transcript.
  struct Case {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"({"session_id":"  "})", "missing required argument: session_id"},
      {R"({})", "missing required argument: session_id"},
      {R"({"session_id":" x"})", "invalid session_id"},
      {R"({"session_id":"a/b"})", "invalid session_id"},
      {R"({"session_id":".x"})", "invalid session_id"},
      {R"({"session_id":")" + std::string(256, 'a') + "\"}", "invalid session_id"},
      {R"({"session_id":")" + std::string(255, 'a') + "\"}",
       "no transcript for session " + std::string(255, 'a') +
           " (not finalized, or wrong id — use list_sessions)"},
  };
  for (const auto& c : cases) {
    auto outcome = f.tool("get_transcript", c.arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.text) << c.arguments;
  }
  // The session exists and has a transcript, so this is the answer for a summary that was never
  // made, not for a wrong id.
  EXPECT_EQ(f.tool("get_summary", R"({"session_id":"tamsu-note"})").text,
            "no summary generated for session tamsu-note");
  // The fixture leaves writes off and sets no import callback. Getting this sentence, and not the
  // one about import being unavailable, shows that the setting is tested first.
  EXPECT_EQ(f.tool("import_session", R"({"transcript_md":"t"})").text,
            "writes are disabled — enable them in Settings → MCP first.");
}

// A meeting an assistant imports while the profile moves would stay in the
// folder the move leaves behind: the import is refused and nothing made.
TEST(McpTools, AnImportWhileTheProfileMovesIsRefused) {
  McpFixture f;
  // The endpoint itself stays disabled; only the write permission matters, because the tool is
  // called directly on the host.
  f.settings(false, free_mcp_port(), true);
  int imported = 0;
  f.services->import_session =
      [&](const json::JsonValue&) -> std::expected<std::string, std::string> {
    ++imported;
    return std::string("tamsu-import-1");
  };
  {
    // Keeps the gate closed until the end of the block, and so stands for the move.
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    auto refused = f.tool("import_session", R"({"transcript_md":"t"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, common::WriterGate::kClosedText);
    // The text alone would not prove that nothing was made; the count shows the callback was never
    // reached.
    EXPECT_EQ(imported, 0);
  }
  // The same call now succeeds, so the closed gate was the one reason for the refusal.
  EXPECT_TRUE(f.tool("import_session", R"({"transcript_md":"t"})").ok);
  EXPECT_EQ(imported, 1);
}

// A session an assistant imported holds its transcript as Markdown only:
// the listing says it has one, as get_transcript then hands it out; one
// imported with notes alone, or holding a blank transcript file, has none.
TEST(McpTools, ListSessionsCountsTheTranscriptOfAnImportedSession) {
  McpFixture f;
  // Runs the real import into the fixture's sessions folder and returns the new id, or an empty
  // string after a recorded failure, so the test can go on and report the rest.
  auto imported = [&](sessions::ImportSessionRequest request, std::int64_t now) {
    sessions::MarkdownImport import;
    import.sessions_root = f.sealed.root() / "sessions";
    import.request = std::move(request);
    import.now = now;
    import.known_tag_ids = [](const std::vector<std::string>& ids) { return ids;
  };
  auto id = sessions::import_session(sealfile::sealing_state(), import);
  EXPECT_TRUE(id.has_value());
  return id ? *id : std::string();
};
const std::string spoken = imported({.transcript_md = "**Dana:** We ship Friday."}, 1800000000);
const std::string noted = imported({.notes_md = "Only notes."}, 1800000100);
// A transcript file of white space alone is none: get_transcript refuses it.
f.session("tamsu-blank", 1800000200, " \n\t\n");
// The sessions were written behind the library's back; dropping the cached index makes the listing
// read them from disk.
library::invalidate_library_index();

auto listed = f.tool("list_sessions");
ASSERT_TRUE(listed.ok) << listed.text;
auto rows = json::parse_json(listed.text);
ASSERT_TRUE(rows && rows->as_list());
// Keyed by id, so the comparison depends on the flags and the set of sessions, not on the order of
// the rows.
std::map<std::string, bool> has_transcript;
for (const auto& row : *rows->as_list()) {
  has_transcript[*row.find("session_id")->as_string()] = *row.find("has_transcript")->as_bool();
}
EXPECT_EQ(has_transcript,
          (std::map<std::string, bool>{{spoken, true}, {noted, false}, {"tamsu-blank", false}}));
// The listing and the reading must agree: a session shown without a transcript is also refused by
// get_transcript, though its file exists.
EXPECT_FALSE(f.tool("get_transcript", R"({"session_id":"tamsu-blank"})").ok);
EXPECT_EQ(f.tool("get_transcript", fmt::format(R"({{"session_id":"{}"}})", spoken)).text,
          "**Dana:** We ship Friday.");
}

TEST(McpTools, SearchMeetingsBoundsTopKAndWritesTheResultInDeclarationOrder) {
  McpFixture f;
  // Each value of top_k that reaches the search is recorded here, so the tests see the bounded
  // number and not the one in the arguments.
  std::vector<std::uint64_t> asked;
  std::string last_query;
  f.services->search =
      [&](std::string_view query,
          std::uint64_t top_k) -> std::expected<assistant::TranscriptSearchResult, std::string> {
    asked.push_back(top_k);
    last_query = query;
    // A query that fails on purpose, used at the end to check that the error text reaches the
    // client unchanged.
    if (query == "broken") return std::unexpected("config: embedding model not available: gone");
    assistant::TranscriptSearchResult result;
    result.indexed_sessions = 2;
    result.total_chunks = 7;
    // No citations but the same totals, for the check of how an empty list is written.
    if (top_k == 0) return result;
    // The first citation has every member set; the second leaves out each optional one and has a
    // score that is not a number, so both forms appear in one answer.
    result.citations.push_back({.session_id = "tamsu-note",
                                .session_title = "Plan",
                                .created_at_unix_seconds = 1800000000,
                                .chunk_index = 3,
                                .start_ms = 5000,
                                .excerpt = "We ship on Friday.",
                                .score = 0.1f});
    result.citations.push_back({.session_id = "tamsu-other",
                                .session_title = std::nullopt,
                                .created_at_unix_seconds = std::nullopt,
                                .chunk_index = 0,
                                .start_ms = std::nullopt,
                                .excerpt = "\"quoted\"",
                                .score = std::nanf("")});
    return result;
  };

  // A missing or blank query asks nothing of the search.
  for (const char* arguments : {"{}", R"({"query":"  "})", R"({"query":5})", "[]", "null"}) {
    // The last two arguments are valid JSON but not objects. They must get the same answer as a
    // missing member, not a crash.
    auto outcome = f.tool("search_meetings", arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "missing required argument: query") << arguments;
  }
  EXPECT_TRUE(asked.empty());

  // 25 is the highest number passed on, so 100 arrives as 25. The last four are not whole
  // non-negative numbers and fall back to 8 without an error.
  struct Bound {
    const char* arguments;
    std::uint64_t top_k;
  } bounds[] = {
      {R"({"query":"ship"})", 8},
      {R"({"query":"ship","top_k":3})", 3},
      {R"({"query":"ship","top_k":25})", 25},
      {R"({"query":"ship","top_k":100})", 25},
      {R"({"query":"ship","top_k":-1})", 8},
      {R"({"query":"ship","top_k":"5"})", 8},
      {R"({"query":"ship","top_k":2.0})", 8},
      {R"({"query":"ship","top_k":null})", 8},
  };
  for (const auto& b : bounds) {
    // Emptied for each case, so the comparison below also proves that the search was called
    // exactly once.
    asked.clear();
    EXPECT_TRUE(f.tool("search_meetings", b.arguments).ok) << b.arguments;
    EXPECT_EQ(asked, std::vector<std::uint64_t>{b.top_k}) << b.arguments;
  }

  // Members in declaration order; an absent title, time or offset and a
  // score that is not finite are null; a 32-bit score reads as written.
  auto found = f.tool("search_meetings", R"({"query":" ship "})");
  ASSERT_TRUE(found.ok) << found.text;
  // The spaces are still there: trimming is used to recognise a blank query, not to change one.
  EXPECT_EQ(last_query, " ship ");
  // Compared as a whole, so the order of the members and the indentation are checked too. The
  // score was set from 0.1f, which widened to a double would print as about 0.100000001 instead of
  // 0.1.
  EXPECT_EQ(found.text, R"({
  "citations": [
    {
      "session_id": "tamsu-note",
      "session_title": "Plan",
      "created_at_unix_seconds": 1800000000,
      "chunk_index": 3,
      "start_ms": 5000,
      "excerpt": "We ship on Friday.",
      "score": 0.1
    },
    {
      "session_id": "tamsu-other",
      "session_title": null,
      "created_at_unix_seconds": null,
      "chunk_index": 0,
      "start_ms": null,
      "excerpt": "\"quoted\"",
      "score": null
    }
  ],
  "indexed_sessions": 2,
  "total_chunks": 7
})");
  // 0 is passed on rather than replaced by the default, and an empty list stays on one line even
  // in the pretty layout.
  EXPECT_EQ(f.tool("search_meetings", R"({"query":"ship","top_k":0})").text,
            "{\n  \"citations\": [],\n  \"indexed_sessions\": 2,\n  \"total_chunks\": 7\n}");

  auto broken = f.tool("search_meetings", R"({"query":"broken"})");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.text, "config: embedding model not available: gone");
}

// The search builds and replaces the sessions' index files, as the
// interface's question does: run while the profile moves, it would write
// them into the folder being copied. It is refused then, and while it runs
// a move waits for it. The real search, with a model of word counts.
TEST(McpTools, ASearchWhileTheProfileMovesIsRefusedAndIndexesNothing) {
  McpFixture f;
  f.session("tamsu-note", 1800000000, "We ship on Friday. The budget is set.");
  assistant::EmbeddingModelSlot slot(assistant::testing::word_count_model);
  // Filled from inside the search with the writer the gate names at that moment. It has a value
  // only if the tool entered the gate before calling the search.
  std::optional<std::string> writer_while_searching;
  f.services->search =
      [&](std::string_view query,
          std::uint64_t top_k) -> std::expected<assistant::TranscriptSearchResult, std::string> {
    writer_while_searching = common::profile_writer_gate().first_writer();
    assistant::AssistantContext context{*f.state, f.vault->sealing()};
    auto found = assistant::search_transcript_index(context, slot, query, top_k);
    if (!found) return std::unexpected(found.error().text);
    return std::move(*found);
  };
  const fs::path folder = f.sealed.session("tamsu-note");
  // Either file counts as a trace of indexing, so a search that got only halfway would be noticed
  // too.
  const auto indexed = [&folder] {
    return fs::exists(folder / embeddings::kChunksFile) ||
           fs::exists(folder / embeddings::kEmbeddingsFile);
  };
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    auto refused = f.tool("search_meetings", R"({"query":"budget"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, common::WriterGate::kClosedText);
    // Looked at while the gate is still closed: the refused call must have left the session's
    // folder as it was.
    EXPECT_FALSE(indexed());
  }
  auto found = f.tool("search_meetings", R"({"query":"budget"})");
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_NE(found.text.find("\"session_id\": \"tamsu-note\""), std::string::npos) << found.text;
  // Proves that the real search does write the files, without which their absence after the
  // refusal would mean nothing.
  EXPECT_TRUE(indexed());
  EXPECT_TRUE(writer_while_searching.has_value());
}

TEST(McpCommands, StatusApplyAndANewTokenOverTheRealServer) {
  McpFixture f;
  const std::uint16_t port = free_mcp_port();
  f.settings(true, port);
  // The first apply has no token to find, so it makes one, saves it and starts the server with it.
  auto applied = call_command(f.dispatcher, "mcp_apply", "{}");
  ASSERT_TRUE(applied.resolved) << applied.text;
  auto status = json::parse_json(applied.text);
  ASSERT_TRUE(status);
  const std::string token = *status->find("token")->as_string();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(*status->find("running")->as_bool(), true);
  EXPECT_EQ(*status->find("endpoint")->as_string(), fmt::format("http://127.0.0.1:{}/mcp", port));
  EXPECT_EQ(*status->find("claude_command")->as_string(),
            fmt::format("claude mcp add --transport http tamsu http://127.0.0.1:{}/mcp --header "
                        "\"Authorization: Bearer {}\"",
                        port, token));
  // The token was saved once: the key set holds it.
  auto stored = f.vault->read_keys([](const records::DecryptedKeys& k) { return k.mcp_token; });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, token);

  // Sends one ping by hand with the given token and returns the HTTP status. The port is fixed, so
  // it also shows that a restarted server listens where the old one did.
  auto ask = [&](const std::string& with) {
    http::testing::RawSocket socket(port);
    const std::string body = R"({"id":1,"method":"ping"})";
    socket.send(
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
                    "{}\r\nContent-Length: {}\r\n\r\n{}",
                    port, with, body.size(), body));
    return socket.read_response().status;
  };
  EXPECT_EQ(ask(token), 200);

  auto renewed = call_command(f.dispatcher, "mcp_regenerate_token", "{}");
  ASSERT_TRUE(renewed.resolved) << renewed.text;
  const std::string fresh = *json::parse_json(renewed.text)->find("token")->as_string();
  EXPECT_NE(fresh, token);
  // The old token is refused at once, because the command restarts the server after saving the new
  // one.
  EXPECT_EQ(ask(token), 401);
  EXPECT_EQ(ask(fresh), 200);

  // The server is listening on this very port, and still the answer is true: the check is given
  // the server's handle and does not count its own port as taken.
  EXPECT_EQ(
      call_command(f.dispatcher, "mcp_port_available", fmt::format(R"({{"port":{}}})", port)).text,
      "true");
  EXPECT_EQ(call_command(f.dispatcher, "mcp_port_available", R"({"port":80})").text, "false");

  // Locked: no token, no server; the regenerate is refused, the token kept.
  {
    // The block releases the lifecycle lock before the restart below asks for the token.
    auto lifecycle = f.vault->lock_lifecycle();
    vault::close_vault(lifecycle, *f.vault);
  }
  // Succeeds although no server comes up: a locked vault means there is no token, and that is not
  // a failure.
  ASSERT_TRUE(restart_mcp_server_now(f.shell).has_value());
  auto locked = call_command(f.dispatcher, "mcp_status", "{}");
  // The setting still says enabled while nothing is running. Without a token the command is empty
  // as well, but the endpoint is shown, since it depends on the port alone.
  EXPECT_EQ(locked.text,
            fmt::format(R"({{"enabled":true,"running":false,"port":{},"token":"",)"
                        R"("endpoint":"http://127.0.0.1:{}/mcp","claude_command":""}})",
                        port, port));
  auto refused = call_command(f.dispatcher, "mcp_regenerate_token", "{}");
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.text.find("VaultLocked"), std::string::npos) << refused.text;
  {
    auto lifecycle = f.vault->lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, f.sealed.root(), *f.vault, kMcpPassphrase));
  }
  auto reopened = call_command(f.dispatcher, "mcp_apply", "{}");
  // Still the token from before the lock: the refused regenerate did not replace it, and unlocking
  // brought it back instead of making another.
  EXPECT_EQ(*json::parse_json(reopened.text)->find("token")->as_string(), fresh);
  EXPECT_EQ(ask(fresh), 200);
}

// The first token is made when the endpoint is first asked for one. Made
// while the profile moves, it would be saved in the folder the move leaves
// behind, and the command the user copied would not open the moved
// profile's endpoint: the status, the apply and the vault's opening hook
// (restart_mcp_server_now) are refused with the move's sentence, and no
// token is kept. Once the gate opens, the status makes it.
TEST(McpCommands, NoFirstTokenIsMadeWhileTheProfileMoves) {
  McpFixture f;
  f.settings(true, free_mcp_port());
  // The gate's sentence reaches the user as a config error, hence the prefix.
  const std::string refused = fmt::format("config: {}", common::WriterGate::kClosedText);
  // Reads the vault directly, so asking does not make a token. Keys that cannot be read give a
  // text of their own, which keeps them apart from keys that hold no token.
  const auto held_token = [&] {
    auto stored = f.vault->read_keys([](const records::DecryptedKeys& k) { return k.mcp_token; });
    return stored ? *stored : std::optional<std::string>("<unreadable>");
  };
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    // The status is refused as well: the endpoint is enabled and has no token yet, so even asking
    // for the status would have to save one.
    for (const char* command : {"mcp_status", "mcp_apply"}) {
      SCOPED_TRACE(command);
      auto answer = call_command(f.dispatcher, command, "{}");
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(message_of(answer), refused);
    }
    // Called directly, without the dispatcher, so the refusal must come from the token code and
    // not from a guard around a command.
    auto hook = restart_mcp_server_now(f.shell);
    ASSERT_FALSE(hook);
    EXPECT_EQ(fmt_app_error(hook.error()), refused);
    EXPECT_FALSE(f.handle->running());
    EXPECT_EQ(held_token(), std::nullopt);
  }
  auto status = call_command(f.dispatcher, "mcp_status", "{}");
  ASSERT_TRUE(status.resolved) << status.text;
  const std::string token = *json::parse_json(status.text)->find("token")->as_string();
  EXPECT_EQ(token.size(), 43u);
  // The token in the reply is the one that was saved, not one made only for the answer.
  EXPECT_EQ(held_token(), token);
}

// The official SDK's client, as an assistant connects: one JSON line a step.
std::vector<json::JsonValue> sdk_client(std::uint16_t port, const std::string& token,
                                        std::string_view steps) {
  // Runs the client as a separate process with the endpoint, the token and the steps as its
  // arguments, and waits for it to end.
  auto run = tamsu::testing::run_program_capturing({"node", TAMSU_MCP_SDK_CLIENT,
                                                    fmt::format("http://127.0.0.1:{}/mcp", port),
                                                    token, std::string(steps)});
  std::vector<json::JsonValue> lines;
  for (const auto& line : common::split_lines(run.output)) {
    // Other output of the program is skipped, and a line that does not parse is dropped. The
    // callers check the number of lines first, so a lost one shows up there.
    if (!line.starts_with("{")) continue;
    if (auto value = json::parse_json(line)) lines.push_back(std::move(*value));
  }
  return lines;
}

TEST(McpCommands, TheSdkClientListsToolsReadsAMeetingAndImportsOne) {
  // The client's packages are installed separately; without them the test is skipped instead of
  // failing.
  if (!fs::exists(fs::path(TAMSU_MCP_SDK_CLIENT).parent_path() / "node_modules")) {
    GTEST_SKIP() << "the SDK client is not installed (scripts/setup.sh)";
  }
  McpFixture f;
  f.session("tamsu-note", 1800000000, "We ship on Friday.");
  std::vector<std::string> dispatched;
  // Stands in for the import: it writes a session with a fixed id, so the reply, the dispatch and
  // the event can be compared exactly.
  f.services->import_session =
      [&](const json::JsonValue&) -> std::expected<std::string, std::string> {
    f.session("tamsu-import-1", 1800000100, "**Dana:** We ship Friday.");
    return std::string("tamsu-import-1");
  };
  f.services->dispatch_imported = [&](std::string_view id) { dispatched.emplace_back(id); };
  const std::uint16_t port = free_mcp_port();
  f.settings(true, port);
  auto applied = call_command(f.dispatcher, "mcp_apply", "{}");
  ASSERT_TRUE(applied.resolved) << applied.text;
  const std::string token = *json::parse_json(applied.text)->find("token")->as_string();

  auto lines = sdk_client(port, token, R"([{"op":"listTools"},
      {"op":"call","name":"list_sessions","arguments":{}},
      {"op":"call","name":"get_transcript","arguments":{"session_id":"tamsu-note"}}])");
  // One line for the connection and one for each of the three steps, so the results start at index
  // 1.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("ok")->as_bool(), true) << json::write_json_compact(lines[0]);
  std::vector<std::string> names;
  for (const auto& name : *lines[1].find("names")->as_list()) names.push_back(*name.as_string());
  // Writes are still off, so the import is not among the names.
  EXPECT_EQ(names, (std::vector<std::string>{"list_sessions", "list_tags", "get_transcript",
                                             "get_summary", "search_meetings"}));
  EXPECT_NE(lines[2].find("text")->as_string()->find("\"session_id\": \"tamsu-note\""),
            std::string::npos);
  EXPECT_EQ(*lines[3].find("text")->as_string(), "We ship on Friday.");

  // Only the setting is saved, with no restart. The running server must offer the sixth tool all
  // the same, because the host reads the setting for each listing.
  f.settings(true, port, true);
  lines = sdk_client(port, token, R"([{"op":"listTools"},
      {"op":"call","name":"import_session","arguments":{"title":"From the assistant","transcript_md":"**Dana:** We ship Friday."}}])");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].find("names")->as_list()->size(), 6u);
  EXPECT_EQ(*lines[2].find("text")->as_string(), "imported session tamsu-import-1");
  EXPECT_EQ(dispatched, std::vector<std::string>{"tamsu-import-1"});
  // Counted rather than just searched for, so an import announced twice would fail too.
  int added = 0;
  for (const auto& event : f.shell.events()) {
    if (event.name == "library:changed" &&
        event.payload == R"({"kind":"added","session_id":"tamsu-import-1"})") {
      ++added;
    }
  }
  EXPECT_EQ(added, 1);

  // A wrong token: the SDK's connect fails.
  lines = sdk_client(port, "wrong", "[]");
  // There are no steps, so the single line is the result of the connection itself.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("ok")->as_bool(), false);
}

}  // namespace
}  // namespace tamsu::app
