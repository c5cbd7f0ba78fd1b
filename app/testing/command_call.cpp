/*
 * Sends one command with JSON arguments through a dispatcher, turning the responder's callbacks
 * into a returned answer, and extracts the message from an error reply.
 */
#include "tamsu/testing/command_call.hpp"

#include "tamsu/json/json.hpp"

namespace tamsu::app {

CommandAnswer call_command(Dispatcher& dispatcher, std::string_view name,
                           std::string_view args_json) {
  auto args = json::parse_json(args_json);
  if (!args) return CommandAnswer{false, "arguments are not JSON: " + std::string(args_json)};
  CommandAnswer answer;
  // Both callbacks write to the local answer by reference, so they are valid only until this
  // function returns.
  InvokeCall call{std::string(name), args ? *args : json::JsonValue(), "main",
                  Responder(
                      [&](JsonText t) {
                        answer = {true, std::move(t.text)};
                      },
                      [&](JsonText t) {
                        answer = {false, std::move(t.text)};
                      })};
  if (!dispatcher.invoke_handler(call)) return CommandAnswer{false, "no such command"};
  return answer;
}

std::string message_of(const CommandAnswer& answer) {
  auto value = json::parse_json(answer.text);
  const json::JsonValue* message = value ? value->find("message") : nullptr;
  // A reply without a string message is returned whole.
  return message && message->as_string() ? *message->as_string() : answer.text;
}

}  // namespace tamsu::app
