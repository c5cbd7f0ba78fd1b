/*
 * Reads one JSON-RPC message, runs the method it names and builds the reply as a JSON tree, which
 * the text entry point writes compactly. An unreadable body gets an error with a null id, a
 * message without an id gets no reply, and the rest get a result or an error that carries their id
 * back. Tools are reached through the host passed in, which is asked for its list anew each time,
 * so nothing is kept here between messages. An exception from the host passes through to the
 * caller.
 */
#include "tamsu/mcp/rpc.hpp"

#include <utility>

#include "tamsu/common/build_info.hpp"

namespace tamsu::mcp {
namespace {

using json::JsonValue;

// The id is kept as a JSON value, so a number, string or object goes back as it came.
struct RpcIn {
  std::optional<JsonValue> id;
  std::string method;
  std::optional<JsonValue> params;
};

// The values are indexes into kRpcInFields; both must keep the same order.
enum RpcInField : size_t { kId, kMethod, kParams };
// The order is also that of a message written as an array: [1,"ping"] reads as id 1, method ping.
constexpr json::Field kRpcInFields[] = {
    {"id", json::Presence::Optional},
    {"method"},
    {"params", json::Presence::Defaulted},
};
// The name appears in parse errors ("expected struct RpcIn with 3 elements"), so clients see it.
constexpr json::RecordSpec kRpcInSpec{"RpcIn", kRpcInFields};

void read_rpc_in(json::Reader& r, RpcIn& in) {
  r.read_record(kRpcInSpec, [&](size_t field) {
    switch (field) {
      case kId:
        in.id = r.read_value();
        break;
      case kMethod:
        in.method = r.read_string();
        break;
      case kParams:
        in.params = r.read_value();
        break;
    }
  });
}

JsonValue success_reply(JsonValue id, JsonValue result) {
  return JsonValue::Object{
      {"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The first entry is the answer to a client that asks for a version not listed.
constexpr std::string_view kKnownVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Never refuses: "2024-11-05" is echoed, while "2030-01-01", a number or no params at all give
// "2025-06-18".
JsonValue initialize_result(const std::optional<JsonValue>& params) {
  std::string version(kKnownVersions[0]);
  if (params) {
    if (const JsonValue* asked = params->find("protocolVersion")) {
      if (const std::string* text = asked->as_string()) {
        for (auto known : kKnownVersions) {
          if (*text == known) version = *text;
        }
      }
    }
  }
  return JsonValue::Object{
      {"protocolVersion", version},
      {"capabilities", JsonValue::Object{{"tools", JsonValue::Object{}}}},
      {"serverInfo", JsonValue::Object{{"name", "tamsu"},
                                       {"title", "Tamsu meeting library"},
                                       {"version", std::string(common::program_version())}}},
  };
}

JsonValue tools_list_result(McpToolHost& host) {
  JsonValue::List tools;
  for (auto& tool : host.list_tools()) {
    tools.push_back(JsonValue::Object{{"name", std::move(tool.name)},
                                      {"description", std::move(tool.description)},
                                      {"inputSchema", std::move(tool.input_schema)}});
  }
  return JsonValue::Object{{"tools", std::move(tools)}};
}

JsonValue handle_tools_call(McpToolHost& host, JsonValue id,
                            const std::optional<JsonValue>& params) {
  std::string name;
  // Stands in for missing arguments only; an explicit null reaches the tool as null.
  JsonValue arguments = JsonValue::Object{};
  // Params of another type count as absent, which leaves the name empty and ends in "unknown tool:
  // ".
  if (params && params->as_object() != nullptr) {
    if (const JsonValue* given = params->find("name")) {
      if (const std::string* text = given->as_string()) name = *text;
    }
    if (const JsonValue* given = params->find("arguments")) arguments = *given;
  }
  // Checked on each call, so a tool the host has stopped listing cannot be run by a client that
  // still knows its name.
  bool listed = false;
  for (const auto& tool : host.list_tools()) {
    if (tool.name == name) listed = true;
  }
  if (!listed) return rpc_error_reply(std::move(id), -32602, "unknown tool: " + name);
  ToolOutcome outcome = host.call_tool(name, arguments);
  JsonValue::List content;
  content.push_back(JsonValue::Object{{"type", "text"}, {"text", std::move(outcome.text)}});
  // A tool that failed is still a successful reply, with isError true and its text as content.
  return success_reply(
      std::move(id), JsonValue::Object{{"content", std::move(content)}, {"isError", !outcome.ok}});
}

}  // namespace

JsonValue rpc_error_reply(JsonValue id, std::int64_t code, std::string message) {
  return JsonValue::Object{
      {"error", JsonValue::Object{{"code", code}, {"message", std::move(message)}}},
      {"id", std::move(id)},
      {"jsonrpc", "2.0"},
  };
}

std::optional<JsonValue> handle_mcp_message(McpToolHost& host, std::string_view body) {
  auto in = json::read_json_record<RpcIn>(body, read_rpc_in);
  if (!in) return rpc_error_reply(nullptr, -32700, "parse error: " + in.error().to_string());
  // A message without an id is a notification: nothing runs, nothing is
  // answered, whatever its method.
  if (!in->id || in->id->is_null()) return std::nullopt;
  // Only the id is moved out; method and params are still read from `in` below.
  JsonValue id = std::move(*in->id);
  const std::string& method = in->method;
  if (method == "initialize") return success_reply(std::move(id), initialize_result(in->params));
  if (method == "ping") return success_reply(std::move(id), JsonValue::Object{});
  if (method == "tools/list") return success_reply(std::move(id), tools_list_result(host));
  if (method == "tools/call") return handle_tools_call(host, std::move(id), in->params);
  if (method == "prompts/list") {
    return success_reply(std::move(id), JsonValue::Object{{"prompts", JsonValue::List{}}});
  }
  if (method == "resources/list") {
    return success_reply(std::move(id), JsonValue::Object{{"resources", JsonValue::List{}}});
  }
  // Names are compared exactly, so "Ping" ends here.
  return rpc_error_reply(std::move(id), -32601, "method not found: " + method);
}

std::optional<std::string> handle_mcp_message_text(McpToolHost& host, std::string_view body) {
  auto reply = handle_mcp_message(host, body);
  if (!reply) return std::nullopt;
  return json::write_json_compact(*reply);
}

}  // namespace tamsu::mcp
