/*
 * Answers an assistant's tool calls from the profile's library, and runs the commands that show,
 * restart and re-key the local endpoint behind them. A tool call enters through the host's
 * call_tool, which checks the vault before it picks the method for the name. The status reply and
 * the server restart both take the bearer token from one function, which makes and saves it on
 * first need. Vault, settings and service callbacks are looked up in the shell's states at each
 * use, so they must be registered there first. Searches, imports and token saves enter the
 * profile's writer gate before they write, so they cannot run into a move of the profile.
 */
#include "tamsu/app/mcp/mcp_commands.hpp"

#include <list>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/assistant/summaries.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/mcp/catalogue.hpp"
#include "tamsu/mcp/token.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

using json::JsonValue;
using mcp::ToolOutcome;

constexpr std::string_view kVaultLocked = "Tamsu's vault is locked — unlock the app first.";
constexpr std::string_view kWritesOff =
    "writes are disabled — enable them in Settings → MCP first.";
// A token saved while the profile moves would stay in the folder the move
// leaves behind: the moved profile would make another, or take the old one
// again, and the token the user was shown would no longer open the endpoint.
constexpr std::string_view kSavingToken =
    "the assistant endpoint's token is being saved \u2014 try again in a moment";

// White space counts only for the blank test; the text comes back untrimmed. So "  " is taken as
// missing, while " ship " is returned with both spaces, and a number or null is treated like an
// absent member.
std::optional<std::string> required_text(const JsonValue& arguments, std::string_view name) {
  const JsonValue* value = arguments.find(name);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  if (common::trim_white_space(*value->as_string()).empty()) return std::nullopt;
  return *value->as_string();
}

ToolOutcome missing(std::string_view name) {
  return ToolOutcome::failure(fmt::format("missing required argument: {}", name));
}

// A non-negative integer member, else the default.
std::uint64_t count_argument(const JsonValue& arguments, std::string_view name,
                             std::uint64_t fallback) {
  const JsonValue* value = arguments.find(name);
  // The kind decides, not the numeric value: -3 and 2.0 are not held as U64, so both quietly give
  // the fallback instead of an error.
  if (value == nullptr || value->kind() != JsonValue::Kind::U64) return fallback;
  return *value->as_u64();
}

// Writes the items in the order given, each through the caller's function, which must write
// exactly one JSON value. An empty range gives "[]", and so does a writer that fails to finish.
std::string pretty_list(const auto& items, auto&& write) {
  json::Writer w(json::WriterOptions{json::Layout::Pretty});
  w.begin_list();
  for (const auto& item : items) write(w, item);
  w.end_list();
  return std::move(w).finish().value_or("[]");
}

// Keeps nothing but a reference to the shell and fetches the states anew for each call, so a
// changed setting or a locked vault counts from the next call on. The shell must outlive the host.
class AppToolHost : public mcp::McpToolHost {
 public:
  explicit AppToolHost(ShellPort& shell) : shell_(shell) {}

  // The list follows the write setting at the moment it is asked for. A client may go on using an
  // older list, which is why call_tool checks the setting again for the import.
  std::vector<mcp::ToolDef> list_tools() override { return mcp::tool_catalogue(allow_write()); }

  ToolOutcome call_tool(std::string_view name, const JsonValue& arguments) override {
    auto vault = shell_.states().get<vault::VaultState>();
    auto services = shell_.states().get<McpServices>();
    // The lock is tested before the name and the arguments, so while the vault is locked even an
    // unknown tool or an incomplete call gets the locked sentence.
    if (!vault || !vault->is_unlocked()) return ToolOutcome::failure(std::string(kVaultLocked));
    if (!services) return ToolOutcome::failure("mcp: not set up");
    if (name == "list_tags") return list_tags(*services);
    if (name == "get_summary") return get_summary(*services, *vault, arguments);
    if (name == "list_sessions") return list_sessions(*services, arguments);
    if (name == "get_transcript") return get_transcript(arguments);
    if (name == "search_meetings") return search_meetings(*services, arguments);
    if (name == "import_session") {
      // Leaving the tool out of the list does not stop a client from calling it by name, so the
      // refusal has to be made here as well.
      if (!allow_write()) return ToolOutcome::failure(std::string(kWritesOff));
      return import_session(*services, arguments);
    }
    return ToolOutcome::failure(fmt::format("unknown tool: {}", name));
  }

 private:
  // Without an AppState there are no settings to read, and writing counts as not allowed.
  bool allow_write() {
    auto state = shell_.states().get<profile::AppState>();
    return state && profile::current_machine_settings(*state).mcp_allow_write;
  }

  std::filesystem::path profile_dir() {
    auto state = shell_.states().get<profile::AppState>();
    return state ? state->profile_dir() : std::filesystem::path();
  }

  // The checked folder of the id the arguments name, or the failure.
  std::expected<std::pair<std::string, std::filesystem::path>, ToolOutcome> session_argument(
      const JsonValue& arguments) {
    auto id = required_text(arguments, "session_id");
    if (!id) return std::unexpected(missing("session_id"));
    // The id comes from the client and becomes part of a path, so its form is checked before a
    // folder is built from it. "a/b" is refused here. Both checks give the same sentence.
    if (!validate_session_id(*id))
      return std::unexpected(ToolOutcome::failure("invalid session_id"));
    auto folder = session_dir_for_id(profile_dir(), *id);
    if (!folder) return std::unexpected(ToolOutcome::failure("invalid session_id"));
    return std::pair{*id, *folder};
  }

  // Read as get_transcript reads it: a file of white space alone is no
  // transcript it would hand out. Looked for first, so the rows of sessions
  // without one (most of a recorded library) cost no open of a file.
  bool has_transcript_markdown(const std::string& session_id) {
    auto folder = session_dir_for_id(profile_dir(), session_id);
    return folder && syncsafe::is_regular(*folder / sessions::kTranscriptMarkdownFile) &&
           sessions::read_session_markdown(*folder, sessions::MarkdownMode::NonBlank);
  }

  ToolOutcome list_sessions(McpServices& services, const JsonValue& arguments) {
    // The limit has a default but no upper bound: 1000 on a library of 31 readable sessions lists
    // all 31.
    const std::uint64_t limit = count_argument(arguments, "limit", 25);
    auto rows = library::load_library_index(services.library_context());
    if (!rows) return ToolOutcome::failure(services.library_error_text(rows.error()));
    // Holds pointers, not rows: into the loaded index, which rows keeps alive until the function
    // returns, or into the list of amended copies below. That one is a std::list because its
    // elements stay in place as more are added; a vector could move them and leave these pointers
    // dangling.
    std::vector<const library::LibraryRow*> kept;
    // The index counts a transcript by its timed record; a session imported
    // as Markdown has only "transcript.md", which get_transcript hands out,
    // so its row here says it has one.
    std::list<library::LibraryRow> with_markdown;
    for (const auto& row : **rows) {
      // Tested before the row is looked at, so a limit of 0 gives an empty list, and no transcript
      // file is opened once enough rows are kept. Locked rows are skipped without using up the
      // limit: with limit 2 and the first row locked, the second and third are listed.
      if (kept.size() >= limit) break;
      if (row.locked) continue;
      if (!row.has_transcript && has_transcript_markdown(row.session_id)) {
        // The flag is set on a copy, so the loaded index keeps what it recorded.
        library::LibraryRow& amended = with_markdown.emplace_back(row);
        amended.has_transcript = true;
        kept.push_back(&amended);
        continue;
      }
      kept.push_back(&row);
    }
    return ToolOutcome::success(
        pretty_list(kept, [](json::Writer& w, const library::LibraryRow* row) {
          library::write_library_row(w, *row, false);
        }));
  }

  ToolOutcome list_tags(McpServices& services) {
    auto tags = library::list_tags(services.library_context());
    if (!tags) return ToolOutcome::failure(services.library_error_text(tags.error()));
    return ToolOutcome::success(pretty_list(*tags, [](json::Writer& w, const records::Tag& tag) {
      w.begin_object();
      w.member("color_hex", tag.color_hex);
      w.member("id", tag.id);
      w.member("name", tag.name);
      w.member("use_count", tag.use_count);
      w.end_object();
    }));
  }

  ToolOutcome get_transcript(const JsonValue& arguments) {
    auto session = session_argument(arguments);
    if (!session) return session.error();
    auto text = sessions::read_session_markdown(session->second, sessions::MarkdownMode::NonBlank);
    if (!text) {
      return ToolOutcome::failure(fmt::format(
          "no transcript for session {} (not finalized, or wrong id — use list_sessions)",
          session->first));
    }
    return ToolOutcome::success(std::move(*text));
  }

  ToolOutcome get_summary(McpServices& services, vault::VaultState& vault,
                          const JsonValue& arguments) {
    auto session = session_argument(arguments);
    if (!session) return session.error();
    auto summary = assistant::summary_load(vault.sealing(), session->second);
    // Two different answers: the outer failure means the summary could not be loaded, the empty
    // optional below that the load went well but the session has none.
    if (!summary) return ToolOutcome::failure(services.assistant_error_text(summary.error()));
    if (!*summary) {
      return ToolOutcome::failure(
          fmt::format("no summary generated for session {}", session->first));
    }
    return ToolOutcome::success((*summary)->markdown);
  }

  ToolOutcome search_meetings(McpServices& services, const JsonValue& arguments) {
    auto query = required_text(arguments, "query");
    // Returns before the gate is entered, so a call without a usable query neither holds up a move
    // nor reaches the search.
    if (!query) return missing("query");
    std::uint64_t top_k = 8;
    if (const JsonValue* value = arguments.find("top_k");
        value != nullptr && value->kind() == JsonValue::Kind::U64) {
      // A number above 25 is lowered without an error: 100 becomes 25. There is no lower bound, so
      // 0 goes through as 0, while -1 or "5" is not a U64 and leaves the 8.
      top_k = std::min<std::uint64_t>(*value->as_u64(), 25);
    }
    if (!services.search) return ToolOutcome::failure("config: search is not available");
    // The search builds and replaces the sessions' index files, as the
    // interface's question does: while the profile moves it would write
    // them into the folder being copied.
    auto writing = common::profile_writer_gate().enter(
        "an assistant is searching the meetings \u2014 wait until it is done");
    // The entry is a local, held until the function returns, so a move that begins meanwhile has
    // to wait for the search to end. If the gate is already closed, its own sentence is the answer
    // and nothing is searched.
    if (!writing) return ToolOutcome::failure(std::move(writing.error()));
    auto found = services.search(*query, top_k);
    if (!found) return ToolOutcome::failure(std::move(found.error()));
    json::Writer w(json::WriterOptions{json::Layout::Pretty});
    w.begin_object();
    w.key("citations");
    w.begin_list();
    for (const auto& citation : found->citations) assistant::write_citation(w, citation);
    w.end_list();
    w.member("indexed_sessions", found->indexed_sessions);
    w.member("total_chunks", found->total_chunks);
    w.end_object();
    return ToolOutcome::success(std::move(w).finish().value_or("{}"));
  }

  ToolOutcome import_session(McpServices& services, const JsonValue& arguments) {
    if (!services.import_session) return ToolOutcome::failure("config: import is not available");
    // A session made while the profile moves would stay in the folder the
    // move leaves behind.
    auto writing = common::profile_writer_gate().enter(
        "an assistant is importing a meeting \u2014 wait until it is done");
    if (!writing) return ToolOutcome::failure(std::move(writing.error()));
    // The arguments go to the callback whole; no member is checked here, and its error text is
    // passed on unchanged.
    auto id = services.import_session(arguments);
    if (!id) return ToolOutcome::failure(std::move(id.error()));
    // Reached only once an id exists, so a failed import announces nothing. The library event goes
    // out before the follow-up work is dispatched, and that callback may be left unset.
    emit_library_changed(shell_, LibraryChangeKind::Added, *id);
    if (services.dispatch_imported) services.dispatch_imported(*id);
    return ToolOutcome::success(fmt::format("imported session {}", *id));
  }

  ShellPort& shell_;
};

// The token: none while the vault is locked; made and saved once when the
// key set holds none. A failed save leaves the key set as it was.
std::expected<std::optional<std::string>, AppError> current_mcp_token(ShellPort& shell,
                                                                      McpServices& services) {
  auto vault = shell.states().get<vault::VaultState>();
  auto state = shell.states().get<profile::AppState>();
  if (!vault || !state) return std::optional<std::string>{};
  auto stored = vault->read_keys([](const records::DecryptedKeys& keys) { return keys.mcp_token; });
  // Keys that cannot be read count as a locked vault: the caller gets no token, not an error.
  if (!stored) return std::optional<std::string>{};
  // A copy to test on. Changing it does not touch the vault's keys, so the token made on it below
  // shows only that one is missing; it is never handed out.
  std::optional<std::string> held = *stored;
  auto ensured = mcp::ensure_mcp_token(held);
  // A token already held is returned without entering the gate, so status and restart still work
  // with it while the profile moves. Only a first token, which must be saved, can be refused.
  if (!ensured.created) return std::optional<std::string>{std::move(ensured.token)};
  auto writing = common::profile_writer_gate().enter(std::string(kSavingToken));
  if (!writing) return std::unexpected(AppError::config(std::move(writing.error())));
  auto saved = vault::update_vault_keys<std::string>(
      state->profile_dir(), *vault,
      [](records::DecryptedKeys& keys) -> std::expected<std::string, vault::VaultError> {
        // Ensured again on the keys being updated, not taken from the copy. If another call saved
        // a token after the read above, that one is found and returned, so two first requests end
        // up with the same token.
        return mcp::ensure_mcp_token(keys.mcp_token).token;
      });
  if (!saved) {
    // The vault may have been locked between the read and the save. That gets the same answer as a
    // vault locked from the start: no token and no error.
    if (saved.error().kind == vault::VaultErrorKind::Locked) return std::optional<std::string>{};
    return std::unexpected(services.vault_error(saved.error()));
  }
  return std::optional<std::string>{std::move(*saved)};
}

}  // namespace

std::unique_ptr<mcp::McpToolHost> make_mcp_tool_host(ShellPort& shell) {
  return std::make_unique<AppToolHost>(shell);
}

// Restarts the server with the current settings and token, and turns the server's errors into the
// app's. A locked vault is no error here: the callback then reports that there is no token.
std::expected<void, AppError> restart_mcp_server_now(ShellPort& shell) {
  auto handle = shell.states().get<mcp::McpHandle>();
  auto services = shell.states().get<McpServices>();
  auto state = shell.states().get<profile::AppState>();
  if (!handle || !services || !state || services->runtime == nullptr || !services->host) {
    return std::unexpected(AppError::config("mcp: not set up"));
  }
  // The server's error type has no room for an AppError, so the token callback keeps the full one
  // here and reports just the kind Token. After the restart it is taken back, and the caller sees
  // the original sentence.
  std::optional<AppError> token_error;
  mcp::McpServices lifecycle;
  lifecycle.settings = [state] {
    auto settings = profile::current_machine_settings(*state);
    return mcp::McpSettings{settings.mcp_enabled, settings.mcp_port};
  };
  // Captures this function's locals by reference, so it may be called only while the restart below
  // is running.
  lifecycle.current_token = [&]() -> std::expected<std::optional<std::string>, mcp::McpError> {
    auto token = current_mcp_token(shell, *services);
    if (!token) {
      token_error = token.error();
      return std::unexpected(mcp::McpError{mcp::McpError::Kind::Token, {}});
    }
    return std::move(*token);
  };
  lifecycle.runtime = services->runtime;
  // A plain pointer: the services object remains the owner, and the host has to live as long as a
  // server that uses it.
  lifecycle.host = services->host.get();
  auto restarted = mcp::restart_mcp_server(*handle, lifecycle);
  if (restarted) return {};
  if (restarted.error().kind == mcp::McpError::Kind::Token && token_error) {
    return std::unexpected(std::move(*token_error));
  }
  if (restarted.error().kind == mcp::McpError::Kind::Config) {
    return std::unexpected(AppError::config(restarted.error().message));
  }
  return std::unexpected(AppError::io(restarted.error().message));
}

namespace {

CommandResult mcp_failure(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}

// Six members in order; the token and the command are never logged.
CommandResult mcp_status_reply(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  auto handle = ctx.state<mcp::McpHandle>();
  auto services = ctx.state<McpServices>();
  if (!state || !handle || !services) return mcp_failure(AppError::config("mcp: not set up"));
  const auto settings = profile::current_machine_settings(*state);
  const bool running = handle->running();
  std::string token;
  // Asked for only when the endpoint is enabled. Otherwise a mere status query would make and save
  // a token for an endpoint that is switched off. When enabled, this query may write to the
  // profile and can fail for that reason.
  if (settings.mcp_enabled) {
    auto current = current_mcp_token(ctx.shell(), *services);
    if (!current) return mcp_failure(current.error());
    if (*current) token = std::move(**current);
  }
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/mcp", settings.mcp_port);
  std::string command;
  // With a locked vault or a disabled endpoint the token is empty, and so is the command, rather
  // than a line with a Bearer header that has nothing after it.
  if (!token.empty()) {
    command = fmt::format(
        "claude mcp add --transport http tamsu {} --header \"Authorization: Bearer {}\"", endpoint,
        token);
  }
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("enabled", settings.mcp_enabled);
  w.member("running", running);
  w.member("port", settings.mcp_port);
  w.member("token", token);
  w.member("endpoint", endpoint);
  w.member("claude_command", command);
  w.end_object();
  return JsonText{std::move(w).finish().value_or("null")};
}

// The handlers look up what their row does not declare and answer
// "mcp: not set up" without it.
CommandDef mcp_row(std::string_view name, std::vector<ArgSpec> args,
                   std::vector<std::string_view> states, bool plain_errors, CommandHandler handler,
                   std::string_view reply) {
  return CommandDef{.name = name,
                    .mode = CommandMode::Async,
                    .args = std::move(args),
                    .states = std::move(states),
                    .plain_errors = plain_errors,
                    .handler = std::move(handler),
                    .reply = reply};
}

}  // namespace

std::vector<CommandDef> mcp_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(mcp_row("mcp_status", {}, {}, false, mcp_status_reply, "McpStatus"));
  rows.push_back(mcp_row(
      "mcp_apply", {}, {}, false,
      [](CommandContext& ctx) -> CommandResult {
        // The restart comes first, so the reply tells whether the server is running after it. If
        // it fails, the error is the answer and no status is built.
        if (auto restarted = restart_mcp_server_now(ctx.shell()); !restarted) {
          return mcp_failure(restarted.error());
        }
        return mcp_status_reply(ctx);
      },
      "McpStatus"));
  rows.push_back(
      mcp_row("mcp_regenerate_token", {}, {"AppState", "VaultState"}, false,
              writes_profile(
                  kSavingToken,
                  [](CommandContext& ctx) -> CommandResult {
                    auto state = ctx.state<profile::AppState>();
                    auto vault = ctx.state<vault::VaultState>();
                    auto services = ctx.state<McpServices>();
                    if (!services) return mcp_failure(AppError::config("mcp: not set up"));
                    // The vault and the state are used without a null check because this row
                    // declares both; the services are not declared and are tested above.
                    if (!vault->is_unlocked()) return mcp_failure(AppError::vault_locked());
                    // Sealed and written before the new token is held: a failed save
                    // leaves the old one, which the user may have handed out.
                    auto saved = vault::update_vault_keys(
                        state->profile_dir(), *vault,
                        [](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
                          // Replaces whatever is there, unlike the first-use path, which keeps a
                          // token it finds.
                          keys.mcp_token = mcp::generate_mcp_token();
                          return {};
                        });
                    if (!saved) return mcp_failure(services->vault_error(saved.error()));
                    // A running server goes on with the token it was started with, so it is
                    // restarted to take the new one. If that fails, the new token is already saved
                    // and the next restart uses it.
                    if (auto restarted = restart_mcp_server_now(ctx.shell()); !restarted) {
                      return mcp_failure(restarted.error());
                    }
                    return mcp_status_reply(ctx);
                  }),
              "McpStatus"));
  rows.push_back(mcp_row(
      "mcp_port_available", {{"port", ArgType::Integer}}, {"McpHandle"}, true,
      [](CommandContext& ctx) -> CommandResult {
        const std::int64_t port = ctx.integer("port");
        // Checked on the wide integer, before the cast below: 65536 cast to 16 bits would become 0
        // and ask about another port.
        if (port < 0 || port > 65535) {
          return mcp_failure(AppError::config(fmt::format("invalid port: {}", port)));
        }
        const bool free =
            mcp::mcp_port_available(*ctx.state<mcp::McpHandle>(), static_cast<std::uint16_t>(port));
        return JsonText{free ? "true" : "false"};
      },
      "boolean"));
  return rows;
}

}  // namespace tamsu::app
