// What the core needs from the application shell that hosts the interface:
// the registry of shared state objects, broadcasting events, the channels
// that carry a command's partial results, and window operations. The window
// system's shell implements it; InMemoryShell serves tests and headless runs.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tamsu::app {

struct ShellError {
  std::string message;
};

// One instance of each shared type for the life of the process. A type
// names itself for error texts and the command table through a static
// member: `static constexpr std::string_view state_name = "AppState";`.
class StateRegistry {
 public:
  // False when an object of this type is registered already (the first one
  // stays).
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    return manage_erased(std::type_index(typeid(T)), T::state_name,
                         std::shared_ptr<void>(std::move(object)));
  }

  // Null when no object of this type is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  bool has(std::string_view state_name) const;

 private:
  bool manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> object);
  std::shared_ptr<void> find(std::type_index type) const;

  struct Entry {
    std::string name;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<std::type_index, Entry> by_type_;
};

struct FileFilter {
  std::string name;
  // Without the dot: "wav", "m4a".
  std::vector<std::string> extensions;
};

// A file chooser of the window system, owned by one window.
struct FileDialog {
  enum class Kind : std::uint8_t { OpenFile, PickFolder, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  // SaveFile: the name offered at first.
  std::string default_name;
  std::vector<FileFilter> filters;
  std::string parent = "main";
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  virtual StateRegistry& states() = 0;

  // Sends an event to every window and every listener in the core. The
  // payload is JSON text. Callable from any thread.
  virtual std::expected<void, ShellError> emit_all(std::string_view event,
                                                   std::string_view payload_json) = 0;

  // Sends an event to the window with this label only.
  virtual std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) = 0;

  // Sends one message (JSON text) into a channel the interface opened.
  virtual std::expected<void, ShellError> send_channel(std::uint32_t channel_id,
                                                       std::string_view message_json) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, ShellError> show_window(std::string_view label) = 0;
  virtual std::expected<void, ShellError> hide_window(std::string_view label) = 0;

  // Shows the chooser and waits for the user: the chosen path, or nothing
  // when they cancelled. Callable from any thread.
  virtual std::expected<std::optional<std::filesystem::path>, ShellError> run_file_dialog(
      const FileDialog& dialog) = 0;
  virtual std::expected<void, ShellError> write_clipboard_text(std::string_view text) = 0;
};

// Keeps everything in memory and records what the core did, so tests can
// assert on events, channel messages and window operations.
class InMemoryShell final : public ShellPort {
 public:
  struct Event {
    std::string name;
    std::string payload;
    // Empty for an event to every window.
    std::string target = {};
  };
  struct ChannelMessage {
    std::uint32_t channel_id;
    std::string message;
  };

  StateRegistry& states() override { return states_; }
  std::expected<void, ShellError> emit_all(std::string_view event,
                                           std::string_view payload_json) override;
  std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event,
                                          std::string_view payload_json) override;
  std::expected<void, ShellError> send_channel(std::uint32_t channel_id,
                                               std::string_view message_json) override;
  bool has_window(std::string_view label) override;
  std::expected<void, ShellError> show_window(std::string_view label) override;
  std::expected<void, ShellError> hide_window(std::string_view label) override;
  std::expected<std::optional<std::filesystem::path>, ShellError> run_file_dialog(
      const FileDialog& dialog) override;
  std::expected<void, ShellError> write_clipboard_text(std::string_view text) override;

  // The answers the next file dialogs give, in order; a dialog with none
  // queued is cancelled.
  void queue_dialog_answer(std::optional<std::filesystem::path> answer);
  std::vector<FileDialog> dialogs() const;
  std::vector<std::string> clipboard_texts() const;

  // Windows that exist; only these can be shown or hidden.
  void add_window(std::string label);
  // While set, every broadcast fails with this text.
  void fail_broadcasts(std::string error_text);

  std::vector<Event> events() const;
  std::vector<ChannelMessage> channel_messages() const;
  // "show:main", "hide:mini", ... in call order.
  std::vector<std::string> window_operations() const;

 private:
  StateRegistry states_;
  mutable std::mutex mutex_;
  std::string broadcast_failure_;
  std::vector<Event> events_;
  std::vector<ChannelMessage> channel_messages_;
  std::vector<std::string> windows_;
  std::vector<std::string> window_operations_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
  std::vector<FileDialog> dialogs_;
  std::vector<std::string> clipboard_texts_;
};

}  // namespace tamsu::app
