#include "tamsu/assistant/call_chat.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChatFile = "call-chat.json";

}  // namespace

// One per session, for the read-append-write of a turn and for a deletion;
// the session folder's own lock covers only the write. It counts the
// deletions, so a turn that began before one is not saved after it.
struct ChatLock {
  std::mutex mutex;
  std::uint64_t deletions = 0;
};

namespace {

std::shared_ptr<ChatLock> chat_lock_for(const fs::path& path) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<ChatLock>> locks;
  std::lock_guard held(guard);
  auto& slot = locks[path.string()];
  if (auto lock = slot.lock()) return lock;
  auto lock = std::make_shared<ChatLock>();
  slot = lock;
  // Drop the entries of sessions no turn is saving any more.
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return lock;
}

// A track's cursor after a turn: absent, it stood at the one cursor; a turn
// that did not tell the tracks apart passed both up to its tail's end.
void raise_track(std::optional<std::uint32_t>& cursor, std::uint32_t shared,
                 const std::optional<std::uint32_t>& sent, std::uint32_t tail_end_ms) {
  if (!cursor && !sent) return;
  cursor = std::max(cursor.value_or(shared), sent.value_or(tail_end_ms));
}

bool chat_file_there(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

Result<records::CallChat> load_at(const fs::path& path) {
  if (!chat_file_there(path)) return records::CallChat{};
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    return std::unexpected(
        AssistantError::config(fmt::format("read call-chat: {}", bytes.error().display())));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(
        AssistantError::config("read call-chat: stream did not contain valid UTF-8"));
  }
  auto chat = records::deserialize_call_chat_bytes(text);
  if (!chat) {
    return std::unexpected(
        AssistantError::config(fmt::format("parse call-chat: {}", chat.error().to_string())));
  }
  return std::move(*chat);
}

Result<void> save_at(const fs::path& path, const records::CallChat& chat) {
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) {
    return std::unexpected(AssistantError::config("session does not exist"));
  }
  const std::string text = records::serialize_call_chat_pretty(chat);
  if (auto written =
          sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
      !written) {
    return std::unexpected(
        AssistantError::config(fmt::format("write call-chat: {}", written.error().display())));
  }
  return {};
}

}  // namespace

Result<fs::path> call_chat_path(const profile::AppState& state, std::string_view session_id) {
  if (!syncsafe::is_valid_session_id(session_id)) {
    return std::unexpected(AssistantError::config("invalid session id"));
  }
  const fs::path folder = state.profile_dir() / "sessions" / std::string(session_id);
  // A link in place of a session folder is no session: the chat would read,
  // rewrite or delete the file of whatever folder it points at.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return std::unexpected(AssistantError::session_not_found(std::string(session_id)));
  return folder / kChatFile;
}

Result<records::CallChat> load_call_chat(const profile::AppState& state,
                                         std::string_view session_id) {
  auto path = call_chat_path(state, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return load_at(*path);
}

Result<records::CallChat> load_call_chat_for_turn(const profile::AppState& state,
                                                  std::string_view session_id, ChatSeen& seen) {
  auto path = call_chat_path(state, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  seen.lock = chat_lock_for(*path);
  std::lock_guard held(seen.lock->mutex);
  seen.deletions = seen.lock->deletions;
  seen.had_file = chat_file_there(*path);
  return load_at(*path);
}

Result<void> save_call_chat(const profile::AppState& state, std::string_view session_id,
                            const records::CallChat& chat) {
  auto path = call_chat_path(state, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return save_at(*path, chat);
}

Result<records::CallChat> append_chat_turn(const profile::AppState& state,
                                           std::string_view session_id, const ChatTurn& turn) {
  auto path = call_chat_path(state, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = chat_lock_for(*path);
  std::lock_guard held(lock->mutex);
  auto chat = load_at(*path);
  if (!chat) return std::unexpected(std::move(chat.error()));
  // The user deleted the chat while the model answered, or a cut removed it
  // with the transcript it held: the turn goes with it rather than start the
  // chat again, which would keep the thread's seeded flag without the
  // transcript.
  if (turn.seen.lock == lock &&
      (turn.seen.deletions != lock->deletions || (turn.seen.had_file && !chat_file_there(*path))))
    return std::move(*chat);
  chat->messages.push_back(turn.user);
  chat->messages.push_back(turn.reply);
  raise_track(chat->mic_cursor_ms, chat->transcript_cursor_ms, turn.mic_end_ms, turn.tail_end_ms);
  raise_track(chat->system_cursor_ms, chat->transcript_cursor_ms, turn.system_end_ms,
              turn.tail_end_ms);
  chat->transcript_cursor_ms = std::max(chat->transcript_cursor_ms, turn.tail_end_ms);
  chat->transcript_seeded = chat->transcript_seeded || turn.seeded;
  if (auto saved = save_at(*path, *chat); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(*chat);
}

Result<void> delete_call_chat(const profile::AppState& state, std::string_view session_id) {
  auto path = call_chat_path(state, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = chat_lock_for(*path);
  std::lock_guard held(lock->mutex);
  ++lock->deletions;
  auto removed = syncsafe::remove_file_retrying(*path);
  if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound) {
    return std::unexpected(
        AssistantError::config(fmt::format("delete call-chat: {}", removed.error().display())));
  }
  return {};
}

}  // namespace tamsu::assistant
