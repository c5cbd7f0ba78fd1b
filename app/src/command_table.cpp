#include "tamsu/app/audio_source_commands.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/recording_control.hpp"

namespace tamsu::app {

std::vector<CommandDef> command_table() {
  // Each subsystem contributes its rows once its handlers exist.
  std::vector<CommandDef> table;
  for (CommandDef& row : shell_command_rows()) table.push_back(std::move(row));
  for (CommandDef& row : settings_command_rows()) table.push_back(std::move(row));
  for (CommandDef& row : audio_source_command_rows()) table.push_back(std::move(row));
  for (CommandDef& row : recording_command_rows()) table.push_back(std::move(row));
  return table;
}

std::string arg_type_token(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::Text:
      return "text";
    case ArgType::OptionalText:
      return "text?";
    case ArgType::Path:
      return "path";
    case ArgType::Bool:
      return "bool";
    case ArgType::U32:
      return "u32";
    case ArgType::U64:
      return "u64";
    case ArgType::Integer:
      return "integer";
    case ArgType::OptionalInteger:
      return "integer?";
    case ArgType::Number:
      return "number";
    case ArgType::OptionalNumber:
      return "number?";
    case ArgType::TextList:
      return "texts";
    case ArgType::Channel:
      return "channel";
    case ArgType::Json:
      return "json";
    case ArgType::Record:
      return "record:" + std::string(arg.record ? arg.record->name : "?");
    case ArgType::OptionalRecord:
      return "record?:" + std::string(arg.record ? arg.record->name : "?");
  }
  return "?";
}

JsonText command_table_json(std::span<const CommandDef> commands) {
  json::Writer w(json::WriterOptions{json::Layout::Pretty, false});
  w.begin_object();
  w.key("commands");
  w.begin_list();
  for (const CommandDef& def : commands) {
    w.begin_object();
    w.member("name", def.name);
    w.member("mode", std::string_view(def.mode == CommandMode::Sync ? "sync" : "async"));
    w.key("args");
    w.begin_list();
    for (const ArgSpec& arg : def.args) {
      w.begin_object();
      w.member("key", arg.key);
      w.member("type", arg_type_token(arg));
      w.end_object();
    }
    w.end_list();
    w.end_object();
  }
  w.end_list();
  w.end_object();
  auto text = std::move(w).finish();
  return JsonText{text ? std::move(*text) : std::string("null")};
}

}  // namespace tamsu::app
