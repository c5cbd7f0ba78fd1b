// Questions over the library and the in-meeting chat as commands. The work
// is the assistant library's; these rows bring it the profile, the vault's
// sealing state, the provider resolution and the search model's slot
// (`EmbeddingModelSlot`), and send each piece of an answer on the
// command's `onToken` channel as a JSON string.
//
// Rows: qa_ask_stream, live_chat_send_stream, live_chat_load,
// live_chat_delete.
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

extern const RecordReader kQaAskRequestArg;
extern const RecordReader kLiveChatSendRequestArg;

std::vector<CommandDef> question_command_rows();

}  // namespace tamsu::app
