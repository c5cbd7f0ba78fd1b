// The assistant endpoint's JSON-RPC 2.0: one message in, one reply (or none)
// out, with no state kept between messages. The tools sit behind
// `McpToolHost`, which the application implements over its stores.
//
//   class Host : public mcp::McpToolHost { ... };
//   std::optional<std::string> reply = mcp::handle_mcp_message(host, body);
//   // none: a notification, answered 202 without a body
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::mcp {

struct ToolDef {
  std::string name;
  std::string description;
  json::JsonValue input_schema;
};

// A tool's answer: a text, marked as a failure or not. Tools fail in no
// other way.
struct ToolOutcome {
  bool ok = true;
  std::string text;

  static ToolOutcome success(std::string text) { return {true, std::move(text)}; }
  static ToolOutcome failure(std::string text) { return {false, std::move(text)}; }
};

class McpToolHost {
 public:
  virtual ~McpToolHost() = default;
  // The tools offered now; asked anew for every list and every call.
  virtual std::vector<ToolDef> list_tools() = 0;
  virtual ToolOutcome call_tool(std::string_view name, const json::JsonValue& arguments) = 0;
};

json::JsonValue rpc_error_reply(json::JsonValue id, std::int64_t code, std::string message);

// The reply to one message as a value tree; none for a message without an
// id.
std::optional<json::JsonValue> handle_mcp_message(McpToolHost& host, std::string_view body);

// The reply written compactly, as the endpoint sends it.
std::optional<std::string> handle_mcp_message_text(McpToolHost& host, std::string_view body);

}  // namespace tamsu::mcp
