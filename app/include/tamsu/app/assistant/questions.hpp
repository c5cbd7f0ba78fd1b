// Questions over the library and the in-meeting chat as commands. The work
// is the assistant library's; these bring it the profile, the vault's
// sealing state, the provider resolution and the search model's slot
// (`EmbeddingModelSlot`), and send each piece of an answer on the
// command's `onToken` channel as a JSON string. Their rows are
// assistant_commands.cpp's.
#pragma once

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

extern const RecordReader kQaAskRequestArg;
extern const RecordReader kLiveChatSendRequestArg;

// `req` (QaAskRequest), `onToken`: the answer, its citations and counts.
CommandResult qa_ask_stream(CommandContext& ctx);
// `req` (LiveChatSendRequest), `onToken`: the reply and the stored chat.
CommandResult live_chat_send_stream(CommandContext& ctx);
// `sessionId`: the stored chat, empty when there is none.
CommandResult live_chat_load(CommandContext& ctx);
// `sessionId`: the chat file removed; none stored is no error.
CommandResult live_chat_delete(CommandContext& ctx);

}  // namespace tamsu::app
