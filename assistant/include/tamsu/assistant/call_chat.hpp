// The in-meeting chat as a session keeps it: `call-chat.json` in the
// session's folder, sealed in a sealed session.
//
//   auto chat = assistant::load_call_chat(state, id);        // empty when never stored
//   auto saved = assistant::append_chat_turn(state, id, turn);
//
// A turn is saved by re-reading the stored chat under the session's chat
// lock and appending its two messages, so two turns of one session that
// finish together both stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "tamsu/assistant/context.hpp"
#include "tamsu/records/call_chat.hpp"

namespace tamsu::assistant {

// `sessions/{id}/call-chat.json`; an id the session id rule refuses is
// Config "invalid session id", a link in place of the session's folder
// SessionNotFound.
[[nodiscard]] Result<std::filesystem::path> call_chat_path(const profile::AppState& state,
                                                           std::string_view session_id);

// An empty chat when the file is missing or not a regular file; Config
// "read call-chat: {}" or "parse call-chat: {}" when it cannot be used.
[[nodiscard]] Result<records::CallChat> load_call_chat(const profile::AppState& state,
                                                       std::string_view session_id);

// Replaces the file whole (pretty, sealed in a sealed session). Config
// "session does not exist" without the session's folder, "write call-chat:
// {}" when it cannot be written.
[[nodiscard]] Result<void> save_call_chat(const profile::AppState& state,
                                          std::string_view session_id,
                                          const records::CallChat& chat);

struct ChatLock;
// What a turn saw when it loaded the chat: a deletion since then, or the
// file it read gone (a trim or split removes it), keeps the turn from being
// saved. An empty one checks nothing.
struct ChatSeen {
  std::shared_ptr<ChatLock> lock;
  std::uint64_t deletions = 0;
  bool had_file = false;
};

// `load_call_chat` for a turn, noting what it saw.
[[nodiscard]] Result<records::CallChat> load_call_chat_for_turn(const profile::AppState& state,
                                                                std::string_view session_id,
                                                                ChatSeen& seen);

// One completed turn: the user's message and the reply, where the
// transcript tail ended (and where each track's lines in it ended, when the
// window tells them apart), whether the whole transcript went with it, and
// what the turn saw of the chat when it began.
struct ChatTurn {
  records::ChatMsg user;
  records::ChatMsg reply;
  std::uint32_t tail_end_ms = 0;
  std::optional<std::uint32_t> mic_end_ms = std::nullopt;
  std::optional<std::uint32_t> system_end_ms = std::nullopt;
  bool seeded = false;
  ChatSeen seen;
};

// Re-reads the chat under the session's chat lock, appends the turn (each
// cursor raised to the larger, a track's to the tail's end when the turn
// did not tell the tracks apart; the seeded flag or-ed) and saves it;
// returns the chat as stored. A turn whose chat was deleted or removed
// after it loaded it is not saved: the chat as it is now is returned.
[[nodiscard]] Result<records::CallChat> append_chat_turn(const profile::AppState& state,
                                                         std::string_view session_id,
                                                         const ChatTurn& turn);

// Under the session's chat lock, counted for the turns under way. A
// missing file is no error; any other failure is Config "delete
// call-chat: {}".
[[nodiscard]] Result<void> delete_call_chat(const profile::AppState& state,
                                            std::string_view session_id);

}  // namespace tamsu::assistant
