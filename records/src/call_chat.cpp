/*
 * Reads and writes chat records as JSON: a CallChat holds messages, cursors in milliseconds and a
 * flag, and each message goes through its own reader and writer. One writer serves the compact and
 * the indented text, so the two differ only in layout. A message context or a microphone or system
 * cursor that is unset is left out rather than written as null.
 */
#include "tamsu/records/call_chat.hpp"

#include "settings_util.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The enumerators are indexes into the table below, so the two must keep the same order.
enum ChatMsgField : std::size_t { kChatRole, kChatContent, kChatTs, kChatContext };
// `context` is defaulted rather than optional: a list of three values reads
// without one.
constexpr Field kChatMsgFields[] = {
    {"role"}, {"content"}, {"ts", Presence::Defaulted}, {"context", Presence::Defaulted}};
constexpr RecordSpec kChatMsgSpec{"ChatMsg", kChatMsgFields};

enum CallChatField : std::size_t {
  kChatMessages,
  kChatCursor,
  kChatSeeded,
  kChatMicCursor,
  kChatSystemCursor
};
// Only messages is required, so a stored chat without cursors still reads. The microphone and
// system cursors stand at the end, which lets a list of three values stop before them.
constexpr Field kCallChatFields[] = {{"messages"},
                                     {"transcript_cursor_ms", Presence::Defaulted},
                                     {"transcript_seeded", Presence::Defaulted},
                                     {"mic_cursor_ms", Presence::Defaulted},
                                     {"system_cursor_ms", Presence::Defaulted}};
constexpr RecordSpec kCallChatSpec{"CallChat", kCallChatFields};

void read_chat_msg(Reader& r, ChatMsg& message) {
  r.read_record(kChatMsgSpec, [&](std::size_t field) {
    switch (field) {
      case kChatRole:
        message.role = r.read_string();
        break;
      case kChatContent:
        message.content = r.read_string();
        break;
      case kChatTs:
        message.ts = r.read_u64();
        break;
      case kChatContext:
        message.context = read_optional_text(r);
        break;
    }
  });
}

void read_call_chat(Reader& r, CallChat& chat) {
  r.read_record(kCallChatSpec, [&](std::size_t field) {
    switch (field) {
      case kChatMessages:
        r.read_list([&] { read_chat_msg(r, chat.messages.emplace_back()); });
        break;
      case kChatCursor:
        chat.transcript_cursor_ms = r.read_u32();
        break;
      case kChatSeeded:
        chat.transcript_seeded = r.read_bool();
        break;
      case kChatMicCursor:
        // Read as a plain number, not an optional one: the key is either there with a value or
        // left out, which is how write_call_chat treats it.
        chat.mic_cursor_ms = r.read_u32();
        break;
      case kChatSystemCursor:
        chat.system_cursor_ms = r.read_u32();
        break;
    }
  });
}

void write_chat_msg(Writer& w, const ChatMsg& message) {
  w.begin_object();
  w.member("role", message.role);
  w.member("content", message.content);
  w.member("ts", message.ts);
  // The test is for presence, not content: an empty context text is still written.
  if (message.context) w.member("context", *message.context);
  w.end_object();
}

}  // namespace

void write_call_chat(Writer& w, const CallChat& chat) {
  w.begin_object();
  w.key("messages");
  w.write_list(chat.messages, write_chat_msg);
  w.member("transcript_cursor_ms", chat.transcript_cursor_ms);
  w.member("transcript_seeded", chat.transcript_seeded);
  // This asks whether the cursor is set, so a cursor of 0 is written and stays distinct from none.
  if (chat.mic_cursor_ms) w.member("mic_cursor_ms", *chat.mic_cursor_ms);
  if (chat.system_cursor_ms) w.member("system_cursor_ms", *chat.system_cursor_ms);
  w.end_object();
}

std::string serialize_call_chat(const CallChat& chat) {
  return json::write_json_text(chat, write_call_chat, json::Layout::Compact);
}

std::string serialize_call_chat_pretty(const CallChat& chat) {
  return json::write_json_text(chat, write_call_chat, json::Layout::Pretty);
}

json::Result<CallChat> deserialize_call_chat_bytes(std::string_view bytes) {
  return json::read_json_record<CallChat>(bytes, read_call_chat);
}

json::Result<ChatMsg> deserialize_chat_msg(std::string_view bytes) {
  return json::read_json_record<ChatMsg>(bytes, read_chat_msg);
}

}  // namespace tamsu::records
