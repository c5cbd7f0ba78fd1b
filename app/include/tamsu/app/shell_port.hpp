// What the core needs from the application shell that hosts the interface:
// the registry of shared state objects, broadcasting events, the channels
// that carry a command's partial results, and window operations. The window
// system's shell implements it; tests use InMemoryShell
// (tamsu/testing/in_memory_shell.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  virtual StateRegistry& states() = 0;

  // Sends an event to every window and every listener in the core. The
  // payload is JSON text. Callable from any thread.
  [[nodiscard]] virtual std::expected<void, ShellError> emit_all(std::string_view event,
                                                                 std::string_view payload_json) = 0;

  // Sends one message (JSON text) into a channel the interface opened.
  [[nodiscard]] virtual std::expected<void, ShellError> send_channel(
      std::uint32_t channel_id, std::string_view message_json) = 0;

  virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, ShellError> show_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, ShellError> hide_window(std::string_view label) = 0;
};

}  // namespace tamsu::app
