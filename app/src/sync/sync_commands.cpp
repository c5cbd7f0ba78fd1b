#include "tamsu/app/sync/sync_commands.hpp"

#include "tamsu/json/json.hpp"

namespace tamsu::app {

JsonText firewall_hint_reply(const std::optional<phone_sync::FirewallHint>& hint) {
  if (!hint) return JsonText{"null"};
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("firewall", hint->firewall);
  w.member("command", hint->command);
  w.end_object();
  return JsonText{std::move(w).finish().value_or("null")};
}

std::vector<CommandDef> sync_command_rows_with(std::shared_ptr<const SyncCommandPorts> ports) {
  std::vector<CommandDef> rows;
  // Reads a file and runs systemctl: async, and every failure is no hint.
  rows.push_back(CommandDef{.name = "linux_firewall_hint",
                            .mode = CommandMode::Async,
                            .args = {},
                            .states = {},
                            .plain_errors = true,
                            .handler = [ports](CommandContext&) -> CommandResult {
                              return firewall_hint_reply(phone_sync::detect_linux_firewall(
                                  *ports->network, ports->firewall));
                            },
                            .reply = "FirewallHint | null"});
  return rows;
}

std::vector<CommandDef> sync_command_rows() {
  return sync_command_rows_with(std::make_shared<const SyncCommandPorts>());
}

}  // namespace tamsu::app
