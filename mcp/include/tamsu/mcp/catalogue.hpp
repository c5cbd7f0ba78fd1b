// The tools an assistant is offered: five that read, and the one that
// writes, offered only while the user allows it. Descriptions are written
// for a language model and are part of what the tools promise.
#pragma once

#include <vector>

#include "tamsu/mcp/rpc.hpp"

namespace tamsu::mcp {

// list_sessions, list_tags, get_transcript, get_summary, search_meetings.
std::vector<ToolDef> read_tool_definitions();
// import_session.
ToolDef import_tool_definition();
// The read tools, and the import tool last when writes are allowed.
std::vector<ToolDef> tool_catalogue(bool allow_write);

}  // namespace tamsu::mcp
