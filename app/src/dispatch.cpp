#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "tamsu/app/commands.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu::app::dispatch";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// What the user reads when a command failed in a way its handler did not
// foresee: the command's name and the exception's text are the log's (a
// Config error shows its text as the user's sentence).
constexpr std::string_view kInternalFailureText =
    "Something went wrong inside Tamsu, so this didn't finish. Try again; if it keeps happening, "
    "Tamsu's log says what failed.";

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

bool is_optional(ArgType type) {
  return type == ArgType::OptionalText || type == ArgType::OptionalInteger ||
         type == ArgType::OptionalNumber || type == ArgType::OptionalRecord;
}

// Reads one value with the JSON reader's rules for value trees; the error is
// the reader's message.
template <typename Fn>
[[nodiscard]] std::expected<ArgValue, std::string> read_with(const json::JsonValue& value,
                                                             Fn&& read) {
  json::Reader reader = json::Reader::over_value(value);
  ArgValue out = read(reader);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  return out;
}

std::optional<std::uint32_t> parse_channel(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size())
    return std::nullopt;
  return id;
}

[[nodiscard]] std::expected<ArgValue, std::string> convert(const ArgSpec& spec,
                                                           const json::JsonValue& value,
                                                           ShellPort* shell) {
  switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptionalText:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_string()); });
    case ArgType::Path:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_path()); });
    case ArgType::Bool:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_bool()); });
    case ArgType::U32:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_u32()); });
    case ArgType::U64:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_u64()); });
    case ArgType::Integer:
    case ArgType::OptionalInteger:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_i64()); });
    case ArgType::Number:
    case ArgType::OptionalNumber:
      return read_with(value, [](json::Reader& r) { return ArgValue(r.read_f64()); });
    case ArgType::TextList:
      return read_with(value, [](json::Reader& r) {
        std::vector<std::string> items;
        r.read_list([&] { items.push_back(r.read_string()); });
        return ArgValue(std::move(items));
      });
    case ArgType::Channel: {
      const std::string* text = value.as_string();
      std::optional<std::uint32_t> id = text != nullptr ? parse_channel(*text) : std::nullopt;
      if (!id) {
        std::string shown = text != nullptr ? *text : json::write_json_compact(value);
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                        echo_argument(shown), kChannelPrefix));
      }
      return ArgValue(Channel{*id, shell});
    }
    case ArgType::Json:
      return ArgValue(value);
    case ArgType::Record:
    case ArgType::OptionalRecord: {
      auto record = spec.record->read(value);
      if (!record) return std::unexpected(std::move(record.error()));
      return ArgValue(RecordValue{std::move(*record)});
    }
  }
  return std::unexpected(std::string("unsupported argument type"));
}

[[nodiscard]] std::expected<ArgValue, std::string> convert_argument(std::string_view command,
                                                                    const ArgSpec& spec,
                                                                    const json::JsonValue& value,
                                                                    ShellPort* shell) {
  auto converted = convert(spec, value, shell);
  if (!converted) return std::unexpected(invalid_args(command, spec.key, converted.error()));
  return ArgValue(std::move(*converted));
}

[[nodiscard]] std::expected<ArgValue, std::string> read_argument(std::string_view command,
                                                                 const ArgSpec& spec,
                                                                 const Payload& payload,
                                                                 ShellPort* shell) {
  // Optional arguments go through the same reader that handlers use for
  // record arguments outside a row, so the two can't drift apart.
  if (is_optional(spec.type)) {
    auto value = read_command_argument(command, spec.key, payload);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return ArgValue();
    return convert_argument(command, spec, **value, shell);
  }
  if (std::holds_alternative<Bytes>(payload)) {
    return std::unexpected(invalid_args(command, spec.key, bytes_payload(command, spec.key)));
  }
  const json::JsonValue* value = std::get<json::JsonValue>(payload).find(spec.key);
  if (value == nullptr) {
    return std::unexpected(invalid_args(
        command, spec.key, fmt::format("command {} missing required key {}", command, spec.key)));
  }
  return convert_argument(command, spec, *value, shell);
}

std::string state_missing(std::string_view command, std::string_view state) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. Register the state object at start-up "
      "before using this "
      "command",
      state, command);
}

void answer(const CommandResult& result, Responder& responder) {
  if (result) {
    responder.resolve(*result);
    return;
  }
  if (const AppError* error = std::get_if<AppError>(&result.error())) {
    responder.reject(to_json_text(serialize_command_error(*error)));
    return;
  }
  responder.reject(json_string_text(bounded_error_text(std::get<std::string>(result.error()))));
}

}  // namespace

JsonText to_json_text(const json::JsonValue& value) {
  return JsonText{json::write_json_compact(value)};
}

JsonText raw_answer(std::string content_type, std::span<const std::uint8_t> bytes) {
  return JsonText{std::string(bytes.begin(), bytes.end()), std::move(content_type)};
}

JsonText json_string_text(std::string_view text) { return to_json_text(json::JsonValue(text)); }

void Responder::resolve(JsonText value) {
  if (answered_) return;
  answered_ = true;
  if (resolve_) resolve_(std::move(value));
}

void Responder::reject(JsonText value) {
  if (answered_) return;
  answered_ = true;
  if (reject_) reject_(std::move(value));
}

std::expected<void, ShellError> Channel::send(const JsonText& message) const {
  if (shell == nullptr) return std::unexpected(ShellError{"channel is not connected"});
  return shell->send_channel(id, message.text);
}

const ArgValue& CommandContext::find(std::string_view key) const {
  for (const auto& [k, v] : args_) {
    if (k == key) return v;
  }
  static const ArgValue absent;
  return absent;
}

const std::string& CommandContext::text(std::string_view key) const {
  return std::get<std::string>(find(key));
}

const std::string* CommandContext::optional_text(std::string_view key) const {
  return std::get_if<std::string>(&find(key));
}

bool CommandContext::boolean(std::string_view key) const { return std::get<bool>(find(key)); }
std::uint32_t CommandContext::u32(std::string_view key) const {
  return std::get<std::uint32_t>(find(key));
}
std::uint64_t CommandContext::u64(std::string_view key) const {
  return std::get<std::uint64_t>(find(key));
}
std::int64_t CommandContext::integer(std::string_view key) const {
  return std::get<std::int64_t>(find(key));
}

std::optional<std::int64_t> CommandContext::optional_integer(std::string_view key) const {
  const std::int64_t* v = std::get_if<std::int64_t>(&find(key));
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

double CommandContext::number(std::string_view key) const { return std::get<double>(find(key)); }

std::optional<double> CommandContext::optional_number(std::string_view key) const {
  const double* v = std::get_if<double>(&find(key));
  return v ? std::optional<double>(*v) : std::nullopt;
}

const std::vector<std::string>& CommandContext::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(find(key));
}

const Channel& CommandContext::channel(std::string_view key) const {
  return std::get<Channel>(find(key));
}

const json::JsonValue& CommandContext::json(std::string_view key) const {
  return std::get<json::JsonValue>(find(key));
}

Dispatcher::Dispatcher(DispatcherConfig config) : config_(std::move(config)) {
  for (std::size_t i = 0; i < config_.commands.size(); ++i)
    by_name_.emplace(config_.commands[i].name, i);
}

const CommandDef* Dispatcher::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &config_.commands[it->second];
}

bool Dispatcher::invoke_handler(InvokeCall& call) {
  const CommandDef* def = find(call.name);
  if (def == nullptr) return false;
  // Numbered as it is handed over: tasks may run in any order, and a
  // handler that must let the later of two calls win reads this.
  const std::uint64_t order = ++calls_taken_;
  if (def->mode == CommandMode::Sync || !config_.spawn) {
    run(*def, call, order);
    return true;
  }
  // The whole call moves into the task, so argument errors of an
  // asynchronous command arrive after this returns, like its result.
  auto moved = std::make_shared<InvokeCall>(std::move(call));
  config_.spawn([this, def, moved, order] { run(*def, *moved, order); });
  return true;
}

void Dispatcher::run(const CommandDef& def, InvokeCall& call, std::uint64_t order) {
  // Exceptions must not cross the command boundary: the page would never
  // get an answer, and an asynchronous task would take the process down.
  try {
    run_unguarded(def, call, order);
  } catch (const std::exception& e) {
    TAMSU_ERROR(kTarget, "command {} threw: {}", def.name,
                common::capped_text(e.what(), kMaxErrorTextBytes));
    answer(std::unexpected(AppError::config(std::string(kInternalFailureText))), call.responder);
  } catch (...) {
    TAMSU_ERROR(kTarget, "command {} threw a non-standard exception", def.name);
    answer(std::unexpected(AppError::config(std::string(kInternalFailureText))), call.responder);
  }
}

void Dispatcher::run_unguarded(const CommandDef& def, InvokeCall& call, std::uint64_t order) {
  CommandContext context;
  context.command_ = def.name;
  context.order_ = order;
  context.window_ = call.window;
  context.shell_ = config_.shell;
  context.args_.reserve(def.args.size());
  for (const ArgSpec& spec : def.args) {
    auto value = read_argument(def.name, spec, call.payload, config_.shell);
    if (!value) {
      call.responder.reject(json_string_text(bounded_error_text(value.error())));
      return;
    }
    context.args_.emplace_back(spec.key, std::move(*value));
  }
  for (std::string_view state : def.states) {
    if (!config_.shell->states().has(state)) {
      call.responder.reject(json_string_text(state_missing(def.name, state)));
      return;
    }
  }
  answer(def.handler(context), call.responder);
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", echo_argument(name));
}

void invoke(Dispatcher& dispatcher, InvokeCall call) {
  if (dispatcher.invoke_handler(call)) return;
  // A page that calls what this build lacks shows its user a failure that
  // means nothing to them: it is the interface's fault, and said so here.
  TAMSU_WARN(kTarget, "command not found: {}", echo_argument(call.name));
  call.responder.reject(json_string_text(command_not_found_text(call.name)));
}

std::expected<std::optional<json::JsonValue>, std::string> read_command_argument(
    std::string_view command, std::string_view key, const Payload& payload) {
  if (std::holds_alternative<Bytes>(payload)) {
    return std::unexpected(invalid_args(command, key, bytes_payload(command, key)));
  }
  const json::JsonValue* value = std::get<json::JsonValue>(payload).find(key);
  if (value == nullptr || value->is_null()) return std::optional<json::JsonValue>();
  return std::optional<json::JsonValue>(*value);
}

std::expected<std::optional<std::any>, std::string> read_command_argument(
    std::string_view command, std::string_view key, const Payload& payload,
    const RecordReader& reader) {
  auto value = read_command_argument(command, key, payload);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::any>();
  auto record = reader.read(**value);
  if (!record) return std::unexpected(invalid_args(command, key, record.error()));
  return std::optional<std::any>(std::move(*record));
}

}  // namespace tamsu::app
