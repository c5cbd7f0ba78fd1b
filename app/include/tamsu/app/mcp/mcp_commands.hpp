// The assistant endpoint's commands (its status, applying the saved
// settings, a new token, a port probe) and the tool host that answers the
// assistants over the library. What the folder needs of other subsystems
// comes through the ports of `McpServices`, which the program fills.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/assistant/context.hpp"
#include "tamsu/assistant/questions.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/mcp/lifecycle.hpp"
#include "tamsu/mcp/rpc.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::runtime {
class Runtime;
}

namespace tamsu::app {

struct McpServices {
  static constexpr std::string_view state_name = "McpServices";
  // The runtime the server's task runs on; null: the server never starts.
  runtime::Runtime* runtime = nullptr;
  // The tools the server answers with (make_mcp_tool_host).
  std::unique_ptr<mcp::McpToolHost> host;
  // The vault's errors as the commands report them.
  std::function<AppError(const vault::VaultError&)> vault_error;
  // The library's reading context (its clock, the key check).
  std::function<library::LibraryContext()> library_context;
  // The display texts of the library's and the summaries' errors.
  std::function<std::string(const library::LibraryError&)> library_error_text;
  std::function<std::string(const assistant::AssistantError&)> assistant_error_text;
  // The transcript search with the registered search model, or the error's
  // display text. Unset: the tool reports that search is not available.
  std::function<std::expected<assistant::TranscriptSearchResult, std::string>(
      std::string_view query, std::uint64_t top_k)>
      search;
  // Creates a session from the import tool's arguments: its id, or the
  // failure's text. Unset: the import reports that it is not available.
  std::function<std::expected<std::string, std::string>(const json::JsonValue& arguments)>
      import_session;
  // Queues the workflows of the trigger "imported" for a new session.
  // Unset: an import only imports.
  std::function<void(std::string_view session_id)> dispatch_imported;
};

// The tools over the running program's stores, for the server.
std::unique_ptr<mcp::McpToolHost> make_mcp_tool_host(ShellPort& shell);

// Brings the server in line with the settings and the vault; the vault's
// lifecycle calls it after opening and after closing.
std::expected<void, AppError> restart_mcp_server_now(ShellPort& shell);

std::vector<CommandDef> mcp_command_rows();

}  // namespace tamsu::app
