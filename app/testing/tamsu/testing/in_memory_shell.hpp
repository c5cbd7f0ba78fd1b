// For tests: a ShellPort that keeps everything in memory and records what
// the core did, so tests can assert on events, channel messages and window
// operations.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

class InMemoryShell final : public ShellPort {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct ChannelMessage {
    std::uint32_t channel_id;
    std::string message;
  };

  StateRegistry& states() override { return states_; }
  [[nodiscard]] std::expected<void, ShellError> emit_all(std::string_view event,
                                                         std::string_view payload_json) override;
  [[nodiscard]] std::expected<void, ShellError> send_channel(
      std::uint32_t channel_id, std::string_view message_json) override;
  bool has_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> show_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> hide_window(std::string_view label) override;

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
};

}  // namespace tamsu::app
