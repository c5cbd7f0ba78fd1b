/*
 * Checks the message handling, the tool catalogue and the bearer token without a server or a
 * socket. Message texts go through the same entry point the endpoint uses, against hosts that
 * count and echo calls or only list tools, and the replies are compared as text. The tool list is
 * also held against files on disk, once with the write tool and once without. The token tests
 * cover making a token, keeping a stored one and matching a header value against it.
 */
#include "tamsu/mcp/rpc.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/mcp/catalogue.hpp"
#include "tamsu/mcp/token.hpp"

namespace tamsu::mcp {
namespace {

// Offers the catalogue; `list_tags` answers a fixed text, `fail` fails.
struct TableHost : McpToolHost {
  // Read each time the tools are listed, so a change shows in the very next message.
  bool allow_write = false;
  // Tells whether a tool ran at all, which a missing reply alone would not show.
  int calls = 0;
  std::vector<ToolDef> list_tools() override {
    auto tools = tool_catalogue(allow_write);
    // Comes after the catalogue, so the indexes of the real tools stay as they are.
    tools.push_back({"fail", "", json::JsonValue::Object{}});
    return tools;
  }
  ToolOutcome call_tool(std::string_view name, const json::JsonValue& arguments) override {
    ++calls;
    if (name == "fail") return ToolOutcome::failure("it broke");
    // Echoes what arrived, which lets a case tell arguments of null from arguments left out and
    // filled in as {}.
    return ToolOutcome::success(std::string(name) + " " + json::write_json_compact(arguments));
  }
};

std::string reply(TableHost& host, std::string_view body) {
  return handle_mcp_message_text(host, body).value_or("<none>");
}

// The expected texts have their keys in sorted order, whatever order the code builds the objects
// in: "text" stands before "type".
TEST(McpRpc, MessagesAndTheirRepliesByteForByte) {
  const std::string version(common::program_version());
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"ping","jsonrpc":"1.0"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"id":null,"method":"ping"})", "<none>"},
      {R"({"method":"tools/call","params":{"name":"list_tags"}})", "<none>"},
      {R"([1,"ping"])", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"([{"id":1,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"parse error: invalid length 1, expected struct RpcIn with 3 elements at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1e2,"method":"ping"})", R"({"id":100.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"k":1},"method":"ping"})", R"({"id":{"k":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"x"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: x"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"import_session"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: import_session"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"list_tags","arguments":null}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"list_tags null","type":"text"}],"isError":false}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"list_tags"}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"list_tags {}","type":"text"}],"isError":false}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"fail"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"it broke","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tamsu","title":"Tamsu meeting library","version":")" +
           version + R"("}}})"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":"2030-01-01"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tamsu","title":"Tamsu meeting library","version":")" +
           version + R"("}}})"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tamsu","title":"Tamsu meeting library","version":")" +
           version + R"("}}})"},
      {R"({"id":5,"method":"initialize"})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tamsu","title":"Tamsu meeting library","version":")" +
           version + R"("}}})"},
      {R"({"id":6,"method":"prompts/list","params":7})",
       R"({"id":6,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"id":6,"method":"resources/list"})",
       R"({"id":6,"jsonrpc":"2.0","result":{"resources":[]}})"},
  };
  for (const auto& c : cases) {
    TableHost host;
    EXPECT_EQ(reply(host, c.body), c.expected) << c.body;
  }
  // The table above shows that a call without an id gets no reply; the counter shows that its tool
  // did not run either.
  TableHost host;
  (void)reply(host, R"({"method":"tools/call","params":{"name":"list_tags"}})");
  EXPECT_EQ(host.calls, 0);
}

TEST(McpRpc, TheCatalogueListsFiveToolsOrSixWithWritesAndDropsTheImportWhenSwitchedOff) {
  TableHost host;
  // Goes through a whole tools/list message and parses the reply, so it sees the names a client
  // would see.
  auto names = [&] {
    auto listed = json::parse_json(reply(host, R"({"id":1,"method":"tools/list"})"));
    std::vector<std::string> out;
    for (const auto& tool : *listed->find("result")->find("tools")->as_list()) {
      out.push_back(*tool.find("name")->as_string());
    }
    return out;
  };
  const std::vector<std::string> read_tools = {"list_sessions", "list_tags",       "get_transcript",
                                               "get_summary",   "search_meetings", "fail"};
  EXPECT_EQ(names(), read_tools);
  host.allow_write = true;
  auto with_import = names();
  // Five reading tools, the import and the host's own `fail` make seven. The assertion also guards
  // the index on the next line.
  ASSERT_EQ(with_import.size(), 7u);
  EXPECT_EQ(with_import[5], "import_session");
  // The same host again: the list with the import must not have been remembered.
  host.allow_write = false;
  EXPECT_EQ(names(), read_tools);

  // The indexes below follow the order of the names above, with import_session at 5.
  const auto tools = tool_catalogue(true);
  // A tool without parameters still has an object schema with empty properties.
  EXPECT_EQ(json::write_json_compact(tools[1].input_schema),
            R"({"properties":{},"type":"object"})");
  EXPECT_EQ(
      json::write_json_compact(tools[2].input_schema),
      R"({"properties":{"session_id":{"description":"From list_sessions.","type":"string"}},"required":["session_id"],"type":"object"})");
  // Where no parameter is required the key is left out, not written as an empty list.
  EXPECT_EQ(tools[0].input_schema.find("required"), nullptr);
  EXPECT_EQ(tools[5].input_schema.find("required"), nullptr);
  const std::string import_schema = json::write_json_compact(tools[5].input_schema);
  // The examples hold a backslash and an n, escaped once more in JSON.
  EXPECT_NE(import_schema.find(R"(Let's ship Friday.\\n\\n**Bob:** Agreed.)"), std::string::npos);
  EXPECT_NE(
      import_schema.find(
          R"("tag_ids":{"description":"Existing tag ids to attach (optional).","items":{"type":"string"},"type":"array"})"),
      std::string::npos);
  EXPECT_EQ(tools[0].description.find('\n'), tools[0].description.find("\nReturns a JSON array"));
  // The dash takes several bytes in UTF-8 and must come through whole.
  EXPECT_NE(tools[4].description.find("at once — no LLM synthesis"), std::string::npos);
}

// Offers the catalogue as the application does, and runs nothing.
struct CatalogueHost : McpToolHost {
  // Chooses which of the two golden files the list is compared with.
  bool allow_write = false;
  std::vector<ToolDef> list_tools() override { return tool_catalogue(allow_write); }
  ToolOutcome call_tool(std::string_view, const json::JsonValue&) override {
    return ToolOutcome::failure("not run");
  }
};

// Opened as binary so that line feeds are compared as they are in the file. A file that cannot be
// opened reads as empty, which fails the comparison since the list is never empty.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(TAMSU_MCP_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What assistants read of the tools is their contract: the list, written
// indented with its keys sorted, must match the committed file byte for
// byte (the dashes, the backslash-n examples, the line feeds).
TEST(McpRpc, TheToolListMatchesItsGoldenFiles) {
  for (const bool allow_write : {false, true}) {
    const std::string name = allow_write ? "tools_list_write.json" : "tools_list.json";
    CatalogueHost host;
    host.allow_write = allow_write;
    // Takes the tree and not the text, so that the result alone can be written indented.
    auto replied = handle_mcp_message(host, R"({"id":1,"method":"tools/list"})");
    ASSERT_TRUE(replied && replied->find("result")) << name;
    const std::string listed = json::write_json_pretty(*replied->find("result")) + "\n";
    if (listed != golden(name)) {
      // Beside the test's working folder, to compare and take over by hand.
      std::ofstream(name + ".actual", std::ios::binary) << listed;
    }
    EXPECT_EQ(listed, golden(name)) << name << ": the list written is in " << name << ".actual";
    // The wire form is the same tree written compactly.
    auto wire = handle_mcp_message_text(host, R"({"id":1,"method":"tools/list"})");
    // The same file, written compactly, must give the reply on the wire. A failure here with the
    // comparison above passing points to the compact writer or the envelope, not to the catalogue.
    auto parsed = json::parse_json(golden(name));
    ASSERT_TRUE(wire && parsed) << name;
    EXPECT_EQ(*wire,
              R"({"id":1,"jsonrpc":"2.0","result":)" + json::write_json_compact(*parsed) + "}");
  }
}

TEST(McpToken, TokensAreRandom32BytesAndAStoredValueIsKeptAsStored) {
  const auto first = generate_mcp_token();
  const auto second = generate_mcp_token();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(first, second);
  auto decoded = common::base64url_decode_unpadded(first);
  ASSERT_TRUE(decoded.has_value());
  // The length of the text alone would not show that it is valid base64url or how many bytes it
  // holds.
  EXPECT_EQ(decoded->size(), 32u);

  // White space is Unicode's: a value of no-break or ideographic spaces is
  // as blank as one of ASCII spaces, and could never be presented anyway.
  for (std::optional<std::string> blank :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \t "}, std::optional<std::string>{"\u00a0\u3000 "}}) {
    // Takes the stored value by reference and writes the new token into it, as the last check in
    // the loop shows, so the caller is left holding the value to save.
    auto made = ensure_mcp_token(blank);
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.token.size(), 43u);
    EXPECT_EQ(blank, made.token);
  }
  // Only a value that is blank as a whole is replaced; spaces around a real one are part of the
  // token and are not trimmed.
  std::optional<std::string> spaced = " kept ";
  auto kept = ensure_mcp_token(spaced);
  EXPECT_FALSE(kept.created);
  EXPECT_EQ(kept.token, " kept ");
}

// One space after "Bearer" belongs to the scheme, and what follows is compared byte for byte.
// "Bearer  tok" thus presents " tok", and "Bearer tok " presents "tok ", neither of which matches.
TEST(McpToken, TheBearerCheckTakesTheSchemeAndTheBytesExactly) {
  struct Case {
    // No value means that the request had no Authorization header.
    std::optional<std::string_view> value;
    bool passes;
  } cases[] = {
      {"Bearer tok", true},      {std::nullopt, false},  {"bearer tok", false},
      {"Bearer  tok", false},    {"Bearer tok ", false}, {"Bearer to\x01k", false},
      {"Bearer tok\x7f", false}, {"Bearer", false},      {"Bearer ", false},
      {"Basic tok", false},      {"Bearer tokk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_bearer_token(c.value, "tok"), c.passes) << c.value.value_or("<none>");
  }
  // A tab after the one space is part of the token: it is neither skipped as padding nor refused
  // as a control byte.
  EXPECT_TRUE(check_bearer_token("Bearer \ttok", "\ttok"));
}

}  // namespace
}  // namespace tamsu::mcp
