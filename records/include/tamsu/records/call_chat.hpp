// The in-meeting chat of a session (`call-chat.json`): its messages and how
// far into the transcript the chat has been given the meeting.
//
//   auto chat = records::deserialize_call_chat(bytes);
//   std::string reply = records::serialize_call_chat(*chat);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

struct ChatMsg {
  // "user" or "assistant" as the chat writes them; any text is read.
  std::string role;
  std::string content;
  // Unix milliseconds when the message was added.
  std::uint64_t ts = 0;
  // The transcript excerpt that went with a user's message.
  std::optional<std::string> context;
  bool operator==(const ChatMsg&) const = default;
};

struct CallChat {
  std::vector<ChatMsg> messages;
  std::uint32_t transcript_cursor_ms = 0;
  bool transcript_seeded = false;
  // How far each track's lines were given, where the window keeps them
  // apart: the two tracks are transcribed apart, so a line of one can turn
  // final after a later line of the other went. Absent in a chat that only
  // ever had the one cursor (which then stands for both).
  std::optional<std::uint32_t> mic_cursor_ms = std::nullopt;
  std::optional<std::uint32_t> system_cursor_ms = std::nullopt;
  bool operator==(const CallChat&) const = default;
};

// Compact; a message without context has no `context` member, a chat
// without track cursors none of theirs.
std::string serialize_call_chat(const CallChat& chat);
void write_call_chat(json::Writer& w, const CallChat& chat);
// The same members pretty, as the session keeps them.
std::string serialize_call_chat_pretty(const CallChat& chat);

// `messages` required, the cursor 0 and the flag false when absent, the
// track cursors absent.
[[nodiscard]] json::Result<CallChat> deserialize_call_chat_bytes(std::string_view bytes);
// An object or the list `role`, `content`, `ts`, `context`: `role` and
// `content` required, `ts` 0 and no context when absent (in the list too),
// unknown members dropped.
[[nodiscard]] json::Result<ChatMsg> deserialize_chat_msg(std::string_view bytes);

}  // namespace tamsu::records
