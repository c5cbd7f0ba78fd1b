// The in-meeting chat: a turn sends the user's message with what the
// transcript gained since the last turn (or, once, the whole transcript),
// under a system prompt extended by the session's tag directives, cut to a
// bounded context window newest first; the reply streams to the window and
// the turn is stored in `call-chat.json`.
//
//   auto turn = assistant::send_chat_turn(ctx, request, on_piece);
//   if (turn) show(turn->reply, turn->chat);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/providers-http/chat_stream.hpp"
#include "tamsu/records/call_chat.hpp"
#include "tamsu/summarize/request.hpp"

namespace tamsu::assistant {

struct LiveChatRequest {
  std::string session_id;
  std::string user_text;
  std::string transcript_tail;
  std::uint32_t tail_end_ms = 0;
  std::optional<records::ProviderKind> provider;
  // Where each track's lines in the tail end, when the window keeps them
  // apart.
  std::optional<std::uint32_t> mic_end_ms = std::nullopt;
  std::optional<std::uint32_t> system_end_ms = std::nullopt;
};

struct LiveChatTurn {
  std::string reply;
  records::CallChat chat;
};

// The base prompt, then the tag directives fenced when there are any.
std::string live_chat_system_prompt(const std::vector<summarize::TagDirective>& directives);

struct TranscriptContext {
  std::optional<std::string> context;
  bool seeded = false;
};
// The tail fenced as what is new; else, once, the whole transcript.
TranscriptContext live_chat_transcript_context(std::string_view tail, bool seeded,
                                               const std::optional<std::string>& fallback);

// The conversation to send: everything when the window is unbounded,
// otherwise the newest messages that fit 90% of it less the reply's
// reserve and the system prompt, opening with a user message.
std::vector<providers_http::ChatMessage> build_live_chat_context(
    const std::vector<records::ChatMsg>& messages, std::string_view system,
    std::optional<std::uint32_t> window_tokens);

// The context, two line feeds and the content; the content alone without
// one.
std::vector<providers_http::ChatMessage> chat_messages_for_provider(
    const std::vector<records::ChatMsg>& messages);

// One turn: Config "message is empty"; VaultLocked; the provider's
// failures unchanged, with nothing stored.
[[nodiscard]] Result<LiveChatTurn> send_chat_turn(const AssistantContext& ctx,
                                                  const LiveChatRequest& request,
                                                  const providers_http::StreamSink& sink);

}  // namespace tamsu::assistant
